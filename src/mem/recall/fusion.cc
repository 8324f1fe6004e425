/*
 * Turns a pool of recall candidates into ranked hits, with or without a reranker. fuse_scores
 * makes two passes, first collecting the pool's extremes and then mixing four normalised signals,
 * so a score has meaning only beside others from the same pool. fuse_and_rank sorts indices by
 * those scores and converts just the kept candidates. rerank_candidates uses the fused scores to
 * trim an oversized pool and, for RRF, as one of the two rankings it combines. Score vectors run
 * parallel to the candidates by index, so whatever filters one must filter the other.
 */
#include "mem/recall/fusion.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <fmt/format.h>

namespace quorvel::mem {

namespace {

constexpr float kEpsilon = std::numeric_limits<float>::epsilon();  // 2^-23
constexpr float kMicrosPerSecond = 1'000'000.0f;
constexpr float kSecondsPerDay = 86'400.0f;
constexpr float kNegLn2 = -0.6931472f;
constexpr float kHalfLifeDays = 30.0f;

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r = 0;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  // Subtracting a negative b can only overflow upwards, and any other b only downwards, so the
  // sign of b picks the limit: 1 minus the smallest int64 gives the largest.
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// (top - x) / range in f32; when the f32 range overflowed, the same ratio in
// double precision over the unclamped difference.
float normalised(float top, float x, float range, float bottom) noexcept {
  if (std::isinf(range))
    return static_cast<float>((static_cast<double>(top) - x) / (static_cast<double>(top) - bottom));
  return (top - x) / range;
}

// Exponential decay that halves every 30 days: an age of 2,592,000,000,000 microseconds is 30
// days, x becomes -0.6931472 and the signal about 0.5. A creation time after the anchor counts as
// age 0 and gives 1.
float recency_signal(std::int64_t anchor, std::int64_t created_at) noexcept {
  std::int64_t age = saturating_sub(anchor, created_at);
  if (age < 0) age = 0;
  const float days = static_cast<float>(age) / kMicrosPerSecond / kSecondsPerDay;
  const float x = days * kNegLn2 / kHalfLifeDays;
  return std::exp(x);
}

// Larger first; equal values or a NaN do not decide (0).
int compare_desc(float a, float b) noexcept {
  if (a > b) return -1;
  if (b > a) return 1;
  return 0;
}

int compare_relevance(const AtomHit& a, const AtomHit& b) noexcept {
  if (a.relevance && !b.relevance) return -1;
  if (!a.relevance && b.relevance) return 1;
  if (a.relevance && b.relevance) return compare_desc(*a.relevance, *b.relevance);
  return 0;
}

void sort_hits(std::vector<ProtectedHit>& hits, bool semantic_positive, bool use_distance_rule) {
  std::stable_sort(hits.begin(), hits.end(), [&](const ProtectedHit& a, const ProtectedHit& b) {
    return use_distance_rule ? fusion_order_before(a.hit(), b.hit(), semantic_positive)
                             : relevance_order_before(a.hit(), b.hit());
  });
}

// Keeps the front of the list, so the hits must be sorted first. The cast cannot overflow, because
// it is reached only when k is below the size.
void cut(std::vector<ProtectedHit>& hits, std::uint64_t k) {
  if (hits.size() > k) hits.erase(hits.begin() + static_cast<std::ptrdiff_t>(k), hits.end());
}

}  // namespace

std::vector<float> fuse_scores(std::span<const RecallCandidate> candidates, const FusionWeights& w,
                               std::int64_t anchor) {
  std::vector<float> out;
  if (candidates.empty()) return out;
  bool any_distance = false;
  float dmin = 0.0f, dmax = 0.0f;
  // Started inverted, so the first importance that is not a NaN replaces both bounds.
  float smin = std::numeric_limits<float>::max(), smax = std::numeric_limits<float>::lowest();
  float kmax = 0.0f;
  for (const RecallCandidate& c : candidates) {
    // NaN inputs stay out of the pool's bounds; otherwise one of them could distort the signals of
    // the other candidates.
    if (c.distance && !std::isnan(*c.distance)) {
      if (!any_distance) {
        dmin = dmax = *c.distance;
        any_distance = true;
      } else {
        dmin = std::min(dmin, *c.distance);
        dmax = std::max(dmax, *c.distance);
      }
    }
    if (!std::isnan(c.importance)) {
      smin = std::min(smin, c.importance);
      smax = std::max(smax, c.importance);
    }
    if (!std::isnan(c.keyword_score)) kmax = std::max(kmax, c.keyword_score);
  }
  // The floor avoids 0 / 0 when all values are equal. The numerators are then 0 as well, so a lone
  // candidate with a finite distance gets a semantic signal of 0, not 1.
  const float drange = std::max(dmax - dmin, kEpsilon);
  const float srange = std::max(smax - smin, kEpsilon);
  out.reserve(candidates.size());
  for (const RecallCandidate& c : candidates) {
    // The nearest candidate gets 1 and the farthest 0: with distances 0.2, 0.6 and 1.0 the range
    // is 0.8 and the signals are about 1, 0.5 and 0. A missing distance scores like the farthest
    // one.
    const float semantic = c.distance ? normalised(dmax, *c.distance, drange, dmin) : 0.0f;
    // kmax starts at 0, so a pool without a positive keyword score gets 0 here instead of a
    // division by zero.
    const float keyword = kmax > 0.0f ? c.keyword_score / kmax : 0.0f;
    const float importance = std::isinf(srange)
                                 ? static_cast<float>((static_cast<double>(c.importance) - smin) /
                                                      (static_cast<double>(smax) - smin))
                                 : (c.importance - smin) / srange;
    const float recency = recency_signal(anchor, c.created_at);
    // Float addition depends on its order, so regrouping these sums could change the last bits and
    // swap candidates that are nearly tied.
    float fused = semantic * w.semantic + keyword * w.keyword;
    fused = fused + recency * w.recency;
    fused = fused + importance * w.importance;
    out.push_back(fused);
  }
  return out;
}

bool fusion_order_before(const AtomHit& a, const AtomHit& b, bool semantic_positive) noexcept {
  if (int r = compare_relevance(a, b); r != 0) return r < 0;
  if (semantic_positive && a.distance.has_value() != b.distance.has_value()) return a.distance.has_value();
  return a.id < b.id;
}

bool relevance_order_before(const AtomHit& a, const AtomHit& b) noexcept {
  if (int r = compare_relevance(a, b); r != 0) return r < 0;
  return a.id < b.id;
}

std::vector<ProtectedHit> fuse_and_rank(std::vector<RecallCandidate> candidates, const FusionWeights& weights,
                                        std::int64_t anchor, std::uint64_t k) {
  std::vector<ProtectedHit> hits;
  if (candidates.empty()) return hits;
  const std::vector<float> scores = fuse_scores(candidates, weights, anchor);
  // The order is decided on indices, with the hits' own order rule, so that
  // only the k kept candidates become hits; the rest are wiped as they drop.
  const bool semantic_positive = weights.semantic > 0.0f;
  std::vector<std::size_t> order(candidates.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Repeats the tie rules of fusion_order_before for candidates that are not hits yet, so a change
  // to one must be made in the other.
  auto before = [&](std::size_t a, std::size_t b) {
    if (int r = compare_desc(scores[a], scores[b]); r != 0) return r < 0;
    const RecallCandidate& x = candidates[a];
    const RecallCandidate& y = candidates[b];
    if (semantic_positive && x.distance.has_value() != y.distance.has_value()) return x.distance.has_value();
    if (x.id != y.id) return x.id < y.id;
    return a < b;  // as a stable sort leaves them
  };
  const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(k, order.size()));
  // Without a NaN score the rule orders any two candidates strictly, so the
  // first k of a partial sort are the stable sort's first k; a NaN, equal to
  // every score, leaves the order to the stable sort.
  if (kept < order.size() && std::none_of(scores.begin(), scores.end(), [](float s) { return std::isnan(s); }))
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(), before);
  else
    std::stable_sort(order.begin(), order.end(), before);
  hits.reserve(kept);
  // An index occurs once in order, so no candidate is moved from twice.
  for (std::size_t p = 0; p < kept; ++p) hits.emplace_back(std::move(candidates[order[p]]).into_hit(scores[order[p]]));
  candidates.clear();
  return hits;
}

std::vector<std::uint64_t> rank_positions(std::span<const float> scores) {
  std::vector<std::uint64_t> order(scores.size());
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint64_t a, std::uint64_t b) { return compare_desc(scores[a], scores[b]) < 0; });
  std::vector<std::uint64_t> pos(scores.size());
  // Inverts the permutation, from index at each place to place of each index: scores 0.2, 0.9, 0.5
  // sort to indices 1, 2, 0, which gives the places 2, 0, 1.
  for (std::size_t p = 0; p < order.size(); ++p) pos[order[p]] = p;
  return pos;
}

MemStatus check_rrf_constant(RerankStrategy strategy, float rrf_k) {
  if (strategy != RerankStrategy::Rrf) return {};
  constexpr std::string_view kLabel = "reranker RRF constant";
  if (!std::isfinite(rrf_k) || !(rrf_k > 0.0f))
    return fail_invalid(fmt::format("{} must be finite and greater than zero", kLabel));
  // Places start at 0, so a candidate that leads both rankings scores r + r, the largest value
  // possible. A constant of 4e-39 passes the first test with r near 2.5e38 but fails the second,
  // as 5e38 is beyond the float range.
  const float r = 1.0f / rrf_k;
  if (std::isinf(r) || std::isinf(r + r))
    return fail_invalid(fmt::format("{} exceeds the finite score range for {} contributing rankings", kLabel, 2));
  return {};
}

EmbedResult<std::vector<ProtectedHit>> rerank_candidates(const Reranker& reranker,
                                                         std::vector<RecallCandidate> candidates,
                                                         const FusionWeights& weights, std::int64_t anchor,
                                                         const RerankRequest& request) {
  std::vector<ProtectedHit> hits;
  if (candidates.empty()) return hits;
  std::vector<float> fused;
  if (candidates.size() > kRerankPoolLimit) {
    fused = fuse_scores(candidates, weights, anchor);
    const std::vector<std::uint64_t> pos = rank_positions(fused);
    std::vector<RecallCandidate> kept;
    std::vector<float> kept_scores;
    kept.reserve(kRerankPoolLimit);
    kept_scores.reserve(kRerankPoolLimit);
    // Survivors keep their candidate order, not their rank order, so kept_scores stays aligned and
    // ties still fall to the earlier candidate. Their scores remain normalised over the full pool.
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (pos[i] >= kRerankPoolLimit) continue;
      kept.push_back(std::move(candidates[i]));
      kept_scores.push_back(fused[i]);
    }
    candidates = std::move(kept);
    fused = std::move(kept_scores);
  }
  // The passages are views into the candidates' texts, so the candidates must not be moved or
  // changed until the reranker has returned.
  std::vector<std::string_view> passages;
  passages.reserve(candidates.size());
  for (const RecallCandidate& c : candidates) passages.emplace_back(c.text);
  auto scored = reranker.rerank_with_cancel(request.query, passages, request.cancel);
  if (!scored) return std::unexpected(std::move(scored.error()));
  const std::vector<float>& scores = *scored;
  // Scores are matched to candidates by index alone, so a different count would leave the pairing
  // undefined.
  if (scores.size() != passages.size())
    return std::unexpected(EmbedError::backend(
        fmt::format("reranker returned {} scores for {} passages", scores.size(), passages.size())));
  for (std::size_t i = 0; i < scores.size(); ++i)
    if (!std::isfinite(scores[i]))
      return std::unexpected(EmbedError::backend(fmt::format("reranker returned a non-finite score for passage {}", i)));

  std::vector<float> relevance(candidates.size());
  if (request.strategy == RerankStrategy::Replace) {
    relevance = scores;
  } else {
    // Empty only when the pool was not trimmed; a trimmed pool reuses the scores computed above.
    if (fused.empty()) fused = fuse_scores(candidates, weights, anchor);
    const std::vector<std::uint64_t> fused_rank = rank_positions(fused);
    const std::vector<std::uint64_t> rerank_rank = rank_positions(scores);
    // Only places count here, not the size of the scores. With the constant 20, places 0 and 2
    // give 1/20 + 1/22, about 0.0955. The constant is used as given, so check_rrf_constant has to
    // run before this function.
    for (std::size_t i = 0; i < candidates.size(); ++i)
      relevance[i] = 1.0f / (request.rrf_k + static_cast<float>(fused_rank[i])) +
                     1.0f / (request.rrf_k + static_cast<float>(rerank_rank[i]));
  }
  hits.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i)
    hits.emplace_back(std::move(candidates[i]).into_hit(relevance[i]));
  candidates.clear();
  // Hits are still in candidate order here, so sorting has to come before the cut or the wrong
  // ones would be dropped.
  sort_hits(hits, false, false);
  cut(hits, request.k);
  return hits;
}

}  // namespace quorvel::mem
