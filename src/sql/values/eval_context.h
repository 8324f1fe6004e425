#pragma once
// What an expression evaluation reads: the name map of the current row shape,
// the per-evaluation context handed to every evaluation, and the two small
// interfaces an executor may pass in (computed input slots, the proposed row
// of an upsert). The evaluator itself lives in sql/eval.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/cancel.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::sql {

struct ColumnSpec;
struct EvalContext;

// A resolved time zone. The date-time layer (sql/datetime) defines it; zones
// are shared and reference-counted.
namespace datetime {
class TimeZone;
}
using TimeZonePtr = std::shared_ptr<const datetime::TimeZone>;

// Where one name key leads: the first column that produced it, and whether
// another column produced it too (then no lookup returns the index).
struct ColumnSlot {
  bool ambiguous = false;
  std::uint32_t index = 0;
};

// Names and collations of one row shape, and the one rule that finds a
// column by name (the evaluator reads every reference by it; the planner,
// scans, joins and the name check ask it). Each column has its own name and,
// in a join's row, the source it comes from (`ColumnSpec::qualifier` with
// `QualifierRole::Source`); the keys are made from those fields, never by
// cutting a text:
// - A plain name is one name, quoted or not, dots and all: it finds the
//   column whose own name it is, and the column whose full name it is as
//   shown (`QualifierRole::Shown`: the `t.x` of a join's `*`, found by `x`
//   and by "t.x"; in a join's row the full name the source showed,
//   `ColumnSpec::shown_qualifier`). Two columns answering to one name make
//   it ambiguous (a stored name "t.x" beside a shown `t.x`). Only a name whose split no query told
//   (`ColumnSpec::name_split_unknown`) also answers to the part after any
//   '.', after the names themselves.
// - qualifier.name finds column `name` of the source `qualifier`, by the
//   plain rule among that source's columns (among all of them when the row
//   names no sources: the qualifier names its one relation, as the
//   statement's qualifiers were checked against its FROM list); else
//   nothing (nothing too when several of the source's names only end in
//   `.name`). Its text is never read as one name: no source, no column.
// Names are ASCII-lower-cased. Immutable once built; any number of threads
// may read it. Its keys live in one buffer found through one open-addressing
// table, so building it costs a few allocations whatever its width.
class ColumnMap {
 public:
  static constexpr std::size_t kAmbiguous = static_cast<std::size_t>(-1);

  // From column definitions (their names, join qualifiers, join-made names
  // and key collations).
  static ColumnMap build(std::span<const ColumnSpec> columns);
  // From names given whole and collations (derived rows); a missing
  // collation is BINARY.
  static ColumnMap from_names(std::span<const std::string> names, std::span<const Collation> collations = {});
  // The process-wide empty map, built once.
  static const ColumnMap& empty();

  // A plain name, compared byte for byte with the lower-cased keys.
  SqlResult<std::size_t> resolve(std::string_view name) const;
  // qualifier.name, both lower-cased.
  SqlResult<std::size_t> resolve_qualified(std::string_view qualifier, std::string_view name) const;
  // Whether some column comes from the source `qualifier` (lower-cased).
  bool has_source(std::string_view qualifier) const;

  // Index of a column by plain name in any letter case; nullopt when absent,
  // kAmbiguous when several columns carry it.
  std::optional<std::size_t> find(std::string_view name) const;

  Collation collation(std::size_t column) const noexcept {
    return column < collations_.size() ? collations_[column] : Collation::Binary;
  }
  std::span<const Collation> collations() const noexcept { return collations_; }
  bool has_text_collation() const noexcept { return has_text_collation_; }
  std::size_t size() const noexcept { return collations_.size(); }
  // Identity of the build this map came from (copies share it): an
  // expression bound to one map knows it may reuse its resolved positions.
  std::uint64_t id() const noexcept { return id_; }

 private:
  // The key spaces, each key a tag and one or two parts.
  enum class KeyKind : char { Own = 'o', Tail = 't', SourceOwn = 'O', SourceTail = 'T' };
  struct Key {
    std::uint64_t hash = 0;
    std::uint32_t offset = 0;  // in keys_: the tag, the first part, '\0', the second part
    std::uint32_t size = 0;
    ColumnSlot slot;
  };

  void start(std::size_t columns, std::size_t name_bytes, bool sources);
  // What one build keeps from column to column: the lower-cased name, and
  // the last source seen with its lower-cased text.
  struct AddBuffers {
    std::string lower;
    std::string lower_source;
    std::string_view source;
  };
  void add(std::string_view name, std::string_view source, std::string_view shown, bool split_unknown,
           Collation collation, AddBuffers& buf);
  void insert(KeyKind kind, std::string_view source, std::string_view name, std::uint32_t index);
  std::optional<ColumnSlot> lookup(KeyKind kind, std::string_view source, std::string_view name) const noexcept;
  // Among the columns' shown full names (`qualifier.name`), of one source's
  // columns when `in_source`.
  std::optional<ColumnSlot> lookup_full(bool in_source, std::string_view source, std::string_view name) const noexcept;
  // The plain rule in one source's key space (the row's own without sources).
  std::optional<ColumnSlot> lookup_plain(bool in_source, std::string_view source, std::string_view name,
                                         bool* by_tail = nullptr) const noexcept;

  std::string keys_;
  std::vector<Key> entries_;
  std::vector<std::uint32_t> table_;  // entry index + 1; 0 is empty
  std::vector<std::string> sources_;  // kept only when some column has a source
  // The shown full names: each a text and its column's source in
  // `shown_names_`, lower-cased.
  struct ShownName {
    std::uint32_t index = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t source_offset = 0;
    std::uint32_t source_size = 0;
  };
  std::string shown_names_;
  std::vector<ShownName> shown_;
  std::vector<Collation> collations_;
  bool has_text_collation_ = false;
  bool has_tails_ = false;
  bool keyed_by_source_ = false;
  std::uint64_t id_ = 0;
};

// Serves computed values (aggregates, grouped and windowed columns) for
// InputRef slots without copying them into the row.
class InputSlotSource {
 public:
  virtual ~InputSlotSource() = default;
  // Nothing when the source has no value for the slot (the row is used).
  virtual std::optional<SqlResult<Value>> slot_value(std::size_t slot, const EvalContext& ctx) const = 0;
};

// The proposed row of INSERT ... ON CONFLICT DO UPDATE, served by the upsert
// executor.
class ExcludedRowSource {
 public:
  virtual ~ExcludedRowSource() = default;
  virtual SqlResult<Value> value_at(std::size_t column) const = 0;
};

// What one evaluation reads. The evaluator never writes it.
struct EvalContext {
  // The connection's session time zone; null leaves the thread's zone as is.
  TimeZonePtr session_time_zone;
  // The current row in `columns` order, and its name map (the column map).
  std::span<const Value> row;
  const ColumnMap* columns = nullptr;
  // Positional parameters $1..$N; when empty, the statement's parameters.
  std::span<const Value> params;
  // The statement's cancellation flag.
  const core::CancelToken* cancel = nullptr;
  // The proposed row of an upsert (EXCLUDED.x).
  const ColumnMap* excluded_map = nullptr;
  std::span<const Value> excluded_row;
  const ExcludedRowSource* excluded_source = nullptr;
  // The rows of a firing row trigger (NEW.x, OLD.x); an absent row reads as NULL.
  const ColumnMap* trigger_map = nullptr;
  std::optional<std::span<const Value>> old_row;
  std::optional<std::span<const Value>> new_row;
};

}  // namespace quorvel::sql
