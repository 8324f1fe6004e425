/*
 * Keeps two per-thread stacks of shared read budgets and charges materialised bytes against the
 * top of the chosen one. A charge finds the innermost budget, adds up its cost with saturating
 * sums and hands it to try_charge; a refusal becomes an error carrying the cost, the budget's
 * max_value and what remained. Because the stacks are thread-local, a budget counts only for reads
 * made on the thread that pushed it, and it must be popped on that same thread.
 */
#include "mem/core/read_limits.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace quorvel::mem {
namespace {

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kSealedSqlRemaining = 33554432;
constexpr std::uint64_t kSealedSqlPerItem = 8388608;

// Comparing a with kSaturated - b cannot wrap, while a + b could. A wrapped sum would turn an
// enormous item into a small charge; here it sticks at the maximum instead.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) noexcept { return a > kSaturated - b ? kSaturated : a + b; }

// Created empty on first use on a thread, released with the thread.
std::vector<core::ReadBudgetPtr>& stack_of(ReadStack s) {
  thread_local std::vector<core::ReadBudgetPtr> result_stack;
  thread_local std::vector<core::ReadBudgetPtr> scan_stack;
  return s == ReadStack::Result ? result_stack : scan_stack;
}

MemStatus charge(core::ReadBudget& budget, std::uint64_t cost) {
  std::uint64_t remaining = 0;
  if (budget.try_charge(cost, &remaining)) return {};
  return std::unexpected(MemError::read_limit_exceeded(cost, budget.max_value(), remaining));
}

}  // namespace

// Returns a shared reference, so the budget stays usable even if it is popped while the caller
// still holds it.
core::ReadBudgetPtr current_read_budget(ReadStack stack) {
  const auto& s = stack_of(stack);
  return s.empty() ? nullptr : s.back();
}

namespace {

// The innermost budget without taking a reference: the thread's stack keeps
// it alive, and a charge never pops it.
core::ReadBudget* innermost_budget(ReadStack stack) noexcept {
  const auto& s = stack_of(stack);
  return s.empty() ? nullptr : s.back().get();
}

}  // namespace

void push_read_budget(ReadStack stack, core::ReadBudgetPtr budget) { stack_of(stack).push_back(std::move(budget)); }

bool pop_read_budget(ReadStack stack) noexcept {
  auto& s = stack_of(stack);
  if (s.empty()) return false;
  s.pop_back();
  return true;
}

// For {"a":[true,null]} the object costs 16 + 1 entry + 1 key byte = 18, the array 16 + 2 = 18,
// true 21 and null 20, so 77 in all.
std::uint64_t json_materialized_size(const sql::JsonValue& value, std::uint64_t cap) {
  std::uint64_t total = 0;
  // Explicit stack: a deeply nested payload costs no recursion. The thread
  // keeps it between calls, so a charge per atom allocates nothing.
  thread_local std::vector<const sql::JsonValue*> todo;
  // A walk that stopped at its cap leaves pointers into an earlier value behind, and these may
  // dangle by now, so they must go before this walk starts.
  todo.clear();
  todo.push_back(&value);
  while (!todo.empty()) {
    const sql::JsonValue* v = todo.back();
    todo.pop_back();
    std::uint64_t node = 16;
    switch (v->kind()) {
      case sql::JsonValue::Null: node += 4; break;
      case sql::JsonValue::Bool: node += 5; break;
      case sql::JsonValue::Number: node += v->number_text().size(); break;
      case sql::JsonValue::String: node += v->as_string().size(); break;
      case sql::JsonValue::Array:
        node += v->as_array().size();
        for (const auto& e : v->as_array()) todo.push_back(&e);
        break;
      case sql::JsonValue::Object:
        node += v->as_object().size();
        for (const auto& m : v->as_object()) {
          node = add_sat(node, m.first.size());
          todo.push_back(&m.second);
        }
        break;
    }
    total = add_sat(total, node);
    // A total equal to the cap goes on, since it may still fit.
    if (total > cap) return total;
  }
  return total;
}

MemStatus charge_read_budget(ReadStack stack, std::uint64_t first, std::uint64_t second,
                             const sql::JsonValue& payload) {
  core::ReadBudget* const budget = innermost_budget(stack);
  if (budget == nullptr) return {};
  // The walk ends once the payload alone passes the smaller limit, so the cost given in a refusal
  // may be a partial total rather than the item's full size.
  return charge(*budget, read_charge(first, second, payload, std::min(budget->remaining(), budget->max_value())));
}

std::uint64_t read_charge(std::uint64_t first, std::uint64_t second, const sql::JsonValue& payload,
                          std::uint64_t cap) {
  return add_sat(add_sat(first, second), json_materialized_size(payload, cap));
}

MemStatus charge_read_budget_bytes(ReadStack stack, std::uint64_t bytes) {
  core::ReadBudget* const budget = innermost_budget(stack);
  if (budget == nullptr) return {};
  return charge(*budget, bytes);
}

MemStatus charge_read_budget_or_wipe(std::uint64_t base, PlainText& text, sql::JsonValue& payload) {
  auto charged = charge_read_budget(ReadStack::Scan, base, text.size(), payload);
  if (!charged) {
    ann::wipe_in_place(text);
    payload = sql::JsonValue::null();
  }
  return charged;
}

core::ReadBudgetPtr sealed_sql_read_budget() {
  const core::ReadBudgetPtr scan = current_read_budget(ReadStack::Scan);
  if (!scan) return std::make_shared<core::ReadBudget>(kSealedSqlRemaining, kSealedSqlPerItem);
  const std::uint64_t remaining = scan->remaining();
  // Yields a separate budget, so charges on it do not lower the scan budget. With 5 MiB left and a
  // max_value of 16 MiB both limits become 5 MiB; with 10 MiB left they are 10 MiB in all and 8
  // MiB per value.
  return std::make_shared<core::ReadBudget>(std::min(remaining, kSealedSqlRemaining),
                                            std::min({scan->max_value(), remaining, kSealedSqlPerItem}));
}

}  // namespace quorvel::mem
