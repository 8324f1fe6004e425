/*
 * Provides the session's concurrent DDL with its working steps for building an index and
 * refreshing a materialized view. Each job has a first step that gathers data and a second that
 * applies it in a write transaction. The gathered data travels between them as a
 * `std::shared_ptr<void>`, so both steps of a pair must agree on the type behind it.
 */
#include "sql/ddl/concurrent_services.h"

#include <memory>

#include "sql/catalog/catalog_records.h"
#include "sql/catalog/internal_names.h"
#include "sql/ddl/constraint_indexes.h"
#include "sql/ddl/create_index.h"
#include "sql/ddl/index_build.h"
#include "sql/ddl/matview_refresh.h"
#include "sql/session/concurrent_ddl.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace quorvel::sql {
namespace {

// Only the entries are handed on. The definition and plan are dropped, and `install` derives its
// own from the table and statement it is given.
SqlResult<std::shared_ptr<void>> prebuild(txn::ReadTxn& snap, const TableSchema& table, const CreateIndexStmt& stmt) {
  auto def = build_index_def(stmt, table, ascii_lowercase(stmt.index_name));
  if (!def) return std::unexpected(def.error());
  auto plan = build_secondary_index(table, *def, snap.cancel.get());
  if (!plan) return std::unexpected(plan.error());
  auto batch = collect_index_entries_from_snapshot(*plan, snap, table.name());
  if (!batch) return std::unexpected(batch.error());
  // The pointer still destroys the batch correctly after its type is erased, but `install` must
  // cast back to exactly `IndexEntryBatch`.
  return std::shared_ptr<void>(std::make_shared<IndexEntryBatch>(std::move(*batch)));
}

// The tree is created before entries are written to it, and the schema naming the index is
// persisted last. The updated schema is returned, as no cache is touched here.
SqlResult<TableSchema> install(txn::WriteTxn& txn, const TableSchema& table, const CreateIndexStmt& stmt,
                               std::shared_ptr<void> prebuilt) {
  auto def = build_index_def(stmt, table, ascii_lowercase(stmt.index_name));
  if (!def) return std::unexpected(def.error());
  auto plan = build_secondary_index(table, *def, txn.cancel.get());
  if (!plan) return std::unexpected(plan.error());
  const std::string tree = index_tree_name(table.name(), def->name);
  if (auto t = create_internal_index_tree(txn, tree); !t) return std::unexpected(t.error());
  if (prebuilt) {
    // Entries computed in the snapshot; the session passes none when another
    // writer committed in between, and they are computed again here.
    auto batch = std::static_pointer_cast<IndexEntryBatch>(prebuilt);
    // The batch is moved out, so a prebuilt result can be installed only once.
    if (auto w = write_index_entries(txn, *def, txn.cancel.get(), tree, std::move(*batch)); !w)
      return std::unexpected(w.error());
  } else if (auto b = backfill_index(*plan, txn, tree); !b) {
    return std::unexpected(b.error());
  }
  TableSchema::Parts parts = table.parts();
  // `def` is moved from here, so its name and entries must be dealt with before this point.
  parts.indexes.push_back(std::move(*def));
  auto updated = TableSchema::create(std::move(parts));
  if (!updated) return std::unexpected(updated.error());
  if (auto p = persist_table_schema(txn, *updated); !p) return std::unexpected(p.error());
  return std::move(*updated);
}

SqlResult<std::shared_ptr<void>> read_refresh(StatementContext& ctx, const RefreshMatviewStmt& stmt) {
  auto in = read_concurrent_refresh(ctx, stmt);
  if (!in) return std::unexpected(in.error());
  return std::shared_ptr<void>(std::make_shared<ConcurrentRefreshInput>(std::move(*in)));
}

// `input` must be the non-null result of `read_refresh`: it is dereferenced unchecked and its
// contents are moved out.
SqlResult<ExecutionResult> finish_refresh(txn::WriteTxn& txn, SchemaCache& cache, const RefreshMatviewStmt& stmt,
                                          std::shared_ptr<void> input) {
  return finish_concurrent_refresh(txn, cache, stmt,
                                   std::move(*std::static_pointer_cast<ConcurrentRefreshInput>(input)));
}

// The initializers are matched by position, so their order must follow the struct's fields.
const ConcurrentDdlServices kServices{&prebuild, &install, &read_refresh, &finish_refresh};

}  // namespace

// Only an address is registered; the table has static storage, so the pointer stays valid after
// this returns.
void register_concurrent_ddl() noexcept { register_concurrent_ddl_services(&kServices); }

}  // namespace quorvel::sql
