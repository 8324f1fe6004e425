#include "ann/construct.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <tbb/parallel_for.h>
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

inline std::uint64_t pack(std::uint32_t key, std::uint32_t id) { return (static_cast<std::uint64_t>(key) << 32) | id; }
inline std::uint32_t packed_id(std::uint64_t e) { return static_cast<std::uint32_t>(e); }

// Selection walk of robust pruning over (distance, local index) pairs already
// sorted and deduplicated.
template <class Dist>
std::vector<std::uint32_t> prune_sorted(const std::vector<std::pair<float, std::uint32_t>>& pairs, double factor,
                                        std::uint64_t r, Dist&& dist) {
  std::vector<std::uint32_t> selected;
  selected.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(r, pairs.size())));
  for (const auto& [dpx, x] : pairs) {
    if (selected.size() >= r) break;
    bool dominated = false;
    for (std::uint32_t s : selected) {
      if (static_cast<double>(dpx) >= factor * static_cast<double>(dist(s, x))) {
        dominated = true;
        break;
      }
    }
    if (!dominated) selected.push_back(x);
  }
  return selected;
}

// Stable sort by distance under totalOrder, then drop a pair whose candidate
// equals the one just before it.
void sort_and_dedupe(std::vector<std::pair<float, std::uint32_t>>& pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return distance_order_key(a.first) < distance_order_key(b.first);
  });
  std::size_t out = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (out > 0 && pairs[out - 1].second == pairs[i].second) continue;
    pairs[out++] = pairs[i];
  }
  pairs.resize(out);
}

double prune_factor(VexilMetric metric, float alpha) {
  return metric == VexilMetric::InnerProduct ? static_cast<double>(alpha)
                                             : static_cast<double>(alpha) * static_cast<double>(alpha);
}

}  // namespace

std::vector<std::uint32_t> robust_prune(const PointStore& points, std::span<const std::uint32_t> cell_points,
                                        std::uint32_t p, std::span<const std::uint32_t> candidates, float alpha,
                                        std::uint64_t r, VexilMetric metric) {
  auto dist = [&](std::uint32_t a, std::uint32_t b) {
    return metric_distance(metric, points.vector(cell_points[a]), points.vector(cell_points[b]));
  };
  std::vector<std::pair<float, std::uint32_t>> pairs;
  pairs.reserve(candidates.size());
  for (std::uint32_t x : candidates)
    if (x != p) pairs.emplace_back(dist(p, x), x);
  sort_and_dedupe(pairs);
  return prune_sorted(pairs, prune_factor(metric, alpha), r, dist);
}

std::vector<Edge> build_cell_graph(const PointStore& points, std::uint64_t cell_index,
                                   std::span<const std::uint32_t> P, const VexilConfig& config) {
  std::vector<Edge> edges;
  const std::uint64_t v = P.size();
  if (v < 2) return edges;
  if (v - 1 <= config.m_local) {
    edges.reserve(static_cast<std::size_t>(v * (v - 1)));
    for (std::uint64_t j = 0; j < v; ++j)
      for (std::uint64_t k = j + 1; k < v; ++k) {
        edges.emplace_back(P[j], P[k]);
        edges.emplace_back(P[k], P[j]);
      }
    std::sort(edges.begin(), edges.end());
    return edges;
  }
  const VexilMetric metric = config.metric;
  const std::uint64_t R = std::min<std::uint64_t>(v - 1, config.m_local);
  const std::uint64_t L = std::min<std::uint64_t>(config.beam_width, v);
  auto rng = ChaChaRng::from_seed(splitmix_seed(config.seed, LOCAL_SEED_TAG, cell_index));
  auto vec = [&](std::uint32_t i) { return points.vector(P[i]); };
  auto dist = [&](std::uint32_t a, std::uint32_t b) { return metric_distance(metric, vec(a), vec(b)); };

  // Neighbour lists in one flat array with room for R + 1 entries per point
  // (a back-link may overflow a full list by one before it is pruned).
  const std::size_t stride = static_cast<std::size_t>(R + 1);
  std::vector<std::uint32_t> nbr(static_cast<std::size_t>(v) * stride);
  std::vector<std::uint32_t> count(v, 0);
  auto row = [&](std::uint32_t i) { return std::span<std::uint32_t>(nbr.data() + i * stride, count[i]); };
  auto set_row = [&](std::uint32_t i, const std::vector<std::uint32_t>& list) {
    std::copy(list.begin(), list.end(), nbr.data() + i * stride);
    count[i] = static_cast<std::uint32_t>(list.size());
  };

  // Random initial graph.
  for (std::uint64_t i = 0; i < v; ++i) {
    std::uint32_t* r0 = nbr.data() + i * stride;
    std::uint32_t& c = count[i];
    while (c < R) {
      const auto r = static_cast<std::uint32_t>(rng.below_u64(v));
      if (r == i || std::find(r0, r0 + c, r) != r0 + c) continue;
      r0[c++] = r;
    }
  }
  const std::uint32_t s = medoid_position(points, metric, P);

  // Per-point search state: bit 0 in the beam, bit 1 expanded.
  constexpr std::uint8_t kInBeam = 1, kExpanded = 2;
  std::vector<std::uint8_t> state(v, 0);
  std::vector<float> dp(v, 0.0f);
  std::vector<std::uint32_t> touched, visited, order(v), chosen;
  std::vector<std::uint64_t> queue, beam;
  std::vector<std::pair<float, std::uint32_t>> pairs;
  auto qcmp = std::greater<std::uint64_t>();

  for (int pass = 0; pass < 2; ++pass) {
    const float alpha = pass == 0 ? 1.0f : config.vamana_alpha;
    const double factor = prune_factor(metric, alpha);
    for (std::uint64_t i = 0; i < v; ++i) order[i] = static_cast<std::uint32_t>(i);
    for (std::uint64_t j = v; j >= 2; --j) {
      const std::uint32_t u = rng.below_u32(static_cast<std::uint32_t>(j));
      std::swap(order[j - 1], order[u]);
    }
    for (std::uint32_t p : order) {
      // Greedy beam search toward p from the medoid.
      for (std::uint32_t t : touched) state[t] = 0;
      touched.clear();
      visited.clear();
      queue.clear();
      beam.clear();
      state[s] = kInBeam;
      touched.push_back(s);
      dp[s] = dist(p, s);
      queue.push_back(pack(distance_order_key(dp[s]), s));
      beam.push_back(queue.back());
      while (!queue.empty()) {
        std::pop_heap(queue.begin(), queue.end(), qcmp);
        const std::uint32_t x = packed_id(queue.back());
        queue.pop_back();
        if (state[x] != kInBeam) continue;  // dropped from the beam, or already expanded
        state[x] |= kExpanded;
        visited.push_back(x);
        for (std::uint32_t y : row(x)) {
          if (state[y] != 0) continue;
          dp[y] = dist(p, y);
          state[y] = kInBeam;
          touched.push_back(y);
          const std::uint64_t e = pack(distance_order_key(dp[y]), y);
          queue.push_back(e);
          std::push_heap(queue.begin(), queue.end(), qcmp);
          beam.push_back(e);
          std::push_heap(beam.begin(), beam.end());
          if (beam.size() > L) {
            std::pop_heap(beam.begin(), beam.end());
            state[packed_id(beam.back())] &= static_cast<std::uint8_t>(~kInBeam);
            beam.pop_back();
          }
        }
      }
      // Candidates: the expanded points, then p's current neighbours not among them.
      pairs.clear();
      for (std::uint32_t x : visited)
        if (x != p) pairs.emplace_back(dp[x], x);
      for (std::uint32_t x : row(p))
        if (!(state[x] & kExpanded) && x != p) pairs.emplace_back(dist(p, x), x);
      sort_and_dedupe(pairs);
      chosen = prune_sorted(pairs, factor, R, dist);
      set_row(p, chosen);
      // Back-links, pruning any list that grows past R.
      for (std::uint32_t y : chosen) {
        auto ny = row(y);
        if (std::find(ny.begin(), ny.end(), p) != ny.end()) continue;
        nbr[y * stride + count[y]] = p;
        ++count[y];
        if (count[y] > R) {
          pairs.clear();
          for (std::uint32_t x : row(y))
            if (x != y) pairs.emplace_back(dist(y, x), x);
          sort_and_dedupe(pairs);
          set_row(y, prune_sorted(pairs, factor, R, dist));
        }
      }
    }
  }

  // Export each point's pruned list plus the chain through the cell, per
  // source sorted and without duplicates (sources ascend with P).
  std::size_t total = 0;
  for (std::uint64_t i = 0; i < v; ++i) total += count[i] + 2;
  edges.reserve(total);
  std::vector<std::uint32_t> targets;
  for (std::uint64_t i = 0; i < v; ++i) {
    targets.clear();
    for (std::uint32_t y : row(static_cast<std::uint32_t>(i))) targets.push_back(P[y]);
    if (i + 1 < v) targets.push_back(P[i + 1]);
    if (i > 0) targets.push_back(P[i - 1]);
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    for (std::uint32_t t : targets) edges.emplace_back(P[i], t);
  }
  std::sort(edges.begin(), edges.end());  // already ordered when P ascends; cheap then
  return edges;
}

VexilResult<void> build_local_graphs(const PointStore& points, std::span<const PartitionCell> cells,
                                     const VexilConfig& config, GraphBuilder& builder) {
  std::vector<std::vector<Edge>> results(cells.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, cells.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t c = r.begin(); c != r.end(); ++c)
      results[c] = build_cell_graph(points, c, cells[c].points, config);
  });
  for (auto& list : results) {
    for (const auto& [a, b] : list)
      if (auto ok = builder.push_edge(a, b); !ok) return ok;
    std::vector<Edge>().swap(list);
  }
  return {};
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

std::string covering_key(const PointStore& points, std::uint32_t v, std::size_t subset_index,
                         const std::vector<std::uint64_t>& subset) {
  std::string k;
  k.resize(8 + 4 * subset.size());
  std::uint64_t si = subset_index;
  std::memcpy(k.data(), &si, 8);
  for (std::size_t i = 0; i < subset.size(); ++i) {
    const std::uint32_t val = points.attribute(v, subset[i]);
    std::memcpy(k.data() + 8 + 4 * i, &val, 4);
  }
  return k;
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
  for (std::uint32_t v : candidates)
    scored.emplace_back(metric_distance(in.config.metric, in.points.vector(p), in.points.vector(v)), v);
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    return distance_order_key(a.first) < distance_order_key(b.first);
  });
  const std::size_t R = static_cast<std::size_t>(std::min<std::uint64_t>(z.B, scored.size()));
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(in.config.m_greedy, R));

  std::unordered_set<std::string> covered;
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
      for (std::size_t s = 0; s < subsets.size(); ++s)
        if (!covered.contains(covering_key(in.points, v, s, subsets[s]))) ++gain;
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
    for (std::size_t s = 0; s < subsets.size(); ++s) covered.insert(covering_key(in.points, v, s, subsets[s]));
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
