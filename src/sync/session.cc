#include "sync/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "database/database.h"
#include "page/page.h"
#include "sql/catalog/catalog_records.h"
#include "sync/apply.h"
#include "sync/committed_reads.h"
#include "sync/digest.h"
#include "sync/patch.h"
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

core::DbResult<std::uint64_t> node_id_of(const std::vector<std::uint8_t>& v) {
  if (v.size() != 8) return fail(DbError::database_corrupted());
  return get_u64_be(v.data());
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

// The sender's catalog records and table definitions, and what a session
// holds back: the records of objects the receiver defines otherwise, of
// tables that reference a refused table and of triggers on refused tables,
// with the refused tables' row trees.
struct SenderCatalog {
  struct Record {
    std::string key;
    std::optional<std::vector<std::uint8_t>> value;  // none: a deleted record the tree still holds
  };
  std::map<std::string, std::vector<Record>, std::less<>> records;  // per catalog tree
  std::map<std::string, sql::TableSchema> definitions;
  std::map<std::string, std::set<std::string>, std::less<>> held;  // per catalog tree: keys held back
  std::set<std::string> refused_trees;
  std::map<std::string, std::set<std::string>, std::less<>> peer_keys;  // per catalog tree compared

  static core::DbResult<SenderCatalog> read(std::map<std::string, SyncTable>& local) {
    SenderCatalog c;
    std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> tables;
    for (std::string_view tree : sql::kCatalogTrees) {
      auto it = local.find(std::string(tree));
      if (it == local.end()) continue;
      auto entries = collect_table_entries(it->second, it->second.root_page);
      if (!entries) return fail(entries.error());
      std::vector<Record>& out = c.records[std::string(tree)];
      for (DiffEntry& e : *entries) {
        std::string key(e.key.begin(), e.key.end());
        if (e.value_type == 2) {
          out.push_back(Record{std::move(key), std::nullopt});
          continue;
        }
        if (tree == sql::kSchemaTree) tables.emplace_back(e.key, e.value);
        out.push_back(Record{std::move(key), std::move(e.value)});
      }
    }
    c.definitions = decode_definitions(tables);
    return c;
  }

  // Compares the sender's records of a catalog tree with the receiver's and
  // lists what is refused in `out`.
  void compare(const std::string& tree, const std::vector<DiffEntry>& peer, std::vector<TableSyncSummary>& out) {
    std::map<std::string, std::span<const std::uint8_t>, std::less<>> theirs;
    for (const DiffEntry& e : peer)
      if (e.value_type != 2) theirs.emplace(std::string(e.key.begin(), e.key.end()), e.value);
    std::set<std::string>& present = peer_keys[tree];
    for (const auto& [key, value] : theirs) present.insert(key);
    for (const Record& r : records[tree]) {
      auto at = theirs.find(r.key);
      if (at == theirs.end()) continue;
      DefinitionRecord mine;
      if (r.value) mine = std::span<const std::uint8_t>(*r.value);
      if (auto why = catalog_refusal(tree, r.key, mine, at->second)) hold(tree, r.key, std::move(*why), out);
    }
    if (tree != sql::kSchemaTree) return;
    std::set<std::string>& tables = held[std::string(sql::kSchemaTree)];
    for (auto& [child, parent] : refuse_referencing(definitions, tables))
      hold(std::string(sql::kSchemaTree), sql::ascii_lowercase(child), parent_refused_text(child, parent), out);
  }

  // Triggers on refused tables stay back with them (those the receiver holds
  // alike change nothing and are not listed).
  void hold_triggers(std::vector<TableSyncSummary>& out) {
    const std::set<std::string>& tables = held[std::string(sql::kSchemaTree)];
    const std::string tree(sql::kTriggersTree);
    for (const Record& r : records[tree]) {
      if (!r.value || held[tree].contains(r.key) || peer_keys[tree].contains(r.key)) continue;
      auto table = trigger_table_key(*r.value);
      if (!table || !tables.contains(*table)) continue;
      auto def = definitions.find(*table);
      hold(tree, r.key, trigger_held_text(r.key, def == definitions.end() ? *table : def->second.name()), out);
    }
  }

  const std::set<std::string>* held_in(const std::string& tree) {
    auto it = held.find(tree);
    return it == held.end() ? nullptr : &it->second;
  }

 private:
  void hold(const std::string& tree, const std::string& key, std::string why, std::vector<TableSyncSummary>& out) {
    held[tree].insert(key);
    std::string name = key;
    if (tree == sql::kSchemaTree) {
      auto def = definitions.find(key);
      if (def != definitions.end()) name = def->second.name();
      refused_trees.insert(name);
    }
    out.push_back(TableSyncSummary{std::move(name), 0, 0, 0, std::move(why)});
  }
};

// Passes entries on to the patch, except the catalog records of refused tables.
class HeldBackRecords final : public EntrySink {
 public:
  HeldBackRecords(EntrySink& next, const std::set<std::string>* held) : next_(next), held_(held) {}
  core::DbStatus put(std::span<const std::uint8_t> key, std::uint8_t value_type,
                     std::span<const std::uint8_t> value) override {
    if (held_ && held_->contains(std::string(key.begin(), key.end()))) return {};
    return next_.put(key, value_type, value);
  }

 private:
  EntrySink& next_;
  const std::set<std::string>* held_;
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
    if (it == advertised_.end()) return fmt::format("table '{}' was not advertised", txn::lossy_name(*active_));
    if (ids.size() != 1 || ids[0] == core::kNoPage) return fmt::format("{} request must contain exactly one page", what);
    return &it->second;
  }

  // True when the session ended.
  SyncResult<bool> handle(SyncMessage m) {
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
      auto frame = leaf_entries_frame(*std::get<SyncTable*>(table), r->page_ids[0]);
      if (!frame) return answer_error(db_error_text(frame.error()));
      if (auto ok = t_.send_frame(*frame); !ok) return std::unexpected(ok.error());
      return false;
    }
    if (auto* p = m.get_if<SyncMessage::PatchData>()) return apply(p->bytes);
    if (auto* b = m.get_if<SyncMessage::TableSyncBegin>()) {
      if (active_) return answer_error("nested table sync scope");
      if (is_reserved_table_name(b->name)) return answer_error("reserved tables cannot be synchronized directly");
      if (b->root_page == core::kNoPage && !advertised_.contains(b->name))
        return answer_error("table was advertised by neither peer");
      active_ = b->name;
      return false;
    }
    if (auto* e = m.get_if<SyncMessage::TableSyncEnd>()) {
      if (!active_ || e->name != *active_) return answer_error("table sync end does not match the active table");
      active_.reset();
      return false;
    }
    if (m.is<SyncMessage::Done>()) {
      if (active_) return sync_fail(SyncError::unexpected_message("TableSyncEnd", "Done"));
      t_.shutdown();
      return true;
    }
    if (auto* e = m.get_if<SyncMessage::Error>()) return sync_fail(SyncError::remote(std::move(e->message)));
    return answer_error("unexpected message in table sync");
  }

  SyncResult<bool> apply(std::span<const std::uint8_t> bytes) {
    if (!active_) return answer_error("patch outside a table sync");
    auto patch = decode_patch_view(bytes);
    if (!patch) return report_patch_failure(std::move(patch.error()), t_);
    if (patch->crdt) {
      send_error_text(t_, "patch CRDT mode differs from the negotiated session");
      return sync_fail(SyncError::handshake("patch uses a different CRDT mode"));
    }
    auto outcome = apply_patch(db_, *active_, *patch, expected_);
    if (!outcome) return report(t_, outcome.error());
    if (outcome->stale) return refuse(t_, kStaleTarget);
    expected_ = outcome->generation;
    summaries_.push_back(TableSyncSummary{*active_, outcome->applied, outcome->kept, outcome->unchanged, {}});
    return answer(SyncMessage::PatchAck{outcome->applied, outcome->kept, outcome->unchanged});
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
  if (auto id = load_or_create_node_id(db); !id) return fail(id.error());
  if (auto ok = configure_sync_socket(socket.get()); !ok) return fail(db_error_from_sync_error(std::move(ok.error())));
  auto transport = NoiseTransport::handshake_responder(std::move(socket), key);
  if (!transport) return fail(db_error_from_sync_error(std::move(transport.error())));
  auto result = Responder(db, **transport).run();
  if (!result) return fail(db_error_from_sync_error(std::move(result.error())));
  return std::move(*result);
}

SyncResult<std::vector<TableSyncSummary>> run_sync_initiator(database::DatabaseCore& db, SyncTransport& t,
                                                             std::uint64_t node_id) {
  if (auto ok = t.send(SyncMessage::TableListRequest{false}); !ok) return std::unexpected(ok.error());
  auto reply = t.recv();
  if (!reply) return std::unexpected(reply.error());
  if (auto* e = reply->get_if<SyncMessage::Error>()) return sync_fail(SyncError::remote(std::move(e->message)));
  auto* listed = reply->get_if<SyncMessage::TableListResponse>();
  if (!listed) return sync_fail(SyncError::unexpected_message("TableListResponse", reply->kind_name()));
  if (auto bad = check_advertised_tables(listed->tables)) return refuse(t, *bad);
  auto local_list = list_sync_tables(db);
  if (!local_list) return report(t, local_list.error());
  if (const SyncTable* r = first_reserved_table(local_list->tables)) return refuse(t, reserved_table_text(r->name));

  std::map<std::string, SyncTable> local = table_map(std::move(local_list->tables));
  const std::map<std::string, TableInfo> remote = advertised_map(std::move(listed->tables));
  auto catalog = SenderCatalog::read(local);
  if (!catalog) return report(t, catalog.error());
  std::vector<TableSyncSummary> summaries;
  for (const std::string& name : sync_table_order(union_table_names(local, remote), catalog->definitions)) {
    if (catalog->refused_trees.contains(name)) continue;
    auto l = local.find(name);
    auto r = remote.find(name);
    SyncTable* mine = l == local.end() ? nullptr : &l->second;
    const TableInfo* theirs = r == remote.end() ? nullptr : &r->second;
    const bool catalog_tree = is_catalog_tree(name);
    if (mine && theirs && mine->root_hash == theirs->root_hash && !page::is_zero_digest(mine->root_hash.data()))
      continue;
    const SyncMessage::TableSyncBegin begin{name, mine ? mine->root_page : core::kNoPage,
                                            mine ? mine->root_hash : RootHash{}};
    if (auto ok = t.send(begin); !ok) return std::unexpected(ok.error());
    if (mine) {
      // Definitions the receiver holds otherwise are refused before anything
      // of the catalog goes: their records are held back, their rows skipped.
      if (catalog_tree && theirs) {
        auto peer = fetch_peer_table(t, theirs->root_page);
        if (!peer) return report(t, peer.error());
        catalog->compare(name, *peer, summaries);
      }
      if (name == sql::kTriggersTree) catalog->hold_triggers(summaries);
      // A table the peer lacks travels whole, even empty: the peer creates it.
      // The entries go straight into the patch message.
      PatchWriter patch(node_id);
      HeldBackRecords sink(patch, catalog_tree ? catalog->held_in(name) : nullptr);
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
        if (!ack) return std::unexpected(ack.error());
        summaries.push_back(TableSyncSummary{name, ack->applied, ack->kept, ack->unchanged, {}});
      }
    }
    if (auto ok = t.send(SyncMessage::TableSyncEnd{name}); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = t.send(SyncMessage::Done{}); !ok) return std::unexpected(ok.error());
  t.shutdown();
  return summaries;
}

}  // namespace quorvel::sync
