#include "sync/digest.h"

#include <fmt/format.h>

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "database/database.h"
#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "sync/committed_reads.h"
#include "sync/patch.h"
#include "sync/sync_error.h"
#include "sync/transport.h"
#include "sync/wire.h"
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

// The checks of one shipped entry, past the count.
DbStatus check_entry(std::size_t key_len, std::uint8_t value_type, std::uint64_t value_len,
                     std::uint64_t& running_size) {
  if (value_type > 2) return fail(DbError::database_corrupted());
  if (value_type == 2 && value_len != 0) return fail(DbError::database_corrupted());
  if (key_len > SYNC_KEY_LIMIT) return fail(DbError::key_too_large(key_len, SYNC_KEY_LIMIT));
  if (value_len > SYNC_VALUE_LIMIT) return fail(DbError::sync(streaming_text(value_len)));
  if (__builtin_add_overflow(running_size, 27 + key_len + value_len, &running_size))
    return fail(DbError::database_corrupted());
  if (running_size > SYNC_DIFF_LIMIT)
    return fail(
        DbError::sync(fmt::format("diff is {} bytes, sync payload limit is {}", running_size, SYNC_DIFF_LIMIT)));
  return {};
}

// A leaf read through the table's snapshot; the cells point into `body`.
struct LeafPage {
  crypto::PageBody body;
  std::vector<page::LeafEntry> cells;
};

// Only the root and leaves whose digest was served may be read.
DbResult<std::unique_ptr<LeafPage>> read_leaf(SyncTable& table, PageId page_id) {
  if (page_id != table.root_page) {
    std::lock_guard lock(table.served->mutex);
    if (!table.served->served_leaves.contains(page_id)) return fail(DbError::database_corrupted());
  }
  auto body = table.snapshot->read_committed_page(page_id);
  if (!body) return fail(body.error());
  auto leaf = std::make_unique<LeafPage>();
  leaf->body = *body;
  const std::uint8_t* b = leaf->body.data();
  if (const std::uint16_t type = Page::page_type(b); type != kLeaf) return fail(DbError::invalid_page_type(type, page_id));
  auto cells = page::leaf_node::decode_checked(b);
  if (!cells) return fail(DbError::database_corrupted());
  leaf->cells = std::move(*cells);
  return leaf;
}

// The digest of a reachable page; with `leaf`, a leaf page read for it is
// kept there with its cells, so a walk reads and decodes each leaf once.
DbResult<PageDigest> digest_page(SyncTable& table, PageId page_id, std::unique_ptr<LeafPage>* leaf) {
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
    return d;
  }
  if (leaf) {
    *leaf = std::make_unique<LeafPage>();
    (*leaf)->body = *body;
    auto cells = page::leaf_node::decode_checked((*leaf)->body.data());
    if (!cells) return fail(DbError::database_corrupted());
    (*leaf)->cells = std::move(*cells);
  } else if (!page::leaf_node::check(b, nullptr)) {
    return fail(DbError::database_corrupted());
  }
  std::lock_guard lock(table.served->mutex);
  table.served->served_leaves.insert(page_id);
  return d;
}

std::uint64_t cell_value_len(const page::LeafEntry& c) {
  return c.value_type == page::ValueType::Overflow ? page::load_u32(c.value.data() + 4) : c.value.size();
}

// A cell's whole value: inline bytes where they lie, an overflow chain read
// into `scratch`.
DbResult<std::span<const std::uint8_t>> cell_value(SyncTable& table, const page::LeafEntry& c,
                                                   std::vector<std::uint8_t>& scratch) {
  if (c.value_type != page::ValueType::Overflow) return c.value;
  auto v = read_committed_overflow(*table.snapshot, page::load_u32(c.value.data()), page::load_u32(c.value.data() + 4));
  if (!v) return fail(v.error());
  scratch = std::move(*v);
  return std::span<const std::uint8_t>(scratch);
}

// The entries a peer holds, as 128-bit hashes of key, kind (value or
// deletion) and value: a local entry whose hash is among them needs no
// shipping. Inline and overflow values compare alike, since where a value is
// stored follows from its size alone. The hashes sit in an open-addressing
// table, so a lookup costs one probe of memory, not a search.
class HeldEntries {
 public:
  void add(std::span<const std::uint8_t> key, std::uint8_t value_type, std::span<const std::uint8_t> value) {
    pending_.push_back(hash(key, value_type, value));
  }
  void seal() {
    std::size_t cap = 16;
    while (cap < 2 * pending_.size()) cap *= 2;
    slots_.assign(cap, Hash{});
    for (const Hash& h : pending_) {
      std::size_t i = h.second & (cap - 1);
      while (slots_[i] != Hash{} && slots_[i] != h) i = (i + 1) & (cap - 1);
      slots_[i] = h;
    }
    pending_ = {};
  }
  bool contains(std::span<const std::uint8_t> key, std::uint8_t value_type, std::span<const std::uint8_t> value) {
    const Hash h = hash(key, value_type, value);
    for (std::size_t i = h.second & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == h) return true;
      if (slots_[i] == Hash{}) return false;
    }
  }

 private:
  using Hash = std::pair<std::uint64_t, std::uint64_t>;  // never all zero: that marks a free slot
  Hash hash(std::span<const std::uint8_t> key, std::uint8_t value_type, std::span<const std::uint8_t> value) {
    // One unambiguous string per entry, built in a buffer that is reused.
    scratch_.resize(3 + key.size() + value.size());
    std::uint8_t* p = scratch_.data();
    page::store_u16(p, static_cast<std::uint16_t>(key.size()));
    p[2] = value_type == 2 ? 2 : 0;
    if (!key.empty()) std::memcpy(p + 3, key.data(), key.size());
    if (!value.empty()) std::memcpy(p + 3 + key.size(), value.data(), value.size());
    const XXH128_hash_t h = XXH3_128bits(scratch_.data(), scratch_.size());
    return {h.high64 | 1, h.low64};
  }
  std::vector<Hash> pending_;
  std::vector<Hash> slots_;
  std::vector<std::uint8_t> scratch_;
};

// Ships a local leaf's entries, in cell order, past the bounds; with `held`,
// only those the peer does not hold.
DbStatus ship_leaf(SyncTable& table, const LeafPage& leaf, EntryBounds& bounds, EntrySink& sink, HeldEntries* held) {
  std::vector<std::uint8_t> scratch;
  for (const page::LeafEntry& c : leaf.cells) {
    const auto type = static_cast<std::uint8_t>(c.value_type);
    const std::uint64_t len = cell_value_len(c);
    // Refused before a chain too long to ship is read.
    if (len > SYNC_VALUE_LIMIT) return bounds.admit(c.key.size(), type, len);
    auto value = cell_value(table, c, scratch);
    if (!value) return fail(value.error());
    if (held && held->contains(c.key, type, *value)) continue;
    if (auto ok = bounds.admit(c.key.size(), type, len); !ok) return ok;
    if (auto ok = sink.put(c.key, type, *value); !ok) return ok;
  }
  return {};
}

// Pages entered by one walk of one tree: each once, at most kMaxVisited.
struct Visits {
  txn::PageBitmap seen;
  std::uint64_t count = 0;
  DbStatus enter(PageId id) {
    if (count >= kMaxVisited || !seen.insert(id)) return fail(DbError::database_corrupted());
    ++count;
    return {};
  }
};

// A depth-first walk of local pages that ships every entry under them, in
// key order.
struct SubtreeWalk {
  SyncTable& table;
  Visits& visits;
  EntryBounds& bounds;
  EntrySink& sink;
  std::vector<PageId> stack;

  // A page whose digest is known: its children go on the stack so that the
  // first child comes off first, a leaf (read with its digest) ships its
  // entries.
  DbStatus take(const PageDigest& d, const LeafPage* leaf) {
    if (d.page_type == kBranch) {
      if (visits.count + stack.size() + d.children.size() > kMaxVisited) return fail(DbError::database_corrupted());
      stack.insert(stack.end(), d.children.rbegin(), d.children.rend());
      return {};
    }
    if (!leaf) return fail(DbError::database_corrupted());
    return ship_leaf(table, *leaf, bounds, sink, nullptr);
  }

  DbStatus drain() {
    while (!stack.empty()) {
      const PageId id = stack.back();
      stack.pop_back();
      if (auto ok = visits.enter(id); !ok) return ok;
      std::unique_ptr<LeafPage> leaf;
      auto d = digest_page(table, id, &leaf);
      if (!d) return fail(d.error());
      if (auto ok = validate_digest(id, *d); !ok) return ok;
      if (auto ok = take(*d, leaf.get()); !ok) return ok;
    }
    return {};
  }
};

// Collects shipped entries as diff entries.
class VectorSink final : public EntrySink {
 public:
  explicit VectorSink(std::vector<DiffEntry>& out) : out_(out) {}
  DbStatus put(std::span<const std::uint8_t> key, std::uint8_t value_type,
               std::span<const std::uint8_t> value) override {
    out_.push_back(DiffEntry{{key.begin(), key.end()}, {value.begin(), value.end()}, value_type});
    return {};
  }

 private:
  std::vector<DiffEntry>& out_;
};

// What an answer of another kind than `expected` stands for: the peer's
// Error text, or a protocol deviation.
DbError unexpected_answer(SyncMessage& reply, const char* expected) {
  if (auto* e = reply.get_if<SyncMessage::Error>()) return diff_io(core::IoErrorKind::Other, std::move(e->message));
  return diff_io(core::IoErrorKind::InvalidData, fmt::format("expected {}, got {}", expected, reply.kind_name()));
}

DbStatus send_request(SyncTransport& transport, SyncMessage request) {
  if (auto ok = transport.send(request); !ok) return fail(sync_error_to_db_error(std::move(ok.error())));
  return {};
}

// The peer's answer to a DigestRequest for `id`.
DbResult<PageDigest> digest_answer(SyncTransport& transport, PageId id) {
  auto reply = transport.recv();
  if (!reply) return fail(sync_error_to_db_error(std::move(reply.error())));
  auto* r = reply->get_if<SyncMessage::DigestResponse>();
  if (!r) return fail(unexpected_answer(*reply, "DigestResponse"));
  if (r->digests.size() != 1 || r->digests[0].page_id != id)
    return fail(diff_io(core::IoErrorKind::InvalidData, "digest response must contain exactly the requested page"));
  return std::move(r->digests[0]);
}

// The peer's answer to an EntriesRequest, read in place from its frame;
// `each` sees every entry.
DbStatus entries_answer(SyncTransport& transport, const EntryVisitor& each) {
  auto protocol = [](ProtocolError e) { return sync_error_to_db_error(SyncError::protocol(std::move(e))); };
  auto frame = transport.recv_frame();
  if (!frame) return fail(sync_error_to_db_error(std::move(frame.error())));
  if (auto payload = entries_payload(*frame)) {
    if (auto ok = read_entries(*payload, each); !ok) return fail(protocol(std::move(ok.error())));
    return {};
  }
  auto reply = decode_message(*frame);
  if (!reply) return fail(protocol(std::move(reply.error())));
  return fail(unexpected_answer(*reply, "EntriesResponse"));
}

// Requests to the peer go out in windows of this many before their answers
// are read: the answers come back in order, and the requests, a few dozen
// bytes each, always fit the socket buffers, so neither side waits on the
// other while the round trips overlap.
constexpr std::size_t kRequestWindow = 32;

// One request per page of `ids`, windowed; `answer(i)` reads the answer
// for `ids[i]`.
template <class Request, class Answer>
DbStatus ask_windowed(SyncTransport& transport, std::span<const PageId> ids, Answer&& answer) {
  for (std::size_t start = 0; start < ids.size(); start += kRequestWindow) {
    const std::size_t end = std::min(ids.size(), start + kRequestWindow);
    for (std::size_t i = start; i < end; ++i)
      if (auto ok = send_request(transport, Request{{ids[i]}}); !ok) return ok;
    for (std::size_t i = start; i < end; ++i)
      if (auto ok = answer(i); !ok) return ok;
  }
  return {};
}

// A page of the local walk with its place in the tree: the child indexes
// from the root, which order pages by key whatever their depth.
struct LocalPage {
  PageDigest digest;
  std::vector<std::uint16_t> path;
};

// Drops from both lists every page whose non-zero hash has a twin on the
// other side; returns the number of pairs.
std::uint64_t drop_twins(std::vector<LocalPage>& local, std::vector<PageDigest>& remote) {
  std::vector<std::pair<RootHash, std::size_t>> by_hash;
  by_hash.reserve(local.size());
  for (std::size_t i = 0; i < local.size(); ++i)
    if (!is_zero(local[i].digest.hash)) by_hash.emplace_back(local[i].digest.hash, i);
  std::sort(by_hash.begin(), by_hash.end());
  std::vector<bool> local_paired(local.size()), remote_paired(remote.size());
  std::uint64_t pairs = 0;
  for (std::size_t j = 0; j < remote.size(); ++j) {
    if (is_zero(remote[j].hash)) continue;
    auto it = std::lower_bound(by_hash.begin(), by_hash.end(), std::pair{remote[j].hash, std::size_t{0}});
    for (; it != by_hash.end() && it->first == remote[j].hash; ++it) {
      if (local_paired[it->second]) continue;
      local_paired[it->second] = remote_paired[j] = true;
      ++pairs;
      break;
    }
  }
  std::size_t i = 0;
  std::erase_if(local, [&](const LocalPage&) { return local_paired[i++]; });
  std::size_t j = 0;
  std::erase_if(remote, [&](const PageDigest&) { return remote_paired[j++]; });
  return pairs;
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

DbResult<PageDigest> page_digest(SyncTable& table, PageId page_id) { return digest_page(table, page_id, nullptr); }

DbResult<std::vector<std::uint8_t>> leaf_entries_frame(SyncTable& table, PageId page_id) {
  auto leaf = read_leaf(table, page_id);
  if (!leaf) return fail(leaf.error());
  const std::vector<page::LeafEntry>& cells = (*leaf)->cells;

  // Sized first, so a response too large to send reads no overflow chain.
  std::uint64_t size = 4;
  for (const page::LeafEntry& c : cells) {
    const std::uint64_t value_len = cell_value_len(c);
    if (value_len > SYNC_VALUE_LIMIT) return fail(DbError::sync(streaming_text(value_len)));
    if (__builtin_add_overflow(size, 7 + c.key.size() + value_len, &size))
      return fail(DbError::sync("sync response size overflow"));
    if (size > SYNC_PAYLOAD_LIMIT)
      return fail(
          DbError::sync(fmt::format("leaf response is {} bytes, sync payload limit is {}", size, SYNC_PAYLOAD_LIMIT)));
  }
  std::vector<std::uint8_t> frame = entries_frame_head(static_cast<std::uint32_t>(cells.size()), size);
  WireWriter w{frame.data() + 9};
  std::vector<std::uint8_t> scratch;
  for (const page::LeafEntry& c : cells) {
    auto value = cell_value(table, c, scratch);
    if (!value) return fail(value.error());
    // The frame was sized by the references' lengths.
    if (value->size() != cell_value_len(c)) return fail(DbError::database_corrupted());
    w.u16(static_cast<std::uint16_t>(c.key.size()));
    w.u32(static_cast<std::uint32_t>(value->size()));
    w.u8(static_cast<std::uint8_t>(c.value_type));
    w.bytes(c.key.data(), c.key.size());
    w.bytes(value->data(), value->size());
  }
  return frame;
}

DbResult<std::vector<DiffEntry>> leaf_entries(SyncTable& table, PageId page_id) {
  auto frame = leaf_entries_frame(table, page_id);
  if (!frame) return fail(frame.error());
  auto m = decode_message(*frame);
  if (!m || !m->is<SyncMessage::EntriesResponse>()) return fail(DbError::database_corrupted());
  return std::move(m->get_if<SyncMessage::EntriesResponse>()->entries);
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
  for (const DiffEntry& e : entries)
    if (auto ok = check_entry(e.key.size(), e.value_type, e.value.size(), running_size); !ok) return ok;
  acc.insert(acc.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  return {};
}

DbStatus EntryBounds::admit(std::size_t key_len, std::uint8_t value_type, std::uint64_t value_len) {
  if (count >= MAX_SYNC_ENTRIES) return fail(DbError::database_corrupted());
  if (auto ok = check_entry(key_len, value_type, value_len, running_size); !ok) return ok;
  ++count;
  return {};
}

DbResult<TableDiff> diff_table(SyncTable& local, PageId remote_root, const RootHash& remote_hash,
                               SyncTransport& transport, EntrySink& sink) {
  TableDiff diff;
  if (local.root_hash == remote_hash && !is_zero(local.root_hash)) return diff;
  Visits local_visits, remote_visits;
  auto local_page = [&](PageId id, std::vector<std::uint16_t> path) -> DbResult<LocalPage> {
    if (auto ok = local_visits.enter(id); !ok) return fail(ok.error());
    auto d = page_digest(local, id);
    if (!d) return fail(d.error());
    if (auto ok = validate_digest(id, *d); !ok) return fail(ok.error());
    return LocalPage{std::move(*d), std::move(path)};
  };
  // The peer's digests of `ids`, appended to `out`.
  auto remote_pages = [&](std::span<const PageId> ids, std::vector<PageDigest>& out) -> DbStatus {
    for (PageId id : ids)
      if (auto ok = remote_visits.enter(id); !ok) return ok;
    return ask_windowed<SyncMessage::DigestRequest>(transport, ids, [&](std::size_t i) -> DbStatus {
      auto d = digest_answer(transport, ids[i]);
      if (!d) return fail(d.error());
      if (auto ok = validate_digest(ids[i], *d); !ok) return ok;
      ++diff.pages_compared;
      out.push_back(std::move(*d));
      return {};
    });
  };

  // Level by level: pages with a twin on the other side are settled, the
  // branches left open up into their children, and the leaves left wait, as
  // a twin may still come up deeper in the other tree.
  std::vector<LocalPage> mine;
  std::vector<PageDigest> theirs;
  {
    auto l = local_page(local.root_page, {});
    if (!l) return fail(l.error());
    mine.push_back(std::move(*l));
    const PageId root[] = {remote_root};
    if (auto ok = remote_pages(root, theirs); !ok) return fail(ok.error());
  }
  for (;;) {
    diff.subtrees_equal += drop_twins(mine, theirs);
    if (mine.empty()) return diff;  // everything of ours is on the peer already
    const auto is_branch = [](const PageDigest& d) { return d.page_type == kBranch; };
    const bool open_mine = std::any_of(mine.begin(), mine.end(), [&](const LocalPage& p) { return is_branch(p.digest); });
    if (!open_mine && std::none_of(theirs.begin(), theirs.end(), is_branch)) break;
    std::vector<LocalPage> next_mine;
    for (LocalPage& p : mine) {
      if (!is_branch(p.digest)) {
        next_mine.push_back(std::move(p));
        continue;
      }
      for (std::size_t i = 0; i < p.digest.children.size(); ++i) {
        std::vector<std::uint16_t> path = p.path;
        path.push_back(static_cast<std::uint16_t>(i));
        auto child = local_page(p.digest.children[i], std::move(path));
        if (!child) return fail(child.error());
        next_mine.push_back(std::move(*child));
      }
    }
    std::vector<PageDigest> next_theirs;
    std::vector<PageId> children;
    for (PageDigest& d : theirs) {
      if (is_branch(d)) {
        children.insert(children.end(), d.children.begin(), d.children.end());
      } else {
        next_theirs.push_back(std::move(d));
      }
    }
    if (auto ok = remote_pages(children, next_theirs); !ok) return fail(ok.error());
    mine = std::move(next_mine);
    theirs = std::move(next_theirs);
  }

  // Only leaves are left. The peer's show what it holds in the key ranges
  // no twin covered; ours ship what it lacks, in key order. Fetching the
  // peer's leaves pays when they are about as many as ours; when the peer
  // holds far more (a small table pushed into a large one) our leaves ship
  // whole instead, so a diff never reads back much more than it could send.
  const bool compare = !mine.empty() && !theirs.empty() && theirs.size() <= 2 * mine.size();
  HeldEntries held;
  if (compare) {
    std::vector<PageId> leaves;
    for (const PageDigest& d : theirs) leaves.push_back(d.page_id);
    const EntryVisitor hold = [&](std::span<const std::uint8_t> key, std::uint8_t type,
                                  std::span<const std::uint8_t> value) { held.add(key, type, value); };
    auto ok = ask_windowed<SyncMessage::EntriesRequest>(transport, leaves,
                                                        [&](std::size_t) { return entries_answer(transport, hold); });
    if (!ok) return fail(ok.error());
  }
  held.seal();
  std::sort(mine.begin(), mine.end(), [](const LocalPage& a, const LocalPage& b) { return a.path < b.path; });
  EntryBounds bounds;
  for (const LocalPage& p : mine) {
    auto leaf = read_leaf(local, p.digest.page_id);
    if (!leaf) return fail(leaf.error());
    if (auto ok = ship_leaf(local, **leaf, bounds, sink, compare ? &held : nullptr); !ok) return fail(ok.error());
  }
  return diff;
}

DbResult<TableDiff> diff_table(SyncTable& local, PageId remote_root, const RootHash& remote_hash,
                               SyncTransport& transport) {
  std::vector<DiffEntry> entries;
  VectorSink sink(entries);
  auto diff = diff_table(local, remote_root, remote_hash, transport, sink);
  if (diff) diff->entries = std::move(entries);
  return diff;
}

DbStatus collect_table_entries(SyncTable& table, PageId root, EntrySink& sink) {
  Visits visits;
  EntryBounds bounds;
  SubtreeWalk walk{table, visits, bounds, sink, {root}};
  return walk.drain();
}

DbResult<std::vector<DiffEntry>> collect_table_entries(SyncTable& table, PageId root) {
  std::vector<DiffEntry> acc;
  VectorSink sink(acc);
  if (auto ok = collect_table_entries(table, root, sink); !ok) return fail(ok.error());
  return acc;
}

}  // namespace quorvel::sync

namespace quorvel::sync {

DbResult<std::vector<DiffEntry>> fetch_peer_table(SyncTransport& transport, PageId root) {
  Visits visits;
  std::vector<PageId> level{root};
  std::vector<PageId> leaves;
  while (!level.empty()) {
    for (PageId id : level)
      if (auto ok = visits.enter(id); !ok) return fail(ok.error());
    std::vector<PageId> next;
    auto ok = ask_windowed<SyncMessage::DigestRequest>(transport, level, [&](std::size_t i) -> DbStatus {
      auto d = digest_answer(transport, level[i]);
      if (!d) return fail(d.error());
      if (auto v = validate_digest(level[i], *d); !v) return v;
      if (d->page_type == kLeaf) {
        leaves.push_back(d->page_id);
      } else {
        if (visits.count + next.size() + d->children.size() > kMaxVisited) return fail(DbError::database_corrupted());
        next.insert(next.end(), d->children.begin(), d->children.end());
      }
      return {};
    });
    if (!ok) return fail(ok.error());
    level = std::move(next);
  }
  std::vector<DiffEntry> out;
  EntryBounds bounds;
  DbStatus bounded;
  const EntryVisitor keep = [&](std::span<const std::uint8_t> key, std::uint8_t type,
                                std::span<const std::uint8_t> value) {
    if (!bounded) return;
    bounded = bounds.admit(key.size(), type, value.size());
    if (bounded) out.push_back(DiffEntry{{key.begin(), key.end()}, {value.begin(), value.end()}, type});
  };
  auto ok = ask_windowed<SyncMessage::EntriesRequest>(transport, leaves,
                                                      [&](std::size_t) { return entries_answer(transport, keep); });
  if (!ok) return fail(ok.error());
  if (!bounded) return fail(bounded.error());
  return out;
}

}  // namespace quorvel::sync
