#include "sync/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "database/database.h"
#include "page/page.h"
#include "sql/catalog/catalog_records.h"
#include "sql/catalog/relation_reads.h"
#include "sync/apply.h"
#include "sync/committed_reads.h"
#include "sync/digest.h"
#include "sync/patch.h"
#include "sync/sql_reconcile.h"
#include "sync/table_definitions.h"
#include "sync/transport.h"
#include "sync/wire.h"
#include "txn/manager.h"
#include "txn/write_reads.h"
#include "txn/write_txn.h"

namespace quorvel::sync {
namespace {

using core::DbError;
using core::fail;

constexpr const char* kStaleTarget = "sync target changed after its table list was advertised";

// The root hash of a scope that names a held-back trigger: such a scope asks
// for nothing, so its hash is free to say that the name is a trigger's (no
// page hash is 27 zero bytes and a 1).
constexpr RootHash kTriggerScopeHash = [] {
  RootHash h{};
  h.back() = 1;
  return h;
}();

// The root hash of a scope in which the sender reads the receiver's catalog
// before sending any of it: such a scope's hash is not compared with
// anything, so it says that the sender names each relation it holds back
// (builds that do not, and receivers that do not look, use or read the
// tree's own hash). No page hash is 27 zero bytes and a 2.
constexpr RootHash kNamingSenderHash = [] {
  RootHash h{};
  h.back() = 2;
  return h;
}();

core::DbResult<std::uint64_t> node_id_of(const std::vector<std::uint8_t>& v) {
  if (v.size() != 8) return fail(DbError::database_corrupted());
  return get_u64_be(v.data());
}

// What a responder of a build that does not take a session's verdict
// exchange answers the initiator's half of it with (as any message it does
// not expect in a table sync); the initiator then names what it held back by
// scopes and keeps its own summary.
constexpr const char* kUnexpectedInSync = "unexpected message in table sync";

// A summary list carried in an EntriesResponse, the one message that holds
// a list of byte strings: the initiator's own refusals going to the
// responder, and the responder's verdict coming back. Entry i has key i
// (u32 big-endian, so the list keeps its order) and value: flags u8 (1 a
// table only the receiver holds, 2 a materialized view's rows, 4 a
// trigger), applied, kept and unchanged (u64 each), the name's length
// (u32), the name, then the refusal text.
constexpr std::uint8_t kReceiverOnlyFlag = 1, kMatviewFlag = 2, kTriggerFlag = 4;
constexpr std::size_t kSummaryHead = 1 + 3 * 8 + 4;

std::vector<DiffEntry> summary_entries(std::span<const TableSyncSummary> list) {
  std::vector<DiffEntry> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const TableSyncSummary& s = list[i];
    DiffEntry e;
    e.key.resize(4);
    put_u32_be(e.key.data(), static_cast<std::uint32_t>(i));
    e.value.resize(kSummaryHead + s.name.size() + s.refused.size());
    WireWriter w{e.value.data()};
    w.u8(static_cast<std::uint8_t>((s.receiver_only ? kReceiverOnlyFlag : 0) |
                                   (s.materialized_view ? kMatviewFlag : 0) | (s.trigger ? kTriggerFlag : 0)));
    w.u64(s.applied);
    w.u64(s.kept);
    w.u64(s.unchanged);
    w.u32(static_cast<std::uint32_t>(s.name.size()));
    w.bytes(s.name.data(), s.name.size());
    w.bytes(s.refused.data(), s.refused.size());
    out.push_back(std::move(e));
  }
  return out;
}

// The list back, or none when an entry does not read as one.
std::optional<std::vector<TableSyncSummary>> summaries_of(std::span<const DiffEntry> entries) {
  std::vector<TableSyncSummary> out;
  out.reserve(entries.size());
  for (const DiffEntry& e : entries) {
    const std::vector<std::uint8_t>& v = e.value;
    if (v.size() < kSummaryHead) return std::nullopt;
    const std::uint32_t name_len = get_u32(v.data() + 25);
    if (v.size() - kSummaryHead < name_len) return std::nullopt;
    TableSyncSummary s;
    s.receiver_only = (v[0] & kReceiverOnlyFlag) != 0;
    s.materialized_view = (v[0] & kMatviewFlag) != 0;
    s.trigger = (v[0] & kTriggerFlag) != 0;
    s.applied = get_u64(v.data() + 1);
    s.kept = get_u64(v.data() + 9);
    s.unchanged = get_u64(v.data() + 17);
    const auto* name = reinterpret_cast<const char*>(v.data() + kSummaryHead);
    s.name.assign(name, name_len);
    s.refused.assign(name + name_len, v.size() - kSummaryHead - name_len);
    out.push_back(std::move(s));
  }
  return out;
}

// The rows of a relation whose definition this side left out: refused as
// rows are, so that a sender of any build goes on with the other tables.
std::string not_taken_text(const std::string& name) {
  return row_refusal_text(name, "the receiver did not take its definition (its summary says why)");
}

// The answer to a request on a table the responder did not advertise.
std::string not_advertised_text(const std::string& name) {
  return fmt::format("table '{}' was not advertised", txn::lossy_name(name));
}

std::string reserved_table_text(const std::string& name) {
  return fmt::format("all-table sync does not support reserved table '{}'", txn::lossy_name(name));
}

// Tells the peer and fails with the storage Sync variant holding the text.
std::unexpected<SyncError> refuse(SyncTransport& t, const std::string& text) {
  send_error_text(t, text);
  return sync_fail(SyncError::database(DbError::sync(text)));
}

// A storage failure of our own: told to the peer, then the session's error.
std::unexpected<SyncError> report(SyncTransport& t, DbError e) {
  send_error_text(t, db_error_text(e));
  return sync_fail(SyncError::database(std::move(e)));
}

// The sender's catalog records and table definitions, the receiver's
// records, and what a session holds back: the records of objects the
// receiver defines otherwise or holds under the same name as another kind of
// object, of tables that reference a refused table, of materialized views
// that read one, and of triggers on refused tables, with the refused
// tables' row trees.
struct SenderCatalog {
  using Records = std::map<std::string, std::vector<std::uint8_t>, std::less<>>;
  std::map<std::string, std::set<std::string>, std::less<>> deleted;  // per catalog tree: deleted records it still holds
  std::map<std::string, Records, std::less<>> live;                   // the sender's records that are there
  std::map<std::string, Records, std::less<>> peer;                 // the receiver's, per catalog tree
  std::map<std::string, sql::TableSchema> definitions;
  std::map<std::string, std::set<std::string>, std::less<>> held;  // per catalog tree: keys held back
  // Per catalog tree: keys whose records the receiver keeps as its own,
  // though nothing of the object is refused: what both define alike.
  std::map<std::string, std::set<std::string>, std::less<>> kept;
  std::set<std::string> refused_trees;

  static core::DbResult<SenderCatalog> read(std::map<std::string, SyncTable>& local) {
    SenderCatalog c;
    std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> tables;
    for (std::string_view tree : sql::kCatalogTrees) {
      auto it = local.find(std::string(tree));
      if (it == local.end()) continue;
      auto entries = collect_table_entries(it->second, it->second.root_page);
      if (!entries) return fail(entries.error());
      for (DiffEntry& e : *entries) {
        std::string key(e.key.begin(), e.key.end());
        if (e.value_type == 2) {
          c.deleted[std::string(tree)].insert(std::move(key));
          continue;
        }
        if (tree == sql::kSchemaTree) tables.emplace_back(e.key, e.value);
        c.live[std::string(tree)].emplace(std::move(key), std::move(e.value));
      }
    }
    c.definitions = decode_definitions(tables);
    return c;
  }

  // The receiver's records of `tree`, as its digest walk read them.
  void set_peer(std::string_view tree, const std::vector<DiffEntry>& entries) {
    Records& into = peer[std::string(tree)];
    for (const DiffEntry& e : entries)
      if (e.value_type != 2) into.emplace(std::string(e.key.begin(), e.key.end()), e.value);
  }
  // The receiver holds `tree` exactly as the sender does.
  void peer_same(std::string_view tree) {
    auto it = live.find(tree);
    peer[std::string(tree)] = it == live.end() ? Records{} : it->second;
  }

  // Decides what is refused, before anything of the catalog goes, and lists
  // the refusals in `out`.
  void compare(std::vector<TableSyncSummary>& out) {
    const std::string schema(sql::kSchemaTree), views(sql::kViewsTree), triggers(sql::kTriggersTree),
        matviews(sql::kMatviewsTree);
    // A record the sender deleted stays on the receiver as it is.
    for (const auto& [tree, keys] : deleted)
      for (const std::string& key : keys)
        if (theirs(tree, key)) held[tree].insert(key);
    // One name, two kinds of object.
    std::set<std::string> names;
    for (const std::string* tree : {&schema, &views, &matviews})
      for (const auto& [key, _] : live[*tree]) names.insert(key);
    for (const std::string& key : names) {
      auto mine = kind(live, key), other = kind(peer, key);
      if (mine && other && *mine != *other) refuse(key, kind_clash_text(*mine, display(key), *other), out);
    }
    // Definitions that differ. A materialized view defined alike on both
    // sides is the receiver's own: its records stay as they are there
    // (whether it is populated is the receiver's), and a sync that changes
    // what it reads refreshes it there.
    for (const auto& [key, value] : live[matviews]) {
      if (refused(key) || kind(peer, key) != RelationKind::MaterializedView) continue;
      const std::vector<std::uint8_t>* my_table = find(live, schema, key);
      const std::vector<std::uint8_t>* their_table = theirs(schema, key);
      if (!my_table || !their_table) continue;
      if (auto why = matview_refusal(key, {value, *my_table}, {*theirs(matviews, key), *their_table})) {
        refuse(key, std::move(*why), out);
      } else {
        kept[matviews].insert(key);
        kept[schema].insert(key);
      }
    }
    for (const std::string* tree : {&schema, &views, &triggers})
      for (const auto& [key, value] : live[*tree]) {
        const std::vector<std::uint8_t>* other = theirs(*tree, key);
        if (!other || held[*tree].contains(key)) continue;
        if (*tree != triggers && (refused(key) || kind(live, key) != kind(peer, key))) continue;
        if (*tree == schema && kind(live, key) != RelationKind::Table) continue;
        // Defined alike: the receiver keeps its own record, which its own
        // build wrote (one of an earlier build may not read this build's).
        if (auto why = catalog_refusal(*tree, key, value, *other))
          refuse_one(*tree, key, std::move(*why), out);
        else
          kept[*tree].insert(key);
      }
    // What depends on a refused table: tables whose foreign keys lead to
    // it, views and materialized views that read it, and triggers on it.
    for (bool grew = true; grew;) {
      grew = false;
      std::set<std::string> tables = held[schema];
      for (auto& [child, parent] : refuse_referencing(definitions, tables)) {
        refuse(sql::ascii_lowercase(child), parent_refused_text(child, parent), out);
        grew = true;
      }
      if (refuse_relation_readers(out)) grew = true;
    }
    refuse_triggers_on_refused(out);
  }

  // A new materialized view the receiver could not refresh over its own
  // rows (`text`, its answer to the catalog's commit): refused with what
  // reads it, so that the catalog can go again without them. False when the
  // view is not one of ours still sent (the session cannot go on).
  bool refuse_unrefreshable(const std::string& key, std::string text, std::vector<TableSyncSummary>& out) {
    const std::string matviews(sql::kMatviewsTree);
    if (!live[matviews].contains(key) || refused(key) || kept[matviews].contains(key)) return false;
    refuse(key, std::move(text), out);
    refuse_relation_readers(out);
    refuse_triggers_on_refused(out);
    return true;
  }

  // A new materialized view the receiver judged once its rows came, over
  // the rows the session left, and could not refresh (`text`): it and what
  // reads it left the receiver again. They are refused here too, and the
  // records of theirs that the catalog's patches carried no longer count
  // in `out` (the summaries so far).
  // Tables whose rows alone were refused are on the receiver with what went
  // with the catalog over them: only what reads the view goes.
  void refuse_judged(const std::string& key, std::string text, std::vector<TableSyncSummary>& out) {
    std::set<std::string>& tables = held[std::string(sql::kSchemaTree)];
    for (const std::string& t : rows_refused_) tables.erase(t);
    const auto before = held;
    std::vector<TableSyncSummary> refusals;
    if (!refuse_unrefreshable(key, text, refusals)) refusals.push_back(TableSyncSummary{display(key), 0, 0, 0, text});
    tables.insert(rows_refused_.begin(), rows_refused_.end());
    for (const auto& [tree, keys] : held) {
      auto was = before.find(tree);
      for (const std::string& k : keys) {
        if ((was != before.end() && was->second.contains(k)) || !live[tree].contains(k) || kept[tree].contains(k))
          continue;
        for (TableSyncSummary& s : out)
          if (s.name == tree && s.refused.empty() && s.applied > 0) {
            --s.applied;
            break;
          }
      }
    }
    out.insert(out.end(), refusals.begin(), refusals.end());
  }

  // Rows of `table` the receiver refused. Nothing that reads it is refused
  // for that: a materialized view the receiver holds alike is its own (its
  // rows never travel, and its query keeps reading the receiver's rows), and
  // one new to the receiver went with the catalog, refreshed there over the
  // receiver's own rows, so its rows go; what reads either works there.
  void note_rows_refused(const std::string& table) {
    held[std::string(sql::kSchemaTree)].insert(sql::ascii_lowercase(table));
    rows_refused_.insert(sql::ascii_lowercase(table));
  }

  // Whether any record of `tree` is sent: one that is there, neither held
  // back nor kept by the receiver.
  bool sends_any(const std::string& tree) {
    const std::set<std::string>& withheld = *held_in(tree);
    for (const auto& [key, _] : live[tree])
      if (!withheld.contains(key)) return true;
    return false;
  }

  // The keys of `tree` whose records are not sent: those held back and
  // those the receiver keeps as its own.
  const std::set<std::string>* held_in(const std::string& tree) {
    std::set<std::string>& out = withheld_[tree];
    out = held[tree];
    out.insert(kept[tree].begin(), kept[tree].end());
    return &out;
  }

 private:
  static const std::vector<std::uint8_t>* find(const std::map<std::string, Records, std::less<>>& side,
                                               std::string_view tree, const std::string& key) {
    auto t = side.find(tree);
    if (t == side.end()) return nullptr;
    auto r = t->second.find(key);
    return r == t->second.end() ? nullptr : &r->second;
  }
  const std::vector<std::uint8_t>* theirs(std::string_view tree, const std::string& key) const {
    return find(peer, tree, key);
  }
  static std::optional<RelationKind> kind(const std::map<std::string, Records, std::less<>>& side,
                                          const std::string& key) {
    if (find(side, sql::kMatviewsTree, key)) return RelationKind::MaterializedView;
    if (find(side, sql::kSchemaTree, key)) return RelationKind::Table;
    if (find(side, sql::kViewsTree, key)) return RelationKind::View;
    return std::nullopt;
  }
  bool refused(const std::string& key) {
    return held[std::string(sql::kSchemaTree)].contains(key) || held[std::string(sql::kViewsTree)].contains(key) ||
           held[std::string(sql::kMatviewsTree)].contains(key);
  }
  // A table's name as written, else the catalog key.
  std::string display(const std::string& key) const {
    auto def = definitions.find(key);
    return def == definitions.end() ? key : def->second.name();
  }
  // The refused relation a view, materialized view or trigger body (its
  // record in `tree`) reads or writes, directly or through the sender's
  // views. A trigger's name is no relation's: a trigger named like the
  // table it writes still finds that table.
  std::optional<std::string> refused_source(std::string_view tree, const std::string& key,
                                            const std::vector<std::uint8_t>& record) {
    std::set<std::string> seen;
    if (tree != sql::kTriggersTree) seen.insert(key);
    std::vector<const std::set<std::string>*> pending{&reads_of(tree, key, record)};
    while (!pending.empty()) {
      const std::set<std::string>& words = *pending.back();
      pending.pop_back();
      for (const std::string& w : words) {
        if (!seen.insert(w).second) continue;
        if (refused(w)) return w;
        if (const auto* view = find(live, sql::kViewsTree, w))
          pending.push_back(&reads_of(sql::kViewsTree, w, *view));
      }
    }
    return std::nullopt;
  }
  // The relations the query of the sender's view or materialized view `key`,
  // or its trigger's body, reads or writes (none when its record does not
  // decode), read once for the session: the readers of refused relations are
  // looked for again after each refusal.
  const std::set<std::string>& reads_of(std::string_view tree, const std::string& key,
                                        const std::vector<std::uint8_t>& record) {
    auto [at, fresh] = reads_[std::string(tree)].try_emplace(key);
    if (fresh) {
      if (auto reads = definition_reads(tree, record)) at->second = std::move(*reads);
    }
    return at->second;
  }
  // Refuses the materialized views that read a refused relation (their
  // rows were made from the sender's rows); true when there was one.
  bool refuse_matview_readers(std::vector<TableSyncSummary>& out) {
    bool any = false;
    for (const auto& [key, value] : live[std::string(sql::kMatviewsTree)]) {
      if (refused(key)) continue;
      if (auto source = refused_source(sql::kMatviewsTree, key, value)) {
        refuse(key,
               matview_source_refused_text(key, display(*source),
                                           kind(peer, key) == RelationKind::MaterializedView),
               out);
        any = true;
      }
    }
    return any;
  }
  // Refuses the views the receiver lacks that read a refused relation: on
  // the receiver they would read what the sync did not bring. A view the
  // receiver holds already is its own (a differing one is refused as such).
  bool refuse_view_readers(std::vector<TableSyncSummary>& out) {
    bool any = false;
    const std::string views(sql::kViewsTree);
    for (const auto& [key, value] : live[views]) {
      if (refused(key) || theirs(views, key)) continue;
      if (auto source = refused_source(views, key, value)) {
        refuse(key, view_source_refused_text(key, display(*source)), out);
        any = true;
      }
    }
    return any;
  }
  // Both, until no more is refused; true when one was.
  bool refuse_relation_readers(std::vector<TableSyncSummary>& out) {
    bool any = false;
    for (bool grew = true; grew;) {
      grew = refuse_matview_readers(out);
      grew = refuse_view_readers(out) || grew;
      any = any || grew;
    }
    return any;
  }
  // Triggers the receiver lacks on refused tables and views, or whose body
  // reads or writes a refused relation: there they would fail, or act on
  // what the sync did not bring, each time they fire.
  void refuse_triggers_on_refused(std::vector<TableSyncSummary>& out) {
    const std::string triggers(sql::kTriggersTree);
    for (const auto& [key, value] : live[triggers]) {
      if (held[triggers].contains(key) || theirs(triggers, key)) continue;
      if (auto table = trigger_table_key(value); table && refused(*table))
        refuse_one(triggers, key, trigger_held_text(key, display(*table)), out);
      else if (auto source = refused_source(triggers, key, value))
        refuse_one(triggers, key, trigger_source_refused_text(key, display(*source)), out);
    }
  }
  // Holds back every record of the relation `key` (a table, view or
  // materialized view) and its rows.
  void refuse(const std::string& key, std::string why, std::vector<TableSyncSummary>& out) {
    for (std::string_view tree : {sql::kSchemaTree, sql::kViewsTree, sql::kMatviewsTree})
      if (find(live, tree, key)) held[std::string(tree)].insert(key);
    if (find(live, sql::kSchemaTree, key)) refused_trees.insert(display(key));
    out.push_back(TableSyncSummary{display(key), 0, 0, 0, std::move(why)});
  }
  void refuse_one(const std::string& tree, const std::string& key, std::string why,
                  std::vector<TableSyncSummary>& out) {
    if (tree == sql::kTriggersTree) {
      held[tree].insert(key);
      out.push_back(TableSyncSummary{.name = key, .refused = std::move(why), .trigger = true});
      return;
    }
    refuse(key, std::move(why), out);
  }

  std::map<std::string, std::map<std::string, std::set<std::string>, std::less<>>, std::less<>> reads_;  // per tree
  std::map<std::string, std::set<std::string>, std::less<>> withheld_;  // per tree: held or kept
  std::set<std::string> rows_refused_;  // tables whose rows the receiver refused
};

// Rows the receiver refused (`is_row_refusal`): listed with the refusal, and
// the tables of a reference cycle listed since `cycle_from` (written in the
// same transaction, so not written either) become refusals too. Returns the
// refused table's name.
std::string record_row_refusal(std::vector<TableSyncSummary>& summaries, std::optional<std::size_t>& cycle_from,
                               std::string text) {
  std::string table = row_refusal_table(text);
  std::vector<TableSyncSummary> undone;
  if (cycle_from) {
    undone.assign(summaries.begin() + static_cast<std::ptrdiff_t>(*cycle_from), summaries.end());
    summaries.resize(*cycle_from);
    cycle_from.reset();
  }
  summaries.push_back(TableSyncSummary{table, 0, 0, 0, std::move(text)});
  for (const TableSyncSummary& s : undone)
    if (s.name != table) summaries.push_back(TableSyncSummary{s.name, 0, 0, 0, cycle_refused_text(s.name, table)});
  return table;
}

// Passes entries on to the patch, except the catalog records of refused
// tables; notes in `sent` the keys of the records it passes on (not those
// of deleted ones).
class HeldBackRecords final : public EntrySink {
 public:
  HeldBackRecords(EntrySink& next, const std::set<std::string>* held, std::set<std::string>* sent)
      : next_(next), held_(held), sent_(sent) {}
  core::DbStatus put(std::span<const std::uint8_t> key, std::uint8_t value_type,
                     std::span<const std::uint8_t> value) override {
    std::string name(key.begin(), key.end());
    if (held_ && held_->contains(name)) return {};
    if (sent_ && value_type != 2) sent_->insert(std::move(name));
    return next_.put(key, value_type, value);
  }

 private:
  EntrySink& next_;
  const std::set<std::string>* held_;
  std::set<std::string>* sent_;
};

class Responder {
 public:
  Responder(database::DatabaseCore& db, SyncTransport& t) : db_(db), t_(t) {}

  SyncResult<std::vector<TableSyncSummary>> run() {
    auto first = t_.recv();
    if (!first) return std::unexpected(first.error());
    if (first->is<SyncMessage::Done>()) {
      t_.shutdown();
      return summaries_;
    }
    if (auto* e = first->get_if<SyncMessage::Error>()) return sync_fail(SyncError::remote(std::move(e->message)));
    const auto* req = first->get_if<SyncMessage::TableListRequest>();
    if (!req) return sync_fail(SyncError::unexpected_message("TableListRequest", first->kind_name()));
    if (req->crdt_aware) {
      send_error_text(t_, "peers use different CRDT modes");
      return sync_fail(SyncError::handshake("peer uses a different CRDT mode"));
    }
    if (auto ok = advertise(); !ok) return std::unexpected(ok.error());
    for (;;) {
      // A patch is read and applied in place in the frame that carried it.
      auto frame = t_.recv_frame();
      if (!frame) return std::unexpected(frame.error());
      SyncResult<bool> step = false;
      if (auto payload = patch_payload(*frame)) {
        step = apply(*payload);
      } else {
        auto m = decode_message(*frame);
        if (!m) return sync_fail(SyncError::protocol(m.error()));
        step = handle(std::move(*m));
      }
      if (!step) return std::unexpected(step.error());
      if (*step) return summaries_;
    }
  }

 private:
  SyncStatus advertise() {
    auto list = list_sync_tables(db_);
    if (!list) return report(t_, list.error());
    if (const SyncTable* r = first_reserved_table(list->tables)) return refuse(t_, reserved_table_text(r->name));
    expected_ = list->generation;
    // What an unfinished earlier session left waiting here is this
    // session's to judge, as that session would have judged it.
    if (auto ok = applier_.load_waiting(); !ok) return report(t_, ok.error());
    std::vector<TableInfo> infos;
    for (const SyncTable& s : list->tables) infos.push_back(TableInfo{s.name, s.root_page, s.root_hash});
    std::sort(infos.begin(), infos.end(), [](const TableInfo& a, const TableInfo& b) { return a.name < b.name; });
    if (auto bad = check_advertised_tables(infos)) return refuse(t_, *bad);
    advertised_ = table_map(std::move(list->tables));
    return t_.send(SyncMessage::TableListResponse{std::move(infos)});
  }

  // The advertised table a digest or entries request may read, or the text
  // that refuses the request.
  std::variant<SyncTable*, std::string> request_table(const std::vector<std::uint32_t>& ids, const char* what) {
    if (!active_) return fmt::format("{} request outside a table sync", what);
    auto it = advertised_.find(*active_);
    if (it == advertised_.end()) return not_advertised_text(*active_);
    if (ids.size() != 1 || ids[0] == core::kNoPage) return fmt::format("{} request must contain exactly one page", what);
    return &it->second;
  }

  // True when the session ended.
  SyncResult<bool> handle(SyncMessage m) {
    if (m.is<SyncMessage::DigestRequest>() || m.is<SyncMessage::EntriesRequest>()) scope_asked_ = true;
    if (refusal_ && (m.is<SyncMessage::DigestRequest>() || m.is<SyncMessage::EntriesRequest>()))
      return answer_error(*std::exchange(refusal_, std::nullopt));
    if (auto* r = m.get_if<SyncMessage::DigestRequest>()) {
      auto table = request_table(r->page_ids, "digest");
      if (auto* text = std::get_if<std::string>(&table)) return answer_error(*text);
      auto d = page_digest(*std::get<SyncTable*>(table), r->page_ids[0]);
      if (!d) return answer_error(db_error_text(d.error()));
      return answer(SyncMessage::DigestResponse{{std::move(*d)}});
    }
    if (auto* r = m.get_if<SyncMessage::EntriesRequest>()) {
      auto table = request_table(r->page_ids, "entries");
      if (auto* text = std::get_if<std::string>(&table)) return answer_error(*text);
      scope_fetched_.push_back(r->page_ids[0]);
      auto frame = leaf_entries_frame(*std::get<SyncTable*>(table), r->page_ids[0]);
      if (!frame) return answer_error(db_error_text(frame.error()));
      if (auto ok = t_.send_frame(*frame); !ok) return std::unexpected(ok.error());
      return false;
    }
    if (auto* p = m.get_if<SyncMessage::PatchData>()) return apply(p->bytes);
    if (auto* b = m.get_if<SyncMessage::TableSyncBegin>()) {
      if (active_) return answer_error("nested table sync scope");
      if (applier_.pending() && !applier_.joins(b->name))
        if (auto ok = close_cycle(); !ok) return std::unexpected(ok.error());
      if (is_reserved_table_name(b->name)) return answer_error("reserved tables cannot be synchronized directly");
      if (b->root_page == core::kNoPage && !advertised_.contains(b->name))
        return answer_error("table was advertised by neither peer");
      // A table only this side holds: a sync never drops one, it stays.
      if (b->root_page == core::kNoPage && !is_catalog_tree(b->name) && !finished_)
        summaries_.push_back(TableSyncSummary{.name = b->name, .receiver_only = true});
      active_ = b->name;
      scope_names_root_ = b->root_page != core::kNoPage;
      scope_names_trigger_ = b->root_hash == kTriggerScopeHash;
      sender_names_ = sender_names_ || b->root_hash == kNamingSenderHash;
      scope_asked_ = false;
      scope_fetched_.clear();
      return false;
    }
    if (auto* e = m.get_if<SyncMessage::TableSyncEnd>()) {
      if (!active_ || e->name != *active_) return answer_error("table sync end does not match the active table");
      // A scope with a root page that asked for nothing: the sender held
      // the relation back (it names it so that this side lists it too).
      if (scope_names_root_ && !scope_asked_) note_sender_refusal(*active_, scope_names_trigger_);
      active_.reset();
      return false;
    }
    if (m.is<SyncMessage::Done>()) {
      if (active_) return sync_fail(SyncError::unexpected_message("TableSyncEnd", "Done"));
      if (!finished_)
        if (auto ok = finish(); !ok) return std::unexpected(ok.error());
      t_.shutdown();
      return true;
    }
    if (auto* e = m.get_if<SyncMessage::Error>()) return sync_fail(SyncError::remote(std::move(e->message)));
    if (auto* sent = m.get_if<SyncMessage::EntriesResponse>(); sent && !active_ && !finished_)
      return verdict(sent->entries);
    return answer_error(kUnexpectedInSync);
  }

  // The session's last judgements, once every table came: the pending group
  // commits, what still waits is judged, and what the session brought that
  // reads what it left out goes again.
  SyncStatus finish() {
    if (applier_.pending())
      if (auto ok = close_cycle(); !ok) return ok;
    if (auto ok = leave_out_readers(); !ok) return ok;
    finished_ = true;
    return {};
  }

  // The initiator's half of the verdict exchange, after its last table: its
  // own refusals (what it held back, with its reasons). This side finishes
  // the session as at `Done` and answers with the whole summary, the
  // sender's refusals first, which both sides then print: what landed is
  // decided here, once.
  SyncResult<bool> verdict(const std::vector<DiffEntry>& entries) {
    auto theirs = summaries_of(entries);
    if (!theirs) return refuse(t_, "the sender's summary does not read");
    std::vector<TableSyncSummary> out;
    for (TableSyncSummary& s : *theirs) {
      if (s.refused.empty() || refused_already(s.name, s.trigger)) continue;
      if (!s.trigger) held_by_sender_.insert(sql::ascii_lowercase(s.name));
      out.push_back(std::move(s));
    }
    sender_names_ = true;  // it named them all
    if (auto ok = finish(); !ok) return std::unexpected(ok.error());
    out.insert(out.end(), std::make_move_iterator(summaries_.begin()), std::make_move_iterator(summaries_.end()));
    summaries_ = std::move(out);
    return answer(SyncMessage::EntriesResponse{summary_entries(summaries_)});
  }

  bool refused_already(const std::string& name, bool trigger) const {
    return std::any_of(summaries_.begin(), summaries_.end(), [&](const TableSyncSummary& s) {
      return s.name == name && s.trigger == trigger && !s.refused.empty();
    });
  }

  void note_sender_refusal(const std::string& name, bool trigger) {
    sender_names_ = true;  // of a build that names what it holds back
    if (refused_already(name, trigger)) return;
    // An earlier build may name a definition it sent, once rows it read
    // were refused: its records came in this session, so it landed.
    const std::string key = sql::ascii_lowercase(name);
    if (trigger ? applier_.brought_now(sql::kTriggersTree, key)
                : applier_.brought_now(sql::kViewsTree, key) || applier_.brought_now(sql::kMatviewsTree, key))
      return;
    if (!trigger) held_by_sender_.insert(sql::ascii_lowercase(name));
    summaries_.push_back(TableSyncSummary{
        .name = name, .refused = sender_refused_text(name, trigger, holds(name, trigger)), .trigger = trigger});
  }

  // Once every refusal is known: what the session brought new that reads a
  // relation it left out goes again, whatever the sender held back (a
  // sender of an older build may send a view over a view it refused).
  SyncStatus leave_out_readers() {
    // A new materialized view still waiting to be judged (its rows never
    // came) is judged over the rows the session left.
    auto judged = applier_.judge_waiting(expected_);
    if (!judged) return report(t_, judged.error());
    if (!*judged) return refuse(t_, kStaleTarget);
    expected_ = **judged;
    note_own_refusals();
    std::set<std::string> not_synced = refused_here_;
    if (auto views = views_not_carried(); !views) {
      return report(t_, views.error());
    } else {
      not_synced.insert(views->begin(), views->end());
    }
    auto generation = applier_.leave_out_readers(std::move(not_synced), expected_, held_by_sender_);
    if (!generation) return report(t_, generation.error());
    if (!*generation) return refuse(t_, kStaleTarget);
    expected_ = **generation;
    note_own_refusals();
    return {};
  }

  // This side's views that a sender naming nothing it holds back (a build
  // before naming) may have held back: those its patches of "_views" did
  // not carry. Such a sender may still send a view over one of them, which
  // would read another query here. Its diff skips what this side holds
  // alike, so a view it did not carry is taken as held back only where the
  // diff could have carried it: in a leaf it read entry by entry (the
  // leaves it did not read then had their twins on its side); where it read
  // none, its leaves without a twin went whole, and any view it did not
  // carry counts. Whatever the pages: a view this side holds alike in such
  // a leaf cannot be told from one held back, and is taken as held back.
  core::DbResult<std::set<std::string>> views_not_carried() {
    std::set<std::string> out;
    if (!views_patched_ || sender_names_) return out;
    auto it = advertised_.find(std::string(sql::kViewsTree));
    if (it == advertised_.end()) return out;
    std::vector<DiffEntry> mine;
    if (views_compared_) {
      for (std::uint32_t page : views_fetched_) {
        auto leaf = leaf_entries(it->second, page);
        if (!leaf) return fail(leaf.error());
        mine.insert(mine.end(), std::make_move_iterator(leaf->begin()), std::make_move_iterator(leaf->end()));
      }
    } else {
      auto all = collect_table_entries(it->second, it->second.root_page);
      if (!all) return fail(all.error());
      mine = std::move(*all);
    }
    for (const DiffEntry& e : mine) {
      std::string key(e.key.begin(), e.key.end());
      if (e.value_type != 2 && !views_carried_.contains(key)) out.insert(std::move(key));
    }
    return out;
  }

  // Whether this side holds an object of the name, of its own (not one this
  // session brought): a trigger, or else a table, view or materialized
  // view. One it cannot look up counts as held.
  bool holds(const std::string& name, bool trigger) {
    const std::string key = sql::ascii_lowercase(name);
    if (trigger ? applier_.brought(sql::kTriggersTree, key)
                : applier_.brought(sql::kViewsTree, key) || applier_.brought(sql::kMatviewsTree, key))
      return false;
    return held_before(name, trigger);
  }
  bool held_before(const std::string& name, bool trigger) {
    txn::ReadTxn snap = db_.begin_read();
    const std::string key = sql::ascii_lowercase(name);
    std::vector<std::uint8_t> scratch;
    const std::vector<std::string_view> trees =
        trigger ? std::vector<std::string_view>{sql::kTriggersTree}
                : std::vector<std::string_view>{sql::kSchemaTree, sql::kViewsTree, sql::kMatviewsTree};
    for (std::string_view tree : trees) {
      auto root = snap.table_root_page(tree);
      if (!root) return true;
      if (!*root) continue;
      auto found = snap.get_view(tree, page::as_bytes(key), scratch);
      if (!found || *found) return true;
    }
    return false;
  }

  // The records the last committed group refused, and the new definitions
  // it left out as unworkable here: listed, their records no longer counted as applied, and the rows
  // a sender may still send for such a relation refused.
  void note_own_refusals() {
    for (SqlReconciler::DefinitionRefusal& r : applier_.take_refusals()) {
      if (!r.trigger) refused_here_.insert(r.name);
      // A relation this side alone held that the session then dropped
      // (records taken back) is no longer kept here.
      if (!r.trigger && !r.trees.empty())
        std::erase_if(summaries_, [&](const TableSyncSummary& s) {
          return s.receiver_only && sql::ascii_lowercase(s.name) == r.name;
        });
      if (refused_already(r.name, r.trigger)) continue;
      for (const std::string& tree : r.trees)
        for (TableSyncSummary& s : summaries_)
          if (s.name == tree && s.refused.empty() && s.applied > 0) {
            --s.applied;
            break;
          }
      summaries_.push_back(TableSyncSummary{.name = r.name, .refused = std::move(r.text), .trigger = r.trigger});
    }
  }

  SyncResult<bool> apply(std::span<const std::uint8_t> bytes) {
    scope_asked_ = true;
    if (!active_) return answer_error("patch outside a table sync");
    auto patch = decode_patch_view(bytes);
    if (!patch) return report_patch_failure(std::move(patch.error()), t_);
    if (patch->crdt) {
      send_error_text(t_, "patch CRDT mode differs from the negotiated session");
      return sync_fail(SyncError::handshake("patch uses a different CRDT mode"));
    }
    if (refusal_) return answer_error(*std::exchange(refusal_, std::nullopt));
    // The rows of a relation whose definition this side left out: refused
    // as rows are, so that the sender goes on with the other tables.
    if (refused_here_.contains(sql::ascii_lowercase(*active_))) return answer_error(not_taken_text(*active_));
    if (*active_ == sql::kViewsTree) {
      views_patched_ = true;
      for (const PatchEntryView& e : patch->entries) views_carried_.emplace(e.key.begin(), e.key.end());
      views_fetched_.insert(scope_fetched_.begin(), scope_fetched_.end());
      views_compared_ = views_compared_ || !scope_fetched_.empty();
    }
    auto outcome = applier_.apply(*active_, *patch, expected_);
    if (!outcome) {
      // Rows refused by the checks: nothing of them (nor of the cycle they
      // were written with) was written, and the other tables still sync.
      if (is_catalog_tree(*active_) || !refused_rows(outcome.error())) return report(t_, outcome.error());
      std::string text = outcome.error().text_field();
      record_row_refusal(summaries_, cycle_from_, text);
      return answer_error(std::move(text));
    }
    if (outcome->stale) return refuse(t_, kStaleTarget);
    note_own_refusals();
    expected_ = outcome->generation;
    // A new materialized view its query could not refresh over the rows the
    // session left: it (and what reads it) is left out and listed, and the
    // sender hears of it as of refused rows, so that any build goes on.
    if (outcome->unrefreshable)
      return answer_error(outcome->unrefreshable_view.empty()
                              ? unrefreshable_rows_text(*active_, *outcome->unrefreshable)
                              : not_taken_text(*active_));
    if (applier_.pending() && !cycle_from_) cycle_from_ = summaries_.size();
    summaries_.push_back(TableSyncSummary{*active_, outcome->applied, outcome->kept, outcome->unchanged, {}, false,
                                          outcome->materialized_view});
    return answer(SyncMessage::PatchAck{outcome->applied, outcome->kept, outcome->unchanged});
  }

  static bool refused_rows(const DbError& e) { return e.is(DbError::Kind::Sync) && is_row_refusal(e.text_field()); }

  // The patches of the pending group (the catalog trees', or a reference
  // cycle's tables) are checked and committed together; a failure is told
  // to the peer and ends the session, with nothing of them written.
  // A refusal of their rows answers the peer's next request (its check of
  // the group), and the session goes on.
  SyncStatus close_cycle() {
    auto generation = applier_.close();
    if (!generation) {
      const DbError& e = generation.error();
      const bool sync_text = e.is(DbError::Kind::Sync);
      if (sync_text && unrefreshable_matview(e.text_field())) {
        // The catalog's patches are undone; the sender sends them again
        // without the view.
        refusal_ = e.text_field();
        summaries_.resize(cycle_from_.value_or(summaries_.size()));
        cycle_from_.reset();
        summaries_.push_back(TableSyncSummary{*unrefreshable_matview(*refusal_), 0, 0, 0, *refusal_});
        return {};
      }
      if (!refused_rows(e)) return report(t_, e);
      refusal_ = e.text_field();
      record_row_refusal(summaries_, cycle_from_, *refusal_);
      return {};
    }
    cycle_from_.reset();
    expected_ = *generation;
    note_own_refusals();
    return {};
  }

  SyncResult<bool> answer(SyncMessage m) {
    if (auto ok = t_.send(m); !ok) return std::unexpected(ok.error());
    return false;
  }
  // Protocol misuse is answered and the responder keeps serving.
  SyncResult<bool> answer_error(std::string text) { return answer(SyncMessage::Error{std::move(text)}); }

  database::DatabaseCore& db_;
  SyncTransport& t_;
  std::map<std::string, SyncTable> advertised_;
  std::uint64_t expected_ = 0;
  std::optional<std::string> active_;
  std::vector<TableSyncSummary> summaries_;
  SessionApplier applier_{db_};
  std::optional<std::size_t> cycle_from_;  // the summaries of the pending cycle start here
  std::optional<std::string> refusal_;     // a cycle's refusal, the answer to the next request
  bool scope_names_root_ = false;          // the active scope's sender holds the relation
  bool scope_names_trigger_ = false;       // the active scope names a trigger
  std::set<std::string> refused_here_;     // relations whose new definitions this side left out
  std::set<std::string> held_by_sender_;   // relations the sender named as held back
  bool views_patched_ = false;             // a patch of "_views" came
  std::set<std::string> views_carried_;    // the keys those patches carried
  std::set<std::uint32_t> views_fetched_;  // this side's leaves the sender read in those scopes
  bool views_compared_ = false;            // it read some there, comparing entry by entry
  std::vector<std::uint32_t> scope_fetched_;  // the leaves read in the active scope
  bool sender_names_ = false;              // the sender names what it holds back (says so, or named one)
  bool scope_asked_ = false;               // the active scope asked for a digest, entries or a patch
  bool finished_ = false;                  // the session's last judgements are made
};

}  // namespace

core::DbResult<std::uint64_t> load_or_create_node_id(database::DatabaseCore& db) {
  const auto key = page::as_bytes(txn::kNodeIdKey);
  {
    txn::ReadTxn snap = db.begin_read();
    if (core::cancelled(snap.cancel.get())) return fail(DbError::interrupted());
    auto found = get_from_root(snap, snap.committed().root_page, key);
    if (!found) return fail(found.error());
    if (*found) return node_id_of(**found);
  }
  // Looked up again inside the single write transaction: of two first uses,
  // the later one finds the id the earlier one stored.
  auto txn = db.begin_write();
  if (!txn) return fail(txn.error());
  if (auto ok = (*txn)->entry_check(); !ok) return fail(ok.error());
  auto leaf = (*txn)->find_leaf((*txn)->default_tree.root, key);
  if (!leaf) return fail(leaf.error());
  auto hit = buffer::leaf_lookup_in_page((*txn)->pages, *leaf, key, std::nullopt);
  if (!hit) return fail(hit.error());
  std::optional<txn::FoundValue> found;
  if (*hit) found = txn::FoundValue{(*hit)->value_type, {(*hit)->value.begin(), (*hit)->value.end()}};
  auto value = txn::read_leaf_value(**txn, std::move(found));
  if (!value) return fail(value.error());
  if (*value) return node_id_of(**value);

  std::uint8_t id[8];
  crypto::random_bytes(id);
  if (auto ok = (*txn)->store_node_id(id); !ok) return fail(ok.error());
  if (auto c = txn::WriteTxn::commit(std::move(*txn)); !c) return fail(c.error());
  return get_u64_be(id);
}

core::DbResult<std::vector<TableSyncSummary>> serve_sync_session(database::DatabaseCore& db, io::UniqueFd socket,
                                                                 const crypto::Key32& key) {
  // The socket closes with `socket` (or with the transport) on every return.
  auto id = load_or_create_node_id(db);
  if (auto ok = configure_sync_socket(socket.get()); !ok) return fail(db_error_from_sync_error(std::move(ok.error())));
  auto transport = NoiseTransport::handshake_responder(std::move(socket), key);
  if (!id) {
    // Told to the peer, which would otherwise see only a closed connection
    // and take it for a wrong key: after its first message, so that closing
    // cannot reset the connection before it reads the answer.
    if (transport) {
      (void)(*transport)->recv();
      send_error_text(**transport, db_error_text(id.error()));
      (*transport)->shutdown();
    }
    return fail(id.error());
  }
  if (!transport) return fail(db_error_from_sync_error(std::move(transport.error())));
  auto result = Responder(db, **transport).run();
  if (!result) return fail(db_error_from_sync_error(std::move(result.error())));
  return std::move(*result);
}

SyncResult<std::vector<TableSyncSummary>> run_sync_initiator(database::DatabaseCore& db, SyncTransport& t,
                                                             std::uint64_t node_id) {
  std::vector<TableSyncSummary> summaries;
  if (auto ok = run_sync_initiator(db, t, node_id, summaries); !ok) return std::unexpected(ok.error());
  return summaries;
}

SyncStatus run_sync_initiator(database::DatabaseCore& db, SyncTransport& t, std::uint64_t node_id,
                              std::vector<TableSyncSummary>& summaries) {
  if (auto ok = t.send(SyncMessage::TableListRequest{false}); !ok) return std::unexpected(ok.error());
  auto reply = t.recv();
  if (!reply) return std::unexpected(reply.error());
  if (auto* e = reply->get_if<SyncMessage::Error>()) return sync_fail(SyncError::remote(std::move(e->message)));
  auto* listed = reply->get_if<SyncMessage::TableListResponse>();
  if (!listed) return sync_fail(SyncError::unexpected_message("TableListResponse", reply->kind_name()));
  if (auto bad = check_advertised_tables(listed->tables)) return refuse(t, *bad);
  // What an unfinished earlier session left waiting here is judged first,
  // over this side's rows, before anything of this side is read.
  {
    SessionApplier waiting(db, true);
    if (auto ok = waiting.load_waiting(); !ok) return report(t, ok.error());
    if (waiting.has_waiting()) {
      auto judged = waiting.judge_waiting(db.manager()->generation());
      if (!judged) return report(t, judged.error());
      if (!*judged) return refuse(t, "the database changed while what an earlier sync left waiting was judged");
      for (SqlReconciler::DefinitionRefusal& r : waiting.take_refusals())
        summaries.push_back(TableSyncSummary{.name = r.name, .refused = std::move(r.text), .trigger = r.trigger});
    }
  }
  auto local_list = list_sync_tables(db);
  if (!local_list) return report(t, local_list.error());
  if (const SyncTable* r = first_reserved_table(local_list->tables)) return refuse(t, reserved_table_text(r->name));

  std::map<std::string, SyncTable> local = table_map(std::move(local_list->tables));
  const std::map<std::string, TableInfo> remote = advertised_map(std::move(listed->tables));
  auto catalog = SenderCatalog::read(local);
  if (!catalog) return report(t, catalog.error());
  auto same = [](const SyncTable* mine, const TableInfo* theirs) {
    return mine && theirs && mine->root_hash == theirs->root_hash && !page::is_zero_digest(mine->root_hash.data());
  };
  auto begin_scope = [&](const std::string& name, const SyncTable* mine) {
    return t.send(SyncMessage::TableSyncBegin{name, mine ? mine->root_page : core::kNoPage,
                                              mine ? mine->root_hash : RootHash{}});
  };
  auto find_local = [&](const std::string& name) -> SyncTable* {
    auto l = local.find(name);
    return l == local.end() ? nullptr : &l->second;
  };
  auto find_remote = [&](const std::string& name) -> const TableInfo* {
    auto r = remote.find(name);
    return r == remote.end() ? nullptr : &r->second;
  };

  // The receiver's catalog is read whole before anything of it changes:
  // what is refused depends on all of its trees (a table arriving under a
  // view's name, a materialized view over a refused table).
  for (std::string_view tree_name : sql::kCatalogTrees) {
    const std::string tree(tree_name);
    SyncTable* mine = find_local(tree);
    const TableInfo* theirs = find_remote(tree);
    if (!theirs) continue;
    if (same(mine, theirs)) {
      catalog->peer_same(tree);
      continue;
    }
    if (auto ok = t.send(SyncMessage::TableSyncBegin{tree, mine ? mine->root_page : core::kNoPage, kNamingSenderHash});
        !ok)
      return std::unexpected(ok.error());
    auto peer = fetch_peer_table(t, theirs->root_page);
    if (!peer) return report(t, peer.error());
    catalog->set_peer(tree, *peer);
    if (auto ok = t.send(SyncMessage::TableSyncEnd{tree}); !ok) return std::unexpected(ok.error());
  }
  catalog->compare(summaries);
  // The refusals so far are this side's own; the receiver hears them with
  // their reasons in the verdict exchange.
  const std::size_t own_refusals = summaries.size();

  // The receiver writes some patches together and commits them at once: the
  // catalog trees', and those of the tables of one foreign-key cycle. Its
  // PatchAck of such a patch only says the rows were written; once the last
  // of a group went, a request it must answer tells whether it committed
  // them. Until then they are not listed as applied.
  constexpr std::size_t kCatalogGroup = 0;
  std::map<std::string, std::size_t> group_of;  // name -> its group
  for (std::string_view tree : sql::kCatalogTrees) group_of.emplace(std::string(tree), kCatalogGroup);
  {
    std::vector<const sql::TableSchema*> tables;
    for (const auto& [key, def] : catalog->definitions) tables.push_back(&def);
    std::size_t next = kCatalogGroup + 1;
    for (const std::vector<std::string>& group : reference_groups(tables)) {
      if (group.size() < 2) continue;
      for (const std::string& key : group) group_of[catalog->definitions.at(key).name()] = next;
      ++next;
    }
  }
  std::optional<std::size_t> open_group;  // the group whose commit is not confirmed yet
  std::optional<std::size_t> cycle_from;  // its summaries start here
  // Rows the receiver refused: listed, and what reads them held back. The
  // session goes on with the other tables.
  auto refused_rows = [&](const SyncError& e) -> bool {
    const std::string* text = e.is(SyncError::Kind::Remote) ? e.message() : nullptr;
    if (!text || !is_row_refusal(*text)) return false;
    catalog->note_rows_refused(record_row_refusal(summaries, cycle_from, *text));
    return true;
  };
  // A new materialized view the receiver could not refresh: nothing of the
  // catalog's patches was written; the view (with what reads it) is refused
  // and the catalog goes again without it.
  bool resend_catalog = false;
  auto unrefreshable = [&](const SyncError& e) -> bool {
    const std::string* text = e.is(SyncError::Kind::Remote) ? e.message() : nullptr;
    const std::optional<std::string> view = text ? unrefreshable_matview(*text) : std::nullopt;
    if (!view || open_group != kCatalogGroup) return false;
    const std::size_t from = cycle_from.value_or(summaries.size());
    std::vector<TableSyncSummary> refusals;
    if (!catalog->refuse_unrefreshable(sql::ascii_lowercase(*view), *text, refusals)) return false;
    summaries.resize(from);
    summaries.insert(summaries.end(), refusals.begin(), refusals.end());
    resend_catalog = true;
    return true;
  };
  // The rows of a new materialized view that the receiver, judging it over
  // the rows the session left, could not refresh: refused with what reads it.
  auto judged_unrefreshable = [&](const std::string& name, const SyncError& e) -> bool {
    const std::string* text = e.is(SyncError::Kind::Remote) ? e.message() : nullptr;
    std::optional<std::string> refusal = text ? unrefreshable_from_rows(*text) : std::nullopt;
    if (!refusal) return false;
    catalog->refuse_judged(sql::ascii_lowercase(name), std::move(*refusal), summaries);
    return true;
  };
  // The confirmation: a digest request on "_schema" in a scope of its own,
  // which closes the receiver's group. It answers with the digest once the
  // group committed, or with the refusal of its rows; a receiver that did
  // not advertise "_schema" (it had no catalog when the session began)
  // answers that, after the commit. Any other answer (or none) is a failure,
  // and the group's tables stay unlisted.
  auto confirm_group = [&]() -> SyncStatus {
    const std::string schema(sql::kSchemaTree);
    const TableInfo* anchor = find_remote(schema);
    const SyncTable* mine = find_local(schema);
    if (auto ok = begin_scope(schema, mine); !ok) return std::unexpected(ok.error());
    const std::uint32_t page = anchor ? anchor->root_page : mine ? mine->root_page : 0;
    if (auto ok = t.send(SyncMessage::DigestRequest{{page}}); !ok) return std::unexpected(ok.error());
    auto answer = t.recv();
    if (!answer) return std::unexpected(answer.error());
    if (auto* e = answer->get_if<SyncMessage::Error>()) {
      const bool committed = !anchor && e->message == not_advertised_text(schema);
      SyncError remote_error = SyncError::remote(std::move(e->message));
      if (!committed && !refused_rows(remote_error) && !unrefreshable(remote_error))
        return sync_fail(std::move(remote_error));
    } else if (!answer->is<SyncMessage::DigestResponse>()) {
      return sync_fail(SyncError::unexpected_message("DigestResponse", answer->kind_name()));
    }
    cycle_from.reset();
    open_group.reset();
    if (auto ok = t.send(SyncMessage::TableSyncEnd{schema}); !ok) return std::unexpected(ok.error());
    return {};
  };

  std::set<std::string> matviews;
  for (const auto& [key, _] : catalog->live[std::string(sql::kMatviewsTree)]) matviews.insert(key);
  // Per catalog tree other than "_schema": the keys of the records sent.
  std::map<std::string, std::set<std::string>> definitions_sent;
  auto send_table = [&](const std::string& name) -> SyncStatus {
    auto in = group_of.find(name);
    const std::optional<std::size_t> group =
        in == group_of.end() ? std::nullopt : std::optional<std::size_t>(in->second);
    if (cycle_from && group != open_group)
      if (auto ok = confirm_group(); !ok) return ok;
    if (catalog->refused_trees.contains(name)) return {};
    SyncTable* mine = find_local(name);
    const TableInfo* theirs = find_remote(name);
    const bool catalog_tree = is_catalog_tree(name);
    if (!mine && theirs && !catalog_tree) summaries.push_back(TableSyncSummary{name, 0, 0, 0, {}, true});
    if (same(mine, theirs)) return {};
    // A materialized view's rows are made on the receiver, by its own
    // query over its own tables, whenever a sync changes what it reads:
    // they travel only to a receiver that lacks the view (where a
    // responder of the build before the catalog was compared keeps them
    // as they came).
    const bool matview = matviews.contains(sql::ascii_lowercase(name));
    if (mine && theirs && matview) return {};
    // A catalog tree the receiver lacks whose every record is held back (or
    // deleted) brings nothing: no scope, no empty tree made there.
    if (catalog_tree && mine && !theirs && !catalog->sends_any(name)) return {};
    if (auto ok = begin_scope(name, mine); !ok) return std::unexpected(ok.error());
    if (mine) {
      // A table the peer lacks travels whole, even empty: the peer creates
      // it. The entries go straight into the patch message, less the
      // catalog records held back.
      PatchWriter patch(node_id);
      HeldBackRecords sink(patch, catalog_tree ? catalog->held_in(name) : nullptr,
                           catalog_tree && name != sql::kSchemaTree ? &definitions_sent[name] : nullptr);
      core::DbStatus walked;
      if (theirs) {
        auto diff = diff_table(*mine, theirs->root_page, theirs->root_hash, t, sink);
        if (!diff) walked = fail(diff.error());
      } else {
        walked = collect_table_entries(*mine, mine->root_page, sink);
      }
      if (!walked) return report(t, walked.error());
      if (!theirs || patch.count() > 0) {
        auto frame = patch.finish();
        if (!frame) return report(t, frame.error());
        auto ack = send_patch_frame(t, *frame);
        if (!ack) {
          const bool refused =
              !catalog_tree && ((matview && judged_unrefreshable(name, ack.error())) || refused_rows(ack.error()));
          if (!refused) return std::unexpected(ack.error());
        } else {
          if (group && !cycle_from) {
            cycle_from = summaries.size();
            open_group = group;
          }
          summaries.push_back(TableSyncSummary{name, ack->applied, ack->kept, ack->unchanged, {}, false, matview});
        }
      }
    }
    if (auto ok = t.send(SyncMessage::TableSyncEnd{name}); !ok) return std::unexpected(ok.error());
    return {};
  };
  auto send_tables = [&]() -> SyncStatus {
    const std::vector<std::string> order =
        sync_table_order(union_table_names(local, remote), catalog->definitions,
                         matviews_in_reading_order(catalog->live[std::string(sql::kViewsTree)],
                                                   catalog->live[std::string(sql::kMatviewsTree)]));
    const auto tables =
        std::find_if(order.begin(), order.end(), [](const std::string& n) { return !is_catalog_tree(n); });
    // The catalog trees first, confirmed on their own; again without a new
    // materialized view the receiver could not refresh (each round refuses
    // one more, so this ends).
    do {
      resend_catalog = false;
      for (auto name = order.begin(); name != tables; ++name)
        if (auto ok = send_table(*name); !ok) return ok;
      if (cycle_from)
        if (auto ok = confirm_group(); !ok) return ok;
    } while (resend_catalog);
    for (auto name = tables; name != order.end(); ++name)
      if (auto ok = send_table(*name); !ok) return ok;
    if (cycle_from) return confirm_group();
    return {};
  };
  if (auto ok = send_tables(); !ok) {
    // Patches whose commit was not confirmed are not reported as applied.
    if (cycle_from) summaries.resize(*cycle_from);
    return ok;
  }
  // The verdict: this side's own refusals go to the receiver, which
  // finishes the session and answers with the whole summary; both sides
  // print that. A receiver of a build before it answers as to any message
  // it does not expect, and this side then names what it held back.
  const std::vector<TableSyncSummary> own(summaries.begin(),
                                          summaries.begin() + static_cast<std::ptrdiff_t>(own_refusals));
  if (auto ok = t.send(SyncMessage::EntriesResponse{summary_entries(own)}); !ok) return std::unexpected(ok.error());
  auto answer = t.recv();
  if (!answer) return std::unexpected(answer.error());
  if (auto* v = answer->get_if<SyncMessage::EntriesResponse>()) {
    auto verdict = summaries_of(v->entries);
    if (!verdict) return refuse(t, "the receiver's summary does not read");
    summaries = std::move(*verdict);
    if (auto ok = t.send(SyncMessage::Done{}); !ok) return std::unexpected(ok.error());
    t.shutdown();
    return {};
  }
  auto* e = answer->get_if<SyncMessage::Error>();
  if (!e) return sync_fail(SyncError::unexpected_message("EntriesResponse", answer->kind_name()));
  if (e->message != kUnexpectedInSync) return sync_fail(SyncError::remote(std::move(e->message)));
  // What the sender held back, named to the receiver by scopes that ask
  // for nothing (a scope of a table both hold always asks for its digest;
  // one the receiver alone holds carries no root page), so that its summary
  // lists them too. Responders that do not look for this end such scopes
  // as they do any other.
  std::set<std::pair<std::string, bool>> named;
  for (const TableSyncSummary& s : summaries) {
    if (s.refused.empty() || is_reserved_table_name(s.name) || !named.emplace(s.name, s.trigger).second) continue;
    const SyncTable* mine = find_local(s.name);
    const std::uint32_t root = mine ? mine->root_page : 0;
    const RootHash hash = s.trigger ? kTriggerScopeHash : mine ? mine->root_hash : RootHash{};
    if (auto ok = t.send(SyncMessage::TableSyncBegin{s.name, root, hash}); !ok) return std::unexpected(ok.error());
    if (auto ok = t.send(SyncMessage::TableSyncEnd{s.name}); !ok) return std::unexpected(ok.error());
  }
  // Such a receiver may leave out a definition after taking its record:
  // what this side sent is not confirmed, and is listed so (not
  // named to the receiver, which did not refuse it).
  for (const auto& [tree, keys] : definitions_sent)
    for (const std::string& key : keys) {
      const bool trigger = tree == sql::kTriggersTree;
      if (std::none_of(summaries.begin(), summaries.end(), [&](const TableSyncSummary& s) {
            return !s.refused.empty() && s.trigger == trigger && sql::ascii_lowercase(s.name) == key;
          }))
        summaries.push_back(
            TableSyncSummary{.name = key, .refused = unconfirmed_definition_text(tree, key), .trigger = trigger});
    }
  if (auto ok = t.send(SyncMessage::Done{}); !ok) return std::unexpected(ok.error());
  t.shutdown();
  return {};
}

}  // namespace quorvel::sync
