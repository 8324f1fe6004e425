#pragma once
// The memory engine's error as the agent layer carries it. The engine's own
// error type is not in this tree yet; this seam holds what the agent relies on
// (its one-line text, passed on unchanged, and its variant number, from which
// the Python layer picks the exception class) and is replaced by the engine's
// type when the engine lands.
#include <string>
#include <utility>

namespace quorvel::ai {

class MemErrorSeam {
 public:
  explicit MemErrorSeam(std::string text, int variant_index = 0)
      : text_(std::move(text)), variant_index_(variant_index) {}
  const std::string& text() const noexcept { return text_; }
  int variant_index() const noexcept { return variant_index_; }
  friend bool operator==(const MemErrorSeam&, const MemErrorSeam&) = default;

 private:
  std::string text_;
  int variant_index_;
};

using MemError = MemErrorSeam;

}  // namespace quorvel::ai
