#pragma once
// Full-text support of the engine: the value-layer readers and the writer of
// GIN and full-text index entries for rows being stored.
#include <cstdint>
#include <span>
#include <string_view>

#include "sql/values/schema.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::txn {
class WriteTxn;
}

namespace quorvel::sql {

// Call once before statements run (register_sql_engine does).
void register_full_text_support() noexcept;

// Writes the entries of one GIN or full-text index for a stored row: for
// each token of the indexed column's value, key = token, 0x1F, row key
// (the encoded primary key), value = the token's value bytes.
SqlStatus write_inverted_row_entries(txn::WriteTxn& txn, const TableSchema& table, const IndexDef& index,
                                     std::string_view tree, std::span<const Value> row,
                                     std::span<const Value> pk_values);
// The same for one indexed value under a row key already encoded (what an
// index build over existing rows holds).
SqlStatus write_inverted_value_entries(txn::WriteTxn& txn, const IndexDef& index, std::string_view tree,
                                       std::span<const std::uint8_t> row_key, const Value& value);

}  // namespace quorvel::sql
