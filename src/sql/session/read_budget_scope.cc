/*
 * Keeps a thread-local stack of budgets whose last element is the one in force, so each push must
 * be popped on the same thread.
 */
#include "sql/session/read_budget_scope.h"

#include <vector>

namespace quorvel::sql {

namespace {
thread_local std::vector<core::ReadBudgetPtr> t_budgets;
}  // namespace

void push_read_budget_scope(core::ReadBudgetPtr budget) { t_budgets.push_back(std::move(budget)); }

SqlStatus pop_read_budget_scope() {
  if (t_budgets.empty()) return fail_invalid("read-budget scope stack remains balanced");
  t_budgets.pop_back();
  return {};
}

const core::ReadBudgetPtr& current_read_budget() noexcept {
  static const core::ReadBudgetPtr kNone;
  // The reference points into the vector, so it must not be kept across a later push or pop.
  return t_budgets.empty() ? kNone : t_budgets.back();
}

}  // namespace quorvel::sql
