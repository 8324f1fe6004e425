#pragma once
// `is_scan_constant_expr` for walks that ask it at every node of a tree.
#include <unordered_map>

#include "sql/parser/expr.h"

namespace quorvel::sql {

// The answer of `is_scan_constant_expr` for any node of the trees it is asked
// about, each node worked out once from its operands' answers (by the same
// rule), so that asking at every node of a long chain stays linear in the
// chain's length. It keeps the nodes' addresses: it lives no longer than the
// trees.
class ScanConstantMemo {
 public:
  bool operator()(const Expr& e);

 private:
  std::unordered_map<const Expr*, bool> known_;
};

}  // namespace quorvel::sql
