#pragma once
// Full-text support of the engine: the value-layer readers and the writer of
// GIN and full-text index entries for rows being stored.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/fts/index_entries.h"
#include "sql/values/key_encoding.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::txn {
class WriteTxn;
}

namespace quorvel::sql {

// Call once before statements run (register_sql_engine does).
void register_full_text_support() noexcept;

// Writes the entries of one GIN or full-text index for a stored row: for
// each token of the indexed column's value, key = token, 0x1F, row key
// (the encoded primary key), value = the token's value bytes.
SqlStatus write_inverted_row_entries(txn::WriteTxn& txn, const TableSchema& table, const IndexDef& index,
                                     std::string_view tree, std::span<const Value> row,
                                     std::span<const Value> pk_values);
// The same for one indexed value under a row key already encoded (what an
// index build over existing rows holds).
SqlStatus write_inverted_value_entries(txn::WriteTxn& txn, const IndexDef& index, std::string_view tree,
                                       std::span<const std::uint8_t> row_key, const Value& value);

// The entries of many rows of one GIN or full-text index, gathered and
// written in key order: one B-tree descent per posting costs far more than
// appending to the tree's rightmost leaf, which is what sorted keys into a
// fresh index tree do. Rows are best added in row-key order (a table walk);
// any order gives the same tree. Gathered entries are written once they pass
// the memory bound and at finish(); nothing is written after a failure.
class SortedPostingWriter {
 public:
  // Memory held (row keys, values, lexemes and their tables) beyond which the
  // entries gathered so far are written; later ones then go between them,
  // still in runs of key order.
  static constexpr std::size_t kDefaultGatherBytes = std::size_t{96} << 20;
  // add_rows tokenizes full-text values on several threads in chunks of this
  // many rows (fewer when their values are long); smaller batches stay on the
  // calling thread.
  static constexpr std::size_t kChunkRows = 1024;

  SortedPostingWriter(txn::WriteTxn& txn, const IndexDef& index, std::string_view tree,
                      std::size_t gather_bytes = kDefaultGatherBytes) noexcept
      : txn_(txn), index_(index), tree_(tree), gather_bytes_(gather_bytes) {}
  SqlStatus add(std::span<const std::uint8_t> row_key, const Value& value);
  // The same for many rows, in their order, polling `cancel` per row. The
  // entries, their order and the error reported (the first failing row's)
  // are those of adding the rows one by one.
  SqlStatus add_rows(std::span<const std::pair<ByteBuffer, Value>> rows, const core::CancelToken* cancel);
  SqlStatus finish() { return flush(); }

 private:
  // One entry: its lexeme, and its row key then value, in the posting itself
  // when they fit (the write pass then reads the postings in sequence), else
  // at `far` in the owner's bytes.
  struct Posting {
    static constexpr std::size_t kInline = 18;
    std::uint32_t lexeme;  // id in the owner's lexeme table, then its rank
    std::uint32_t far;
    std::uint32_t value_len;
    std::uint16_t row_len;  // keys are at most 2048 bytes
    std::uint8_t bytes[kInline];
  };
  // Distinct lexemes numbered from 0 in the order first seen, with an
  // open-addressing table of their ids + 1 (0: free).
  class LexemeTable {
   public:
    std::uint32_t intern(std::span<const std::uint8_t> lexeme);
    std::string_view lexeme(std::uint32_t id) const noexcept {
      return {reinterpret_cast<const char*>(bytes_.data()) + lexemes_[id].at, lexemes_[id].len};
    }
    std::uint32_t size() const noexcept { return static_cast<std::uint32_t>(lexemes_.size()); }
    std::size_t held() const noexcept {
      return bytes_.size() + sizeof(Lexeme) * lexemes_.size() + sizeof(std::uint32_t) * slots_.size();
    }
    void clear() noexcept;

   private:
    struct Lexeme {
      std::uint32_t at, len;  // in bytes_
    };
    std::vector<std::uint8_t> bytes_;
    std::vector<Lexeme> lexemes_;
    std::vector<std::uint32_t> slots_;
  };
  // Entries of some rows: postings naming lexemes of `lexemes`, and the row
  // keys and values that do not fit a posting.
  struct Gathered {
    LexemeTable lexemes;
    std::vector<std::uint8_t> bytes;
    std::vector<Posting> postings;
    std::size_t held() const noexcept { return lexemes.held() + bytes.size() + sizeof(Posting) * postings.size(); }
    // Adds the entries [first, last) of `flat`, all of the row `row_key`.
    void add(std::span<const std::uint8_t> row_key, const fts::FlatEntries& flat, std::size_t first,
             std::size_t last);
    void clear() noexcept;
  };

  SqlStatus flush();
  // Gathers one row's entries, writing out what was held first when the
  // bound would be passed.
  SqlStatus gather(std::span<const std::uint8_t> row_key, const fts::FlatEntries& flat);
  // Takes over the entries another gathering holds (of rows after those
  // held here), with the same write-out rule.
  SqlStatus merge(const Gathered& more);
  SqlStatus add_rows_in_parallel(std::span<const std::pair<ByteBuffer, Value>> rows, const core::CancelToken* cancel,
                                 std::size_t threads);

  txn::WriteTxn& txn_;
  const IndexDef& index_;
  std::string_view tree_;
  std::size_t gather_bytes_;
  Gathered gathered_;
  std::vector<std::uint32_t> merge_ids_;  // a merged gathering's lexeme ids here
};

}  // namespace quorvel::sql
