#pragma once
// Calls that read the clock or a random source (or convert between time
// zones): a stored expression holding one would not give the same result for
// the same row twice. The walk and the per-call test are the front end's.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "sql/parser/expr.h"

namespace quorvel::sql {

// NOW, RAND, RANDOM, CURRENT_DATE, CURRENT_TIME, CURRENT_TIMESTAMP, LOCALTIME,
// LOCALTIMESTAMP, CLOCK_TIMESTAMP, STATEMENT_TIMESTAMP, TRANSACTION_TIMESTAMP,
// AT_TIMEZONE, and AGE with one argument. `name` upper-cased.
bool is_current_time_function(std::string_view name, std::size_t arg_count) noexcept;
// Stores the name (as written) of the first volatile call in walk order, a
// node before its children, subqueries included; a filled slot is kept.
void find_time_dependent_call(const Expr& e, std::optional<std::string>& slot);
bool expr_has_time_dependent_call(const Expr& e);

}  // namespace quorvel::sql
