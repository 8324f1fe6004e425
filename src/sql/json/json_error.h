#pragma once
// Error values of the JSON module: every failure is an `SqlError`, in one of
// three shapes (an invalid value, a type mismatch, the cancelled statement).
// The builders keep the module's error construction in one place.
#include <expected>
#include <string>

#include "sql/values/sql_error.h"

namespace quorvel::sql {

using JsonError = SqlError;
template <class T>
using JsonResult = std::expected<T, SqlError>;
using JsonStatus = std::expected<void, SqlError>;

inline SqlError json_invalid(std::string text) { return SqlError::invalid_value(std::move(text)); }
inline SqlError json_type_mismatch(std::string expected, std::string got) {
  return SqlError::type_mismatch(std::move(expected), std::move(got));
}
inline SqlError json_interrupted() { return SqlError::interrupted(); }
inline std::unexpected<SqlError> json_fail(SqlError e) { return std::unexpected<SqlError>(std::move(e)); }

}  // namespace quorvel::sql
