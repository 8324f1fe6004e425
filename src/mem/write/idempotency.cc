/*
 * Turns an atom write's idempotency key and its request into two digests, and finds the atom that
 * a key digest is bound to. Both digests hash a message built in a self-wiping buffer: a label,
 * then length-prefixed texts and fixed-width numbers, in a fixed order. The request digest takes
 * the key digest as input, so the key digest is computed first. The lookup returns a binding when
 * its atom is still live and leaves comparing the request digest to the caller.
 */
#include "mem/write/idempotency.h"

#include <bit>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "crypto/blake3.h"
#include "database/database.h"
#include "mem/core/decode.h"
#include "mem/core/live_atoms.h"
#include "mem/core/registry.h"
#include "mem/core/sealed.h"
#include "mem/core/statement.h"

namespace quorvel::mem {

namespace {

// Stored-format constants: every digest in memory_idempotency depends on them.
constexpr std::string_view kKeyMacLabel = "quorvel-idem-key-v001";
constexpr std::string_view kRequestMacLabel = "quorvel-idem-req-v001";
// The reserve sums of both digest functions count a label as 21 bytes.
static_assert(kKeyMacLabel.size() == 21 && kRequestMacLabel.size() == 21);

// A message buffer that holds request plaintext (and the key itself): wiped
// over its whole allocation before it is released.
class MessageBuffer {
 public:
  explicit MessageBuffer(std::size_t reserve) { bytes_.reserve(reserve); }
  ~MessageBuffer() { crypto::zeroize_bytes(bytes_.data(), bytes_.capacity()); }
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;

  void u8(std::uint8_t v) { push(v); }
  void u32_bits(std::uint32_t v) {
    // Low byte first on any host: 1.0f, with the bits 0x3F800000, goes in as 00 00 80 3F.
    for (int i = 0; i < 4; ++i) push(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) push(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  // The bit pattern is hashed, so 0.0 and -0.0 make different requests.
  void f32(float v) { u32_bits(std::bit_cast<std::uint32_t>(v)); }
  void raw(std::string_view s) {
    for (char c : s) push(static_cast<std::uint8_t>(c));
  }
  // The length prefix keeps neighbours apart: without it, kind "ab" with key "c" and kind "a" with
  // key "bc" would give the same bytes.
  void sized(std::string_view s) {
    u64(s.size());
    raw(s);
  }
  // None is the single byte 0 and a value is the byte 1 plus eight bytes, so none and 0 digest
  // differently.
  void opt_i64(const std::optional<std::int64_t>& v) {
    if (!v) return u8(0);
    u8(1);
    u64(static_cast<std::uint64_t>(*v));
  }
  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }

 private:
  // Growth would free the old allocation unwiped: grow by hand.
  void push(std::uint8_t b) {
    // The + 64 lets a buffer of capacity 0 grow too; 64 becomes 192. The old bytes are wiped after
    // the copy and before the swap, which leaves the old allocation to `bigger` to free.
    if (bytes_.size() == bytes_.capacity()) {
      std::vector<std::uint8_t> bigger;
      bigger.reserve(bytes_.capacity() * 2 + 64);
      bigger.assign(bytes_.begin(), bytes_.end());
      crypto::zeroize_bytes(bytes_.data(), bytes_.capacity());
      bytes_.swap(bigger);
    }
    bytes_.push_back(b);
  }
  std::vector<std::uint8_t> bytes_;
};

// Wipes a std::string over its whole allocation when the scope ends.
struct WipeString {
  std::string& s;
  ~WipeString() { crypto::zeroize_bytes(s.data(), s.capacity()); }
};

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string keyed_digest_hex(const crypto::Key32* key, std::span<const std::uint8_t> message) {
  const crypto::Blake3Digest d = key ? crypto::blake3_keyed_hash(key->bytes, message) : crypto::blake3_hash(message);
  std::string out(64, '0');
  for (std::size_t i = 0; i < d.size(); ++i) {
    // High half first: the byte 0xa7 becomes "a7", and 32 digest bytes fill the 64 characters.
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 15];
  }
  return out;
}

std::string idempotency_key_mac(const crypto::Key32* key, std::string_view kind, std::string_view idempotency_key) {
  MessageBuffer m(8 + 21 + 8 + kind.size() + 8 + idempotency_key.size());
  m.sized(kKeyMacLabel);
  m.sized(kind);
  m.sized(idempotency_key);
  return keyed_digest_hex(key, m.bytes());
}

std::string idempotency_request_mac(const crypto::Key32* key, std::string_view key_mac, const NewAtom& atom,
                                    std::string_view payload_json, std::span<const std::int64_t> sorted_sources,
                                    const sql::JsonValue* evidence) {
  std::string evidence_json = evidence ? compact_json(*evidence) : std::string();
  // Declared after the string it refers to, so it is destroyed first and wipes memory that is
  // still owned.
  WipeString wipe_evidence{evidence_json};
  const std::size_t dims = atom.embedding ? atom.embedding->size() : 0;
  // Covers the longest form of the message, so no push below has to grow. The 9 before 4 * dims is
  // the embedding's flag and count; without an embedding one byte of it is used. A new field needs
  // its size here, and adding or reordering fields changes the digest, so retries would no longer
  // match stored rows.
  MessageBuffer m(8 + 21 + 8 + key_mac.size() + 8 + atom.kind.size() + 8 + atom.text.size() + 8 +
                  payload_json.size() + 4 + 4 + 9 + 9 + 1 + 9 + 4 * dims + 8 + 8 * sorted_sources.size() + 8 +
                  evidence_json.size());
  m.sized(kRequestMacLabel);
  m.sized(key_mac);
  m.sized(atom.kind);
  m.sized(atom.text);
  m.sized(payload_json);
  m.f32(atom.score);
  m.f32(atom.confidence);
  m.opt_i64(atom.created_at);
  m.opt_i64(atom.expires_at);
  m.u8(atom.immutable ? 1 : 0);
  if (!atom.embedding) {
    m.u8(0);
  } else {
    m.u8(1);
    m.u64(atom.embedding->size());
    for (float c : *atom.embedding) m.f32(c);
  }
  m.u64(sorted_sources.size());
  for (std::int64_t id : sorted_sources) m.u64(static_cast<std::uint64_t>(id));
  m.sized(evidence_json);
  return keyed_digest_hex(key, m.bytes());
}

MemStatus check_single_key(std::string_view key) {
  if (key.empty()) return fail_invalid("empty idempotency key");
  return {};
}

MemStatus check_batch_keys(std::span<const std::string> keys) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(keys.size());
  for (const std::string& k : keys) {
    if (k.empty()) return fail_invalid("empty idempotency key");
    // Kinds play no part here: the same key under two kinds in one batch is refused as well.
    if (!seen.insert(k).second) {
      return fail_invalid(fmt::format("idempotency key {} appears twice in one batch", core::debug_quote(k)));
    }
  }
  return {};
}

// `keys[i]` belongs to `atoms[i]`, so there must be at least as many keys as atoms.
BatchMacs prepare_batch_macs(const crypto::Key32* key, std::span<const NewAtom> atoms,
                             std::span<const std::string> keys) {
  BatchMacs out;
  out.kinds.reserve(atoms.size());
  out.digests.reserve(atoms.size());
  for (const NewAtom& a : atoms) out.kinds.push_back(a.kind);
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    const std::string payload = compact_json(atoms[i].payload);
    std::string key_mac = idempotency_key_mac(key, atoms[i].kind, keys[i]);
    // The same message as a single write without sources and evidence, so a batch entry can replay
    // such a write's binding and the other way round.
    std::string request_mac = idempotency_request_mac(key, key_mac, atoms[i], payload, {}, nullptr);
    out.digests.push_back({std::move(key_mac), std::move(request_mac)});
  }
  return out;
}

MemResult<std::optional<IdempotencyBinding>> lookup_idempotency_binding(database::DatabaseCore& db,
                                                                        sql::Connection& conn,
                                                                        const RegionHandle& handle,
                                                                        std::string_view kind,
                                                                        std::string_view key_mac, bool delete_stale) {
  const sql::Value key_params[] = {sql::Value::integer(handle.region_id), sql::Value::text(kind),
                                   sql::Value::text(key_mac)};
  auto rows = query(conn,
                    "SELECT request_mac, atom_id FROM memory_idempotency WHERE region_id = $1 AND kind = $2 AND "
                    "key_mac = $3",
                    key_params);
  if (!rows) return mem_fail(std::move(rows.error()));
  if (rows->rows.size() == 0) return std::nullopt;
  const auto row = rows->rows.row(0);
  auto atom_id = value_as_i64(row[1]);
  if (!atom_id) return mem_fail(std::move(atom_id.error()));

  // Liveness is judged at the current time, so a binding stops answering once its atom has
  // expired.
  auto live = atom_row_is_live(db, conn, handle, *atom_id, now_micros());
  if (!live) return mem_fail(std::move(live.error()));
  if (!*live) {
    // Needs a writing transaction. Removing the row here clears the way for the plain INSERT that
    // a caller makes for the same region, kind and key MAC.
    if (delete_stale) {
      auto del = execute(conn,
                         "DELETE FROM memory_idempotency WHERE region_id = $1 AND kind = $2 AND key_mac = $3",
                         key_params);
      if (!del) return mem_fail(std::move(del.error()));
    }
    return std::nullopt;
  }
  auto request_mac = value_as_text(row[0]);
  if (!request_mac) return mem_fail(std::move(request_mac.error()));
  return IdempotencyBinding{std::string(*request_mac), *atom_id};
}

}  // namespace quorvel::mem
