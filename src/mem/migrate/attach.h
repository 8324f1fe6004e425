#pragma once
// Attaching a region that already exists to an embedder in this engine, and
// correcting the model id a region records without touching its vectors.
#include <cstdint>
#include <string_view>

#include "core/cancel.h"
#include "mem/core/embedder.h"
#include "mem/core/error.h"

namespace quorvel::mem {

class MemoryEngine;

// Registers the region under `embedder`, whose dimension, metric and model id
// must be the row's; an equal attachment is kept as it is. Writes nothing.
// With `reembed_target`, a repair-phase re-embed mark that agrees with the
// row is let through (the migration attaching its new model).
MemResult<std::int64_t> attach_existing_region(MemoryEngine& engine, std::string_view name, EmbedderPtr embedder,
                                               const core::CancelToken* cancel, bool reembed_target);

// Rewrites the region's recorded model id (trimmed); refused while the
// region is pinned or carries a re-embed mark. Attachments made under the
// old id fail their next revalidation until attached again.
MemStatus reclassify_region(MemoryEngine& engine, std::string_view name, std::string_view model_id);

}  // namespace quorvel::mem
