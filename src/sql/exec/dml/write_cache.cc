/*
 * Keeps per-table facts in the schema cache in step with writes: the smallest integer key noted
 * from inserts, and the set of tables for which no such mark is kept. The move is one-way here:
 * once forget_cached_table_entry has erased a mark and listed the table, note_table_insert records
 * nothing more for it. ANN segment trees are dropped here as well.
 */
#include "sql/exec/dml/write_cache.h"

#include <string>

#include "sql/catalog/schema_cache.h"
#include "sql/values/schema.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

namespace {

// The lower-cased name in a per-thread buffer: the sets are keyed by
// std::string, and a lookup per statement should not allocate.
const std::string& lower_key(std::string_view name) {
  // The next call on the same thread overwrites this buffer, so a caller must not hold two results
  // at once.
  thread_local std::string key;
  key.assign(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

}  // namespace

SqlStatus forget_cached_table_entry(SchemaCache& schema, std::string_view table) {
  const std::string& name = lower_key(table);
  auto known = schema.mark_exempt_tables.with_shared([&](const MarkExemptSet& s) { return s.count(name) != 0; });
  if (!known) return std::unexpected(std::move(known.error()));
  if (*known) return {};
  // Erased before the table is listed: if the second step fails, a later call still passes the
  // early return above and tries again.
  if (auto r = schema.table_low_marks.with_exclusive([&](LowMarkMap& m) { m.erase(name); }); !r) return r;
  return schema.mark_exempt_tables.with_exclusive([&](MarkExemptSet& s) { s.insert(name); });
}

SqlStatus note_rows_changed(SchemaCache& schema, std::string_view table, std::uint64_t changed) {
  if (changed == 0) return {};
  return forget_cached_table_entry(schema, table);
}

SqlStatus note_table_insert(SchemaCache& schema, std::string_view table, const TableInsertNote& note) {
  if (note.rows_affected == 0) return {};
  if (note.had_on_conflict) return forget_cached_table_entry(schema, table);
  if (!note.single_integer_key) return forget_cached_table_entry(schema, table);
  if (!note.key_seen) return {};
  const std::string& name = lower_key(table);
  auto invalidated = schema.mark_exempt_tables.with_shared([&](const MarkExemptSet& s) { return s.count(name) != 0; });
  if (!invalidated) return std::unexpected(std::move(invalidated.error()));
  if (*invalidated) return {};
  return schema.table_low_marks.with_exclusive([&](LowMarkMap& m) {
    // The map stores the signed key's bits as unsigned, so comparisons cast back: -1 is stored as
    // 18446744073709551615 yet must still replace a mark of 5.
    const auto bits = static_cast<std::uint64_t>(note.smallest_key);
    auto it = m.find(name);
    if (it == m.end()) {
      m.emplace(name, bits);
    } else if (note.smallest_key < static_cast<std::int64_t>(it->second)) {
      it->second = bits;
    }
  });
}

std::optional<std::int64_t> appended_key_of(const SchemaCache& schema, std::string_view table) {
  const auto& m = schema.table_low_marks.unguarded();
  auto it = m.find(lower_key(table));
  // None can mean nothing noted yet or a mark erased; table_invalidated tells the two apart.
  if (it == m.end()) return std::nullopt;
  return static_cast<std::int64_t>(it->second);
}

bool table_invalidated(const SchemaCache& schema, std::string_view table) {
  return schema.mark_exempt_tables.unguarded().count(lower_key(table)) != 0;
}

SqlStatus drop_ann_segments(txn::WriteTxn& txn, std::string_view table) {
  std::string tree = "__annseg_";
  tree.append(table);
  auto r = txn.drop_table(tree);
  // A tree that does not exist counts as dropped.
  if (!r && r.error().kind() != core::DbError::Kind::TableNotFound) return sql_fail(SqlError(std::move(r.error())));
  return {};
}

SqlStatus forget_table_indexes(txn::WriteTxn& txn, SchemaCache& schema, const TableSchema& table) {
  if (auto s = forget_cached_table_entry(schema, table.name()); !s) return s;
  for (const IndexDef& ix : table.indexes()) {
    // The segment tree is named after the table, not the index, so the first ANN index found
    // settles it.
    if (ix.kind == IndexKind::Ann) return drop_ann_segments(txn, table.name());
  }
  return {};
}

}  // namespace quorvel::sql
