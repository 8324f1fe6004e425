#pragma once
// Byte budgets that bound what one memory operation materialises. A caller
// serving untrusted requests installs budgets on the calling thread; engine
// reads charge each item against the innermost one. Two per-thread stacks:
// the result stack (what an operation hands back) and the scan stack (what it
// reads on the way). With no budget installed, charging is free and never fails.
#include <cstdint>
#include <limits>

#include "core/cancel.h"
#include "mem/core/error.h"
#include "mem/core/plaintext.h"
#include "sql/json/json_value.h"

namespace quorvel::mem {

enum class ReadStack : std::uint8_t { Result, Scan };

// The innermost budget of the stack, or null.
core::ReadBudgetPtr current_read_budget(ReadStack stack);
void push_read_budget(ReadStack stack, core::ReadBudgetPtr budget);
// Removes the innermost budget; false (nothing removed) when the stack is
// empty, which scopes pushing and popping in pairs never see.
bool pop_read_budget(ReadStack stack) noexcept;

// Installs one budget on one stack for the life of the scope.
class ReadBudgetStackScope {
 public:
  ReadBudgetStackScope(ReadStack stack, core::ReadBudgetPtr budget) : stack_(stack) {
    push_read_budget(stack, std::move(budget));
  }
  ~ReadBudgetStackScope() { (void)pop_read_budget(stack_); }
  ReadBudgetStackScope(const ReadBudgetStackScope&) = delete;
  ReadBudgetStackScope& operator=(const ReadBudgetStackScope&) = delete;

 private:
  ReadStack stack_;
};

// What a JSON value costs: 16 per node plus 4 (null), 5 (boolean), the number
// text's length, the string's bytes, an array's element count, an object's
// entry count plus its key bytes. The walk stops once the total passes `cap`
// (the result is then only known to exceed it); the sum saturates.
std::uint64_t json_materialized_size(const sql::JsonValue& value, std::uint64_t cap);

// What charge_read_budget takes for an item: first + second bytes plus the
// payload's materialised size walked at most to `cap`; saturating.
std::uint64_t read_charge(std::uint64_t first, std::uint64_t second, const sql::JsonValue& payload,
                          std::uint64_t cap = std::numeric_limits<std::uint64_t>::max());

// Charges one atom-like item: first + second bytes (kind and text lengths)
// plus the payload's materialised size. All of it or nothing is taken.
MemStatus charge_read_budget(ReadStack stack, std::uint64_t first, std::uint64_t second,
                             const sql::JsonValue& payload);
// Charges one item of a known size.
MemStatus charge_read_budget_bytes(ReadStack stack, std::uint64_t bytes);

// Charges one decrypted atom on the scan stack (base bytes plus the text and
// the payload). On refusal the text is zeroed over its whole allocation and
// the payload dropped before the error returns, so no decrypted text
// outlives a refused read.
MemStatus charge_read_budget_or_wipe(std::uint64_t base, PlainText& text, sql::JsonValue& payload);

// The budget recall puts on the SQL stack for its reads of sealed regions:
// the innermost scan budget clamped to 32 MiB in all and 8 MiB per value.
core::ReadBudgetPtr sealed_sql_read_budget();

}  // namespace quorvel::mem
