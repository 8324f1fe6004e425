#pragma once
// The table definition record stored in the "_schema" catalog tree (format
// version 14), and the layout rules every table definition must pass.
#include <cstdint>
#include <span>
#include <string_view>

#include "sql/values/key_encoding.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

inline constexpr std::uint8_t kSchemaFormatVersion = 14;

SqlResult<ByteBuffer> encode_table_schema(const TableSchema& table);
SqlStatus check_physical_column_layout(const TableSchema& table);
// Sets `flag` when the expression holds a runtime-bound column.
void expr_contains_bound_column(const SchemaExpr& expr, bool& flag);

// Short text: u16 length and the bytes.
SqlStatus put_schema_field(std::string_view text, ByteBuffer& out);
SqlResult<std::uint16_t> check_schema_count(std::size_t count);
SqlResult<std::uint32_t> check_schema_text_length(std::size_t length);

}  // namespace quorvel::sql
