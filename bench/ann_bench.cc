// Recall and throughput of the ANN engine against hnswlib, in one run with the
// same thread count: build time, then QPS at recall@10 targets while sweeping
// the search list size, unfiltered and filtered (1%, 10%, 50% selectivity).
//
//   ann_bench [--dataset=fashion|synthetic|both] [--fashion-dir=DIR]
//             [--synthetic-n=N] [--synthetic-dim=D] [--queries=Q] [--threads=T]
//
// Queries run on one thread for both engines; builds use T threads.
#include <hnswlib/hnswlib.h>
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

#include "ann/distance.h"
#include "ann/index.h"

using namespace quorvel::ann;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kK = 10;
constexpr std::uint32_t kLabels = 100;  // filter attribute values; s% selects values 0..s-1

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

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
                                                     const std::vector<std::uint32_t>& labels, std::uint32_t below) {
  std::vector<std::vector<std::uint32_t>> gt(nq);
  tbb::parallel_for(std::size_t(0), nq, [&](std::size_t i) {
    std::vector<std::pair<float, std::uint32_t>> best;
    const float* q = d.queries.data() + i * d.dim;
    for (std::size_t p = 0; p < d.n(); ++p) {
      if (labels[p] >= below) continue;
      const float s = l2_squared_scalar(q, d.base.data() + p * d.dim, d.dim);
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
  std::size_t ef;
  double recall, qps;
};

void print_sweep(const char* engine, const std::vector<Point>& pts) {
  std::string line = fmt::format("    {:8s} ef/recall/QPS:", engine);
  for (auto& p : pts) line += fmt::format(" [{} {:.4f} {:.0f}]", p.ef, p.recall, p.qps);
  fmt::print("{}\n", line);
  std::string best = fmt::format("    {:8s} best QPS at recall>=", engine);
  for (double target : {0.90, 0.95, 0.99}) {
    double q = 0;
    std::size_t ef = 0;
    for (auto& p : pts)
      if (p.recall >= target && p.qps > q) q = p.qps, ef = p.ef;
    best += q > 0 ? fmt::format("  {:.2f}: {:.0f} (ef {})", target, q, ef) : fmt::format("  {:.2f}: not reached", target);
  }
  fmt::print("{}\n", best);
  std::fflush(stdout);
}

VexilIndex build_ours(const Dataset& d, const std::vector<std::uint32_t>* labels, double& secs) {
  WipedVec<float> data(d.base.begin(), d.base.end());
  std::vector<std::vector<std::uint32_t>> attrs;
  if (labels) attrs.push_back(*labels);
  auto store = PointStore::create(std::move(data), d.dim, std::move(attrs));
  if (!store) {
    fmt::print(stderr, "store: {}\n", store.error().text());
    std::exit(1);
  }
  const auto t = Clock::now();
  auto idx = VexilIndex::build(std::move(*store), VexilConfig::with_metric(VexilMetric::L2));
  secs = seconds_since(t);
  if (!idx) {
    fmt::print(stderr, "build: {}\n", idx.error().text());
    std::exit(1);
  }
  return std::move(*idx);
}

void run(const Dataset& d, std::size_t nq, int threads) {
  nq = std::min(nq, d.q());
  fmt::print("== {}: n={} dim={} queries={} threads={} (queries single-threaded)\n", d.name, d.n(), d.dim, nq, threads);
  tbb::task_arena arena(threads);
  const std::vector<std::size_t> efs = {10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512};

  // Builds.
  double ours_secs = 0, ours_f_secs = 0, hnsw_secs = 0;
  const auto labels = random_labels(d.n());
  VexilIndex ours = arena.execute([&] { return build_ours(d, nullptr, ours_secs); });
  VexilIndex ours_f = arena.execute([&] { return build_ours(d, &labels, ours_f_secs); });
  hnswlib::L2Space space(d.dim);
  hnswlib::HierarchicalNSW<float> hnsw(&space, d.n(), 24, 200, 100);
  {
    const auto t = Clock::now();
    arena.execute([&] {
      tbb::parallel_for(std::size_t(0), d.n(), [&](std::size_t i) { hnsw.addPoint(d.base.data() + i * d.dim, i); });
    });
    hnsw_secs = seconds_since(t);
  }
  fmt::print("  build seconds: ours (no attributes, one cell) {:.1f}; ours ({} label cells) {:.1f}; hnswlib (M=24, efC=200) {:.1f}\n",
             ours_secs, kLabels, ours_f_secs, hnsw_secs);
  std::fflush(stdout);

  for (std::uint32_t below : {kLabels, 1u, 10u, 50u}) {
    const bool filtered = below < kLabels;
    std::vector<std::uint32_t> all(d.n(), 0);
    const auto& lab = filtered ? labels : all;
    const std::uint32_t lim = filtered ? below : 1;
    const auto gt = arena.execute([&] { return ground_truth(d, nq, lab, lim); });
    fmt::print("  {}:\n", filtered ? fmt::format("filtered {}%", below) : std::string("unfiltered"));
    const VexilIndex& idx = filtered ? ours_f : ours;
    std::vector<std::uint32_t> allowed;
    for (std::uint32_t v = 0; v < below; ++v) allowed.push_back(v);
    const VexilFilter filter = filtered ? VexilFilter::create({{0, allowed}}) : VexilFilter{};
    std::vector<Point> ours_pts, hnsw_pts;
    std::vector<std::size_t> sweep = efs;
    if (filtered)
      for (std::size_t extra : {768, 1024, 1536, 2048, 3072, 4096}) sweep.push_back(extra);
    for (std::size_t ef : sweep) {
      std::vector<std::vector<std::uint32_t>> found(nq);
      auto t = Clock::now();
      for (std::size_t i = 0; i < nq; ++i) {
        auto hits = idx.search({d.queries.data() + i * d.dim, d.dim}, kK, ef, filter);
        if (!hits) {
          fmt::print(stderr, "search: {}\n", hits.error().text());
          std::exit(1);
        }
        for (auto& h : *hits) found[i].push_back(idx.original_ids[h.id]);
      }
      double secs = seconds_since(t);
      ours_pts.push_back({ef, recall_of(found, gt), double(nq) / secs});

      // hnswlib 0.6.2 (Debian) has no filter functor: ask for ef results and
      // keep the matching ones, which is how filtered search is done with it.
      hnsw.setEf(ef);
      t = Clock::now();
      for (std::size_t i = 0; i < nq; ++i) {
        auto res = hnsw.searchKnn(d.queries.data() + i * d.dim, filtered ? std::max(ef, kK) : kK);
        std::vector<std::pair<float, std::uint32_t>> kept;
        while (!res.empty()) {
          const auto id = std::uint32_t(res.top().second);
          if (!filtered || labels[id] < below) kept.emplace_back(res.top().first, id);
          res.pop();
        }
        std::sort(kept.begin(), kept.end());
        found[i].clear();
        for (std::size_t j = 0; j < kept.size() && j < kK; ++j) found[i].push_back(kept[j].second);
      }
      secs = seconds_since(t);
      hnsw_pts.push_back({ef, recall_of(found, gt), double(nq) / secs});
    }
    print_sweep("ours", ours_pts);
    print_sweep("hnswlib", hnsw_pts);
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
  const std::string which = flag(argc, argv, "dataset", "both");
  const std::string dir = flag(argc, argv, "fashion-dir", "/usr/share/datasets/fashion-mnist");
  const std::size_t sn = std::stoull(flag(argc, argv, "synthetic-n", "1000000"));
  const std::size_t sd = std::stoull(flag(argc, argv, "synthetic-dim", "128"));
  const std::size_t nq = std::stoull(flag(argc, argv, "queries", "1000"));
  const int threads = std::stoi(flag(argc, argv, "threads", std::to_string(tbb::info::default_concurrency())));
  fmt::print("AVX2+FMA kernels: {}\n", cpu_has_avx2_fma() ? "yes" : "no");
  if (which == "fashion" || which == "both") {
    Dataset d;
    d.name = "fashion-mnist";
    std::size_t qd = 0;
    if (!read_idx_images(dir + "/train-images-idx3-ubyte.gz", d.base, d.dim) ||
        !read_idx_images(dir + "/t10k-images-idx3-ubyte.gz", d.queries, qd) || qd != d.dim) {
      fmt::print(stderr, "cannot read Fashion-MNIST from {}\n", dir);
      return 1;
    }
    run(d, nq, threads);
  }
  if (which == "synthetic" || which == "both") run(synthetic(sn, sd, nq), nq, threads);
  return 0;
}
