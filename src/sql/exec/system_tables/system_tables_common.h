#pragma once
// What the system-table row builders share: the one catalog and schema they
// present, the byte order of catalog names, and the cancellation polls.
#include <compare>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

#include "core/cancel.h"
#include "sql/exec/sort/sort.h"
#include "sql/exec/system_tables/system_tables.h"
#include "sql/values/value.h"

namespace quorvel::sql::system_tables {

inline constexpr std::string_view kCatalogName = "quorvel";
inline constexpr std::string_view kSchemaName = "public";

inline Value catalog_value() { return Value::text(kCatalogName); }
inline Value schema_value() { return Value::text(kSchemaName); }

// Unsigned bytes over the common length, then the shorter first.
inline std::strong_ordering compare_names(std::string_view a, std::string_view b) noexcept { return a.compare(b) <=> 0; }

inline SqlStatus poll(const core::CancelToken* cancel) {
  if (core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  return {};
}
// The poll before the row (or entry) numbered `n`: every 64th from 0.
inline SqlStatus poll_at(std::size_t n, const core::CancelToken* cancel) {
  return (n & 63) == 0 ? poll(cancel) : SqlStatus{};
}

// A result with the table's column names and no rows yet.
inline QueryResult empty_result(std::span<const std::string_view> columns) {
  QueryResult r{{}, RowTable(columns.size())};
  r.columns.reserve(columns.size());
  for (std::string_view c : columns) r.columns.emplace_back(c);
  return r;
}

// Appends one row of a listing, its values in column order.
inline void add_row(QueryResult& r, std::initializer_list<Value> values) {
  r.rows.append_row(std::span<const Value>(values.begin(), values.size()));
}

// The final poll, then the rows.
inline SqlResult<QueryResult> finish(QueryResult r, const core::CancelToken* cancel) {
  if (auto s = poll(cancel); !s) return std::unexpected(s.error());
  return r;
}

// The table objects, one of each per registry build.
std::shared_ptr<const SystemTable> make_timezone_names();
std::shared_ptr<const SystemTable> make_timezone_abbrevs();
std::shared_ptr<const SystemTable> make_information_schema_tables();
std::shared_ptr<const SystemTable> make_information_schema_columns();
std::shared_ptr<const SystemTable> make_key_column_usage();
std::shared_ptr<const SystemTable> make_table_constraints();
std::shared_ptr<const SystemTable> make_information_schema_triggers();
std::shared_ptr<const SystemTable> make_triggers_status();
std::shared_ptr<const SystemTable> make_pg_matviews();

}  // namespace quorvel::sql::system_tables
