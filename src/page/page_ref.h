#pragma once
// A page body behind an intrusive atomic reference count. Bodies read from the
// file are shared read-only between the cache, snapshots and the writer; the
// writer tests `unique()` and copies a shared body before changing it.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "page/page.h"
#include "page/page_memory.h"

namespace quorvel::page {

class PageBuffer {
 public:
  const std::uint8_t* body() const noexcept { return body_; }
  std::uint8_t* body() noexcept { return body_; }

 private:
  friend class PageRef;
  PageBuffer() noexcept = default;
  std::atomic<std::uint32_t> refs_{1};
  alignas(16) std::uint8_t body_[kPageSize];

  // Default-initialised in a slot of page memory: the body is left as it is.
  static PageBuffer* make() noexcept {
    void* slot = allocate_page_memory();
    return slot ? new (slot) PageBuffer : nullptr;
  }
  static void destroy(PageBuffer* p) noexcept {
    p->~PageBuffer();
    free_page_memory(p);
  }
};
static_assert(sizeof(PageBuffer) <= kPageMemorySlot && alignof(PageBuffer) <= 64);

class PageRef {
 public:
  PageRef() noexcept = default;
  PageRef(const PageRef& o) noexcept : p_(o.p_) {
    if (p_) p_->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  PageRef(PageRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PageRef& operator=(const PageRef& o) noexcept {
    if (this != &o) {
      PageRef tmp(o);
      swap(tmp);
    }
    return *this;
  }
  PageRef& operator=(PageRef&& o) noexcept {
    if (this != &o) {
      release();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~PageRef() { release(); }

  // A fresh, unshared, zero-filled body; empty when memory is exhausted.
  static PageRef allocate_zeroed() noexcept {
    PageRef r;
    r.p_ = PageBuffer::make();
    if (r.p_) std::memset(r.p_->body_, 0, kPageSize);
    return r;
  }
  // A fresh, unshared body whose bytes the caller writes in full (a page
  // decrypted into it); empty when memory is exhausted.
  static PageRef allocate_uninitialized() noexcept {
    PageRef r;
    r.p_ = PageBuffer::make();
    return r;
  }
  // A fresh, unshared copy of a body; empty when memory is exhausted.
  static PageRef copy_of(const std::uint8_t* body) noexcept {
    PageRef r;
    r.p_ = PageBuffer::make();
    if (r.p_) std::memcpy(r.p_->body_, body, kPageSize);
    return r;
  }

  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Starts loading the header and the first cell pointers into the cache
  // while the caller does other work (a page about to be searched).
  void prefetch_head() const noexcept {
    const char* b = reinterpret_cast<const char*>(p_);
    __builtin_prefetch(b);
    __builtin_prefetch(b + 64);
    __builtin_prefetch(b + 128);
  }
  const std::uint8_t* body() const noexcept { return p_->body_; }
  // Only for a holder that knows the buffer is unshared (see unique()).
  std::uint8_t* mutable_body() noexcept { return p_->body_; }

  // True when this is the only reference. Acquire pairs with the release of
  // the other holders' drops, so their reads happen before our writes.
  bool unique() const noexcept { return p_ != nullptr && p_->refs_.load(std::memory_order_acquire) == 1; }
  std::uint32_t use_count() const noexcept { return p_ ? p_->refs_.load(std::memory_order_acquire) : 0; }
  bool same_buffer(const PageRef& o) const noexcept { return p_ == o.p_; }

  void reset() noexcept { release(); }
  void swap(PageRef& o) noexcept { std::swap(p_, o.p_); }

 private:
  void release() noexcept {
    if (p_ && p_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) PageBuffer::destroy(p_);
    p_ = nullptr;
  }
  PageBuffer* p_ = nullptr;
};

inline DbError out_of_memory_error() {
  return DbError::io(core::io_error_out_of_memory("page buffer allocation failed"));
}

}  // namespace quorvel::page
