#pragma once
// The records of recall and the atom reads: what a caller asks for
// (`RecallQuery` with its `FusionWeights`, an agent's `RecallContext`), what
// ranking works on (`RecallCandidate`) and what comes back (`AtomHit`).
// Inside the engine a hit travels as a `ProtectedHit`, which wipes its text,
// kind and payload strings when dropped, until it has been charged to the
// caller's result budget.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mem/core/embedder.h"
#include "mem/core/error.h"
#include "sql/json/json_value.h"

namespace quorvel::mem {

// The weights of the four ranking signals.
struct FusionWeights {
  float semantic = 0.45f;
  float keyword = 0.2f;
  float recency = 0.2f;
  float importance = 0.15f;
};

// Expansion of ranked hits along memory edges. `edge_kinds` holds edge kind
// names ("causes", "supersedes", ...); empty follows every kind.
struct GraphExpand {
  std::uint64_t depth = 0;
  std::vector<std::string> edge_kinds;
  std::uint64_t max_nodes = 10'000;
};

struct RecallContext;

struct RecallQuery {
  std::optional<std::string> text;
  std::optional<Embedding> embedding;
  std::uint64_t k = 10;
  std::vector<std::string> kinds;
  std::optional<sql::JsonValue> payload_filter;
  FusionWeights weights;
  // Anchor of the recency signal; expiry is always judged against now.
  std::optional<std::int64_t> as_of_micros;
  std::optional<GraphExpand> graph_expand;
  bool include_superseded = false;

  // The context laid over the query: weights always; kinds, graph expansion,
  // anchor and payload filter only where the context has them.
  static RecallQuery apply_context(const RecallContext& context, RecallQuery query);
  RecallQuery with_payload_filter(sql::JsonValue filter) &&;
};

// An agent's standing recall settings.
struct RecallContext {
  std::optional<std::int64_t> as_of_micros;
  std::vector<std::string> kinds;
  std::optional<GraphExpand> graph_expand;
  std::optional<sql::JsonValue> payload_filter;
  FusionWeights weights;

  // Kinds evidence, fact, reflection; recency weight 0.
  static RecallContext narrative_default();
};

// Diversification of a recall: `k` hits chosen among the query's k candidates.
struct MmrParams {
  std::uint64_t k = 4;
  float lambda_mult = 0.5f;
};

struct AtomHit {
  std::int64_t id = 0;
  std::string kind;
  std::string text;
  sql::JsonValue payload;
  float importance = 0.0f;
  float confidence = 0.0f;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;
  bool immutable = false;
  std::optional<float> relevance;
  std::optional<float> distance;
  std::optional<std::uint64_t> graph_depth;
};

// Zeroes a string over its whole allocation and empties it.
void wipe_string(std::string& s) noexcept;
// Zeroes every string of a JSON tree (keys, string values, number texts)
// and leaves a JSON null.
void wipe_json(sql::JsonValue& value) noexcept;
// Wipes the kind, text and payload of a hit.
void wipe_hit(AtomHit& hit) noexcept;

// One atom considered by ranking; dropping it wipes its kind, text and payload.
struct RecallCandidate {
  std::int64_t id = 0;
  std::string kind;
  std::string text;
  sql::JsonValue payload;
  float importance = 0.0f;
  float confidence = 0.0f;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;
  bool immutable = false;
  std::optional<float> distance;
  float keyword_score = 0.0f;

  RecallCandidate() = default;
  RecallCandidate(RecallCandidate&&) noexcept = default;
  RecallCandidate& operator=(RecallCandidate&&) noexcept = default;
  RecallCandidate(const RecallCandidate&) = delete;
  RecallCandidate& operator=(const RecallCandidate&) = delete;
  ~RecallCandidate();

  // The hit this candidate becomes: its fields moved in, `relevance` set.
  AtomHit into_hit(std::optional<float> relevance) &&;
};

// A hit whose plaintext may still be discarded: dropped with wiping while it
// holds its hit. Empty once taken out.
class ProtectedHit {
 public:
  ProtectedHit() = default;
  explicit ProtectedHit(AtomHit hit) : hit_(std::move(hit)) {}
  ProtectedHit(ProtectedHit&& o) noexcept : hit_(std::move(o.hit_)) { o.hit_.reset(); }
  ProtectedHit& operator=(ProtectedHit&& o) noexcept;
  ProtectedHit(const ProtectedHit&) = delete;
  ProtectedHit& operator=(const ProtectedHit&) = delete;
  ~ProtectedHit() { wipe(); }

  bool has_hit() const noexcept { return hit_.has_value(); }
  // The held hit. No stage hands on an empty one; should one ever be read,
  // it reads as a blank hit rather than stopping the host process.
  const AtomHit& hit() const;
  AtomHit& hit();
  // Takes the hit out unwiped, leaving this empty.
  AtomHit take();

  // Charges every hit to the result budget, then unwraps them in order. The
  // first refused charge drops (wipes) every hit and returns its error; what
  // was charged before stays charged. An empty hit is an internal error
  // ("protected hit is present").
  static MemResult<std::vector<AtomHit>> into_atom_hits(std::vector<ProtectedHit> hits);
  // Unwraps without charging (the hits are charged elsewhere or not at all).
  static MemResult<std::vector<AtomHit>> unwrap_all(std::vector<ProtectedHit> hits);

 private:
  void wipe() noexcept;
  std::optional<AtomHit> hit_;
};

}  // namespace quorvel::mem
