#include "sync/apply.h"

#include <algorithm>
#include <compare>
#include <map>

#include <fmt/format.h>

#include "database/database.h"
#include "page/page.h"
#include "sql/catalog/catalog_records.h"
#include "sql/catalog/schema_cache.h"
#include "sql/ddl/triggers.h"
#include "sync/sql_reconcile.h"
#include "sync/table_definitions.h"
#include "sync/wire.h"
#include "txn/manager.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace quorvel::sync {
namespace {

using core::DbError;
using core::DbStatus;
using core::fail;

// A stored CRDT value record taken apart; `canonical` is its canonical form.
struct StoredRecord {
  CrdtMeta meta;
  std::vector<std::uint8_t> canonical;
  bool was_canonical = true;
};

std::optional<StoredRecord> read_record(const std::vector<std::uint8_t>& v) {
  if (v.size() < CRDT_RECORD_HEADER_LEN || v[0] >= 2) return std::nullopt;
  const auto kind = static_cast<PatchEntryKind>(v[0]);
  StoredRecord r;
  r.meta = CrdtMeta{static_cast<std::int64_t>(get_u64_be(v.data() + 4)),
                    static_cast<std::int32_t>(get_u32_be(v.data() + 12)), get_u64_be(v.data() + 16)};
  const std::span<const std::uint8_t> data(v.data() + CRDT_RECORD_HEADER_LEN, v.size() - CRDT_RECORD_HEADER_LEN);
  r.canonical = encode_crdt_value(kind, r.meta, data);
  r.was_canonical = r.canonical == v;
  return r;
}

DbStatus merge_entry(txn::WriteTxn& txn, std::string_view table, const PatchEntryView& e, ApplyOutcome& out) {
  auto stored = txn.get(table, e.key);
  if (!stored) return fail(stored.error());
  auto put_entry = [&]() -> DbStatus {
    if (auto r = txn.insert(table, e.key, e.value, false); !r) return fail(r.error());
    ++out.applied;
    return {};
  };
  const std::optional<StoredRecord> rec = *stored ? read_record(**stored) : std::nullopt;
  // Nothing stored, or something that is no record: the entry's record goes in.
  if (!rec) return put_entry();
  // Equal versions are decided by the bytes, so any order of arrival leaves
  // the same record stored.
  const auto order = *e.meta <=> rec->meta;
  const auto bytes = order == 0 ? std::lexicographical_compare_three_way(e.value.begin(), e.value.end(),
                                                                        rec->canonical.begin(), rec->canonical.end())
                                 : std::strong_ordering::equal;
  if (order > 0 || bytes > 0) return put_entry();
  if (order == 0 && bytes == 0) {
    ++out.unchanged;
  } else {
    ++out.kept;
  }
  if (!rec->was_canonical)
    if (auto r = txn.insert(table, e.key, rec->canonical, false); !r) return fail(r.error());
  return {};
}

}  // namespace

core::DbResult<ApplyOutcome> apply_patch(database::DatabaseCore& db, std::string_view table, const Patch& patch,
                                         std::uint64_t expected_generation) {
  return apply_patch(db, table, view_of(patch), expected_generation);
}

namespace {

// Writes the patch's entries into the open transaction, with the catalog
// rules of the reconciler around them.
core::DbResult<bool> write_patch(txn::WriteTxn& txn, SqlReconciler& sql_tables, std::string_view table,
                                 const PatchView& patch, ApplyOutcome& out, ReferenceCheck* defer) {
  if (auto r = txn.create_table(table); !r && !r.error().is(DbError::Kind::TableAlreadyExists))
    return fail(r.error());
  if (auto r = sql_tables.prepare(txn, table, patch); !r) return fail(r.error());
  for (std::size_t i = 0; i < patch.entries.size(); ++i) {
    const PatchEntryView& e = patch.entries[i];
    if (sql_tables.keeps(i)) continue;
    if (patch.crdt) {
      if (auto r = merge_entry(txn, table, e, out); !r) return fail(r.error());
    } else if (e.kind == PatchEntryKind::Tombstone) {
      if (auto r = txn.delete_key(table, e.key); !r) return fail(r.error());
      ++out.applied;
    } else {
      if (auto r = txn.insert(table, e.key, e.value, false); !r) return fail(r.error());
      ++out.applied;
    }
  }
  return sql_tables.finish(txn, table, patch, defer);
}

// The other tables of `table`'s foreign-key cycle with it (catalog keys), or
// nothing when it is in none.
std::set<std::string> reference_cycle_of(const sql::SchemaCache& schema, std::string_view table) {
  const sql::TableSchema* def = schema.get_table(table);
  if (def == nullptr || def->name() != table || is_catalog_tree(table)) return {};
  // A table in a cycle references another table: one without foreign keys
  // is in none, and the catalog's tables need not be grouped for it.
  if (def->foreign_keys().empty()) return {};
  std::vector<const sql::TableSchema*> tables;
  for (const auto& [key, t] : schema.tables) tables.push_back(&t);
  const std::string key = sql::ascii_lowercase(table);
  for (std::vector<std::string>& group : reference_groups(tables))
    if (group.size() > 1 && std::binary_search(group.begin(), group.end(), key))
      return std::set<std::string>(group.begin(), group.end());
  return {};
}

// The relations whose rows a patch may have changed, for the materialized
// views to refresh. A table's patch changes its rows. A catalog record
// changes what it is: a view's record what reads the view, a new
// materialized view's records the view itself; a table's record changes no
// rows (they come in the table's own patch), a trigger's none at all, and a
// record this side kept unwritten nothing. One name may be a table's and a
// trigger's at once: the tree says which record it is.
void note_changed(std::string_view table, const PatchView& patch, const SqlReconciler& sql_tables,
                  std::set<std::string>& changed) {
  if (!is_catalog_tree(table)) {
    changed.insert(sql::ascii_lowercase(table));
    return;
  }
  if (table != sql::kViewsTree && table != sql::kMatviewsTree) return;
  for (std::size_t i = 0; i < patch.entries.size(); ++i) {
    const PatchEntryView& e = patch.entries[i];
    if (e.kind == PatchEntryKind::Put && !sql_tables.keeps(i)) changed.emplace(e.key.begin(), e.key.end());
  }
}

// The keys of the catalog records a patch wrote (none kept unwritten).
void note_written(std::string_view tree, const PatchView& patch, const SqlReconciler& sql_tables,
                  std::map<std::string, std::set<std::string>>& written) {
  for (std::size_t i = 0; i < patch.entries.size(); ++i) {
    const PatchEntryView& e = patch.entries[i];
    if (e.kind == PatchEntryKind::Put && !sql_tables.keeps(i))
      written[std::string(tree)].emplace(e.key.begin(), e.key.end());
  }
}

// Rows a materialized view of the receiver cannot be refreshed over are
// refused, as rows that fail any other check are.
DbError refresh_refusal(std::string_view table, const SqlReconciler::RefreshFailure& failure) {
  return DbError::sync(row_refusal_text(
      table, fmt::format("the receiver's materialized view '{}' cannot be refreshed over the rows it writes ({})",
                         failure.view, failure.reason)));
}

std::set<std::string> catalog_trees_after(std::string_view tree) {
  std::set<std::string> out;
  bool after = false;
  for (std::string_view t : sql::kCatalogTrees) {
    if (after) out.emplace(t);
    after = after || t == tree;
  }
  return out;
}

// The views, materialized views and triggers a committed catalog group
// made new here (written, absent before, not refused).
void note_brought(const sql::SchemaCache& before, const std::map<std::string, std::set<std::string>>& written,
                  const std::vector<SqlReconciler::DefinitionRefusal>& refusals,
                  std::map<std::string, std::set<std::string>>& into) {
  for (std::string_view tree : {sql::kViewsTree, sql::kMatviewsTree, sql::kTriggersTree}) {
    auto it = written.find(std::string(tree));
    if (it == written.end()) continue;
    for (const std::string& key : it->second) {
      const bool held = tree == sql::kViewsTree      ? before.lookup_view(key) != nullptr
                        : tree == sql::kMatviewsTree ? before.get_matview(key) != nullptr
                                                     : sql::find_trigger(before, key).has_value();
      const bool refused = std::any_of(refusals.begin(), refusals.end(), [&](const auto& r) {
        return r.name == key && r.trigger == (tree == sql::kTriggersTree);
      });
      if (held || refused) continue;
      into[std::string(tree)].insert(key);
      // A materialized view's table record goes with it, should it be left out later.
      if (auto schema = written.find(std::string(sql::kSchemaTree));
          tree == sql::kMatviewsTree && schema != written.end() && schema->second.contains(key))
        into[std::string(sql::kSchemaTree)].insert(key);
    }
  }
}

// The record of what waits: one entry of a reserved tree (never synced),
// whose value lists, per object, its catalog tree (u8, its place in the
// catalog's order), its key and its record as committed (each a u32 length
// and the bytes). The record tells whether the object is still the one that
// waits.
constexpr std::string_view kWaitingTree = "__sync_waiting";
constexpr std::string_view kWaitingKey = "objects";

struct WaitingObject {
  std::size_t tree = 0;
  std::string key;
  std::vector<std::uint8_t> record;
};

void encode_waiting(const WaitingObject& o, std::vector<std::uint8_t>& out) {
  const std::size_t at = out.size();
  out.resize(at + 1 + 4 + o.key.size() + 4 + o.record.size());
  WireWriter w{out.data() + at};
  w.u8(static_cast<std::uint8_t>(o.tree));
  w.u32(static_cast<std::uint32_t>(o.key.size()));
  w.bytes(o.key.data(), o.key.size());
  w.u32(static_cast<std::uint32_t>(o.record.size()));
  w.bytes(o.record.data(), o.record.size());
}

// The objects of a record; one that does not read ends the list.
std::vector<WaitingObject> decode_waiting(std::span<const std::uint8_t> v) {
  std::vector<WaitingObject> out;
  auto field = [&](std::span<const std::uint8_t>& into) {
    if (v.size() < 4) return false;
    const std::uint32_t n = get_u32(v.data());
    if (v.size() - 4 < n) return false;
    into = v.subspan(4, n);
    v = v.subspan(4 + n);
    return true;
  };
  while (!v.empty()) {
    WaitingObject o;
    o.tree = v[0];
    v = v.subspan(1);
    std::span<const std::uint8_t> key, record;
    if (o.tree >= sql::kCatalogTrees.size() || !field(key) || !field(record)) break;
    o.key.assign(key.begin(), key.end());
    o.record.assign(record.begin(), record.end());
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

core::DbResult<ApplyOutcome> apply_patch(database::DatabaseCore& db, std::string_view table, const PatchView& patch,
                                         std::uint64_t expected_generation) {
  // A lone patch of a catalog tree or a cycle's table is checked and
  // committed at once.
  SessionApplier applier(db);
  auto out = applier.apply(table, patch, expected_generation);
  if (!out || !applier.pending()) return out;
  // With no session to name a record it refuses, the patch is refused.
  if (const auto& refused = applier.left_out(); !refused.empty()) return fail(DbError::sync(refused.front().text));
  auto generation = applier.close();
  if (!generation) return fail(generation.error());
  out->generation = *generation;
  return out;
}

SessionApplier::SessionApplier(database::DatabaseCore& db, bool own_waiting) : db_(db), own_waiting_(own_waiting) {}

namespace {

// The objects of the record of what waits whose records are still as
// recorded (the others no longer wait), and whether there is a record.
struct WaitingRecord {
  bool recorded = false;
  std::vector<WaitingObject> objects;
};

core::DbResult<std::optional<std::vector<std::uint8_t>>> find_in(txn::ReadTxn& snap, std::string_view tree,
                                                                 std::string_view key) {
  auto root = snap.table_root_page(tree);
  if (!root) return fail(root.error());
  if (!*root) return std::optional<std::vector<std::uint8_t>>();
  return snap.get(tree, page::as_bytes(key));
}

// Whether the object recorded as waiting still is the one that waits, its
// record now being `now`. A materialized view waits while it is not
// populated and keeps the creation time recorded: a refresh populates it,
// a drop removes it and one made again has a new creation time, while a
// rename of what it reads only rewrites its text. Any other object waits
// while its record is the one recorded.
bool still_waits(const WaitingObject& o, const std::vector<std::uint8_t>& now) {
  if (now == o.record) return true;
  if (sql::kCatalogTrees[o.tree] != sql::kMatviewsTree) return false;
  auto was = sql::decode_matview_record(o.record);
  auto is = sql::decode_matview_record(now);
  return was && is && !is->populated && is->created_at_micros == was->created_at_micros;
}

core::DbResult<WaitingRecord> read_waiting(txn::ReadTxn& snap) {
  WaitingRecord out;
  auto value = find_in(snap, kWaitingTree, kWaitingKey);
  if (!value) return fail(value.error());
  if (!*value) return out;
  out.recorded = true;
  for (WaitingObject& o : decode_waiting(**value)) {
    auto now = find_in(snap, sql::kCatalogTrees[o.tree], o.key);
    if (!now) return fail(now.error());
    if (*now && still_waits(o, **now)) out.objects.push_back(std::move(o));
  }
  return out;
}

}  // namespace

core::DbResult<std::set<std::string>> waiting_matviews(database::DatabaseCore& db) {
  txn::ReadTxn snap = db.begin_read();
  auto waiting = read_waiting(snap);
  if (!waiting) return fail(waiting.error());
  std::set<std::string> out;
  for (const WaitingObject& o : waiting->objects)
    if (sql::kCatalogTrees[o.tree] == sql::kMatviewsTree) out.insert(o.key);
  return out;
}

core::DbStatus SessionApplier::load_waiting() {
  txn::ReadTxn snap = db_.begin_read();
  auto waiting = read_waiting(snap);
  if (!waiting) return fail(waiting.error());
  waiting_recorded_ = waiting->recorded;
  for (WaitingObject& o : waiting->objects) {
    const std::string tree(sql::kCatalogTrees[o.tree]);
    if (tree == sql::kMatviewsTree) {
      auto table = find_in(snap, sql::kSchemaTree, o.key);
      if (!table) return fail(table.error());
      if (*table) brought_[std::string(sql::kSchemaTree)].insert(o.key);
      unjudged_.insert(o.key);
    }
    brought_[tree].insert(std::move(o.key));
  }
  loaded_ = brought_;
  return {};
}

core::DbResult<bool> SessionApplier::record_waiting(txn::WriteTxn& txn, const std::set<std::string>& waiting,
                                                    const std::map<std::string, std::set<std::string>>& brought) {
  if (waiting.empty() && !waiting_recorded_) return false;
  std::vector<std::uint8_t> value;
  if (!waiting.empty()) {
    auto objects = SqlReconciler::brought_readers(txn, db_, waiting, brought);
    if (!objects) return fail(objects.error());
    // `waiting` may name the views that read a waiting one (they wait with
    // it): only the materialized views' records are looked for.
    (*objects)[std::string(sql::kMatviewsTree)].insert(waiting.begin(), waiting.end());
    for (std::size_t tree = 0; tree < sql::kCatalogTrees.size(); ++tree) {
      auto keys = objects->find(std::string(sql::kCatalogTrees[tree]));
      if (keys == objects->end() || sql::kCatalogTrees[tree] == sql::kSchemaTree) continue;
      for (const std::string& key : keys->second) {
        auto record = txn.get(sql::kCatalogTrees[tree], page::as_bytes(key));
        if (!record) return fail(record.error());
        if (*record) encode_waiting(WaitingObject{tree, key, std::move(**record)}, value);
      }
    }
  }
  auto exists = txn.table_version(kWaitingTree);
  if (!exists) return fail(exists.error());
  if (value.empty()) {
    if (exists->has_value())
      if (auto ok = txn.drop_table(kWaitingTree); !ok) return fail(ok.error());
    return false;
  }
  if (!exists->has_value())
    if (auto ok = txn.create_table(kWaitingTree); !ok) return fail(ok.error());
  if (auto ok = txn.insert(kWaitingTree, page::as_bytes(kWaitingKey), value, false); !ok) return fail(ok.error());
  return true;
}
SessionApplier::~SessionApplier() = default;

bool SessionApplier::joins(std::string_view table) const {
  const std::string key = sql::ascii_lowercase(table);
  return txn_ && members_.contains(key) && !patched_.contains(key);
}

void SessionApplier::abandon() noexcept {
  txn_.reset();
  members_.clear();
  patched_.clear();
  changed_.clear();
  written_.clear();
  left_out_.clear();
  baseline_.reset();
  checks_.clear();
  reconciled_ = false;
}

core::DbResult<ApplyOutcome> SessionApplier::apply(std::string_view table, const PatchView& patch,
                                                   std::uint64_t expected_generation) {
  if (txn_ && !joins(table)) {
    auto closed = close();
    if (!closed) return fail(closed.error());
    expected_generation = *closed;
  }
  if (auto ok = validate_patch(patch); !ok) {
    abandon();
    return fail(DbError::sync(ok.error().text()));
  }
  std::unique_ptr<txn::WriteTxn> own;
  txn::WriteTxn* txn = txn_.get();
  if (!txn) {
    auto begun = db_.manager()->begin_write(expected_generation);
    if (!begun) return fail(begun.error());
    if (!*begun) return ApplyOutcome{.stale = true};
    own = std::move(*begun);
    own->cancel = db_.active_cancel_token();
    txn = own.get();
  }
  auto sql_tables = SqlReconciler::begin(*txn, db_);
  if (!sql_tables) {
    abandon();
    return fail(sql_tables.error());
  }
  const bool catalog = is_catalog_tree(table);
  if (own && !patch.crdt) {
    if (catalog) {
      txn_ = std::move(own);
      baseline_ = sql_tables->shared_schema_before();
    } else if (std::set<std::string> cycle = reference_cycle_of(sql_tables->schema_before(), table); !cycle.empty()) {
      txn_ = std::move(own);
      members_ = std::move(cycle);
    }
  }
  ApplyOutcome out;
  out.generation = expected_generation;
  out.materialized_view = !catalog && sql_tables->schema_before().get_matview(table) != nullptr;
  if (txn_) {
    if (catalog) {
      members_ = catalog_trees_after(table);
      sql_tables->set_kind_baseline(baseline_);
    }
    ReferenceCheck check;
    auto reconciled = write_patch(*txn_, *sql_tables, table, patch, out, &check);
    if (!reconciled) {
      abandon();
      return fail(reconciled.error());
    }
    reconciled_ = reconciled_ || *reconciled;
    for (SqlReconciler::DefinitionRefusal& r : sql_tables->take_left_out()) left_out_.push_back(std::move(r));
    patched_.insert(sql::ascii_lowercase(table));
    note_changed(table, patch, *sql_tables, changed_);
    if (catalog) note_written(table, patch, *sql_tables, written_);
    if (!check.table.empty()) checks_.push_back(std::move(check));
    return out;
  }
  auto reconciled = write_patch(*own, *sql_tables, table, patch, out, nullptr);
  if (!reconciled) return fail(reconciled.error());
  refusals_ = sql_tables->take_left_out();
  // A lone patch writes rows, not definitions: without materialized views
  // before it there are none to refresh.
  std::set<std::string> changed;
  if (!sql_tables->schema_before().matviews.empty()) note_changed(table, patch, *sql_tables, changed);
  // The rows of a new materialized view left unpopulated by its catalog
  // group: every other table of the session came before them, so its
  // refresh now judges it over the rows the session leaves, after the
  // waiting views it reads (a sender may send it before them).
  const std::string key = sql::ascii_lowercase(table);
  std::set<std::string> judge;
  if (out.materialized_view && unjudged_.contains(key))
    judge = SqlReconciler::with_waiting_sources(sql_tables->schema_before(), key, unjudged_);
  bool refreshed = false;
  auto failed = SqlReconciler::refresh_materialized_views(*own, db_, changed, refreshed, judge);
  if (!failed) return fail(failed.error());
  if (*failed && judge.contains((*failed)->view)) {
    own.reset();
    auto left = leave_out_unrefreshable((*failed)->view, (*failed)->reason, expected_generation);
    // A view it reads could not be refreshed: it went with that view.
    if (left && (*failed)->view != key) left->unrefreshable_view = (*failed)->view;
    return left;
  }
  if (*failed) return fail(refresh_refusal(table, **failed));
  if (out.materialized_view) {
    // The view's rows are what its query gives here, not the rows sent:
    // the count is of the rows it holds.
    auto held = own->table_entry_count(table);
    if (!held) return fail(held.error());
    out.applied = *held;
  }
  std::set<std::string> waiting = unjudged_;
  for (const std::string& judged : judge) waiting.erase(judged);
  std::optional<bool> recorded;
  if (!judge.empty()) {
    auto r = record_waiting(*own, waiting, brought_);
    if (!r) return fail(r.error());
    recorded = *r;
  }
  auto generation = txn::WriteTxn::commit(std::move(own));
  if (!generation) return fail(generation.error());
  if (*reconciled || refreshed) sql_tables->forget_cached_indexes();
  unjudged_ = std::move(waiting);
  if (recorded) waiting_recorded_ = *recorded;
  out.generation = *generation;
  return out;
}

core::DbResult<std::optional<std::uint64_t>> SessionApplier::judge_waiting(std::uint64_t expected_generation) {
  std::vector<SqlReconciler::DefinitionRefusal> refusals;
  if (unjudged_.empty() && waiting_recorded_) {
    // A record of objects that no longer wait: it goes.
    auto begun = db_.manager()->begin_write(expected_generation);
    if (!begun) return fail(begun.error());
    if (!*begun) return std::optional<std::uint64_t>();
    std::unique_ptr<txn::WriteTxn> txn = std::move(*begun);
    txn->cancel = db_.active_cancel_token();
    auto recorded = record_waiting(*txn, {}, brought_);
    if (!recorded) return fail(recorded.error());
    auto generation = txn::WriteTxn::commit(std::move(txn));
    if (!generation) return fail(generation.error());
    waiting_recorded_ = *recorded;
    expected_generation = *generation;
  }
  while (!unjudged_.empty()) {
    auto begun = db_.manager()->begin_write(expected_generation);
    if (!begun) return fail(begun.error());
    if (!*begun) return std::optional<std::uint64_t>();
    std::unique_ptr<txn::WriteTxn> txn = std::move(*begun);
    txn->cancel = db_.active_cancel_token();
    bool refreshed = false;
    auto failed = SqlReconciler::refresh_materialized_views(*txn, db_, {}, refreshed, unjudged_);
    if (!failed) return fail(failed.error());
    if (!*failed) {
      auto recorded = record_waiting(*txn, {}, brought_);
      if (!recorded) return fail(recorded.error());
      auto generation = txn::WriteTxn::commit(std::move(txn));
      if (!generation) return fail(generation.error());
      db_.ann_cache().clear();
      unjudged_.clear();
      waiting_recorded_ = *recorded;
      expected_generation = *generation;
      break;
    }
    txn.reset();
    auto left = leave_out_unrefreshable((*failed)->view, (*failed)->reason, expected_generation);
    if (!left) return fail(left.error());
    if (left->stale) return std::optional<std::uint64_t>();
    expected_generation = left->generation;
    for (SqlReconciler::DefinitionRefusal& r : take_refusals()) refusals.push_back(std::move(r));
  }
  refusals_ = std::move(refusals);
  return expected_generation;
}

core::DbResult<ApplyOutcome> SessionApplier::leave_out_unrefreshable(const std::string& key, const std::string& reason,
                                                                     std::uint64_t expected_generation) {
  auto begun = db_.manager()->begin_write(expected_generation);
  if (!begun) return fail(begun.error());
  if (!*begun) return ApplyOutcome{.stale = true};
  std::unique_ptr<txn::WriteTxn> txn = std::move(*begun);
  txn->cancel = db_.active_cancel_token();
  auto refusals = SqlReconciler::leave_out_matview(
      *txn, db_, brought_, key, own_waiting_ ? waiting_left_out_text(key, reason) : unrefreshable_matview_text(key, reason));
  if (!refusals) return fail(refusals.error());
  std::set<std::string> waiting = unjudged_;
  std::map<std::string, std::set<std::string>> brought = brought_;
  for (const SqlReconciler::DefinitionRefusal& r : *refusals) {
    if (!r.trigger) waiting.erase(r.name);
    for (const std::string& tree : r.trees) brought[tree].erase(r.name);
  }
  auto recorded = record_waiting(*txn, waiting, brought);
  if (!recorded) return fail(recorded.error());
  auto generation = txn::WriteTxn::commit(std::move(txn));
  if (!generation) return fail(generation.error());
  db_.ann_cache().clear();
  unjudged_ = std::move(waiting);
  brought_ = std::move(brought);
  waiting_recorded_ = *recorded;
  refusals_ = std::move(*refusals);
  return ApplyOutcome{.generation = *generation, .materialized_view = true, .unrefreshable = reason};
}

core::DbResult<std::uint64_t> SessionApplier::close() {
  std::unique_ptr<txn::WriteTxn> txn = std::move(txn_);
  std::vector<ReferenceCheck> checks = std::move(checks_);
  const std::set<std::string> changed = std::move(changed_);
  const std::set<std::string> patched = std::move(patched_);
  const std::map<std::string, std::set<std::string>> written = std::move(written_);
  std::vector<SqlReconciler::DefinitionRefusal> refusals = std::move(left_out_);
  const std::shared_ptr<const sql::SchemaCache> baseline = std::move(baseline_);
  const bool catalog = baseline != nullptr;
  const bool reconciled = reconciled_;
  abandon();
  if (!txn) return fail(DbError::sync("no pending patch group"));
  if (auto ok = SqlReconciler::run_reference_checks(*txn, db_, checks); !ok) return fail(ok.error());
  // A record refused in two trees (a materialized view's) is named once.
  std::set<std::pair<std::string, bool>> named;
  std::erase_if(refusals, [&](const auto& r) { return !named.emplace(r.name, r.trigger).second; });
  if (catalog) {
    auto out = SqlReconciler::refuse_unworkable_definitions(*txn, db_, *baseline, written);
    if (!out) return fail(out.error());
    refusals.insert(refusals.end(), std::make_move_iterator(out->begin()), std::make_move_iterator(out->end()));
  }
  bool refreshed = false;
  std::set<std::string> unjudged;
  for (;;) {
    auto failed = SqlReconciler::refresh_materialized_views(*txn, db_, changed, refreshed);
    if (!failed) return fail(failed.error());
    if (!*failed) break;
    // A materialized view the catalog's patches brought new may fail over
    // this side's rows as they were before the session: the tables' patches
    // that follow may change them. It stays, unpopulated, and is judged when
    // its own rows come, after every other table (so is what reads it,
    // which now fails on it). Its refresh left nothing behind.
    const std::string& view = (*failed)->view;
    if (catalog && baseline->get_matview(view) == nullptr && !unjudged.contains(view)) {
      auto marked = SqlReconciler::leave_unpopulated(*txn, db_, view, *baseline);
      if (!marked) return fail(marked.error());
      unjudged.insert(marked->begin(), marked->end());
      continue;
    }
    // A cycle's rows are refused as a whole, like rows that break a check.
    if (!catalog && !patched.empty()) return fail(refresh_refusal(*patched.begin(), **failed));
    return fail(DbError::sync(unrefreshable_matview_text(view, (*failed)->reason)));
  }
  // What now waits is recorded with the catalog's commit: a session cut
  // before judging it leaves it to the next one.
  std::map<std::string, std::set<std::string>> brought = brought_;
  std::set<std::string> waiting = unjudged_;
  std::optional<bool> recorded;
  if (catalog) {
    note_brought(*baseline, written, refusals, brought);
    waiting.insert(unjudged.begin(), unjudged.end());
    auto r = record_waiting(*txn, waiting, brought);
    if (!r) return fail(r.error());
    recorded = *r;
  }
  auto generation = txn::WriteTxn::commit(std::move(txn));
  if (!generation) return fail(generation.error());
  if (reconciled || refreshed) db_.ann_cache().clear();
  unjudged_ = std::move(waiting);
  brought_ = std::move(brought);
  if (recorded) waiting_recorded_ = *recorded;
  refusals_ = std::move(refusals);
  return *generation;
}

bool SessionApplier::brought(std::string_view tree, const std::string& key) const {
  auto it = brought_.find(std::string(tree));
  return it != brought_.end() && it->second.contains(key);
}

bool SessionApplier::brought_now(std::string_view tree, const std::string& key) const {
  auto it = loaded_.find(std::string(tree));
  return brought(tree, key) && (it == loaded_.end() || !it->second.contains(key));
}

core::DbResult<std::optional<std::uint64_t>> SessionApplier::leave_out_readers(std::set<std::string> not_synced,
                                                                               std::uint64_t expected_generation,
                                                                               const std::set<std::string>& named) {
  if ((not_synced.empty() && named.empty()) || brought_.empty()) return expected_generation;
  auto begun = db_.manager()->begin_write(expected_generation);
  if (!begun) return fail(begun.error());
  if (!*begun) return std::optional<std::uint64_t>();
  std::unique_ptr<txn::WriteTxn> txn = std::move(*begun);
  txn->cancel = db_.active_cancel_token();
  // A sender holds back what reads a relation it refuses when it sends its
  // catalog: one it names over which this session's own patches brought a
  // reader was named since, for rows the receiver refused, and what reads
  // it stays.
  std::map<std::string, std::set<std::string>> now = brought_;
  for (auto& [tree, keys] : now)
    if (auto it = loaded_.find(tree); it != loaded_.end())
      for (const std::string& key : it->second) keys.erase(key);
  for (const std::string& key : named) {
    auto readers = SqlReconciler::brought_readers(*txn, db_, {key}, now);
    if (!readers) return fail(readers.error());
    if (std::all_of(readers->begin(), readers->end(), [&](const auto& r) { return r.second.empty(); }))
      not_synced.insert(key);
  }
  if (not_synced.empty()) return expected_generation;
  // Every definition the session brought counts as new against an empty
  // catalog; the check of each is the one its group's commit ran, now with
  // the relations left out since.
  const sql::SchemaCache none;
  auto refusals = SqlReconciler::refuse_unworkable_definitions(*txn, db_, none, brought_, not_synced);
  if (!refusals) return fail(refusals.error());
  if (refusals->empty()) return expected_generation;
  auto generation = txn::WriteTxn::commit(std::move(txn));
  if (!generation) return fail(generation.error());
  for (const SqlReconciler::DefinitionRefusal& r : *refusals)
    for (const std::string& tree : r.trees) brought_[tree].erase(r.name);
  refusals_ = std::move(*refusals);
  return *generation;
}

}  // namespace quorvel::sync
