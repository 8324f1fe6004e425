#pragma once
// The dicts that the ANN persistence methods of Database and Memory return.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "vector/ann_persist.h"

namespace quorvel::python {

nanobind::bytes digest_bytes(std::span<const std::uint8_t> d);

// A persisted segment's manifest, as both `persist_ann_index` methods return it.
nanobind::dict segment_manifest_to_dict(const vector::AnnPersistManifest& m);

// Where a served index came from: {"source": "loaded", "segment_b3"} or
// {"source": "built", "refusal"} (the refusal None when nothing was refused).
nanobind::dict ann_source_dict(bool loaded, std::span<const std::uint8_t> segment_digest,
                               const std::optional<std::string>& refusal);

}  // namespace quorvel::python
