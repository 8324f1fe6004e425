#pragma once
// What the SQL layer's UPDATE and INSERT ... SELECT build on inside the write
// transaction: the copy batches and the pass loop of a whole-table copy, and
// the two layout tests (in-place UPDATE, copy-compatible columns) over plain
// descriptions of columns and assignments that the SQL layer fills in.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "txn/write_txn.h"

namespace quorvel::txn {

// Staging buffer of one copy pass: keys and values end to end in push order,
// with one (key end, value end) pair per entry.
struct CopyBatch {
  static constexpr std::size_t kFullBytes = 0x40000;
  static constexpr std::size_t kFullEntries = 4096;

  std::vector<std::uint8_t> bytes;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ends;
  std::vector<std::uint8_t> last_key;

  void push(Bytes key, Bytes value) {
    bytes.insert(bytes.end(), key.begin(), key.end());
    const std::uint64_t key_end = bytes.size();
    bytes.insert(bytes.end(), value.begin(), value.end());
    ends.emplace_back(key_end, bytes.size());
  }
  bool full() const noexcept { return bytes.size() >= kFullBytes || ends.size() >= kFullEntries; }
  std::size_t size() const noexcept { return ends.size(); }
  bool empty() const noexcept { return ends.empty(); }
  void clear() noexcept {
    bytes.clear();
    ends.clear();
    last_key.clear();
  }
  Bytes key(std::size_t i) const noexcept {
    const std::uint64_t start = i == 0 ? 0 : ends[i - 1].second;
    return Bytes(bytes.data() + start, ends[i].first - start);
  }
  Bytes value(std::size_t i) const noexcept {
    return Bytes(bytes.data() + ends[i].first, ends[i].second - ends[i].first);
  }
};

struct CopyOutcome {
  std::uint64_t stored = 0;
  // The target already held a live value under this entry's key; the
  // entries stored before it stay in the transaction.
  bool duplicate = false;
};

// Copies every entry of `source` into `target` in passes of one batch each.
// `visitor(key, value, CopyBatch&) -> std::expected<void, E>` turns a source
// entry into target entries with `CopyBatch::push`. Each batch is stored with
// `WriteTxn::insert_if_absent`; a key already live in the target ends the copy
// with `duplicate` set.
template <class E = DbError, class V>
std::expected<CopyOutcome, E> copy_table_entries(WriteTxn& txn, std::string_view source, std::string_view target,
                                                 V&& visitor) {
  CopyOutcome out;
  CopyBatch batch;
  std::vector<std::uint8_t> resume;
  for (;;) {
    batch.clear();
    std::optional<E> failure;
    auto visit = [&](Bytes key, Bytes value) -> std::expected<bool, E> {
      const bool was_full = batch.full();
      auto r = visitor(key, value, batch);
      if (!r) {
        failure.emplace(std::move(r.error()));
        return false;
      }
      if (!was_full && batch.full()) batch.last_key.assign(key.begin(), key.end());
      return !batch.full();
    };
    auto v = txn.for_each_entry<E>(source, Bytes(resume.data(), resume.size()), visit);
    if (failure) return std::unexpected<E>(std::move(*failure));
    if (!v) return std::unexpected<E>(std::move(v.error()));
    if (batch.empty()) return out;
    const bool full = batch.full();
    if (full) {
      // The smallest key after the last one taken.
      resume = batch.last_key;
      resume.push_back(0);
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      auto r = txn.insert_if_absent(target, batch.key(i), batch.value(i));
      if (!r) return std::unexpected<E>(E(std::move(r.error())));
      if (!*r) {
        out.duplicate = true;
        return out;
      }
      ++out.stored;
    }
    if (!full) return out;
  }
}

// ---- Layout tests, over the SQL layer's descriptions ----

// How a column's declared default relates to the column.
enum class DefaultFit : std::uint8_t {
  None,             // no default
  MatchingLiteral,  // a literal of exactly the column's type (and VECTOR dimension)
  NullLiteral,      // the NULL literal
  Other,            // any other expression or literal
};

// Column facts the two tests read (from the SQL layer's column spec).
struct ColumnFacts {
  std::uint16_t position = 0;
  std::uint32_t data_type = 0;  // the SQL layer's type code
  std::uint16_t vector_dimension = 0;
  std::uint32_t collation = 0;
  bool nullable = true;
  bool generated = false;
  DefaultFit default_fit = DefaultFit::None;
  // INTEGER, REAL, BOOLEAN, TIME, DATE, TIMESTAMP or INTERVAL: a value of the
  // type keeps its stored width.
  bool fixed_width = false;
  bool integer = false;
};

// The form of an assigned expression; `c` is the assigned column itself,
// unqualified, `k` an INTEGER literal, `$N` a parameter.
enum class AssignedForm : std::uint8_t {
  IntegerLiteral,  // k
  Parameter,       // $N
  ColumnLiteral,   // c + k, c - k, c * k, k + c, k * c
  ColumnParameter, // c + $N, c - $N, c * $N, $N + c, $N * c
  Other,           // anything else (k - c among them)
};

struct AssignmentFacts {
  ColumnFacts column;
  AssignedForm form = AssignedForm::Other;
  std::uint32_t parameter = 0;  // N for the forms with a parameter
};

// Whether an UPDATE may overwrite rows in place. `parameter_is_integer(N)`
// answers whether parameter N is bound to an INTEGER value (false when unbound).
bool assignments_allow_in_place(std::span<const AssignmentFacts> assignments,
                                FunctionRef<bool(std::uint32_t)> parameter_is_integer);

// Whether every source column stores its values as the target column does.
bool copy_columns_compatible(std::span<const ColumnFacts> source, std::span<const ColumnFacts> target);

}  // namespace quorvel::txn
