// Recall@10 and throughput of the ANN engine against hnswlib on the same data:
// build wall and CPU time on one thread and on T threads, then query sweeps,
// unfiltered and filtered (1%, 10%, 50% of the points), each point the median
// of --repeats runs over all queries. Queries run one at a time on the calling
// thread; the engine's exact scan of a large filter spreads over the pool.
//
//   ann_bench [--dataset=fashion|synthetic|both] [--fashion-dir=DIR]
//             [--synthetic-n=N] [--synthetic-dim=D] [--queries=Q]
//             [--threads=T] [--repeats=R] [--one-thread-builds=1|0]
//             [--builds-only=0|1] [--hnswlib=1|0] [--metric=l2|cosine]
//
// The default is Fashion-MNIST only; --dataset=synthetic (or both) adds the
// clustered synthetic set, 1,000,000 x 128 unless --synthetic-n/-dim say
// otherwise. --one-thread-builds=0 skips the one-thread builds (the one-cell
// index builds on one task anyway, so its CPU time is the same); the 1M run
// uses it to fit in a working session. --builds-only=1 stops after the
// builds; --hnswlib=0 leaves hnswlib out (and with it the queries). Builds
// run on one thread and on --threads (8 unless given, whatever the cores the
// process may use); the run exits with status 2 when the graph digests of the
// two counts differ. --metric=cosine builds Cosine indexes and takes the
// exact answers by cosine distance (hnswlib still indexes L2, so its recall
// there is not comparable). Each build line also gives the one-cell build's CPU
// microseconds per point, whose growth with n shows what the construction
// costs beyond n log n.
//
// hnswlib is the Debian header library, compiled here with -march=native so it
// takes the machine's widest SIMD path (M=24, efConstruction=200). Its 0.6.2
// release has no filter functor, so its filtered figures are post-filtered:
// it returns max(ef, 10) neighbours and the matching ones are kept.
//
// Our engine runs with the fixed configuration of the system; only the search
// budget multiple (graph_expansion, default 3) is swept beside ef, so both
// curves cover recall 0.90-0.99. Filters whose route ignores ef (exact scan,
// or the binary route, which with the fixed configuration scans exactly) are
// timed once per repeat instead of once per ef.
//
// Closing note. Figures from
//   build/ann/bench/ann_bench --dataset=fashion --repeats=3
// on 8 cores shared with other work (load average 17-23 during the run), so
// single runs move by 20-30%; medians of 3 runs per point:
// - Build, one thread: ours (one cell) 33.1 s CPU, hnswlib 35.0 s CPU (0.95x).
//   On 8 threads the one-cell index still builds on one task (cells are the
//   unit of parallelism), 36 s wall, against hnswlib's 13 s wall. The graph
//   digest is the same for both thread counts.
// - Unfiltered, recall@10 >= 0.95: ours 18,395 QPS (graph_expansion 2, ef 10,
//   recall 0.976) against hnswlib 8,722 QPS (ef 12, recall 0.958); >= 0.99:
//   ours 12,111 (expansion 3, ef 12) against 6,798 (ef 24).
// - Filtered 1% (577 points, exact scan): 0.039 ms per query, recall 1;
//   hnswlib post-filtered stays below recall 0.6 up to ef 512.
// - Filtered 10% (6,139 points, exact scan): 0.112 ms, recall 1; hnswlib
//   0.492 ms at recall 0.973 (ef 128).
// - Filtered 50% (30,189 points; the binary route, which with factor 0 is the
//   exact scan): 0.639 ms, recall 1; hnswlib 0.156 ms at recall 0.953 (ef 24):
//   4.1x, short of 3x. The scan already reads one byte per coordinate (the
//   data is byte-valued) on integer lanes, split over 8 threads: 23.6 MB per
//   query, about 37 GB/s, on a machine whose other load takes more than its 8
//   cores. An exact answer reads every matching point; hnswlib reads about
//   ef x M of them.
// The 1,000,000 x 128 synthetic run,
//   build/ann/bench/ann_bench --dataset=synthetic --repeats=3 --one-thread-builds=0
// (same load):
// - Build on 8 threads: ours one cell 783 s wall / 755 s CPU (one task; the
//   float data takes no byte path), hnswlib 289 s / 354 s CPU (2.1x). The
//   profile: 47% in the four-at-once L2 kernel, 40% in the insertion loop,
//   most of it stalled loading neighbour rows: 512 MB of vectors and 392 MB of
//   adjacency, read at random, are far beyond the caches.
// - Unfiltered, recall >= 0.95: ours 8,540 QPS (expansion 1, ef 32) against
//   hnswlib 6,438 (ef 40); >= 0.99: 7,010 (expansion 3, ef 20) against 4,447.
// - Filtered 1% (10,126 points, exact scan): 0.228 ms, recall 1; hnswlib
//   post-filtered stays below recall 0.52.
// - Filtered 10% (99,555 points; binary route = exact scan): 0.929 ms against
//   hnswlib 0.277 ms at recall 0.959.
// - Filtered 50% (499,898 points; binary route = exact scan): 16.8 ms against
//   hnswlib 0.167 ms at recall 0.950: 256 MB of floats per query at about
//   15 GB/s.
// Build figures after batched insertion, from
//   build/dev/bench/ann_bench --dataset=synthetic --synthetic-n=50000 --threads=8 --builds-only=1
// on 8 cores whose other load kept the load average at 33 (hnswlib itself got
// only 1.9x from 8 threads): one cell, one thread 21.7 s wall / 20.8 s CPU
// against hnswlib 13.1 / 12.5 (1.66x CPU; 25,000 points: 9.4 s against 5.4 s);
// 8 threads 24.3 / 26.8 against hnswlib 7.0 / 11.2; digests equal at 1 and 8
// threads. The single-thread profile at 25,000 x 128 before the change: 49% in
// the insertion loop, most of it waiting on neighbour lists and beam
// positions, 29% in the four-at-once L2 kernel. With a batch of one point per
// thread about a fifth of the searches are redone (a 16-point batch redoes a
// third); the commits and redone searches take 1.8 s of one thread's CPU at
// 25,000 points against about 11 s spread over the pool, so an idle 8-core
// machine should reach about 3x; that figure still has to be measured.
// Batches gained nothing on a loaded machine (50,000 points, 6 threads: 28 s
// against 31 s on one): every batch waits for its slowest thread, and the
// calling thread ran most of the searches itself while the others were
// descheduled. The pipeline that replaced them (the inserting thread commits
// in order, the others search ahead on versioned lists, and a turn no helper
// delivered in time is inserted at once) gives, from
//   build/dev/bench/ann_bench --dataset=synthetic --synthetic-n=50000 --threads=6 --builds-only=1
// at load average 22-27 on the 8 cores: one cell, one thread 56.6 s wall /
// 28.2 s CPU, hnswlib 23.2 / 10.7; 6 threads 31.7 / 25.5 against hnswlib
// 14.8 / 15.3 (2.14x its wall); digests equal. Counted on the same run with
// the inserting thread's CPU clock: of 100,000 turns about 67% commit the
// speculation as it is, 12% are searched again (with the speculation's
// distances), under 0.01% pruned again, and the rest were inserted by that
// thread itself because no helper had delivered; its own work excluding those
// is about 4 s against 22-25 s for the whole build on one thread, so an idle
// machine should approach 5x on 6 threads. With the helpers also pruning the
// lists their back-links overfill, a turn taken from a speculation costs the
// inserting thread about 32 us of CPU (81,000 turns in 2.6 s at 50,000
// points, load average 24) against about 250 us for an insertion of its own;
// on that machine it still waited 11.9 s of its 22.9 s for helpers getting
// about a third of a core each (6 threads 23.4 s wall against 20.8 s on one
// thread in the same hour). On an idle machine whose helpers keep up, the
// inserting thread's 3.2 s for 100,000 turns bounds the build at about 6x
// its one-thread time. The work per insertion does not
// grow with the cell: 131 expanded points and about 980 distances per
// insertion at 40,000 and at 80,000 points; what grows is the time each
// takes, as the vectors and lists fall out of the caches.
// Huge pages under the vectors and neighbour lists, lane sums finished in
// registers and beam positions found by four-wide comparisons (graphs
// unchanged: same digests), from
//   taskset -c 2-7 build/bench/bench/ann_bench --dataset=synthetic --synthetic-n=50000 --threads=6 --builds-only=1
// on 6 cores shared with five other builds (load average 10-22): one thread,
// CPU ratio to hnswlib 1.52, 1.57, 1.66, 1.72, 1.52, 1.55 after against
// 1.80, 1.96, 2.07, 1.73 before in the same hour (25,000 points run side by
// side on two cores: 10.9-11.2 s CPU against 11.9-12.4 s). The 6-thread wall
// of the one-cell build moves between 7 and 33 s from run to run on this
// machine, before and after alike (1.8x to 4.9x hnswlib's), as its helpers
// are descheduled: the 1.5x target at 8 threads still needs an idle machine
// to be judged.
// Counted on the inserting thread's clock (6 threads, 50,000 points, load
// average 23-25 on the 8 cores), before helpers had a buffer per turn of the
// window: each helper slept 24.6 s of a 26.8 s build, every time for want of
// a free result buffer (two each, held by turns far ahead), while the
// inserting thread inserted 66% of the points itself; a taken turn cost it
// 2-3 us, a redone search 90-140 us, an insertion of its own 170-380 us.
// Helpers now have a buffer per turn of the window, wait 200 us on their
// core before sleeping, and when the window is full look again at the next
// three turns (an outdated speculation searched again, an unpublished one
// searched as well). At load 20 the helpers then slept 2.3 s in all instead
// of 82 s, and the turns the inserting thread inserted itself fell from 59%
// to 49%; at load 14-18 the old code already kept them near 11% in its good
// runs and at 57-60% in its bad ones: the build is bound by the cores the
// machine gives it. From
//   taskset -c 2-7 build/bench/bench/ann_bench --dataset=synthetic --synthetic-n=50000 --threads=6 --builds-only=1 --one-thread-builds=0
// interleaved with the previous binary at load average 13-14, the 6-thread
// one-cell build took 16.9 s wall / 25.7 s CPU and 16.9 / 24.7 after against
// 17.0 / 25.3 and 18.5 / 28.9 before: no gain that this load lets one see
// (hnswlib's 6-thread wall moved between 5.3 and 10.5 s in the same runs).
// A wider window (4 x threads) cut the turns inserted by the inserting
// thread to 4-9% but raised the redone searches from 20% to 35%, for no
// gain in wall time; it was left at 2 x threads. Looking again at the next
// turns before taking new ones was slower (the looks were outdated again by
// their turn). The quiet-machine figure at 8 threads is still to be taken.
// A turn whose expanded lists changed since its speculation is now judged
// before it is searched again: each search notes the lists as it read them,
// the points it took into the beam and the beam's last entry, and a change
// that keeps those points and adds only points expanded, in the beam or
// behind it leaves the search as it was (helpers looking again at a turn use
// the same test). Counted on the inserting thread's clock, from
//   taskset -c 2-7 build/bench/bench/ann_bench --dataset=synthetic --synthetic-n=50000 --threads=8 --builds-only=1 --hnswlib=0 --one-thread-builds=0
// interleaved with the previous binary at load average 15-17 on the 8 cores:
// such a turn cost that thread 107, 85 and 79 us before against 67, 53 and
// 54 us after (1.86, 1.97, 1.79 s in all against 1.27, 1.23, 1.27 s); a bit
// over half of them are taken without a new search, at about 20 us each.
// The wall time of those runs (11-19 s) was set, before and after alike, by
// the cores the machine left the helpers: the inserting thread inserted
// 14-40% of the points itself. The whole run with hnswlib
// (--threads=8 --builds-only=1, load 10-14) gave the 8-thread one-cell build
// 8.4 and 5.6 s wall before (1.85x and 1.30x hnswlib's) against 5.3 and
// 15.4 s after (1.47x, 1.97x), with hnswlib itself at 3.6-7.8 s. With --ahead=8 on 25,000 points the
// speculated build cost 1.34-1.69x the plain one's CPU before and 1.25-1.58x
// after at load 12-14, no difference this load lets one see; its searches
// fell from 68,000 to 62,000 for 50,000 insertions. On a quiet machine the
// helpers bound the build: each turn costs a helper about what a one-thread
// insertion costs, so seven helpers cannot take the build below a seventh of
// the one-thread CPU time (2.2-2.4 s for 50,000 points), 1.7-2.2x the
// 1.1-1.3 s of hnswlib on a quiet machine; the 1.5x target needs the
// insertion itself cheaper. An L2 kernel running eight pairs side by side instead of four
// (same sums, same bits) was slower here on batches of 20 and 40 vectors of
// 128 floats (0.83x, 0.89x), and was left out.
// The speculating pipeline above is gone: a cell's points now go in in
// batches of growing size (up to 1/50 of the cell), each point of a batch
// searching the lists as they stood at the batch's start, on the pool, and
// the back-links of a batch are pruned once per target; the first pass
// searches with a quarter of the beam. The graph is no longer the one a
// single thread's insertion order defines, but it is the same at any thread
// count (digests equal at 1 and 2 threads at 30,000 and 100,000 points) and
// recalls as well (bench/README.md, "Batched construction"). From
//   taskset -c 4,5 build/bench/bench/ann_bench --dataset=synthetic --synthetic-n=100000 --threads=2 --builds-only=1
// at load average 25 (8 cores shared with other sessions): one cell 24.7 s
// CPU on one thread, 35.1 s wall / 23.8 s CPU on two, against hnswlib's
// 21.9 and 38.7 / 21.1 (1.13x its CPU, 0.91x its 2-thread wall).
#include <hnswlib/hnswlib.h>
#include <sys/resource.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <random>
#include <string>
#include <vector>

#include "ann/construct.h"
#include "ann/distance.h"
#include "ann/index.h"

using namespace quorvel::ann;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kK = 10;
constexpr std::uint32_t kLabels = 100;  // filter attribute values; s% selects values 0..s-1

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

struct Timing {
  double wall = 0, cpu = 0;
};

template <class F>
Timing timed(F&& f) {
  const double c = cpu_seconds();
  const auto t = Clock::now();
  f();
  return {seconds_since(t), cpu_seconds() - c};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : (v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]));
}

struct Dataset {
  std::string name;
  std::size_t dim = 0;
  std::vector<float> base;     // n * dim
  std::vector<float> queries;  // q * dim
  std::size_t n() const { return base.size() / dim; }
  std::size_t q() const { return queries.size() / dim; }
};

bool read_idx_images(const std::string& path, std::vector<float>& out, std::size_t& dim) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return false;
  unsigned char hdr[16];
  if (gzread(f, hdr, 16) != 16) {
    gzclose(f);
    return false;
  }
  auto be = [&](int o) { return (std::uint32_t(hdr[o]) << 24) | (hdr[o + 1] << 16) | (hdr[o + 2] << 8) | hdr[o + 3]; };
  const std::uint32_t count = be(4), rows = be(8), cols = be(12);
  dim = std::size_t(rows) * cols;
  std::vector<unsigned char> raw(std::size_t(count) * dim);
  std::size_t got = 0;
  while (got < raw.size()) {
    const int r = gzread(f, raw.data() + got, unsigned(std::min<std::size_t>(raw.size() - got, 1 << 30)));
    if (r <= 0) break;
    got += std::size_t(r);
  }
  gzclose(f);
  if (got != raw.size()) return false;
  out.assign(raw.begin(), raw.end());
  return true;
}

Dataset synthetic(std::size_t n, std::size_t dim, std::size_t nq) {
  Dataset d;
  d.name = fmt::format("synthetic-clustered {}x{}", n, dim);
  d.dim = dim;
  const std::size_t clusters = std::max<std::size_t>(16, n / 1000);
  std::mt19937_64 gen(42);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> centers(clusters * dim);
  for (auto& c : centers) c = unit(gen) * 4.0f;
  auto fill = [&](std::vector<float>& out, std::size_t count) {
    out.resize(count * dim);
    std::uniform_int_distribution<std::size_t> pick(0, clusters - 1);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t c = pick(gen);
      for (std::size_t j = 0; j < dim; ++j) out[i * dim + j] = centers[c * dim + j] + unit(gen);
    }
  };
  fill(d.base, n);
  fill(d.queries, nq);
  return d;
}

std::vector<std::uint32_t> random_labels(std::size_t n) {
  std::mt19937_64 gen(7);
  std::vector<std::uint32_t> l(n);
  for (auto& x : l) x = std::uint32_t(gen() % kLabels);
  return l;
}

// Exact top-k ids per query among points whose label is below `below`.
std::vector<std::vector<std::uint32_t>> ground_truth(const Dataset& d, std::size_t nq,
                                                     const std::vector<std::uint32_t>& labels, std::uint32_t below,
                                                     VexilMetric metric) {
  std::vector<std::vector<std::uint32_t>> gt(nq);
  tbb::parallel_for(std::size_t(0), nq, [&](std::size_t i) {
    std::vector<std::pair<float, std::uint32_t>> best;
    const float* q = d.queries.data() + i * d.dim;
    for (std::size_t p = 0; p < d.n(); ++p) {
      if (labels[p] >= below) continue;
      const float s = metric == VexilMetric::L2 ? l2_squared_scalar(q, d.base.data() + p * d.dim, d.dim)
                                                : metric_distance(metric, {q, d.dim}, {d.base.data() + p * d.dim, d.dim});
      if (best.size() < kK) {
        best.emplace_back(s, std::uint32_t(p));
        std::push_heap(best.begin(), best.end());
      } else if (s < best.front().first) {
        std::pop_heap(best.begin(), best.end());
        best.back() = {s, std::uint32_t(p)};
        std::push_heap(best.begin(), best.end());
      }
    }
    std::sort(best.begin(), best.end());
    for (auto& [s, p] : best) gt[i].push_back(p);
  });
  return gt;
}

double recall_of(const std::vector<std::vector<std::uint32_t>>& found, const std::vector<std::vector<std::uint32_t>>& gt) {
  std::size_t hit = 0, total = 0;
  for (std::size_t i = 0; i < gt.size(); ++i) {
    for (auto id : gt[i]) hit += std::count(found[i].begin(), found[i].end(), id);
    total += gt[i].size();
  }
  return total ? double(hit) / double(total) : 1.0;
}

struct Point {
  std::string setting;
  double recall, qps;
};

// Runs all queries `repeats` times; recall of the first run, median QPS.
template <class Query>
Point measure(std::string setting, std::size_t nq, int repeats, const std::vector<std::vector<std::uint32_t>>& gt,
              Query&& query) {
  std::vector<std::vector<std::uint32_t>> found(nq);
  std::vector<double> qps;
  double recall = 0;
  for (int r = 0; r < repeats; ++r) {
    const auto t = Clock::now();
    for (std::size_t i = 0; i < nq; ++i) query(i, found[i]);
    qps.push_back(double(nq) / seconds_since(t));
    if (r == 0) recall = recall_of(found, gt);
  }
  return {std::move(setting), recall, median(qps)};
}

void print_curve(const char* engine, const std::vector<Point>& pts) {
  std::string line = fmt::format("    {:8s} setting/recall/QPS:", engine);
  for (auto& p : pts) line += fmt::format(" [{} {:.4f} {:.0f}]", p.setting, p.recall, p.qps);
  fmt::print("{}\n", line);
  std::string best = fmt::format("    {:8s} best QPS (ms/query) at recall>=", engine);
  for (double target : {0.90, 0.95, 0.99}) {
    const Point* b = nullptr;
    for (auto& p : pts)
      if (p.recall >= target && (!b || p.qps > b->qps)) b = &p;
    best += b ? fmt::format("  {:.2f}: {:.0f} ({:.3f} ms, {})", target, b->qps, 1000.0 / b->qps, b->setting)
              : fmt::format("  {:.2f}: not reached", target);
  }
  fmt::print("{}\n", best);
  std::fflush(stdout);
}

// Metric of our builds (--metric=l2|cosine); the hnswlib side and recall stay L2.
VexilMetric g_metric = VexilMetric::L2;

VexilIndex build_ours(const Dataset& d, const std::vector<std::uint32_t>* labels) {
  WipedVec<float> data(d.base.begin(), d.base.end());
  std::vector<std::vector<std::uint32_t>> attrs;
  if (labels) attrs.push_back(*labels);
  auto store = PointStore::create(std::move(data), d.dim, std::move(attrs));
  if (!store) {
    fmt::print(stderr, "store: {}\n", store.error().text());
    std::exit(1);
  }
  auto idx = VexilIndex::build(std::move(*store), VexilConfig::with_metric(g_metric));
  if (!idx) {
    fmt::print(stderr, "build: {}\n", idx.error().text());
    std::exit(1);
  }
  return std::move(*idx);
}

// FNV-1a over the graph and medoids: equal digests mean equal built graphs.
std::uint64_t graph_digest(const VexilIndex& x) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&](const auto& v) {
    const auto* p = reinterpret_cast<const unsigned char*>(v.data());
    for (std::size_t i = 0; i < v.size() * sizeof(v[0]); ++i) h = (h ^ p[i]) * 0x100000001b3ULL;
  };
  mix(x.graph.offsets);
  mix(x.graph.neighbors);
  mix(x.cell_medoids);
  return h;
}

using Hnsw = hnswlib::HierarchicalNSW<float>;

struct RunOptions {
  int threads = 1;
  int repeats = 3;
  bool one_thread_builds = true;
  bool builds_only = false;  // stop after the builds (no queries)
  bool hnswlib = true;       // build hnswlib beside ours
};

void run(const Dataset& d, std::size_t nq, const RunOptions& o) {
  const int threads = o.threads, repeats = o.repeats;
  nq = std::min(nq, d.q());
  fmt::print("== {}: n={} dim={} queries={} threads={} repeats={}\n", d.name, d.n(), d.dim, nq, threads, repeats);
  const std::vector<std::size_t> efs = {10, 12, 16, 20, 24, 32, 40, 48, 64, 80, 96, 128, 192, 256, 384, 512};
  const auto labels = random_labels(d.n());
  hnswlib::L2Space space(d.dim);

  // Builds: each engine on one thread and on `threads` threads. The graphs of
  // our builds must not depend on the thread count: their digests are checked.
  VexilIndex ours, ours_f;
  std::unique_ptr<Hnsw> hnsw;
  std::vector<int> build_threads = {threads};
  if (o.one_thread_builds && threads != 1) build_threads.insert(build_threads.begin(), 1);
  std::uint64_t digest_one = 0, digest_cells = 0;
  bool digests_match = true;
  for (int bt : build_threads) {
    tbb::task_arena arena(bt);
    VexilIndex a, b;
    const Timing to = timed([&] { a = arena.execute([&] { return build_ours(d, nullptr); }); });
    const Timing tf = timed([&] { b = arena.execute([&] { return build_ours(d, &labels); }); });
    const std::uint64_t da = graph_digest(a), db = graph_digest(b);
    if (bt == build_threads.front()) {
      digest_one = da;
      digest_cells = db;
    } else if (da != digest_one || db != digest_cells) {
      digests_match = false;
    }
    std::string peer = "hnswlib skipped";
    Timing th{};
    if (o.hnswlib) {
      auto h = std::make_unique<Hnsw>(&space, d.n(), 24, 200, 100);
      th = timed([&] {
        arena.execute([&] {
          tbb::parallel_for(std::size_t(0), d.n(), [&](std::size_t i) { h->addPoint(d.base.data() + i * d.dim, i); });
        });
      });
      peer = fmt::format("hnswlib M=24 efC=200 {:.1f}/{:.1f}; one-cell ratio ours/hnswlib wall {:.2f} CPU {:.2f}",
                         th.wall, th.cpu, to.wall / th.wall, to.cpu / th.cpu);
      hnsw = std::move(h);
    }
    fmt::print("  build on {} thread(s), wall/CPU seconds: ours one cell {:.1f}/{:.1f} ({:.0f} us CPU per point, "
               "graph digest {:016x}); ours {} label cells {:.1f}/{:.1f} (digest {:016x}); {}\n",
               bt, to.wall, to.cpu, to.cpu * 1e6 / double(d.n()), da, kLabels, tf.wall, tf.cpu, db, peer);
    std::fflush(stdout);
    ours = std::move(a);
    ours_f = std::move(b);
  }
  if (build_threads.size() > 1)
    fmt::print("  graph digests at 1 and {} threads: {}\n", threads, digests_match ? "equal" : "DIFFERENT");
  if (!digests_match) std::exit(2);
  if (o.builds_only || !hnsw) return;

  tbb::task_arena arena(threads);
  for (std::uint32_t below : {kLabels, 1u, 10u, 50u}) {
    const bool filtered = below < kLabels;
    std::vector<std::uint32_t> all(d.n(), 0);
    const auto& lab = filtered ? labels : all;
    const std::uint32_t lim = filtered ? below : 1;
    const auto gt = arena.execute([&] { return ground_truth(d, nq, lab, lim, g_metric); });
    VexilIndex& idx = filtered ? ours_f : ours;
    std::vector<std::uint32_t> allowed;
    for (std::uint32_t v = 0; v < below; ++v) allowed.push_back(v);
    const VexilFilter filter = filtered ? VexilFilter::create({{0, allowed}}) : VexilFilter{};

    // The route the planner takes for this filter (fixed configuration).
    std::uint64_t m = 0;
    for (std::uint32_t l : lab) m += l < lim;
    const std::uint64_t cells = filtered ? below : 1;
    const float s = float(m) / float(d.n());
    const auto& cfg = idx.config;
    const bool scan = (s < cfg.sigma_high && s <= cfg.sigma_low) || m <= cfg.binary_scan_limit ||
                      (cells >= 2 && cells < idx.partition.cells.size() && m <= cfg.multi_cell_binary_scan_limit);
    fmt::print("  {} ({} matching points; route: {}):\n",
               filtered ? fmt::format("filtered {}%", below) : std::string("unfiltered"), m,
               scan ? "exact scan, ef ignored" : "graph walk");

    auto ours_query = [&](std::size_t ef) {
      return [&, ef](std::size_t i, std::vector<std::uint32_t>& out) {
        auto hits = idx.search({d.queries.data() + i * d.dim, d.dim}, kK, ef, filter);
        if (!hits) {
          fmt::print(stderr, "search: {}\n", hits.error().text());
          std::exit(1);
        }
        out.clear();
        for (auto& h : *hits) out.push_back(idx.original_ids[h.id]);
      };
    };
    std::vector<Point> ours_pts, hnsw_pts;
    arena.execute([&] {
      if (scan) {
        ours_pts.push_back(measure("scan", nq, repeats, gt, ours_query(kK)));
      } else {
        for (std::uint64_t x : {1u, 2u, 3u}) {
          idx.config.graph_expansion = x;
          for (std::size_t ef : efs) {
            ours_pts.push_back(measure(fmt::format("x{} ef{}", x, ef), nq, repeats, gt, ours_query(ef)));
            if (ours_pts.back().recall >= 0.999) break;
          }
        }
        idx.config.graph_expansion = 3;
      }
    });
    for (std::size_t ef : efs) {
      hnsw->setEf(ef);
      hnsw_pts.push_back(measure(fmt::format("ef{}", ef), nq, repeats, gt, [&](std::size_t i, std::vector<std::uint32_t>& out) {
        auto res = hnsw->searchKnn(d.queries.data() + i * d.dim, filtered ? std::max(ef, kK) : kK);
        std::vector<std::pair<float, std::uint32_t>> kept;
        while (!res.empty()) {
          const auto id = std::uint32_t(res.top().second);
          if (!filtered || labels[id] < below) kept.emplace_back(res.top().first, id);
          res.pop();
        }
        std::sort(kept.begin(), kept.end());
        out.clear();
        for (std::size_t j = 0; j < kept.size() && j < kK; ++j) out.push_back(kept[j].second);
      }));
      if (hnsw_pts.back().recall >= 0.999) break;
    }
    print_curve("ours", ours_pts);
    print_curve(filtered ? "hnswlib (post-filter)" : "hnswlib", hnsw_pts);
  }
}

std::string flag(int argc, char** argv, const std::string& name, const std::string& def) {
  const std::string pre = "--" + name + "=";
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], pre.c_str(), pre.size()) == 0) return argv[i] + pre.size();
  return def;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = flag(argc, argv, "dataset", "fashion");
  const std::string dir = flag(argc, argv, "fashion-dir", "/usr/share/datasets/fashion-mnist");
  const std::size_t sn = std::stoull(flag(argc, argv, "synthetic-n", "1000000"));
  const std::size_t sd = std::stoull(flag(argc, argv, "synthetic-dim", "128"));
  const std::size_t nq = std::stoull(flag(argc, argv, "queries", "1000"));
  const int threads = std::max(1, std::stoi(flag(argc, argv, "threads", "8")));
  // The pool may run more threads than the process may use cores (a run
  // confined by taskset still builds at the asked count).
  tbb::global_control pool_size(tbb::global_control::max_allowed_parallelism,
                                static_cast<std::size_t>(std::max(threads, tbb::info::default_concurrency())));
  const int repeats = std::max(1, std::stoi(flag(argc, argv, "repeats", "3")));
  RunOptions o;
  o.threads = threads;
  o.repeats = repeats;
  o.one_thread_builds = flag(argc, argv, "one-thread-builds", "1") != "0";
  o.builds_only = flag(argc, argv, "builds-only", "0") != "0";
  o.hnswlib = flag(argc, argv, "hnswlib", "1") != "0";
  if (flag(argc, argv, "metric", "l2") == "cosine") g_metric = VexilMetric::Cosine;
  fmt::print("AVX2+FMA kernels: {}; hnswlib SIMD: {}\n", cpu_has_avx2_fma() ? "yes" : "no",
#if defined(USE_AVX512)
             "AVX-512"
#elif defined(USE_AVX)
             "AVX"
#elif defined(USE_SSE)
             "SSE"
#else
             "none"
#endif
  );
  if (which == "fashion" || which == "both") {
    Dataset d;
    d.name = "fashion-mnist";
    std::size_t qd = 0;
    if (!read_idx_images(dir + "/train-images-idx3-ubyte.gz", d.base, d.dim) ||
        !read_idx_images(dir + "/t10k-images-idx3-ubyte.gz", d.queries, qd) || qd != d.dim) {
      fmt::print(stderr, "cannot read Fashion-MNIST from {}\n", dir);
      return 1;
    }
    run(d, nq, o);
  }
  if (which == "synthetic" || which == "both") run(synthetic(sn, sd, nq), nq, o);
  return 0;
}
