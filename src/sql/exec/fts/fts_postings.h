#pragma once
// Posting scans of full-text indexes: every entry of one lexeme (key =
// lexeme, 0x1F, row key; value = u16 little-endian word positions), read
// from a snapshot in key order, giving the rows' keys and, on request, the
// lexeme's positions in each row.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "sql/values/sql_error.h"

namespace quorvel::txn {
class ReadTxn;
class CounterBatch;
}

namespace quorvel::sql {

struct IntPostings {
  std::vector<std::int64_t> keys;
  std::vector<std::uint32_t> offsets{0};  // positions of key i: [offsets[i], offsets[i + 1])
  std::vector<std::uint16_t> positions;
};

using KeyPostings = std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint16_t>>>;

// The i64 of a single INTEGER primary key: tag 4 then the integer encoding;
// anything else is InvalidValue "not an integer key".
SqlResult<std::int64_t> decode_integer_key(std::span<const std::uint8_t> key);

// Appends a posting value's u16 words (an odd last byte is ignored), polling
// the flag before every 256th word after the first.
SqlStatus append_posting_positions(std::span<const std::uint8_t> value, const core::CancelToken* cancel,
                                   std::vector<std::uint16_t>& out);

// `prefix` is the lexeme's bytes followed by 0x1F. With `text_rows` (an
// index over a TEXT column) the key lists leave out the rows whose
// to_tsvector does not keep the lexeme (see text_entry_in_tsvector).
SqlResult<std::vector<std::int64_t>> collect_int_postings(txn::ReadTxn& snapshot, std::string_view tree,
                                                          std::span<const std::uint8_t> prefix, bool text_rows = false);
SqlResult<IntPostings> collect_int_postings_with_positions(txn::ReadTxn& snapshot, std::string_view tree,
                                                           std::span<const std::uint8_t> prefix);
SqlResult<std::vector<std::vector<std::uint8_t>>> collect_key_postings(txn::ReadTxn& snapshot, std::string_view tree,
                                                                       std::span<const std::uint8_t> prefix,
                                                                       bool text_rows = false);
SqlResult<KeyPostings> collect_key_postings_with_positions(txn::ReadTxn& snapshot, std::string_view tree,
                                                           std::span<const std::uint8_t> prefix);

// A forward cursor over one lexeme's postings in an index of rows with a
// single INTEGER key. Besides stepping to the next posting it skips ahead to
// the first posting whose row key is not below a target. On opening it lists
// the leaves that can hold the lexeme, each with the smallest key it may
// start at (read from the branches above them), so a skip finds its leaf
// without a descent and the leaves in between are never read. A leaf is read
// once and decoded into its postings of the lexeme: row keys and values.
// Snapshots of a committed state share both through the manager's
// DerivedPageCache, so a frequent lexeme's leaves are decrypted and checked
// once per committed state while the cache holds them, not once per query.
// With `text_rows` (an index over a TEXT column) the postings of rows whose
// to_tsvector drops the lexeme are passed over.
struct PostingLeafList;
struct DecodedPostingLeaf;

class IntPostingCursor {
 public:
  IntPostingCursor(IntPostingCursor&&) noexcept;
  IntPostingCursor& operator=(IntPostingCursor&&) noexcept;
  ~IntPostingCursor();

  // On the lexeme's first posting, or at the end when it has none.
  static SqlResult<IntPostingCursor> open(txn::ReadTxn& snapshot, std::string_view tree,
                                          std::span<const std::uint8_t> prefix, bool text_rows = false);

  bool at_end() const noexcept { return end_; }
  std::int64_t key() const noexcept { return key_; }
  // The current posting's value (u16 little-endian positions); valid until the cursor moves.
  std::span<const std::uint8_t> value() const noexcept { return value_; }

  SqlStatus next();
  // To the first posting whose key is not below `target`; stays when it is there already.
  SqlStatus seek(std::int64_t target);

 private:
  IntPostingCursor(txn::ReadTxn& snapshot, std::span<const std::uint8_t> prefix, bool text_rows);
  // Stands on leaf `index` of the list, before its first posting.
  SqlStatus enter_leaf(std::size_t index);
  // Settles on the current posting or, past the leaf's last one, on the
  // first posting of a later leaf; the end of the list ends it.
  SqlStatus settle();

  txn::ReadTxn* snapshot_;
  std::vector<std::uint8_t> prefix_;
  std::vector<std::uint8_t> target_;  // prefix + encoded target key, reused by seek
  std::unique_ptr<txn::CounterBatch> counted_;
  std::shared_ptr<const PostingLeafList> leaves_;
  std::shared_ptr<const DecodedPostingLeaf> leaf_;
  std::size_t leaf_index_ = 0;
  std::size_t entry_ = 0;
  bool shared_ = false;  // reads a committed state: the manager's cache may serve it
  bool text_rows_ = false;
  bool end_ = true;
  std::int64_t key_ = 0;
  std::span<const std::uint8_t> value_;
};

// Keys present in every cursor's list, ascending: a leapfrog walk in which
// each cursor skips ahead to the largest key another one stands on, so the
// walk does work in proportion to the rarest list rather than the longest.
// `visit` sees each common key with every cursor on it and answers whether
// the walk goes on. Polls the snapshot's cancel flag every 256 steps.
SqlStatus intersect_int_postings(std::span<IntPostingCursor> cursors, const core::CancelToken* cancel,
                                 const std::function<SqlResult<bool>(std::int64_t key)>& visit);

}  // namespace quorvel::sql
