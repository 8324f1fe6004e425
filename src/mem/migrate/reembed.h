#pragma once
// Re-embedding a region: every atom's vector is recomputed from its stored
// text with another embedder, page by page in id order, while the atom keeps
// its id and everything hanging off it (edges, idempotency bindings, expiry,
// scores, payload, and for a sealed atom its key slot and generation). When
// the dimension or metric changes the atoms move to the other atom table.
//
// The migration is resumable: each committed page advances the region's
// re-embed mark (mem/reembed_mark.h) in the same transaction, the switch of
// the region row to the new provenance is one write, and a final repair step
// (attachment, ANN index, similarity links) removes the mark. A second call
// with the same embedder continues wherever the last call stopped.
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "crypto/keys.h"
#include "mem/core/decode.h"
#include "mem/core/embedder.h"
#include "mem/core/error.h"
#include "mem/core/plaintext.h"

namespace quorvel::sql {
class Connection;
}

namespace quorvel::mem {

class MemoryEngine;
class EngineSessionGuard;

// What one re-embedding call did.
struct ReembedReport {
  std::string model_id;                       // the target model id, trimmed
  std::uint64_t atoms_migrated = 0;           // atoms of the pages this call committed
  bool ann_rebuilt = false;                   // plaintext regions only
  std::uint64_t similarity_edges_rewoven = 0;
  std::uint64_t similarity_edges_cleared = 0;
};

// Migrates the region to `embedder` (or resumes, repairs, or does nothing
// when the region already records the embedder's provenance).
MemResult<ReembedReport> reembed_region(MemoryEngine& engine, std::string_view region, EmbedderPtr embedder);

// --- the pieces of the batch loop

// One atom of a page that can be re-embedded; its buffers wipe themselves.
struct ReembedItem {
  PlainText text;                    // never empty
  std::optional<PlainText> payload;  // sealed atoms: the opened payload as compact JSON
  std::int64_t id = 0;
};

inline constexpr std::size_t kReembedPage = 256;

struct ReembedPage {
  bool rows_seen = false;
  std::int64_t last_id = 0;  // the next page starts after it
  std::vector<ReembedItem> items;
  std::uint64_t without_text = 0;
};

// Where a scan's page reads look: the width of ids that held about one
// page of the region's rows so far, and the id sequence's next value, past
// which no atom id was handed out.
struct ReembedWindow {
  std::int64_t span = static_cast<std::int64_t>(kReembedPage);
  std::int64_t bound = std::numeric_limits<std::int64_t>::max();
};
MemResult<ReembedWindow> start_reembed_window(sql::Connection& conn);

// Up to 256 atoms of the region after `after_id`, in id order. With a wrap
// key the table is sealed: atoms whose key is no longer live are passed over,
// the others opened.
MemResult<ReembedPage> scan_reembed_page(MemoryEngine& engine, sql::Connection& conn, std::string_view table,
                                         std::int64_t region_id, const crypto::Key32* atom_wrap_key,
                                         std::int64_t after_id, ReembedWindow& window,
                                         const core::CancelToken* cancel);

// The region's atoms in `table` stored with a vector but no text.
MemResult<std::uint64_t> count_unembeddable_atoms(MemoryEngine& engine, sql::Connection& conn, std::string_view table,
                                                  std::int64_t region_id, const crypto::Key32* atom_wrap_key,
                                                  const core::CancelToken* cancel);

// The sealed content of an atom around a new vector, under the atom's own
// key (unwrapped from `wrapped_key`) with a fresh IV; no key is allocated or
// destroyed.
MemResult<std::vector<std::uint8_t>> reseal_atom(const crypto::Key32& atom_wrap_key,
                                                 std::span<const std::uint8_t, 40> wrapped_key, std::int64_t atom_id,
                                                 std::span<const float> vector, std::string_view text,
                                                 std::string_view payload_json);

// The working state of the batch loop, filled by reembed_region.
struct ReembedRun {
  MemoryEngine* engine = nullptr;
  sql::Connection* conn = nullptr;
  std::string name;  // folded
  RegionRow row;     // as read at the start
  std::string source_table;
  std::string target_table;
  std::shared_ptr<const crypto::Key32> atom_wrap_key;  // encrypted regions
  EmbedderPtr embedder;
  std::uint16_t target_dim = 0;
  const core::CancelToken* cancel = nullptr;
  ReembedMark mark;  // the last mark written
  std::int64_t cursor = 0;
  std::uint64_t migrated = 0;

  bool tables_differ() const noexcept { return source_table != target_table; }
};

// Re-embeds every page after the cursor, one transaction per page that also
// advances the mark. The session lock is released around each embedder call;
// on success the held guard comes back, on failure it has been released.
MemResult<std::unique_ptr<EngineSessionGuard>> reembed_atoms(ReembedRun& run,
                                                             std::unique_ptr<EngineSessionGuard> guard);

}  // namespace quorvel::mem
