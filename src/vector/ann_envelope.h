#pragma once
// The persisted form of a SQL ANN index: the named table "__annseg_{table}"
// holds a self-hashed header record (chunk 0) and the vector segment body
// cut into 1 MiB chunks (chunks 1 ... N), keyed by big-endian chunk number.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ann/memory.h"
#include "core/cancel.h"
#include "crypto/blake3.h"
#include "sql/values/sql_error.h"
#include "vector/ann_index.h"

namespace quorvel::txn {
class ReadTxn;
}

namespace quorvel::vector {

inline constexpr std::uint16_t kAnnSegmentFormatVersion = 4;
inline constexpr std::size_t kAnnChunkBytes = 1048576;
inline constexpr std::string_view kAnnWriterTag = "quorvel-sql 2.7.0";

// One filter column's dictionary: keys in code order (the key at i has code i).
using AnnDictionary = std::vector<std::vector<std::uint8_t>>;

struct AnnSegmentHeader {
  std::uint16_t version = kAnnSegmentFormatVersion;
  AnnConfigFingerprint config_fingerprint{};
  std::uint16_t dim = 0;
  std::uint8_t metric = 0;
  std::uint64_t row_count = 0;
  std::uint64_t largest_row_id = 0;
  std::uint64_t root_page = 0;
  std::uint64_t root_txn = 0;
  std::uint32_t vector_column = 0;
  std::vector<std::uint32_t> filter_columns;
  std::vector<AnnDictionary> dictionaries;
  crypto::Blake3Digest content_fingerprint{};
  crypto::Blake3Digest body_digest{};
  std::uint32_t chunk_count = 0;
  std::string writer_tag{kAnnWriterTag};
};

std::string ann_segment_tree_name(std::string_view table);
std::array<std::uint8_t, 4> ann_chunk_key(std::uint32_t chunk);
std::uint32_t ann_chunk_count(std::uint64_t body_len);

std::vector<std::uint8_t> encode_ann_segment_envelope(const AnnSegmentHeader& header);
// InvalidValue "ANN segment header: <detail>" on any fault.
sql::SqlResult<AnnSegmentHeader> decode_ann_segment_header(std::span<const std::uint8_t> bytes);

// Why a stored segment is not used (corrupt ones are also reported).
struct SegmentRefusal {
  std::string reason;
  bool corrupt = false;
};
using SegmentLoadFailure = std::variant<SegmentRefusal, sql::SqlError>;

// Reads chunks 1 ... N of the tree and checks them against the header's digest.
std::expected<ann::WipedBytes, SegmentLoadFailure> read_ann_segment_body(txn::ReadTxn& snapshot, const std::string& tree,
                                                                          const AnnSegmentHeader& header);

}  // namespace quorvel::vector
