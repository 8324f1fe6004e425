/*
 * Turns a CREATE TABLE statement into a stored table: each column definition becomes a
 * `ColumnSpec`, its expressions are judged, and the resulting `TableSchema` is written to the
 * catalog and the cache. `execute_create_table` drives the work in two halves. The first builds
 * and checks the definition and takes nothing from the transaction but its cancel token; the
 * second, from `ensure_schema_tree` on, creates trees and writes the record, and ends with the
 * cache update. The check functions are public, so other code can judge columns and CHECKs by the
 * same rules. Expressions exist in two forms, the SQL text and the schema object, and several
 * checks parse the text again.
 */
#include "sql/ddl/create_table.h"

#include <algorithm>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "sql/catalog/catalog_records.h"
#include "sql/catalog/stored_expr.h"
#include "sql/ddl/constraint_indexes.h"
#include "sql/ddl/constraint_names.h"
#include "sql/ddl/drop.h"
#include "sql/ddl/relation_names.h"
#include "sql/ddl/stored_text_check.h"
#include "sql/eval/eval.h"
#include "sql/eval/expr_type.h"
#include "sql/parser/placement.h"
#include "sql/values/casts.h"
#include "sql/values/eval_context.h"
#include "sql/values/decode_plan.h"
#include "sql/values/row_record.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

namespace {

// Walks the expression depth first and appends each name in the order it is met, so a column used
// twice appears twice. A node kind without a branch below adds nothing, and its operands are not
// entered.
void collect_refs(const Expr& e, std::vector<std::string>& out) {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        // Optional parts come as empty boxes, such as the ELSE of a CASE that has none, so each is
        // tested before it is followed.
        auto sub = [&](const Box<Expr>& b) {
          if (b) collect_refs(*b, out);
        };
        if constexpr (std::is_same_v<T, Expr::Column>) {
          out.push_back(ascii_lowercase(n.name));
        } else if constexpr (std::is_same_v<T, Expr::QualifiedColumn>) {
          // The qualifier is dropped: `t.Price` is collected as `price`, the same as an
          // unqualified `Price`.
          out.push_back(ascii_lowercase(n.column));
        } else if constexpr (std::is_same_v<T, Expr::BinaryOp>) {
          sub(n.left);
          sub(n.right);
        } else if constexpr (std::is_same_v<T, Expr::UnaryOp> || std::is_same_v<T, Expr::Cast>) {
          sub(n.expr);
        } else if constexpr (std::is_same_v<T, Expr::Function>) {
          for (const Expr& a : n.args) collect_refs(a, out);
          sub(n.filter);
        } else if constexpr (std::is_same_v<T, Expr::Case>) {
          sub(n.operand);
          // Each pair holds two expressions, and both can name columns.
          for (const auto& [when, then] : n.conditions) {
            collect_refs(when, out);
            collect_refs(then, out);
          }
          sub(n.else_result);
        } else if constexpr (std::is_same_v<T, Expr::Coalesce>) {
          for (const Expr& a : n.args) collect_refs(a, out);
        }
      },
      e.node);
}

// A missing kind means an ordinary column. A kind that is present and is not Virtual becomes
// Stored.
GeneratedKind stored_generated_kind(const std::optional<GeneratedColumnKind>& k) {
  if (!k) return GeneratedKind::None;
  return *k == GeneratedColumnKind::Virtual ? GeneratedKind::Virtual : GeneratedKind::Stored;
}

// Converts the table-level CHECKs in declaration order and stops at the first that fails. Each
// text is checked against its parsed expression before the conversion, because the text is stored
// next to the expression and is read again later.
SqlResult<std::vector<TableCheckConstraint>> clone_check_constraints(std::span<const CheckConstraintDef> defs) {
  std::vector<TableCheckConstraint> out;
  out.reserve(defs.size());
  for (const CheckConstraintDef& d : defs) {
    if (auto r = check_stored_expr_text("CHECK constraint", d.sql, d.expr); !r) return std::unexpected(r.error());
    auto e = to_schema_expr(d.expr);
    if (!e) return std::unexpected(std::move(e.error()));
    out.push_back(TableCheckConstraint{std::move(*e), d.sql, d.name});
  }
  return out;
}

}  // namespace

// Copies one definition into its stored form without looking at other columns; rules that span
// columns are checked by the caller once the whole list exists. The first expression that fails
// its text check or its conversion ends the work with that error.
SqlResult<ColumnSpec> stored_column(const ColumnDef& d, std::uint16_t position) {
  // The three kinds of expression share one check. The tuples hold pointers into `d`, so no text
  // or expression is copied, and `what` names the kind for the error.
  for (auto [what, sql, expr] : {std::tuple{"DEFAULT", &d.default_sql, &d.default_expr},
                                 std::tuple{"CHECK constraint", &d.check_sql, &d.check_expr},
                                 std::tuple{"GENERATED expression", &d.generated_sql, &d.generated_expr}}) {
    if (*sql && *expr)
      if (auto r = check_stored_expr_text(what, **sql, **expr); !r) return std::unexpected(r.error());
  }
  ColumnSpec c;
  // Stored names are lower case. `check_generated_column_refs` relies on this when it compares
  // them with collected references, which are lower-cased too.
  c.name = ascii_lowercase(d.name);
  c.data_type = d.data_type;
  c.position = position;
  c.nullable = d.nullable;
  // An absent expression converts to a null pointer without an error, so a plain column passes all
  // three conversions and keeps empty fields.
  auto def = to_schema_expr(d.default_expr);
  if (!def) return std::unexpected(std::move(def.error()));
  c.default_expr = std::move(*def);
  c.default_sql = d.default_sql;
  auto check = to_schema_expr(d.check_expr);
  if (!check) return std::unexpected(std::move(check.error()));
  c.check_expr = std::move(*check);
  c.check_sql = d.check_sql;
  c.check_name = d.check_name;
  auto gen = to_schema_expr(d.generated_expr);
  if (!gen) return std::unexpected(std::move(gen.error()));
  c.generated_expr = std::move(*gen);
  c.generated_sql = d.generated_sql;
  c.generated_kind = stored_generated_kind(d.generated_kind);
  c.key_collation = d.collation;
  return c;
}

namespace {

// The declared type of the column a reference finds among `columns`.
ColumnTypeLookup declared_column_types(std::span<const ColumnSpec> columns, const ColumnMap& map) {
  // The lookup holds a view of the columns and a reference to the map, so both must outlive it.
  // The callers here use it within a single call.
  return [columns, &map](const Expr& ref) -> std::optional<DataType> {
    auto found = resolve_column_reference(ref, map);
    // A failed lookup, a name that is not found and an index past the end all give no type. The
    // reference is then untyped for the caller, not an error.
    if (found && *found && **found < columns.size()) return columns[**found].data_type;
    return std::nullopt;
  };
}

// Parses the stored text and judges its operators by the declared column types, with no row
// evaluated. The map is passed in so that several CHECKs over the same columns can share one.
SqlStatus check_check_operands(std::string_view sql, std::span<const ColumnSpec> columns, const ColumnMap& map) {
  auto parsed = parse_expr_text(sql);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return check_operand_types(*parsed, declared_column_types(columns, map));
}

// A DEFAULT or a generation, judged against its column. Where its value is
// the same at every use (it reads no column and calls nothing that changes
// from call to call) it is evaluated and converted as each use would. Where
// it is not, one evaluation would accept or refuse it by chance: it is judged
// by the types its values can have (`expr_value_types`), each of which must
// convert to the column whatever value it holds. Only where the types cannot
// be told is it left to each write, whose refusal names the column. A name
// that finds no column of `columns` fails as every evaluation would.
SqlStatus check_column_value(const SchemaExpr& expr, std::string_view sql, const ColumnSpec& column,
                             std::span<const ColumnSpec> columns, bool nullable, bool strict,
                             const core::CancelToken* cancel) {
  // Both forms are needed: `expr` lists the references and is evaluated, while the parsed text is
  // searched for volatile calls and gives the value types.
  auto parsed = parse_expr_text(sql);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // A DEFAULT arrives with no columns, so its map is empty and a default that names a column fails
  // in the loop below.
  const ColumnMap map = ColumnMap::build(columns);
  std::vector<ColumnRef> refs;
  expr.collect_column_refs(refs);
  for (const ColumnRef& r : refs) {
    auto c = r.qualifier.empty() ? map.resolve(r.name) : map.resolve_qualified(r.qualifier, r.name);
    if (!c) return std::unexpected(std::move(c.error()));
  }
  // Only a volatile call counts as changing. The search can also report a session time zone call,
  // and such an expression still takes the evaluating branch if it reads no column.
  const bool changes = find_volatile_or_session_tz_call(*parsed).kind == VolatilityFinding::Kind::VolatileCall;
  // `1 + 1` reads nothing and is evaluated once here. `b + 1` has one reference, so it goes on to
  // the comparison by types.
  if (refs.empty() && !changes) {
    auto v = evaluate_column_default(expr, column.data_type, nullable, column.name, strict, cancel);
    if (!v) return std::unexpected(std::move(v.error()));
    return {};
  }
  const ValueTypes types = expr_value_types(*parsed, declared_column_types(columns, map));
  // One type that the column does not accept is enough to refuse the expression. When no type is
  // listed the loop has nothing to refuse and the check passes.
  for (const DataType& type : types.types()) {
    if (!column_type_accepts(type, column.data_type, strict)) {
      return sql_fail(SqlError::type_mismatch(column.data_type.to_string(), type.to_string()));
    }
  }
  return {};
}

// The refusal of a column's DEFAULT or generation where it is declared.
SqlError refused_column_value(std::string_view what, const ColumnSpec& column, SqlError reason) {
  // An interruption is handed back unchanged, so a cancelled statement is not reported as a bad
  // column definition.
  if (reason.is_interrupted()) return reason;
  return SqlError::unsupported(fmt::format("{} of column '{}' is refused: {}", what, column.name, reason.text()));
}

}  // namespace

// Passes on the bare reason; `check_declared_column_values` adds the column's name. A column that
// lacks either the expression or its text has nothing to check.
SqlStatus check_column_default(const ColumnSpec& column, bool strict, const core::CancelToken* cancel) {
  if (!column.default_expr || !column.default_sql) return {};
  // NULL is left to NOT NULL, which refuses it only where it is used.
  return check_column_value(*column.default_expr, *column.default_sql, column, {}, true, strict, cancel);
}

SqlStatus check_column_generation(const ColumnSpec& column, std::span<const ColumnSpec> columns, bool strict,
                                  const core::CancelToken* cancel) {
  if (!column.generated_expr || !column.generated_sql) return {};
  // Unlike a DEFAULT, which is checked as if NULL were allowed, a generation is checked with the
  // column's own nullability.
  return check_column_value(*column.generated_expr, *column.generated_sql, column, columns, column.nullable, strict,
                            cancel);
}

// The DEFAULT is checked first, so when both parts would be refused the error speaks of the
// DEFAULT.
SqlStatus check_declared_column_values(const ColumnSpec& column, std::span<const ColumnSpec> columns, bool strict,
                                       const core::CancelToken* cancel) {
  if (auto d = check_column_default(column, strict, cancel); !d) {
    return sql_fail(refused_column_value("DEFAULT", column, std::move(d.error())));
  }
  if (auto g = check_column_generation(column, columns, strict, cancel); !g) {
    return sql_fail(refused_column_value("GENERATED expression", column, std::move(g.error())));
  }
  return {};
}

// Builds a map for this one text. `check_declared_checks` builds its map once and uses it for the
// whole list.
SqlStatus check_check_expression(std::string_view sql, std::span<const ColumnSpec> columns) {
  return check_check_operands(sql, columns, ColumnMap::build(columns));
}

// A named constraint is labelled by its name alone, an unnamed one by its column, as in "CHECK
// constraint of column 'price'".
std::string column_check_label(const ColumnSpec& column) {
  return column.check_name ? fmt::format("CHECK constraint '{}'", *column.check_name)
                           : fmt::format("CHECK constraint of column '{}'", column.name);
}

// An unnamed table CHECK belongs to no single column, so its SQL text identifies it.
std::string table_check_label(const TableCheckConstraint& check) {
  return check.name ? fmt::format("CHECK constraint '{}'", *check.name)
                    : fmt::format("CHECK constraint ({})", check.sql);
}

// `columns` are what the expressions may refer to, while `checked` are the columns whose own
// CHECKs are judged. CREATE TABLE passes the same list for both; a caller can pass fewer in
// `checked` and still let them refer to the whole table. Column CHECKs come before table CHECKs,
// and the first refusal is returned.
SqlStatus check_declared_checks(std::span<const ColumnSpec> columns, std::span<const ColumnSpec> checked,
                                std::span<const TableCheckConstraint> table_checks) {
  const ColumnMap map = ColumnMap::build(columns);
  auto refused = [](const std::string& what, SqlStatus r) -> SqlStatus {
    // Success and interruption pass through as they are; only a real refusal gets the constraint's
    // label.
    if (r || r.error().is_interrupted()) return r;
    return sql_fail(SqlError::unsupported(fmt::format("{} is refused: {}", what, r.error().text())));
  };
  for (const ColumnSpec& c : checked) {
    if (!c.check_sql) continue;
    if (auto r = refused(column_check_label(c), check_check_operands(*c.check_sql, columns, map)); !r) return r;
  }
  for (const TableCheckConstraint& c : table_checks) {
    if (auto r = refused(table_check_label(c), check_check_operands(c.sql, columns, map)); !r) return r;
  }
  return {};
}

SqlResult<SchemaExprPtr> to_schema_expr(const std::optional<Expr>& expr) {
  if (!expr) return SchemaExprPtr{};
  SchemaExprFactory factory = schema_expr_factory();
  // Storing a definition whose expression could never be evaluated would
  // silently drop its DEFAULT, CHECK, generation or predicate.
  if (factory == nullptr) return fail_invalid("internal error: no expression layer is registered");
  // The factory consumes its argument, so it gets a copy and the statement's expression stays
  // intact.
  Expr copy = *expr;
  return factory(std::move(copy));
}

std::vector<std::string> collect_column_refs(const Expr& expr) {
  std::vector<std::string> out;
  collect_refs(expr, out);
  return out;
}

// All generated names are gathered before any expression is read, so a reference to a column
// declared later is found too. With plain `a`, `b` generated from `a + 1` and `c` from `b * 2`,
// the set is {b, c}: `b` passes because `a` is not in it, and `c` is refused because it reads `b`.
SqlStatus check_generated_column_refs(std::span<const ColumnSpec> columns) {
  std::unordered_set<std::string> generated;
  for (const ColumnSpec& c : columns) {
    if (c.is_generated()) generated.insert(c.name);
  }
  if (generated.empty()) return {};
  for (const ColumnSpec& c : columns) {
    if (!c.generated_sql) continue;
    // The stored text is what every later load reads back, so it is checked.
    auto expr = parse_expr_text(*c.generated_sql);
    if (!expr) return std::unexpected(std::move(expr.error()));
    for (const std::string& ref : collect_column_refs(*expr)) {
      // A reference to the column itself is not counted as a reference to another generated
      // column.
      if (ref != c.name && generated.contains(ref)) return sql_fail(SqlError::generated_column_reference(c.name));
    }
  }
  return {};
}

// Takes its parts by value and moves them on, so a caller that still needs its lists must read
// them before the call. Whether the parts fit together is decided by `TableSchema::create`, whose
// error is returned.
SqlResult<TableSchema> build_table_schema(std::string name, std::vector<ColumnSpec> columns,
                                          std::vector<std::uint16_t> primary_key, std::vector<IndexDef> indexes,
                                          std::vector<TableCheckConstraint> checks,
                                          std::vector<ForeignKeySchema> foreign_keys) {
  TableSchema::Parts p;
  p.name = std::move(name);
  p.columns = std::move(columns);
  p.primary_key = std::move(primary_key);
  p.indexes = std::move(indexes);
  p.check_constraints = std::move(checks);
  p.foreign_keys = std::move(foreign_keys);
  return TableSchema::create(std::move(p));
}

// Can be called before each catalog write: a tree that already exists counts as success, and other
// storage errors are passed on.
SqlStatus ensure_schema_tree(txn::WriteTxn& txn) {
  auto r = txn.create_table(kSchemaTree);
  if (!r && !r.error().is(core::DbError::Kind::TableAlreadyExists)) return sql_fail(SqlError::storage(r.error()));
  return {};
}

// The order matters. Each check that needs only the definition or the cache runs before the first
// write, then trees, record and cache follow.
SqlResult<ExecutionResult> execute_create_table(txn::WriteTxn& txn, SchemaCache& cache, const CreateTableStmt& stmt) {
  const std::string name = ascii_lowercase(stmt.name);
  // IF NOT EXISTS turns a clash into success, except when the name belongs to a view: that is an
  // error either way.
  if (auto clash = new_table_name_clash(cache, name, stmt.name)) {
    if (stmt.if_not_exists && !clash->is(SqlError::Kind::ViewAlreadyExists)) return ExecutionResult::ok();
    return sql_fail(std::move(*clash));
  }
  if (stmt.primary_key.empty()) return sql_fail(SqlError::primary_key_required());

  // Compares lower-cased names, so `Id` and `ID` are duplicates. The error shows the second one as
  // it was written.
  std::unordered_set<std::string> seen;
  for (const ColumnDef& c : stmt.columns) {
    if (!seen.insert(ascii_lowercase(c.name)).second) return sql_fail(SqlError::duplicate_column(c.name));
  }
  // Must come before the loop below, which narrows the index to 16 bits. At the limit of 65535
  // columns the last position is 65534, which still fits.
  if (stmt.columns.size() > kMaxLogicalColumns) return fail_invalid("schema exceeds 65535 logical columns");

  std::vector<ColumnSpec> columns;
  columns.reserve(stmt.columns.size());
  for (std::size_t i = 0; i < stmt.columns.size(); ++i) {
    auto c = stored_column(stmt.columns[i], static_cast<std::uint16_t>(i));
    if (!c) return std::unexpected(std::move(c.error()));
    columns.push_back(std::move(*c));
  }
  if (auto g = check_generated_column_refs(columns); !g) return std::unexpected(std::move(g.error()));
  // Needs the finished list, since a generation may read a column declared after its own.
  for (const ColumnSpec& c : columns) {
    if (auto d = check_declared_column_values(c, columns, stmt.strict, txn.cancel.get()); !d) {
      return std::unexpected(std::move(d.error()));
    }
  }

  // Holds column positions in the order of the key, not of the table: PRIMARY KEY (b, a) over
  // columns a, b gives {1, 0}.
  std::vector<std::uint16_t> pk;
  for (const std::string& n : stmt.primary_key) {
    auto it = std::find_if(columns.begin(), columns.end(),
                           [&](const ColumnSpec& c) { return ascii_equal_ignore_case(c.name, n); });
    if (it == columns.end()) return sql_fail(SqlError::column_not_found(n));
    const auto pos = static_cast<std::uint16_t>(it - columns.begin());
    if (std::find(pk.begin(), pk.end(), pos) != pk.end()) return sql_fail(SqlError::duplicate_column(n));
    pk.push_back(pos);
  }
  // Key columns are not counted as part of the encoded row: 5 columns with 2 in the key count as
  // 3. The subtraction cannot wrap, because the key positions are distinct and each one belongs to
  // `columns`.
  if (columns.size() - pk.size() > kMaxPhysicalColumns) {
    return fail_invalid(fmt::format("encoded row exceeds {} physical columns", kMaxPhysicalColumns));
  }

  if (auto n = check_declared_constraint_names(stmt, name); !n) return std::unexpected(std::move(n.error()));
  auto checks = clone_check_constraints(stmt.check_constraints);
  if (!checks) return std::unexpected(std::move(checks.error()));
  if (auto c = check_declared_checks(columns, columns, *checks); !c) return std::unexpected(std::move(c.error()));
  // Reads `columns`, so it has to run before they are moved into the table below.
  auto fks = collect_foreign_keys(columns, stmt.foreign_keys);
  if (!fks) return std::unexpected(std::move(fks.error()));
  for (ForeignKeySchema& fk : *fks) {
    if (auto t = resolve_temp_parent(cache, name, fk); !t) return std::unexpected(std::move(t.error()));
  }

  // From here on `columns`, `pk`, `checks` and `fks` are moved out, and later steps read the table
  // instead. It starts without indexes; those that back constraints are added next.
  auto table = build_table_schema(name, std::move(columns), std::move(pk), {}, std::move(*checks), std::move(*fks));
  if (!table) return std::unexpected(std::move(table.error()));
  if (stmt.strict) table->set_strict(true);
  auto backed = add_constraint_backing_indexes(cache, *table, stmt.unique_indices);
  if (!backed) return std::unexpected(std::move(backed.error()));
  // The foreign key checks get the definition that already has its constraint indexes. The new
  // table is not yet in the cache, so a key that refers to its own table can only be judged from
  // `backed`.
  if (auto f = check_declared_foreign_keys(cache, *backed, backed->foreign_keys()); !f) {
    return std::unexpected(std::move(f.error()));
  }
  if (auto f = check_foreign_key_targets(cache, *backed); !f) return std::unexpected(std::move(f.error()));
  if (auto f = check_foreign_key_types(cache, *backed, backed->foreign_keys()); !f) {
    return std::unexpected(std::move(f.error()));
  }

  // First write of the statement: the catalog tree must exist before the table's record can go
  // into it.
  if (auto s = ensure_schema_tree(txn); !s) return std::unexpected(std::move(s.error()));
  // A new table takes no trigger an older build left under its name.
  if (auto t = drop_relation_triggers(txn, cache, name); !t) return std::unexpected(std::move(t.error()));
  if (auto c = txn.create_table(name); !c) return sql_fail(SqlError::storage(std::move(c.error())));
  if (auto t = create_index_trees(txn, *backed); !t) return std::unexpected(std::move(t.error()));
  // Returns the definition extended by the foreign key indexes. This one, not `backed`, is
  // persisted and cached, so the record names each index that was added.
  auto full = add_foreign_key_indexes(txn, cache, *backed);
  if (!full) return std::unexpected(std::move(full.error()));
  if (auto p = persist_table_schema(txn, *full); !p) return std::unexpected(std::move(p.error()));
  // The cache comes last: a failed write above returns before the table becomes visible there, and
  // `full` is given away by the move.
  cache.put_table(std::move(*full));
  return ExecutionResult::ok();
}

}  // namespace quorvel::sql
