#include "ann/memory.h"

#include <malloc.h>

#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <strings.h>
#include <utility>
#include <sys/mman.h>

// Older C library headers lack it; kernels before 6.1 refuse it.
#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif

namespace quorvel::ann {

void secure_zero(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

// Under AddressSanitizer the heap in use is the sanitizer's, not the C
// library's: nothing to trim, and a first trim would initialise the C
// library's unused allocator, which is not safe from two threads at once.
void release_free_heap() noexcept {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
  malloc_trim(0);
#endif
}

namespace {

// The whole 2 MiB pages inside [p, p + bytes): start and length, or none.
std::pair<void*, std::size_t> huge_page_span(const void* p, std::size_t bytes) noexcept {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (p == nullptr || end <= begin) return {nullptr, 0};
  return {reinterpret_cast<void*>(begin), end - begin};
}

}  // namespace

void prefer_huge_pages(const void* p, std::size_t bytes) noexcept {
  const auto [at, len] = huge_page_span(p, bytes);
  if (len == 0) return;
  ::madvise(at, len, MADV_HUGEPAGE);
  ::madvise(at, len, MADV_COLLAPSE);
}

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

void populate_pages(void* p, std::size_t bytes) noexcept {
  constexpr std::uintptr_t kPage = 4096;
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kPage - 1);
  if (p != nullptr && end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

void advise_huge_pages(const void* p, std::size_t bytes) noexcept {
  const auto [at, len] = huge_page_span(p, bytes);
  if (len != 0) ::madvise(at, len, MADV_HUGEPAGE);
}

namespace {

// Turns fmt's shortest form ("1.5e-07", "6.521908912666392e+18", "3.25")
// into positional notation with the same digits.
std::string expand_exponent(std::string s) {
  auto e = s.find('e');
  if (e == std::string::npos) return s;
  int exp = std::stoi(s.substr(e + 1));
  std::string mant = s.substr(0, e);
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  int point = static_cast<int>(mant.size());
  for (std::size_t i = 0; i < mant.size(); ++i) {
    if (mant[i] == '.') point = static_cast<int>(i);
    else digits.push_back(mant[i]);
  }
  int pos = point + exp;  // digits before the decimal point
  std::string out;
  if (pos <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-pos), '0') + digits;
  } else if (pos >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<std::size_t>(pos) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(pos)) + "." + digits.substr(static_cast<std::size_t>(pos));
  }
  return neg ? "-" + out : out;
}

template <class F>
std::string plain(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return expand_exponent(fmt::format("{}", v));
}

}  // namespace

std::string format_plain(double v) { return plain(v); }
std::string format_plain(float v) { return plain(v); }

}  // namespace quorvel::ann
