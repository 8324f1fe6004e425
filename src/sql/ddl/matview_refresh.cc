/*
 * Recomputes a materialized view from its stored SELECT and brings its backing table in line with
 * the result. The query runs first and its rows are held in memory, so nothing is written until
 * the whole result is known. A plain refresh then empties the table and its index trees and stores
 * the rows anew, while a concurrent one compares old and new rows by encoded key and writes just
 * the differences. The concurrent path can also be split in two: one call computes rows and
 * records the definitions it used, a later call applies them if the catalog still holds the same
 * definitions. Writes run under a savepoint, so an error or a cancellation fails the refresh as a
 * unit.
 */
#include "sql/ddl/matview_refresh.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "sql/catalog/catalog_records.h"
#include "sql/catalog/internal_names.h"
#include "sql/ddl/atomic.h"
#include "sql/ddl/fk_recheck.h"
#include "sql/ddl/index_build.h"
#include "sql/ddl/matview.h"
#include "sql/exec/dml/row_write.h"
#include "sql/exec/dml/write_cache.h"
#include "sql/parser/parse.h"
#include "sql/session/row_decode.h"
#include "sql/values/index_entry.h"
#include "sql/values/table_record.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

namespace {

bool has_ann_index(const TableSchema& t) {
  return std::any_of(t.indexes().begin(), t.indexes().end(), [](const IndexDef& i) { return i.kind == IndexKind::Ann; });
}
bool has_unique_index(const TableSchema& t) {
  return std::any_of(t.indexes().begin(), t.indexes().end(), [](const IndexDef& i) { return i.unique; });
}

SqlError needs_unique_index(std::string_view name) {
  return SqlError::unsupported(
      fmt::format("cannot refresh materialized view '{}' concurrently \u2014 it requires a UNIQUE index", name));
}

// One stored row that differs from the new result: deleted when `next` is empty.
struct MatviewRowChange {
  // The table key exactly as read in the scan, reused for the later delete or overwrite.
  ByteBuffer key;
  // The old values, decoded while scanning: the old index entries can be derived from nothing else
  // once the row has been replaced.
  std::vector<Value> stored;
  std::optional<std::size_t> next;  // row of the new result
};

// The refusal of REFRESH for a name without a materialized view: a plain
// view of the name is told apart from a missing name.
SqlError matview_not_found(const SchemaCache& cache, const std::string& name) {
  if (cache.lookup_view(name) != nullptr) {
    return SqlError::unsupported(fmt::format(
        "'{}' is a view, not a materialized view: a view keeps no rows to refresh", ascii_lowercase(name)));
  }
  return SqlError::table_not_found(name);
}

// Checks 1 to 7 of a refresh and the SELECT: the definition, the new rows.
struct RefreshSource {
  MatviewDef def;
  RowTable rows;
};
SqlResult<RefreshSource> compute_refresh(StatementContext& ctx, const RefreshMatviewStmt& stmt) {
  const MatviewDef* found = ctx.schema.get_matview(stmt.name);
  if (found == nullptr) return sql_fail(matview_not_found(ctx.schema, stmt.name));
  // The definition is copied out of the cache, since running the query and the later steps work on
  // the same cache and the caller goes on to modify and move the definition.
  RefreshSource out{*found, {}};
  // These refusals come before the SELECT runs, so a concurrent refresh that cannot succeed costs
  // no query.
  if (stmt.concurrently) {
    if (!out.def.populated) {
      return sql_fail(SqlError::unsupported(fmt::format(
          "REFRESH MATERIALIZED VIEW CONCURRENTLY cannot be used when the materialized view '{}' is not populated",
          stmt.name)));
    }
    const TableSchema* backing = ctx.schema.get_table(out.def.backing_table);
    if (backing == nullptr) return sql_fail(SqlError::table_not_found(out.def.backing_table));
    if (!has_unique_index(*backing)) return sql_fail(needs_unique_index(stmt.name));
  }
  auto parsed = parse_statement(out.def.select_sql, true);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const auto* select = parsed->get_if<Statement::Select>();
  if (select == nullptr || !select->query) return sql_fail(SqlError::unsupported("stored matview body is not SELECT"));
  // The body is parsed from catalog text, so it gets the same checks as at creation before it is
  // run.
  if (auto c = check_matview_body(*select->query); !c) return std::unexpected(std::move(c.error()));
  auto result = execute_select_statement(ctx, *select->query);
  if (!result) return std::unexpected(std::move(result.error()));
  if (auto w = check_matview_width(result->columns.size()); !w) return std::unexpected(std::move(w.error()));
  out.rows = std::move(result->rows);
  return out;
}

SqlStatus apply_plain_refresh(txn::WriteTxn& txn, SchemaCache& cache, const TableSchema& table,
                              const RowTable& rows) {
  // Counted before the clearing below, because afterwards it is no longer known whether the table
  // held any rows.
  auto count = txn.table_entry_count(table.name());
  if (!count) return sql_fail(SqlError::storage(std::move(count.error())));
  if (auto c = check_txn_cancel(txn); !c) return c;
  if (auto f = forget_cached_table_entry(cache, table.name()); !f) return f;
  if (has_ann_index(table)) {
    if (auto a = drop_ann_segments(txn, table.name()); !a) return a;
  }
  if (auto c = txn.clear_table(table.name()); !c) return sql_fail(SqlError::storage(std::move(c.error())));
  // Index entries live in trees of their own, named after table and index. Clearing just the table
  // would leave entries pointing at rows that are gone, and the inserts below would meet them.
  for (const IndexDef& ix : table.indexes()) {
    if (auto c = txn.clear_table(index_tree_name(table.name(), ix.name)); !c) {
      return sql_fail(SqlError::storage(std::move(c.error())));
    }
  }
  if (auto i = insert_matview_rows(txn, table, rows); !i) return i;
  // Removing old rows may take away keys that foreign keys elsewhere refer to, so the references
  // are checked against the new contents. A table that was empty had no key to lose, and the check
  // is skipped.
  if (*count != 0) return revalidate_referencing_foreign_keys(txn, cache, table);
  return {};
}

std::string key_string(std::span<const std::uint8_t> key) { return std::string(key.begin(), key.end()); }

}  // namespace

// Removes the entries that one stored row has in the table's indexes, by deriving the same keys
// again from its values. It must therefore be given the old row, not its replacement. The table
// row itself is left for the caller to delete or overwrite.
SqlStatus delete_row_index_entries(txn::WriteTxn& txn, const TableSchema& table, std::span<const Value> row,
                                   std::span<const Value> pk_values) {
  const core::CancelToken* cancel = txn.cancel.get();
  ByteBuffer key;
  ByteBuffer row_key;
  // The encoded primary key is built once, outside the loop, and handed to each index that
  // produces several entries per row.
  for (const Value& v : pk_values) encode_key_value(v, row_key);
  for (const IndexDef& index : table.indexes()) {
    // A partial index holds an entry just for rows that meet its predicate, so a row that fails it
    // has nothing to delete here.
    if (index.is_partial()) {
      auto m = index_predicate_matches(index, row, {}, cancel, &table.column_map());
      if (!m) return std::unexpected(std::move(m.error()));
      if (!*m) continue;
    }
    const std::string tree = index_tree_name(table.name(), index.name);
    if (index.kind == IndexKind::BTree) {
      EvalContext ctx;
      ctx.columns = &table.column_map();
      ctx.cancel = cancel;
      auto k = encode_index_key(index, row, pk_values, key, ctx);
      if (!k) return std::unexpected(std::move(k.error()));
      if (auto d = txn.delete_key(tree, key); !d) return sql_fail(SqlError::storage(std::move(d.error())));
      continue;
    }
    if (index.key_parts.empty() || index.key_parts[0].is_expression()) continue;
    // One column value can yield several keys in such an index, and each is deleted separately.
    auto keys = inverted_entry_keys(index, row[index.key_parts[0].column], row_key, cancel);
    if (!keys) return std::unexpected(std::move(keys.error()));
    for (const ByteBuffer& k : *keys) {
      if (auto d = txn.delete_key(tree, k); !d) return sql_fail(SqlError::storage(std::move(d.error())));
    }
  }
  return {};
}

SqlStatus invalidate_rewritten_table(txn::WriteTxn& txn, SchemaCache& cache, const TableSchema& table) {
  if (auto c = check_txn_cancel(txn); !c) return c;
  if (auto f = forget_cached_table_entry(cache, table.name()); !f) return f;
  if (has_ann_index(table)) return drop_ann_segments(txn, table.name());
  return {};
}

// Works in three stages: index the new rows by encoded key, scan the table to sort out what
// differs, then write. With stored keys 1, 2, 3 and new rows 2 (altered), 3 (same), 4, the scan
// records 1 as a deletion and 2 as a replacement, drops 3, and leaves 4 in `fresh` as an
// insertion. It opens no savepoint itself, so a caller must provide one to undo a failure midway.
SqlStatus apply_matview_diff(txn::WriteTxn& txn, SchemaCache& cache, const TableSchema& table, const RowTable& rows) {
  const std::size_t width = table.columns().size();
  // Encoded key of each new row -> its row number.
  std::unordered_map<std::string, std::size_t> fresh;
  ByteBuffer key;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (auto c = check_txn_cancel(txn); !c) return c;
    if (auto c = check_matview_row(width, rows[i]); !c) return c;
    key.clear();
    encode_key_value(rows[i][0], key);
    // Two result rows with the same first-column key cannot both be stored, so this fails before
    // anything has been written.
    if (!fresh.emplace(key_string(key), i).second) return sql_fail(SqlError::duplicate_key());
  }

  std::vector<MatviewRowChange> changes;
  // The visitor can return just a step, so a decoding error is kept here and reported after the
  // scan in place of the scan's own error.
  std::optional<SqlError> failure;
  // Nothing is written from inside the scan; differences are collected so that the table does not
  // change while it is being walked.
  auto diff_existing_matview_row = [&](txn::Bytes k, txn::Bytes v) -> txn::VisitStep {
    auto stored = decode_row(table, k, v, txn.cancel.get());
    if (!stored) {
      failure.emplace(std::move(stored.error()));
      return txn::VisitStep::Failed;
    }
    auto it = fresh.find(key_string(k));
    if (it == fresh.end()) {
      changes.push_back(MatviewRowChange{ByteBuffer(k.begin(), k.end()), std::move(*stored), std::nullopt});
      return txn::VisitStep::Continue;
    }
    const std::size_t next = it->second;
    // A matched key is taken out whether or not the row changed, so what remains after the scan is
    // exactly the set of rows to insert.
    fresh.erase(it);
    const std::span<const Value> next_row = rows[next];
    // The sizes are compared first because `std::equal` with a single start for the second range
    // would read past the end of a shorter stored row.
    const bool same = next_row.size() == stored->size() &&
                      std::equal(next_row.begin(), next_row.end(), stored->begin(),
                                 [](const Value& a, const Value& b) { return Value::eq(a, b); });
    if (!same) changes.push_back(MatviewRowChange{ByteBuffer(k.begin(), k.end()), std::move(*stored), next});
    return txn::VisitStep::Continue;
  };
  auto scanned = txn.for_each_entry_raw(table.name(), {}, diff_existing_matview_row);
  if (failure) return sql_fail(std::move(*failure));
  if (!scanned) return sql_fail(SqlError(std::move(scanned.error())));
  // An unchanged result ends here without a write, leaving cached table data and ANN segments as
  // they are.
  if (changes.empty() && fresh.empty()) return {};

  if (auto i = invalidate_rewritten_table(txn, cache, table); !i) return i;
  // The old index entries of all changed rows go before any new entry is added. If rows 1 and 2
  // swap the values 'a' and 'b' of a unique column, handling them one at a time would add 'b' for
  // row 1 while row 2 still held it.
  for (const MatviewRowChange& c : changes) {
    if (auto x = check_txn_cancel(txn); !x) return x;
    const Value pk[1] = {c.stored[0]};
    if (auto d = delete_row_index_entries(txn, table, c.stored, pk); !d) return d;
    // A replaced row keeps its table entry for now; the next loop overwrites it under the same
    // key.
    if (!c.next) {
      if (auto d = txn.delete_key(table.name(), c.key); !d) return sql_fail(SqlError::storage(std::move(d.error())));
    }
  }
  RowWriteBuffers b;
  b.shape_for(table);
  for (MatviewRowChange& c : changes) {
    if (!c.next) continue;
    if (auto x = check_txn_cancel(txn); !x) return x;
    // The stored key stays: a value equal under the key encoding may differ
    // in its bytes only in ways the encoding folds away.
    b.row.assign(rows[*c.next].begin(), rows[*c.next].end());
    if (auto s = build_row_bytes(table, b); !s) return s;
    if (auto r = txn.insert(table.name(), c.key, b.value, false); !r) return sql_fail(SqlError(std::move(r.error())));
    restore_full_row(table, b);
    if (auto r = insert_row_index_entries(txn, table, b.row, b.key_values); !r) return r;
  }
  // Brand-new rows come last, after deleted and replaced rows have given up their unique values.
  // The map gives them in no particular order.
  for (const auto& [k, i] : fresh) {
    if (auto x = check_txn_cancel(txn); !x) return x;
    b.row.assign(rows[i].begin(), rows[i].end());
    if (auto s = build_row_bytes(table, b); !s) return s;
    if (auto s = store_built_row(txn, table, b, false); !s) return s;
  }
  // Insertions alone take no key or value away from a referencing row, so references are checked
  // again just when a stored row was deleted or replaced.
  if (!changes.empty()) return revalidate_referencing_foreign_keys(txn, cache, table);
  return {};
}

SqlStatus apply_matview_diff_with_savepoint(txn::WriteTxn& txn, SchemaCache& cache, const TableSchema& table,
                                            const RowTable& rows) {
  return run_with_savepoint(txn, cache, [&]() -> SqlStatus {
    if (auto d = apply_matview_diff(txn, cache, table, rows); !d) return d;
    return check_txn_cancel(txn);
  });
}

SqlResult<ExecutionResult> apply_matview_refresh(txn::WriteTxn& txn, SchemaCache& cache,
                                                 const RefreshMatviewStmt& stmt, const TableSchema& table,
                                                 const RowTable& rows, MatviewDef def) {
  // The table rows and the populated flag change under one savepoint, so a view is not marked
  // populated when its rows failed to be stored.
  auto r = run_with_savepoint(txn, cache, [&]() -> SqlStatus {
    if (stmt.concurrently) {
      if (auto d = apply_matview_diff(txn, cache, table, rows); !d) return d;
    } else if (auto p = apply_plain_refresh(txn, cache, table, rows); !p) {
      return p;
    }
    // Reached by a plain refresh alone, as a concurrent one is refused earlier for an unpopulated
    // view. The record is persisted before the cache entry is replaced, and `def` is moved from on
    // its last use.
    if (!def.populated) {
      def.populated = true;
      if (auto p = persist_matview_def(txn, def); !p) return p;
      register_matview_def(cache, std::move(def));
    }
    // A cancellation noticed this late still returns an error inside the savepoint, so the
    // finished work is undone too.
    return check_txn_cancel(txn);
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return ExecutionResult::ok();
}

SqlResult<ExecutionResult> refresh_materialized_view(StatementContext& ctx, const RefreshMatviewStmt& stmt) {
  if (ctx.write_txn == nullptr) return fail_invalid("internal error: DDL statement without a write transaction");
  auto source = compute_refresh(ctx, stmt);
  if (!source) return std::unexpected(std::move(source.error()));
  const TableSchema* backing = ctx.schema.get_table(source->def.backing_table);
  if (backing == nullptr) return sql_fail(SqlError::table_not_found(source->def.backing_table));
  // A copy, because the refresh invalidates and updates cache entries while it still needs the
  // table's columns and indexes.
  const TableSchema table = *backing;
  return apply_matview_refresh(*ctx.write_txn, ctx.schema, stmt, table, source->rows, std::move(source->def));
}

// The first half of a split concurrent refresh: it computes the rows and writes nothing. The
// encoded view and table records travel with the rows, as the mark of the definitions they were
// computed under.
SqlResult<ConcurrentRefreshInput> read_concurrent_refresh(StatementContext& ctx, const RefreshMatviewStmt& stmt) {
  auto source = compute_refresh(ctx, stmt);
  if (!source) return std::unexpected(std::move(source.error()));
  const TableSchema* backing = ctx.schema.get_table(source->def.backing_table);
  if (backing == nullptr) return sql_fail(SqlError::table_not_found(source->def.backing_table));
  auto mv = encode_matview_record(source->def);
  if (!mv) return std::unexpected(std::move(mv.error()));
  auto tr = encode_table_schema(*backing);
  if (!tr) return std::unexpected(std::move(tr.error()));
  return ConcurrentRefreshInput{std::move(source->rows), std::move(*mv), std::move(*tr)};
}

// The second half: it looks the view up again in the cache it is given, confirms that the
// definitions still match, and applies the diff. The query is not run again, so the rows stored
// are those computed by the first half.
SqlResult<ExecutionResult> finish_concurrent_refresh(txn::WriteTxn& txn, SchemaCache& cache,
                                                     const RefreshMatviewStmt& stmt, ConcurrentRefreshInput input) {
  if (const auto& finding = cache.findings.volatile_expression) {
    return sql_fail(SqlError::unsupported("legacy catalog recovery required: " + *finding +
                                          "; only DROP INDEX, DROP TABLE, or ALTER TABLE DROP COLUMN is allowed "
                                          "until every volatile persisted expression is removed"));
  }
  const MatviewDef* def = cache.get_matview(stmt.name);
  if (def == nullptr) return sql_fail(matview_not_found(cache, stmt.name));
  const TableSchema* backing = cache.get_table(def->backing_table);
  if (backing == nullptr) return sql_fail(SqlError::table_not_found(def->backing_table));
  auto mv = encode_matview_record(*def);
  if (!mv) return std::unexpected(std::move(mv.error()));
  auto tr = encode_table_schema(*backing);
  if (!tr) return std::unexpected(std::move(tr.error()));
  // Comparing encoded bytes catches any difference that the records express, such as another
  // SELECT text or an altered column. Rows computed for the old shape would otherwise be written
  // into a table they may not fit.
  if (*mv != input.matview_record || *tr != input.table_record) {
    return fail_invalid("materialized view definition changed during concurrent refresh");
  }
  if (!has_unique_index(*backing)) return sql_fail(needs_unique_index(stmt.name));
  const TableSchema table = *backing;
  if (auto a = apply_matview_diff_with_savepoint(txn, cache, table, input.rows); !a) {
    return std::unexpected(std::move(a.error()));
  }
  return ExecutionResult::ok();
}

}  // namespace quorvel::sql
