/*
 * Turns SyncMessage values into frames and back. A frame is a one-byte tag, a u32 payload length
 * and the payload. Encoding runs in two passes: payload_size checks limits and computes the exact
 * length, then write_payload fills a buffer of that size, so the two must describe the same
 * layout. Decoding checks the frame length first, maps the tag to a variant index and lets a
 * decoder for that kind check lengths before it reads. Patch and entry frames also have a path
 * that hands out views into the caller's buffer instead of building a message.
 */
#include "sync/message.h"

#include <algorithm>
#include <new>
#include <string_view>

#include "sync/wire.h"
#include "txn/catalog.h"

namespace quorvel::sync {
namespace {

// Indexed by the variant index of SyncMessage::body, so the order here must follow the order of
// its alternatives. The values are not sequential: index 0 goes out as 16, index 2 as 2, index 12
// as 18. The case numbers in decode_message are these indexes, not the tags.
constexpr std::uint8_t kTags[] = {16, 17, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 18, 19, 20, 21};
// Same order as kTags. decode_message passes these names on as the context of its errors, so a
// shifted entry would blame the wrong message.
constexpr const char* kNames[] = {"Hello",          "HelloAck",       "DigestRequest",    "DigestResponse",
                                  "EntriesRequest", "EntriesResponse", "PatchData",        "PatchAck",
                                  "Done",           "Error",           "PullRequest",      "PullResponse",
                                  "TableListRequest", "TableListResponse", "TableSyncBegin", "TableSyncEnd"};
// Tag byte plus the u32 payload length; the length does not count these 5 bytes.
constexpr std::size_t kHeader = 5;
// page_id 4, page_type 2, hash 28 and child count 4 make 38; the child ids follow.
constexpr std::size_t kDigestFixed = 38;
// Key length 2, value length 4 and value type 1; the key bytes and then the value bytes follow.
constexpr std::size_t kEntryFixed = 7;
// Name length 2, root page 4 and hash 28. The name sits between its length and the root page, so
// this is the size without the name, not the offset of anything.
constexpr std::size_t kTableInfoFixed = 34;

// Variant index of a wire tag, or -1.
int variant_of_tag(std::uint8_t tag) {
  // The 16 is the length of kTags and kNames. A new message kind has to extend both tables, this
  // bound, the one in kind_name and the switch in decode_message.
  for (int i = 0; i < 16; ++i)
    if (kTags[i] == tag) return i;
  // Tags outside the table, such as 0, 1 or 12, end here and become unknown_message_type in
  // decode_message.
  return -1;
}

// Merges a set of lambdas into one callable for std::visit. Because visit must accept every
// alternative, a message kind without a lambda in payload_size or write_payload fails to compile
// instead of being skipped at run time.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets Overload{...} deduce its bases from the lambdas, whose types cannot be spelled out.
template <class... F>
Overload(F...) -> Overload<F...>;

using SizeResult = std::expected<std::uint64_t, ProtocolError>;

// Returns false on overflow, in which case acc already holds the wrapped sum. Callers must give up
// on false and not go on using acc.
bool add_to(std::uint64_t& acc, std::uint64_t v) { return !__builtin_add_overflow(acc, v, &acc); }

// Shared by the three messages that carry a table name. The decoders apply the same two rules,
// non-empty and within SYNC_NAME_LIMIT, so a name accepted here is accepted by the peer running
// this code.
std::expected<void, ProtocolError> check_name(std::string_view context, const std::string& name) {
  if (name.empty() || name.size() > SYNC_NAME_LIMIT)
    return std::unexpected(ProtocolError::invalid_length(context, name.size(), SYNC_NAME_LIMIT));
  return {};
}

// Payload size of each message, with every check the encoder makes.
SizeResult payload_size(const SyncMessage& m) {
  // Nothing is written here, so a rejected message costs no allocation. PatchData and Error have
  // no limit of their own; only the total frame size checked in encode_message bounds them.
  return std::visit(
      Overload{
          [](const SyncMessage::Hello&) -> SizeResult { return 41; },
          [](const SyncMessage::HelloAck&) -> SizeResult { return 42; },
          [](const SyncMessage::PatchAck&) -> SizeResult { return 24; },
          [](const SyncMessage::PullResponse&) -> SizeResult { return 32; },
          [](const SyncMessage::TableListRequest&) -> SizeResult { return 1; },
          [](const SyncMessage::Done&) -> SizeResult { return 0; },
          [](const SyncMessage::PullRequest&) -> SizeResult { return 0; },
          [](const SyncMessage::DigestRequest& r) -> SizeResult {
            if (r.page_ids.size() > MAX_SYNC_ENTRIES)
              return std::unexpected(
                  ProtocolError::count_exceeds_present("page request", r.page_ids.size(), MAX_SYNC_ENTRIES));
            // The u32 count, then 4 bytes per page id: three ids take 16 bytes.
            return 4 + 4 * std::uint64_t{r.page_ids.size()};
          },
          [](const SyncMessage::EntriesRequest& r) -> SizeResult {
            if (r.page_ids.size() > MAX_SYNC_ENTRIES)
              return std::unexpected(
                  ProtocolError::count_exceeds_present("page request", r.page_ids.size(), MAX_SYNC_ENTRIES));
            return 4 + 4 * std::uint64_t{r.page_ids.size()};
          },
          [](const SyncMessage::DigestResponse& r) -> SizeResult {
            if (r.digests.size() > MAX_SYNC_ENTRIES)
              return std::unexpected(
                  ProtocolError::count_exceeds_present("DigestResponse", r.digests.size(), MAX_SYNC_ENTRIES));
            // Starts at 4 for the u32 count that precedes the records; the entry and table lists
            // below do the same.
            std::uint64_t n = 4;
            for (const PageDigest& d : r.digests) {
              if (d.children.size() > MAX_PAGE_DIGEST_CHILDREN)
                return std::unexpected(ProtocolError::count_exceeds_present(
                    "PageDigest children", d.children.size(), MAX_PAGE_DIGEST_CHILDREN));
              // The fixed part already includes the child count, so a digest with 3 children adds
              // 38 + 12 = 50 bytes, and one without children adds 38.
              if (!add_to(n, kDigestFixed + 4 * std::uint64_t{d.children.size()}))
                return std::unexpected(ProtocolError::length_overflow("DigestResponse"));
            }
            return n;
          },
          [](const SyncMessage::EntriesResponse& r) -> SizeResult {
            if (r.entries.size() > MAX_SYNC_ENTRIES)
              return std::unexpected(
                  ProtocolError::count_exceeds_present("EntriesResponse", r.entries.size(), MAX_SYNC_ENTRIES));
            std::uint64_t n = 4;
            for (const DiffEntry& e : r.entries) {
              if (e.value_type > 2) return std::unexpected(ProtocolError::invalid_value_type(e.value_type));
              // The key length travels as a u16 and write_payload narrows it without looking, so
              // the limit has to be enforced before writing starts.
              if (e.key.size() > SYNC_KEY_LIMIT)
                return std::unexpected(ProtocolError::invalid_length("DiffEntry key", e.key.size(), SYNC_KEY_LIMIT));
              if (e.value.size() > SYNC_VALUE_LIMIT)
                return std::unexpected(ProtocolError::value_too_large(e.value.size(), SYNC_VALUE_LIMIT));
              // Key and value are added in two steps so that each addition is checked. A 3-byte
              // key with a 10-byte value adds 10 and then 10, 20 bytes in total. An empty key or
              // value is allowed.
              if (!add_to(n, kEntryFixed + e.key.size()) || !add_to(n, e.value.size()))
                return std::unexpected(ProtocolError::length_overflow("EntriesResponse"));
            }
            return n;
          },
          [](const SyncMessage::TableListResponse& r) -> SizeResult {
            if (r.tables.size() > MAX_SYNC_ENTRIES)
              return std::unexpected(
                  ProtocolError::count_exceeds_present("TableListResponse", r.tables.size(), MAX_SYNC_ENTRIES));
            std::uint64_t n = 4;
            for (const TableInfo& t : r.tables) {
              if (auto ok = check_name("TableInfo name", t.name); !ok) return std::unexpected(ok.error());
              if (!add_to(n, kTableInfoFixed + t.name.size()))
                return std::unexpected(ProtocolError::length_overflow("TableListResponse"));
            }
            return n;
          },
          [](const SyncMessage::TableSyncBegin& b) -> SizeResult {
            if (auto ok = check_name("TableSyncBegin name", b.name); !ok) return std::unexpected(ok.error());
            // A 5-byte name gives 34 + 5 = 39 bytes. TableSyncEnd carries neither root page nor
            // hash, so the same name needs only 2 + 5 = 7 there.
            return kTableInfoFixed + b.name.size();
          },
          [](const SyncMessage::TableSyncEnd& e) -> SizeResult {
            if (auto ok = check_name("TableSyncEnd name", e.name); !ok) return std::unexpected(ok.error());
            return 2 + std::uint64_t{e.name.size()};
          },
          [](const SyncMessage::PatchData& p) -> SizeResult { return p.bytes.size(); },
          [](const SyncMessage::Error& e) -> SizeResult { return 4 + std::uint64_t{e.message.size()}; },
      },
      m.body);
}

// The layout shared by a TableListResponse record and the whole TableSyncBegin payload.
// decode_tables and decode_scope each read it on their own, so a change here must be made in both.
void write_table_ref(WireWriter& w, const std::string& name, std::uint32_t root_page, const RootHash& hash) {
  w.u16(static_cast<std::uint16_t>(name.size()));
  w.bytes(name.data(), name.size());
  w.u32(root_page);
  w.bytes(hash.data(), hash.size());
}

// Performs no checks and relies on payload_size having accepted the same message: the buffer is
// sized from that result, and the narrowing casts of counts and lengths depend on its limits.
// Field order and widths must match the offsets used in decoding.
void write_payload(WireWriter& w, const SyncMessage& m) {
  std::visit(Overload{
                 [&](const SyncMessage::Hello& h) {
                   // node_id uses the big-endian writer, unlike the counters in PatchAck, and is
                   // read back with get_u64_be. Mixing the two pairs would change the id without
                   // any length check noticing.
                   w.u64_be(h.node_id);
                   w.u32(h.root_page);
                   w.bytes(h.root_hash.data(), 28);
                   w.u8(h.crdt_aware);
                 },
                 [&](const SyncMessage::HelloAck& h) {
                   w.u64_be(h.node_id);
                   w.u32(h.root_page);
                   w.bytes(h.root_hash.data(), 28);
                   w.u8(h.in_sync);
                   w.u8(h.crdt_aware);
                 },
                 [&](const SyncMessage::DigestRequest& r) {
                   w.u32(static_cast<std::uint32_t>(r.page_ids.size()));
                   for (std::uint32_t id : r.page_ids) w.u32(id);
                 },
                 [&](const SyncMessage::EntriesRequest& r) {
                   w.u32(static_cast<std::uint32_t>(r.page_ids.size()));
                   for (std::uint32_t id : r.page_ids) w.u32(id);
                 },
                 [&](const SyncMessage::DigestResponse& r) {
                   w.u32(static_cast<std::uint32_t>(r.digests.size()));
                   for (const PageDigest& d : r.digests) {
                     w.u32(d.page_id);
                     w.u16(d.page_type);
                     w.bytes(d.hash.data(), 28);
                     w.u32(static_cast<std::uint32_t>(d.children.size()));
                     for (std::uint32_t c : d.children) w.u32(c);
                   }
                 },
                 [&](const SyncMessage::EntriesResponse& r) {
                   w.u32(static_cast<std::uint32_t>(r.entries.size()));
                   for (const DiffEntry& e : r.entries) {
                     // Both lengths and the type come before the data, so a reader knows where the
                     // entry ends after 7 bytes and can skip or slice it without scanning.
                     w.u16(static_cast<std::uint16_t>(e.key.size()));
                     w.u32(static_cast<std::uint32_t>(e.value.size()));
                     w.u8(e.value_type);
                     w.bytes(e.key.data(), e.key.size());
                     w.bytes(e.value.data(), e.value.size());
                   }
                 },
                 [&](const SyncMessage::PatchData& p) { w.bytes(p.bytes.data(), p.bytes.size()); },
                 [&](const SyncMessage::PatchAck& a) {
                   w.u64(a.applied);
                   w.u64(a.kept);
                   w.u64(a.unchanged);
                 },
                 [&](const SyncMessage::Done&) {},
                 [&](const SyncMessage::Error& e) {
                   w.u32(static_cast<std::uint32_t>(e.message.size()));
                   w.bytes(e.message.data(), e.message.size());
                 },
                 [&](const SyncMessage::PullRequest&) {},
                 [&](const SyncMessage::PullResponse& r) {
                   w.u32(r.root_page);
                   w.bytes(r.root_hash.data(), 28);
                 },
                 [&](const SyncMessage::TableListRequest& r) { w.u8(r.crdt_aware); },
                 [&](const SyncMessage::TableListResponse& r) {
                   w.u32(static_cast<std::uint32_t>(r.tables.size()));
                   for (const TableInfo& t : r.tables) write_table_ref(w, t.name, t.root_page, t.root_hash);
                 },
                 [&](const SyncMessage::TableSyncBegin& b) { write_table_ref(w, b.name, b.root_page, b.root_hash); },
                 [&](const SyncMessage::TableSyncEnd& e) {
                   w.u16(static_cast<std::uint16_t>(e.name.size()));
                   w.bytes(e.name.data(), e.name.size());
                 },
             },
             m.body);
}

// ---- decoding ----

using Decoded = std::expected<SyncMessage, ProtocolError>;
using ProtocolStatus = std::expected<void, ProtocolError>;

// Exact payload size of a fixed-size message.
ProtocolStatus check_exact(std::string_view context, std::uint64_t expected, std::uint64_t got) {
  // Too short and too long are separate errors: for a Hello, 40 bytes is truncated and 42 is a
  // length mismatch. Once this succeeds, the caller may index the payload up to the expected size.
  if (got < expected) return std::unexpected(ProtocolError::truncated(context, expected, got));
  if (got > expected) return std::unexpected(ProtocolError::length_mismatch(context, expected, got));
  return {};
}

// Only 0 and 1 are accepted, so a flag has a single encoding and other byte values are reported
// instead of being read as true.
std::expected<bool, ProtocolError> read_bool(std::string_view context, std::uint8_t b) {
  if (b > 1) return std::unexpected(ProtocolError::invalid_bool(context, b));
  return b == 1;
}

// Reads without a bound check; the caller must already have established that the full hash lies
// within the payload.
RootHash read_hash(const std::uint8_t* p) {
  RootHash h;
  std::copy_n(p, h.size(), h.begin());
  return h;
}

// The declared count of a list, bounded by what the payload could hold.
std::expected<std::uint32_t, ProtocolError> list_count(std::string_view name, std::span<const std::uint8_t> pl,
                                                       std::size_t min_record) {
  // min_record is the size of the smallest possible record, so a count that passes here may still
  // fail later, when larger records run out of bytes. It must not be zero, since it is the divisor
  // below.
  const std::size_t n = pl.size();
  if (n < 4) return std::unexpected(ProtocolError::truncated(name, 4, n));
  const std::uint32_t count = get_u32(pl.data());
  // Ties the count to bytes that really arrived, so a tiny payload cannot cause a huge
  // reservation. With 100 payload bytes and 7-byte entry headers, (100 - 4) / 7 = 13, so a count
  // of 14 is refused. A bare 4-byte payload allows only count 0, an empty list.
  const std::uint64_t present = std::min<std::uint64_t>((n - 4) / min_record, MAX_SYNC_ENTRIES);
  if (count > present) return std::unexpected(ProtocolError::count_exceeds_present(name, count, present));
  return count;
}

// Turns a failed allocation into a ProtocolError, so it reaches the caller through the same
// channel as malformed input. Call it after list_count, which bounds the count.
template <class T>
ProtocolStatus reserve(std::vector<T>& v, std::string_view name, std::size_t count) {
  try {
    v.reserve(count);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ProtocolError::reserve_failed(name, count));
  }
  return {};
}

// Run after the last record to catch bytes the declared count does not account for. A page list
// with count 1 in a 12-byte payload consumes 8 and is rejected, instead of having its last 4 bytes
// ignored.
ProtocolStatus check_consumed(std::string_view name, std::size_t consumed, std::size_t n) {
  if (consumed > n) return std::unexpected(ProtocolError::truncated(name, consumed, n));
  if (consumed < n) return std::unexpected(ProtocolError::length_mismatch(name, consumed, n));
  return {};
}

// DigestRequest and EntriesRequest have the same payload and differ only in their tag, so one
// decoder serves both and `digest` picks the type to build.
Decoded decode_page_ids(std::string_view name, std::span<const std::uint8_t> pl, bool digest) {
  auto count = list_count(name, pl, 4);
  if (!count) return std::unexpected(count.error());
  std::vector<std::uint32_t> ids;
  if (auto ok = reserve(ids, name, *count); !ok) return std::unexpected(ok.error());
  std::size_t p = 4;
  // No check per id is needed: a record is exactly 4 bytes, and list_count has shown that count of
  // them fit.
  for (std::uint32_t i = 0; i < *count; ++i, p += 4) ids.push_back(get_u32(pl.data() + p));
  if (auto ok = check_consumed(name, p, pl.size()); !ok) return std::unexpected(ok.error());
  if (digest) return SyncMessage{SyncMessage::DigestRequest{std::move(ids)}};
  return SyncMessage{SyncMessage::EntriesRequest{std::move(ids)}};
}

Decoded decode_digests(std::span<const std::uint8_t> pl) {
  constexpr std::string_view name = "DigestResponse";
  // The minimum record is a digest without children. Digests with children are larger, so the loop
  // has to check bounds again for each record.
  auto count = list_count(name, pl, kDigestFixed);
  if (!count) return std::unexpected(count.error());
  std::vector<PageDigest> digests;
  if (auto ok = reserve(digests, name, *count); !ok) return std::unexpected(ok.error());
  const std::size_t n = pl.size();
  std::size_t p = 4;
  for (std::uint32_t i = 0; i < *count; ++i) {
    std::size_t head_end;
    if (__builtin_add_overflow(p, kDigestFixed, &head_end))
      return std::unexpected(ProtocolError::length_overflow("PageDigest header"));
    // Children of earlier digests may have used the bytes that list_count granted to this header,
    // so it is checked before its fields are read.
    if (head_end > n) return std::unexpected(ProtocolError::truncated("PageDigest header", head_end, n));
    const std::uint8_t* r = pl.data() + p;
    PageDigest d;
    d.page_id = get_u32(r);
    d.page_type = get_u16(r + 4);
    if (d.page_type < 1 || d.page_type > 4) return std::unexpected(ProtocolError::invalid_page_type(d.page_type));
    // The hash starts after page_id and page_type, 4 + 2 bytes in, and ends at 34, where the child
    // count sits.
    d.hash = read_hash(r + 6);
    const std::uint32_t children = get_u32(r + 34);
    if (children > MAX_PAGE_DIGEST_CHILDREN)
      return std::unexpected(
          ProtocolError::count_exceeds_present("PageDigest children", children, MAX_PAGE_DIGEST_CHILDREN));
    // The child count comes from the peer and is limited by the bytes left after this header
    // before memory is reserved for it. With 10 bytes left, at most 2 children are accepted.
    const std::uint64_t fit = std::min<std::uint64_t>((n - head_end) / 4, MAX_SYNC_ENTRIES);
    if (children > fit) return std::unexpected(ProtocolError::count_exceeds_present("PageDigest children", children, fit));
    const std::size_t end = head_end + 4 * std::size_t{children};
    if (end > n) return std::unexpected(ProtocolError::truncated("PageDigest children", end, n));
    if (auto ok = reserve(d.children, "PageDigest children", children); !ok) return std::unexpected(ok.error());
    for (std::size_t c = head_end; c < end; c += 4) d.children.push_back(get_u32(pl.data() + c));
    digests.push_back(std::move(d));
    // The next digest starts right after the last child id; there is no padding between records.
    p = end;
  }
  if (auto ok = check_consumed(name, p, n); !ok) return std::unexpected(ok.error());
  return SyncMessage{SyncMessage::DigestResponse{std::move(digests)}};
}

// Walks the entries without copying and passes `each` views into pl, valid only as long as that
// buffer. Checking and visiting are interleaved: if the third entry is malformed, the first two
// have already been delivered, and surplus bytes are found only after the last one. A caller must
// therefore be ready to discard what it gathered when this returns an error.
ProtocolStatus visit_entries(std::span<const std::uint8_t> pl, const EntryVisitor& each) {
  constexpr std::string_view name = "EntriesResponse";
  auto count = list_count(name, pl, kEntryFixed);
  if (!count) return std::unexpected(count.error());
  const std::size_t n = pl.size();
  std::size_t p = 4;
  for (std::uint32_t i = 0; i < *count; ++i) {
    std::size_t head_end;
    if (__builtin_add_overflow(p, kEntryFixed, &head_end))
      return std::unexpected(ProtocolError::length_overflow("DiffEntry header"));
    if (head_end > n) return std::unexpected(ProtocolError::truncated("DiffEntry header", head_end, n));
    const std::uint8_t* r = pl.data() + p;
    const std::uint16_t key_len = get_u16(r);
    const std::uint32_t value_len = get_u32(r + 2);
    const std::uint8_t value_type = r[6];
    if (key_len > SYNC_KEY_LIMIT)
      return std::unexpected(ProtocolError::invalid_length("DiffEntry key", key_len, SYNC_KEY_LIMIT));
    if (value_type > 2) return std::unexpected(ProtocolError::invalid_value_type(value_type));
    // Summed in 64 bits because value_len can be close to 2^32, which would wrap a 32-bit size and
    // let the bound check below pass.
    const std::uint64_t end = std::uint64_t{head_end} + key_len + value_len;
    if (end > n) return std::unexpected(ProtocolError::truncated("DiffEntry data", end, n));
    // Both slices lie inside pl because end was checked just before. A zero length yields an empty
    // span, and the visitor is still called.
    each(pl.subspan(head_end, key_len), value_type, pl.subspan(head_end + key_len, value_len));
    p = static_cast<std::size_t>(end);
  }
  return check_consumed(name, p, n);
}

Decoded decode_entries(std::span<const std::uint8_t> pl) {
  // The count is read here only to reserve the vector; visit_entries reads and checks it again for
  // itself.
  auto count = list_count("EntriesResponse", pl, kEntryFixed);
  if (!count) return std::unexpected(count.error());
  std::vector<DiffEntry> entries;
  if (auto ok = reserve(entries, "EntriesResponse", *count); !ok) return std::unexpected(ok.error());
  auto ok = visit_entries(pl, [&](std::span<const std::uint8_t> key, std::uint8_t type, std::span<const std::uint8_t> value) {
    // The copies make the message independent of the input buffer. If visit_entries fails later,
    // the local vector is dropped, so no partial message leaves this function.
    entries.push_back(DiffEntry{{key.begin(), key.end()}, {value.begin(), value.end()}, type});
  });
  if (!ok) return std::unexpected(ok.error());
  return SyncMessage{SyncMessage::EntriesResponse{std::move(entries)}};
}

Decoded decode_tables(std::span<const std::uint8_t> pl) {
  constexpr std::string_view name = "TableListResponse";
  auto count = list_count(name, pl, kTableInfoFixed);
  if (!count) return std::unexpected(count.error());
  std::vector<TableInfo> tables;
  if (auto ok = reserve(tables, name, *count); !ok) return std::unexpected(ok.error());
  const std::size_t n = pl.size();
  std::size_t p = 4;
  for (std::uint32_t i = 0; i < *count; ++i) {
    // The name length must be readable before the size of the record is known; the full extent is
    // checked once it is.
    if (p + 2 > n) return std::unexpected(ProtocolError::truncated("TableInfo name_len", p + 2, n));
    const std::uint16_t len = get_u16(pl.data() + p);
    if (len == 0 || len > SYNC_NAME_LIMIT)
      return std::unexpected(ProtocolError::invalid_length("TableInfo name", len, SYNC_NAME_LIMIT));
    // Length field, name, then 4 bytes of root page and 28 of hash. A 5-byte name at p = 4 ends at
    // 4 + 2 + 5 + 32 = 43.
    const std::size_t end = p + 2 + len + 32;
    if (end > n) return std::unexpected(ProtocolError::truncated("TableInfo", end, n));
    const std::uint8_t* r = pl.data() + p + 2;
    TableInfo t;
    t.name.assign(reinterpret_cast<const char*>(r), len);
    t.root_page = get_u32(r + len);
    t.root_hash = read_hash(r + len + 4);
    tables.push_back(std::move(t));
    p = end;
  }
  if (auto ok = check_consumed(name, p, n); !ok) return std::unexpected(ok.error());
  return SyncMessage{SyncMessage::TableListResponse{std::move(tables)}};
}

// TableSyncBegin (with root page and hash) and TableSyncEnd (name only).
Decoded decode_scope(std::span<const std::uint8_t> pl, bool begin) {
  const std::string_view name = begin ? "TableSyncBegin" : "TableSyncEnd";
  const std::size_t n = pl.size();
  if (n < 2) return std::unexpected(ProtocolError::truncated(name, 2, n));
  const std::uint16_t len = get_u16(pl.data());
  if (len == 0 || len > SYNC_NAME_LIMIT)
    return std::unexpected(ProtocolError::invalid_length(begin ? "TableSyncBegin name" : "TableSyncEnd name", len,
                                                         SYNC_NAME_LIMIT));
  // The payload holds exactly one name, so its length fixes the whole size: 39 bytes for a begin
  // and 7 for an end with a 5-byte name. This check is also what allows the unchecked reads of
  // name, root page and hash below.
  if (auto ok = check_exact(name, (begin ? kTableInfoFixed : 2) + std::size_t{len}, n); !ok)
    return std::unexpected(ok.error());
  std::string table(reinterpret_cast<const char*>(pl.data() + 2), len);
  if (!begin) return SyncMessage{SyncMessage::TableSyncEnd{std::move(table)}};
  const std::uint8_t* r = pl.data() + 2 + len;
  return SyncMessage{SyncMessage::TableSyncBegin{std::move(table), get_u32(r), read_hash(r + 4)}};
}

}  // namespace

// Accepts an out-of-range index and answers "?". That also covers a body left valueless by an
// exception, whose index() is variant_npos.
const char* SyncMessage::kind_name(std::size_t variant) noexcept { return variant < 16 ? kNames[variant] : "?"; }
const char* SyncMessage::kind_name() const noexcept { return kind_name(body.index()); }
namespace {
// Checks the envelope without decoding the contents: size, tag and a declared length that matches
// the frame exactly. The result is a view into `frame`, which must outlive it. nullopt does not
// say which check failed; decode_message gives the precise error.
std::optional<std::span<const std::uint8_t>> frame_payload(std::span<const std::uint8_t> frame,
                                                           std::size_t variant) noexcept {
  // The size test has to come first, since it guards the reads of the tag here and of the length
  // on the next line.
  if (frame.size() < kHeader || frame.size() > SYNC_MESSAGE_LIMIT || frame[0] != kTags[variant]) return std::nullopt;
  if (get_u32(frame.data() + 1) != frame.size() - kHeader) return std::nullopt;
  return frame.subspan(kHeader);
}
// Positions in kTags, not wire tags; they must move with the table if its order changes.
constexpr std::size_t kEntriesResponseVariant = 5;
constexpr std::size_t kPatchDataVariant = 6;
}  // namespace

// The whole payload of a PatchData frame is the patch, with no inner length, so the view can be
// used directly instead of copying the bytes through decode_message. An empty patch gives an empty
// span, which is distinct from nullopt.
std::optional<std::span<const std::uint8_t>> patch_payload(std::span<const std::uint8_t> frame) noexcept {
  return frame_payload(frame, kPatchDataVariant);
}

// Checks only the envelope. The entries inside remain unchecked until read_entries walks the
// returned payload.
std::optional<std::span<const std::uint8_t>> entries_payload(std::span<const std::uint8_t> frame) noexcept {
  return frame_payload(frame, kEntriesResponseVariant);
}

std::expected<void, ProtocolError> read_entries(std::span<const std::uint8_t> payload, const EntryVisitor& each) {
  return visit_entries(payload, each);
}

// Returns a full-size frame with the header and entry count filled in and the rest zeroed, for the
// caller to write the entries from offset 9 on. payload_size must include the 4 count bytes: two
// entries of 20 bytes need 44, giving a 49-byte frame. No limits are checked here, so the caller
// has to keep count and size within the message bounds.
std::vector<std::uint8_t> entries_frame_head(std::uint32_t count, std::size_t payload_size) {
  std::vector<std::uint8_t> frame(kHeader + payload_size);
  frame[0] = kTags[kEntriesResponseVariant];
  put_u32(frame.data() + 1, static_cast<std::uint32_t>(payload_size));
  put_u32(frame.data() + kHeader, count);
  return frame;
}

std::uint8_t SyncMessage::tag() const noexcept { return kTags[body.index()]; }

std::expected<std::vector<std::uint8_t>, ProtocolError> encode_message(const SyncMessage& message) {
  auto payload = payload_size(message);
  if (!payload) return std::unexpected(payload.error());
  std::uint64_t total = *payload;
  if (!add_to(total, kHeader)) return std::unexpected(ProtocolError::length_overflow("message"));
  // Tested before allocating, and on the whole frame including its header, the same measure
  // decode_message applies.
  if (total > SYNC_MESSAGE_LIMIT) return std::unexpected(ProtocolError::message_too_large(total, SYNC_MESSAGE_LIMIT));
  std::vector<std::uint8_t> out;
  try {
    out.resize(total);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ProtocolError::reserve_failed("serialized message", total));
  }
  // Writing starts past the header, which is filled in at the end.
  WireWriter w{out.data() + kHeader};
  write_payload(w, message);
  const std::size_t written = static_cast<std::size_t>(w.p - out.data());
  // Catches payload_size and write_payload disagreeing about a layout. Both positions count from
  // the start of the buffer, so the 5 header bytes are in both numbers.
  if (written != total) return std::unexpected(ProtocolError::length_mismatch("serialized message", total, written));
  out[0] = message.tag();
  put_u32(out.data() + 1, static_cast<std::uint32_t>(total - kHeader));
  return out;
}

// Expects exactly one complete frame; splitting a stream into frames is up to the caller. The
// length is settled before the tag is looked at, so a frame with both a wrong length and an
// unknown tag reports the length.
std::expected<SyncMessage, ProtocolError> decode_message(std::span<const std::uint8_t> bytes) {
  const std::size_t m = bytes.size();
  if (m < kHeader) return std::unexpected(ProtocolError::truncated("message header", kHeader, m));
  // Widened before adding the header: a declared length of 2^32 - 1 would wrap to 4 in 32 bits and
  // slip under the limit.
  const std::uint64_t frame = std::uint64_t{get_u32(bytes.data() + 1)} + kHeader;
  if (frame > SYNC_MESSAGE_LIMIT) return std::unexpected(ProtocolError::message_too_large(frame, SYNC_MESSAGE_LIMIT));
  if (m < frame) return std::unexpected(ProtocolError::truncated("message payload", frame, m));
  if (m > frame) return std::unexpected(ProtocolError::length_mismatch("message frame", frame, m));
  const int variant = variant_of_tag(bytes[0]);
  if (variant < 0) return std::unexpected(ProtocolError::unknown_message_type(bytes[0]));
  const std::span<const std::uint8_t> pl = bytes.subspan(kHeader);
  const std::size_t n = pl.size();
  const std::string_view name = kNames[variant];
  const std::uint8_t* p = pl.data();

  switch (variant) {
    case 0: {  // Hello
      if (auto ok = check_exact(name, 41, n); !ok) return std::unexpected(ok.error());
      // Offset 40 follows node_id 8, root page 4 and hash 28. The exact-size check above is what
      // makes this read valid.
      auto crdt = read_bool("Hello crdt_aware", p[40]);
      if (!crdt) return std::unexpected(crdt.error());
      return SyncMessage{SyncMessage::Hello{get_u64_be(p), get_u32(p + 8), read_hash(p + 12), *crdt}};
    }
    case 1: {  // HelloAck
      if (auto ok = check_exact(name, 42, n); !ok) return std::unexpected(ok.error());
      auto in_sync = read_bool("HelloAck in_sync", p[40]);
      if (!in_sync) return std::unexpected(in_sync.error());
      auto crdt = read_bool("HelloAck crdt_aware", p[41]);
      if (!crdt) return std::unexpected(crdt.error());
      return SyncMessage{SyncMessage::HelloAck{get_u64_be(p), get_u32(p + 8), read_hash(p + 12), *in_sync, *crdt}};
    }
    case 2: return decode_page_ids(name, pl, true);
    case 3: return decode_digests(pl);
    case 4: return decode_page_ids(name, pl, false);
    case 5: return decode_entries(pl);
    // Any payload length is accepted, including zero, and the bytes are copied without looking at
    // the patch format.
    case 6: return SyncMessage{SyncMessage::PatchData{std::vector<std::uint8_t>(pl.begin(), pl.end())}};
    case 7:
      if (auto ok = check_exact(name, 24, n); !ok) return std::unexpected(ok.error());
      return SyncMessage{SyncMessage::PatchAck{get_u64(p), get_u64(p + 8), get_u64(p + 16)}};
    case 8:
      if (auto ok = check_exact(name, 0, n); !ok) return std::unexpected(ok.error());
      return SyncMessage{SyncMessage::Done{}};
    case 9: {  // Error
      if (n < 4) return std::unexpected(ProtocolError::truncated(name, 4, n));
      // The declared text length is added in 64 bits so that it cannot wrap, and must account for
      // the rest of the payload exactly. An empty text is valid.
      if (auto ok = check_exact(name, 4 + std::uint64_t{get_u32(p)}, n); !ok) return std::unexpected(ok.error());
      return SyncMessage{SyncMessage::Error{txn::lossy_name(std::string_view(reinterpret_cast<const char*>(p + 4), n - 4))}};
    }
    case 10:
      if (auto ok = check_exact(name, 0, n); !ok) return std::unexpected(ok.error());
      return SyncMessage{SyncMessage::PullRequest{}};
    case 11:
      if (auto ok = check_exact(name, 32, n); !ok) return std::unexpected(ok.error());
      return SyncMessage{SyncMessage::PullResponse{get_u32(p), read_hash(p + 4)}};
    case 12: {
      if (auto ok = check_exact(name, 1, n); !ok) return std::unexpected(ok.error());
      auto crdt = read_bool("TableListRequest crdt_aware", p[0]);
      if (!crdt) return std::unexpected(crdt.error());
      return SyncMessage{SyncMessage::TableListRequest{*crdt}};
    }
    case 13: return decode_tables(pl);
    case 14: return decode_scope(pl, true);
    // Only index 15, TableSyncEnd, gets here, because variant_of_tag yields 0 to 15 once the
    // negative result is ruled out. A new kind without its own case would be decoded as
    // TableSyncEnd.
    default: return decode_scope(pl, false);
  }
}

}  // namespace quorvel::sync
