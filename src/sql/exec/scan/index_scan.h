#pragma once
// The steps of secondary-index and inverted-index scans that do not touch
// pages: the start key of an index range, the range test and primary-key
// extraction of one index entry, and the intersection of posting lists.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/cancel.h"
#include "sql/exec/plan/access_path.h"
#include "sql/values/key_encoding.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

// The key at which an index range starts: the prefix followed by the
// greatest encoded lower bound (">" and ">="); none without a lower bound.
std::optional<ByteBuffer> encode_scan_bound(std::span<const std::uint8_t> prefix, std::span<const KeyBound> bounds);

enum class IndexEntryStep : std::uint8_t { InRange, PassOver, Stop };

// The bounds tested against the key part right after the `prefix_len`
// leading parts of an index entry key.
SqlResult<IndexEntryStep> check_index_range(std::span<const std::uint8_t> key, std::uint64_t prefix_len,
                                            std::span<const KeyBound> bounds, std::uint64_t part_count);

// Byte strings stored back to back, so that collecting keys allocates per
// batch rather than per key.
class KeyList {
 public:
  void clear() noexcept {
    bytes_.clear();
    ends_.clear();
  }
  void push(std::span<const std::uint8_t> key) {
    bytes_.insert(bytes_.end(), key.begin(), key.end());
    ends_.push_back(bytes_.size());
  }
  std::size_t size() const noexcept { return ends_.size(); }
  bool empty() const noexcept { return ends_.empty(); }
  std::span<const std::uint8_t> operator[](std::size_t i) const noexcept {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return {bytes_.data() + begin, ends_[i] - begin};
  }
  std::span<const std::uint8_t> back() const noexcept { return (*this)[size() - 1]; }

 private:
  ByteBuffer bytes_;
  std::vector<std::size_t> ends_;
};

// The primary-key bytes an index entry points to (a view into the entry).
SqlResult<std::span<const std::uint8_t>> extract_index_pk(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value,
                                       bool unique, std::uint64_t part_count, std::uint64_t pk_count);

// What one index walk carries from entry to entry.
struct IndexScanState {
  const AccessPath::IndexScan* path = nullptr;
  std::uint64_t part_count = 0;
  std::uint64_t pk_count = 0;
  KeyList keys;                          // primary keys of this batch, index order
  std::optional<ByteBuffer> resume_key;  // the last entry collected by a full batch
  std::optional<std::size_t> batch_size;
};

enum class CollectStep : std::uint8_t { Continue, PassOver, Stop };
SqlResult<CollectStep> collect_index_entry(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value,
                                           IndexScanState& state);

// The number of key parts of the path's index: its definition's, or the
// path's key columns when the table no longer lists it.
std::uint64_t index_part_count(const TableSchema& table, const AccessPath::IndexScan& path);

// Whether the path's equality prefix and range bounds enforce the whole
// WHERE, so rows or keys read through the path need no further test: every
// conjunct is a comparison of a key column with a non-NULL constant, each
// prefix column fixed by one "=", and every range comparison on the key
// column right after the prefix. False for any path other than IndexScan.
bool where_covered_by_index_bounds(const TableSchema& table, const Expr* where, const AccessPath& path,
                                   std::span<const Value> params = {});

// The conjuncts of the WHERE that rows an IndexScan fetches must still be
// tested on, in their order: those the path's equality prefix and range
// bounds do not enforce. None when the path cannot stand for any of them.
std::optional<std::vector<const Expr*>> index_residual_conjuncts(const TableSchema& table, const Expr* where,
                                                                 const AccessPath& path,
                                                                 std::span<const Value> params = {});

// Whether the rows an IndexScan fetches already satisfy the whole WHERE: the
// bounds cover it and no entry with a NULL range column can come through.
bool index_rows_need_no_filter(const TableSchema& table, const Expr* where, const AccessPath& path,
                               std::span<const Value> params = {});

// What an index-only COUNT carries from key to key.
struct IndexKeyCount {
  ByteBuffer prefix;  // the encoded equality values
  bool ranged = false;
  std::optional<ByteBuffer> excluded_lower;                 // the greatest ">" bound
  std::vector<std::pair<ByteBuffer, bool>> upper_bounds;    // (encoded bound, inclusive)
  std::uint64_t count = 0;
};

// The count state of an index path over an index of `part_count` key parts.
IndexKeyCount index_key_count_state(const AccessPath::IndexScan& path, std::uint64_t part_count);

enum class CountStep : std::uint8_t { Continue, Stop };

// One key, in key order from the path's start key: counted, skipped, or the end.
CountStep count_index_key(IndexKeyCount& state, std::span<const std::uint8_t> key);

// Posting lists (each ascending) by length, shortest first, then intersected;
// polls the flag. Empty when some list is empty.
SqlResult<KeyList> intersect_posting_lists(std::vector<KeyList> lists, const core::CancelToken* cancel);

}  // namespace quorvel::sql
