#pragma once
// The durable mark of a re-embedding migration: five keys of the region's
// metadata object ("reembed_to_model", "reembed_to_dim", "reembed_to_metric",
// "reembed_done_through", "reembed_phase"), written, replaced and removed as
// a group; the owner's other keys are kept. While a region carries a mark
// its atoms are split between two models, so ordinary operations refuse it
// (the revalidation of every handle and the maintenance resolution check it).
#include <cstdint>
#include <optional>
#include <string>

#include "mem/core/decode.h"
#include "mem/core/error.h"

namespace quorvel::sql {
class Connection;
}

namespace quorvel::mem {

MemResult<std::optional<ReembedMark>> read_reembed_mark(sql::Connection& conn, std::int64_t region_id);
// The metadata object with the mark's five keys set, as compact JSON.
MemResult<std::string> metadata_with_reembed_mark(const std::optional<std::string>& metadata,
                                                  const ReembedMark& mark);
MemStatus write_reembed_mark(sql::Connection& conn, std::int64_t region_id, const ReembedMark& mark);
// The step to the repair phase: the target provenance and the repair mark
// in one UPDATE.
MemStatus record_reembed_provenance(sql::Connection& conn, std::int64_t region_id, const ReembedMark& mark);
// Puts the prior metadata back only while the stored mark is still
// `expected` (compared key by key in SQL); cancellation cannot stop it.
MemStatus restore_metadata_if_mark_unchanged(sql::Connection& conn, std::int64_t region_id,
                                             const ReembedMark& expected, const std::optional<std::string>& prior);
MemStatus restore_region_metadata(sql::Connection& conn, std::int64_t region_id,
                                  const std::optional<std::string>& prior);
// Removes the five keys; an object left empty becomes NULL.
MemStatus clear_reembed_mark(sql::Connection& conn, std::int64_t region_id);
bool reembed_marks_equal(const ReembedMark& a, const ReembedMark& b) noexcept;

}  // namespace quorvel::mem
