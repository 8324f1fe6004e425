#include "sql/session/read_budget_scope.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace quorvel::sql {

namespace {
thread_local std::vector<core::ReadBudgetPtr> t_budgets;
}  // namespace

void push_read_budget_scope(core::ReadBudgetPtr budget) { t_budgets.push_back(std::move(budget)); }

void pop_read_budget_scope() noexcept {
  if (t_budgets.empty()) {
    std::fputs("read-budget scope stack remains balanced\n", stderr);
    std::abort();
  }
  t_budgets.pop_back();
}

const core::ReadBudgetPtr& current_read_budget() noexcept {
  static const core::ReadBudgetPtr kNone;
  return t_budgets.empty() ? kNone : t_budgets.back();
}

}  // namespace quorvel::sql
