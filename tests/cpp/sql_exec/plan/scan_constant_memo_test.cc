// The memo of `is_scan_constant_expr` gives the direct walk's answer for
// every node of a tree, whether it is first asked about the root (its
// operands then answered on the way) or about the leaves.
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "sql/catalog/stored_expr.h"
#include "sql/exec/plan/planner.h"
#include "sql/exec/plan/scan_constant_memo.h"
#include "sql/exec/scan/pipeline_walk.h"

namespace quorvel::sql {
namespace {

void preorder(const Expr& e, std::vector<const Expr*>& out) {
  out.push_back(&e);
  for_each_child_expr(e, [&](const Expr& c) { preorder(c, out); });
}

TEST(ScanConstantMemo, AnswersAsTheDirectWalkAtEveryNode) {
  for (const char* text : {"a + 1 + 2 + $1", "1 + 2 + 3 + a", "upper('x') || lower(b) || 'y'",
                           "CASE WHEN $1 > 0 THEN 1 WHEN a THEN 2 ELSE 3 END", "coalesce(1, 2) + random() * 2",
                           "x IN (1, 2, a) AND x BETWEEN 1 AND $2", "now() + 1 = b OR 1 = 1 OR a = 2",
                           "CAST(1 AS TEXT) LIKE 'a%' AND (SELECT 1) = 1"}) {
    auto e = parse_expr_text(text);
    ASSERT_TRUE(e.has_value()) << text;
    std::vector<const Expr*> nodes;
    preorder(*e, nodes);
    ScanConstantMemo from_root;
    ScanConstantMemo from_leaves;
    std::vector<bool> direct, top_down, bottom_up(nodes.size());
    for (const Expr* n : nodes) {
      direct.push_back(is_scan_constant_expr(*n));
      top_down.push_back(from_root(*n));
    }
    for (std::size_t i = nodes.size(); i-- > 0;) bottom_up[i] = from_leaves(*nodes[i]);
    EXPECT_EQ(top_down, direct) << text;
    EXPECT_EQ(bottom_up, direct) << text;
    EXPECT_NE(std::count(direct.begin(), direct.end(), true), 0) << text;
  }
}

}  // namespace
}  // namespace quorvel::sql
