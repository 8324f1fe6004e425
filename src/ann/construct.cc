#include "ann/construct.h"

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <fmt/format.h>
#include <limits>
#include <mutex>
#include <optional>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#include <thread>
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
        norms_(metric == VexilMetric::Cosine && cosine_norms.size() == points.n ? cosine_norms.data() : nullptr) {}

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
    if (norms_) {
      // Cosine with the index's norm cache: one dot product per pair instead of three.
      xnorms_.resize(count);
      for (std::size_t i = 0; i < count; ++i) xnorms_[i] = norms_[cell_[ids[i]]];
      cosine_distances(vec(a), norms_[cell_[a]], ptrs_.data(), xnorms_.data(), count, dim_, out);
      return;
    }
    metric_distances(metric_, vec(a), ptrs_.data(), count, dim_, out);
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
      for (std::size_t j = 0; j < chosen_.size() && !dominated; j += 4) {
        const std::size_t cnt = std::min<std::size_t>(4, chosen_.size() - j);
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
  const double* norms_;  // point-indexed, for Cosine only
  std::vector<const float*> ptrs_;
  std::vector<double> xnorms_;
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
// distance to the inserted point known (the searcher's dp holds it).
constexpr std::uint8_t kInBeam = 1, kExpanded = 2, kKnown = 4;
constexpr std::uint8_t kSearch = kInBeam | kExpanded;

// Neighbour lists of one cell under construction, in one flat array with room
// for R + 1 entries per point (a back-link may overflow a full list by one
// before it is pruned), with each neighbour's distance to its owner beside it;
// NaN marks a distance not computed yet (the random initial edges). No real
// distance is NaN.
//
// One thread writes the lists. While searches read them from other threads
// (`shared`), every list carries a version, odd while it is being written:
// a reader copies a list between two equal even versions, and a list whose
// version moved since a search read it has changed under that search.
struct CellAdjacency {
  std::size_t stride = 0;
  std::vector<std::uint32_t> nbr;
  std::vector<float> nd;
  std::vector<std::uint32_t> count;
  std::unique_ptr<std::atomic<std::uint32_t>[]> version;  // shared builds only

  bool shared() const noexcept { return version != nullptr; }
  std::span<const std::uint32_t> row(std::uint32_t i) const noexcept { return {nbr.data() + i * stride, count[i]}; }
  void set_row(std::uint32_t i, std::span<const std::uint32_t> list, const float* d) {
    begin_write(i);
    for (std::size_t k = 0; k < list.size(); ++k) put(i * stride + k, list[k], d[k]);
    std::atomic_ref(count[i]).store(static_cast<std::uint32_t>(list.size()), std::memory_order_relaxed);
    end_write(i);
  }
  void set_row(std::uint32_t i, const std::vector<std::uint32_t>& list, const std::vector<float>& d) {
    set_row(i, std::span<const std::uint32_t>(list), d.data());
  }
  void append(std::uint32_t i, std::uint32_t x, float d) {
    begin_write(i);
    put(i * stride + count[i], x, d);
    std::atomic_ref(count[i]).store(count[i] + 1, std::memory_order_relaxed);
    end_write(i);
  }
  std::uint32_t version_of(std::uint32_t i) const noexcept { return version[i].load(std::memory_order_relaxed); }

  // A consistent copy of list i with its distances (unless d is null); its version.
  std::uint32_t copy_row(std::uint32_t i, std::uint32_t* ids, float* d, std::uint32_t& n) const noexcept {
    for (;;) {
      const std::uint32_t before = version[i].load(std::memory_order_acquire);
      if (before & 1) {
        pause();
        continue;
      }
      n = std::min<std::uint32_t>(load(count[i]), static_cast<std::uint32_t>(stride));
      for (std::uint32_t k = 0; k < n; ++k) ids[k] = load(nbr[i * stride + k]);
      if (d)
        for (std::uint32_t k = 0; k < n; ++k) d[k] = load(nd[i * stride + k]);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (version[i].load(std::memory_order_relaxed) == before) return before;
    }
  }

  static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

 private:
  template <class T>
  static T load(const T& x) noexcept {
    return std::atomic_ref(const_cast<T&>(x)).load(std::memory_order_relaxed);
  }
  void put(std::size_t at, std::uint32_t x, float d) noexcept {
    std::atomic_ref(nbr[at]).store(x, std::memory_order_relaxed);
    std::atomic_ref(nd[at]).store(d, std::memory_order_relaxed);
  }
  void begin_write(std::uint32_t i) noexcept {
    if (!version) return;
    version[i].store(version[i].load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
  }
  void end_write(std::uint32_t i) noexcept {
    if (version) version[i].store(version[i].load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
};

// The lists a search on a shared adjacency expanded, in order: each as the
// search copied it (version and entries), which of its entries the search put
// into the beam, and the beam's last entry when the list was begun (none
// while the beam had room); and the beam's last entry when it first filled.
// A list changed since can then be judged harmless to the search without
// running it again (`Searcher::unchanged_by`).
struct SearchTrace {
  static constexpr std::uint64_t kRoom = UINT64_MAX;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> reads;  // (list, version)
  std::vector<std::uint32_t> ids, from{0};
  std::vector<std::uint8_t> entered;
  std::vector<std::uint64_t> back;
  std::uint64_t filled = kRoom;

  void clear() {
    filled = kRoom;
    reads.clear();
    ids.clear();
    from.resize(1);
    entered.clear();
    back.clear();
  }
  // Notes list x read at `version` with `entries`; the offset of its entries.
  std::size_t add(std::uint32_t x, std::uint32_t version, std::span<const std::uint32_t> entries, std::uint64_t last) {
    const std::size_t at = ids.size();
    ids.insert(ids.end(), entries.begin(), entries.end());
    close(x, version, last);
    return at;
  }
  // Copies list x of g as the next one, straight into the trace.
  std::span<const std::uint32_t> copy(const CellAdjacency& g, std::uint32_t x, std::uint64_t last) {
    const std::size_t at = ids.size();
    ids.resize(at + g.stride);
    std::uint32_t n = 0;
    const std::uint32_t version = g.copy_row(x, ids.data() + at, nullptr, n);
    ids.resize(at + n);
    close(x, version, last);
    return {ids.data() + at, n};
  }
  std::span<const std::uint32_t> list(std::size_t t) const { return {ids.data() + from[t], ids.data() + from[t + 1]}; }

 private:
  void close(std::uint32_t x, std::uint32_t version, std::uint64_t last) {
    reads.emplace_back(x, version);
    entered.resize(ids.size(), 0);
    from.push_back(static_cast<std::uint32_t>(ids.size()));
    back.push_back(last);
  }
};

// Scratch of one insertion (search, then the pruning of the inserted point).
// A searcher only reads the adjacency; on a shared adjacency it reads copies
// and notes the version of every list its result depends on.
class Searcher {
 public:
  Searcher(const PointStore& points, std::span<const std::uint32_t> cell, VexilMetric metric, std::uint64_t r,
           const std::uint8_t* bytes, std::span<const double> cosine_norms, std::size_t v, std::size_t beam_cap,
           std::size_t stride)
      : cb(points, cell, metric, r, bytes, cosine_norms), state_(v, 0), dp_(v, 0.0f), step_(v, 0), entered_at_(v, 0),
        row_ids_(stride),
        row_d_(stride) {
    beam_.reserve(beam_cap + 1);
  }

  // The thread that writes the lists reads them in place: nothing changes
  // under its own search, so it needs neither copies nor their versions.
  void read_in_place() noexcept { in_place_ = true; }

  void reset() {
    for (std::uint32_t t : touched_) state_[t] = 0;
    touched_.clear();
    visited.clear();
    beam_.clear();
    trace.clear();
  }

  // Distances to p already known (from an earlier search for the same point).
  void seed(std::span<const std::pair<std::uint32_t, float>> known) {
    for (const auto& [x, d] : known)
      if (!(state_[x] & kKnown)) {
        state_[x] |= kKnown;
        dp_[x] = d;
        touched_.push_back(x);
      }
  }

  // The expanded points of an earlier search that read the same lists.
  void replay(std::span<const std::pair<std::uint32_t, float>> expanded) {
    for (const auto& [x, d] : expanded) {
      if (!(state_[x] & kKnown)) touched_.push_back(x);
      state_[x] |= kKnown | kExpanded;
      dp_[x] = d;
      step_[x] = static_cast<std::uint32_t>(visited.size());
      visited.push_back(x);
    }
  }

  // After replay() of a search toward p that followed `trace`: whether the
  // lists as they are now would lead it the same way. Expanding a list puts
  // into the beam the smallest entries of the beam and the list's points not
  // yet expanded nor in the beam, whatever their order, so a changed list
  // leaves the search as it was when it still holds every point the search
  // put into the beam from it, and each point new to it was expanded before
  // the list was begun, was in the beam then, or ranks behind the beam's last
  // entry: the one when the list was begun, full (the last entry only moves
  // forward while a full beam takes points), or else the one when the beam
  // first filled (until then a point behind it would only have taken a spare
  // place, never expanded, and given it up as the beam filled). The points
  // new to the lists get their distance to p here. Read by the thread that
  // writes the lists.
  bool unchanged_by(const CellAdjacency& g, const SearchTrace& trace, std::uint32_t p) {
    entries_noted_ = false;
    for (std::size_t t = 0; t < trace.reads.size(); ++t) {
      const auto [x, version] = trace.reads[t];
      if (g.version_of(x) != version && !harmless(trace, t, g.row(x), p)) return false;
    }
    return true;
  }

  // The same from a thread that does not write the lists, which reads
  // copies of the changed ones: when the search holds, its trace is left in
  // `trace` with the lists as they are now, so that a later change is judged
  // against them.
  bool refresh(const CellAdjacency& g, const SearchTrace& was, std::uint32_t p) {
    entries_noted_ = false;
    trace.clear();
    trace.filled = was.filled;
    for (std::size_t t = 0; t < was.reads.size(); ++t) {
      const auto [x, version] = was.reads[t];
      const auto list = was.list(t);
      const std::uint8_t* entered = was.entered.data() + was.from[t];
      if (g.version_of(x) == version) {
        const std::size_t at = trace.add(x, version, list, was.back[t]);
        std::copy(entered, entered + list.size(), trace.entered.begin() + static_cast<std::ptrdiff_t>(at));
        continue;
      }
      std::uint32_t n = 0;
      const std::uint32_t now_version = g.copy_row(x, row_ids_.data(), row_d_.data(), n);
      const std::span<const std::uint32_t> now(row_ids_.data(), n);
      if (!harmless(was, t, now, p)) return false;
      // The points the search put into the beam from the list are still in
      // it, and no other one enters.
      const std::size_t at = trace.add(x, now_version, now, was.back[t]);
      for (std::size_t k = 0; k < list.size(); ++k)
        if (entered[k])
          trace.entered[at + static_cast<std::size_t>(std::find(now.begin(), now.end(), list[k]) - now.begin())] = 1;
    }
    return true;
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
    if (beam_.size() == L) trace.filled = beam_.back();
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
      // A copied list goes straight into the trace.
      std::span<const std::uint32_t> nx;
      std::uint8_t* entered = nullptr;
      if (copies(g)) {
        nx = trace.copy(g, x, beam_.size() == L ? beam_.back() : SearchTrace::kRoom);
        entered = trace.entered.data() + trace.from[trace.reads.size() - 1];
      } else {
        nx = g.row(x);
      }
      fill_dp(p, nx);
      for (std::size_t k = 0; k < nx.size(); ++k) {
        const std::uint32_t y = nx[k];
        if (state_[y] & kSearch) continue;
        const std::uint64_t e = pack(distance_order_key(dp_[y]), y);
        // Into a full beam behind its last entry, y would be evicted at
        // once: nothing changes (most neighbours late in a search).
        if (beam_.size() == L && e > beam_.back()) continue;
        state_[y] |= kInBeam;
        if (entered) entered[k] = 1;
        const std::size_t at = beam_position(beam_, e);
        cursor = std::min(cursor, at);
        beam_.insert(beam_.begin() + static_cast<std::ptrdiff_t>(at), e);
        if (entered && trace.filled == SearchTrace::kRoom && beam_.size() == L) trace.filled = beam_.back();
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
    const auto np = read_row(g, p);
    own_version = row_version_;
    const float* known = copies(g) ? row_d_.data() : g.nd.data() + p * g.stride;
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

  // Every distance to p computed so far, and the expanded points with theirs.
  void export_distances(std::vector<std::pair<std::uint32_t, float>>& known,
                        std::vector<std::pair<std::uint32_t, float>>& expanded) const {
    known.clear();
    expanded.clear();
    for (std::uint32_t t : touched_)
      if (state_[t] & kKnown) known.emplace_back(t, dp_[t]);
    for (std::uint32_t x : visited) expanded.emplace_back(x, dp_[x]);
  }

  // Whether list t of the traced search (see unchanged_by) may read `now`
  // without changing the search.
  bool harmless(const SearchTrace& trace, std::size_t t, std::span<const std::uint32_t> now, std::uint32_t p) {
    const auto was = trace.list(t);
    const std::uint8_t* entered = trace.entered.data() + trace.from[t];
    for (std::size_t k = 0; k < was.size(); ++k)
      if (entered[k] && std::find(now.begin(), now.end(), was[k]) == now.end()) return false;
    for (std::uint32_t y : now) {
      if (std::find(was.begin(), was.end(), y) != was.end()) continue;
      if ((state_[y] & kExpanded) && (step_[y] < t || in_beam_at(trace, y, t))) continue;
      const std::uint64_t bound = trace.back[t] != SearchTrace::kRoom ? trace.back[t] : trace.filled;
      if (bound == SearchTrace::kRoom) return false;
      fill_dp(p, {&y, 1});
      if (pack(distance_order_key(dp_[y]), y) <= bound) return false;
    }
    return true;
  }

  // Whether y, expanded by the traced search, was in its beam when list t
  // was begun: it last entered the beam before that list and was expanded
  // after it, staying in the beam in between.
  bool in_beam_at(const SearchTrace& trace, std::uint32_t y, std::size_t t) {
    if (!entries_noted_) {
      for (std::size_t u = 0; u < trace.reads.size(); ++u)
        for (std::uint32_t k = trace.from[u]; k < trace.from[u + 1]; ++k)
          if (trace.entered[k]) entered_at_[trace.ids[k]] = static_cast<std::uint32_t>(u);
      entries_noted_ = true;
    }
    return step_[y] > t && entered_at_[y] < t;
  }

  CellBuilder cb;
  std::vector<std::uint32_t> visited;
  // Shared adjacency: the lists the search expanded, and the version of the
  // inserted point's own list when it was pruned.
  SearchTrace trace;
  std::uint32_t own_version = 0;

 private:
  // dp of the listed points that have none yet, computed four at a time.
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

  bool copies(const CellAdjacency& g) const noexcept { return g.shared() && !in_place_; }

  // List i: in place, or as a copy when another thread may be writing it.
  std::span<const std::uint32_t> read_row(const CellAdjacency& g, std::uint32_t i) {
    if (!copies(g)) return g.row(i);
    std::uint32_t n = 0;
    row_version_ = g.copy_row(i, row_ids_.data(), row_d_.data(), n);
    return {row_ids_.data(), n};
  }

  std::vector<std::uint8_t> state_;
  std::vector<float> dp_;
  std::vector<std::uint32_t> step_;  // expansion step of each point replayed
  // Last list from which each point entered the traced search's beam; set for
  // every point it expanded (but its start) once entries_noted_.
  std::vector<std::uint32_t> entered_at_;
  bool entries_noted_ = false;
  std::vector<std::uint32_t> row_ids_;
  std::vector<float> row_d_;
  std::uint32_t row_version_ = 0;
  std::vector<std::uint32_t> touched_, todo_;
  std::vector<float> todo_d_;
  std::vector<std::uint64_t> beam_;
  bool in_place_ = false;
};

// Pruned lists of the inserted point's new neighbours whose lists the
// back-link overfills, each with the version of the list it was computed on,
// in the order of the point's list.
struct BackLinkPrunes {
  std::vector<std::uint32_t> owner, version, offset{0}, ids;
  std::vector<float> d;

  void clear() {
    owner.clear();
    version.clear();
    offset.resize(1);
    ids.clear();
    d.clear();
  }
  void add(std::uint32_t y, std::uint32_t ver, const std::vector<std::uint32_t>& list, const std::vector<float>& dist) {
    owner.push_back(y);
    version.push_back(ver);
    ids.insert(ids.end(), list.begin(), list.end());
    d.insert(d.end(), dist.begin(), dist.end());
    offset.push_back(static_cast<std::uint32_t>(ids.size()));
  }
  std::span<const std::uint32_t> list(std::size_t a) const {
    return {ids.data() + offset[a], ids.data() + offset[a + 1]};
  }
  const float* distances(std::size_t a) const { return d.data() + offset[a]; }
};

// What a searcher found for one insertion ahead of its turn.
struct Speculation {
  std::atomic<bool> held{false};  // published and not yet taken back by the inserting thread
  std::vector<std::pair<std::uint32_t, float>> expanded, known;
  SearchTrace trace;
  std::uint32_t own_version = 0;
  std::vector<std::uint32_t> chosen;
  std::vector<float> chosen_d;
  BackLinkPrunes back_links;
};

// more than one thread.
constexpr std::uint64_t kSpeculativeCellSize = 4096;
// How many turns from the inserting thread's a helper with nothing else to
// do looks at again: a speculation brought up to date just before its turn
// is seldom outdated again when the turn comes (each commit changes only
// the lists around one point).
constexpr std::size_t kLookAhead = 3;

void back_off(unsigned& spins) {
  if (++spins < 64) CellAdjacency::pause();
  else std::this_thread::yield();
}

std::vector<Edge> cell_graph(const PointStore& points, std::uint64_t cell_index, std::span<const std::uint32_t> P,
                             const VexilConfig& config, const std::uint8_t* byte_values,
                             std::span<const double> cosine_norms, bool use_pool, std::size_t lookahead) {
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
  const std::size_t L = static_cast<std::size_t>(std::min<std::uint64_t>(config.beam_width, v));
  auto rng = ChaChaRng::from_seed(splitmix_seed(config.seed, LOCAL_SEED_TAG, cell_index));

  const std::size_t threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const bool speculate = lookahead > 0 || (use_pool && threads > 1 && v >= kSpeculativeCellSize);

  CellAdjacency g;
  g.stride = static_cast<std::size_t>(R + 1);
  g.nbr.assign(static_cast<std::size_t>(v) * g.stride, 0);
  g.nd.assign(static_cast<std::size_t>(v) * g.stride, std::numeric_limits<float>::quiet_NaN());
  g.count.assign(v, 0);
  prefer_huge_pages(g.nbr.data(), g.nbr.size() * sizeof(std::uint32_t));
  prefer_huge_pages(g.nd.data(), g.nd.size() * sizeof(float));
  if (speculate) {
    g.version = std::make_unique<std::atomic<std::uint32_t>[]>(v);
    for (std::uint64_t i = 0; i < v; ++i) g.version[i].store(0, std::memory_order_relaxed);
  }
  auto& nbr = g.nbr;
  auto& nd = g.nd;
  auto& count = g.count;
  auto row = [&](std::uint32_t i) { return g.row(i); };

  // Random initial graph.
  for (std::uint64_t i = 0; i < v; ++i) {
    std::uint32_t* r0 = nbr.data() + i * g.stride;
    std::uint32_t& c = count[i];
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
  auto factor_at = [&](std::size_t k) { return factors[k < v ? 0 : 1]; };

  Searcher main(points, P, metric, R, byte_values, cosine_norms, static_cast<std::size_t>(v), L, g.stride);
  main.read_in_place();
  CellBuilder& cb = main.cb;
  std::vector<std::uint32_t> links;
  std::vector<float> links_d;

  // p takes its pruned list; back-links follow, pruning any list that grows past R.
  // `ahead`, when given, holds back-link prunes computed ahead of the turn;
  // one whose list still has the version it was computed on is taken as it is.
  auto commit = [&](std::uint32_t p, const std::vector<std::uint32_t>& chosen, const std::vector<float>& chosen_d,
                    double factor, const BackLinkPrunes* ahead = nullptr) {
    g.set_row(p, chosen, chosen_d);
    links = chosen;
    links_d = chosen_d;
    std::size_t next_ahead = 0;
    for (std::size_t li = 0; li < links.size(); ++li) {
      const std::uint32_t y = links[li];
      // A prune computed ahead depends only on y's list and y's distance to
      // p, so it serves whichever search chose y (a search done again may
      // choose the lists in another order).
      std::size_t a = 0;
      bool have = false;
      if (ahead && next_ahead < ahead->owner.size() && ahead->owner[next_ahead] == y) {
        a = next_ahead++;
        have = true;
      } else if (ahead) {
        const auto at = std::find(ahead->owner.begin(), ahead->owner.end(), y);
        a = static_cast<std::size_t>(at - ahead->owner.begin());
        have = at != ahead->owner.end();
      }
      auto ny = row(y);
      if (std::find(ny.begin(), ny.end(), p) != ny.end()) continue;
      if (have && g.version_of(y) == ahead->version[a]) {
        g.set_row(y, ahead->list(a), ahead->distances(a));
        continue;
      }
      g.append(y, p, links_d[li]);
      if (count[y] > R) {
        cb.prune_list(y, nbr.data() + y * g.stride, nd.data() + y * g.stride, count[y], factor);
        g.set_row(y, cb.chosen_, cb.chosen_d_);
      }
    }
  };
  auto insert_now = [&](std::uint32_t p, double factor) {
    main.reset();
    main.search(g, p, s, L);
    main.prune_point(g, p, factor);
    commit(p, cb.chosen_, cb.chosen_d_, factor);
  };

  // Whether the lists a speculation expanded kept the versions it read.
  auto search_holds = [&](const Speculation& sp) {
    return std::ranges::all_of(sp.trace.reads, [&](const auto& r) { return g.version_of(r.first) == r.second; });
  };
  // Whether a speculation of turn k is still what the insertion would compute.
  auto still_holds = [&](std::size_t k, const Speculation& sp) {
    return search_holds(sp) && g.version_of(order[k]) == sp.own_version;
  };
  // Turn k searched and pruned ahead on the lists as they are now, with the
  // prunes its back-links would cause. `earlier`, an outdated speculation of
  // the same turn, lends its distances, and its search too when the lists
  // it expanded kept their versions or changed harmlessly since.
  auto speculate_one = [&](Searcher& w, std::size_t k, Speculation& sp, std::vector<std::uint32_t>& list_ids,
                           std::vector<float>& list_d, const Speculation* earlier = nullptr) {
    w.reset();
    bool replay = false;
    if (earlier) {
      w.seed(earlier->known);
      w.replay(earlier->expanded);
      replay = w.refresh(g, earlier->trace, order[k]);
      if (!replay) {
        w.reset();
        w.seed(earlier->known);
      }
    }
    if (!replay) w.search(g, order[k], s, L);
    w.prune_point(g, order[k], factor_at(k));
    sp.chosen = w.cb.chosen_;
    sp.chosen_d = w.cb.chosen_d_;
    sp.trace = w.trace;
    sp.own_version = w.own_version;
    w.export_distances(sp.known, sp.expanded);
    sp.back_links.clear();
    for (std::size_t li = 0; li < sp.chosen.size(); ++li) {
      const std::uint32_t y = sp.chosen[li];
      std::uint32_t n = 0;
      const std::uint32_t ver = g.copy_row(y, list_ids.data(), list_d.data(), n);
      // A list caught between a back-link's append and its pruning holds R + 1
      // entries; that version never survives to this turn, so nothing is
      // computed for it.
      if (n != R || std::find(list_ids.data(), list_ids.data() + n, order[k]) != list_ids.data() + n) continue;
      list_ids[n] = order[k];
      list_d[n] = sp.chosen_d[li];
      w.cb.prune_list(y, list_ids.data(), list_d.data(), n + 1, factor_at(k));
      sp.back_links.add(y, ver, w.cb.chosen_, w.cb.chosen_d_);
    }
  };
  // Turn h from its speculation: as it is when every list it read kept its
  // version or changed without changing its search (`Searcher::unchanged_by`),
  // pruned again when only the point's own list changed, searched again
  // (reusing its distances) otherwise.
  auto take_turn = [&](std::size_t h, const Speculation& sp) {
    const std::uint32_t p = order[h];
    const double factor = factor_at(h);
    bool holds = search_holds(sp);
    if (!holds) {
      main.reset();
      main.seed(sp.known);
      main.replay(sp.expanded);
      holds = main.unchanged_by(g, sp.trace, p);
    }
    if (holds && g.version_of(p) == sp.own_version) {
      commit(p, sp.chosen, sp.chosen_d, factor, &sp.back_links);
      return;
    }
    main.reset();
    main.seed(sp.known);
    if (holds) main.replay(sp.expanded);
    else main.search(g, p, s, L);
    main.prune_point(g, p, factor);
    commit(p, cb.chosen_, cb.chosen_d_, factor, &sp.back_links);
  };

  if (!speculate) {
    for (std::size_t k = 0; k < order.size(); ++k) insert_now(order[k], factor_at(k));
  } else if (lookahead > 0) {
    // One thread, each turn speculated `lookahead` turns before it; before
    // every other turn the next one is brought up to date when it went out
    // of date, as idle helpers do.
    Searcher w(points, P, metric, R, byte_values, cosine_norms, static_cast<std::size_t>(v), L, g.stride);
    std::vector<std::uint32_t> list_ids(g.stride);
    std::vector<float> list_d(g.stride);
    auto store = std::make_unique<Speculation[]>(lookahead + 1);
    std::vector<Speculation*> ring(lookahead);
    for (std::size_t i = 0; i < lookahead; ++i) ring[i] = &store[i];
    Speculation* spare = &store[lookahead];
    const std::size_t total = order.size();
    for (std::size_t k = 0; k + 1 < lookahead && k < total; ++k) speculate_one(w, k, *ring[k], list_ids, list_d);
    for (std::size_t h = 0; h < total; ++h) {
      if (const std::size_t k = h + lookahead - 1; k < total)
        speculate_one(w, k, *ring[k % lookahead], list_ids, list_d);
      if (const std::size_t j = h + 1; h % 2 == 1 && lookahead > 1 && j < total) {
        Speculation*& at = ring[j % lookahead];
        if (!still_holds(j, *at)) {
          speculate_one(w, j, *spare, list_ids, list_d, at);
          std::swap(at, spare);
        }
      }
      take_turn(h, *ring[h % lookahead]);
    }
  } else {
    // Several threads: this thread inserts the points in order, the only one
    // that changes the lists. The others search and prune the next points
    // ahead of their turn (at most `window` ahead) against the lists as they
    // find them. At its turn, a speculation whose expanded lists and own list
    // all kept the versions it read is exactly what the insertion computes
    // now and is committed as it is; one whose own list alone changed is
    // pruned again; any other is searched again here (reusing its distances).
    // A turn nobody has taken is inserted here at once, so a busy pool only
    // slows the build down, and the graph is the one a single thread builds.
    //
    // A helper with the window full looks
    // again at the next few turns, each at most once per turn taken: a
    // speculation gone out of date is computed again on the current lists
    // (with its distances), and a turn still unpublished, whose helper may
    // have lost its core, is searched as well; the first result published is
    // kept. Turns taken find fewer outdated speculations, and a descheduled
    // helper holds the inserting thread up less often.
    const std::size_t total = order.size();
    const std::size_t window = 2 * threads;
    // Per turn: nullptr until a speculation is published, then that
    // speculation; `busy` while a helper takes its second look at it; `done`
    // once this thread has taken the turn, from a speculation or by itself.
    auto results = std::make_unique<std::atomic<Speculation*>[]>(total);
    // Per turn: 1 + the head at its last second look.
    auto looked = std::make_unique<std::atomic<std::size_t>[]>(total);
    for (std::size_t k = 0; k < total; ++k) {
      results[k].store(nullptr, std::memory_order_relaxed);
      looked[k].store(0, std::memory_order_relaxed);
    }
    Speculation busy_mark, done_mark;
    Speculation* const busy = &busy_mark;
    Speculation* const done = &done_mark;
    auto real = [&](const Speculation* sp) { return sp != nullptr && sp != busy && sp != done; };
    // A buffer goes back to its helper once nobody can reach it: taken out of
    // its slot, or refused by a slot that moved on.
    auto release = [](Speculation* sp) { sp->held.store(false, std::memory_order_release); };
    auto publish = [&](std::size_t k, Speculation* expected, Speculation* sp) {
      sp->held.store(true, std::memory_order_relaxed);
      if (!results[k].compare_exchange_strong(expected, sp, std::memory_order_acq_rel)) release(sp);
    };
    std::atomic<std::size_t> next{0}, head{0};
    std::atomic<bool> stop{false};
    std::atomic<int> sleepers{0};
    // Result buffers per helper, outliving the helpers: enough for a helper
    // whose peers lost their cores to fill most of the window (with two, the
    // helpers of a loaded machine slept most of the build for want of one),
    // bounded so that a pool of many threads does not hold too many.
    const std::size_t per_helper = std::min<std::size_t>(window + 1, 16);
    auto buffers = std::make_unique<Speculation[]>(per_helper * threads);
    // The second look at one turn between `from` and `to`; false when every
    // one of them had it already.
    auto second_look = [&](Searcher& w, std::size_t from, std::size_t to, Speculation& sp,
                           std::vector<std::uint32_t>& list_ids, std::vector<float>& list_d) {
      for (std::size_t j = from; j < std::min(to, from + kLookAhead); ++j) {
        std::size_t last = looked[j].load(std::memory_order_relaxed);
        if (last > from || !looked[j].compare_exchange_strong(last, from + 1, std::memory_order_relaxed)) continue;
        Speculation* cur = results[j].load(std::memory_order_acquire);
        if (cur == nullptr) {
          speculate_one(w, j, sp, list_ids, list_d);
          publish(j, nullptr, &sp);
        } else if (j > from && real(cur) && results[j].compare_exchange_strong(cur, busy, std::memory_order_acq_rel)) {
          // Held privately now: nobody else reads it until it is put back.
          if (still_holds(j, *cur)) {
            Speculation* expected = busy;
            if (!results[j].compare_exchange_strong(expected, cur, std::memory_order_acq_rel)) release(cur);
          } else {
            speculate_one(w, j, sp, list_ids, list_d, cur);
            release(cur);
            publish(j, busy, &sp);
          }
        }
        return true;
      }
      return false;
    };
    auto speculate_ahead = [&](std::size_t t) {
      try {
        Searcher w(points, P, metric, R, byte_values, cosine_norms, static_cast<std::size_t>(v), L, g.stride);
        std::vector<std::uint32_t> list_ids(g.stride);
        std::vector<float> list_d(g.stride);
        for (;;) {
          std::size_t k = next.load(std::memory_order_relaxed);
          if (k >= total || stop.load(std::memory_order_relaxed)) return;
          Speculation* sp = nullptr;
          for (std::size_t b = per_helper * t; b < per_helper * (t + 1) && sp == nullptr; ++b)
            if (!buffers[b].held.load(std::memory_order_acquire)) sp = &buffers[b];
          const std::size_t at = head.load(std::memory_order_acquire);
          if (sp != nullptr && k < at + window) {
            if (!next.compare_exchange_weak(k, k + 1, std::memory_order_acq_rel)) continue;
            speculate_one(w, k, *sp, list_ids, list_d);
            publish(k, nullptr, sp);
            continue;
          }
          if (sp != nullptr && second_look(w, at, k, *sp, list_ids, list_d)) continue;
          // Nothing to do until the inserting thread moves on: wait a while
          // on the core, then sleep. A helper put to sleep on a busy machine
          // waited for a core once woken, while the inserting thread ran out
          // of published turns and inserted the next points itself.
          {
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
            unsigned spins = 0;
            while (head.load(std::memory_order_acquire) == at && std::chrono::steady_clock::now() < until)
              back_off(spins);
            if (head.load(std::memory_order_acquire) != at) continue;
          }
          sleepers.fetch_add(1);
          head.wait(at);
          sleepers.fetch_sub(1);
        }
      } catch (...) {
        // Out of memory in a helper: the turn it took is inserted here.
      }
    };
    tbb::task_group helpers;
    struct Join {
      tbb::task_group& group;
      std::atomic<bool>& stop;
      std::atomic<std::size_t>& head;
      ~Join() {
        stop.store(true);
        head.fetch_add(1);
        head.notify_all();
        group.wait();
      }
    } join{helpers, stop, head};
    for (std::size_t t = 1; t < threads; ++t) helpers.run([&, t] { speculate_ahead(t); });

    // How long to wait for a helper still working on this turn before
    // inserting the point here: about half an insertion (helpers that keep
    // up deliver sooner; one descheduled by a busy machine is not waited for).
    using Clock = std::chrono::steady_clock;
    Clock::duration patience = std::chrono::microseconds(100);
    for (std::size_t h = 0; h < total; ++h) {
      const std::uint32_t p = order[h];
      const double factor = factor_at(h);
      std::size_t expected = h;
      Speculation* sp = nullptr;
      if (next.load(std::memory_order_acquire) == h &&
          next.compare_exchange_strong(expected, h + 1, std::memory_order_acq_rel)) {
        // Nobody took the turn: close it to second looks, keeping one that
        // got in first.
        sp = results[h].exchange(done, std::memory_order_acq_rel);
      } else {
        const auto until = Clock::now() + patience;
        unsigned spins = 0;
        for (;;) {
          Speculation* cur = results[h].load(std::memory_order_acquire);
          if (real(cur)) {
            if (results[h].compare_exchange_weak(cur, done, std::memory_order_acq_rel)) {
              sp = cur;
              break;
            }
          } else if (Clock::now() >= until) {
            // Unpublished, or in a second look: insert the point here.
            if (results[h].compare_exchange_weak(cur, done, std::memory_order_acq_rel)) break;
          } else {
            back_off(spins);
          }
        }
      }
      if (!real(sp)) {
        const auto t0 = Clock::now();
        insert_now(p, factor);
        patience = (patience * 7 + (Clock::now() - t0) / 2) / 8;
      } else {
        take_turn(h, *sp);
        release(sp);
      }
      head.store(h + 1);
      if (sleepers.load() > 0) head.notify_all();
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

}  // namespace

std::vector<Edge> build_cell_graph(const PointStore& points, std::uint64_t cell_index,
                                   std::span<const std::uint32_t> cell_points, const VexilConfig& config,
                                   const std::uint8_t* byte_values, std::span<const double> cosine_norms,
                                   bool use_pool) {
  return cell_graph(points, cell_index, cell_points, config, byte_values, cosine_norms, use_pool, 0);
}

std::vector<Edge> build_cell_graph_ahead(const PointStore& points, std::uint64_t cell_index,
                                         std::span<const std::uint32_t> cell_points, const VexilConfig& config,
                                         std::size_t lookahead) {
  return cell_graph(points, cell_index, cell_points, config, nullptr, {}, false, lookahead);
}

VexilResult<void> build_local_graphs(const PointStore& points, std::span<const PartitionCell> cells,
                                     const VexilConfig& config, GraphBuilder& builder,
                                     const std::uint8_t* byte_values, std::span<const double> cosine_norms) {
  std::vector<std::vector<Edge>> results(cells.size());
  prefer_huge_pages(points.data.data(), points.data.size() * sizeof(float));
  if (byte_values) prefer_huge_pages(byte_values, static_cast<std::size_t>(points.n * points.dim));
  // Cells are built side by side; a cell holding more than one thread's share
  // of the points would be left alone at the end, so it also spreads its
  // insertions over the pool.
  const std::uint64_t threads = static_cast<std::uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, cells.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t c = r.begin(); c != r.end(); ++c)
      results[c] = build_cell_graph(points, c, cells[c].points, config, byte_values, cosine_norms,
                                    cells[c].points.size() * threads > points.n);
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
