#pragma once
// Keeping SQL tables whole on the receiving side of a sync. Index,
// constraint and vector-search trees never travel; after a patch changed a
// table's rows or its catalog record, the receiver makes the table match its
// catalog inside the patch's own write transaction: the data tree exists,
// every index tree is rebuilt from the rows, the vector-search segments are
// dropped, and index trees the catalog no longer names are removed.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db_error.h"
#include "sync/patch.h"

namespace quorvel::database {
class DatabaseCore;
}
namespace quorvel::sql {
class SchemaCache;
class TableSchema;
}
namespace quorvel::txn {
class WriteTxn;
}

namespace quorvel::sync {

// The foreign-key checks of one written patch, kept for later: the tables of
// a reference cycle are checked once all of their patches are written.
struct ReferenceCheck {
  std::string table;
  Patch patch;
  // Entry index and the stored row as it was, for the rows the patch
  // replaced or deleted in a table other tables refer to.
  std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> replaced;
};

class SqlReconciler {
 public:
  // Reads the receiver's catalog as it is before the patch is written.
  static core::DbResult<SqlReconciler> begin(txn::WriteTxn& txn, database::DatabaseCore& db);
  SqlReconciler(SqlReconciler&&) noexcept;
  ~SqlReconciler();

  // Before the patch of `tree` is written. A catalog record that would
  // change the definition of a table, view, trigger or materialized view the
  // receiver holds (see catalog_refusal), or that names one of another kind,
  // is left unwritten and named (`take_left_out`); the rows a patch replaces
  // or deletes are kept when other tables' foreign keys may refer to them.
  core::DbStatus prepare(txn::WriteTxn& txn, std::string_view tree, const PatchView& patch);
  // Whether entry `index` of the prepared patch is left unwritten: a record
  // refused as above, or the record of a view, materialized view or trigger
  // the receiver holds defined alike (what the comparison sets aside stays
  // the receiver's: whether it is populated, when it was made, how an
  // earlier build's record names a view's rows).
  bool keeps(std::size_t index) const { return kept_.contains(index); }
  // After the patch of `tree` was written, before the commit. A failed
  // rebuild (a unique conflict among the merged rows) is the patch's failure,
  // and so is a foreign key left without its referenced row, whether a
  // written row refers to nothing or a replaced or deleted row was still
  // referred to. The texts name the table, the row's key and the values.
  // True when a SQL table was brought in line: once committed, vector
  // indexes cached for its old rows must go (`forget_cached_indexes`).
  // With `defer`, the foreign-key checks are not run but handed over there
  // (the rebuild and its UNIQUE checks still run now).
  core::DbResult<bool> finish(txn::WriteTxn& txn, std::string_view tree, const PatchView& patch,
                              ReferenceCheck* defer = nullptr);
  void forget_cached_indexes() const;
  // The checks `finish` handed over, over the catalog as the transaction
  // holds it now.
  static core::DbStatus run_reference_checks(txn::WriteTxn& txn, database::DatabaseCore& db,
                                             std::span<const ReferenceCheck> checks);
  // The catalog as it was before the patch was written.
  const sql::SchemaCache& schema_before() const { return *before_; }
  std::shared_ptr<const sql::SchemaCache> shared_schema_before() const { return before_; }
  // The catalog the kind of each name is judged against when a catalog
  // record arrives: the one before the first of the catalog patches written
  // together in this transaction, so that a materialized view's "_matviews"
  // record is not taken for a clash with its own "_schema" record sent
  // before it.
  void set_kind_baseline(std::shared_ptr<const sql::SchemaCache> baseline) { baseline_ = std::move(baseline); }

  // Every populated materialized view that reads a relation of `changed`
  // (catalog keys: tables whose rows or records were written, views and
  // materialized views whose records were), directly, through views or
  // through other materialized views, or whose own rows were written, is
  // refreshed in the transaction, readers after what they read: a sync
  // leaves each materialized view holding what its own query gives over the
  // receiver's tables. A refresh that fails is returned as its name and the
  // SQL error's text (storage failures are the call's error). True in
  // `refreshed` when one was refreshed.
  struct RefreshFailure {
    std::string view;
    std::string reason;
  };
  // `judge`: views refreshed though not populated (and whatever `changed`
  // names of them).
  static core::DbResult<std::optional<RefreshFailure>> refresh_materialized_views(
      txn::WriteTxn& txn, database::DatabaseCore& db, const std::set<std::string>& changed, bool& refreshed,
      const std::set<std::string>& judge = {});
  // Marks the materialized view `key` not populated, so that no refresh
  // reads or writes it until it is refreshed by name, and so every
  // materialized view `before` lacks that reads it (directly or through
  // others), which would read it empty. The keys marked.
  static core::DbResult<std::set<std::string>> leave_unpopulated(txn::WriteTxn& txn, database::DatabaseCore& db,
                                                                 const std::string& key,
                                                                 const sql::SchemaCache& before);
  // `key` and the views of `waiting` it reads, directly or through others
  // (catalog keys), over the catalog `schema`.
  static std::set<std::string> with_waiting_sources(const sql::SchemaCache& schema, const std::string& key,
                                                    const std::set<std::string>& waiting);

  // A view, materialized view or trigger that the catalog's patches brought
  // new (`written`: per catalog tree, the keys of the records written) and
  // that could not work here is taken back out before the commit: one that
  // reads (a trigger: is on, or whose body reads or writes) a relation this
  // side does not hold or takes back out, and a view or materialized view
  // whose query names what this side's relations lack. A sender of an older
  // build may send such a definition; this side's rules decide what it
  // keeps. Each is named with the reason, with the catalog trees whose
  // records it took back.
  struct DefinitionRefusal {
    std::string name;
    bool trigger = false;
    std::string text;
    std::vector<std::string> trees;
  };
  // `not_synced`: relations (catalog keys) the session left out before,
  // which such a definition may not read either; they are not dropped here.
  static core::DbResult<std::vector<DefinitionRefusal>> refuse_unworkable_definitions(
      txn::WriteTxn& txn, database::DatabaseCore& db, const sql::SchemaCache& before,
      const std::map<std::string, std::set<std::string>>& written, const std::set<std::string>& not_synced = {});
  // The records the prepared patch left unwritten as refused, with why.
  std::vector<DefinitionRefusal> take_left_out() { return std::exchange(left_out_, {}); }
  // The definitions of `brought` (per catalog tree) that read one of `keys`
  // (materialized views): views and materialized views directly or through
  // others, triggers on one or whose body reads or writes one.
  static core::DbResult<std::map<std::string, std::set<std::string>>> brought_readers(
      txn::WriteTxn& txn, database::DatabaseCore& db, const std::set<std::string>& keys,
      const std::map<std::string, std::set<std::string>>& brought);
  // Drops the materialized view `key`, refused with `text`, and before it
  // the definitions of `brought` (as for `refuse_unworkable_definitions`)
  // that read it: the view's refusal first, then theirs.
  static core::DbResult<std::vector<DefinitionRefusal>> leave_out_matview(
      txn::WriteTxn& txn, database::DatabaseCore& db, const std::map<std::string, std::set<std::string>>& brought,
      const std::string& key, std::string text);

 private:
  SqlReconciler(database::DatabaseCore& db, std::unique_ptr<sql::SchemaCache> before);

  database::DatabaseCore* db_;
  std::shared_ptr<sql::SchemaCache> before_;
  std::shared_ptr<const sql::SchemaCache> baseline_;
  // The rows the patch replaced or deleted in a table other tables refer
  // to: entry index and the stored row as it was.
  std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> replaced_;
  std::set<std::size_t> kept_;  // entries of the prepared patch left unwritten
  std::vector<DefinitionRefusal> left_out_;  // those of them refused
};

}  // namespace quorvel::sync
