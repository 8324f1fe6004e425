#pragma once
// Syntax tree of the general SQL parser. It records what the text said, in the
// parser's own shapes; the statement conversion turns it into the engine's
// statement model. Parentheses leave no node: the rendering back to SQL adds
// them wherever an operand is itself an operator expression, so a rendered
// tree parses back to the same tree.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sql/parser/box.h"

namespace quorvel::sql::ast {

// Two identifiers are the same name when their texts agree: the quote only
// records how the name was written.
struct Ident {
  std::string value;
  char quote = 0;  // 0, '"' or '`'
  bool operator==(const Ident& o) const { return value == o.value; }
};

using ObjectName = std::vector<Ident>;

struct Expr;
struct Query;
struct Statement;
using ExprPtr = Box<Expr>;

// A type as written. Built-in names are canonical upper-case words
// ("INTEGER", "DOUBLE PRECISION", "CHARACTER VARYING"); any other name is a
// custom type with its object name.
struct DataType {
  std::string name;                    // built-in name; empty for a custom type
  ObjectName custom;                   // custom type name
  std::vector<std::string> modifiers;  // (10), (10,2), vector(3): as written
  enum class Tz : std::uint8_t { None, With, Without } tz = Tz::None;
  std::string interval_fields;  // INTERVAL DAY TO SECOND: "DAY TO SECOND"
  int array_dims = 0;           // INTEGER[] gives 1
  bool is_custom() const { return name.empty(); }
  bool operator==(const DataType&) const = default;
};

enum class LitKind : std::uint8_t {
  Number,
  SingleQuoted,
  EscapedString,   // E'...'
  UnicodeString,   // U&'...'
  NationalString,  // N'...'
  HexString,       // X'...'
  DollarQuoted,
  Boolean,
  Null,
  Placeholder,
};

struct Literal {
  LitKind kind = LitKind::Null;
  std::string text;  // decoded content; Number: digits as written; Placeholder: "$1", "?", ":x"
  std::string tag;   // DollarQuoted: the tag between the dollars
  bool boolean = false;
  bool operator==(const Literal&) const = default;
};

struct OrderByExpr;
struct WindowSpec;

enum class FrameUnits : std::uint8_t { Rows, Range, Groups };
struct FrameBound {
  enum class Kind : std::uint8_t { CurrentRow, Preceding, Following } kind = Kind::CurrentRow;
  ExprPtr offset;  // absent for UNBOUNDED
  bool operator==(const FrameBound&) const = default;
};
struct WindowFrame {
  FrameUnits units = FrameUnits::Rows;
  FrameBound start;
  std::optional<FrameBound> end;
  bool operator==(const WindowFrame&) const = default;
};

struct FunctionArg {
  std::optional<Ident> name;  // name => value
  std::string named_op;       // "=>", ":=" or ":" for named arguments
  enum class Kind : std::uint8_t { Expr, Wildcard, QualifiedWildcard } kind = Kind::Expr;
  ExprPtr expr;
  ObjectName qualifier;  // t.*
  bool operator==(const FunctionArg&) const = default;
};

enum class NullTreatment : std::uint8_t { None, Ignore, Respect };

struct Function {
  ObjectName name;
  bool parens = true;         // CURRENT_TIMESTAMP is written without
  Box<Query> subquery;        // f(SELECT ...)
  std::string quantifier;     // "", "DISTINCT" or "ALL"
  std::vector<FunctionArg> args;
  NullTreatment arg_null_treatment = NullTreatment::None;  // inside the parentheses
  std::vector<OrderByExpr> arg_order_by;                   // inside the parentheses
  ExprPtr arg_limit;                                       // inside the parentheses
  std::optional<std::vector<FunctionArg>> parameters;      // f(a)(b)
  std::vector<OrderByExpr> within_group;
  ExprPtr filter;
  NullTreatment null_treatment = NullTreatment::None;  // after the parentheses
  std::optional<Ident> over_name;                      // OVER w
  Box<WindowSpec> over;                                // OVER (...)
  bool operator==(const Function&) const = default;
};

struct Expr {
  enum class Kind : std::uint8_t {
    Identifier,          // ident
    CompoundIdentifier,  // idents
    Wildcard,            // * in expression position (function args are separate)
    QualifiedWildcard,   // t.*: idents
    Literal,             // lit
    TypedString,         // type 'text': data_type, lit
    Interval,            // INTERVAL a [field [TO field]]: a, text = fields
    UnaryOp,             // op a
    BinaryOp,            // a op b
    Quantified,          // a op ANY|SOME|ALL (b | query): op, text = quantifier
    IsNull,              // a, negated
    IsBool,              // a IS [NOT] TRUE|FALSE|UNKNOWN|NORMALIZED: text, negated
    IsDistinctFrom,      // a, b, negated
    InList,              // a, list, negated
    InSubquery,          // a, query, negated
    Between,             // a, b (low), c (high), negated
    Like,                // a, b (pattern), c (escape), op: LIKE/ILIKE/SIMILAR TO, negated, any
    Cast,                // a, data_type, op: CAST/TRY_CAST/SAFE_CAST/::
    Collate,             // a, name
    AtTimeZone,          // a, b
    Extract,             // text = field, a
    CeilFloor,           // op = CEIL/FLOOR, a, text = field (TO field), b = scale
    Position,            // a IN b
    Substring,           // a, b (FROM), c (FOR); flag = comma form
    Trim,                // op = BOTH/LEADING/TRAILING/"", b = characters, a = source, list = comma sets
    Function,            // func
    Case,                // a (operand), list = WHEN/THEN pairs flattened, c (else)
    Exists,              // query, negated
    Subquery,            // query
    Array,               // list; flag = ARRAY keyword written
    Tuple,               // list
    Subscript,           // a[b] or a[b:c]; flag = slice
    GroupingSet,         // GROUP BY ROLLUP (...), CUBE (...), GROUPING SETS (...): op, list
  };
  Kind kind = Kind::Identifier;
  bool negated = false;
  bool flag = false;
  Ident ident;
  ObjectName idents;
  Literal lit;
  std::string op;
  std::string text;
  ExprPtr a, b, c;
  std::vector<Expr> list;
  Box<Query> query;
  Box<DataType> data_type;
  Box<Function> func;
  bool operator==(const Expr&) const = default;
};

struct OrderByExpr {
  Expr expr;
  std::optional<bool> asc;
  std::optional<bool> nulls_first;
  bool operator==(const OrderByExpr&) const = default;
};

struct WindowSpec {
  std::optional<Ident> window_name;
  std::vector<Expr> partition_by;
  std::vector<OrderByExpr> order_by;
  std::optional<WindowFrame> frame;
  bool operator==(const WindowSpec&) const = default;
};

// ---- queries ----

struct TableAlias {
  Ident name;
  std::vector<Ident> columns;
  bool operator==(const TableAlias&) const = default;
};

struct JsonTableColumn {
  enum class Kind : std::uint8_t { Named, Ordinality, Nested } kind = Kind::Named;
  Ident name;
  DataType type;
  bool exists = false;
  Literal path;  // PATH 'p' (Named, Nested): any literal; the conversion wants a string
  bool has_path = false;
  std::vector<JsonTableColumn> columns;  // Nested
  bool operator==(const JsonTableColumn&) const = default;
};

struct TableWithJoins;

struct TableFactor {
  enum class Kind : std::uint8_t { Table, Derived, JsonTable, NestedJoin } kind = Kind::Table;
  ObjectName name;
  std::optional<std::vector<FunctionArg>> args;  // table function call
  bool with_ordinality = false;
  bool lateral = false;
  Box<Query> subquery;  // Derived
  ExprPtr json_expr;    // JsonTable
  Literal json_path;    // any literal; the conversion wants a string
  std::vector<JsonTableColumn> json_columns;
  Box<TableWithJoins> nested;  // NestedJoin
  std::optional<TableAlias> alias;
  bool only = false;  // ONLY t (no inheritance exists, so it reads as t)
  bool operator==(const TableFactor&) const = default;
};

enum class JoinOp : std::uint8_t { Inner, LeftOuter, RightOuter, FullOuter, Cross };

struct Join {
  TableFactor relation;
  JoinOp op = JoinOp::Inner;
  bool natural = false;
  ExprPtr on;
  std::vector<Ident> using_columns;
  bool has_using = false;
  bool operator==(const Join&) const = default;
};

struct TableWithJoins {
  TableFactor relation;
  std::vector<Join> joins;
  bool operator==(const TableWithJoins&) const = default;
};

struct SelectItem {
  enum class Kind : std::uint8_t { Expr, Wildcard, QualifiedWildcard } kind = Kind::Expr;
  Expr expr;
  std::optional<Ident> alias;
  // `AS t.x`: the alias x is shown after the qualifier t, as an unaliased
  // `t.x` is (a column rename keeps an item's shown name so).
  std::optional<Ident> alias_qualifier;
  ObjectName qualifier;  // t.*
  bool operator==(const SelectItem&) const = default;
};

struct NamedWindow {
  Ident name;
  WindowSpec spec;
  bool operator==(const NamedWindow&) const = default;
};

struct Select {
  enum class Distinct : std::uint8_t { None, All, Distinct, On } distinct = Distinct::None;
  std::vector<Expr> distinct_on;
  std::vector<SelectItem> projection;
  std::optional<ObjectName> into;
  bool into_temporary = false;
  std::vector<TableWithJoins> from;
  ExprPtr selection;
  bool group_by_all = false;
  std::vector<Expr> group_by;
  std::vector<std::string> group_by_modifiers;  // WITH ROLLUP / CUBE / TOTALS
  ExprPtr having;
  std::vector<NamedWindow> windows;
  bool operator==(const Select&) const = default;
};

struct Cte {
  TableAlias alias;
  std::optional<bool> materialized;  // MATERIALIZED / NOT MATERIALIZED
  Box<Query> query;
  bool operator==(const Cte&) const = default;
};

struct With {
  bool recursive = false;
  std::vector<Cte> ctes;
  bool operator==(const With&) const = default;
};

enum class SetOp : std::uint8_t { Union, Intersect, Except };

struct SetExpr {
  enum class Kind : std::uint8_t { Select, Query, SetOperation, Values, Statement, Table } kind = Kind::Select;
  Box<Select> select;
  Box<Query> query;  // a parenthesised query
  SetOp op = SetOp::Union;  // MINUS reads as EXCEPT
  std::string quantifier;  // "", "ALL", "DISTINCT"
  ObjectName table;         // Table: TABLE name
  Box<SetExpr> left, right;
  std::vector<std::vector<Expr>> values;
  Box<Statement> statement;  // INSERT / UPDATE / DELETE body
  bool operator==(const SetExpr&) const = default;
};

struct Fetch {
  bool first = true;  // FIRST or NEXT
  ExprPtr quantity;
  bool percent = false;
  bool with_ties = false;
  bool operator==(const Fetch&) const = default;
};

struct LockClause {
  std::string strength;  // "UPDATE", "SHARE", "NO KEY UPDATE", "KEY SHARE"
  std::vector<ObjectName> of;
  std::string wait;  // "", "NOWAIT", "SKIP LOCKED"
  bool operator==(const LockClause&) const = default;
};

struct Query {
  std::optional<With> with;
  Box<SetExpr> body;
  bool order_by_all = false;  // ORDER BY ALL
  std::vector<OrderByExpr> order_by;
  ExprPtr limit;
  bool limit_all = false;
  bool limit_comma = false;  // LIMIT offset, limit
  ExprPtr offset;
  std::string offset_rows;  // "", "ROW", "ROWS"
  std::optional<Fetch> fetch;
  std::vector<LockClause> locks;
  bool operator==(const Query&) const = default;
};

// ---- statements ----

struct Assignment {
  std::vector<ObjectName> targets;  // one, or a tuple (a, b) = ...
  bool tuple = false;
  Expr value;
  bool operator==(const Assignment&) const = default;
};

struct OnConflict {
  enum class Target : std::uint8_t { None, Columns, Constraint } target = Target::None;
  std::vector<Ident> columns;
  ObjectName constraint;
  bool do_update = false;
  std::vector<Assignment> assignments;
  ExprPtr where;
  bool operator==(const OnConflict&) const = default;
};

struct Insert {
  bool replace_into = false;   // REPLACE INTO
  bool ignore = false;         // INSERT IGNORE
  std::string or_policy;       // INSERT OR REPLACE ...
  bool into = true;            // the INTO keyword
  bool table_keyword = false;  // INSERT INTO TABLE t
  ObjectName table;
  std::optional<Ident> alias;  // INSERT INTO t AS x
  std::vector<Ident> columns;
  Box<Query> source;  // absent with DEFAULT VALUES
  bool default_values = false;
  std::optional<OnConflict> on_conflict;
  std::optional<std::vector<Assignment>> on_duplicate;  // ON DUPLICATE KEY UPDATE
  std::optional<std::vector<SelectItem>> returning;
  bool operator==(const Insert&) const = default;
};

struct Update {
  std::string or_policy;
  TableWithJoins table;
  std::vector<Assignment> assignments;
  std::vector<TableWithJoins> from;
  ExprPtr selection;
  std::optional<std::vector<SelectItem>> returning;
  ExprPtr limit;
  bool operator==(const Update&) const = default;
};

struct Delete {
  std::vector<ObjectName> targets;  // DELETE t1, t2 FROM ...
  bool from_keyword = true;
  std::vector<TableWithJoins> from;
  std::vector<TableWithJoins> using_;
  ExprPtr selection;
  std::optional<std::vector<SelectItem>> returning;
  std::vector<OrderByExpr> order_by;
  ExprPtr limit;
  bool operator==(const Delete&) const = default;
};

enum class RefAction : std::uint8_t { NoAction, Restrict, Cascade, SetNull, SetDefault };

struct References {
  ObjectName table;
  std::vector<Ident> columns;
  std::optional<RefAction> on_delete, on_update;
  std::optional<bool> deferrable;          // DEFERRABLE / NOT DEFERRABLE
  std::optional<bool> initially_deferred;  // INITIALLY DEFERRED / IMMEDIATE
  bool operator==(const References&) const = default;
};

struct ColumnOption {
  enum class Kind : std::uint8_t {
    Null,
    NotNull,
    Default,
    PrimaryKey,
    Unique,
    Check,
    References,
    Collate,
    Generated,  // GENERATED ALWAYS AS (expr) [STORED | VIRTUAL], or AS (expr)
    Identity,   // GENERATED {ALWAYS | BY DEFAULT} AS IDENTITY
    Ignored,    // read and not used: text [expr] (AUTO_INCREMENT, COMMENT 'x', DEFERRABLE, ...)
  } kind = Kind::Null;
  std::optional<Ident> constraint_name;
  ExprPtr expr;
  References references;
  ObjectName collation;
  std::string generated_storage;  // "", "STORED", "VIRTUAL"
  bool always = true;
  std::string text;  // Ignored: the option's keywords
  bool operator==(const ColumnOption&) const = default;
};

struct ColumnDef {
  Ident name;
  DataType type;
  std::vector<ColumnOption> options;
  bool operator==(const ColumnDef&) const = default;
};

struct IndexColumn {
  Expr expr;
  ObjectName opclass;
  std::optional<bool> asc;
  std::optional<bool> nulls_first;
  bool operator==(const IndexColumn&) const = default;
};

struct TableConstraint {
  enum class Kind : std::uint8_t { PrimaryKey, Unique, Check, ForeignKey } kind = Kind::PrimaryKey;
  std::optional<Ident> name;
  std::vector<Ident> columns;     // FOREIGN KEY
  std::vector<IndexColumn> keys;  // PRIMARY KEY, UNIQUE: names or expressions
  bool nulls_not_distinct = false;
  ExprPtr check;
  References references;
  std::vector<std::string> characteristics;  // DEFERRABLE, INITIALLY DEFERRED, ... (not read)
  bool operator==(const TableConstraint&) const = default;
};

struct CreateTable {
  bool or_replace = false;
  bool temporary = false;
  bool if_not_exists = false;
  ObjectName name;
  std::vector<ColumnDef> columns;
  std::vector<TableConstraint> constraints;
  Box<Query> query;  // CREATE TABLE ... AS query
  bool strict = false;
  bool without_rowid = false;
  // PARTITION BY, INHERITS and WITH (...) clauses as token text (not read).
  std::vector<std::string> options;
  bool operator==(const CreateTable&) const = default;
};

struct CreateIndex {
  bool unique = false;
  bool concurrently = false;
  bool if_not_exists = false;
  std::optional<ObjectName> name;
  ObjectName table;
  bool only = false;
  std::optional<Ident> using_;
  std::vector<IndexColumn> columns;
  std::vector<Ident> include;
  std::optional<bool> nulls_distinct;
  std::vector<Expr> with;
  ExprPtr predicate;
  bool operator==(const CreateIndex&) const = default;
};

struct AlterTableOp {
  enum class Kind : std::uint8_t {
    AddColumn,
    DropColumn,
    RenameColumn,
    RenameTable,
    DisableTrigger,
    EnableTrigger,
    AddConstraint,
    Other,
  } kind = Kind::Other;
  bool column_keyword = false;
  bool if_exists = false;      // DROP COLUMN IF EXISTS
  bool if_not_exists = false;  // ADD COLUMN IF NOT EXISTS
  ColumnDef column;
  std::vector<Ident> names;  // DropColumn names; RenameColumn old, new; triggers: name
  ObjectName new_table;
  std::string column_position;  // ADD COLUMN ... FIRST / AFTER c: "FIRST", "AFTER c"
  std::string drop_behavior;  // "", "CASCADE", "RESTRICT"
  TableConstraint constraint;
  std::string text;  // Other: the operation as normalised tokens
  bool operator==(const AlterTableOp&) const = default;
};

struct AlterTable {
  bool if_exists = false;
  bool only = false;
  ObjectName name;
  std::vector<AlterTableOp> operations;
  bool operator==(const AlterTable&) const = default;
};

struct CreateView {
  bool or_replace = false;
  bool materialized = false;
  bool temporary = false;
  bool if_not_exists = false;
  ObjectName name;
  std::vector<Ident> columns;
  std::vector<Expr> options;  // WITH (...) (not read)
  Box<Query> query;
  bool operator==(const CreateView&) const = default;
};

struct TriggerEvent {
  enum class Kind : std::uint8_t { Insert, Update, Delete, Truncate } kind = Kind::Insert;
  std::vector<Ident> columns;
  bool operator==(const TriggerEvent&) const = default;
};

struct TriggerReferencing {
  bool is_new = true;
  bool table_keyword = true;
  bool as_keyword = true;
  ObjectName name;
  bool operator==(const TriggerReferencing&) const = default;
};

struct CreateTrigger {
  bool or_replace = false;
  ObjectName name;
  std::string timing;  // "BEFORE", "AFTER", "INSTEAD OF", ""
  std::vector<TriggerEvent> events;
  ObjectName table;
  std::vector<TriggerReferencing> referencing;
  std::string for_each;  // "", "ROW", "STATEMENT"
  bool each_keyword = true;
  ExprPtr when;
  std::optional<Expr> exec;                      // EXECUTE FUNCTION f(...): the call
  std::string exec_kind;                         // "FUNCTION" or "PROCEDURE"
  std::optional<std::vector<Statement>> body;    // BEGIN ... END or one statement
  bool begin_end = false;
  bool operator==(const CreateTrigger&) const = default;
};

struct Drop {
  std::string object_type;  // "TABLE", "VIEW", "MATERIALIZED VIEW", "INDEX", "SCHEMA", ...
  bool temporary = false;
  bool if_exists = false;
  std::vector<ObjectName> names;
  bool cascade = false;
  bool restrict = false;
  bool purge = false;
  std::optional<ObjectName> on_table;  // DROP INDEX i ON t
  bool operator==(const Drop&) const = default;
};

struct DropTrigger {
  bool if_exists = false;
  ObjectName name;
  std::optional<ObjectName> table;
  std::string behavior;  // "", "CASCADE", "RESTRICT"
  bool operator==(const DropTrigger&) const = default;
};

struct Truncate {
  bool table_keyword = false;
  bool if_exists = false;
  bool only = false;
  std::vector<ObjectName> tables;
  std::string identity;  // "", "RESTART IDENTITY", "CONTINUE IDENTITY"
  bool cascade = false;
  bool restrict = false;
  bool operator==(const Truncate&) const = default;
};

struct StartTransaction {
  bool start = false;         // START TRANSACTION rather than BEGIN
  std::string modifier;       // BEGIN DEFERRED / IMMEDIATE / EXCLUSIVE
  std::string keyword;        // "", "WORK", "TRANSACTION"
  std::vector<std::string> modes;  // "ISOLATION LEVEL SERIALIZABLE", "READ ONLY", ...
  bool operator==(const StartTransaction&) const = default;
};

struct Commit {
  std::string keyword;
  bool chain = false;
  bool end = false;  // written END
  bool operator==(const Commit&) const = default;
};

struct Rollback {
  std::string keyword;
  bool chain = false;
  std::optional<Ident> savepoint;
  bool savepoint_keyword = false;
  bool operator==(const Rollback&) const = default;
};

struct Savepoint {
  Ident name;
  bool operator==(const Savepoint&) const = default;
};

struct ReleaseSavepoint {
  Ident name;
  bool savepoint_keyword = false;
  bool operator==(const ReleaseSavepoint&) const = default;
};

struct ExplainOption {
  Ident name;
  ExprPtr value;
  bool operator==(const ExplainOption&) const = default;
};

struct Explain {
  bool analyze = false;
  bool verbose = false;
  bool query_plan = false;  // EXPLAIN QUERY PLAN
  bool estimate = false;    // EXPLAIN ESTIMATE
  std::optional<Ident> format;
  std::optional<std::vector<ExplainOption>> options;
  Box<Statement> statement;
  bool operator==(const Explain&) const = default;
};

struct SetTimeZone {
  bool local = false;
  Expr value;
  bool operator==(const SetTimeZone&) const = default;
};

struct SetVariable {
  std::string scope;  // "", "LOCAL", "SESSION"
  ObjectName name;
  bool to_keyword = false;
  std::vector<Expr> values;
  bool operator==(const SetVariable&) const = default;
};

// A statement kind the grammar recognises only to name it in a refusal.
struct OtherStatement {
  std::string text;  // normalised tokens
  bool operator==(const OtherStatement&) const = default;
};

struct Statement {
  std::variant<Query, Insert, Update, Delete, CreateTable, CreateIndex, AlterTable, CreateView, CreateTrigger,
               Drop, DropTrigger, Truncate, StartTransaction, Commit, Rollback, Savepoint, ReleaseSavepoint,
               Explain, SetTimeZone, SetVariable, OtherStatement>
      node;
  bool operator==(const Statement&) const = default;
};

// ---- rendering back to SQL ----
std::string to_sql(const Statement& s);
std::string to_sql(const Query& q);
std::string to_sql(const Expr& e);
std::string to_sql(const DataType& t);
std::string to_sql(const ObjectName& n);
std::string to_sql(const Ident& i);
std::string to_sql(const SelectItem& i);
// The same with every name written through `quote_identifier` whatever its
// quotes were, for comparing what two texts mean (not for storing: a quoted
// keyword-like name may read back otherwise).
std::string to_sql_names_by_value(const Statement& s);
std::string to_sql_names_by_value(const Expr& e);

}  // namespace quorvel::sql::ast
