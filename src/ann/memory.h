#pragma once
// Buffers that hold vectors or values derived from them are zeroed over their
// whole allocation when released; large data-sized allocations are made
// fallibly so that a refusal becomes an error value instead of an abort.
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::ann {

// Overwrites n bytes in a way the compiler cannot drop.
void secure_zero(void* p, std::size_t n) noexcept;

// Asks the kernel to back the 2 MiB pages lying wholly inside [p, p + bytes)
// with huge pages, now (a synchronous collapse) and for later faults. A graph
// build reads vectors and neighbour lists at random over tens of megabytes,
// where small pages make most reads miss the TLB too. Best effort: a kernel
// without huge pages leaves the memory as it is; contents never change.
void prefer_huge_pages(const void* p, std::size_t bytes) noexcept;

// Maps every page of [p, p + bytes) now, writable, in one call instead of
// one fault per page on first write. Best effort.
void populate_pages(void* p, std::size_t bytes) noexcept;

// Only the advice for later faults: on memory not yet written, the first
// write of each 2 MiB page then maps a huge page directly. Best effort.
void advise_huge_pages(const void* p, std::size_t bytes) noexcept;

// Hands the heap's free pages back to the system. A build frees large
// working sets in many blocks below the allocator's own-mapping threshold;
// those stay resident in the heap otherwise while the next stage's large
// buffers are mapped anew beside them.
void release_free_heap() noexcept;

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_zero(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// A vector whose storage (spare capacity included) is zeroed before release.
template <class T>
using WipedVec = std::vector<T, WipingAllocator<T>>;

// Bytes whose allocation is left unwritten (each page is first touched by
// whoever fills it, on whatever thread) and zeroed whole before release.
class WipedBytes {
 public:
  WipedBytes() noexcept = default;
  // Room for n bytes, or none when the allocation is refused.
  static std::optional<WipedBytes> allocate(std::size_t n) noexcept {
    WipedBytes b;
    b.data_ = new (std::nothrow) std::uint8_t[n == 0 ? 1 : n];
    if (b.data_ == nullptr) return std::nullopt;
    b.capacity_ = b.size_ = n;
    return b;
  }
  WipedBytes(WipedBytes&& o) noexcept : data_(o.data_), size_(o.size_), capacity_(o.capacity_) {
    o.data_ = nullptr;
    o.size_ = o.capacity_ = 0;
  }
  WipedBytes& operator=(WipedBytes&& o) noexcept {
    if (this != &o) {
      release();
      std::swap(data_, o.data_);
      std::swap(size_, o.size_);
      std::swap(capacity_, o.capacity_);
    }
    return *this;
  }
  ~WipedBytes() { release(); }

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  const std::uint8_t* begin() const noexcept { return data_; }
  const std::uint8_t* end() const noexcept { return data_ + size_; }
  // Keeps the first n bytes (n at most the size); the allocation stays.
  void shrink(std::size_t n) noexcept { size_ = n < size_ ? n : size_; }

 private:
  void release() noexcept {
    if (data_ == nullptr) return;
    secure_zero(data_, capacity_);
    delete[] data_;
    data_ = nullptr;
  }
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0;
};

// Zeroes the whole allocation of v and empties it; the capacity stays owned.
template <class V>
void wipe_in_place(V& v) noexcept {
  if (v.capacity() != 0) secure_zero(v.data(), v.capacity() * sizeof(typename V::value_type));
  v.clear();
}

inline constexpr const char* kAllocCapacityReason =
    "memory allocation failed because the computed capacity exceeded the collection's maximum";
inline constexpr const char* kAllocAllocatorReason = "memory allocation failed because the memory allocator returned an error";

// Reserves room for n elements; on failure returns the reason text.
template <class V>
std::optional<std::string> try_reserve(V& v, std::uint64_t n) noexcept {
  if (n > v.max_size()) return std::string(kAllocCapacityReason);
  try {
    v.reserve(static_cast<std::size_t>(n));
  } catch (const std::length_error&) {
    return std::string(kAllocCapacityReason);
  } catch (const std::bad_alloc&) {
    return std::string(kAllocAllocatorReason);
  }
  return std::nullopt;
}

// Resizes to n value-initialised elements; on failure returns the reason text.
template <class V>
std::optional<std::string> try_resize(V& v, std::uint64_t n) noexcept {
  if (n > v.max_size()) return std::string(kAllocCapacityReason);
  try {
    v.resize(static_cast<std::size_t>(n));
  } catch (const std::length_error&) {
    return std::string(kAllocCapacityReason);
  } catch (const std::bad_alloc&) {
    return std::string(kAllocAllocatorReason);
  }
  return std::nullopt;
}

// Shortest round-trip decimal form without an exponent ("6521908912666392000",
// "0.00001", "NaN", "inf").
std::string format_plain(double v);
std::string format_plain(float v);

inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace quorvel::ann
