#pragma once
// Full-text support of the engine: the value-layer readers and the writer of
// GIN and full-text index entries for rows being stored.
#include <cstdint>
#include <memory>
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
                      std::size_t gather_bytes = kDefaultGatherBytes) noexcept;
  SqlStatus add(std::span<const std::uint8_t> row_key, const Value& value);
  // The same for many rows, in their order, polling `cancel` per row. The
  // entries, their order and the error reported (the first failing row's)
  // are those of adding the rows one by one.
  SqlStatus add_rows(std::span<const std::pair<ByteBuffer, Value>> rows, const core::CancelToken* cancel);
  SqlStatus finish() { return flush(); }

  // A table walk hands over its rows in batches of about this many while it
  // goes on reading: start() tokenizes a full-text batch on the pool and
  // returns at once, taking the rows (false, leaving them with the caller,
  // for GIN indexes, without a pool, or once the batches started hold a
  // quarter of the memory bound in text). take_started() waits for them and
  // adds their entries as add_rows would have, in the order started; rows
  // added after it follow them.
  static constexpr std::size_t kStartRows = 8 * kChunkRows;
  bool start(std::vector<std::pair<ByteBuffer, Value>>& rows, const core::CancelToken* cancel);
  SqlStatus take_started();
  ~SortedPostingWriter();  // waits for the batches started

 private:
  // One entry: its lexeme, and its row key then value, in the posting itself
  // when they fit (a write-out then copies them with the posting's line),
  // else at `far` in the owner's bytes.
  struct Posting {
    static constexpr std::size_t kInline = 18;
    std::uint32_t lexeme;  // id in the owning gathering's lexeme table
    std::uint32_t far;
    std::uint32_t value_len;
    std::uint16_t row_len;  // keys are at most 2048 bytes
    std::uint8_t bytes[kInline];
  };
  // Distinct lexemes numbered from 0 in the order first seen, with an
  // open-addressing table of their ids + 1 (0: free) beside their hashes.
  class LexemeTable {
   public:
    std::uint32_t intern(std::span<const std::uint8_t> lexeme);
    // The same for lexeme `id` of another table, whose hash is known.
    std::uint32_t intern(const LexemeTable& other, std::uint32_t id);
    std::string_view lexeme(std::uint32_t id) const noexcept {
      return {reinterpret_cast<const char*>(bytes_.data()) + lexemes_[id].at, lexemes_[id].len};
    }
    std::uint32_t size() const noexcept { return static_cast<std::uint32_t>(lexemes_.size()); }
    std::size_t held() const noexcept {
      return bytes_.size() + sizeof(Lexeme) * lexemes_.size() + sizeof(std::uint64_t) * slots_.size();
    }
    void clear() noexcept;

   private:
    struct Lexeme {
      std::uint32_t at, len;  // in bytes_
      std::uint32_t high;     // the high half of its hash
    };
    std::uint32_t intern(std::string_view lexeme, std::uint32_t high);
    std::vector<std::uint8_t> bytes_;
    std::vector<Lexeme> lexemes_;
    std::vector<std::uint64_t> slots_;
  };
  // Entries of some rows: postings naming lexemes of `lexemes`, and the row
  // keys and values that do not fit a posting. group() then orders the
  // postings by lexeme id, each lexeme's in the order they came, and sets
  // `ends`: where each lexeme's postings end.
  struct Gathered {
    LexemeTable lexemes;
    std::vector<std::uint8_t> bytes;
    std::vector<Posting> postings;
    std::vector<std::uint32_t> ends;
    // While text is tokenized here: the words met (a document's words are
    // looked up once each, not stemmed and interned again), and per word id
    // its lexeme id or one of the marks below. group() lets them go.
    LexemeTable words;
    std::vector<std::uint32_t> word_lexemes;
    static constexpr std::uint32_t kStopWord = 0xFFFFFFFF;  // takes a position, no entry
    static constexpr std::uint32_t kDropped = 0xFFFFFFFE;   // an empty lexeme: no position, no entry
    static constexpr std::uint32_t kUnindexed = 0xFFFFFFFD; // too long to index: takes a position, no entry
    std::size_t held() const noexcept {
      return lexemes.held() + bytes.size() + sizeof(Posting) * postings.size() + sizeof(std::uint32_t) * ends.size() +
             words.held() + sizeof(std::uint32_t) * word_lexemes.size();
    }
    // Adds the entries [first, last) of `flat`, all of the row `row_key`.
    void add(std::span<const std::uint8_t> row_key, const fts::FlatEntries& flat, std::size_t first,
             std::size_t last);
    // Adds the entries of a TEXT value of the row `row_key`: those
    // fts::append_fts_entries gives, in lexeme id order; none when it fails.
    SqlStatus add_text(std::span<const std::uint8_t> row_key, FtsConfig config, std::string_view text,
                       const core::CancelToken* cancel);
    // One posting of lexeme id `lexeme`.
    void put(std::uint32_t lexeme, std::span<const std::uint8_t> row_key, std::span<const std::uint8_t> value);
    void group();
    void clear() noexcept;
  };
  // The postings of one lexeme in one held gathering (its grouped postings
  // from `first`, and the bytes their `far` offsets name).
  struct Run {
    const Posting* first;
    const std::uint8_t* far;
    std::uint32_t count;
    std::uint32_t lexeme;  // id in lexemes_, then its rank
  };

  SqlStatus flush();
  SqlStatus add(std::span<const std::uint8_t> row_key, const Value& value, const core::CancelToken* cancel);
  // Gathers one row's entries, writing out what was held first when the
  // bound would be passed.
  SqlStatus gather(std::span<const std::uint8_t> row_key, const fts::FlatEntries& flat);
  // Takes over a grouped gathering of rows after those held here, with the
  // same write-out rule.
  SqlStatus merge(Gathered&& more);
  // Holds a grouped gathering as the last of chunks_ and notes its runs.
  void hold(Gathered&& chunk);
  // The same for the rows gathered one by one, if any.
  void hold_open();
  std::size_t held() const noexcept {
    return held_bytes_ + open_.held() + lexemes_.held() + sizeof(Run) * runs_.size();
  }
  SqlStatus add_rows_in_parallel(std::span<const std::pair<ByteBuffer, Value>> rows, const core::CancelToken* cancel,
                                 std::size_t threads);
  // Gathers and groups the entries of `rows` into `into` (cleared first), or
  // sets `status` to the first failing row's error.
  static void tokenize(const IndexDef& index, std::span<const std::pair<ByteBuffer, Value>> rows,
                       const core::CancelToken* cancel, SqlStatus& status, Gathered& into);
  struct Started;  // the batches start() began

  txn::WriteTxn& txn_;
  const IndexDef& index_;
  std::string_view tree_;
  std::size_t gather_bytes_;
  // Rows added one by one gather here; a merge or a write-out holds them.
  Gathered open_;
  // What is held until the next write-out: gatherings in row order, their
  // runs in the same order, and every lexeme they name.
  std::vector<Gathered> chunks_;
  std::vector<Run> runs_;
  LexemeTable lexemes_;
  std::size_t held_bytes_ = 0;  // of chunks_
  std::unique_ptr<Started> started_;  // last: gone, and so waited for, first
};

}  // namespace quorvel::sql
