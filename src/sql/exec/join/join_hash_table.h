#pragma once
// The hash index of a join's right (build) input over its key columns, probed
// with each left row. It stores hashes and row positions, never key values:
// every candidate it returns is verified by the caller. Probes whose key
// types may convert into the build keys' types (TEXT against DATE, DATE
// against TIMESTAMP, ...) take a slow path over two lazily built indexes.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/cancel.h"
#include "sql/values/row_table.h"
#include "sql/json/json_value.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::sql {

// A join keeps one InterruptCheck (the flag read every 256 counted steps)
// for all of its loops; a set flag ends it with Interrupted.
inline SqlStatus interrupt_step(InterruptCheck& check) {
  if (!check.tick()) return sql_fail(SqlError::interrupted());
  return {};
}
inline SqlStatus interrupt_poll(const InterruptCheck& check) {
  if (check.cancelled()) return sql_fail(SqlError::interrupted());
  return {};
}

// One equality of an ON condition: a left-input column against a right-input
// column (counted from the right input's first column).
struct JoinKeyPair {
  std::size_t left = 0;
  std::size_t right = 0;
  bool left_written_first = true;
};

// The equality keys of one join step. A collation byte outside 0..2 means none.
struct EquiJoinKeys {
  std::vector<JoinKeyPair> pairs;
  std::vector<Collation> collations;
  // Every AND term of the ON condition became a pair, or there is no ON.
  bool all_consumed = true;
};

// Right-row positions filed under one hash: one inline, more in a list.
class PositionList {
 public:
  void push(std::uint64_t p) {
    if (count_ == 0) {
      first_ = p;
    } else {
      if (count_ == 1) more_.push_back(first_);
      more_.push_back(p);
    }
    ++count_;
  }
  std::span<const std::uint64_t> positions() const noexcept {
    if (count_ <= 1) return {&first_, count_};
    return more_;
  }

 private:
  std::uint64_t first_ = 0;
  std::size_t count_ = 0;
  std::vector<std::uint64_t> more_;
};

using PositionMap = std::unordered_map<std::uint64_t, PositionList>;

// Appends a position under a hash.
void insert_row_position(PositionMap& map, std::uint64_t hash, std::uint64_t position);

// The rows a table is built over: all rows in order, or only the listed ones.
struct JoinBuildSource {
  const RowTable* rows = nullptr;
  std::optional<std::span<const std::uint64_t>> positions;
};

// Per key pair: probe target type, its dimension, build target type, its dimension.
// A target of kNoConversion leaves that side's value as it is.
struct KeyConversion {
  static constexpr std::uint16_t kNoConversion = 0xFFFF;
  std::uint16_t probe_type = kNoConversion;
  std::uint16_t probe_dim = 0;
  std::uint16_t build_type = kNoConversion;
  std::uint16_t build_dim = 0;
};
using KeyConversionPlan = std::vector<KeyConversion>;

// A key value's type as a signature entry (VECTOR with its dimension).
struct KeyType {
  ValueKind kind = ValueKind::Null;
  std::uint32_t dim = 0;
  bool operator==(const KeyType&) const = default;
};

// The index of the build rows under converted keys, for right inputs whose
// keys all have one type signature.
struct TypedProbeIndex {
  std::vector<KeyType> probe_signature;
  KeyConversionPlan plan;
  PositionMap map;
};

// One (right column, collation) of the keys, filed under its own hash (map 0)
// and under the hashes of its conversions (maps 1-8).
struct ColumnKeyIndex {
  std::size_t column = 0;
  Collation collation = Collation::Binary;
  std::array<PositionMap, 9> maps;
};

struct ColumnKeyIndexes {
  std::vector<ColumnKeyIndex> entries;
  std::vector<std::size_t> pair_entry;  // per key pair, its entry
};

class JoinHashTable {
 public:
  std::vector<std::uint8_t> type_masks;  // per key pair, OR of the right keys' type bits
  PositionMap buckets;
  // Lazily built by the slow probe, at most once each. An initialised typed
  // slot without a value is the absent marker.
  bool typed_initialised = false;
  std::optional<TypedProbeIndex> typed;
  std::optional<ColumnKeyIndexes> column_indexes;
};

// Candidates of one probe: positions (borrowed or held in the caller's
// scratch), or the answer that the slow path is needed.
struct JoinCandidates {
  bool needs_slow_path = false;
  std::span<const std::uint64_t> positions;
};

// Folds one key value into a running hash: intervals by their total length,
// NOCASE / RTRIM texts normalised, INTEGER and REAL alike by numeric value.
void hash_join_key_value(const Value& v, Collation collation, std::uint64_t& hash);
// Seed and finish of a key-tuple hash.
std::uint64_t join_key_hash_seed(std::size_t pair_count) noexcept;
std::uint64_t join_key_hash_finish(std::uint64_t h) noexcept;

SqlResult<JoinHashTable> build_join_hash_table(const JoinBuildSource& source, const EquiJoinKeys& keys,
                                               InterruptCheck& check);

JoinCandidates lookup_join_candidates(const JoinHashTable& table, std::span<const Value> probe,
                                      const EquiJoinKeys& keys);

// The probe of rows whose key types may convert into the build keys' types.
// Positions ascend without duplicates; they may live in `scratch`.
SqlResult<std::span<const std::uint64_t>> lookup_join_candidates_slow(JoinHashTable& table,
                                                                      std::span<const Value> probe,
                                                                      const EquiJoinKeys& keys,
                                                                      const JoinBuildSource& source,
                                                                      InterruptCheck& check,
                                                                      std::vector<std::uint64_t>& scratch);

enum class JoinSide : std::uint8_t { Probe, Build };
// The key-tuple hash of a row under a conversion plan; none when the row is
// excluded (a NULL key or a failed conversion).
std::optional<std::uint64_t> hash_join_row_keys(const KeyConversionPlan& plan, std::span<const Value> row,
                                                const EquiJoinKeys& keys, JoinSide side);

// The collated key equality of a candidate pair: every pair TRUE.
SqlResult<bool> join_keys_equal(std::span<const Value> left, std::span<const Value> right, const EquiJoinKeys& keys);

}  // namespace quorvel::sql
