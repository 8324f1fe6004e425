/*
 * Builds repeatable inputs for index tests and turns a finished index into bytes that can be
 * compared. Random vectors move into a point store, the store moves into the index build, and a
 * failed step becomes an exception carrying the error text, so callers get a plain value. The
 * finished index can then be flattened to a string or condensed to 64 bits.
 */
#pragma once
// Small helpers shared by the ANN engine tests.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ann/index.h"

namespace quorvel::ann::test {

inline WipedVec<float> random_data(std::size_t n, std::size_t dim, std::uint64_t seed, float scale = 1.0f) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<float> u(-scale, scale);
  WipedVec<float> d(n * dim);
  for (auto& x : d) x = u(gen);
  return d;
}

inline PointStore make_store(WipedVec<float> data, std::size_t dim, std::vector<std::vector<std::uint32_t>> attrs = {}) {
  auto s = PointStore::create(std::move(data), dim, std::move(attrs));
  if (!s) throw std::runtime_error(s.error().text());
  return std::move(*s);
}

inline VexilIndex make_index(WipedVec<float> data, std::size_t dim, std::vector<std::vector<std::uint32_t>> attrs,
                             const VexilConfig& cfg) {
  auto idx = VexilIndex::build(make_store(std::move(data), dim, std::move(attrs)), cfg);
  if (!idx) throw std::runtime_error(idx.error().text());
  return std::move(*idx);
}

// Serialises every field of an index so two builds compare byte for byte.
inline std::string fingerprint(const VexilIndex& x) {
  std::string out;
  auto put = [&](const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); };
  auto vec = [&](const auto& v) {
    const std::size_t n = v.size();
    put(&n, sizeof n);
    // The length written first keeps array boundaries visible: {1},{2,3} and {1,2},{3} hold the
    // same elements but differ in their prefixes.
    if (n) put(v.data(), n * sizeof(v[0]));
  };
  vec(x.points.data);
  for (const auto& col : x.points.attributes) vec(col);
  for (const auto& c : x.partition.cells) {
    vec(c.values);
    vec(c.points);
  }
  vec(x.partition.split_order);
  vec(x.graph.offsets);
  vec(x.graph.neighbors);
  vec(x.cell_medoids);
  vec(x.point_cell);
  vec(x.original_ids);
  vec(x.sq8.codes);
  vec(x.sq8.mins);
  vec(x.sq8.scales);
  vec(x.binary.words);
  vec(x.binary.signs);
  vec(x.cosine_norms);
  put(&x.global_medoid, sizeof x.global_medoid);
  return out;
}

// FNV-1a of the fingerprint: a short stable digest to pin an index's bytes.
inline std::uint64_t fingerprint_hash(const VexilIndex& x) {
  // Reading bytes as unsigned char keeps 0xff as 255 instead of a sign-extended value. Lengths and
  // elements are copied in native layout, so a pinned digest also depends on word size and byte
  // order.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : fingerprint(x)) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

}  // namespace quorvel::ann::test
