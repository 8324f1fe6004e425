/*
 * Detects volatile calls in expressions and reports the first one among a catalog's persisted
 * expressions. The catalog scan parses each stored text again and runs the same walk that serves
 * single expressions, which hands back the function name through an optional slot. Tables come
 * from a hash map, so which of several offending tables is reported is not fixed.
 */
#include "sql/catalog/volatile_calls.h"

#include <array>

#include <fmt/format.h>

#include "sql/catalog/schema_cache.h"
#include "sql/catalog/stored_expr.h"
#include "sql/parser/placement.h"

namespace quorvel::sql {

bool is_current_time_function(std::string_view name, std::size_t arg_count) noexcept {
  static constexpr std::array<std::string_view, 12> kAlways = {
      "NOW",          "RAND",           "RANDOM",          "CURRENT_DATE",      "CURRENT_TIME",
      "CURRENT_TIMESTAMP", "LOCALTIME", "LOCALTIMESTAMP",  "CLOCK_TIMESTAMP",   "STATEMENT_TIMESTAMP",
      "TRANSACTION_TIMESTAMP", "AT_TIMEZONE"};
  for (std::string_view n : kAlways) {
    if (n == name) return true;
  }
  // AGE(x) counts from the current date, while AGE(x, y) depends on its arguments alone and gives
  // false.
  return name == "AGE" && arg_count == 1;
}

void find_time_dependent_call(const Expr& e, std::optional<std::string>& slot) {
  if (slot) return;
  VolatilityFinding f = find_volatile_or_session_tz_call(e);
  // Any other kind of finding leaves the slot empty, so the expression does not count as
  // time-dependent.
  if (f.kind == VolatilityFinding::Kind::VolatileCall) slot = std::move(f.function);
}

bool expr_has_time_dependent_call(const Expr& e) {
  std::optional<std::string> slot;
  find_time_dependent_call(e, slot);
  return slot.has_value();
}

namespace {

// The volatile call in a stored text, if it still parses.
std::optional<std::string> volatile_call_in(std::string_view sql) {
  auto e = parse_expr_text(sql);
  // Text that fails to parse counts as having no volatile call, and the scan goes on.
  if (!e) return std::nullopt;
  std::optional<std::string> slot;
  find_time_dependent_call(*e, slot);
  return slot;
}

}  // namespace

// Within a table, columns come before indexes, and an index's keys before its predicate: with both
// a volatile generated column and a volatile predicate, the column is reported.
std::optional<std::string> find_volatile_persisted_expression(const TableMap& tables) {
  for (const auto& [key, t] : tables) {
    for (const ColumnSpec& c : t.columns()) {
      if (!c.is_generated() || !c.generated_sql) continue;
      if (auto f = volatile_call_in(*c.generated_sql)) {
        return fmt::format("generated column \"{}.{}\" calls volatile function {}()", t.name(), c.name, *f);
      }
    }
    for (const IndexDef& ix : t.indexes()) {
      for (const IndexKeyPart& k : ix.key_parts) {
        if (!k.is_expression()) continue;
        if (auto f = volatile_call_in(k.sql)) {
          return fmt::format("expression key of index \"{}\" on table \"{}\" calls volatile function {}()", ix.name,
                             t.name(), *f);
        }
      }
      if (ix.predicate_sql) {
        if (auto f = volatile_call_in(*ix.predicate_sql)) {
          return fmt::format("predicate of partial index \"{}\" on table \"{}\" calls volatile function {}()",
                             ix.name, t.name(), *f);
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace quorvel::sql
