#pragma once
// The general decoder of a stored table row: key bytes and row record back to
// one value per column of the table, with DEFAULTs for columns added after
// the row was written and the VIRTUAL generated columns computed.
#include <cstdint>
#include <span>
#include <vector>

#include "core/cancel.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::sql {

SqlResult<std::vector<Value>> decode_row(const TableSchema& table, std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> value, const core::CancelToken* cancel);
// Decodes into a caller-owned list, reused when it already has the table's width.
SqlStatus decode_row_into(const TableSchema& table, std::span<const std::uint8_t> key,
                          std::span<const std::uint8_t> value, std::vector<Value>& out,
                          const core::CancelToken* cancel);

}  // namespace quorvel::sql
