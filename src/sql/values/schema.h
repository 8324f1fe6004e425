#pragma once
// The parts of a table definition that the encodings read, and the seam to
// stored expressions. The expression tree and its evaluator live above this
// layer; they reach the encodings through `SchemaExpr`.
#include <cstdint>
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

// Name lookup for evaluation: lower-cased full and bare column names mapped
// to column indexes (a name shared by several columns is ambiguous), and each
// column's collation byte.
class ColumnMap {
 public:
  static constexpr std::size_t kAmbiguous = static_cast<std::size_t>(-1);
  static ColumnMap build(std::span<const ColumnSpec> columns);
  // The process-wide empty map, built once.
  static const ColumnMap& empty();

  // Index of a column by name (any letter case); nullopt when absent,
  // kAmbiguous when several columns carry it.
  std::optional<std::size_t> find(std::string_view name) const;
  Collation collation(std::size_t column) const noexcept {
    return column < collations_.size() ? collations_[column] : Collation::Binary;
  }
  std::size_t size() const noexcept { return collations_.size(); }

 private:
  std::unordered_map<std::string, std::size_t> names_;
  std::vector<Collation> collations_;
};

// What an evaluation sees: the current row (by logical position), the name
// map, the statement parameters and the cancellation flag.
struct EvalContext {
  std::span<const Value> row;
  const ColumnMap* columns = nullptr;
  std::span<const Value> params;
  const core::CancelToken* cancel = nullptr;
};

// A column reference found in an expression, outside subqueries.
struct ColumnRef {
  std::string qualifier;  // empty for a plain reference
  std::string name;
};

// The syntactic arithmetic shape of an expression, as the front end sees it:
// column × literal, literal × column, (either) + literal, column + column.
struct ArithmeticShape {
  enum class Kind : std::uint8_t { Other, Scaled, ScaledPlus, Sum } kind = Kind::Other;
  std::string column1;          // the bare column name (qualifier dropped)
  std::string column2;          // Sum only
  std::int64_t multiplier = 0;  // Scaled, ScaledPlus
  std::int64_t addend = 0;      // ScaledPlus
};

// A stored expression (DEFAULT, CHECK, generated column, partial-index
// predicate, index key expression). Implemented by the expression layer.
class SchemaExpr {
 public:
  virtual ~SchemaExpr() = default;
  // True when the tree, any sub-expression or nested subquery holds a node
  // bound to a runtime row position (BoundColumn, InputRef).
  virtual bool contains_bound_column() const = 0;
  // Every column reference outside subqueries, through operators, function
  // arguments and FILTER, CASE, IN, BETWEEN, LIKE, COALESCE, casts, COLLATE,
  // window arguments, array elements and quantified comparisons.
  virtual void collect_column_refs(std::vector<ColumnRef>& out) const = 0;
  virtual ArithmeticShape arithmetic_shape() const = 0;
  virtual SqlResult<Value> eval(const EvalContext& ctx) const = 0;
};
using SchemaExprPtr = std::shared_ptr<const SchemaExpr>;

enum class GeneratedKind : std::uint8_t { None = 0, Stored = 1, Virtual = 2 };

struct ColumnSpec {
  std::string name;
  DataType data_type;
  std::uint16_t position = 0;
  bool nullable = true;
  bool is_primary_key = false;
  SchemaExprPtr default_expr;
  std::optional<std::string> default_sql;
  SchemaExprPtr check_expr;
  std::optional<std::string> check_sql;
  std::optional<std::string> check_name;
  SchemaExprPtr generated_expr;
  std::optional<std::string> generated_sql;
  GeneratedKind generated = GeneratedKind::None;
  Collation collation = Collation::Binary;
};

enum class IndexKind : std::uint8_t { BTree = 0, Gin = 1, FullText = 2, Ann = 3 };

struct IndexKeyPart {
  // A plain column part, or an expression part when `expr` is set.
  std::uint16_t column = 0;
  Collation collation = Collation::Binary;
  SchemaExprPtr expr;
  std::string sql;
  bool is_expression() const noexcept { return expr != nullptr; }
};

struct IndexDef {
  std::string name;
  SchemaExprPtr predicate;
  std::optional<std::string> predicate_sql;
  std::vector<IndexKeyPart> key_parts;
  bool unique = false;
  IndexKind kind = IndexKind::BTree;
  std::uint8_t option = 0;  // GIN operator class, full-text configuration or ANN metric
  std::vector<std::uint16_t> ann_filter_columns;
};

struct TableCheckConstraint {
  SchemaExprPtr expr;
  std::string sql;
  std::optional<std::string> name;
};

struct ForeignKeySchema {
  std::vector<std::uint16_t> local_columns;
  std::string referenced_table;
  std::vector<std::string> referenced_columns;
  std::optional<std::string> name;
  bool deferrable = false;
  bool initially_deferred = false;
  std::uint8_t on_delete = 0;
  std::uint8_t on_update = 0;
};

inline constexpr std::uint16_t kNoPhysicalColumn = 0xFFFF;
inline constexpr std::int32_t kDroppedSlot = -1;

// One table's definition with its derived physical layout.
class TableSchema {
 public:
  struct Parts {
    std::string name;
    std::vector<ColumnSpec> columns;
    std::vector<std::uint16_t> primary_key;
    std::vector<IndexDef> indexes;
    std::vector<TableCheckConstraint> checks;
    std::vector<ForeignKeySchema> foreign_keys;
    std::vector<std::uint16_t> dropped_slots;
    bool strict = false;
  };
  // Builds the derived layout; refuses layouts that `check_physical_column_layout` refuses.
  static SqlResult<TableSchema> create(Parts parts);

  const Parts& parts() const noexcept { return p_; }
  const std::string& name() const noexcept { return p_.name; }
  const std::vector<ColumnSpec>& columns() const noexcept { return p_.columns; }
  const std::vector<std::uint16_t>& primary_key() const noexcept { return p_.primary_key; }
  const std::vector<IndexDef>& indexes() const noexcept { return p_.indexes; }
  const std::vector<std::uint16_t>& dropped_slots() const noexcept { return p_.dropped_slots; }
  bool strict() const noexcept { return p_.strict; }
  bool has_virtual_columns() const noexcept { return has_virtual_; }

  // Non-primary-key logical columns in order, and each one's physical position.
  const std::vector<std::uint16_t>& stored_columns() const noexcept { return stored_; }
  // Physical position of a logical column (kNoPhysicalColumn for key columns).
  std::uint16_t physical_of(std::size_t logical) const noexcept { return physical_of_[logical]; }
  // Logical column at a physical position, or kDroppedSlot.
  const std::vector<std::int32_t>& logical_of_physical() const noexcept { return logical_of_physical_; }
  std::size_t physical_count() const noexcept { return logical_of_physical_.size(); }

  // Built on first use, exactly once, then shared.
  const ColumnMap& column_map() const;

 private:
  struct LazyMap;
  Parts p_;
  bool has_virtual_ = false;
  std::vector<std::uint16_t> stored_;
  std::vector<std::uint16_t> physical_of_;
  std::vector<std::int32_t> logical_of_physical_;
  std::shared_ptr<LazyMap> map_;
};

// Whether a list of u16 holds a value.
bool contains_u16(std::uint16_t value, std::span<const std::uint16_t> list) noexcept;

}  // namespace quorvel::sql
