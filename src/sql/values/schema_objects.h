#pragma once
// The schema objects: tables with their columns, indexes, CHECK constraints
// and foreign keys, views, triggers and materialized views, as the catalog
// keeps them in memory. Stored expressions are held as the SQL text they came
// from together with the expression parsed from it; only the text is
// persisted. The catalog layer reads and writes them (sql/catalog).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/values/schema_expr.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::sql {

class ColumnMap;

// Identifier folding: 'A'..'Z' to 'a'..'z', every other byte unchanged.
std::string ascii_lowercase(std::string_view s);
std::string ascii_uppercase(std::string_view s);
bool has_ascii_upper(std::string_view s) noexcept;
bool ascii_equal_ignore_case(std::string_view a, std::string_view b) noexcept;

// Whether a column is generated, and how; the codes are those of the record.
enum class GeneratedKind : std::uint8_t { None = 0, Stored = 1, Virtual = 2 };

// What a column's qualifier does (`ColumnSpec::qualifier`).
enum class QualifierRole : std::uint8_t { None = 0, Source = 1, Shown = 2, Unrecorded = 3 };

// One stored column. In memory an expression and its SQL text are present
// together (the expression may be null only while no expression layer is
// registered to build it); in a record only the text is kept.
struct ColumnSpec {
  std::string name;
  DataType data_type;
  std::uint16_t position = 0;  // zero-based ordinal in the table
  bool nullable = true;
  SchemaExprPtr default_expr;
  std::optional<std::string> default_sql;
  SchemaExprPtr check_expr;
  std::optional<std::string> check_sql;
  std::optional<std::string> check_name;
  SchemaExprPtr generated_expr;
  std::optional<std::string> generated_sql;
  GeneratedKind generated_kind = GeneratedKind::None;
  // The declared collation; index keys over the column and collated
  // comparisons use it.
  Collation key_collation = Collation::Binary;
  // The qualifier of the column, apart from its name, and what it does:
  // - `Source`: in a join's row, the source the column comes from;
  //   `qualifier.name` finds it.
  // - `Shown`: shown before the name only (a join's `*` output `t.x`, an
  //   unaliased item `t.x`, seen from a query's result); only `name` finds it.
  // - `Unrecorded`: none yet; the column was read from a record of an earlier
  //   build whose dotted names did not record their qualifiers; a
  //   materialized view's are told from its query at catalog load.
  // Empty (`None`) for a name given whole: a table's column "t0.a" has no
  // qualifier, and only "t0.a" finds it.
  std::string qualifier;
  QualifierRole qualifier_role = QualifierRole::None;
  // In a join's row (`Source`): the qualifier the column was shown with in
  // the source it comes from (the `b` of a matview's `b.id`), so that the
  // source's full name `"b.id"` still finds it there. Empty otherwise.
  std::string shown_qualifier;
  // The name holds '.'s whose split no query told (the rows of a query that
  // could not be described): it also answers to the part after each '.'.
  bool name_split_unknown = false;

  bool is_generated() const noexcept { return generated_kind != GeneratedKind::None; }
  // The text a result shows for the column: `qualifier.name`, or the name.
  std::string shown_name() const {
    if (qualifier.empty()) return name;
    std::string out;
    out.reserve(qualifier.size() + 1 + name.size());
    out.append(qualifier).append(1, '.').append(name);
    return out;
  }
  // Names the column by a name given whole (an alias, a declared name).
  void name_whole(std::string whole) {
    name = std::move(whole);
    qualifier.clear();
    shown_qualifier.clear();
    qualifier_role = QualifierRole::None;
    name_split_unknown = false;
  }
  // A join row's column seen from the query's result: its source is now only
  // shown before its name.
  void show_source() noexcept {
    if (qualifier_role != QualifierRole::Source) return;
    qualifier_role = QualifierRole::Shown;
    shown_qualifier.clear();
  }
  // Takes the name fields of `o`, the rest of this column kept.
  void take_name_of(const ColumnSpec& o) {
    name = o.name;
    qualifier = o.qualifier;
    shown_qualifier = o.shown_qualifier;
    qualifier_role = o.qualifier_role;
    name_split_unknown = o.name_split_unknown;
  }
};

// One key part of an index: a column (with its collation) or an expression.
struct IndexKeyPart {
  enum class Kind : std::uint8_t { Column, Expression };
  Kind kind = Kind::Column;
  std::uint16_t column = 0;                      // Column parts
  Collation collation = Collation::Binary;       // Column parts
  SchemaExprPtr expr;                            // Expression parts
  std::string sql;                               // Expression parts

  static IndexKeyPart column_part(std::uint16_t column, Collation collation = Collation::Binary) {
    IndexKeyPart p;
    p.column = column;
    p.collation = collation;
    return p;
  }
  static IndexKeyPart expression_part(SchemaExprPtr expr, std::string sql) {
    IndexKeyPart p;
    p.kind = Kind::Expression;
    p.expr = std::move(expr);
    p.sql = std::move(sql);
    return p;
  }
  bool is_expression() const noexcept { return kind == Kind::Expression; }
};

// Index kinds with the record's codes; GIN, full-text and ANN indexes carry
// one option byte (`IndexDef::option`).
enum class IndexKind : std::uint8_t { BTree = 0, Gin = 1, Fts = 2, Ann = 3 };
enum class GinOpclass : std::uint8_t { JsonbOps = 0, JsonbPathOps = 1 };
// Full-text configuration ids; the record keeps any byte unchanged.
enum class FtsConfig : std::uint8_t { Simple = 0, English = 1 };
enum class AnnMetric : std::uint8_t { L2 = 0, Inner = 1, Cosine = 2 };

struct IndexDef {
  std::string name;
  std::vector<IndexKeyPart> key_parts;
  bool unique = false;
  SchemaExprPtr predicate_expr;               // partial index
  std::optional<std::string> predicate_sql;   // present with predicate_expr
  IndexKind kind = IndexKind::BTree;
  std::uint8_t option = 0;  // GinOpclass, FtsConfig id or AnnMetric code
  std::vector<std::uint16_t> ann_filter_cols;

  bool is_partial() const noexcept { return predicate_sql.has_value(); }
  GinOpclass gin_opclass() const noexcept { return static_cast<GinOpclass>(option); }
  std::uint8_t fts_config_id() const noexcept { return option; }
  AnnMetric ann_metric() const noexcept { return static_cast<AnnMetric>(option); }
};

struct TableCheckConstraint {
  SchemaExprPtr expr;
  std::string sql;
  std::optional<std::string> name;
};

enum class FkAction : std::uint8_t { NoAction = 0, Restrict = 1, Cascade = 2, SetNull = 3, SetDefault = 4 };

struct ForeignKeySchema {
  std::vector<std::uint16_t> columns;        // local column indexes
  std::string foreign_table;                 // the referenced table as written
  std::vector<std::string> referred_columns;
  std::optional<std::string> name;
  bool deferrable = false;
  bool initially_deferred = false;
  FkAction on_delete = FkAction::NoAction;
  FkAction on_update = FkAction::NoAction;
};

struct ViewDef {
  std::string name;  // ASCII lower case
  std::string sql;   // the stored SELECT text
  std::vector<std::string> column_aliases;
  // Read from a record without the whole-alias mark, which an earlier build
  // wrote: as that build named the view's rows, a column of them named whole
  // with a '.' (an alias "t.a", a declared "p.q") also answers to the part
  // after any '.' where no other name of the row does. Written back so.
  bool earlier_rows = false;
};

// A trigger event; the codes are those of the record.
struct TriggerEvent {
  enum class Kind : std::uint8_t { Insert = 0, Delete = 1, Update = 2 };
  Kind kind = Kind::Insert;
  std::vector<std::string> columns;  // UPDATE OF list; empty for any column

  static TriggerEvent insert() { return {Kind::Insert, {}}; }
  static TriggerEvent remove() { return {Kind::Delete, {}}; }
  static TriggerEvent update(std::vector<std::string> of = {}) { return {Kind::Update, std::move(of)}; }
  bool operator==(const TriggerEvent&) const = default;
};

enum class TriggerTiming : std::uint8_t { Before = 0, After = 1, InsteadOf = 2 };
enum class TriggerGranularity : std::uint8_t { ForEachRow = 0, ForEachStatement = 1 };

// The REFERENCING clause: transition-table aliases, each optional.
struct TriggerReferencing {
  std::optional<std::string> new_table_alias;
  std::optional<std::string> old_table_alias;
  bool operator==(const TriggerReferencing&) const = default;
};

struct TriggerDef {
  std::string name;
  std::vector<TriggerEvent> events;
  std::string table;
  std::string body_sql;
  std::optional<std::string> when_sql;
  std::optional<TriggerReferencing> referencing;
  std::int64_t created_at_micros = 0;  // since 1970-01-01 00:00:00 UTC
  TriggerGranularity granularity = TriggerGranularity::ForEachRow;
  bool enabled = true;
  TriggerTiming timing = TriggerTiming::Before;
};

struct MatviewDef {
  std::string name;
  std::string select_sql;
  std::string backing_table;  // the table that holds the rows
  std::int64_t created_at_micros = 0;
  bool populated = false;
};

// Physical slot of a logical column that lives in the row key.
inline constexpr std::uint16_t kNoPhysicalColumn = 0xFFFF;

// One table's definition with its derived physical layout. The primary-key
// columns are stored in the row key; every other column takes one physical
// slot of the row value in column order; a dropped column keeps its slot.
// The definition is immutable once built: DDL edits `parts()` and builds anew.
class TableSchema {
 public:
  struct Parts {
    std::string name;
    std::vector<ColumnSpec> columns;
    std::vector<std::uint16_t> primary_key;  // column indexes in key order
    std::vector<IndexDef> indexes;
    std::vector<TableCheckConstraint> check_constraints;
    std::vector<ForeignKeySchema> foreign_keys;
    std::vector<std::uint16_t> dropped_physical_positions;  // strictly ascending
    bool strict = false;
  };

  // Builds the derived layout (the constructor of the definition). Refuses
  // 65,536 or more columns, more than 65,536 physical slots, dropped positions
  // out of order or range, and column numbers (primary key, column key parts,
  // foreign-key and ANN filter columns) beyond the columns.
  static SqlResult<TableSchema> create(Parts parts);

  TableSchema() = default;
  // A copy starts with an empty layout cache.
  TableSchema(const TableSchema& o);
  TableSchema& operator=(const TableSchema& o);
  TableSchema(TableSchema&&) noexcept;
  TableSchema& operator=(TableSchema&&) noexcept;
  ~TableSchema();

  const Parts& parts() const noexcept { return p_; }
  // The declared parts, for building an edited definition.
  Parts into_parts() && { return std::move(p_); }

  const std::string& name() const noexcept { return p_.name; }
  const std::vector<ColumnSpec>& columns() const noexcept { return p_.columns; }
  const std::vector<std::uint16_t>& primary_key() const noexcept { return p_.primary_key; }
  const std::vector<IndexDef>& indexes() const noexcept { return p_.indexes; }
  const std::vector<TableCheckConstraint>& check_constraints() const noexcept { return p_.check_constraints; }
  const std::vector<ForeignKeySchema>& foreign_keys() const noexcept { return p_.foreign_keys; }
  const std::vector<std::uint16_t>& dropped_physical_positions() const noexcept {
    return p_.dropped_physical_positions;
  }
  bool strict() const noexcept { return p_.strict; }
  void set_strict(bool strict) noexcept { p_.strict = strict; }

  // Derived layout.
  const std::vector<std::size_t>& pk_indices() const noexcept { return pk_indices_; }
  const std::vector<std::size_t>& non_pk_indices() const noexcept { return non_pk_indices_; }
  // Per physical slot: the column stored there, or none for a dropped slot.
  const std::vector<std::optional<std::uint16_t>>& physical_to_column() const noexcept { return physical_to_column_; }
  // Per entry of non_pk_indices: its physical slot.
  const std::vector<std::uint16_t>& non_pk_physical_positions() const noexcept { return non_pk_physical_positions_; }
  bool has_virtual_columns() const noexcept { return has_virtual_columns_; }
  // Physical slot of a logical column (kNoPhysicalColumn for key columns).
  std::uint16_t physical_of(std::size_t column) const noexcept {
    return column < physical_of_.size() ? physical_of_[column] : kNoPhysicalColumn;
  }
  std::size_t physical_count() const noexcept { return physical_to_column_.size(); }

  // The index whose stored name equals the ASCII-lowercased name, in stored order.
  const IndexDef* find_index(std::string_view name) const;
  // The column shown as `name` (ASCII case-insensitive; `ColumnSpec::shown_name`,
  // a table's own names whole), first match: a column's stored identity, as
  // DDL, DML targets and definition comparisons name it. Clauses find
  // columns through `column_map()`.
  std::optional<std::size_t> find_column(std::string_view name) const;

  // Name lookup over the columns, built on first use (the layout cache).
  const ColumnMap& column_map() const;

 private:
  struct LayoutCache;
  Parts p_;
  std::vector<std::size_t> pk_indices_;
  std::vector<std::size_t> non_pk_indices_;
  std::vector<std::optional<std::uint16_t>> physical_to_column_;
  std::vector<std::uint16_t> non_pk_physical_positions_;
  std::vector<std::uint16_t> physical_of_;
  bool has_virtual_columns_ = false;
  std::unique_ptr<LayoutCache> layout_cache_;
};

// Whether a list of u16 holds a value.
bool contains_u16(std::uint16_t value, std::span<const std::uint16_t> list) noexcept;

}  // namespace quorvel::sql
