#pragma once
// The vector segment: the self-checking byte form of an AnnIndex, seven
// framed sections (tag, length, payload, BLAKE3 of the payload), and its
// rehydration into a searchable index without rebuilding the graph.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ann/graph.h"
#include "ann/binary.h"
#include "ann/memory.h"
#include "ann/partition.h"
#include "ann/quantize.h"
#include "core/cancel.h"
#include "crypto/blake3.h"
#include "vector/ann_index.h"

namespace quorvel::vector {

class SegmentError {
 public:
  enum class Kind : std::uint8_t {
    Truncated,
    TagMismatch,
    SectionChecksumMismatch,
    UnknownMetric,
    VectorsLength,
    RehydrationCount,
    Internal,
    CountExceedsPayload,
    ValueOutOfRange,
    AllocationFailed,
    TrailingData,
    DuplicateRowId,
    SnapshotMaxMismatch,
    Vexil,
  };

  // Variants carrying a section or field name (or the Internal text).
  static SegmentError named(Kind kind, std::string name);
  static SegmentError numbers(Kind kind, std::uint64_t a, std::uint64_t b = 0);
  static SegmentError vexil(ann::VexilError e);
  static SegmentError internal(std::string text) { return named(Kind::Internal, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  const std::string& name() const noexcept { return name_; }
  std::string text() const;

 private:
  Kind kind_ = Kind::Internal;
  std::string name_;
  std::uint64_t a_ = 0, b_ = 0;
  std::optional<ann::VexilError> vexil_;
};

struct SegmentCodecError {
  enum class Kind : std::uint8_t { Segment, Interrupted, OutOfMemory };
  Kind kind = Kind::Segment;
  std::optional<SegmentError> segment;  // Kind::Segment
  std::string section;                  // Kind::OutOfMemory

  static SegmentCodecError of(SegmentError e) { return {Kind::Segment, std::move(e), {}}; }
  static SegmentCodecError interrupted() { return {Kind::Interrupted, std::nullopt, {}}; }
  static SegmentCodecError out_of_memory(std::string section) { return {Kind::OutOfMemory, std::nullopt, std::move(section)}; }
};

template <class T>
using SegmentResult = std::expected<T, SegmentCodecError>;

// The context of every hashing, encoding and decoding step.
struct SegmentWork {
  const core::CancelToken* cancel = nullptr;
  std::uint64_t bytes = 0;  // processed, saturating

  bool interrupted() const noexcept { return core::cancelled(cancel); }
  void count(std::uint64_t n) noexcept { bytes = bytes > UINT64_MAX - n ? UINT64_MAX : bytes + n; }
};

// The decoded, not yet cross-checked parts of a segment.
struct DecodedSegment {
  ann::CsrGraph graph;
  ann::Sq8Codes sq8;
  ann::BinaryCodes binary;
  ann::Partition partition;
  std::vector<std::uint32_t> medoids;
  std::vector<std::uint32_t> point_cell;
  std::vector<std::uint32_t> original_ids;
  std::vector<std::uint64_t> ids;
  std::vector<std::vector<std::uint32_t>> attributes;
  ann::WipedVec<float> vectors;
  std::uint64_t snapshot_max = 0;
  std::uint64_t n = 0;
  std::uint32_t global_medoid = 0;
  std::uint16_t dim = 0;
  std::uint8_t metric = 0;
};

// Plain BLAKE3 fed in steps of at most 64 KiB, polling between steps.
std::expected<crypto::Blake3Digest, SegmentCodecError> hash_bytes_interruptible(std::span<const std::uint8_t> bytes,
                                                                                SegmentWork& work);

SegmentResult<ann::WipedVec<std::uint8_t>> encode_ann_segment(const AnnIndex& index,
                                                              const core::CancelToken* cancel = nullptr);
// The length of the index's encoded segment.
SegmentResult<std::uint64_t> encoded_ann_segment_size(const AnnIndex& index,
                                                      const core::CancelToken* cancel = nullptr);
// Takes the next bytes of an encoding; false ends it (reported as interrupted,
// the sink keeping its own reason).
using SegmentSink = std::function<bool(std::span<const std::uint8_t>)>;
// The bytes encode_ann_segment returns, handed to `sink` in order as they are
// encoded, in pieces of about `piece` bytes: only a piece is held at a time.
SegmentResult<void> encode_ann_segment_to(const AnnIndex& index, std::size_t piece, const SegmentSink& sink,
                                          const core::CancelToken* cancel = nullptr);
SegmentResult<DecodedSegment> decode_ann_segment(std::span<const std::uint8_t> bytes,
                                                 const core::CancelToken* cancel = nullptr);

// Rehydration: `vectors` in internal point order, `filled` slots of them set.
std::expected<AnnIndex, SegmentError> into_index(DecodedSegment segment, ann::WipedVec<float> vectors,
                                                 std::size_t filled);
// The core of into_index for vectors already in index form (no normalising).
std::expected<AnnIndex, SegmentError> assemble_index_from_segment(DecodedSegment segment,
                                                                  ann::WipedVec<float> vectors);

// Whether every code of column j is below counts[j] (no counts: one all-zero column).
SegmentResult<bool> check_attribute_codes(const std::vector<std::vector<std::uint32_t>>& columns,
                                          const std::optional<std::vector<std::uint64_t>>& counts,
                                          const core::CancelToken* cancel = nullptr);

// id -> its position in the list (a repeated id keeps its last position).
std::unordered_map<std::uint64_t, std::uint32_t> row_position_map(std::span<const std::uint64_t> ids);

}  // namespace quorvel::vector
