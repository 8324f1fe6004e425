// Search: exact scoring and selection, the binary-code route, the graph walk
// and the planner that chooses between them.
#include <algorithm>
#include <cmath>
#include <atomic>
#include <optional>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "ann/distance.h"
#include "ann/index.h"

namespace quorvel::ann {

namespace testing {
namespace {
std::atomic<bool> g_one_cell_shortcuts_disabled{false};
std::atomic<bool> g_exact_search_forced{false};
}  // namespace
void disable_one_cell_shortcuts(bool disabled) noexcept { g_one_cell_shortcuts_disabled.store(disabled); }
bool one_cell_shortcuts_disabled() noexcept { return g_one_cell_shortcuts_disabled.load(std::memory_order_relaxed); }
void force_exact_search(bool forced) noexcept { g_exact_search_forced.store(forced); }
bool exact_search_forced() noexcept { return g_exact_search_forced.load(std::memory_order_relaxed); }
}  // namespace testing

namespace {

bool score_less(const std::pair<float, std::uint32_t>& a, const std::pair<float, std::uint32_t>& b) noexcept {
  const std::uint32_t ka = distance_order_key(a.first), kb = distance_order_key(b.first);
  return ka != kb ? ka < kb : a.second < b.second;
}

bool hit_less(const Hit& a, const Hit& b) noexcept {
  const std::uint32_t ka = distance_order_key(a.score), kb = distance_order_key(b.score);
  return ka != kb ? ka < kb : a.id < b.id;
}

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

namespace {

// Unchecked forms used by the routes, whose ids come from the index itself.
float score_of(const VexilIndex& idx, std::span<const float> q, double qnorm, std::uint32_t p) noexcept {
  const auto x = idx.points.vector(p);
  switch (idx.config.metric) {
    case VexilMetric::L2: return l2_squared_distance(q, x);
    case VexilMetric::InnerProduct: return inner_product_distance(q, x);
    case VexilMetric::Cosine: return cosine_from_dot(dot_product(q, x), qnorm, idx.cosine_norms[p]);
  }
  return l2_squared_distance(q, x);
}

std::uint32_t key_of(const VexilIndex& idx, std::span<const float> q, std::uint32_t p) noexcept {
  if (idx.config.metric == VexilMetric::InnerProduct)
    return distance_order_key(inner_product_distance(q, idx.points.vector(p)));
  const Sq8Codes& sq8 = idx.sq8;
  return distance_order_key(sq8_l2_squared(q.data(), sq8.row(p), sq8.mins.data(), sq8.scales.data(), sq8.dim));
}

VexilResult<void> check_query(const VexilIndex& idx, std::span<const float> q) {
  if (q.size() != idx.points.dim)
    return fail(VexilError::invalid_input(
        fmt::format("query dimension {} does not match index dimension {}", q.size(), idx.points.dim)));
  return {};
}

VexilResult<void> check_point(const VexilIndex& idx, std::uint32_t p) {
  if (p >= idx.points.n)
    return fail(VexilError::invalid_input(fmt::format("point {} is out of range for {} points", p, idx.points.n)));
  return {};
}

VexilResult<void> check_cells(const VexilIndex& idx, std::span<const std::uint64_t> cells) {
  const std::uint64_t c = idx.partition.cells.size();
  for (std::uint64_t cell : cells)
    if (cell >= c) return fail(VexilError::invalid_input(fmt::format("cell index {} is out of range for {} cells", cell, c)));
  return {};
}

// SQ8 keys exist only in graph-searched indexes (and those with binary words).
VexilResult<void> check_sq8(const VexilIndex& idx) {
  if (idx.config.metric != VexilMetric::InnerProduct && idx.sq8.codes.size() != idx.points.data.size())
    return fail(VexilError::invalid_input("the index holds no SQ8 codes to rank by"));
  return {};
}

}  // namespace

VexilResult<float> VexilIndex::exact_score(std::span<const float> q, double qnorm, std::uint32_t p) const {
  if (auto ok = check_query(*this, q); !ok) return fail(ok.error());
  if (auto ok = check_point(*this, p); !ok) return fail(ok.error());
  return score_of(*this, q, qnorm, p);
}

VexilResult<std::uint32_t> VexilIndex::traversal_key(std::span<const float> q, std::uint32_t p) const {
  if (auto ok = check_query(*this, q); !ok) return fail(ok.error());
  if (auto ok = check_point(*this, p); !ok) return fail(ok.error());
  if (auto ok = check_sq8(*this); !ok) return fail(ok.error());
  return key_of(*this, q, p);
}

namespace {

inline void prefetch_neighbors(const CsrGraph& graph, std::uint32_t p) {
  const std::uint32_t* list = graph.neighbors.data() + graph.offsets[p];
  __builtin_prefetch(list);
  __builtin_prefetch(list + 16);
}

inline void prefetch_row(const Sq8Codes& sq8, std::uint32_t p) {
  if (sq8.codes.empty()) return;
  const char* row = reinterpret_cast<const char*>(sq8.row(p));
  for (std::uint64_t off = 0; off < sq8.dim; off += 64) __builtin_prefetch(row + off);
}

}  // namespace

namespace {

using ScoreList = std::vector<std::pair<float, std::uint32_t>>;

// Exact scores of the listed points, four at a time where the kernels allow.
// `qbytes` is the query as bytes when it is byte-valued too, else null.
void score_points(const VexilIndex& idx, std::span<const float> q, const std::uint8_t* qbytes, double qn,
                  const std::uint32_t* ids, std::size_t count, float* out) {
  const std::size_t d = static_cast<std::size_t>(idx.points.dim);
  std::size_t i = 0;
  if (idx.config.metric == VexilMetric::L2 && idx.byte_valued && cpu_has_avx2_fma()) {
    const std::uint8_t* rows[64];
    for (; i < count; i += 64) {
      const std::size_t g = std::min<std::size_t>(64, count - i);
      for (std::size_t j = 0; j < g; ++j) rows[j] = idx.sq8.row(ids[i + j]);
      if (qbytes) l2_squared_distances_u8(qbytes, rows, g, d, out + i);
      else l2_squared_distances_f32_u8(q.data(), rows, g, d, out + i);
    }
  } else if (idx.config.metric == VexilMetric::L2) {
    const float* xs[4];
    for (; i + 4 <= count; i += 4) {
      for (int j = 0; j < 4; ++j) xs[j] = idx.points.row(ids[i + j]);
      l2_squared_distance4(q.data(), xs, d, out + i);
    }
  } else if (idx.config.metric == VexilMetric::Cosine) {
    const float* xs[4];
    double dots[4];
    for (; i + 4 <= count; i += 4) {
      for (int j = 0; j < 4; ++j) xs[j] = idx.points.row(ids[i + j]);
      dot_product4(q.data(), xs, d, dots);
      for (int j = 0; j < 4; ++j) out[i + j] = cosine_from_dot(dots[j], qn, idx.cosine_norms[ids[i + j]]);
    }
  }
  for (; i < count; ++i) out[i] = score_of(idx, q, qn, ids[i]);
}

// Walks the points at visit positions [from, to) of the cell list in order,
// scoring them in groups and handing (score, id, position) to `take` in order.
template <class Take>
void scan_positions(const VexilIndex& idx, std::span<const float> q, const std::uint8_t* qbytes, double qn,
                    std::span<const std::uint64_t> cells,
                    std::span<const std::uint64_t> starts, std::uint64_t from, std::uint64_t to, Take&& take) {
  constexpr std::size_t kGroup = 64;
  std::uint32_t ids[kGroup];
  float scores[kGroup];
  std::size_t ci = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), from) - starts.begin() - 1);
  std::uint64_t pos = from;
  while (pos < to) {
    std::size_t n = 0;
    const std::uint64_t group_start = pos;
    while (n < kGroup && pos < to) {
      while (pos >= starts[ci + 1]) ++ci;
      ids[n++] = idx.partition.cells[cells[ci]].points[pos - starts[ci]];
      ++pos;
    }
    score_points(idx, q, qbytes, qn, ids, n, scores);
    for (std::size_t j = 0; j < n; ++j) take(scores[j], ids[j], group_start + j);
  }
}

// Bounded best-k list of one slice of a parallel scan. Beside the heap it keeps
// the entries it dropped or evicted whose score equals the heap's worst, so
// that it hands over every entry of its slice scoring at most that worst: the
// k best of the whole scan, ties settled as the serial scan settles them, are
// among the union of such hand-overs.
struct SliceBest {
  struct Entry {
    float score;
    std::uint32_t id;
    std::uint64_t pos;
  };
  std::vector<Entry> heap, ties;
  std::uint64_t k;
  static bool less(const Entry& a, const Entry& b) noexcept {
    const std::uint32_t ka = distance_order_key(a.score), kb = distance_order_key(b.score);
    return ka != kb ? ka < kb : a.id < b.id;
  }
  void offer(float score, std::uint32_t id, std::uint64_t pos) {
    if (heap.size() < k) {
      heap.push_back({score, id, pos});
      std::push_heap(heap.begin(), heap.end(), less);
      return;
    }
    if (score < heap.front().score) {
      std::pop_heap(heap.begin(), heap.end(), less);
      const Entry evicted = heap.back();
      heap.back() = {score, id, pos};
      std::push_heap(heap.begin(), heap.end(), less);
      if (heap.front().score < evicted.score) ties.clear();
      else ties.push_back(evicted);
    } else if (score == heap.front().score) {
      ties.push_back({score, id, pos});
    }
  }
};

// The query as bytes when it and the index are byte-valued (L2), else empty.
std::vector<std::uint8_t> query_bytes(const VexilIndex& idx, std::span<const float> q) {
  std::vector<std::uint8_t> qb;
  if (idx.byte_valued && idx.config.metric == VexilMetric::L2 && cpu_has_avx2_fma() &&
      std::all_of(q.begin(), q.end(), [](float v) { return v >= 0.0f && v <= 255.0f && v == std::nearbyint(v); }))
    qb.assign(q.begin(), q.end());
  return qb;
}

// Exact rerank of candidate ids: hits sorted by (score, id), cut to k.
// Entries from which exact re-ranking is split over the pool: each score is
// computed alone (the four-at-a-time kernels give each point the bits of the
// one-point kernel), so neither the split nor the grouping changes a bit of
// the answer.
constexpr std::size_t kParallelRerankEntries = 2048;
constexpr std::size_t kRerankSlice = 512;

std::vector<Hit> exact_rerank(const VexilIndex& idx, std::span<const float> q, const std::vector<std::uint64_t>& entries,
                              std::uint64_t k) {
  const double qn = query_norm(idx.config.metric, q);
  const std::vector<std::uint8_t> qb = query_bytes(idx, q);
  const std::uint8_t* qbytes = qb.empty() ? nullptr : qb.data();
  std::vector<std::uint32_t> ids(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) ids[i] = packed_id(entries[i]);
  std::vector<float> scores(entries.size());
  auto score_range = [&](std::size_t from, std::size_t to) {
    score_points(idx, q, qbytes, qn, ids.data() + from, to - from, scores.data() + from);
  };
  if (entries.size() < kParallelRerankEntries)
    score_range(0, entries.size());
  else
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, entries.size(), kRerankSlice),
                      [&](const tbb::blocked_range<std::size_t>& r) { score_range(r.begin(), r.end()); });
  std::vector<Hit> hits(entries.size());
  for (std::size_t i = 0; i < hits.size(); ++i) hits[i] = {ids[i], scores[i]};
  // hit_less is total (ids differ): selecting the first k, then sorting
  // them, gives the full sort's prefix.
  if (hits.size() > k) {
    std::nth_element(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(k), hits.end(), hit_less);
    hits.resize(static_cast<std::size_t>(k));
  }
  std::sort(hits.begin(), hits.end(), hit_less);
  return hits;
}

// Traversal keys of the fresh neighbours, written into the high halves of
// their entries; four rows at a time on integer lanes for a byte-valued query,
// whose SQ8 distance to a lossless code row is exactly that L2 sum.
void fill_keys(const VexilIndex& idx, std::span<const float> q, const std::uint8_t* qbytes,
               std::span<std::uint64_t> fresh) {
  if (!qbytes && idx.config.metric == VexilMetric::InnerProduct) {
    for (auto& e : fresh) e = pack(key_of(idx, q, packed_id(e)), packed_id(e));
    return;
  }
  const Sq8Codes& sq8 = idx.sq8;
  const std::uint8_t* rows[64];
  float d[64];
  for (std::size_t i = 0; i < fresh.size(); i += 64) {
    const std::size_t g = std::min<std::size_t>(64, fresh.size() - i);
    for (std::size_t j = 0; j < g; ++j) rows[j] = sq8.row(packed_id(fresh[i + j]));
    if (qbytes)
      l2_squared_distances_u8(qbytes, rows, g, static_cast<std::size_t>(idx.points.dim), d);
    else  // key_of's SQ8 distance, several rows at a time
      sq8_l2_squared_distances(q.data(), rows, g, sq8.mins.data(), sq8.scales.data(), sq8.dim, d);
    for (std::size_t j = 0; j < g; ++j) fresh[i + j] = pack(distance_order_key(d[j]), packed_id(fresh[i + j]));
  }
}

// Whether a key computed alone equals the one a walk computes among its
// neighbours: true for float queries (one point at a time) and for byte
// queries while the integer lanes are exact.
bool keys_independent_of_grouping(const VexilIndex& idx, const std::uint8_t* qbytes) {
  return qbytes == nullptr || (idx.points.dim / 8) * 65025 < (std::uint64_t{1} << 24);
}

// Cuts `list` to its best `ef` entries by key, the set push_best_key keeps
// from them in any order, unless a tie straddles the ef-th key: which of the
// tied entries push_best_key keeps then depends on their order, and false
// says so (`list` is left permuted).
bool select_best_keys(std::vector<std::uint64_t>& list, std::uint64_t ef) {
  if (list.size() <= ef) return true;
  if (ef == 0) return false;
  // Keys then ids: the ef-th smallest entry carries the ef-th smallest key.
  std::nth_element(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(ef - 1), list.end());
  const std::uint32_t bound = packed_key(list[ef - 1]);
  for (std::size_t i = ef; i < list.size(); ++i)
    if (packed_key(list[i]) == bound) return false;
  list.resize(ef);
  return true;
}

// Points per slice of a pass over a cell's codes on the pool.
constexpr std::size_t kCellKeySlice = 4096;

// The entries (key, id) of every point of the cell [first, last], in point
// order, from one pass over its codes; large cells are split over the pool.
// Only for keys that do not depend on their grouping, so each entry is the
// one a walk computes for that point.
std::vector<std::uint64_t> cell_entries(const VexilIndex& idx, std::span<const float> q, const std::uint8_t* qbytes,
                                        std::uint32_t first, std::uint32_t last) {
  const std::size_t size = static_cast<std::size_t>(last - first) + 1;
  std::vector<std::uint64_t> all(size);
  for (std::size_t i = 0; i < size; ++i) all[i] = static_cast<std::uint32_t>(first + i);
  if (size < 2 * kCellKeySlice) {
    fill_keys(idx, q, qbytes, all);
    return all;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, size, kCellKeySlice),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      fill_keys(idx, q, qbytes, std::span(all).subspan(r.begin(), r.size()));
                    });
  return all;
}

// A min-heap of entries (key, id) with four children a node: half the levels
// of a binary heap, and a node's children share a cache line. Entries are
// distinct, so it pops them in the one order any min-heap would.
void push_min4(std::vector<std::uint64_t>& h, std::uint64_t v) {
  std::size_t i = h.size();
  h.push_back(v);
  while (i > 0) {
    const std::size_t parent = (i - 1) / 4;
    if (h[parent] <= v) break;
    h[i] = h[parent];
    i = parent;
  }
  h[i] = v;
}

std::uint64_t pop_min4(std::vector<std::uint64_t>& h) {
  const std::uint64_t top = h.front();
  const std::uint64_t last = h.back();
  h.pop_back();
  const std::size_t n = h.size();
  if (n == 0) return top;
  std::size_t i = 0;
  while (true) {
    const std::size_t first = 4 * i + 1;
    if (first >= n) break;
    std::size_t best = first;
    for (std::size_t c = first + 1; c < std::min(first + 4, n); ++c)
      if (h[c] < h[best]) best = c;
    if (h[best] >= last) break;
    h[i] = h[best];
    i = best;
  }
  h[i] = last;
  return top;
}

// The per-cell traversal of one cell from its medoid: `res` receives the
// entries (key, id) of its result list, a heap of at most `budget`.
void walk_one_cell(const VexilIndex& idx, std::span<const float> q, const std::uint8_t* qbytes, std::uint64_t c,
                   std::uint32_t medoid_key, std::uint64_t budget, std::vector<std::uint64_t>& cand, std::vector<std::uint64_t>& fresh, std::vector<std::uint64_t>& res) {
  const auto& members = idx.partition.cells[c].points;
  const std::uint32_t first = members.front(), last = members.back();
  BitSet visited(members.size());
  const std::uint32_t md = idx.cell_medoids[c];
  visited.test_and_set(md - first);
  cand.assign(1, pack(medoid_key, md));
  res.assign(1, pack(medoid_key, md));
  while (!cand.empty()) {
    const std::uint64_t top = pop_min4(cand);
    if (res.size() >= budget && packed_key(top) > packed_key(res.front())) break;
    // The next candidate's neighbour list loads while this one's are scored.
    if (!cand.empty()) prefetch_neighbors(idx.graph, packed_id(cand.front()));
    fresh.clear();
    for (std::uint32_t w : idx.graph.neighbors_within(packed_id(top), first, last)) {
      if (visited.test_and_set(w - first)) continue;
      fresh.push_back(w);
      prefetch_row(idx.sq8, w);
    }
    fill_keys(idx, q, qbytes, fresh);
    for (std::uint64_t e : fresh) {
      if (res.size() < budget) {
        res.push_back(e);
        std::push_heap(res.begin(), res.end());
      } else if (packed_key(e) < packed_key(res.front())) {
        std::pop_heap(res.begin(), res.end());
        res.back() = e;
        std::push_heap(res.begin(), res.end());
      } else {
        continue;
      }
      push_min4(cand, e);
      __builtin_prefetch(idx.graph.offsets.data() + packed_id(e));
    }
  }
}

// Whether a cell is answered by its best entries by key, from all its keys,
// in place of a walk. A walk whose budget is a large share of its cell
// reaches most of it, reading each code row at random and keeping a heap of
// `budget` entries: one pass over the cell's codes (split over the pool)
// computes the same keys for less, and the cell's best ef by key are at
// least as near as the best ef of the points a walk reaches. Ties at the
// ef-th key keep the smaller ids. Measured at 100,000 and 300,000 points of
// dimension 384 with a budget of 49,152, a walk costs about what a pass over
// sixteen times its budget costs, so cells up to that size are passed over:
// a search then costs at most about a walk of its budget, whatever the size
// of the cell.
constexpr std::uint64_t kSelectShare = 16;

bool selects_by_keys(const VexilIndex& idx, const std::uint8_t* qbytes, std::uint64_t size, std::uint64_t budget) {
  return !testing::one_cell_shortcuts_disabled() && keys_independent_of_grouping(idx, qbytes) &&
         saturating_mul(budget, kSelectShare) >= size;
}

// Cells from which their walks run on the pool.
constexpr std::size_t kParallelCellWalks = 16;

// Keeps the ef smallest entries (key, id) of `list`.
void keep_smallest(std::vector<std::uint64_t>& list, std::uint64_t ef) {
  if (list.size() <= ef) return;
  std::nth_element(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(ef), list.end());
  list.resize(static_cast<std::size_t>(ef));
}

// Every listed cell walked first with a budget for its share of the ef best
// (ef x its points / m, at least half of k, times the walk's expansion): a
// cell rarely holds more of the answer when the attributes do not follow the
// vectors, and one that does lands its whole list among the ef best of all
// and is walked again with a one-cell walk's budget. The ef smallest entries
// (key, id) of all the lists.
std::vector<std::uint64_t> walk_cells_by_share(const VexilIndex& idx, std::span<const float> q,
                                               const std::uint8_t* qbytes, std::span<const std::uint64_t> cells,
                                               std::uint64_t m, std::uint64_t k, std::uint64_t ef) {
  std::vector<std::uint32_t> medoid_keys(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) medoid_keys[i] = key_of(idx, q, idx.cell_medoids[cells[i]]);
  // The walks are independent and each list depends on its cell alone, so
  // they run on the pool when there are enough of them.
  std::vector<std::vector<std::uint64_t>> lists(cells.size());
  auto walk = [&](const std::vector<std::size_t>& which, bool full) {
    auto run = [&](std::size_t from, std::size_t to) {
      std::vector<std::uint64_t> cand, fresh;
      for (std::size_t j = from; j < to; ++j) {
        const std::size_t i = which[j];
        const std::uint64_t n = idx.partition.cells[cells[i]].points.size();
        const std::uint64_t share =
            full ? ef : std::max<std::uint64_t>((k + 1) / 2, (saturating_mul(ef, n) + m - 1) / m);
        const std::uint64_t budget = walk_budget(n, share, idx.config.graph_expansion);
        if (selects_by_keys(idx, qbytes, n, budget)) {
          const auto& members = idx.partition.cells[cells[i]].points;
          lists[i] = cell_entries(idx, q, qbytes, members.front(), members.back());
          keep_smallest(lists[i], budget);
        } else {
          walk_one_cell(idx, q, qbytes, cells[i], medoid_keys[i], budget, cand, fresh, lists[i]);
        }
      }
    };
    if (which.size() < kParallelCellWalks) return run(0, which.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, which.size(), 4),
                      [&](const tbb::blocked_range<std::size_t>& r) { run(r.begin(), r.end()); });
  };
  std::vector<std::size_t> which(cells.size());
  for (std::size_t i = 0; i < which.size(); ++i) which[i] = i;
  walk(which, false);
  std::vector<std::uint64_t> best;
  for (const auto& l : lists) best.insert(best.end(), l.begin(), l.end());
  keep_smallest(best, ef);
  if (best.empty()) return best;
  const std::uint64_t bound = *std::max_element(best.begin(), best.end());
  which.clear();
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const bool whole = std::all_of(lists[i].begin(), lists[i].end(), [&](std::uint64_t e) { return e <= bound; });
    if (whole && lists[i].size() < idx.partition.cells[cells[i]].points.size()) which.push_back(i);
  }
  if (which.empty()) return best;
  walk(which, true);
  for (std::size_t i : which) best.insert(best.end(), lists[i].begin(), lists[i].end());
  std::sort(best.begin(), best.end());
  best.erase(std::unique(best.begin(), best.end()), best.end());
  keep_smallest(best, ef);
  return best;
}

// Work (points x dimension) from which one query's scan is split over the pool.
constexpr std::uint64_t kParallelScanWork = std::uint64_t{1} << 21;
constexpr std::uint64_t kScanSliceWork = std::uint64_t{1} << 19;

}  // namespace

std::vector<Hit> VexilIndex::scan_cells(std::span<const float> q, std::span<const std::uint64_t> cells,
                                        std::uint64_t k) const {
  std::vector<Hit> hits;
  if (k == 0) return hits;
  std::vector<std::uint64_t> starts(cells.size() + 1, 0);
  for (std::size_t i = 0; i < cells.size(); ++i) starts[i + 1] = starts[i] + partition.cells[cells[i]].points.size();
  const std::uint64_t m = starts.back();
  const double qn = query_norm(config.metric, q);
  if (config.metric == VexilMetric::Cosine && m <= saturating_mul(2, k)) {
    hits.reserve(m);
    for (std::uint64_t c : cells)
      for (std::uint32_t p : partition.cells[c].points) hits.push_back({p, score_of(*this, q, qn, p)});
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
  // A byte-valued query against byte-valued points runs on integer lanes.
  const std::vector<std::uint8_t> qb = query_bytes(*this, q);
  const std::uint8_t* qbytes = qb.empty() ? nullptr : qb.data();
  ScoreList list;
  const std::uint64_t work = saturating_mul(m, points.dim);
  if (work < kParallelScanWork) {
    scan_positions(*this, q, qbytes, qn, cells, starts, 0, m,
                   [&](float s, std::uint32_t p, std::uint64_t) { push_best_score(list, p, k, s); });
  } else {
    // Slices of the visit order scanned on the pool; their hand-overs,
    // replayed in visit order through the same bounded list, give the serial
    // scan's answer exactly.
    const std::uint64_t slices = std::min<std::uint64_t>(work / kScanSliceWork, 256);
    std::vector<SliceBest> best(slices);
    tbb::parallel_for(std::uint64_t{0}, slices, [&](std::uint64_t i) {
      SliceBest& b = best[i];
      b.k = k;
      scan_positions(*this, q, qbytes, qn, cells, starts, m * i / slices, m * (i + 1) / slices,
                     [&](float s, std::uint32_t p, std::uint64_t pos) { b.offer(s, p, pos); });
    });
    std::vector<SliceBest::Entry> merged;
    for (auto& b : best) {
      const std::size_t at = merged.size();
      merged.insert(merged.end(), b.heap.begin(), b.heap.end());
      merged.insert(merged.end(), b.ties.begin(), b.ties.end());
      std::sort(merged.begin() + static_cast<std::ptrdiff_t>(at), merged.end(),
                [](const auto& a, const auto& b) { return a.pos < b.pos; });
    }
    for (const auto& e : merged) push_best_score(list, e.id, k, e.score);
  }
  hits.reserve(list.size());
  for (const auto& [sc, p] : list) hits.push_back({p, sc});
  std::sort(hits.begin(), hits.end(), hit_less);
  return hits;
}

VexilResult<std::vector<Hit>> VexilIndex::score_search_candidates(std::span<const float> q,
                                                                  std::span<const std::uint64_t> cells,
                                                                  std::uint64_t k) const {
  if (auto ok = check_query(*this, q); !ok) return fail(ok.error());
  if (auto ok = check_cells(*this, cells); !ok) return fail(ok.error());
  return scan_cells(q, cells, k);
}

VexilResult<std::vector<Hit>> VexilIndex::search_binary(std::span<const float> q, std::span<const std::uint64_t> cells,
                                                        std::uint64_t m, std::uint64_t k, std::uint64_t ef) const {
  if (auto ok = check_cells(*this, cells); !ok) return fail(ok.error());
  std::uint64_t held = 0;
  for (std::uint64_t c : cells) held += partition.cells[c].points.size();
  if (m != held)
    return fail(VexilError::invalid_input(fmt::format("matching point count {} differs from the cells' {}", m, held)));
  if (auto ok = check_query(*this, q); !ok) return fail(ok.error());
  std::uint64_t pool_size;
  const bool scans = config.binary_rerank_factor == 0 ||
                     __builtin_mul_overflow(config.binary_rerank_factor, std::max(k, ef), &pool_size) || m <= pool_size;
  if (!scans) {
    if (binary.words.size() != points.n * binary.code_words)
      return fail(VexilError::invalid_input("the index holds no binary code words to rank by"));
    if (auto ok = check_sq8(*this); !ok) return fail(ok.error());
  }
  return binary_cells(q, cells, m, k, ef);
}

VexilResult<std::vector<Hit>> VexilIndex::beam_search(std::span<const float> q, std::span<const std::uint64_t> cells,
                                                      std::uint64_t k, std::uint64_t ef) const {
  if (auto ok = check_query(*this, q); !ok) return fail(ok.error());
  if (auto ok = check_cells(*this, cells); !ok) return fail(ok.error());
  if (!is_graph_searched()) return fail(VexilError::invalid_input("the index has no search graph to walk"));
  return walk_cells(q, cells, k, ef);
}

VexilResult<std::vector<Hit>> VexilIndex::binary_cells(std::span<const float> q, std::span<const std::uint64_t> cells,
                                                       std::uint64_t m, std::uint64_t k, std::uint64_t ef) const {
  std::uint64_t pool_size;
  if (config.binary_rerank_factor == 0 || __builtin_mul_overflow(config.binary_rerank_factor, ef, &pool_size) ||
      m <= pool_size)
    return scan_cells(q, cells, k);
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
  for (const auto& [h, p] : pool) push_best_key(narrowed, key_of(*this, q, p), p, ef);
  return exact_rerank(*this, q, narrowed, k);
}

std::vector<Hit> VexilIndex::walk_cells(std::span<const float> q, std::span<const std::uint64_t> cells, std::uint64_t k,
                                        std::uint64_t ef) const {
  const auto gt = std::greater<std::uint64_t>();
  std::vector<std::uint64_t> cand, res, fresh;
  const std::vector<std::uint8_t> qb = query_bytes(*this, q);
  const std::uint8_t* qbytes = qb.empty() ? nullptr : qb.data();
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
        const std::uint32_t kk = key_of(*this, q, md);
        if (i == 0 || kk < best_key) {
          best_key = kk;
          entry = md;
        }
      }
    }
    BitSet visited(N);
    visited.test_and_set(entry);
    const std::uint64_t e0 = pack(key_of(*this, q, entry), entry);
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
      fill_keys(*this, q, qbytes, fresh);
      for (std::uint64_t fw : fresh) {
        const std::uint32_t w = packed_id(fw), kw = packed_key(fw);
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
  for (std::uint64_t c : cells) order.emplace_back(key_of(*this, q, cell_medoids[c]), c);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::uint64_t> final_list, cell_list;
  for (const auto& [mkey, c] : order) {
    const auto& members = partition.cells[c].points;
    const std::uint32_t first = members.front(), last = members.back();
    const std::uint64_t budget = walk_budget(members.size(), ef, config.graph_expansion);
    if (selects_by_keys(*this, qbytes, members.size(), budget)) {
      cell_list = cell_entries(*this, q, qbytes, first, last);
      keep_smallest(cell_list, ef);
      if (order.size() == 1) return exact_rerank(*this, q, cell_list, k);
      for (std::uint64_t e : cell_list) push_best_key(final_list, packed_key(e), packed_id(e), ef);
      continue;
    }
    walk_one_cell(*this, q, qbytes, c, mkey, budget, cand, fresh, res);
    // One cell hands on the set of its best ef as they are; a selection
    // finds it unless a tie needs the walk's order.
    if (order.size() == 1 && !testing::one_cell_shortcuts_disabled()) {
      cell_list.assign(res.begin(), res.end());
      if (select_best_keys(cell_list, ef)) return exact_rerank(*this, q, cell_list, k);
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
    const bool exact = config.metric == VexilMetric::InnerProduct || (s < config.sigma_high && s <= config.sigma_low) ||
                       testing::exact_search_forced();
    if (std::min(k, m) == 0) return std::vector<Hit>{};

    WipedVec<float> normalized;
    std::span<const float> q = query;
    if (config.metric == VexilMetric::Cosine) {
      normalized.assign(query.begin(), query.end());
      normalize_vectors(normalized, d);
      q = normalized;
    }
    const std::uint64_t ef2 = std::max(k, ef);
    if (exact) return scan_cells(q, cells, k);
    // Walking every cell of an index without the global layer costs a walk
    // per cell, about as many points as they hold: one pass over all their
    // codes finds the best keys for less (or than an exact scan of the
    // vectors), and those are scored exactly as a walk's are. Beyond the
    // multi-cell limit the cells are walked.
    const bool every_cell = cells.size() >= 2 && cells.size() == partition.cells.size() && !has_global_traversal();
    const bool several_cells = cells.size() >= 2 && cells.size() < partition.cells.size();
    const bool within_multi_cell_limit =
        config.multi_cell_binary_scan_limit != 0 && m <= config.multi_cell_binary_scan_limit;
    std::vector<Hit> hits;
    if (every_cell && m > config.binary_scan_limit && within_multi_cell_limit) {
      const std::vector<std::uint8_t> qb = query_bytes(*this, q);
      hits = exact_rerank(*this, q, walk_cells_by_share(*this, q, qb.empty() ? nullptr : qb.data(), cells, m, k, ef2), k);
    } else if (m <= config.binary_scan_limit || (several_cells && within_multi_cell_limit)) {
      auto got = binary_cells(q, cells, m, k, ef2);
      if (!got) return fail(got.error());
      hits = std::move(*got);
    } else {
      hits = walk_cells(q, cells, k, ef2);
    }
    // A short answer is replaced by the exact scan rather than repaired.
    if (hits.size() < std::min(k, m)) hits = scan_cells(q, cells, k);
    return hits;
  } catch (const std::bad_alloc&) {
    return fail(VexilError::overflow(fmt::format("cannot allocate search buffers: {}", kAllocAllocatorReason)));
  } catch (const std::length_error&) {
    return fail(VexilError::overflow(fmt::format("cannot allocate search buffers: {}", kAllocCapacityReason)));
  }
}

}  // namespace quorvel::ann
