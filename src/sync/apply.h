#pragma once
// Writing a received patch into a named table of the local database: one
// write transaction, conditional on the generation the responder advertised
// its tables at; plain patches write and delete, CRDT patches merge record
// by record (the greater version wins, equal versions by the record bytes).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db_error.h"
#include "sync/patch.h"
#include "sync/sql_reconcile.h"

namespace quorvel::database {
class DatabaseCore;
}
namespace quorvel::txn {
class WriteTxn;
}
namespace quorvel::sql {
class SchemaCache;
}

namespace quorvel::sync {

struct ApplyOutcome {
  // Stale: another commit came first and nothing was written.
  bool stale = false;
  std::uint64_t applied = 0;    // entries written
  std::uint64_t kept = 0;       // CRDT entries that lost to the stored record
  std::uint64_t unchanged = 0;  // CRDT entries equal to the stored record
  std::uint64_t generation = 0; // after the commit: the next patch's expected generation
  bool materialized_view = false;  // the rows were a materialized view's
  // The rows were those of a materialized view new to this side that its
  // query could not refresh over the rows the session left: why. The view,
  // and what the session brought that reads it, were left out (committed;
  // `generation` is after that), and `SessionApplier::take_refusals` names
  // them.
  std::optional<std::string> unrefreshable = std::nullopt;
  // Set when it was a view these rows' view reads, not that view itself,
  // that could not be refreshed: the rows' view went with it.
  std::string unrefreshable_view = {};
};

core::DbResult<ApplyOutcome> apply_patch(database::DatabaseCore& db, std::string_view table, const Patch& patch,
                                         std::uint64_t expected_generation);
// The same for a patch read in place from the message that carried it.
core::DbResult<ApplyOutcome> apply_patch(database::DatabaseCore& db, std::string_view table, const PatchView& patch,
                                         std::uint64_t expected_generation);


// The materialized views (catalog keys) an unfinished sync left waiting in
// `db` to be judged by the next one: brought by it, not yet refreshed over
// the rows a session leaves, their records unchanged since.
core::DbResult<std::set<std::string>> waiting_matviews(database::DatabaseCore& db);

// The responder's patches of one session. Each patch commits on its own,
// except those written together in one group:
// - the catalog trees' patches: an object's records sit in several trees (a
//   materialized view's "_schema" and "_matviews" records), so they land
//   together or not at all, and never leave half an object behind;
// - those of tables whose foreign keys form a cycle (on the receiver's
//   catalog): rows of such tables may refer to each other's rows, so their
//   foreign keys are checked once all of them are written (`close`).
// A group's write transaction stays open while the sender sends its other
// patches. Each commit also refreshes the materialized views that read what
// it changed.
class SessionApplier {
 public:
  // `own_waiting`: the applier judges what an unfinished earlier session
  // left waiting in this database before this side sends its tables (its
  // refusals say so).
  explicit SessionApplier(database::DatabaseCore& db, bool own_waiting = false);
  ~SessionApplier();
  // A patch of a catalog tree or of a cycle's table opens (or joins) the
  // pending group: its outcome counts its entries but nothing is committed
  // yet, and its generation is the expected one.
  core::DbResult<ApplyOutcome> apply(std::string_view table, const PatchView& patch,
                                     std::uint64_t expected_generation);
  bool pending() const noexcept { return txn_ != nullptr; }
  // Whether a patch of `table` belongs in the pending group: a table of its
  // cycle whose patch has not come yet, or a catalog tree after the last
  // one written (the sender sends them in catalog order).
  bool joins(std::string_view table) const;
  // Checks the pending group's foreign keys and commits it: the generation
  // after the commit. On failure nothing of the group is written. A catalog
  // group leaves out the new definitions that could not work here
  // (`SqlReconciler::refuse_unworkable_definitions`), which `take_refusals`
  // then gives.
  core::DbResult<std::uint64_t> close();
  std::vector<SqlReconciler::DefinitionRefusal> take_refusals() { return std::exchange(refusals_, {}); }
  // The records of the pending group left unwritten as refused
  // (`SqlReconciler::prepare`); `close` hands them to `take_refusals`.
  const std::vector<SqlReconciler::DefinitionRefusal>& left_out() const noexcept { return left_out_; }
  // Whether the session's catalog groups brought the definition `key` of
  // `tree` new (the receiver held none before the session).
  bool brought(std::string_view tree, const std::string& key) const;
  // The same, leaving out what an unfinished earlier session brought
  // (`load_waiting`): whether this session's own patches brought it.
  bool brought_now(std::string_view tree, const std::string& key) const;
  // Once the session knows every relation it left out (`not_synced`,
  // catalog keys): the views, materialized views and triggers it brought
  // new that read one (directly or through others it brought) are dropped
  // again, in a transaction of their own on `expected_generation`; their
  // refusals go to `take_refusals`. The generation after it, or none when
  // another commit came first (nothing written). `named`: relations the
  // sender named as held back; each counts as left out unless this
  // session's own patches brought a definition that reads it.
  core::DbResult<std::optional<std::uint64_t>> leave_out_readers(std::set<std::string> not_synced,
                                                                 std::uint64_t expected_generation,
                                                                 const std::set<std::string>& named = {});
  // Whether the materialized view `key` came new with a catalog group and
  // waits to be judged by its own query over the rows the session leaves.
  bool awaits_refresh(const std::string& key) const { return unjudged_.contains(key); }
  // The new materialized views a session left waiting and the definitions
  // it brought that read them are recorded in this database with the
  // catalog's commit (and again with each commit that judges one), so that
  // a session cut before judging them leaves them to the next one. Takes
  // them up as this session's own: waiting, and brought by it. A recorded
  // object whose record changed since (refreshed, dropped, made again) no
  // longer waits; a rename that only rewrote a materialized view's text
  // leaves it waiting.
  core::DbStatus load_waiting();
  // Whether there is a record to judge (or, when nothing of it waits any
  // more, to remove): `judge_waiting` does either.
  bool has_waiting() const noexcept { return !unjudged_.empty() || waiting_recorded_; }
  // At the session's end, the views still waiting (their rows never came):
  // refreshed by name in a transaction on `expected_generation`, or left
  // out as their rows' patch would have left them (`take_refusals`). The
  // generation after it, or none when another commit came first.
  core::DbResult<std::optional<std::uint64_t>> judge_waiting(std::uint64_t expected_generation);
  void abandon() noexcept;

 private:
  // `key`'s refresh failed (`reason`) over the rows the session left: the
  // view and the definitions the session brought that read it are dropped
  // in a transaction of their own.
  core::DbResult<ApplyOutcome> leave_out_unrefreshable(const std::string& key, const std::string& reason,
                                                       std::uint64_t expected_generation);

  // Writes the record of what waits in `txn` (its commit is the caller's):
  // `waiting` and the definitions of `brought` that read them; none removes
  // the record. True when one is left.
  core::DbResult<bool> record_waiting(txn::WriteTxn& txn, const std::set<std::string>& waiting,
                                      const std::map<std::string, std::set<std::string>>& brought);

  database::DatabaseCore& db_;
  bool own_waiting_ = false;
  bool waiting_recorded_ = false;  // the database holds a record of waiting objects
  std::unique_ptr<txn::WriteTxn> txn_;
  std::set<std::string> members_;  // catalog keys of the tables (or trees) that may still join
  std::set<std::string> patched_;  // catalog keys patched so far
  std::set<std::string> changed_;  // relations whose rows or records the group wrote
  std::map<std::string, std::set<std::string>> written_;  // per catalog tree: keys of the records written
  std::vector<SqlReconciler::DefinitionRefusal> refusals_;  // of the last group committed
  std::vector<SqlReconciler::DefinitionRefusal> left_out_;  // records the pending group refused
  std::map<std::string, std::set<std::string>> brought_;  // per catalog tree: definitions new to this side
  std::map<std::string, std::set<std::string>> loaded_;  // those of them an earlier session brought
  // New materialized views that could not be refreshed over this side's
  // rows when their catalog group committed: left unpopulated there, and
  // judged when their own rows come, after every table of the session.
  std::set<std::string> unjudged_;
  std::shared_ptr<const sql::SchemaCache> baseline_;  // the catalog before a catalog group
  std::vector<ReferenceCheck> checks_;
  bool reconciled_ = false;
};

}  // namespace quorvel::sync
