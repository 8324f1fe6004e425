#pragma once
// What identifies the contents of an encrypted region's rows: the atom
// table's identity, the plain columns every sealed row carries, and the
// content fingerprint over them that ties a persisted sealed ANN segment to
// the rows it was written from. The fingerprint is computed by whoever reads
// the rows in id order: the segment load, persisting, and the atom-key
// reconciliation at open, which reads every sealed row anyway and leaves
// each region's fingerprint for the first recall (SealedContentSeed).
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/blake3.h"
#include "database/database.h"
#include "mem/core/decode.h"
#include "mem/core/error.h"
#include "sql/values/value.h"
#include "vector/ann_index.h"

namespace quorvel::mem {

// Root page of the atom table and the transaction id stamped in it: every
// commit that changes the table changes one of the two.
struct AtomTableIdentity {
  std::uint32_t root_page = 0;
  std::uint64_t root_txn = 0;
  bool operator==(const AtomTableIdentity&) const = default;
};

// Read from a private snapshot; "atom table '{}' is missing" when absent.
MemResult<AtomTableIdentity> require_atom_table(database::DatabaseCore& db, std::string_view table);

vector::AnnMetric region_ann_metric(RegionMetric metric) noexcept;

// The plain columns of a stored atom.
struct StoredAtomFields {
  float score = 0.0f;
  float confidence = 0.0f;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;
  bool immutable = false;
};
struct StoredAtomColumns {
  std::size_t score, confidence, created_at, immutable, expires_at;
};
// Decoded in the order score, confidence, created_at, expires_at, immutable.
MemResult<StoredAtomFields> decode_stored_atom_fields(std::span<const sql::Value> row, const StoredAtomColumns& at);

// "id, kind, sealed, score, confidence, created_at, immutable, expires_at, key_slot, key_gen".
extern const std::string_view kSealedScanColumns;
inline constexpr StoredAtomColumns kSealedScanFields{3, 4, 5, 6, 7};

// The content fingerprint of a region: BLAKE3 over a fixed label, the region
// id, dimension and ANN metric, then every row of the region in id order:
// id, blob, key state and, for a live row, its kind and plain columns.
class SealedContentHasher {
 public:
  SealedContentHasher(std::int64_t region_id, std::uint16_t dim, RegionMetric metric);
  SealedContentHasher(SealedContentHasher&&) noexcept = default;
  SealedContentHasher& operator=(SealedContentHasher&&) noexcept = default;

  // A row whose key is not live.
  void dead_row(std::int64_t id, std::span<const std::uint8_t> sealed);
  void live_row(std::int64_t id, std::span<const std::uint8_t> sealed, std::string_view kind,
                const StoredAtomFields& fields);
  crypto::Blake3Digest finalize();

 private:
  void row_head(std::int64_t id, std::span<const std::uint8_t> sealed, bool live);
  template <class T>
  void put_le(T v);
  void update(const void* data, std::size_t n);
  void flush();

  // Rows give a few bytes per field and a blob of a kilobyte or two, while
  // the hasher compresses many chunks side by side only within one long
  // input: the input is gathered into long steps (the digest is the same
  // however it is cut).
  crypto::Blake3Hasher hasher_;
  std::vector<std::uint8_t> buffer_;
};

// A region's content fingerprint as the reconciliation at open computed it
// over the atom table `identity` names, with the database's content epoch
// (which every key tombstoning moves) at that time, and the ids of its live
// rows in id order. It stands for a new walk of the region while the table's
// identity and the content epoch are both still these.
struct SealedContentSeed {
  AtomTableIdentity identity;
  std::uint64_t content_epoch = 0;
  crypto::Blake3Digest digest{};
  std::vector<std::int64_t> live_ids;
};

}  // namespace quorvel::mem
