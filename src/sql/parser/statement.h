/*
 * Defines the plain records that carry one parsed statement from the converters to whatever
 * consumes it. A Statement holds exactly one kind in a variant, and readers test or fetch it with
 * is and get_if. Smaller choices, such as the time zone value, the index method or the ALTER TABLE
 * action, are variants of the same style nested inside the records. The records check nothing
 * themselves, so limits on their values come from the code that fills them. A default-constructed
 * variant takes its first alternative, which makes the order of alternatives significant.
 */
#pragma once
// The engine's form of one parsed SQL statement: 26 kinds, each with a record
// of public fields. DDL and session records live here; expressions, queries
// and DML records come from sql/parser/expr.h.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sql/parser/box.h"
#include "sql/parser/expr.h"
#include "sql/values/schema_objects.h"
#include "sql/values/value.h"

namespace quorvel::sql {

// Declared early because CreateTriggerStmt holds a vector of statements, while Statement itself
// can only be defined after that record.
struct Statement;

enum class TxnAccessMode : std::uint8_t { Default, ReadWrite, ReadOnly };

// Filled by convert_set_time_zone_value. A fresh value means Default, the first alternative.
struct TimezoneSpec {
  struct Default {};
  struct Local {};
  struct Named {
    std::string name;
  };
  struct OffsetSeconds {
    // Values produced by the SET TIME ZONE converter lie within -57599 to 57599; the type itself
    // allows the full 32-bit range.
    std::int32_t seconds = 0;
  };
  std::variant<Default, Local, Named, OffsetSeconds> node;
};

enum class GeneratedColumnKind : std::uint8_t { Stored, Virtual };
// FkAction, TriggerTiming and TriggerGranularity are the catalog's own enums.

struct ColumnDef {
  std::string name;
  DataType data_type;
  bool nullable = true;
  bool is_primary_key = false;
  // Default, check and generated expressions each come as a tree and a separate text field.
  // Nothing here ties the two together, so code that changes one has to keep the other in step.
  std::optional<Expr> default_expr;
  std::optional<std::string> default_sql;
  std::optional<Expr> check_expr;
  std::optional<std::string> check_sql;
  std::optional<std::string> check_name;
  std::optional<Expr> generated_expr;
  std::optional<std::string> generated_sql;
  std::optional<GeneratedColumnKind> generated_kind;
  Collation collation = Collation::Binary;
};

struct ForeignKeyDef {
  std::optional<std::string> name;
  std::vector<std::string> columns;
  std::string foreign_table;
  std::vector<std::string> referred_columns;
  FkAction on_delete = FkAction::NoAction;
  FkAction on_update = FkAction::NoAction;
  bool deferrable = false;
  // Independent of deferrable as far as this record goes; setting one does not set the other.
  bool initially_deferred = false;
};

struct CheckConstraintDef {
  std::optional<std::string> name;
  // Tree and text are both plain members here, unlike the optional check fields of ColumnDef, so a
  // constraint in this list is expected to have both.
  Expr expr;
  std::string sql;
};

struct UniqueIndexDef {
  std::optional<std::string> name;
  std::vector<std::string> columns;
};

struct CreateTableStmt {
  std::string name;
  std::vector<ColumnDef> columns;
  // Kept apart from ColumnDef::is_primary_key; the record does not synchronize the two.
  std::vector<std::string> primary_key;
  bool if_not_exists = false;
  std::vector<CheckConstraintDef> check_constraints;
  std::vector<ForeignKeyDef> foreign_keys;
  std::vector<UniqueIndexDef> unique_indices;
  bool strict = false;
  bool temporary = false;
};

enum class GinOpClass : std::uint8_t { JsonbOps, JsonbPathOps };
enum class IndexMetric : std::uint8_t { L2, Inner, Cosine };

// First alternatives of variants live at namespace scope: a nested class with
// default member initializers is not default-constructible inside its
// enclosing class, which would delete the variant's default constructor.
struct InvertedIndexGin {
  GinOpClass op_class = GinOpClass::JsonbOps;
};

struct InvertedIndexKind {
  using Gin = InvertedIndexGin;
  struct Fts {
    // The default 0 equals the number parse_fts_config returns for "simple"; it returns 1 for
    // "english".
    std::uint8_t config_id = 0;
  };
  struct Ann {
    IndexMetric metric = IndexMetric::L2;
  };
  std::variant<Gin, Fts, Ann> node;
};

struct IndexMethod {
  struct BTree {};
  struct Inverted {
    InvertedIndexKind kind;
  };
  // BTree comes first, so an index record whose method is never set describes a B-tree.
  std::variant<BTree, Inverted> node;
};

struct CreateIndexStmt {
  std::string index_name;
  std::string table_name;
  std::vector<std::string> columns;
  // A slot is either empty or holds an expression together with its string, so the two are present
  // or absent as one.
  std::vector<std::optional<std::pair<Expr, std::string>>> key_exprs;
  bool unique = false;
  bool if_not_exists = false;
  std::optional<std::string> predicate_sql;
  std::optional<Expr> predicate_expr;
  // An empty slot can be told apart from an explicit Collation::Binary, which ColumnDef::collation
  // cannot express.
  std::vector<std::optional<Collation>> collations;
  IndexMethod kind;
  std::vector<std::string> ann_filter_cols;
  bool concurrently = false;
};

struct CreateViewStmt {
  std::string name;
  std::string sql;
  std::vector<std::string> column_aliases;
  bool or_replace = false;
  bool if_not_exists = false;
};

struct CreateMatviewStmt {
  std::string name;
  std::string select_sql;
  SelectQuery select_parsed;
  bool with_data = true;
  bool if_not_exists = false;
};

struct RefreshMatviewStmt {
  std::string name;
  bool concurrently = false;
};

struct DropViewStmt {
  std::string name;
  bool if_exists = false;
  bool cascade = false;
};

struct DropMatviewStmt {
  std::string name;
  bool if_exists = false;
  bool cascade = false;
};

struct DropTableStmt {
  std::string name;
  bool if_exists = false;
  bool cascade = false;
};

struct DropIndexStmt {
  std::string index_name;
  bool if_exists = false;
};

struct ReindexTarget {
  struct All {};
  struct Table {
    std::string name;
  };
  struct Index {
    std::string name;
  };
  struct TableOrIndex {
    std::string name;
  };
  // All is the first alternative, so a target that is left unset covers everything. Fill in node
  // before using the record.
  std::variant<All, Table, Index, TableOrIndex> node;
};

struct TruncateStmt {
  std::vector<std::string> tables;
};

// Lives at namespace scope for the reason given above InvertedIndexGin: it has default member
// initializers and is the first alternative of AlterTableOp.
struct AlterTableAddColumn {
  ColumnDef column;
  std::optional<ForeignKeyDef> foreign_key;
  bool if_not_exists = false;
};

struct AlterTableOp {
  using AddColumn = AlterTableAddColumn;
  struct DropColumn {
    std::string name;
    bool if_exists = false;
  };
  struct RenameColumn {
    std::string old_name;
    std::string new_name;
  };
  struct RenameTable {
    std::string new_name;
  };
  struct DisableTrigger {
    std::string name;
  };
  struct EnableTrigger {
    std::string name;
  };
  // The ALL forms are separate alternatives without a name, so no trigger name has to be reserved
  // to mean all of them.
  struct DisableAllTriggers {};
  struct EnableAllTriggers {};
  // ADD [CONSTRAINT name] FOREIGN KEY (...) REFERENCES ...
  struct AddForeignKey {
    ForeignKeyDef foreign_key;
  };
  std::variant<AddColumn, DropColumn, RenameColumn, RenameTable, DisableTrigger, EnableTrigger, DisableAllTriggers,
               EnableAllTriggers, AddForeignKey>
      node;
};

struct AlterTableStmt {
  std::string table;
  AlterTableOp op;
};


struct TriggerEventKind {
  struct Insert {};
  struct Update {
    std::vector<std::string> columns;
  };
  struct Delete {};
  std::variant<Insert, Update, Delete> node;
};

struct TransitionTables {
  std::optional<std::string> new_table_alias;
  std::optional<std::string> old_table_alias;
};

struct CreateTriggerStmt {
  std::string name;
  TriggerTiming timing = TriggerTiming::Before;
  std::vector<TriggerEventKind> events;
  std::string target;
  TriggerGranularity granularity = TriggerGranularity::ForEachRow;
  std::optional<TransitionTables> referencing;
  // The condition and the body are both kept as text and in parsed form; update both forms
  // together.
  std::optional<std::string> when_sql;
  std::optional<Expr> when_expr;
  std::string body_sql;
  // std::vector accepts an element type that is still incomplete at this point, which is what
  // allows a trigger body to contain statements although Statement in turn contains this record by
  // value.
  std::vector<Statement> body;
  bool if_not_exists = false;
};

struct DropTriggerStmt {
  std::string name;
  std::optional<std::string> table;
  bool if_exists = false;
};

struct Statement {
  struct CreateTable {
    CreateTableStmt stmt;
  };
  struct DropTable {
    DropTableStmt stmt;
  };
  struct CreateIndex {
    CreateIndexStmt stmt;
  };
  struct DropIndex {
    DropIndexStmt stmt;
  };
  struct CreateView {
    CreateViewStmt stmt;
  };
  struct DropView {
    DropViewStmt stmt;
  };
  struct CreateMaterializedView {
    Box<CreateMatviewStmt> stmt;
  };
  struct RefreshMaterializedView {
    RefreshMatviewStmt stmt;
  };
  struct DropMaterializedView {
    DropMatviewStmt stmt;
  };
  struct Reindex {
    ReindexTarget target;
  };
  struct CreateTrigger {
    CreateTriggerStmt stmt;
  };
  struct DropTrigger {
    DropTriggerStmt stmt;
  };
  struct AlterTable {
    AlterTableStmt stmt;
  };
  struct Insert {
    InsertStmt stmt;
  };
  struct Select {
    Box<SelectQuery> query;
  };
  struct Update {
    UpdateStmt stmt;
  };
  struct Delete {
    DeleteStmt stmt;
  };
  struct Truncate {
    TruncateStmt stmt;
  };
  struct Begin {
    TxnAccessMode access_mode = TxnAccessMode::Default;
  };
  struct Commit {};
  struct Rollback {};
  struct Savepoint {
    std::string name;
  };
  struct ReleaseSavepoint {
    std::string name;
  };
  struct RollbackTo {
    std::string name;
  };
  struct SetTimezone {
    TimezoneSpec zone;
    bool local = false;
  };
  // SET work_memory: a byte count, or none for DEFAULT.
  struct SetWorkMemory {
    std::optional<std::uint64_t> bytes;
    bool local = false;
  };
  struct Explain {
    // Held through a Box because a Statement cannot contain another one by value; its size would
    // be infinite.
    Box<Statement> inner;
    bool analyze = false;
  };

  using Node = std::variant<CreateTable, DropTable, CreateIndex, DropIndex, CreateView, DropView,
                            CreateMaterializedView, RefreshMaterializedView, DropMaterializedView, Reindex,
                            CreateTrigger, DropTrigger, AlterTable, Insert, Select, Update, Delete, Truncate, Begin,
                            Commit, Rollback, Savepoint, ReleaseSavepoint, RollbackTo, SetTimezone, SetWorkMemory,
                            Explain>;
  // A default-constructed Statement is an empty CreateTable, not a "no statement" state, so
  // is<CreateTable>() is true for it.
  Node node;

  Statement() = default;
  // Converts implicitly, so a converter can return a kind directly. Without the constraint this
  // template would win over the copy constructor for a non-const Statement and try to build node
  // from a whole Statement.
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, Statement>)
  Statement(T&& n) : node(std::forward<T>(n)) {}  // NOLINT: every kind is a Statement

  // T must be one of the alternatives of Node, such as Statement::DropTable; passing the inner
  // DropTableStmt does not compile.
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(node);
  }
  // Gives null when another kind is held. The pointer refers into node, so it is no longer valid
  // once node is assigned a different kind or the Statement is destroyed.
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&node);
  }
  // The non-const form lets a caller edit the held record in place.
  template <class T>
  T* get_if() {
    return std::get_if<T>(&node);
  }

  std::string debug() const;
};

std::string debug_string(const Statement& s);

}  // namespace quorvel::sql
