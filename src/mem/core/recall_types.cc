/*
 * Moves recalled atoms from ranking to the caller while controlling when their plaintext is
 * zeroed. A candidate becomes a hit by moving its fields, a ProtectedHit wipes that hit if it is
 * dropped, and into_atom_hits charges the hits before take() hands them out as plain records. From
 * then on nothing here wipes them. The context functions only assemble query settings.
 */
#include "mem/core/recall_types.h"

#include "ann/memory.h"
#include "mem/core/read_limits.h"

namespace quorvel::mem {

namespace {

constexpr std::string_view kHitPresent = "protected hit is present";

// Recurses once per nesting level and leaves the tree's shape in place; wipe_json drops the tree
// afterwards.
void wipe_json_strings(sql::JsonValue& v) noexcept {
  switch (v.kind()) {
    case sql::JsonValue::String:
      wipe_string(v.as_string());
      break;
    case sql::JsonValue::Number:
      wipe_string(v.number_text());
      break;
    case sql::JsonValue::Array:
      for (sql::JsonValue& e : v.as_array()) wipe_json_strings(e);
      break;
    case sql::JsonValue::Object:
      for (sql::JsonMember& m : v.as_object().members()) {
        wipe_string(m.first);
        wipe_json_strings(m.second);
      }
      break;
    default:
      break;
  }
}

}  // namespace

void wipe_string(std::string& s) noexcept { ann::wipe_in_place(s); }

void wipe_json(sql::JsonValue& value) noexcept {
  // The strings must be zeroed first: assigning null releases them, and their bytes could no
  // longer be reached.
  wipe_json_strings(value);
  value = sql::JsonValue::null();
}

void wipe_hit(AtomHit& hit) noexcept {
  wipe_string(hit.kind);
  wipe_string(hit.text);
  wipe_json(hit.payload);
}

RecallQuery RecallQuery::apply_context(const RecallContext& context, RecallQuery query) {
  // Weights are not optional, so a context left at its default weights still replaces those set on
  // the query.
  query.weights = context.weights;
  if (!context.kinds.empty()) query.kinds = context.kinds;
  if (context.graph_expand) query.graph_expand = context.graph_expand;
  if (context.as_of_micros) query.as_of_micros = context.as_of_micros;
  if (context.payload_filter) query.payload_filter = context.payload_filter;
  return query;
}

RecallQuery RecallQuery::with_payload_filter(sql::JsonValue filter) && {
  payload_filter = std::move(filter);
  return std::move(*this);
}

RecallContext RecallContext::narrative_default() {
  RecallContext c;
  c.kinds = {"evidence", "fact", "reflection"};
  // Semantic, keyword and importance equal the struct's defaults and only recency falls from 0.2
  // to 0, so these weights add up to 0.8, not 1.
  c.weights = FusionWeights{0.45f, 0.2f, 0.0f, 0.15f};
  return c;
}

RecallCandidate::~RecallCandidate() {
  wipe_string(kind);
  wipe_string(text);
  wipe_json(payload);
}

AtomHit RecallCandidate::into_hit(std::optional<float> relevance) && {
  // keyword_score has no counterpart in a hit and is left behind; graph_depth stays unset.
  AtomHit h;
  h.id = id;
  h.kind = std::move(kind);
  h.text = std::move(text);
  h.payload = std::move(payload);
  h.importance = importance;
  h.confidence = confidence;
  h.created_at = created_at;
  h.expires_at = expires_at;
  h.immutable = immutable;
  h.relevance = relevance;
  h.distance = distance;
  return h;
}

ProtectedHit& ProtectedHit::operator=(ProtectedHit&& o) noexcept {
  if (this != &o) {
    // Wipes the old hit before it is replaced, as plain assignment would not zero its strings. The
    // self-assignment test above keeps this from destroying the very hit being moved.
    wipe();
    hit_ = std::move(o.hit_);
    // A moved-from optional still counts as engaged, so without the reset has_hit() would stay
    // true on the source.
    o.hit_.reset();
  }
  return *this;
}

const AtomHit& ProtectedHit::hit() const {
  static const AtomHit kBlank;
  return hit_ ? *hit_ : kBlank;
}

AtomHit& ProtectedHit::hit() {
  // Unlike the const overload, this one creates a blank hit when empty, after which has_hit() is
  // true.
  if (!hit_) hit_.emplace();
  return *hit_;
}

AtomHit ProtectedHit::take() {
  AtomHit h = hit_ ? std::move(*hit_) : AtomHit{};
  hit_.reset();
  return h;
}

void ProtectedHit::wipe() noexcept {
  if (!hit_) return;
  wipe_hit(*hit_);
  hit_.reset();
}

MemResult<std::vector<AtomHit>> ProtectedHit::unwrap_all(std::vector<ProtectedHit> hits) {
  // Every hit is checked before the first is taken, so a failure never leaves some already
  // unwrapped; the by-value vector wipes them all on return.
  for (const ProtectedHit& h : hits)
    if (!h.has_hit()) return fail_invalid(std::string(kHitPresent));
  std::vector<AtomHit> out;
  out.reserve(hits.size());
  for (ProtectedHit& h : hits) out.push_back(h.take());
  return out;
}

MemResult<std::vector<AtomHit>> ProtectedHit::into_atom_hits(std::vector<ProtectedHit> hits) {
  for (const ProtectedHit& h : hits) {
    if (!h.has_hit()) return fail_invalid(std::string(kHitPresent));
    const AtomHit& a = h.hit();
    if (auto c = charge_read_budget(ReadStack::Result, a.kind.size(), a.text.size(), a.payload); !c)
      return mem_fail(std::move(c.error()));
  }
  return unwrap_all(std::move(hits));
}

}  // namespace quorvel::mem
