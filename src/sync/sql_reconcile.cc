#include "sync/sql_reconcile.h"

#include <algorithm>
#include <string>
#include <vector>

#include "database/database.h"
#include "sql/catalog/catalog_load.h"
#include "sql/catalog/catalog_records.h"
#include "sql/catalog/internal_names.h"
#include "sql/catalog/schema_cache.h"
#include "sql/ddl/reindex.h"
#include "sql/engine/engine.h"
#include "sql/exec/dml/write_cache.h"
#include "txn/write_txn.h"

namespace quorvel::sync {
namespace {

using core::DbError;
using core::DbStatus;
using core::fail;

// A storage failure stays itself; any other SQL failure (a unique conflict
// in a rebuilt index, a record that does not decode) is a sync failure.
DbError to_db_error(const sql::SqlError& e) {
  if (const DbError* s = e.storage_error()) return *s;
  return DbError::sync(e.text());
}

core::DbResult<std::unique_ptr<sql::SchemaCache>> load(txn::WriteTxn& txn, database::DatabaseCore& db) {
  // Stored expressions and defaults decode through the engine's seams.
  sql::register_sql_engine();
  std::shared_ptr<database::AnnCache> ann(db.shared_from_this(), &db.ann_cache());
  auto cache = sql::load_catalog_for_write(std::move(ann), txn, 0);
  if (!cache) return fail(to_db_error(cache.error()));
  return std::make_unique<sql::SchemaCache>(std::move(*cache));
}

core::DbResult<bool> tree_exists(txn::WriteTxn& txn, std::string_view tree) {
  auto v = txn.table_version(tree);
  if (!v) return fail(v.error());
  return v->has_value();
}

DbStatus ensure_tree(txn::WriteTxn& txn, std::string_view tree) {
  auto exists = tree_exists(txn, tree);
  if (!exists) return fail(exists.error());
  if (*exists) return {};
  return txn.create_table(tree);
}

}  // namespace

SqlReconciler::SqlReconciler(database::DatabaseCore& db, std::unique_ptr<sql::SchemaCache> before)
    : db_(&db), before_(std::move(before)) {}
SqlReconciler::SqlReconciler(SqlReconciler&&) noexcept = default;
SqlReconciler::~SqlReconciler() = default;

core::DbResult<SqlReconciler> SqlReconciler::begin(txn::WriteTxn& txn, database::DatabaseCore& db) {
  auto before = load(txn, db);
  if (!before) return fail(before.error());
  return SqlReconciler(db, std::move(*before));
}

core::DbResult<bool> SqlReconciler::finish(txn::WriteTxn& txn, std::string_view tree, const PatchView& patch) {
  // The tables concerned: those whose catalog records the patch carries, or
  // the table whose rows it carries.
  std::vector<std::string> names;
  if (tree == sql::kSchemaTree) {
    for (const PatchEntryView& e : patch.entries) names.emplace_back(e.key.begin(), e.key.end());
  } else {
    names.emplace_back(tree);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return before_->get_table(n) != nullptr; }) &&
      tree != sql::kSchemaTree)
    return false;  // rows of a tree no SQL table owns (before the patch, so after it too)

  auto after = load(txn, *db_);
  if (!after) return fail(after.error());
  bool touched = false;
  for (const std::string& name : names) {
    const sql::TableSchema* old = before_->get_table(name);
    const sql::TableSchema* now = (*after)->get_table(name);
    if (!old && !now) continue;
    touched = true;
    if (now) {
      if (auto r = ensure_tree(txn, now->name()); !r) return fail(r.error());
      if (auto r = sql::drop_ann_segments(txn, now->name()); !r) return fail(to_db_error(r.error()));
      for (const sql::IndexDef& ix : now->indexes()) {
        if (auto r = ensure_tree(txn, sql::index_tree_name(now->name(), ix.name)); !r) return fail(r.error());
        if (auto r = sql::rebuild_index(txn, *now, ix); !r) return fail(to_db_error(r.error()));
      }
    }
    if (old) {
      for (const sql::IndexDef& ix : old->indexes()) {
        if (now && now->find_index(ix.name)) continue;
        const std::string orphan = sql::index_tree_name(old->name(), ix.name);
        auto exists = tree_exists(txn, orphan);
        if (!exists) return fail(exists.error());
        if (*exists)
          if (auto r = txn.drop_table(orphan); !r) return fail(r.error());
      }
      if (!now)
        if (auto r = sql::drop_ann_segments(txn, old->name()); !r) return fail(to_db_error(r.error()));
    }
  }
  return touched;
}

void SqlReconciler::forget_cached_indexes() const { db_->ann_cache().clear(); }

}  // namespace quorvel::sync
