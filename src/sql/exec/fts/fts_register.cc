#include "sql/exec/fts/fts_register.h"

#include "sql/exec/dml/row_write.h"
#include "sql/fts/index_entries.h"
#include "sql/fts/register.h"
#include "sql/values/key_encoding.h"
#include "sql/values/seams.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

SqlStatus write_inverted_value_entries(txn::WriteTxn& txn, const IndexDef& index, std::string_view tree,
                                       std::span<const std::uint8_t> row_key, const Value& value) {
  const core::CancelToken* cancel = txn.cancel.get();
  auto entries = fts::inverted_index_entries(value, index, cancel);
  if (!entries) return sql_fail(std::move(entries.error()));
  ByteBuffer key;
  for (const fts::InvertedEntry& e : *entries) {
    if (auto c = check_cancel(cancel); !c) return c;
    key.assign(e.token.begin(), e.token.end());
    key.push_back(0x1F);
    key.insert(key.end(), row_key.begin(), row_key.end());
    auto r = txn.insert(tree, key, e.value, false);
    if (!r) return sql_fail(SqlError(std::move(r.error())));
  }
  return {};
}

SqlStatus write_inverted_row_entries(txn::WriteTxn& txn, const TableSchema& table, const IndexDef& index,
                                     std::string_view tree, std::span<const Value> row,
                                     std::span<const Value> pk_values) {
  if (index.key_parts.size() != 1 || index.key_parts[0].is_expression() ||
      index.key_parts[0].column >= row.size() || index.key_parts[0].column >= table.columns().size()) {
    return sql_fail(SqlError::unsupported("inverted index requires exactly one column key"));
  }
  ByteBuffer row_key;
  for (const Value& v : pk_values) encode_key_value(v, row_key);
  return write_inverted_value_entries(txn, index, tree, row_key, row[index.key_parts[0].column]);
}

void register_full_text_support() noexcept {
  register_full_text_values();
  register_inverted_entry_writer(&write_inverted_row_entries);
}

}  // namespace quorvel::sql
