#pragma once
// SQ8 scalar codes: one byte per coordinate, value = fma(code, scale, min).
#include <cstdint>

#include "ann/config.h"
#include "ann/memory.h"
#include "ann/point.h"

namespace quorvel::ann {

struct Sq8Codes {
  WipedVec<std::uint8_t> codes;  // point-major, n * dim; empty in the empty record
  WipedVec<float> mins;
  WipedVec<float> scales;
  std::uint64_t dim = 0;

  const std::uint8_t* row(std::uint32_t p) const noexcept { return codes.data() + static_cast<std::size_t>(p) * dim; }
};

// Equal value by value (a NaN never equals anything).
template <class A, class B>
bool same_values(const A& a, const B& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

Sq8Codes quantize_sq8(const PointStore& points);
// Whether `persisted` is exactly what quantize_sq8 derives from the points
// (codes byte for byte, minimums and scales value by value), found without
// holding a second copy of the codes.
bool sq8_matches(const PointStore& points, const Sq8Codes& persisted);
VexilResult<Sq8Codes> empty_sq8_codes(std::uint64_t dim);
VexilResult<Sq8Codes> decode_sq8_codes(WipedVec<std::uint8_t> codes, WipedVec<float> mins, WipedVec<float> scales,
                                       std::uint64_t dim);
void wipe_sq8_codes(Sq8Codes& codes) noexcept;

}  // namespace quorvel::ann
