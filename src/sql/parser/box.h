#pragma once
// An owning pointer with value semantics: copying a Box copies the pointee.
// Syntax trees and statement models are plain values, so every recursive child
// is held through one of these and a tree copies deeply with its default copy.
#include <memory>
#include <utility>

namespace quorvel::sql {

template <class T>
class Box {
 public:
  Box() = default;
  Box(std::nullptr_t) {}
  explicit Box(std::unique_ptr<T> p) : p_(std::move(p)) {}
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  template <class... A>
  static Box make(A&&... a) {
    return Box(std::make_unique<T>(std::forward<A>(a)...));
  }

  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() const { return *p_; }
  T* operator->() const { return p_.get(); }
  T* get() const { return p_.get(); }
  void reset() { p_.reset(); }

 private:
  std::unique_ptr<T> p_;
};

// Boxes compare by their contents; two empty boxes are equal.
template <class T>
bool operator==(const Box<T>& a, const Box<T>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

}  // namespace quorvel::sql
