#include "sql/exec/scan_rows.h"

#include <algorithm>

namespace quorvel::sql {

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
