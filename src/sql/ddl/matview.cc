/*
 * Creates, fills, names and drops materialized views, each kept as a backing table of rows plus a
 * definition record with its SELECT text. Creation runs the query first, derives the columns from
 * its description and rows, and then writes trees, rows, records and cache entries under one
 * savepoint. A cascading drop follows the readers of the target and shares one set of names under
 * way, which ends cycles. After a load, dotted column names stored unsplit are split again by
 * describing the stored query, sources before their readers.
 */
#include "sql/ddl/matview.h"

#include <algorithm>
#include <functional>
#include <set>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "sql/catalog/catalog_records.h"
#include "sql/catalog/constraint_rules.h"
#include "sql/catalog/internal_names.h"
#include "sql/catalog/relation_reads.h"
#include "sql/ddl/atomic.h"
#include "sql/ddl/constraint_indexes.h"
#include "sql/ddl/create_table.h"
#include "sql/ddl/drop.h"
#include "sql/ddl/relation_names.h"
#include "sql/ddl/triggers.h"
#include "sql/ddl/views.h"
#include "sql/exec/dml/row_write.h"
#include "sql/exec/select/query_columns.h"
#include "sql/exec/select/select.h"
#include "sql/parser/parse.h"
#include "sql/parser/placement.h"
#include "sql/values/join_names.h"
#include "sql/values/row_record.h"
#include "sql/values/seams.h"
#include "txn/write_txn.h"

#include "sql/values/schema_objects.h"

namespace quorvel::sql {

namespace {

// Null for a body of another form, which check_body then accepts without looking further.
const SelectStmt* plain_select(const SelectBody& body) {
  if (!body.is_select()) return nullptr;
  return std::get<Box<SelectStmt>>(body.node).get();
}

SqlStatus check_body(const SelectBody& body) {
  if (body.is_compound()) {
    const CompoundSelect& c = *std::get<Box<CompoundSelect>>(body.node);
    // Left before right, so when both sides offend, the error of the left one is reported. Nested
    // compounds are reached by the recursion.
    if (auto l = check_body(c.left); !l) return l;
    return check_body(c.right);
  }
  if (body.is_dml()) return sql_fail(SqlError::unsupported("matview body must be a SELECT statement"));
  const SelectStmt* s = plain_select(body);
  if (s == nullptr) return {};
  for (const ProjectionItem& item : s->columns) {
    if (const auto* e = std::get_if<ProjectionItem::Expr>(&item.node)) {
      if (auto c = check_expr_deterministic(e->expr); !c) return c;
    }
  }
  if (s->where_clause) {
    if (auto c = check_expr_deterministic(*s->where_clause); !c) return c;
  }
  for (const Expr& g : s->group_by) {
    if (auto c = check_expr_deterministic(g); !c) return c;
  }
  if (s->having) {
    if (auto c = check_expr_deterministic(*s->having); !c) return c;
  }
  for (const OrderByItem& o : s->order_by) {
    if (auto c = check_expr_deterministic(o.expr); !c) return c;
  }
  return {};
}

// The views and materialized views (other than `name`) whose definitions
// read it.
struct Dependents {
  std::vector<std::string> views;
  std::vector<std::string> matviews;
};
Dependents dependents_of(const SchemaCache& cache, const std::string& name) {
  Dependents d;
  const RelationGraph graph(cache);
  for (const auto& [key, def] : graph.definitions()) {
    if (key == name || !graph.reads(key).contains(name)) continue;
    if (def.kind == RelationGraph::Kind::View) {
      // The names held in the definitions are listed, not the graph's keys, because they end up in
      // the error text.
      d.views.push_back(cache.lookup_view(key)->name);
    } else {
      d.matviews.push_back(cache.get_matview(key)->name);
    }
  }
  return d;
}

// Declared ahead because this function and drop_matview call each other.
SqlStatus drop_readers(txn::WriteTxn& txn, SchemaCache& cache, const std::string& relation,
                       std::unordered_set<std::string>& dropping);

// Drops one materialized view in the order readers, backing table, record, cache entry. `dropping`
// is shared by the whole cascade and holds the lower-cased names already under way.
SqlResult<ExecutionResult> drop_matview(txn::WriteTxn& txn, SchemaCache& cache, const DropMatviewStmt& stmt,
                                        std::unordered_set<std::string>& dropping) {
  const std::string name = ascii_lowercase(stmt.name);
  const MatviewDef* def = cache.get_matview(name);
  if (def == nullptr) {
    if (stmt.if_exists) return ExecutionResult::ok();
    return sql_fail(SqlError::table_not_found(stmt.name));
  }
  // Copied, since the cascade and the table drop change the cache that `def` points into.
  const std::string backing = def->backing_table;
  Dependents deps = dependents_of(cache, name);
  // Without CASCADE a single reader is enough to refuse, and this happens before anything is
  // written. The message lists plain views first, as in: view 'v1', materialized view 'm2'.
  if (!stmt.cascade && (!deps.views.empty() || !deps.matviews.empty())) {
    std::vector<std::string> list;
    for (const std::string& v : deps.views) list.push_back(fmt::format("view '{}'", v));
    for (const std::string& m : deps.matviews) list.push_back(fmt::format("materialized view '{}'", m));
    return sql_fail(SqlError::unsupported(
        fmt::format("cannot drop materialized view '{}': depended on by {}", stmt.name, fmt::join(list, ", "))));
  }
  // Entered before the readers are dropped. If m1 and m2 read each other, dropping m1 reaches m2,
  // whose own cascade finds m1 in the set and leaves it alone.
  dropping.insert(name);
  if (stmt.cascade) {
    if (auto r = drop_readers(txn, cache, name, dropping); !r) return std::unexpected(std::move(r.error()));
  }
  // A definition whose backing table is already gone is still removed.
  if (table_by_key(cache, backing) != nullptr) {
    // The inner drop is called directly because DROP TABLE refuses the name of a materialized
    // view.
    auto d = drop_table_definition(txn, cache, DropTableStmt{backing, false});
    if (!d) return d;
  }
  // Makes sure the tree is there before the record is deleted from it; finding it already present
  // is no failure.
  if (auto c = txn.create_table(kMatviewsTree); !c && !c.error().is(core::DbError::Kind::TableAlreadyExists)) {
    return sql_fail(SqlError::storage(std::move(c.error())));
  }
  if (auto d = delete_catalog_record(txn, kMatviewsTree, name); !d) return std::unexpected(std::move(d.error()));
  // Done last, so a failure in deleting the record leaves the definition in the cache.
  cache.remove_matview(name);
  return ExecutionResult::ok();
}

SqlStatus drop_readers(txn::WriteTxn& txn, SchemaCache& cache, const std::string& relation,
                       std::unordered_set<std::string>& dropping) {
  // Every reader at any depth, not only those naming the relation: a view
  // reading a dropped view would be left reading nothing.
  const std::set<std::string> readers = RelationGraph(cache).readers_of({relation});
  for (const std::string& key : readers) {
    // The set mixes both kinds. Materialized views fail this lookup and wait for the second loop.
    if (cache.lookup_view(key) == nullptr) continue;
    if (auto d = drop_view_definition(txn, cache, key); !d) return d;
  }
  // Materialized views reaching each other through their texts are dropped
  // once each.
  for (const std::string& key : readers) {
    // The set was taken before any drop, so a key may be gone by now. If m2 reads m1 and m3 reads
    // m2, dropping m1 gives m2 and m3; the drop of m2 takes m3 with it, and the loop then skips
    // m3.
    if (dropping.contains(key) || cache.get_matview(key) == nullptr) continue;
    // With both flags set, the nested drop neither fails on a missing name nor stops at readers of
    // its own.
    auto r = drop_matview(txn, cache, DropMatviewStmt{key, true, true}, dropping);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return {};
}

// Steps after the checks: trees, rows, records and cache entries, undone as
// a whole on failure.
SqlResult<ExecutionResult> write_new_matview(txn::WriteTxn& txn, SchemaCache& cache, const TableSchema& table,
                                             const CreateMatviewStmt& stmt, const RowTable& rows) {
  auto work = [&]() -> SqlStatus {
    // A new relation takes no trigger an older build left under its name.
    if (auto t = drop_relation_triggers(txn, cache, table.name()); !t) return t;
    if (auto c = txn.create_table(table.name()); !c) return sql_fail(SqlError::storage(std::move(c.error())));
    if (auto t = create_index_trees(txn, table); !t) return t;
    // Without data the relation still gets its trees, schema and definition, marked as not
    // populated. The query has run by then, but its rows served only to derive the columns.
    if (stmt.with_data) {
      if (auto i = insert_matview_rows(txn, table, rows); !i) return i;
    }
    if (auto p = persist_table_schema(txn, table); !p) return p;
    cache.put_table(table);
    MatviewDef def;
    // The view and its backing table share one name, which is why both fields take it from the
    // table.
    def.name = table.name();
    def.select_sql = stmt.select_sql;
    def.backing_table = table.name();
    def.created_at_micros = creation_time_micros();
    def.populated = stmt.with_data;
    if (auto p = persist_matview_def(txn, def); !p) return p;
    register_matview_def(cache, std::move(def));
    // A cancel that arrives during the last steps is returned as an error, so the savepoint is
    // undone and not kept.
    return check_txn_cancel(txn);
  };
  if (auto w = run_with_savepoint(txn, cache, work); !w) return std::unexpected(std::move(w.error()));
  return ExecutionResult::ok();
}

}  // namespace

SqlStatus check_txn_cancel(txn::WriteTxn& txn) { return check_cancel(txn.cancel.get()); }

SqlResult<QueryResult> execute_select_statement(StatementContext& ctx, const SelectQuery& query) {
  return execute_select_query(ctx, query);
}

// Recurses into the operands by node type, in the order they are written. The first time-dependent
// call met ends the walk and is named in the error.
SqlStatus check_expr_deterministic(const Expr& expr) {
  return std::visit(
      [&](const auto& n) -> SqlStatus {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Expr::BinaryOp>) {
          if (n.left) {
            if (auto c = check_expr_deterministic(*n.left); !c) return c;
          }
          if (n.right) return check_expr_deterministic(*n.right);
        } else if constexpr (std::is_same_v<T, Expr::UnaryOp>) {
          if (n.expr) return check_expr_deterministic(*n.expr);
        } else if constexpr (std::is_same_v<T, Expr::Function>) {
          // The test sees the arguments as well as the name, so a function can be refused for some
          // argument lists and accepted for others.
          if (is_time_dependent_call(ascii_uppercase(n.name), n.args)) {
            return sql_fail(SqlError::unsupported(
                fmt::format("non-deterministic function '{}' in matview definition", ascii_lowercase(n.name))));
          }
          for (const Expr& a : n.args) {
            if (auto c = check_expr_deterministic(a); !c) return c;
          }
          // The filter decides which rows an aggregate takes in, so a call in it matters as much
          // as one in the arguments.
          if (n.filter) return check_expr_deterministic(*n.filter);
        } else if constexpr (std::is_same_v<T, Expr::Case>) {
          // Only the form CASE x WHEN has an operand; CASE WHEN has none.
          if (n.operand) {
            if (auto c = check_expr_deterministic(*n.operand); !c) return c;
          }
          for (const auto& [when, then] : n.conditions) {
            if (auto c = check_expr_deterministic(when); !c) return c;
            if (auto c = check_expr_deterministic(then); !c) return c;
          }
          if (n.else_result) return check_expr_deterministic(*n.else_result);
        } else if constexpr (std::is_same_v<T, Expr::Coalesce>) {
          for (const Expr& a : n.args) {
            if (auto c = check_expr_deterministic(a); !c) return c;
          }
        }
        return {};
      },
      expr.node);
}

SqlStatus check_matview_body(const SelectQuery& query) { return check_body(query.body); }

SqlStatus check_matview_width(std::size_t columns) {
  if (columns > kMaxLogicalColumns) return fail_invalid("schema exceeds 65535 logical columns");
  // One column above the physical limit still passes; the error starts at kMaxPhysicalColumns + 2.
  if (columns > kMaxPhysicalColumns + 1) {
    return fail_invalid(fmt::format("encoded row exceeds {} physical columns", kMaxPhysicalColumns));
  }
  return {};
}

SqlResult<std::vector<ColumnSpec>> derive_matview_columns(std::span<const std::string> names, const RowTable& rows,
                                                          std::span<const Collation> collations,
                                                          std::span<const DataType> described_types) {
  std::vector<ColumnSpec> out;
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < names.size(); ++i) {
    ColumnSpec c;
    c.name = ascii_lowercase(names[i]);
    // Named by the query: its name fields are told from the query's
    // description (`name_matview_columns`); until then the split is unknown.
    c.name_split_unknown = true;
    // Compared in lower case, so Id and id collide. The error gives the name as the query returned
    // it.
    if (!seen.insert(c.name).second) return sql_fail(SqlError::duplicate_column(names[i]));
    // A described type of Null says nothing about the column, so it falls back to Text unless a
    // row below tells more.
    const bool described = i < described_types.size() && described_types[i].kind != ValueKind::Null;
    c.data_type = described ? described_types[i] : DataType(ValueKind::Text);
    // The first non-null value wins over the described type. For the values NULL, 7, 'x' the
    // column takes the type of 7, and 'x' is not looked at.
    for (std::span<const Value> r : rows) {
      if (i < r.size() && !r[i].is_null()) {
        c.data_type = value_data_type(r[i]);
        break;
      }
    }
    c.key_collation = i < collations.size() ? collations[i] : Collation::Binary;
    // Must follow the loop over the rows, which settles the type. An interval overrides whatever
    // collation was passed in.
    if (c.data_type.kind == ValueKind::Interval) c.key_collation = Collation::IntervalLength;
    c.position = static_cast<std::uint16_t>(i);
    // The first column becomes the primary key, so it alone refuses NULL.
    c.nullable = i != 0;
    out.push_back(std::move(c));
  }
  return out;
}

namespace {

// The stored text `shown` split as the query's description `described`
// names the column: its fields when the description shows the same text.
// Earlier builds named a join's column over a join-made source after both
// qualifiers (`iq.t3.z` where the query now gives `iq.z`): such a text keeps
// the column's own name after its whole qualifier chain, so it is split
// there and answers to the same own name the query's column does.
bool split_as_described(const ColumnSpec& described, std::string_view shown, ColumnSpec& out) {
  const std::string_view own = described.name;
  const std::string_view qualifier = described.qualifier;
  // `out` is changed only once the tests of a branch have passed, so a false result leaves it as
  // it was.
  if (qualifier.empty()) {
    if (!ascii_equal_ignore_case(shown, own)) return false;
    out.name_whole(ascii_lowercase(shown));
    return true;
  }
  if (shown.size() <= own.size() + qualifier.size()) return false;
  // The position of the dot before the own name. For `iq.t3.z` with the own name `z` and the
  // qualifier `iq`, 7 - 1 - 1 gives 5, which is the second dot; the name becomes `z` and the
  // qualifier `iq.t3`.
  const std::size_t cut = shown.size() - own.size() - 1;
  if (shown[cut] != '.' || !ascii_equal_ignore_case(shown.substr(cut + 1), own) ||
      !ascii_equal_ignore_case(shown.substr(0, qualifier.size()), qualifier)) {
    return false;
  }
  out.name = ascii_lowercase(shown.substr(cut + 1));
  out.qualifier = ascii_lowercase(shown.substr(0, cut));
  out.qualifier_role = QualifierRole::Shown;
  out.name_split_unknown = false;
  return true;
}

// One materialized view read from a record of an earlier build: its columns'
// dotted names split as its query names them.
// The rows table of a materialized view whose dotted column names an
// earlier build's record left unsplit, or null: one of this build's files
// records them with the table and reads them back as CREATE named them,
// whatever became of the sources since.
const TableSchema* unrecorded_rows_table(const SchemaCache& cache, const MatviewDef& m) {
  const TableSchema* t = cache.get_table(ascii_lowercase(m.backing_table));
  if (t == nullptr) return nullptr;
  const auto& loaded = t->columns();
  // One unrecorded column is enough to have the whole table named again.
  const bool unrecorded = std::any_of(loaded.begin(), loaded.end(), [](const ColumnSpec& c) {
    return c.qualifier_role == QualifierRole::Unrecorded;
  });
  return unrecorded ? t : nullptr;
}

// Replaces the cached schema only; no record is written. `rows` refers to the table that
// load_table replaces at the end, so it must not be read after that call.
void name_loaded_matview(SchemaCache& cache, const MatviewDef& m, const TableSchema& rows) {
  TableSchema::Parts parts = rows.parts();
  auto parsed = parse_statement(m.select_sql, true);
  const auto* select = parsed ? parsed->get_if<Statement::Select>() : nullptr;
  if (select != nullptr && select->query) {
    name_matview_columns(cache, *select->query, parts.columns, true);
  } else {
    // The text does not parse to a SELECT, so there is nothing to describe. Each name stays whole,
    // and its split counts as unknown if it holds a dot.
    for (ColumnSpec& c : parts.columns) {
      c.name_whole(std::string(c.name));
      c.name_split_unknown = c.name.find('.') != std::string::npos;
    }
  }
  auto named = TableSchema::create(std::move(parts));
  // If the schema cannot be rebuilt, the table stays in the cache with the names it was loaded
  // with.
  if (named) cache.load_table(ascii_lowercase(m.backing_table), std::move(*named));
}

}  // namespace

void name_matview_columns(const SchemaCache& cache, const SelectQuery& query, std::vector<ColumnSpec>& columns,
                          bool earlier_rows) {
  auto described = describe_query_columns(cache, nullptr, query);
  // Columns are matched by position, so a description of another width is not used at all and
  // every column keeps its text whole.
  const bool known = described && *described && (*described)->size() == columns.size();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    ColumnSpec& c = columns[i];
    // A copy, because the calls below rewrite the fields of `c` that this text is made from.
    const std::string shown = c.shown_name();
    // A column the query no longer names so (a source renamed since) keeps
    // its text whole, its split unknown: it answers to that text and to the
    // part after each '.', as the rows of an undescribed query do.
    const bool split = known && split_as_described((**described)[i], shown, c);
    if (!split) c.name_whole(shown);
    // Without a qualifier, a dot in the text may belong to the name itself. If the query describes
    // the column as plain `a.b`, the split is known at creation, but with `earlier_rows` it stays
    // unknown.
    if (c.qualifier.empty()) c.name_split_unknown = (!split || earlier_rows) && shown.find('.') != std::string::npos;
  }
}

void name_loaded_matview_columns(SchemaCache& cache) {
  // Each is named after the materialized views it reads (through views too):
  // its query is described over their columns as this build names them.
  std::unordered_map<std::string, bool> visited;  // key -> named (false while on the way)
  std::function<void(const std::string&)> name_after_reads = [&](const std::string& key) {
    // Marked before the recursion, so definitions that read each other end here and do not recurse
    // without end.
    if (!visited.emplace(key, false).second) return;
    const MatviewDef* m = cache.get_matview(key);
    const ViewDef* v = m == nullptr ? cache.lookup_view(key) : nullptr;
    // Only the texts of those still to be named, and of what they read, are
    // parsed: a file of this build parses none.
    const bool unnamed = m != nullptr && unrecorded_rows_table(cache, *m) != nullptr;
    // A plain view is followed only for what it reads, having no rows of its own to name. Keys of
    // neither kind, such as tables, end here, as do materialized views whose names are already
    // recorded.
    if (!unnamed && v == nullptr) return;
    for (const std::string& read : relations_read(m != nullptr ? m->select_sql : v->sql)) name_after_reads(read);
    // Looked up again: naming those it reads replaced tables in the cache.
    if (const TableSchema* rows = unnamed ? unrecorded_rows_table(cache, *m) : nullptr)
      name_loaded_matview(cache, *m, *rows);
    visited[key] = true;
  };
  // The keys are copied first, so the walk does not iterate over the cache's map while it replaces
  // tables in the same cache.
  std::vector<std::string> keys;
  keys.reserve(cache.matviews.size());
  for (const auto& [key, m] : cache.matviews) keys.emplace_back(key);
  for (const std::string& key : keys) name_after_reads(key);
}

SqlResult<std::vector<ColumnSpec>> matview_columns(const SchemaCache& cache, const SelectQuery& query,
                                                   const QueryResult& result) {
  const std::size_t width = result.columns.size();
  auto described = describe_query_columns(cache, nullptr, query);
  std::vector<DataType> types;
  // When the widths differ, `types` stays empty, and the row values or the Text fallback decide
  // each type.
  if (described && *described && (*described)->size() == width)
    for (const ColumnSpec& c : **described) types.push_back(c.data_type);
  return derive_matview_columns(result.columns, result.rows, described_collations(described, width), types);
}

// Returns an index on the first column, under that column's collation, when the key is text with a
// collation other than Binary or an interval compared by length. Keys of other types, and tables
// without columns, need none.
std::optional<IndexDef> build_matview_pk_backing_index(const TableSchema& table, const SchemaCache& cache) {
  if (table.columns().empty()) return std::nullopt;
  const ColumnSpec& first = table.columns()[0];
  const bool collated_text = first.data_type.kind == ValueKind::Text && first.key_collation != Collation::Binary;
  const bool interval =
      first.data_type.kind == ValueKind::Interval && first.key_collation == Collation::IntervalLength;
  if (!collated_text && !interval) return std::nullopt;
  // An index that already backs the key makes a second one pointless.
  for (const IndexDef& ix : table.indexes()) {
    if (index_backs_collated_primary_key(table, ix)) return std::nullopt;
  }
  const std::string name = free_index_name(cache, table, pk_index_name(table.name()));
  return build_column_key_parts(name, {0}, {first.key_collation}, true);
}

SqlStatus check_matview_row(std::size_t width, std::span<const Value> row) {
  if (row.size() != width) return fail_invalid("materialized view row width changed");
  // The empty test matters when the width is 0: such a row passes the width test but has no first
  // value to look at.
  if (row.empty() || row[0].is_null()) {
    return sql_fail(SqlError::not_null_violation(
        "matview primary-key column produced NULL \u2014 first column of SELECT must be NOT NULL"));
  }
  return {};
}

// Stops at the first bad row and leaves those already stored in place, so the caller must undo
// them; creation does so through its savepoint.
SqlStatus insert_matview_rows(txn::WriteTxn& txn, const TableSchema& table, const RowTable& rows) {
  RowWriteBuffers b;
  // One set of buffers serves all rows and has to be fitted to the table before the first one.
  b.shape_for(table);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::span<const Value> row = rows[i];
    if (auto c = check_txn_cancel(txn); !c) return c;
    if (auto c = check_matview_row(table.columns().size(), row); !c) return c;
    b.row.assign(row.begin(), row.end());
    if (auto s = build_row_bytes(table, b); !s) return s;
    if (auto s = store_built_row(txn, table, b, false); !s) return s;
  }
  return {};
}

void register_matview_def(SchemaCache& cache, MatviewDef def) { cache.put_matview(std::move(def)); }

SqlResult<ExecutionResult> create_materialized_view(StatementContext& ctx, const CreateMatviewStmt& stmt) {
  if (ctx.write_txn == nullptr) return fail_invalid("internal error: DDL statement without a write transaction");
  txn::WriteTxn& txn = *ctx.write_txn;
  SchemaCache& cache = ctx.schema;
  const std::string name = ascii_lowercase(stmt.name);
  if (cache.get_matview(name) != nullptr) {
    if (stmt.if_not_exists) return ExecutionResult::ok();
    return sql_fail(SqlError::unsupported(fmt::format("materialized view '{}' already exists", stmt.name)));
  }
  // IF NOT EXISTS forgives only an existing materialized view. A table or plain view of that name
  // is an error even with it.
  if (relation_name_in_use(cache, name) || cache.lookup_view(name) != nullptr) {
    return sql_fail(SqlError::unsupported(fmt::format("name '{}' already in use", stmt.name)));
  }
  // The body and cycle checks come before the query runs, so a refused definition costs no
  // evaluation.
  if (auto c = check_matview_body(stmt.select_parsed); !c) return std::unexpected(std::move(c.error()));
  if (auto c = refuse_read_cycle(cache, name, RelationGraph::Kind::MaterializedView, stmt.select_sql, stmt.name); !c)
    return std::unexpected(std::move(c.error()));
  // Runs while the new relation does not exist yet. The whole result is held in memory until its
  // rows are written.
  auto result = execute_select_statement(ctx, stmt.select_parsed);
  if (!result) return std::unexpected(std::move(result.error()));
  // Has to precede deriving the columns, which narrows each position to 16 bits: with at most
  // 65535 columns the highest position is 65534.
  if (auto w = check_matview_width(result->columns.size()); !w) return std::unexpected(std::move(w.error()));
  auto columns = matview_columns(cache, stmt.select_parsed, *result);
  if (!columns) return std::unexpected(std::move(columns.error()));
  // Tested before the schema is built, because column 0 is named as its primary key.
  if (columns->empty()) {
    return sql_fail(SqlError::unsupported("materialized view must project at least one column"));
  }
  // The derived columns all carry an unknown split; this call settles it from the query's
  // description.
  name_matview_columns(cache, stmt.select_parsed, *columns);
  auto table = build_table_schema(name, std::move(*columns), {0}, {}, {}, {});
  if (!table) return std::unexpected(std::move(table.error()));
  // Choosing the index and a free name for it takes a finished schema, so the table is built once
  // without the index and, if one is needed, again with it.
  if (auto ix = build_matview_pk_backing_index(*table, cache)) {
    TableSchema::Parts parts = table->parts();
    parts.indexes.push_back(std::move(*ix));
    auto with = TableSchema::create(std::move(parts));
    if (!with) return std::unexpected(std::move(with.error()));
    table = std::move(with);
  }
  return write_new_matview(txn, cache, *table, stmt, result->rows);
}

// Entry point for a caller that drops `relation` itself. Putting it into the set keeps a chain of
// readers that leads back to it from dropping it here. The name must be lower-cased, as the
// graph's keys are compared with it.
SqlStatus drop_readers(txn::WriteTxn& txn, SchemaCache& cache, const std::string& relation) {
  std::unordered_set<std::string> dropping{relation};
  return drop_readers(txn, cache, relation, dropping);
}

SqlResult<ExecutionResult> execute_drop_matview(txn::WriteTxn& txn, SchemaCache& cache, const DropMatviewStmt& stmt) {
  // Starts empty, since drop_matview enters the target itself once the refusals are behind it.
  std::unordered_set<std::string> dropping;
  return drop_matview(txn, cache, stmt, dropping);
}

}  // namespace quorvel::sql
