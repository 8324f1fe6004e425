#pragma once
// The engine's expression, query and DML trees. They refer to each other
// (subqueries hold SELECT blocks, windows hold ORDER BY items, query bodies
// hold DML records), so the whole family is declared here. Every node owns its
// children; copying a tree copies it whole.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sql/parser/box.h"
#include "sql/values/value.h"

namespace quorvel::sql {

struct Expr;
struct SelectStmt;
struct SelectQuery;
struct OrderByItem;
struct WindowSpec;
struct InsertStmt;
struct UpdateStmt;
struct DeleteStmt;

enum class BinaryOpKind : std::uint8_t {
  Add,
  Sub,
  Mul,
  Div,
  Mod,
  Eq,
  NotEq,
  Lt,
  Gt,
  LtEq,
  GtEq,
  And,
  Or,
  Concat,
  JsonGet,
  JsonGetText,
  JsonPath,
  JsonPathText,
  JsonContains,
  JsonContainedBy,
  JsonHasKey,
  JsonHasAnyKey,
  JsonHasAllKeys,
  JsonDeletePath,
  JsonPathExists,
  JsonPathMatch,
  JsonPathExistsTz,
  JsonPathMatchTz,
  VectorL2,
  VectorInner,
  VectorCosine,
};
const char* binary_op_name(BinaryOpKind k) noexcept;  // "Add", "JsonGet", ...
const char* binary_op_sql(BinaryOpKind k) noexcept;   // "+", "->", ...

enum class UnaryOpKind : std::uint8_t { Neg, Not };
enum class QuantifierKind : std::uint8_t { Any, All };
enum class FrameUnits : std::uint8_t { Rows, Range, Groups };

// Summary of the value types in an IN set: INTEGER 32, TEXT 16, INTERVAL 8,
// TIMESTAMP 4, TIME 2, DATE 1.
struct ConversionFamilies {
  std::uint8_t bits = 0;
  static ConversionFamilies of(ValueKind k) noexcept;
  bool operator==(const ConversionFamilies&) const = default;
};

// A set of values with a fixed iteration order: members are kept in insertion
// order and indexed by an unseeded hash, so a copy iterates exactly like its
// source. Equality of members is value equality (INTEGER and REAL compare as
// 64-bit floats).
class ValueSet {
 public:
  // Inserts when absent; true when the value was added.
  bool insert(Value v);
  bool contains(const Value& v) const;
  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  const std::vector<Value>& members() const { return members_; }
  auto begin() const { return members_.begin(); }
  auto end() const { return members_.end(); }

 private:
  static std::uint64_t hash(const Value& v) noexcept;
  void rehash(std::size_t buckets);
  std::vector<Value> members_;
  std::vector<std::uint32_t> slots_;  // index + 1 into members_; 0 = empty
};

struct FrameBound {
  enum class Kind : std::uint8_t { UnboundedPreceding, Preceding, CurrentRow, Following, UnboundedFollowing };
  Kind kind = Kind::CurrentRow;
  Box<Expr> offset;  // Preceding and Following only
};

struct WindowFrame {
  FrameUnits units = FrameUnits::Rows;
  FrameBound start;
  FrameBound end;
};

struct QuantifiedOperand {
  enum class Kind : std::uint8_t { Subquery, Array };
  Kind kind = Kind::Array;
  Box<SelectStmt> subquery;
  Box<Expr> array;
};

struct Expr {
  struct Literal {
    Value value;
  };
  struct BoundColumn {
    Value value;
    Collation collation = Collation::Binary;
  };
  struct InputRef {
    std::uint64_t index = 0;
    std::optional<Collation> collation;
  };
  struct Column {
    std::string name;
  };
  struct QualifiedColumn {
    std::string table;
    std::string column;
  };
  struct BinaryOp {
    Box<Expr> left;
    BinaryOpKind op = BinaryOpKind::Add;
    Box<Expr> right;
  };
  struct UnaryOp {
    UnaryOpKind op = UnaryOpKind::Neg;
    Box<Expr> expr;
  };
  struct IsNull {
    Box<Expr> expr;
  };
  struct IsNotNull {
    Box<Expr> expr;
  };
  struct Function {
    std::string name;
    std::vector<Expr> args;
    bool distinct = false;
    Box<Expr> filter;  // optional
  };
  struct CountStar {};
  struct InSubquery {
    Box<Expr> expr;
    Box<SelectStmt> subquery;
    bool negated = false;
  };
  struct InList {
    Box<Expr> expr;
    std::vector<Expr> list;
    bool negated = false;
  };
  struct Exists {
    Box<SelectStmt> subquery;
    bool negated = false;
  };
  struct ScalarSubquery {
    Box<SelectStmt> subquery;
  };
  struct InSet {
    Box<Expr> expr;
    ValueSet values;
    ConversionFamilies families;
    bool has_null = false;
    bool negated = false;
    Collation collation = Collation::Binary;
  };
  struct Between {
    Box<Expr> expr;
    Box<Expr> low;
    Box<Expr> high;
    bool negated = false;
  };
  struct IsDistinctFrom {
    Box<Expr> left;
    Box<Expr> right;
    bool negated = false;
  };
  struct Like {
    Box<Expr> expr;
    Box<Expr> pattern;
    Box<Expr> escape;  // optional
    bool negated = false;
  };
  struct Case {
    Box<Expr> operand;  // optional
    std::vector<std::pair<Expr, Expr>> conditions;
    Box<Expr> else_result;  // optional
  };
  struct Coalesce {
    std::vector<Expr> args;
  };
  struct Cast {
    Box<Expr> expr;
    DataType data_type;
  };
  struct Parameter {
    std::uint64_t index = 1;
  };
  struct WindowFunction {
    std::string name;
    std::vector<Expr> args;
    Box<WindowSpec> spec;
  };
  struct Collate {
    Box<Expr> expr;
    Collation collation = Collation::Binary;
  };
  struct TypedNullRecord {
    std::string type_name;
  };
  struct ArrayLiteral {
    std::vector<Expr> elements;
  };
  struct Quantified {
    Box<Expr> left;
    BinaryOpKind op = BinaryOpKind::Eq;
    QuantifierKind quantifier = QuantifierKind::Any;
    QuantifiedOperand right;
  };

  using Node = std::variant<Literal, BoundColumn, InputRef, Column, QualifiedColumn, BinaryOp, UnaryOp, IsNull,
                            IsNotNull, Function, CountStar, InSubquery, InList, Exists, ScalarSubquery, InSet,
                            Between, IsDistinctFrom, Like, Case, Coalesce, Cast, Parameter, WindowFunction, Collate,
                            TypedNullRecord, ArrayLiteral, Quantified>;
  Node node;

  Expr() = default;
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, Expr>)
  Expr(T&& n) : node(std::forward<T>(n)) {}  // NOLINT: every variant is an Expr

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(node);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&node);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&node);
  }

  // Short SQL-like text that names a result column.
  std::string to_sql() const;
  // The single-line debug rendering that the planner compares byte for byte.
  std::string debug() const;
};

// The N of a `$N` parameter node; 0 for any other node.
inline std::uint64_t parameter_number(const Expr& e) noexcept {
  const auto* p = e.get_if<Expr::Parameter>();
  return p != nullptr ? p->index : 0;
}

struct OrderByItem {
  Expr expr;
  std::optional<std::string> output_name;
  std::optional<std::uint64_t> output_ordinal;
  bool descending = false;
  std::optional<bool> nulls_first;
};

struct WindowSpec {
  std::vector<Expr> partition_by;
  std::vector<OrderByItem> order_by;
  std::optional<WindowFrame> frame;
};

// ---- query model ----

struct CompoundSelect;

struct SelectBody {
  std::variant<Box<SelectStmt>, Box<CompoundSelect>, Box<InsertStmt>, Box<UpdateStmt>, Box<DeleteStmt>> node;
  bool is_select() const { return node.index() == 0; }
  bool is_compound() const { return node.index() == 1; }
  bool is_dml() const { return node.index() >= 2; }
};

struct CteDefinition {
  std::string name;
  std::vector<std::string> column_aliases;
  SelectBody body;
};

struct SelectQuery {
  std::vector<CteDefinition> ctes;
  bool recursive = false;
  SelectBody body;
};

enum class CompoundOp : std::uint8_t { Union, Intersect, Except };

struct CompoundSelect {
  CompoundOp op = CompoundOp::Union;
  bool all = false;
  SelectBody left;
  SelectBody right;
  std::vector<OrderByItem> order_by;
  Box<Expr> limit;   // optional
  Box<Expr> offset;  // optional
};

struct ProjectionItem {
  struct AllColumns {};
  struct AllFromOld {};
  struct AllFromNew {};
  struct Expr {
    sql::Expr expr;
    std::optional<std::string> alias;
    // The size of the qualifier an alias `AS t.x` shows before x (its
    // text, "t.x", is the alias); 0: the alias is one name.
    std::size_t shown_qualifier = 0;
  };
  std::variant<AllColumns, AllFromOld, AllFromNew, Expr> node;
};

enum class JoinKind : std::uint8_t { Inner, Cross, Left, Right, FullOuter };

struct TableRef {
  std::string name;
  std::optional<std::string> alias;
  std::optional<std::vector<Expr>> args;
};

struct DerivedTable {
  SelectQuery query;
  bool lateral = false;
  std::string alias;
};

struct JoinClause {
  JoinKind join_type = JoinKind::Inner;
  TableRef table;
  Box<DerivedTable> subquery;  // optional
  Box<Expr> on_clause;         // optional
};

// Namespace scope so that the variant below stays default-constructible (a
// nested class with member initializers is not, inside its enclosing class).
struct JsonTableNamedColumn {
  std::string name;
  DataType ty;
  std::string path;
  bool exists = false;
};

struct JsonTableColumnSpec {
  using Named = JsonTableNamedColumn;
  struct Ordinality {
    std::string name;
  };
  struct Nested {
    std::string path;
    std::vector<JsonTableColumnSpec> columns;
  };
  std::variant<Named, Ordinality, Nested> node;
};

struct JsonTableSpec {
  Expr source;
  std::string root_path;
  std::vector<JsonTableColumnSpec> columns;
};

struct SelectStmt {
  std::vector<ProjectionItem> columns;
  std::string from;
  std::optional<std::string> from_alias;
  Box<DerivedTable> from_subquery;  // optional
  std::optional<std::vector<Expr>> from_args;
  Box<JsonTableSpec> from_json_table;  // optional
  std::vector<JoinClause> joins;
  bool distinct = false;
  Box<Expr> where_clause;  // optional
  std::vector<OrderByItem> order_by;
  Box<Expr> limit;   // optional
  Box<Expr> offset;  // optional
  std::vector<Expr> group_by;
  Box<Expr> having;  // optional
};

// ---- DML model ----

struct InsertSource {
  struct Values {
    std::vector<std::vector<Expr>> rows;
  };
  struct Select {
    Box<SelectQuery> query;
  };
  std::variant<Values, Select> node;
};

struct OnConflictTarget {
  struct Columns {
    std::vector<std::string> columns;
  };
  struct Constraint {
    std::string name;
  };
  std::variant<Columns, Constraint> node;
};

struct ConflictAction {
  struct DoNothing {};
  struct DoUpdate {
    std::vector<std::pair<std::string, Expr>> assignments;
    Box<Expr> where_clause;  // optional
  };
  std::variant<DoNothing, DoUpdate> node;
};

struct OnConflictClause {
  std::optional<OnConflictTarget> target;
  ConflictAction action;
};

struct InsertStmt {
  std::string table;                 // ASCII lower-cased
  std::vector<std::string> columns;  // ASCII lower-cased
  InsertSource source;
  std::optional<OnConflictClause> on_conflict;
  std::optional<std::vector<ProjectionItem>> returning;
  // The target and the listed columns as the statement wrote them, which
  // messages name (empty for a statement built in code: the lower-cased
  // names serve).
  std::string written_table;
  std::vector<std::string> written_columns;

  const std::string& table_as_written() const { return written_table.empty() ? table : written_table; }
  const std::string& column_as_written(std::size_t i) const {
    return i < written_columns.size() ? written_columns[i] : columns[i];
  }
};

struct UpdateStmt {
  std::string table;
  std::vector<std::pair<std::string, Expr>> assignments;
  Box<Expr> where_clause;  // optional
  std::optional<std::vector<ProjectionItem>> returning;
};

struct DeleteStmt {
  std::string table;
  Box<Expr> where_clause;  // optional
  std::optional<std::vector<ProjectionItem>> returning;
};

// ---- debug renderings (one scheme for every record) ----
std::string debug_string(const Expr& e);
std::string debug_string(const SelectQuery& q);
std::string debug_string(const SelectBody& b);
std::string debug_string(const SelectStmt& s);
std::string debug_string(const CompoundSelect& c);
std::string debug_string(const OrderByItem& o);
std::string debug_string(const ProjectionItem& p);
std::string debug_string(const WindowSpec& w);
std::string debug_string(const InsertStmt& s);
std::string debug_string(const UpdateStmt& s);
std::string debug_string(const DeleteStmt& s);
std::string debug_string(const Value& v);
std::string debug_string(const DataType& t);
std::string debug_string(Collation c);

}  // namespace quorvel::sql
