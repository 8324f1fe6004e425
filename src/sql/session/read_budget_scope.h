#pragma once
// The per-thread stack of read budgets. While a budget is on the calling
// thread, Connection::query runs read-only SELECTs only and charges every
// value the storage layer materialises against the top budget.
#include "core/cancel.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

void push_read_budget_scope(core::ReadBudgetPtr budget);
// Removes the top budget. Callers push and pop in pairs: popping an empty
// stack is a broken invariant, reported as an internal error that stops the
// operation (never the host process).
SqlStatus pop_read_budget_scope();
// The budget in force on this thread, or null.
const core::ReadBudgetPtr& current_read_budget() noexcept;

// Pushes on construction, pops on release.
class ReadBudgetScope {
 public:
  explicit ReadBudgetScope(core::ReadBudgetPtr budget) { push_read_budget_scope(std::move(budget)); }
  ~ReadBudgetScope() { (void)pop_read_budget_scope(); }
  ReadBudgetScope(const ReadBudgetScope&) = delete;
  ReadBudgetScope& operator=(const ReadBudgetScope&) = delete;
};

}  // namespace quorvel::sql
