/*
 * Carries out CREATE INDEX inside a write transaction. The table's definition is read from its
 * stored record, build_index_def turns the statement into an IndexDef with column positions, and a
 * plan made from both fills a newly created tree from the table's rows. The extended definition is
 * then persisted, and the schema cache is updated last. The order matters: refusals of the
 * statement come before the first write, and the cache learns of the index after its record has
 * been written.
 */
#include "sql/ddl/create_index.h"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "sql/catalog/catalog_records.h"
#include "sql/catalog/internal_names.h"
#include "sql/ddl/constraint_indexes.h"
#include "sql/ddl/create_table.h"
#include "sql/ddl/index_build.h"
#include "sql/ddl/relation_names.h"
#include "sql/ddl/stored_text_check.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

namespace {

// Marks a key without an explicit collation. It has to differ from 0, which stands for an explicit
// BINARY and overrides the column's own collation.
constexpr std::uint8_t kNoCollation = 255;

// `option` depends on the kind: an operator class for Gin, a configuration id for Fts, a metric
// for Ann. For BTree it keeps its default. A node holding neither alternative would make std::get
// throw.
void set_kind(const IndexMethod& method, IndexDef& def) {
  if (std::holds_alternative<IndexMethod::BTree>(method.node)) {
    def.kind = IndexKind::BTree;
    return;
  }
  const auto& inverted = std::get<IndexMethod::Inverted>(method.node).kind;
  if (const auto* g = std::get_if<InvertedIndexKind::Gin>(&inverted.node)) {
    def.kind = IndexKind::Gin;
    def.option = static_cast<std::uint8_t>(g->op_class);
  } else if (const auto* f = std::get_if<InvertedIndexKind::Fts>(&inverted.node)) {
    def.kind = IndexKind::Fts;
    def.option = f->config_id;
  } else if (const auto* a = std::get_if<InvertedIndexKind::Ann>(&inverted.node)) {
    def.kind = IndexKind::Ann;
    def.option = static_cast<std::uint8_t>(a->metric);
  }
}

// A table column by name (ASCII case-insensitive), by the rule every query's
// names follow (a materialized view's `t.x` answers to `x` and to "t.x");
// ColumnNotFound or AmbiguousColumn with the name as written.
SqlResult<std::uint16_t> find_index_column(const TableSchema& table, const std::string& name) {
  const ColumnMap& map = table.column_map();
  // The map is consulted when it has as many entries as the table has columns; otherwise
  // find_column decides, and that path reports no ambiguity.
  if (map.size() == table.columns().size()) {
    const auto at = map.find(name);
    if (!at) return sql_fail(SqlError::column_not_found(name));
    // Has to be tested before the cast, or the marker would be taken for a column position.
    if (*at == ColumnMap::kAmbiguous) return sql_fail(SqlError::ambiguous_column(name));
    return static_cast<std::uint16_t>(*at);
  }
  auto pos = table.find_column(name);
  if (!pos) return sql_fail(SqlError::column_not_found(name));
  return static_cast<std::uint16_t>(*pos);
}

}  // namespace

// Yields the key under which the table's record is looked up. A cached table gives its stored
// name, which may differ from the name asked for; otherwise the relation name mapping decides.
std::string resolve_table_key(const SchemaCache& cache, std::string_view lowered) {
  if (const TableSchema* t = cache.get_table(lowered)) return ascii_lowercase(t->name());
  return ascii_lowercase(map_relation_name(cache, lowered));
}

// Reads the statement and the table and writes nothing, so a refusal here has no effects to undo.
// Key parts keep the statement's order.
SqlResult<IndexDef> build_index_def(const CreateIndexStmt& stmt, const TableSchema& table, std::string name) {
  IndexDef def;
  def.name = std::move(name);
  set_kind(stmt.kind, def);
  for (std::size_t i = 0; i < stmt.columns.size(); ++i) {
    std::uint8_t collation = kNoCollation;
    // `collations` and `key_exprs` run parallel to `columns` but may be shorter; a missing entry
    // means no explicit collation and a plain column.
    if (i < stmt.collations.size() && stmt.collations[i]) collation = static_cast<std::uint8_t>(*stmt.collations[i]);
    const bool expression = i < stmt.key_exprs.size() && stmt.key_exprs[i].has_value();
    if (!expression) {
      auto pos = find_index_column(table, stmt.columns[i]);
      if (!pos) return std::unexpected(std::move(pos.error()));
      const ColumnSpec& col = table.columns()[*pos];
      if (col.generated_kind == GeneratedKind::Virtual) {
        return sql_fail(SqlError::unsupported(
            fmt::format("cannot CREATE INDEX on VIRTUAL generated column '{}'", col.name)));
      }
      // The column's own collation applies unless the statement names one.
      Collation c = col.key_collation;
      if (collation != kNoCollation) {
        // An explicit collation on an interval column is refused even when it is BINARY; without
        // one the column is accepted.
        if (col.data_type.kind == ValueKind::Interval) {
          return sql_fail(SqlError::unsupported(
              fmt::format("collations are not supported by type {}", col.data_type.to_string())));
        }
        c = static_cast<Collation>(collation);
      }
      def.key_parts.push_back(IndexKeyPart::column_part(*pos, c));
    } else {
      // An expression has no column to take a collation from, so an explicit BINARY (0) or none is
      // accepted and others are refused.
      if (collation != kNoCollation && collation != 0) {
        return sql_fail(SqlError::unsupported("expression index keys require BINARY collation"));
      }
      const auto& [expr, sql] = *stmt.key_exprs[i];
      // The key part keeps both the expression and its SQL text, so the two are checked together
      // before either is stored.
      if (auto r = check_stored_expr_text("index expression", sql, expr); !r) return std::unexpected(r.error());
      auto e = to_schema_expr(expr);
      if (!e) return std::unexpected(std::move(e.error()));
      def.key_parts.push_back(IndexKeyPart::expression_part(std::move(*e), sql));
    }
  }
  if (!stmt.ann_filter_cols.empty()) {
    if (def.kind != IndexKind::Ann) {
      return sql_fail(SqlError::unsupported("WITH (filters = ...) is only valid for USING ann indexes"));
    }
    // Expression keys have no column position and are left out of the comparison with the filter
    // columns.
    std::vector<std::uint16_t> key_columns;
    for (const IndexKeyPart& k : def.key_parts) {
      if (!k.is_expression()) key_columns.push_back(k.column);
    }
    for (const std::string& f : stmt.ann_filter_cols) {
      auto pos = find_index_column(table, f);
      if (!pos) return std::unexpected(std::move(pos.error()));
      if (contains_u16(*pos, key_columns)) {
        return sql_fail(SqlError::unsupported(
            fmt::format("ANN filter column '{}' cannot also be the indexed vector column", f)));
      }
      if (table.columns()[*pos].generated_kind == GeneratedKind::Virtual) {
        return sql_fail(SqlError::unsupported(
            fmt::format("ANN filter column '{}' cannot be a VIRTUAL generated column", f)));
      }
      // Repeated filters collapse to one, and the first mention sets the order: filters a, b, A
      // give the positions of a and b.
      if (!contains_u16(*pos, def.ann_filter_cols)) def.ann_filter_cols.push_back(*pos);
    }
  }
  if (stmt.predicate_sql && stmt.predicate_expr) {
    auto r = check_stored_expr_text("partial index predicate", *stmt.predicate_sql, *stmt.predicate_expr);
    if (!r) return std::unexpected(r.error());
  }
  auto pred = to_schema_expr(stmt.predicate_expr);
  if (!pred) return std::unexpected(std::move(pred.error()));
  def.predicate_expr = std::move(*pred);
  def.predicate_sql = stmt.predicate_sql;
  def.unique = stmt.unique;
  return def;
}

SqlResult<ExecutionResult> execute_create_index(txn::WriteTxn& txn, SchemaCache& cache, const CreateIndexStmt& stmt) {
  const core::CancelTokenPtr cancel = txn.cancel;
  const std::string table_name = ascii_lowercase(stmt.table_name);
  const std::string index_name = ascii_lowercase(stmt.index_name);
  const std::string key = resolve_table_key(cache, table_name);

  // The record as this transaction sees it, not the cached definition.
  auto record = txn.get(kSchemaTree, Value::as_bytes(key));
  // A missing schema tree means that no table record exists, so it is reported as the named table
  // not being found; other failures stay storage errors.
  if (!record) {
    if (record.error().is(core::DbError::Kind::TableNotFound)) return sql_fail(SqlError::table_not_found(stmt.table_name));
    return sql_fail(SqlError::storage(std::move(record.error())));
  }
  if (!record->has_value()) return sql_fail(SqlError::table_not_found(stmt.table_name));
  auto decoded = decode_table_schema(**record);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  TableSchema& table = *decoded;

  // The name alone decides: with IF NOT EXISTS an index of this name is accepted even if its
  // definition differs from the statement's.
  if (table.find_index(index_name) != nullptr) {
    if (stmt.if_not_exists) {
      // Even without a new index, the cache receives the definition just read, which may be newer
      // than the cached one.
      cache.put_table(std::move(table));
      return ExecutionResult::ok();
    }
    return sql_fail(SqlError::index_already_exists(stmt.index_name));
  }
  auto def = build_index_def(stmt, table, index_name);
  if (!def) return std::unexpected(std::move(def.error()));
  // Planned before the tree is created, so an index that cannot be built is refused before the
  // first write.
  auto plan = build_secondary_index(table, *def, cancel.get());
  if (!plan) return std::unexpected(std::move(plan.error()));
  // Uses the name in the decoded record, not the one in the statement, which may have been an
  // alias.
  const std::string tree = index_tree_name(table.name(), index_name);
  if (auto s = ensure_schema_tree(txn); !s) return std::unexpected(std::move(s.error()));
  if (auto t = create_internal_index_tree(txn, tree); !t) return std::unexpected(std::move(t.error()));
  if (auto b = backfill_index(*plan, txn, tree); !b) return std::unexpected(std::move(b.error()));

  TableSchema::Parts parts = table.parts();
  // `def` is moved away here, so the steps that read it have to stay above.
  parts.indexes.push_back(std::move(*def));
  auto updated = TableSchema::create(std::move(parts));
  if (!updated) return std::unexpected(std::move(updated.error()));
  // The record is written before the cache changes, so a failed write leaves the cached definition
  // without the new index.
  if (auto p = persist_table_schema(txn, *updated); !p) return std::unexpected(std::move(p.error()));
  cache.put_table(std::move(*updated));
  return ExecutionResult::ok();
}

}  // namespace quorvel::sql
