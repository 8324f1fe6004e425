#include "ann/construct.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <fmt/format.h>
#include <limits>
#include <mutex>
#include <optional>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>
#include <unordered_set>

#include "ann/distance.h"
#include "ann/rng.h"

namespace quorvel::ann {

std::uint32_t point_distance_key(const PointStore& points, VexilMetric metric, std::uint32_t a, std::uint32_t b) noexcept {
  return distance_order_key(metric_distance(metric, points.vector(a), points.vector(b)));
}

std::vector<float> cell_centroid(const PointStore& points, std::span<const std::uint32_t> ids) {
  const std::size_t d = points.dim;
  WipedVec<double> sum(d, 0.0);
  for (std::uint32_t p : ids) {
    const float* v = points.row(p);
    for (std::size_t j = 0; j < d; ++j) sum[j] += static_cast<double>(v[j]);
  }
  const double inv = 1.0 / static_cast<double>(ids.size());
  std::vector<float> c(d);
  for (std::size_t j = 0; j < d; ++j) c[j] = static_cast<float>(sum[j] * inv);
  return c;
}

namespace {

// Medoid rule: the point nearest the centroid (centroid as first argument),
// earliest in the list on equal distances.
std::uint32_t medoid_position(const PointStore& points, VexilMetric metric, std::span<const std::uint32_t> ids) {
  auto centroid = cell_centroid(points, ids);
  std::uint32_t best_key = UINT32_MAX;
  std::size_t best = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::uint32_t k = distance_order_key(metric_distance(metric, centroid, points.vector(ids[i])));
    if (i == 0 || k < best_key) {
      best_key = k;
      best = i;
    }
  }
  secure_zero(centroid.data(), centroid.size() * sizeof(float));
  return static_cast<std::uint32_t>(best);
}

// The same position counted four entries at a time: unsigned order becomes
// signed order once the top bits are flipped, and the blocks below e are
// counted until one holds an entry not below it. The comparisons do not wait
// on each other as a bisection's steps do.
__attribute__((target("avx2"))) std::size_t beam_position_avx2(const std::uint64_t* beam, std::size_t n,
                                                              std::uint64_t e) noexcept {
  const __m256i flip = _mm256_set1_epi64x(std::numeric_limits<std::int64_t>::min());
  const __m256i ve = _mm256_xor_si256(_mm256_set1_epi64x(static_cast<std::int64_t>(e)), flip);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256i v = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(beam + i)), flip);
    const int below = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(ve, v)));
    if (below != 0xF) return i + static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(below)));
  }
  while (i < n && beam[i] < e) ++i;
  return i;
}

// First position of a sorted list whose entry is not below e, found without
// data-dependent branches (the beam's order is random to the predictor).
inline std::size_t beam_position(const std::vector<std::uint64_t>& beam, std::uint64_t e) noexcept {
  if (cpu_has_avx2()) return beam_position_avx2(beam.data(), beam.size(), e);
  const std::uint64_t* base = beam.data();
  std::size_t len = beam.size();
  if (len == 0) return 0;
  while (len > 1) {
    const std::size_t half = len / 2;
    base = base[half - 1] < e ? base + half : base;
    len -= half;
  }
  return static_cast<std::size_t>(base - beam.data()) + (*base < e ? 1 : 0);
}

double prune_factor(VexilMetric metric, float alpha) {
  return metric == VexilMetric::InnerProduct ? static_cast<double>(alpha)
                                             : static_cast<double>(alpha) * static_cast<double>(alpha);
}

// Working state of one cell's graph construction. Every buffer lives for the
// whole cell, so an insertion allocates nothing once the buffers have grown.
// Distances are symmetric bit for bit (the kernels square a - b, or multiply
// exactly), so a distance computed in either direction is reused.
class CellBuilder {
 public:
  CellBuilder(const PointStore& points, std::span<const std::uint32_t> cell, VexilMetric metric, std::uint64_t r,
              const std::uint8_t* bytes = nullptr, std::span<const double> cosine_norms = {})
      : points_(points),
        cell_(cell),
        metric_(metric),
        dim_(static_cast<std::size_t>(points.dim)),
        r_(r),
        bytes_(metric == VexilMetric::L2 && cpu_has_avx2_fma() ? bytes : nullptr),
        unit_(metric == VexilMetric::Cosine && cosine_norms.size() == points.n) {}

  // Distances from local point a to each listed local point.
  void distances(std::uint32_t a, const std::uint32_t* ids, std::size_t count, float* out) {
    if (bytes_) {
      bptrs_.resize(count);
      for (std::size_t i = 0; i < count; ++i) bptrs_[i] = brow(ids[i]);
      l2_squared_distances_u8(brow(a), bptrs_.data(), count, dim_, out);
      return;
    }
    ptrs_.resize(count);
    for (std::size_t i = 0; i < count; ++i) ptrs_[i] = vec(ids[i]);
    // A Cosine index's vectors are normalised, and between unit vectors the
    // squared Euclidean distance is twice the cosine distance: the order of
    // candidates and every pruning test (factor alpha squared for both
    // metrics) come out the same up to rounding, on eight float lanes
    // instead of the cosine's four double lanes. A zero vector sits at 1
    // from every unit vector, where a cosine distance of 0.5 would put it
    // (its own is 1); the chain keeps it reachable all the same.
    metric_distances(unit_ ? VexilMetric::L2 : metric_, vec(a), ptrs_.data(), count, dim_, out);
  }

  // Stable sort of pairs_ by distance under totalOrder (position breaks ties),
  // then drop a pair whose candidate equals the one just before it.
  void sort_and_dedupe() {
    keys_.resize(pairs_.size());
    for (std::size_t i = 0; i < pairs_.size(); ++i)
      keys_[i] = pack(distance_order_key(pairs_[i].first), static_cast<std::uint32_t>(i));
    std::sort(keys_.begin(), keys_.end());
    sorted_.clear();
    for (std::uint64_t k : keys_) {
      const auto& e = pairs_[packed_id(k)];
      if (!sorted_.empty() && sorted_.back().second == e.second) continue;
      sorted_.push_back(e);
    }
  }

  // Selection walk over sorted_: keeps a candidate unless an earlier pick s has
  // d(p, x) >= factor * d(s, x). Picks and their distances to p go to chosen_.
  void select(double factor) {
    chosen_.clear();
    chosen_d_.clear();
    for (const auto& [dpx, x] : sorted_) {
      if (chosen_.size() >= r_) break;
      bool dominated = false;
      // The first pick dominates most candidates: it is tried alone, the
      // others four at a time. The order of the tries does not change the
      // outcome, only how many distances it takes.
      for (std::size_t j = 0; j < chosen_.size() && !dominated; j += j == 0 ? 1 : 4) {
        const std::size_t cnt = std::min<std::size_t>(j == 0 ? 1 : 4, chosen_.size() - j);
        float dsx[4];
        distances(x, chosen_.data() + j, cnt, dsx);
        for (std::size_t t = 0; t < cnt; ++t)
          if (static_cast<double>(dpx) >= factor * static_cast<double>(dsx[t])) {
            dominated = true;
            break;
          }
      }
      if (!dominated) {
        chosen_.push_back(x);
        chosen_d_.push_back(dpx);
      }
    }
  }

  // robust_prune of y over a list that grew past R: n neighbours with their
  // distances to y, NaN where not computed yet (the initial edges).
  void prune_list(std::uint32_t y, const std::uint32_t* list, const float* known, std::size_t n, double factor) {
    ids_.clear();
    for (std::size_t i = 0; i < n; ++i)
      if (std::isnan(known[i])) ids_.push_back(list[i]);
    dist_.resize(ids_.size());
    distances(y, ids_.data(), ids_.size(), dist_.data());
    pairs_.clear();
    for (std::size_t i = 0, u = 0; i < n; ++i) {
      const float d = std::isnan(known[i]) ? dist_[u++] : known[i];
      if (list[i] != y) pairs_.emplace_back(d, list[i]);
    }
    sort_and_dedupe();
    select(factor);
  }

  // robust_prune of p over `candidates` whose distances to p are unknown.
  void prune(std::uint32_t p, std::span<const std::uint32_t> candidates, double factor) {
    ids_.clear();
    for (std::uint32_t x : candidates)
      if (x != p) ids_.push_back(x);
    dist_.resize(ids_.size());
    distances(p, ids_.data(), ids_.size(), dist_.data());
    pairs_.clear();
    for (std::size_t i = 0; i < ids_.size(); ++i) pairs_.emplace_back(dist_[i], ids_[i]);
    sort_and_dedupe();
    select(factor);
  }

  std::vector<std::pair<float, std::uint32_t>> pairs_, sorted_;
  std::vector<std::uint32_t> chosen_, ids_;
  std::vector<float> chosen_d_, dist_;

 private:
  const float* vec(std::uint32_t i) const noexcept { return points_.row(cell_[i]); }
  const std::uint8_t* brow(std::uint32_t i) const noexcept { return bytes_ + static_cast<std::size_t>(cell_[i]) * dim_; }

  const PointStore& points_;
  std::span<const std::uint32_t> cell_;
  VexilMetric metric_;
  std::size_t dim_;
  std::uint64_t r_;
  const std::uint8_t* bytes_;
  bool unit_;  // Cosine over the index's normalised vectors
  std::vector<const float*> ptrs_;
  std::vector<const std::uint8_t*> bptrs_;
  std::vector<std::uint64_t> keys_;
};

}  // namespace

std::vector<std::uint32_t> robust_prune(const PointStore& points, std::span<const std::uint32_t> cell_points,
                                        std::uint32_t p, std::span<const std::uint32_t> candidates, float alpha,
                                        std::uint64_t r, VexilMetric metric) {
  CellBuilder b(points, cell_points, metric, r);
  b.prune(p, candidates, prune_factor(metric, alpha));
  return b.chosen_;
}

namespace {

// Search marks of a point during one insertion: in the beam, expanded, and
// distance to the inserted point known (dp_ holds it).
constexpr std::uint8_t kInBeam = 1, kExpanded = 2, kKnown = 4;
constexpr std::uint8_t kSearch = kInBeam | kExpanded;

// Neighbour lists of one cell under construction, in one flat array with room
// for R entries per point, with each neighbour's distance to its owner beside
// it; NaN marks a distance not computed yet (the random initial edges). No
// real distance is NaN. Lists are only written between the searches of two
// batches, each by one task, so searches read them in place.
struct CellAdjacency {
  std::size_t stride = 0;
  std::vector<std::uint32_t> nbr;
  std::vector<float> nd;
  std::vector<std::uint32_t> count;

  std::span<const std::uint32_t> row(std::uint32_t i) const noexcept { return {nbr.data() + i * stride, count[i]}; }
  const float* dist(std::uint32_t i) const noexcept { return nd.data() + i * stride; }
  void set_row(std::uint32_t i, std::span<const std::uint32_t> list, const float* d) noexcept {
    std::copy(list.begin(), list.end(), nbr.begin() + static_cast<std::ptrdiff_t>(i * stride));
    std::copy(d, d + list.size(), nd.begin() + static_cast<std::ptrdiff_t>(i * stride));
    count[i] = static_cast<std::uint32_t>(list.size());
  }
};

// Scratch of one insertion: the search toward the inserted point, then the
// pruning of its candidates, and the pruning of lists its back-links overfill.
// One per thread and cell; the per-point marks are cleared through the list
// of points touched, so an insertion costs what it visits, not the cell size.
class Searcher {
 public:
  Searcher(const PointStore& points, std::span<const std::uint32_t> cell, VexilMetric metric, std::uint64_t r,
           const std::uint8_t* bytes, std::span<const double> cosine_norms, std::size_t v, std::size_t beam_cap)
      : cb(points, cell, metric, r, bytes, cosine_norms), state_(v, 0), dp_(v, 0.0f) {
    beam_.reserve(beam_cap + 1);
  }

  void reset() {
    for (std::uint32_t t : touched_) state_[t] = 0;
    touched_.clear();
    visited.clear();
    beam_.clear();
  }

  // Greedy beam search toward p from s with beam size L. The beam is kept
  // sorted by (distance key, index); the next point to expand is its first
  // entry not yet expanded, which is the entry a min-queue of every point
  // pushed into the beam would yield once the entries no longer in the beam
  // are skipped.
  void search(const CellAdjacency& g, std::uint32_t p, std::uint32_t s, std::size_t L) {
    fill_dp(p, {&s, 1});
    state_[s] |= kInBeam;
    beam_.push_back(pack(distance_order_key(dp_[s]), s));
    std::size_t cursor = 0;
    for (;;) {
      while (cursor < beam_.size() && (state_[packed_id(beam_[cursor])] & kExpanded)) ++cursor;
      if (cursor == beam_.size()) break;
      const std::uint32_t x = packed_id(beam_[cursor]);
      state_[x] |= kExpanded;
      visited.push_back(x);
      ++cursor;
      // The next entry not yet expanded is usually expanded next: start
      // loading its neighbour list while this one is worked on.
      for (std::size_t c = cursor; c < beam_.size(); ++c) {
        const std::uint32_t nx = packed_id(beam_[c]);
        if (state_[nx] & kExpanded) continue;
        const char* r = reinterpret_cast<const char*>(g.nbr.data() + nx * g.stride);
        for (std::size_t off = 0; off < g.stride * sizeof(std::uint32_t); off += 64) __builtin_prefetch(r + off);
        __builtin_prefetch(&g.count[nx]);
        break;
      }
      // Distances of the neighbours that may enter the beam, in one batch;
      // a point evicted further down this list already has its distance.
      const auto nx = g.row(x);
      fill_dp(p, nx);
      for (const std::uint32_t y : nx) {
        if (state_[y] & kSearch) continue;
        const std::uint64_t e = pack(distance_order_key(dp_[y]), y);
        // Into a full beam behind its last entry, y would be evicted at
        // once: nothing changes (most neighbours late in a search).
        if (beam_.size() == L && e > beam_.back()) continue;
        state_[y] |= kInBeam;
        const std::size_t at = beam_position(beam_, e);
        cursor = std::min(cursor, at);
        beam_.insert(beam_.begin() + static_cast<std::ptrdiff_t>(at), e);
        if (beam_.size() > L) {
          state_[packed_id(beam_.back())] &= static_cast<std::uint8_t>(~kInBeam);
          beam_.pop_back();
        }
      }
    }
  }

  // robust_prune of p over the expanded points followed by p's current
  // neighbours not among them; the result is left in cb.chosen_/chosen_d_.
  void prune_point(const CellAdjacency& g, std::uint32_t p, double factor) {
    auto& pairs = cb.pairs_;
    pairs.clear();
    for (std::uint32_t x : visited)
      if (x != p) pairs.emplace_back(dp_[x], x);
    const auto np = g.row(p);
    const float* known = g.dist(p);
    for (std::size_t i = 0; i < np.size(); ++i) {
      const std::uint32_t x = np[i];
      if ((state_[x] & kExpanded) || x == p) continue;
      if (!(state_[x] & kKnown) && !std::isnan(known[i])) {
        dp_[x] = known[i];
        state_[x] |= kKnown;
        touched_.push_back(x);
      }
    }
    fill_dp(p, np);
    for (std::uint32_t x : np)
      if (!(state_[x] & kExpanded) && x != p) pairs.emplace_back(dp_[x], x);
    cb.sort_and_dedupe();
    cb.select(factor);
  }

  CellBuilder cb;
  std::vector<std::uint32_t> visited;
  // A list with the back-links it gains, and their distances (for pruning).
  std::vector<std::uint32_t> grown;
  std::vector<float> grown_d;

 private:
  // dp of the listed points that have none yet, computed in one batch.
  void fill_dp(std::uint32_t p, std::span<const std::uint32_t> ids) {
    todo_.clear();
    for (std::uint32_t y : ids)
      if (!(state_[y] & kKnown)) {
        state_[y] |= kKnown;
        touched_.push_back(y);
        todo_.push_back(y);
      }
    todo_d_.resize(todo_.size());
    cb.distances(p, todo_.data(), todo_.size(), todo_d_.data());
    for (std::size_t i = 0; i < todo_.size(); ++i) dp_[todo_[i]] = todo_d_[i];
  }

  std::vector<std::uint8_t> state_;
  std::vector<float> dp_;
  std::vector<std::uint32_t> touched_, todo_;
  std::vector<float> todo_d_;
  std::vector<std::uint64_t> beam_;
};

// The batches of one insertion pass: 1, 2, 4, ... points, up to a cap of a
// fixed share of the cell. Every point of a batch searches the lists as they
// stood when the batch began, so the graph depends only on the cell and the
// configuration, never on how many threads share the work. Small batches
// first let the early graph take shape point by point; the cap keeps each
// batch small beside the graph it is inserted into, so a point rarely misses
// a neighbour that only its own batch brings.
constexpr std::uint64_t kBatchShareOfCell = 50;  // the cap is 1/50 of the cell
// The beam of the first pass: a quarter of the configured beam, at least 32.
constexpr std::size_t kFirstPassBeamShare = 4, kMinFirstPassBeam = 32;
// Batches of fewer points are inserted on the calling thread.
constexpr std::size_t kParallelBatch = 16;

template <class Body>
void for_each_index(std::size_t n, Body&& body) {
  if (n < kParallelBatch) {
    for (std::size_t i = 0; i < n; ++i) body(i);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 4), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
  });
}

}  // namespace

CellLists build_cell_lists(const PointStore& points, std::uint64_t cell_index, std::span<const std::uint32_t> P,
                           const VexilConfig& config, const std::uint8_t* byte_values,
                           std::span<const double> cosine_norms, CellInsertion how) {
  CellLists out;
  const std::uint64_t v = P.size();
  out.offsets.reserve(static_cast<std::size_t>(v + 1));
  out.offsets.push_back(0);
  std::vector<std::uint32_t> targets;
  // Appends the list of the cell's next point: its targets, sorted, once each.
  auto close_list = [&] {
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    out.targets.insert(out.targets.end(), targets.begin(), targets.end());
    out.offsets.push_back(static_cast<std::uint32_t>(out.targets.size()));
  };
  if (v < 2) {
    out.offsets.resize(static_cast<std::size_t>(v + 1), 0);
    return out;
  }
  if (v - 1 <= config.m_local) {
    out.targets.reserve(static_cast<std::size_t>(v * (v - 1)));
    for (std::uint64_t j = 0; j < v; ++j) {
      targets.clear();
      for (std::uint64_t k = 0; k < v; ++k)
        if (k != j) targets.push_back(P[k]);
      close_list();
    }
    return out;
  }
  const VexilMetric metric = config.metric;
  const std::uint64_t R = std::min<std::uint64_t>(v - 1, config.m_local);
  const std::size_t L = static_cast<std::size_t>(std::min<std::uint64_t>(config.beam_width, v));
  auto rng = ChaChaRng::from_seed(splitmix_seed(config.seed, LOCAL_SEED_TAG, cell_index));

  CellAdjacency g;
  g.stride = static_cast<std::size_t>(R);
  g.nbr.assign(static_cast<std::size_t>(v) * g.stride, 0);
  g.nd.assign(static_cast<std::size_t>(v) * g.stride, std::numeric_limits<float>::quiet_NaN());
  g.count.assign(v, 0);
  prefer_huge_pages(g.nbr.data(), g.nbr.size() * sizeof(std::uint32_t));
  prefer_huge_pages(g.nd.data(), g.nd.size() * sizeof(float));

  // Random initial graph.
  for (std::uint64_t i = 0; i < v; ++i) {
    std::uint32_t* r0 = g.nbr.data() + i * g.stride;
    std::uint32_t& c = g.count[i];
    while (c < R) {
      const auto r = static_cast<std::uint32_t>(rng.below_u64(v));
      if (r == i || std::find(r0, r0 + c, r) != r0 + c) continue;
      r0[c++] = r;
    }
  }
  const std::uint32_t s = medoid_position(points, metric, P);

  // Both passes' insertion orders: the generator's draws do not depend on
  // the graph, so the second shuffle can be drawn before the first pass.
  std::vector<std::uint32_t> order(2 * v);
  for (int pass = 0; pass < 2; ++pass) {
    std::uint32_t* o = order.data() + pass * v;
    for (std::uint64_t i = 0; i < v; ++i) o[i] = static_cast<std::uint32_t>(i);
    for (std::uint64_t j = v; j >= 2; --j) {
      const std::uint32_t u = rng.below_u32(static_cast<std::uint32_t>(j));
      std::swap(o[j - 1], o[u]);
    }
  }
  const double factors[2] = {prune_factor(metric, 1.0f), prune_factor(metric, config.vamana_alpha)};
  // The first pass only has to turn the random initial graph into one a
  // search can follow; the second, with the full beam, settles the lists.
  // A first pass on a quarter of the default beam left recall@10 as it was
  // at every search width (bench/ann_bench.cc) for a quarter less work; on
  // narrower beams a quarter fell below 32 and lost half a point.
  const std::size_t first = how.first_pass_beam ? how.first_pass_beam : L / kFirstPassBeamShare;
  const std::size_t beams[2] = {std::min(L, std::max<std::size_t>(first, how.first_pass_beam ? 1 : kMinFirstPassBeam)), L};

  tbb::enumerable_thread_specific<Searcher> searchers(
      [&] { return Searcher(points, P, metric, R, byte_values, cosine_norms, static_cast<std::size_t>(v), L); });
  const std::size_t cap =
      how.max_batch ? how.max_batch : static_cast<std::size_t>(std::max<std::uint64_t>(1, v / kBatchShareOfCell));
  // Per batch point: its pruned list and the distances, R slots each.
  std::vector<std::uint32_t> out_ids(cap * g.stride), out_n(cap);
  std::vector<float> out_d(cap * g.stride);
  // Back-links of a batch, as (target << 32 | batch position) with the
  // distance, and where each target's run begins once they are sorted.
  struct BackLink {
    std::uint64_t key;
    float d;
  };
  std::vector<BackLink> back;
  std::vector<std::size_t> back_at, runs;

  for (int pass = 0; pass < 2; ++pass) {
    const std::uint32_t* o = order.data() + pass * v;
    const double factor = factors[pass];
    std::size_t batch = 1;
    for (std::size_t at = 0; at < v; at += batch, batch = std::min(batch * 2, cap)) {
      const std::size_t b = std::min<std::size_t>(batch, v - at);
      // Every point of the batch searched and pruned on the lists as they are.
      for_each_index(b, [&](std::size_t k) {
        Searcher& w = searchers.local();
        const std::uint32_t p = o[at + k];
        w.reset();
        w.search(g, p, s, beams[pass]);
        w.prune_point(g, p, factor);
        out_n[k] = static_cast<std::uint32_t>(w.cb.chosen_.size());
        std::copy(w.cb.chosen_.begin(), w.cb.chosen_.end(), out_ids.begin() + static_cast<std::ptrdiff_t>(k * g.stride));
        std::copy(w.cb.chosen_d_.begin(), w.cb.chosen_d_.end(), out_d.begin() + static_cast<std::ptrdiff_t>(k * g.stride));
      });
      // Then each takes its list, and the back-links are gathered per target
      // in batch order.
      back_at.resize(b + 1);
      back_at[0] = 0;
      for (std::size_t k = 0; k < b; ++k) back_at[k + 1] = back_at[k] + out_n[k];
      back.resize(back_at[b]);
      for_each_index(b, [&](std::size_t k) {
        const std::uint32_t p = o[at + k];
        const std::span<const std::uint32_t> list(out_ids.data() + k * g.stride, out_n[k]);
        g.set_row(p, list, out_d.data() + k * g.stride);
        for (std::size_t j = 0; j < list.size(); ++j)
          back[back_at[k] + j] = {(static_cast<std::uint64_t>(list[j]) << 32) | k, out_d[k * g.stride + j]};
      });
      // The keys are distinct, so any sort gives the one order.
      tbb::parallel_sort(back.begin(), back.end(), [](const BackLink& a, const BackLink& c) { return a.key < c.key; });
      runs.clear();
      for (std::size_t i = 0; i < back.size(); ++i)
        if (i == 0 || (back[i].key >> 32) != (back[i - 1].key >> 32)) runs.push_back(i);
      runs.push_back(back.size());
      // Each target's list gains the batch points it lacks; one that grows
      // past R is pruned once over its old entries followed by the new ones.
      for_each_index(runs.size() - 1, [&](std::size_t t) {
        const auto y = static_cast<std::uint32_t>(back[runs[t]].key >> 32);
        Searcher& w = searchers.local();
        const auto ny = g.row(y);
        w.grown.assign(ny.begin(), ny.end());
        w.grown_d.assign(g.dist(y), g.dist(y) + ny.size());
        for (std::size_t i = runs[t]; i < runs[t + 1]; ++i) {
          const std::uint32_t p = o[at + static_cast<std::uint32_t>(back[i].key)];
          if (std::find(ny.begin(), ny.end(), p) != ny.end()) continue;
          w.grown.push_back(p);
          w.grown_d.push_back(back[i].d);
        }
        if (w.grown.size() <= R) {
          g.set_row(y, w.grown, w.grown_d.data());
        } else {
          w.cb.prune_list(y, w.grown.data(), w.grown_d.data(), w.grown.size(), factor);
          g.set_row(y, w.cb.chosen_, w.cb.chosen_d_.data());
        }
      });
    }
  }

  // Export each point's pruned list plus the chain through the cell. The
  // distances and the searchers' scratch go first: the lists are as large as
  // the distances they replace.
  searchers.clear();
  std::vector<float>().swap(g.nd);
  std::size_t total = 0;
  for (std::uint64_t i = 0; i < v; ++i) total += g.count[i] + 2;
  out.targets.reserve(total);
  for (std::uint64_t i = 0; i < v; ++i) {
    targets.clear();
    for (std::uint32_t y : g.row(static_cast<std::uint32_t>(i))) targets.push_back(P[y]);
    if (i + 1 < v) targets.push_back(P[i + 1]);
    if (i > 0) targets.push_back(P[i - 1]);
    close_list();
  }
  return out;
}

std::vector<Edge> build_cell_graph(const PointStore& points, std::uint64_t cell_index,
                                   std::span<const std::uint32_t> P, const VexilConfig& config,
                                   const std::uint8_t* byte_values, std::span<const double> cosine_norms,
                                   CellInsertion how) {
  const CellLists lists = build_cell_lists(points, cell_index, P, config, byte_values, cosine_norms, how);
  std::vector<Edge> edges;
  edges.reserve(lists.targets.size());
  for (std::size_t i = 0; i < P.size(); ++i)
    for (std::uint32_t k = lists.offsets[i]; k < lists.offsets[i + 1]; ++k) edges.emplace_back(P[i], lists.targets[k]);
  std::sort(edges.begin(), edges.end());  // already ordered when P ascends; cheap then
  return edges;
}

VexilResult<CsrGraph> build_local_graphs(const PointStore& points, std::span<const PartitionCell> cells,
                                         const VexilConfig& config, const std::uint8_t* byte_values,
                                         std::span<const double> cosine_norms) {
  std::vector<CellLists> results(cells.size());
  prefer_huge_pages(points.data.data(), points.data.size() * sizeof(float));
  if (byte_values) prefer_huge_pages(byte_values, static_cast<std::size_t>(points.n * points.dim));
  // Cells are built side by side, and each large cell also spreads its
  // batches over the pool.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, cells.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t c = r.begin(); c != r.end(); ++c)
      results[c] = build_cell_lists(points, c, cells[c].points, config, byte_values, cosine_norms);
  });
  // The cells are consecutive id ranges in cell order, so the graph is their
  // lists one after another: a single cell's lists are the graph itself, and
  // several are joined, each released once copied.
  std::uint64_t total = 0, covered = 0;
  for (std::size_t c = 0; c < cells.size(); ++c) {
    if (cells[c].points.empty() || cells[c].points.front() != covered)
      return fail(VexilError::invalid_input("local graphs need cells that cover consecutive point ranges in order"));
    covered += cells[c].points.size();
    total += results[c].targets.size();
  }
  if (covered != points.n)
    return fail(VexilError::invalid_input("local graphs need cells that cover consecutive point ranges in order"));
  if (total > kMaxU32) return fail(VexilError::overflow("graph edge count exceeds the u32 CSR offset space"));
  CsrGraph g;
  g.node_count = points.n;
  if (results.size() == 1) {
    g.offsets = std::move(results[0].offsets);
    g.neighbors = std::move(results[0].targets);
    return g;
  }
  if (auto why = try_reserve(g.offsets, points.n + 1))
    return fail(VexilError::overflow(fmt::format("cannot allocate graph offsets: {}", *why)));
  if (auto why = try_reserve(g.neighbors, total))
    return fail(VexilError::overflow(fmt::format("cannot allocate graph neighbors: {}", *why)));
  g.offsets.push_back(0);
  for (CellLists& cell : results) {
    const auto base = static_cast<std::uint32_t>(g.neighbors.size());
    for (std::size_t i = 1; i < cell.offsets.size(); ++i) g.offsets.push_back(base + cell.offsets[i]);
    g.neighbors.insert(g.neighbors.end(), cell.targets.begin(), cell.targets.end());
    cell = CellLists{};
  }
  return g;
}

std::vector<std::uint32_t> cell_first_points(std::span<const PartitionCell> cells) {
  std::vector<std::uint32_t> out;
  out.reserve(cells.size());
  for (const auto& c : cells) out.push_back(c.points.front());
  return out;
}

std::vector<std::uint32_t> compute_cell_medoids(const PointStore& points, std::span<const PartitionCell> cells,
                                                VexilMetric metric) {
  std::vector<std::uint32_t> out;
  out.reserve(cells.size());
  for (const auto& c : cells) {
    if (c.points.size() == 1) out.push_back(c.points.front());
    else out.push_back(c.points[medoid_position(points, metric, c.points)]);
  }
  return out;
}

std::uint32_t compute_global_medoid(const PointStore& points, VexilMetric metric) {
  if (points.n <= 1) return 0;
  std::vector<std::uint32_t> ids(points.n);
  for (std::uint64_t i = 0; i < points.n; ++i) ids[i] = static_cast<std::uint32_t>(i);
  return medoid_position(points, metric, ids);
}

void add_random_overlay(std::uint64_t n, std::uint64_t m_random, std::uint64_t seed, GraphBuilder& builder) {
  if (m_random == 0 || n < 2) return;
  auto rng = ChaChaRng::from_seed(splitmix_seed(seed, OVERLAY_SEED_TAG, 0));
  const std::uint64_t perms = std::min<std::uint64_t>(n - 1, m_random / 2);
  std::vector<std::uint32_t> perm(n);
  for (std::uint64_t t = 0; t < perms; ++t) {
    for (std::uint64_t i = 0; i < n; ++i) perm[i] = static_cast<std::uint32_t>(i);
    for (std::uint64_t j = n; j >= 2; --j) {
      const std::uint32_t u = rng.below_u32(static_cast<std::uint32_t>(j));
      std::swap(perm[j - 1], perm[u]);
    }
    for (std::uint64_t k = 0; k < n; ++k) {
      if (perm[k] == k) continue;
      builder.append(static_cast<std::uint32_t>(k), perm[k]);
      builder.append(perm[k], static_cast<std::uint32_t>(k));
    }
  }
}

VexilResult<void> link_cell_medoids(std::span<const std::uint32_t> medoids, GraphBuilder& builder) {
  for (std::size_t c = 0; c + 1 < medoids.size(); ++c) {
    const std::uint32_t a = medoids[c], b = medoids[c + 1];
    if (auto ok = builder.push_edge(a, b); !ok) return ok;
    if (auto ok = builder.push_edge(b, a); !ok) return ok;
  }
  return {};
}

// ---- Covering subsets and cross-cell links ----

VexilResult<std::uint64_t> covering_subset_count(std::uint64_t t, std::uint64_t a) {
  const std::uint64_t k = std::min(t, a - t);
  unsigned __int128 r = 1;
  for (std::uint64_t i = 1; i <= k; ++i) {
    r = r * (a - k + i) / i;
    if (r > kMaxCoveringSubsets)
      return fail(VexilError::invalid_input(fmt::format(
          "covering strength t={} over {} attributes requires more than {} subsets; lower t or reduce the attribute schema",
          t, a, kMaxCoveringSubsets)));
  }
  return static_cast<std::uint64_t>(r);
}

VexilResult<std::vector<std::vector<std::uint64_t>>> enumerate_covering_subsets(std::uint64_t a, std::uint64_t t,
                                                                                 std::uint64_t count) {
  std::vector<std::vector<std::uint64_t>> out;
  if (auto why = try_reserve(out, count))
    return fail(VexilError::overflow(fmt::format("cannot allocate {} covering subsets: {}", count, *why)));
  if (t == 0) {
    out.emplace_back();
    return out;
  }
  std::vector<std::uint64_t> comb;
  if (auto why = try_reserve(comb, t))
    return fail(VexilError::overflow(fmt::format("cannot allocate a {}-attribute subset: {}", t, *why)));
  for (std::uint64_t i = 0; i < t; ++i) comb.push_back(i);
  for (;;) {
    out.push_back(comb);
    std::int64_t i = static_cast<std::int64_t>(t) - 1;
    while (i >= 0 && !(comb[i] < a - t + static_cast<std::uint64_t>(i))) --i;
    if (i < 0) break;
    ++comb[i];
    for (std::uint64_t j = static_cast<std::uint64_t>(i) + 1; j < t; ++j) comb[j] = comb[j - 1] + 1;
  }
  return out;
}

namespace {

float sq8_code_distance(const Sq8Codes& sq8, std::uint32_t a, std::uint32_t b) noexcept {
  const std::uint8_t* x = sq8.row(a);
  const std::uint8_t* y = sq8.row(b);
  double s = -0.0;
  for (std::size_t i = 0; i < sq8.dim; ++i) {
    const double t = static_cast<double>(sq8.scales[i]) * (static_cast<double>(x[i]) - static_cast<double>(y[i]));
    s += t * t;
  }
  return static_cast<float>(s);
}

struct CrossSizes {
  std::uint64_t B, e, C, q, w, capacity;
  bool exhaustive;
};

// One shared error slot: the first worker to store wins.
struct ErrorSlot {
  std::mutex mu;
  std::optional<VexilError> error;
  std::atomic<bool> stop{false};
  void set(VexilError e) {
    std::unique_lock lock(mu, std::try_to_lock);
    if (lock.owns_lock() && !error) error = std::move(e);
    stop.store(true);
  }
};

VexilResult<std::vector<std::uint32_t>> rank_target_cells(const CrossCellInputs& in, const CrossSizes& z) {
  const std::uint64_t c = in.partition.cells.size();
  std::uint64_t len;
  if (__builtin_mul_overflow(c, z.e, &len))
    return fail(VexilError::overflow("cross-cell target table length overflowed the native size type"));
  std::vector<std::uint32_t> table;
  if (auto why = try_resize(table, len))
    return fail(VexilError::overflow(fmt::format("cannot allocate {} cross-cell target identifiers: {}", len, *why)));
  std::atomic<bool> scratch_failed{false};
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, c), [&](const tbb::blocked_range<std::uint64_t>& rr) {
    std::vector<std::uint64_t> entries;  // (key << 32) | cell: order by key, then cell
    for (std::uint64_t r = rr.begin(); r != rr.end(); ++r) {
      entries.clear();
      if (try_reserve(entries, z.C)) {
        scratch_failed.store(true);
        continue;
      }
      const std::uint32_t mr = in.cell_medoids[r];
      auto add = [&](std::uint64_t g) {
        entries.push_back(pack(distance_order_key(sq8_code_distance(in.sq8, mr, in.cell_medoids[g])),
                               static_cast<std::uint32_t>(g)));
      };
      if (z.exhaustive) {
        for (std::uint64_t g = 0; g < c; ++g)
          if (g != r) add(g);
      } else {
        const std::uint64_t U = c - 1;
        for (std::uint64_t k = 0; k < z.C; ++k) {
          const auto lo = static_cast<std::uint64_t>(static_cast<unsigned __int128>(k) * U / z.C);
          const auto hi = static_cast<std::uint64_t>(static_cast<unsigned __int128>(k + 1) * U / z.C);
          const std::uint64_t h = splitmix_seed(in.config.seed, CROSS_SEED_TAG, (r << 32) + k);
          std::uint64_t g = lo + h % (hi - lo);
          if (g >= r) ++g;
          add(g);
        }
      }
      if (entries.size() > z.e) {
        std::nth_element(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(z.e), entries.end());
        entries.resize(z.e);
      }
      std::sort(entries.begin(), entries.end());
      for (std::size_t i = 0; i < entries.size(); ++i) table[r * z.e + i] = packed_id(entries[i]);
    }
  });
  if (scratch_failed.load())
    return fail(VexilError::overflow(fmt::format("cannot allocate a {}-cell cross-ranking scratch buffer", z.C)));
  return table;
}

// Nearest members of one large target cell by SQ8 code distance, walking the
// cell's local graph from its medoid.
void beam_search_target_cell(const CrossCellInputs& in, std::uint32_t p, std::uint64_t g, std::uint64_t w,
                             std::vector<std::uint64_t>& result) {
  std::unordered_set<std::uint32_t> seen;
  std::vector<std::uint64_t> cand, res;
  auto key_of = [&](std::uint32_t v) { return distance_order_key(sq8_code_distance(in.sq8, p, v)); };
  const std::uint32_t entry = in.cell_medoids[g];
  seen.insert(entry);
  cand.push_back(pack(key_of(entry), entry));
  res.push_back(cand.back());
  auto gt = std::greater<std::uint64_t>();
  while (!cand.empty()) {
    std::pop_heap(cand.begin(), cand.end(), gt);
    const std::uint64_t top = cand.back();
    cand.pop_back();
    if (res.size() >= w && (top >> 32) > (res.front() >> 32)) break;
    for (std::uint32_t v : in.local_snapshot.neighbors_of(packed_id(top))) {
      if (!seen.insert(v).second) continue;
      const std::uint64_t e = pack(key_of(v), v);
      cand.push_back(e);
      std::push_heap(cand.begin(), cand.end(), gt);
      res.push_back(e);
      std::push_heap(res.begin(), res.end());
      if (res.size() > w) {
        std::pop_heap(res.begin(), res.end());
        res.pop_back();
      }
    }
  }
  std::sort(res.begin(), res.end());
  result = std::move(res);
}

// Exact set of covering keys: each key is the subset's index followed by the
// point's values on the subset's attributes, stored back to back in one array
// and found through an open-addressing table, so a lookup builds no string.
class CoveredSet {
 public:
  explicit CoveredSet(std::size_t width) : width_(width), slots_(64, 0) {}

  bool contains(const std::uint32_t* key) const noexcept { return slots_[find(key)] != 0; }
  void insert(const std::uint32_t* key) {
    std::size_t at = find(key);
    if (slots_[at] != 0) return;
    arena_.insert(arena_.end(), key, key + width_);
    slots_[at] = static_cast<std::uint32_t>(++count_);
    if (2 * count_ > slots_.size()) grow();
  }

 private:
  std::uint64_t hash(const std::uint32_t* key) const noexcept {
    std::uint64_t h = 0x9E3779B97F4A7C15ULL;
    for (std::size_t i = 0; i < width_; ++i) h = (h ^ key[i]) * 0xBF58476D1CE4E5B9ULL, h ^= h >> 31;
    return h;
  }
  // The slot holding the key, or the empty slot where it would go.
  std::size_t find(const std::uint32_t* key) const noexcept {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = static_cast<std::size_t>(hash(key)) & mask;; at = (at + 1) & mask) {
      const std::uint32_t s = slots_[at];
      if (s == 0 || std::equal(key, key + width_, arena_.data() + (s - 1) * width_)) return at;
    }
  }
  void grow() {
    std::vector<std::uint32_t> old(slots_.size() * 2, 0);
    slots_.swap(old);
    const std::size_t mask = slots_.size() - 1;
    for (std::uint32_t s : old) {
      if (s == 0) continue;
      std::size_t at = static_cast<std::size_t>(hash(arena_.data() + (s - 1) * width_)) & mask;
      while (slots_[at] != 0) at = (at + 1) & mask;
      slots_[at] = s;
    }
  }

  std::size_t width_;
  std::vector<std::uint32_t> arena_;
  std::vector<std::uint32_t> slots_;  // 0 empty, else 1 + index of the key in arena_
  std::size_t count_ = 0;
};

// The covering key of point v for subset s, written into key.
void covering_key(const PointStore& points, std::uint32_t v, std::size_t s, const std::vector<std::uint64_t>& subset,
                  std::uint32_t* key) noexcept {
  key[0] = static_cast<std::uint32_t>(s);
  for (std::size_t i = 0; i < subset.size(); ++i) key[i + 1] = points.attribute(v, subset[i]);
}

VexilResult<std::vector<std::uint32_t>> link_point_across_cells(const CrossCellInputs& in, const CrossSizes& z,
                                                                const std::vector<std::uint32_t>& table,
                                                                const std::vector<std::vector<std::uint64_t>>& subsets,
                                                                std::uint32_t p) {
  std::uint64_t cap;
  if (__builtin_mul_overflow(z.e, z.q, &cap))
    return fail(VexilError::overflow(fmt::format("cross-cell candidate capacity overflowed for point {}", p)));
  std::vector<std::uint32_t> candidates;
  if (auto why = try_reserve(candidates, cap))
    return fail(VexilError::overflow(fmt::format("cannot allocate {} cross-cell candidates for point {}: {}", cap, p, *why)));
  const std::uint32_t r = in.point_cell[p];
  std::vector<std::uint64_t> found;
  for (std::uint64_t t = 0; t < z.e; ++t) {
    const std::uint64_t g = table[r * z.e + t];
    const auto& members = in.partition.cells[g].points;
    const std::uint64_t M = members.size();
    if (M > 2 * z.w) {
      beam_search_target_cell(in, p, g, z.w, found);
    } else {
      found.clear();
      if (auto why = try_reserve(found, M))
        return fail(VexilError::overflow(fmt::format("cannot allocate {} SQ8 cross-cell scores for point {}: {}", M, p, *why)));
      for (std::uint32_t v : members) found.push_back(pack(distance_order_key(sq8_code_distance(in.sq8, p, v)), v));
      std::sort(found.begin(), found.end());
    }
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(z.q, found.size()));
    for (std::size_t i = 0; i < take; ++i) candidates.push_back(packed_id(found[i]));
  }

  std::vector<std::pair<float, std::uint32_t>> scored;
  if (auto why = try_reserve(scored, candidates.size()))
    return fail(VexilError::overflow(
        fmt::format("cannot allocate {} exact cross-cell rerank scores for point {}: {}", candidates.size(), p, *why)));
  if (in.config.metric == VexilMetric::Cosine && in.cosine_norms.size() == in.points.n) {
    const auto pv = in.points.vector(p);
    const double np = in.cosine_norms[p];
    for (std::uint32_t v : candidates)
      scored.emplace_back(cosine_from_dot(dot_product(pv, in.points.vector(v)), np, in.cosine_norms[v]), v);
  } else {
    for (std::uint32_t v : candidates)
      scored.emplace_back(metric_distance(in.config.metric, in.points.vector(p), in.points.vector(v)), v);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    return distance_order_key(a.first) < distance_order_key(b.first);
  });
  const std::size_t R = static_cast<std::size_t>(std::min<std::uint64_t>(z.B, scored.size()));
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(in.config.m_greedy, R));

  // Every subset has t' attributes, so every key has the same width.
  const std::size_t width = 1 + (subsets.empty() ? 0 : subsets[0].size());
  CoveredSet covered(width);
  std::vector<std::uint32_t> key(width);
  std::vector<std::uint8_t> available(R, 1);
  std::vector<std::uint32_t> links;
  links.reserve(k);
  const float alpha = in.config.alpha;
  while (links.size() < k) {
    float best = -std::numeric_limits<float>::infinity();
    std::size_t winner = R;
    for (std::size_t j = 0; j < R; ++j) {
      if (!available[j]) continue;
      const auto [d, v] = scored[j];
      std::uint64_t gain = 0;
      for (std::size_t s = 0; s < subsets.size(); ++s) {
        covering_key(in.points, v, s, subsets[s], key.data());
        if (!covered.contains(key.data())) ++gain;
      }
      const float g = static_cast<float>(gain);
      const float score = (alpha == 0.0f || d == 0.0f) ? g : (g + 0.001f) / ::powf(d, alpha);
      if (score > best) {
        best = score;
        winner = j;
      }
    }
    if (winner == R) break;
    available[winner] = 0;
    const std::uint32_t v = scored[winner].second;
    links.push_back(v);
    for (std::size_t s = 0; s < subsets.size(); ++s) {
      covering_key(in.points, v, s, subsets[s], key.data());
      covered.insert(key.data());
    }
  }
  return links;
}

}  // namespace

VexilResult<void> build_cross_cell_links(const CrossCellInputs& in, GraphBuilder& builder) {
  const VexilConfig& cfg = in.config;
  const std::uint64_t c = in.partition.cells.size();
  const std::uint64_t n = in.points.n;
  if (cfg.m_greedy == 0 || c <= 1) return {};
  const std::uint64_t A = in.points.attributes.size();
  const std::uint64_t t = std::min(cfg.covering_strength, A);
  auto count = covering_subset_count(t, A);
  if (!count) return fail(count.error());
  auto subsets = enumerate_covering_subsets(A, t, *count);
  if (!subsets) return fail(subsets.error());

  CrossSizes z{};
  z.B = std::min(n, cfg.beam_width);
  z.e = std::min({std::max<std::uint64_t>(cfg.m_greedy, 4), c - 1, z.B});
  z.exhaustive = cfg.cross_cell_exact_ranking_limit != 0 && c <= cfg.cross_cell_exact_ranking_limit;
  z.C = z.exhaustive ? c - 1 : std::min(std::max(z.B, saturating_mul(4, z.e)), c - 1);
  z.q = (z.B + z.e - 1) / z.e;
  z.w = std::min(z.B, std::max(cfg.m_local, z.q));
  auto table = rank_target_cells(in, z);
  if (!table) return fail(table.error());

  std::vector<std::vector<std::uint32_t>> links(n);
  ErrorSlot slot;
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n), [&](const tbb::blocked_range<std::uint64_t>& r) {
    for (std::uint64_t p = r.begin(); p != r.end(); ++p) {
      if (slot.stop.load(std::memory_order_relaxed)) return;
      auto got = link_point_across_cells(in, z, *table, *subsets, static_cast<std::uint32_t>(p));
      if (!got) {
        slot.set(got.error());
        return;
      }
      links[p] = std::move(*got);
    }
  });
  if (slot.stop.load()) {
    std::lock_guard lock(slot.mu);
    if (slot.error) return fail(*slot.error);
    return fail(VexilError::overflow("cross-cell linking stopped without an error"));
  }
  for (std::uint64_t p = 0; p < n; ++p)
    for (std::uint32_t v : links[p])
      if (auto ok = builder.push_edge(static_cast<std::uint32_t>(p), v); !ok) return ok;
  return {};
}

}  // namespace quorvel::ann
