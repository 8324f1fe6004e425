#pragma once
// Small helpers shared by the ANN engine tests.
#include <cstdint>
#include <random>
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

}  // namespace quorvel::ann::test
