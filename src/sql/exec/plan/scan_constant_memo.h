#pragma once
// `is_scan_constant_expr` for walks that ask it at every node of a tree.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sql/parser/expr.h"

namespace quorvel::sql {

// A few bits of facts per expression node, keyed by the node's address in
// one flat open-addressing table: a walk that notes a fact for every node
// of a long tree makes no allocation per node. It keeps the addresses: it
// lives no longer than the trees.
class ExprFactBits {
 public:
  // The bits noted for `e`; 0 when none were.
  std::uint8_t get(const Expr* e) const noexcept {
    if (slots_.empty()) return 0;
    for (std::size_t i = home(e);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i].key == e) return slots_[i].bits;
      if (slots_[i].key == nullptr) return 0;
    }
  }
  // Adds `bits` to those noted for `e`.
  void add(const Expr* e, std::uint8_t bits);

 private:
  struct Slot {
    const Expr* key = nullptr;
    std::uint8_t bits = 0;
  };
  std::size_t home(const Expr* e) const noexcept {
    // Fibonacci hashing of the address: nodes sit a few dozen bytes apart.
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(e) * 0x9E3779B97F4A7C15ULL) >> shift_);
  }
  void grow();

  std::vector<Slot> slots_;  // a power of two in size, at most half full
  std::size_t used_ = 0;
  unsigned shift_ = 64;
};

// The answer of `is_scan_constant_expr` for any node of the trees it is asked
// about, each node with operands worked out once from their answers (by the
// same rule), so that asking at every node of a long chain stays linear in
// the chain's length; a node without operands is answered directly.
class ScanConstantMemo {
 public:
  bool operator()(const Expr& e);

 private:
  static constexpr std::uint8_t kKnown = 1, kConstant = 2;
  ExprFactBits known_;
};

}  // namespace quorvel::sql
