#include "sync/digest.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <set>

#include "database/database.h"
#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "sync/committed_reads.h"
#include "sync/patch.h"
#include "sync/sync_error.h"
#include "sync/transport.h"
#include "txn/manager.h"
#include "txn/read_txn.h"

namespace quorvel::sync {
namespace {

using core::DbError;
using core::fail;
using page::Page;
using page::PageType;

constexpr std::uint64_t kMaxVisited = MAX_SYNC_ENTRIES;
constexpr std::uint16_t kBranch = static_cast<std::uint16_t>(PageType::Branch);
constexpr std::uint16_t kLeaf = static_cast<std::uint16_t>(PageType::Leaf);

bool is_zero(const RootHash& h) { return page::is_zero_digest(h.data()); }

RootHash stored_hash(const crypto::PageBody& body, bool hashes) {
  RootHash h{};
  if (hashes) std::copy_n(body.data() + page::hdr::kDigest, h.size(), h.begin());
  return h;
}

std::string streaming_text(std::uint64_t len) {
  return fmt::format("value is {} bytes, sync limit is {}; streaming sync is required", len, SYNC_VALUE_LIMIT);
}

DbError diff_io(core::IoErrorKind kind, std::string text) { return DbError::io_message(kind, std::move(text)); }

// The names of the committed catalog, walked from the snapshot's catalog
// root through pages read from the file.
DbResult<std::vector<std::string>> catalog_names(txn::ReadTxn& snap) {
  std::vector<std::string> names;
  const PageId root = snap.committed().catalog_root;
  if (root == core::kNoPage) return names;
  std::vector<PageId> stack{root};
  txn::PageBitmap visited;
  std::set<std::string> seen;
  while (!stack.empty()) {
    const PageId id = stack.back();
    stack.pop_back();
    if (!visited.insert(id)) return fail(DbError::database_corrupted());
    auto body = snap.read_committed_page(id);
    if (!body) return fail(body.error());
    const std::uint8_t* b = body->data();
    const std::uint16_t type = Page::page_type(b);
    if (type == kBranch) {
      auto cells = page::branch_node::decode_checked(b);
      if (!cells) return fail(DbError::database_corrupted());
      stack.push_back(Page::right_child(b));
      for (auto it = cells->rbegin(); it != cells->rend(); ++it) stack.push_back(it->child);
    } else if (type == kLeaf) {
      const std::size_t n = Page::cell_count(b);
      for (std::size_t i = 0; i < n; ++i) {
        auto cell = page::leaf_node::read_cell(b, i);
        if (!cell) return fail(DbError::database_corrupted());
        if (cell->value_type == page::ValueType::Tombstone) continue;
        if (cell->value_type != page::ValueType::Inline || cell->value.size() != txn::kDescriptorSize)
          return fail(DbError::database_corrupted());
        std::string name(reinterpret_cast<const char*>(cell->key.data()), cell->key.size());
        if (!seen.insert(name).second) return fail(DbError::database_corrupted());
        names.push_back(std::move(name));
      }
    } else {
      return fail(DbError::invalid_page_type(type, id));
    }
  }
  return names;
}

// A depth-first walk of local pages that collects every entry under them;
// the diff shares its visited set with the walks of its differing subtrees.
struct SubtreeWalk {
  SyncTable& table;
  txn::PageBitmap& visited;
  std::uint64_t& visited_count;
  std::vector<DiffEntry>& acc;
  std::uint64_t& running_size;
  std::vector<PageId> stack;

  // A page whose digest is known: its children go on the stack so that the
  // first child comes off first (key order), a leaf gives its entries.
  DbStatus take(const PageDigest& d) {
    if (d.page_type == kBranch) {
      if (visited_count + stack.size() + d.children.size() > kMaxVisited) return fail(DbError::database_corrupted());
      stack.insert(stack.end(), d.children.rbegin(), d.children.rend());
      return {};
    }
    auto entries = leaf_entries(table, d.page_id);
    if (!entries) return fail(entries.error());
    return append_entries(acc, std::move(*entries), running_size);
  }

  DbStatus drain() {
    while (!stack.empty()) {
      const PageId id = stack.back();
      stack.pop_back();
      if (visited_count >= kMaxVisited || !visited.insert(id)) return fail(DbError::database_corrupted());
      ++visited_count;
      auto d = page_digest(table, id);
      if (!d) return fail(d.error());
      if (auto ok = validate_digest(id, *d); !ok) return ok;
      if (auto ok = take(*d); !ok) return ok;
    }
    return {};
  }
};

// The peer's digest of one page.
DbResult<PageDigest> remote_digest(SyncTransport& transport, PageId id) {
  if (auto ok = transport.send(SyncMessage::DigestRequest{{id}}); !ok)
    return fail(sync_error_to_db_error(std::move(ok.error())));
  auto reply = transport.recv();
  if (!reply) return fail(sync_error_to_db_error(std::move(reply.error())));
  if (auto* r = reply->get_if<SyncMessage::DigestResponse>()) {
    if (r->digests.size() != 1 || r->digests[0].page_id != id)
      return fail(diff_io(core::IoErrorKind::InvalidData, "digest response must contain exactly the requested page"));
    return std::move(r->digests[0]);
  }
  if (auto* e = reply->get_if<SyncMessage::Error>()) return fail(diff_io(core::IoErrorKind::Other, e->message));
  return fail(diff_io(core::IoErrorKind::InvalidData, fmt::format("expected DigestResponse, got {}", reply->kind_name())));
}

}  // namespace

bool is_reserved_table_name(std::string_view name) noexcept { return name.size() >= 2 && name.starts_with("__"); }

DbResult<SyncTableList> list_sync_tables(database::DatabaseCore& db) {
  auto snap = std::make_shared<txn::ReadTxn>(db.begin_read());
  if (core::cancelled(snap->cancel.get())) return fail(DbError::interrupted());
  const bool hashes = io::has_digests(snap->committed().merkle_scheme);
  auto names = catalog_names(*snap);
  if (!names) return fail(names.error());
  SyncTableList out;
  out.generation = snap->generation();
  for (std::string& name : *names) {
    if (is_reserved_table_name(name)) continue;
    // The snapshot resolves the table's current root (the slot's entry
    // when it keeps one) exactly as every reader does.
    auto desc = snap->open_table(name);
    if (!desc) return fail(desc.error());
    SyncTable t;
    t.name = std::move(name);
    t.snapshot = snap;
    t.root_page = desc->root;
    t.hashes = hashes;
    if (hashes) {
      auto root = snap->read_committed_page(desc->root);
      if (!root) return fail(root.error());
      t.root_hash = stored_hash(*root, true);
    }
    t.served = std::make_shared<SyncTable::Served>();
    t.served->reachable.insert(desc->root);
    out.tables.push_back(std::move(t));
  }
  return out;
}

std::optional<std::string> check_advertised_tables(std::span<const TableInfo> tables) {
  std::set<std::string_view> names;
  std::set<PageId> roots;
  for (const TableInfo& t : tables) {
    if (t.name.empty() || t.name.size() > SYNC_NAME_LIMIT)
      return fmt::format("invalid advertised table name length {}", t.name.size());
    if (is_reserved_table_name(t.name))
      return fmt::format("all-table sync does not support reserved table '{}'", txn::lossy_name(t.name));
    if (!names.insert(t.name).second)
      return fmt::format("table '{}' was advertised more than once", txn::lossy_name(t.name));
    if (t.root_page == core::kNoPage)
      return fmt::format("table '{}' advertised an invalid root page", txn::lossy_name(t.name));
    if (!roots.insert(t.root_page).second)
      return fmt::format("root page {} was advertised for more than one table", t.root_page);
  }
  return std::nullopt;
}

const SyncTable* first_reserved_table(std::span<const SyncTable> tables) noexcept {
  for (const SyncTable& t : tables)
    if (is_reserved_table_name(t.name)) return &t;
  return nullptr;
}

const TableInfo* first_reserved_table(std::span<const TableInfo> tables) noexcept {
  for (const TableInfo& t : tables)
    if (is_reserved_table_name(t.name)) return &t;
  return nullptr;
}

std::map<std::string, SyncTable> table_map(std::vector<SyncTable> tables) {
  std::map<std::string, SyncTable> out;
  for (SyncTable& t : tables) out.emplace(t.name, std::move(t));
  return out;
}

std::map<std::string, TableInfo> advertised_map(std::vector<TableInfo> tables) {
  std::map<std::string, TableInfo> out;
  for (TableInfo& t : tables) out.emplace(t.name, std::move(t));
  return out;
}

std::vector<std::string> union_table_names(const std::map<std::string, SyncTable>& local,
                                           const std::map<std::string, TableInfo>& remote) {
  // Both maps are ordered bytewise (std::string compares as unsigned bytes).
  std::vector<std::string> out;
  out.reserve(local.size() + remote.size());
  auto l = local.begin();
  auto r = remote.begin();
  while (l != local.end() || r != remote.end()) {
    if (r == remote.end() || (l != local.end() && l->first < r->first)) {
      out.push_back((l++)->first);
    } else if (l == local.end() || r->first < l->first) {
      out.push_back((r++)->first);
    } else {
      out.push_back(l->first);
      ++l, ++r;
    }
  }
  return out;
}

DbResult<PageDigest> page_digest(SyncTable& table, PageId page_id) {
  {
    std::lock_guard lock(table.served->mutex);
    if (!table.served->reachable.contains(page_id)) return fail(DbError::database_corrupted());
  }
  auto body = table.snapshot->read_committed_page(page_id);
  if (!body) return fail(body.error());
  const std::uint8_t* b = body->data();
  const std::uint16_t type = Page::page_type(b);
  if (type != kBranch && type != kLeaf) return fail(DbError::invalid_page_type(type, page_id));
  PageDigest d;
  d.page_id = page_id;
  d.page_type = type;
  d.hash = stored_hash(*body, table.hashes);
  if (type == kBranch) {
    auto cells = page::branch_node::decode_checked(b);
    if (!cells) return fail(DbError::database_corrupted());
    d.children.reserve(cells->size() + 1);
    for (const page::BranchCell& c : *cells) d.children.push_back(c.child);
    d.children.push_back(Page::right_child(b));
    std::lock_guard lock(table.served->mutex);
    table.served->reachable.insert(d.children.begin(), d.children.end());
  } else {
    if (!page::leaf_node::decode_checked(b)) return fail(DbError::database_corrupted());
    std::lock_guard lock(table.served->mutex);
    table.served->served_leaves.insert(page_id);
  }
  return d;
}

DbResult<std::vector<DiffEntry>> leaf_entries(SyncTable& table, PageId page_id) {
  if (page_id != table.root_page) {
    std::lock_guard lock(table.served->mutex);
    if (!table.served->served_leaves.contains(page_id)) return fail(DbError::database_corrupted());
  }
  auto body = table.snapshot->read_committed_page(page_id);
  if (!body) return fail(body.error());
  const std::uint8_t* b = body->data();
  if (const std::uint16_t type = Page::page_type(b); type != kLeaf) return fail(DbError::invalid_page_type(type, page_id));
  auto cells = page::leaf_node::decode_checked(b);
  if (!cells) return fail(DbError::database_corrupted());

  // Sized first, so a response too large to send reads no overflow chain.
  std::uint64_t size = 4;
  for (const page::LeafEntry& c : *cells) {
    const std::uint64_t value_len =
        c.value_type == page::ValueType::Overflow ? page::load_u32(c.value.data() + 4) : c.value.size();
    if (value_len > SYNC_VALUE_LIMIT) return fail(DbError::sync(streaming_text(value_len)));
    if (__builtin_add_overflow(size, 7 + c.key.size() + value_len, &size))
      return fail(DbError::sync("sync response size overflow"));
    if (size > SYNC_PAYLOAD_LIMIT)
      return fail(
          DbError::sync(fmt::format("leaf response is {} bytes, sync payload limit is {}", size, SYNC_PAYLOAD_LIMIT)));
  }
  std::vector<DiffEntry> out;
  out.reserve(cells->size());
  for (const page::LeafEntry& c : *cells) {
    DiffEntry e;
    e.key.assign(c.key.begin(), c.key.end());
    e.value_type = static_cast<std::uint8_t>(c.value_type);
    if (c.value_type == page::ValueType::Overflow) {
      auto v = read_committed_overflow(*table.snapshot, page::load_u32(c.value.data()), page::load_u32(c.value.data() + 4));
      if (!v) return fail(v.error());
      e.value = std::move(*v);
    } else {
      e.value.assign(c.value.begin(), c.value.end());
    }
    out.push_back(std::move(e));
  }
  return out;
}

DbStatus validate_digest(PageId expected, const PageDigest& d) {
  if (expected == core::kNoPage || d.page_id != expected) return fail(DbError::database_corrupted());
  if (d.page_type == kBranch) {
    if (d.children.empty() || d.children.size() > MAX_PAGE_DIGEST_CHILDREN) return fail(DbError::database_corrupted());
    std::unordered_set<PageId> seen;
    for (PageId c : d.children)
      if (c == core::kNoPage || c == d.page_id || !seen.insert(c).second) return fail(DbError::database_corrupted());
    return {};
  }
  if (d.page_type == kLeaf) {
    if (!d.children.empty()) return fail(DbError::database_corrupted());
    return {};
  }
  return fail(DbError::invalid_page_type(d.page_type, d.page_id));
}

DbStatus append_entries(std::vector<DiffEntry>& acc, std::vector<DiffEntry> entries, std::uint64_t& running_size) {
  if (acc.size() + entries.size() > MAX_SYNC_ENTRIES) return fail(DbError::database_corrupted());
  for (const DiffEntry& e : entries) {
    if (e.value_type > 2) return fail(DbError::database_corrupted());
    if (e.value_type == 2 && !e.value.empty()) return fail(DbError::database_corrupted());
    if (e.key.size() > SYNC_KEY_LIMIT) return fail(DbError::key_too_large(e.key.size(), SYNC_KEY_LIMIT));
    if (e.value.size() > SYNC_VALUE_LIMIT) return fail(DbError::sync(streaming_text(e.value.size())));
    // The largest patch entry header, so the list fits a plain or CRDT patch.
    if (__builtin_add_overflow(running_size, 27 + e.key.size() + e.value.size(), &running_size))
      return fail(DbError::database_corrupted());
    if (running_size > SYNC_DIFF_LIMIT)
      return fail(DbError::sync(
          fmt::format("diff is {} bytes, sync payload limit is {}", running_size, SYNC_DIFF_LIMIT)));
  }
  acc.insert(acc.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  return {};
}

DbResult<TableDiff> diff_table(SyncTable& local, PageId remote_root, const RootHash& remote_hash,
                               SyncTransport& transport) {
  TableDiff diff;
  if (local.root_hash == remote_hash && !is_zero(local.root_hash)) return diff;
  std::deque<std::pair<PageId, PageId>> queue{{local.root_page, remote_root}};
  txn::PageBitmap local_seen, remote_seen;
  std::uint64_t local_count = 0, running = 0;
  while (!queue.empty()) {
    const auto [l, r] = queue.front();
    queue.pop_front();
    if (!local_seen.insert(l) || !remote_seen.insert(r)) return fail(DbError::database_corrupted());
    ++local_count;
    auto ld = page_digest(local, l);
    if (!ld) return fail(ld.error());
    auto rd = remote_digest(transport, r);
    if (!rd) return fail(rd.error());
    if (auto ok = validate_digest(l, *ld); !ok) return fail(ok.error());
    if (auto ok = validate_digest(r, *rd); !ok) return fail(ok.error());
    ++diff.pages_compared;
    if (ld->hash == rd->hash && !is_zero(ld->hash)) {
      ++diff.subtrees_equal;
      continue;
    }
    if (ld->page_type == kBranch && rd->page_type == kBranch && ld->children.size() == rd->children.size()) {
      if (local_count + queue.size() + ld->children.size() > kMaxVisited) return fail(DbError::database_corrupted());
      for (std::size_t i = 0; i < ld->children.size(); ++i) queue.emplace_back(ld->children[i], rd->children[i]);
    } else if (ld->page_type == kLeaf && rd->page_type == kLeaf) {
      auto entries = leaf_entries(local, l);
      if (!entries) return fail(entries.error());
      if (auto ok = append_entries(diff.entries, std::move(*entries), running); !ok) return fail(ok.error());
    } else {
      // The shapes part here: everything under the local page travels.
      SubtreeWalk walk{local, local_seen, local_count, diff.entries, running, {}};
      if (auto ok = walk.take(*ld); !ok) return fail(ok.error());
      if (auto ok = walk.drain(); !ok) return fail(ok.error());
    }
  }
  return diff;
}

DbResult<std::vector<DiffEntry>> collect_table_entries(SyncTable& table, PageId root) {
  txn::PageBitmap visited;
  std::uint64_t count = 0, running = 0;
  std::vector<DiffEntry> acc;
  SubtreeWalk walk{table, visited, count, acc, running, {root}};
  if (auto ok = walk.drain(); !ok) return fail(ok.error());
  return acc;
}

}  // namespace quorvel::sync
