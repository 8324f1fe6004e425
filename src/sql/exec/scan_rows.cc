#include "sql/exec/scan_rows.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace quorvel::sql {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Below this a block goes through the ordinary heap.
constexpr std::size_t kHugeBlockMin = std::size_t{16} << 20;

std::size_t huge_block_size(std::size_t bytes) noexcept { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }
}  // namespace

void* allocate_row_storage(std::size_t bytes) {
  if (bytes < kHugeBlockMin) return ::operator new(bytes);
  void* p = std::aligned_alloc(kHugePage, huge_block_size(bytes));
  if (p == nullptr) throw std::bad_alloc();
  // No MADV_HUGEPAGE: under the common "defrag=madvise" setting it makes the
  // first touch compact memory synchronously (stalls of hundreds of ms were
  // seen). The alignment alone lets a kernel that backs anonymous memory with
  // huge pages do so.
  return p;
}

void free_row_storage(void* p, std::size_t bytes) noexcept {
  if (bytes < kHugeBlockMin) {
    ::operator delete(p);
  } else {
    std::free(p);
  }
}

namespace {
// The machine's physical memory in bytes (0 when it cannot be told). A
// reservation beyond it could only be met by swapping or by the
// out-of-memory killer, so it is refused before anything is allocated.
std::size_t physical_memory_bytes() noexcept {
  static const std::size_t bytes = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return std::size_t{0};
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
  }();
  return bytes;
}
}  // namespace

bool RowTable::try_reserve(std::size_t rows) noexcept {
  if (width_ != 0 && rows > values_.max_size() / width_) return false;
  const std::size_t memory = physical_memory_bytes();
  if (memory != 0 && width_ != 0 && rows > memory / sizeof(Value) / width_) return false;
  try {
    values_.reserve(rows * width_);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void RowTable::drop_front(std::size_t n) {
  if (n >= count_) {
    clear();
    return;
  }
  values_.erase(values_.begin(), values_.begin() + static_cast<std::ptrdiff_t>(n * width_));
  count_ -= n;
}

void RowTable::compact(const std::vector<bool>& keep) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    if (!keep[i]) continue;
    if (out != i) {
      std::move(values_.begin() + i * width_, values_.begin() + (i + 1) * width_, values_.begin() + out * width_);
    }
    ++out;
  }
  values_.resize(out * width_);
  count_ = out;
}

RowTable RowTable::take_in_order(std::span<const std::size_t> order) {
  RowTable out(width_);
  out.values_.reserve(order.size() * width_);
  for (std::size_t i : order) {
    auto src = row(i);
    std::move(src.begin(), src.end(), std::back_inserter(out.values_));
  }
  out.count_ = order.size();
  clear();
  return out;
}

void RowTable::narrow(std::size_t w) {
  if (w >= width_) return;
  for (std::size_t i = 0; i < count_; ++i) {
    std::move(values_.begin() + i * width_, values_.begin() + i * width_ + w, values_.begin() + i * w);
  }
  values_.resize(count_ * w);
  width_ = w;
}

}  // namespace quorvel::sql
