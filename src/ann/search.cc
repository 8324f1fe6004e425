// Search: exact scoring and selection, the binary-code route, the graph walk
// and the planner that chooses between them.
#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "ann/distance.h"
#include "ann/index.h"

namespace quorvel::ann {

namespace {

bool score_less(const std::pair<float, std::uint32_t>& a, const std::pair<float, std::uint32_t>& b) noexcept {
  const std::uint32_t ka = distance_order_key(a.first), kb = distance_order_key(b.first);
  return ka != kb ? ka < kb : a.second < b.second;
}

bool hit_less(const Hit& a, const Hit& b) noexcept {
  const std::uint32_t ka = distance_order_key(a.score), kb = distance_order_key(b.score);
  return ka != kb ? ka < kb : a.id < b.id;
}

inline std::uint64_t pack(std::uint32_t key, std::uint32_t id) { return (static_cast<std::uint64_t>(key) << 32) | id; }
inline std::uint32_t packed_key(std::uint64_t e) { return static_cast<std::uint32_t>(e >> 32); }
inline std::uint32_t packed_id(std::uint64_t e) { return static_cast<std::uint32_t>(e); }

double query_norm(VexilMetric metric, std::span<const float> q) {
  return metric == VexilMetric::Cosine ? std::sqrt(dot_product(q, q)) : 0.0;
}

class BitSet {
 public:
  explicit BitSet(std::uint64_t bits) : words_((bits + 63) / 64, 0) {}
  bool test_and_set(std::uint64_t i) noexcept {
    std::uint64_t& w = words_[i >> 6];
    const std::uint64_t m = std::uint64_t{1} << (i & 63);
    const bool was = (w & m) != 0;
    w |= m;
    return was;
  }
  bool test(std::uint64_t i) const noexcept { return (words_[i >> 6] >> (i & 63)) & 1; }

 private:
  std::vector<std::uint64_t> words_;
};

// Budget of a walk over n points: ef' * graph_expansion, saturating, within [1, n].
std::uint64_t walk_budget(std::uint64_t n, std::uint64_t ef, std::uint64_t expansion) {
  return std::max<std::uint64_t>(1, std::min(n, saturating_mul(ef, expansion)));
}

}  // namespace

void push_best_score(std::vector<std::pair<float, std::uint32_t>>& list, std::uint32_t id, std::uint64_t capacity,
                     float score) {
  if (list.size() < capacity) {
    list.emplace_back(score, id);
    std::push_heap(list.begin(), list.end(), score_less);
  } else if (capacity > 0 && score < list.front().first) {
    std::pop_heap(list.begin(), list.end(), score_less);
    list.back() = {score, id};
    std::push_heap(list.begin(), list.end(), score_less);
  }
}

void push_best_key(std::vector<std::uint64_t>& list, std::uint32_t key, std::uint32_t id, std::uint64_t capacity) {
  if (list.size() < capacity) {
    list.push_back(pack(key, id));
    std::push_heap(list.begin(), list.end());
  } else if (capacity > 0 && key < packed_key(list.front())) {
    std::pop_heap(list.begin(), list.end());
    list.back() = pack(key, id);
    std::push_heap(list.begin(), list.end());
  }
}

float VexilIndex::exact_score(std::span<const float> q, double qnorm, std::uint32_t p) const noexcept {
  const auto x = points.vector(p);
  switch (config.metric) {
    case VexilMetric::L2: return l2_squared_distance(q, x);
    case VexilMetric::InnerProduct: return inner_product_distance(q, x);
    case VexilMetric::Cosine: {
      const double den = cosine_norms[p] * qnorm;
      if (den == 0.0) return 1.0f;
      return static_cast<float>(1.0 - std::clamp(dot_product(q, x) / den, -1.0, 1.0));
    }
  }
  return l2_squared_distance(q, x);
}

std::uint32_t VexilIndex::traversal_key(std::span<const float> q, std::uint32_t p) const noexcept {
  if (config.metric == VexilMetric::InnerProduct) return distance_order_key(inner_product_distance(q, points.vector(p)));
  return distance_order_key(sq8_l2_squared(q.data(), sq8.row(p), sq8.mins.data(), sq8.scales.data(), sq8.dim));
}

namespace {

// Exact rerank of candidate ids: hits sorted by (score, id), cut to k.
std::vector<Hit> exact_rerank(const VexilIndex& idx, std::span<const float> q, const std::vector<std::uint64_t>& entries,
                              std::uint64_t k) {
  const double qn = query_norm(idx.config.metric, q);
  std::vector<Hit> hits;
  hits.reserve(entries.size());
  for (std::uint64_t e : entries) hits.push_back({packed_id(e), idx.exact_score(q, qn, packed_id(e))});
  std::sort(hits.begin(), hits.end(), hit_less);
  if (hits.size() > k) hits.resize(static_cast<std::size_t>(k));
  return hits;
}

inline void prefetch_row(const Sq8Codes& sq8, std::uint32_t p) {
  if (sq8.codes.empty()) return;
  const char* row = reinterpret_cast<const char*>(sq8.row(p));
  for (std::uint64_t off = 0; off < sq8.dim; off += 64) __builtin_prefetch(row + off);
}

}  // namespace

std::vector<Hit> VexilIndex::score_search_candidates(std::span<const float> q, std::span<const std::uint64_t> cells,
                                                     std::uint64_t k) const {
  std::vector<Hit> hits;
  if (k == 0) return hits;
  std::uint64_t m = 0;
  for (std::uint64_t c : cells) m += partition.cells[c].points.size();
  const double qn = query_norm(config.metric, q);
  if (config.metric == VexilMetric::Cosine && m <= saturating_mul(2, k)) {
    hits.reserve(m);
    for (std::uint64_t c : cells)
      for (std::uint32_t p : partition.cells[c].points) hits.push_back({p, exact_score(q, qn, p)});
    if (k < m) {
      if (k == m - 1) {
        auto worst = std::max_element(hits.begin(), hits.end(), hit_less);
        std::iter_swap(worst, hits.end() - 1);
      } else {
        std::nth_element(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(k), hits.end(), hit_less);
      }
      hits.resize(static_cast<std::size_t>(k));
    }
    std::sort(hits.begin(), hits.end(), hit_less);
    return hits;
  }
  std::vector<std::pair<float, std::uint32_t>> list;
  for (std::uint64_t c : cells)
    for (std::uint32_t p : partition.cells[c].points) push_best_score(list, p, k, exact_score(q, qn, p));
  hits.reserve(list.size());
  for (const auto& [s, p] : list) hits.push_back({p, s});
  std::sort(hits.begin(), hits.end(), hit_less);
  return hits;
}

VexilResult<std::vector<Hit>> VexilIndex::search_binary(std::span<const float> q, std::span<const std::uint64_t> cells,
                                                        std::uint64_t m, std::uint64_t k, std::uint64_t ef) const {
  std::uint64_t pool_size;
  if (config.binary_rerank_factor == 0 || __builtin_mul_overflow(config.binary_rerank_factor, ef, &pool_size) ||
      m <= pool_size)
    return score_search_candidates(q, cells, k);
  if (q.size() != binary.signs.size())
    return fail(VexilError::invalid_input(
        fmt::format("query length {} must equal binary-code dimension {}", q.size(), binary.signs.size())));
  if (auto ok = check_flat_vectors(q, q.size(), "query"); !ok) return fail(ok.error());
  WipedVec<std::uint64_t> code;
  if (auto why = try_resize(code, binary.code_words))
    return fail(VexilError::overflow(fmt::format("cannot allocate {} binary query words: {}", binary.code_words, *why)));
  if (auto ok = encode_sign_code(q, binary.signs, binary.block_size, code); !ok) return fail(ok.error());

  // (hamming, id) max-heap of capacity P; an equal distance never displaces.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> pool;
  for (std::uint64_t c : cells) {
    for (std::uint32_t p : partition.cells[c].points) {
      const std::uint64_t h = binary.hamming(p, code.data());
      if (pool.size() < pool_size) {
        pool.emplace_back(h, p);
        std::push_heap(pool.begin(), pool.end());
      } else if (h < pool.front().first) {
        std::pop_heap(pool.begin(), pool.end());
        pool.back() = {h, p};
        std::push_heap(pool.begin(), pool.end());
      }
    }
  }
  std::vector<std::uint64_t> narrowed;
  for (const auto& [h, p] : pool) push_best_key(narrowed, traversal_key(q, p), p, ef);
  return exact_rerank(*this, q, narrowed, k);
}

std::vector<Hit> VexilIndex::beam_search(std::span<const float> q, std::span<const std::uint64_t> cells, std::uint64_t k,
                                         std::uint64_t ef) const {
  const auto gt = std::greater<std::uint64_t>();
  std::vector<std::uint64_t> cand, res, fresh;
  const bool global = config.metric != VexilMetric::InnerProduct && config.sigma_high > config.sigma_low &&
                      cells.size() >= 2 && (config.m_greedy != 0 || config.m_random != 0);
  if (global) {
    const std::uint64_t N = points.n;
    const std::uint64_t budget = walk_budget(N, ef, config.graph_expansion);
    std::vector<std::uint8_t> selected(partition.cells.size(), 0);
    std::uint64_t m = 0;
    for (std::uint64_t c : cells) {
      selected[c] = 1;
      m += partition.cells[c].points.size();
    }
    std::uint32_t entry;
    if (cells.size() == partition.cells.size()) {
      entry = global_medoid;
    } else {
      std::uint32_t best_key = 0;
      entry = cell_medoids[cells[0]];
      for (std::size_t i = 0; i < cells.size(); ++i) {
        const std::uint32_t md = cell_medoids[cells[i]];
        const std::uint32_t kk = traversal_key(q, md);
        if (i == 0 || kk < best_key) {
          best_key = kk;
          entry = md;
        }
      }
    }
    BitSet visited(N);
    visited.test_and_set(entry);
    const std::uint64_t e0 = pack(traversal_key(q, entry), entry);
    cand.push_back(e0);
    res.push_back(e0);
    const float lf = static_cast<float>(budget) * config.beta;
    const std::uint64_t detour_limit =
        !(lf > 0.0f) ? 0 : (lf >= 18446744073709551616.0f ? UINT64_MAX : static_cast<std::uint64_t>(lf));
    const float eps1 = 1.0f + config.epsilon;
    const double slack = static_cast<double>(eps1 * eps1);
    const float qsel = static_cast<float>(m) / static_cast<float>(N);
    const float target = qsel / (qsel + 1.0f);
    std::uint64_t detours = 0;
    while (!cand.empty()) {
      std::pop_heap(cand.begin(), cand.end(), gt);
      const std::uint64_t c = cand.back();
      cand.pop_back();
      if (res.size() >= budget &&
          static_cast<double>(key_value(packed_key(c))) > static_cast<double>(key_value(packed_key(res.front()))) * slack)
        break;
      fresh.clear();
      for (std::uint32_t w : graph.neighbors_of(packed_id(c))) {
        if (visited.test_and_set(w)) continue;
        fresh.push_back(w);
        prefetch_row(sq8, w);
      }
      for (std::uint64_t fw : fresh) {
        const auto w = static_cast<std::uint32_t>(fw);
        const std::uint32_t kw = traversal_key(q, w);
        if (selected[point_cell[w]]) {
          push_best_key(res, kw, w, budget);
          cand.push_back(pack(kw, w));
          std::push_heap(cand.begin(), cand.end(), gt);
          continue;
        }
        const auto nb = graph.neighbors_of(w);
        if (nb.empty()) continue;
        std::uint64_t useful = 0;
        for (std::uint32_t u : nb)
          if (selected[point_cell[u]] && !visited.test(u)) ++useful;
        const float r = res.empty() ? 1.0f : std::max(key_value(packed_key(res.front())), 1.1920929e-07f);
        const float ratio = static_cast<float>(useful) / static_cast<float>(nb.size());
        if (detours < detour_limit && ratio / (key_value(kw) / r + 1.0f) > target) {
          cand.push_back(pack(kw, w));
          std::push_heap(cand.begin(), cand.end(), gt);
          ++detours;
        }
      }
    }
    return exact_rerank(*this, q, res, k);
  }

  // Per-cell traversal, cells in ascending order of their medoid's key.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> order;
  order.reserve(cells.size());
  for (std::uint64_t c : cells) order.emplace_back(traversal_key(q, cell_medoids[c]), c);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::uint64_t> final_list, cell_list;
  for (const auto& [mkey, c] : order) {
    const auto& members = partition.cells[c].points;
    const std::uint32_t first = members.front(), last = members.back();
    const std::uint64_t budget = walk_budget(members.size(), ef, config.graph_expansion);
    BitSet visited(members.size());
    const std::uint32_t md = cell_medoids[c];
    visited.test_and_set(md - first);
    cand.assign(1, pack(mkey, md));
    res.assign(1, pack(mkey, md));
    while (!cand.empty()) {
      std::pop_heap(cand.begin(), cand.end(), gt);
      const std::uint64_t top = cand.back();
      cand.pop_back();
      if (res.size() >= budget && packed_key(top) > packed_key(res.front())) break;
      fresh.clear();
      for (std::uint32_t w : graph.neighbors_within(packed_id(top), first, last)) {
        if (visited.test_and_set(w - first)) continue;
        fresh.push_back(w);
        prefetch_row(sq8, w);
      }
      for (std::uint64_t fw : fresh) {
        const auto w = static_cast<std::uint32_t>(fw);
        const std::uint32_t kw = traversal_key(q, w);
        if (res.size() < budget) {
          res.push_back(pack(kw, w));
          std::push_heap(res.begin(), res.end());
        } else if (kw < packed_key(res.front())) {
          std::pop_heap(res.begin(), res.end());
          res.back() = pack(kw, w);
          std::push_heap(res.begin(), res.end());
        } else {
          continue;
        }
        cand.push_back(pack(kw, w));
        std::push_heap(cand.begin(), cand.end(), gt);
      }
    }
    cell_list.clear();
    for (std::uint64_t e : res) push_best_key(cell_list, packed_key(e), packed_id(e), ef);
    for (std::uint64_t e : cell_list) push_best_key(final_list, packed_key(e), packed_id(e), ef);
  }
  return exact_rerank(*this, q, final_list, k);
}

VexilResult<std::vector<Hit>> VexilIndex::search(std::span<const float> query, std::uint64_t k, std::uint64_t ef,
                                                 const VexilFilter& filter) const {
  const std::uint64_t d = points.dim;
  if (query.size() != d)
    return fail(VexilError::invalid_input(
        fmt::format("query dimension {} does not match index dimension {}", query.size(), d)));
  if (auto ok = check_flat_vectors(query, d, "query"); !ok) return fail(ok.error());
  const std::uint64_t attrs = partition.attribute_count;
  for (const auto& [a, values] : filter.constraints())
    if (a >= attrs)
      return fail(VexilError::invalid_input(fmt::format("attribute index {} is out of range for {} attributes", a, attrs)));
  try {
    const auto cells = select_filter_cells(partition, filter.constraints());
    std::uint64_t m = 0;
    for (std::uint64_t c : cells)
      if (__builtin_add_overflow(m, partition.cells[c].points.size(), &m))
        return fail(VexilError::overflow("matching point count exceeds addressable memory"));
    const float s = static_cast<float>(m) / static_cast<float>(points.n);
    const bool exact =
        config.metric == VexilMetric::InnerProduct || (s < config.sigma_high && s <= config.sigma_low);
    if (std::min(k, m) == 0) return std::vector<Hit>{};

    WipedVec<float> normalized;
    std::span<const float> q = query;
    if (config.metric == VexilMetric::Cosine) {
      normalized.assign(query.begin(), query.end());
      normalize_vectors(normalized, d);
      q = normalized;
    }
    const std::uint64_t ef2 = std::max(k, ef);
    if (exact) return score_search_candidates(q, cells, k);
    std::vector<Hit> hits;
    if (m <= config.binary_scan_limit ||
        (cells.size() >= 2 && cells.size() < partition.cells.size() && config.multi_cell_binary_scan_limit != 0 &&
         m <= config.multi_cell_binary_scan_limit)) {
      auto got = search_binary(q, cells, m, k, ef2);
      if (!got) return fail(got.error());
      hits = std::move(*got);
    } else {
      hits = beam_search(q, cells, k, ef2);
    }
    // A short answer is replaced by the exact scan rather than repaired.
    if (hits.size() < std::min(k, m)) hits = score_search_candidates(q, cells, k);
    return hits;
  } catch (const std::bad_alloc&) {
    return fail(VexilError::overflow(fmt::format("cannot allocate search buffers: {}", kAllocAllocatorReason)));
  } catch (const std::length_error&) {
    return fail(VexilError::overflow(fmt::format("cannot allocate search buffers: {}", kAllocCapacityReason)));
  }
}

}  // namespace quorvel::ann
