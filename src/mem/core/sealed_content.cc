/*
 * Reduces the stored rows of one sealed region to a single BLAKE3 digest and reads the table stamp
 * that goes with it. A caller decodes a live row's plain columns into StoredAtomFields, feeds the
 * rows to SealedContentHasher in id order and takes the digest last. Fields pass through put_le or
 * update into one buffer, so the digest depends on the bytes and their order, not on the host's
 * byte order. Changing a field's width or position changes the digest of unchanged rows.
 */
#include "mem/core/sealed_content.h"

#include <cstring>

#include <fmt/format.h>

#include "mem/core/statement.h"
#include "txn/read_txn.h"
#include "vector/ann_sql.h"

namespace quorvel::mem {

// Columns 3 to 7 here are the positions kSealedScanFields gives the decoder, so the two must
// change together.
const std::string_view kSealedScanColumns =
    "id, kind, sealed, score, confidence, created_at, immutable, expires_at, key_slot, key_gen";

namespace {

// Marks the digest as a sealed-segment content fingerprint (27 bytes).
constexpr std::string_view kFingerprintLabel = "quorvel sealed ANN contents";
static_assert(kFingerprintLabel.size() == 27);

constexpr std::size_t kHashStep = 64 * 1024;

std::uint32_t f32_bits(float f) noexcept {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

}  // namespace

MemResult<AtomTableIdentity> require_atom_table(database::DatabaseCore& db, std::string_view table) {
  core::CancelTokenPtr token = db.active_cancel_token();
  if (auto c = check_cancel(token.get()); !c) return mem_fail(std::move(c.error()));
  txn::ReadTxn snap = db.begin_read();
  snap.cancel = token;
  auto stamp = vector::read_table_root_stamp(snap, table);
  if (!stamp) return mem_fail(MemError::from_sql(std::move(stamp.error())));
  if (!*stamp) return fail_invalid(fmt::format("atom table '{}' is missing", table));
  if (auto c = check_cancel(token.get()); !c) return mem_fail(std::move(c.error()));
  return AtomTableIdentity{static_cast<std::uint32_t>((*stamp)->first), (*stamp)->second};
}

vector::AnnMetric region_ann_metric(RegionMetric metric) noexcept {
  switch (metric) {
    case RegionMetric::L2:
      return vector::AnnMetric::L2;
    case RegionMetric::Inner:
      return vector::AnnMetric::InnerProduct;
    case RegionMetric::Cosine:
    default:
      return vector::AnnMetric::Cosine;
  }
}

MemResult<StoredAtomFields> decode_stored_atom_fields(std::span<const sql::Value> row, const StoredAtomColumns& at) {
  StoredAtomFields f;
  auto score = decode_stored_f32(row[at.score]);
  if (!score) return mem_fail(std::move(score.error()));
  auto confidence = decode_stored_f32(row[at.confidence]);
  if (!confidence) return mem_fail(std::move(confidence.error()));
  auto created = decode_stored_timestamp(row[at.created_at]);
  if (!created) return mem_fail(std::move(created.error()));
  auto expires = decode_stored_opt_timestamp(row[at.expires_at]);
  if (!expires) return mem_fail(std::move(expires.error()));
  auto immutable = decode_stored_bool(row[at.immutable], "boolean");
  if (!immutable) return mem_fail(std::move(immutable.error()));
  f.score = *score;
  f.confidence = *confidence;
  f.created_at = *created;
  f.expires_at = *expires;
  f.immutable = *immutable;
  return f;
}

SealedContentHasher::SealedContentHasher(std::int64_t region_id, std::uint16_t dim, RegionMetric metric) {
  buffer_.reserve(kHashStep);
  update(kFingerprintLabel.data(), kFingerprintLabel.size());
  put_le(static_cast<std::uint64_t>(region_id));
  put_le(dim);
  put_le(static_cast<std::uint8_t>(region_ann_metric(metric)));
}

// The kind and plain columns of a dead row stay out of the digest, so a change to them alone
// leaves it as it was.
void SealedContentHasher::dead_row(std::int64_t id, std::span<const std::uint8_t> sealed) {
  row_head(id, sealed, false);
}

void SealedContentHasher::live_row(std::int64_t id, std::span<const std::uint8_t> sealed, std::string_view kind,
                                   const StoredAtomFields& fields) {
  row_head(id, sealed, true);
  put_le(static_cast<std::uint64_t>(kind.size()));
  update(kind.data(), kind.size());
  put_le(f32_bits(fields.score));
  put_le(f32_bits(fields.confidence));
  put_le(fields.created_at);
  put_le(static_cast<std::uint8_t>(fields.immutable ? 1 : 0));
  // The flag byte tells a missing expiry from an expiry of 0: a single 0 byte against a 1 followed
  // by eight bytes.
  if (fields.expires_at) {
    put_le(std::uint8_t{1});
    put_le(*fields.expires_at);
  } else {
    put_le(std::uint8_t{0});
  }
}

crypto::Blake3Digest SealedContentHasher::finalize() {
  flush();
  return hasher_.finalize();
}

// Without the length in front, bytes could move between the blob and what follows it and still
// give the same hash input.
void SealedContentHasher::row_head(std::int64_t id, std::span<const std::uint8_t> sealed, bool live) {
  put_le(id);
  put_le(static_cast<std::uint64_t>(sealed.size()));
  update(sealed.data(), sealed.size());
  put_le(static_cast<std::uint8_t>(live ? 1 : 0));
}

// T alone fixes how many bytes are written, which is why callers cast: a dim of 384 (0x0180) goes
// in as 80 01.
template <class T>
void SealedContentHasher::put_le(T v) {
  std::uint8_t b[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
  update(b, sizeof(T));
}

// With 60000 bytes held, another 10000 would pass 65536, so the held bytes go out first and the
// new ones start the next step. Input of a full step or more skips the buffer, and flushing before
// it keeps the byte order.
void SealedContentHasher::update(const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  if (buffer_.size() + n > kHashStep) flush();
  if (n >= kHashStep) {
    hasher_.update(p, n);
  } else {
    buffer_.insert(buffer_.end(), p, p + n);
  }
}

void SealedContentHasher::flush() {
  if (buffer_.empty()) return;
  hasher_.update(buffer_.data(), buffer_.size());
  buffer_.clear();
}

}  // namespace quorvel::mem
