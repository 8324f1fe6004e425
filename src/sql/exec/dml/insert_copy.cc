/*
 * Copies a whole table into another for a plain INSERT ... SELECT by moving stored key and row
 * bytes instead of running the query. The entry point first asks whether statement and schemas
 * qualify; if not, it returns an empty optional before anything is written. Otherwise one
 * CopyState is carried through a loop that walks the source, collects a bounded batch, ends the
 * walk, and only then inserts the batch into the target. Entries already in the target's form are
 * taken byte for byte, the others are decoded, converted and encoded again. The loop runs as one
 * atomic statement, since batches are written as it goes.
 */
#include "sql/exec/dml/insert_copy.h"

#include <variant>
#include <vector>

#include "sql/catalog/schema_cache.h"
#include "sql/exec/dml/dml_statement.h"
#include "sql/exec/dml/index_maint.h"
#include "sql/exec/dml/row_change.h"
#include "sql/exec/dml/row_write.h"
#include "sql/exec/dml/write_cache.h"
#include "sql/session/row_decode.h"
#include "sql/values/casts.h"
#include "sql/values/key_encoding.h"
#include "sql/values/row_record.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

namespace {

// Both limits are tested after an append, so a batch may pass 256 KiB by part of its last entry.
constexpr std::size_t kBatchBytes = 0x40000;
constexpr std::size_t kBatchEntries = 4096;

// One stored column of the target, in stored-column order.
struct TargetColumn {
  DataType type;
  bool nullable = true;
};

// Dereferences each mapping entry, so it relies on same_layout having refused tables with dropped
// positions.
std::vector<TargetColumn> bulk_copy_target_columns(const TableSchema& table) {
  std::vector<TargetColumn> out;
  for (const auto& column : table.physical_to_column()) {
    const ColumnSpec& c = table.columns()[*column];
    out.push_back({c.data_type, c.nullable});
  }
  return out;
}

// Entries lie back to back in one buffer, each key followed by its row, and only end offsets are
// kept. A 3-byte key with a 10-byte row, then a 3-byte key with a 5-byte row, give (3, 13) and
// (16, 21); each entry starts at the row end before it.
struct CopyBatch {
  ByteBuffer bytes;
  std::vector<std::pair<std::size_t, std::size_t>> ends;  // (key end, row end)
  bool full() const { return bytes.size() >= kBatchBytes || ends.size() >= kBatchEntries; }
  void append(std::span<const std::uint8_t> key, std::span<const std::uint8_t> row) {
    bytes.insert(bytes.end(), key.begin(), key.end());
    const std::size_t key_end = bytes.size();
    bytes.insert(bytes.end(), row.begin(), row.end());
    ends.emplace_back(key_end, bytes.size());
  }
  void clear() {
    bytes.clear();
    ends.clear();
  }
};

// Lives for one statement. The schemas and the cancel token are borrowed. `resume` is where the
// next walk starts, and an empty one starts the first walk. `error` carries a failure out of the
// visitor, which can itself only say continue or stop.
struct CopyState {
  const TableSchema* source = nullptr;
  const TableSchema* target = nullptr;
  std::vector<TargetColumn> columns;
  const core::CancelToken* cancel = nullptr;
  ByteBuffer resume;
  CopyBatch batch;
  std::optional<SqlError> error;
  std::uint64_t copied = 0;
  // Scratch of the slow conversion.
  ByteBuffer key;
  ByteBuffer row;
  std::vector<Value> slots;
};

bool has_type(const Value& v, const DataType& type) { return value_data_type(v) == type; }

// Whether the key already holds the target's primary-key types.
bool key_fits(const CopyState& s, std::span<const std::uint8_t> key) {
  // Steps through the key one tagged value per primary-key column. A value that does not decode,
  // or bytes left over at the end, count as "does not fit" and send the entry to the slow
  // conversion rather than failing here.
  std::size_t pos = 0;
  for (std::uint16_t c : s.target->primary_key()) {
    auto d = decode_tagged_value(key.subspan(pos));
    if (!d) return false;
    const ColumnSpec& col = s.target->columns()[c];
    if (d->value.is_null() ? !col.nullable : !has_type(d->value, col.data_type)) return false;
    pos += d->consumed;
  }
  return pos == key.size();
}

// Whether the row already has the target's exact form; errors of the bytes
// themselves are errors of the copy.
SqlResult<bool> row_fits(const CopyState& s, std::span<const std::uint8_t> row) {
  auto count = row_record_column_count(row);
  if (!count) return std::unexpected(std::move(count.error()));
  // Null bits start at byte 2, one per column, lowest bit first, and the values follow. With 10
  // columns the bitmap takes (10 + 7) / 8 = 2 bytes, values start at byte 4, and column 9 is bit 1
  // of byte 3.
  const std::size_t c = *count;
  const bool flag = (row[1] & 0x80) != 0;
  const std::size_t bitmap_len = (c + 7) / 8;
  if (row.size() < 2 + bitmap_len) return fail_invalid("truncated null bitmap");
  // A differing column count is no error: the slow path decodes the row by the source's schema.
  if (c != s.columns.size()) return false;
  std::size_t pos = 2 + bitmap_len;
  for (std::size_t j = 0; j < c; ++j) {
    const TargetColumn& t = s.columns[j];
    if ((row[2 + j / 8] >> (j % 8)) & 1) {
      if (!t.nullable) return false;
      continue;
    }
    // The tag test below compares only the kind, not the rest of the type, so arrays and vectors
    // take the slow path.
    if (t.type.kind == ValueKind::Array || t.type.kind == ValueKind::Vector) return false;
    auto span = encoded_column_span(row, pos, flag);
    if (!span) return std::unexpected(std::move(span.error()));
    if (span->tag != static_cast<std::uint8_t>(key_tag_of(t.type.kind))) return false;
    // The decoded value is dropped; decoding serves to reject a malformed payload before the bytes
    // are copied unchanged.
    auto v = decode_column_payload(span->tag, span->payload);
    if (!v) return std::unexpected(std::move(v.error()));
    pos = span->next;
  }
  return true;
}

// Decodes, converts and encodes one row for the target.
SqlStatus convert_slowly(CopyState& s, std::span<const std::uint8_t> key, std::span<const std::uint8_t> row) {
  // Although same_layout requires equal column types, this path is still needed for rows stored
  // with another column count, for non-null array or vector values, and for keys that fail
  // key_fits.
  auto values = decode_row(*s.source, key, row, s.cancel);
  if (!values) return std::unexpected(std::move(values.error()));
  const TableSchema& t = *s.target;
  for (std::size_t c = 0; c < t.columns().size(); ++c) {
    Value& v = (*values)[c];
    const ColumnSpec& col = t.columns()[c];
    if (v.is_null()) {
      if (!col.nullable) return sql_fail(inserted_null_error(t, c));
      continue;
    }
    if (has_type(v, col.data_type)) continue;
    auto cv = coerce_for_column(std::move(v), col, t.strict());
    if (!cv) return std::unexpected(std::move(cv.error()));
    v = std::move(*cv);
  }
  // Key and row are built in scratch buffers reused from row to row, and both size limits are
  // checked before the append, so a refused row never enters the batch.
  encode_row_key(t, *values, s.key);
  if (s.key.size() > kMaxKeyBytes) return sql_fail(SqlError::key_too_large(s.key.size(), kMaxKeyBytes));
  if (auto e = encode_stored_row(t, *values, s.slots, s.row); !e) return e;
  if (s.row.size() > kMaxRowBytes) return sql_fail(SqlError::row_too_large(s.row.size(), kMaxRowBytes));
  s.batch.append(s.key, s.row);
  return {};
}

// Appends one converted entry; true while the walk should go on.
bool bulk_copy_convert_row(CopyState& s, std::span<const std::uint8_t> key, std::span<const std::uint8_t> row) {
  auto fits = row_fits(s, row);
  SqlStatus status;
  if (!fits) {
    status = std::unexpected(std::move(fits.error()));
  } else if (*fits && key_fits(s, key)) {
    s.batch.append(key, row);
  } else {
    status = convert_slowly(s, key, row);
  }
  if (!status) {
    // Stopping the walk looks the same for an error and for a full batch; run_copy tells them
    // apart by testing `error` first.
    if (!s.error) s.error = std::move(status.error());
    return false;
  }
  if (s.batch.full()) {
    // Remembers the source key, not the converted one, because the next walk continues in the
    // source. The entry itself is already in the batch.
    s.resume.assign(key.begin(), key.end());
    return false;
  }
  return true;
}

// Repeats walk and write until a walk ends without filling the batch. With 10000 small rows the
// batches hold 4096, 4096 and 1808 entries, and the third, not being full, ends the loop. No
// insert happens inside a walk.
SqlResult<std::uint64_t> run_copy(txn::WriteTxn& txn, SchemaCache& schema, CopyState& s, const std::string& written) {
  for (;;) {
    auto visit = [&](page::Bytes k, page::Bytes v) {
      return bulk_copy_convert_row(s, k, v) ? txn::VisitStep::Continue : txn::VisitStep::Stop;
    };
    // A copy is needed because the visitor assigns `resume` while the walk may still be using its
    // start key.
    const ByteBuffer from = s.resume;
    auto walked = txn.for_each_entry_raw(s.source->name(), from, visit);
    if (!walked) return sql_fail(SqlError::storage(std::move(walked.error())));
    if (s.error) return sql_fail(std::move(*s.error));
    // Reached for an empty source, and also when the previous batch was filled by exactly the last
    // entry.
    if (s.batch.ends.empty()) break;
    const bool full = s.batch.full();
    // Appending a zero byte gives the smallest key that sorts after the last one in byte order, so
    // that entry is not read twice and none is skipped: 05 A1 becomes 05 A1 00.
    if (full) s.resume.push_back(0x00);
    s.copied += s.batch.ends.size();
    std::size_t start = 0;
    const std::span<const std::uint8_t> bytes(s.batch.bytes);
    for (const auto& [key_end, row_end] : s.batch.ends) {
      auto stored = txn.insert_if_absent(s.target->name(), bytes.subspan(start, key_end - start),
                                         bytes.subspan(key_end, row_end - key_end));
      if (!stored) return sql_fail(SqlError::storage(std::move(stored.error())));
      // The key may have been in the target before, or two source keys may have become equal
      // through conversion.
      if (!*stored) return sql_fail(SqlError::duplicate_key());
      start = row_end;
    }
    s.batch.clear();
    if (!full) break;
  }
  if (s.copied > 0) {
    if (auto f = forget_cached_table_entry(schema, written); !f) return std::unexpected(std::move(f.error()));
  }
  return s.copied;
}

// Order matters as well as the set of names, since the copy keeps every value at its position.
bool names_columns(const TableSchema& table, std::span<const std::string> names) {
  if (names.size() != table.columns().size()) return false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!ascii_equal_ignore_case(names[i], table.columns()[i].name)) return false;
  }
  return true;
}

// The SELECT list is `*` or the source's columns in table order.
bool selects_all_columns(const SelectStmt& select, const TableSchema& source) {
  if (select.columns.size() == 1 && std::holds_alternative<ProjectionItem::AllColumns>(select.columns[0].node)) {
    return true;
  }
  // An alias replaces the table name as the qualifier, so with `FROM a AS x` only `x.col` matches.
  const std::string& qualifier = select.from_alias ? *select.from_alias : select.from;
  std::vector<std::string> names;
  for (const ProjectionItem& item : select.columns) {
    const auto* e = std::get_if<ProjectionItem::Expr>(&item.node);
    if (e == nullptr || e->alias) return false;
    if (const auto* c = e->expr.get_if<Expr::Column>()) {
      names.push_back(c->name);
    } else if (const auto* q = e->expr.get_if<Expr::QualifiedColumn>()) {
      if (!ascii_equal_ignore_case(q->table, qualifier)) return false;
      names.push_back(q->column);
    } else {
      return false;
    }
  }
  return names_columns(source, names);
}

// Column names are not compared, because INSERT ... SELECT pairs columns by position. Nullability
// may differ in one direction only: a nullable source column cannot feed a NOT NULL target column,
// while the reverse is accepted.
bool same_layout(const TableSchema& s, const TableSchema& t) {
  if (s.columns().size() != t.columns().size() || s.strict() != t.strict() || s.primary_key() != t.primary_key() ||
      s.physical_to_column() != t.physical_to_column() || !s.dropped_physical_positions().empty() ||
      !t.dropped_physical_positions().empty() || s.physical_count() != t.physical_count()) {
    return false;
  }
  for (std::size_t i = 0; i < s.columns().size(); ++i) {
    const ColumnSpec& a = s.columns()[i];
    const ColumnSpec& b = t.columns()[i];
    if (a.position != b.position || !(a.data_type == b.data_type) || a.key_collation != b.key_collation ||
        a.is_generated() || b.is_generated() || a.default_sql || b.default_sql || (a.nullable && !b.nullable)) {
      return false;
    }
  }
  return true;
}

// The source table when the statement can be served by the copy.
const TableSchema* eligible_source(const SchemaCache& schema, const InsertStmt& stmt, const TableSchema*& target) {
  // Each test below rules out something the byte copy does not do, such as filtering, ordering,
  // conflict handling or returning rows. A null result means the copy does not apply, and `target`
  // may have been set even then.
  if (stmt.on_conflict || stmt.returning) return nullptr;
  const auto* src = std::get_if<InsertSource::Select>(&stmt.source.node);
  if (src == nullptr || !src->query->ctes.empty() || !src->query->body.is_select()) return nullptr;
  const SelectStmt& select = *std::get<0>(src->query->body.node);
  if (select.from.empty() || select.from_subquery || select.from_args || select.from_json_table ||
      !select.joins.empty() || select.distinct || select.where_clause || !select.group_by.empty() || select.having ||
      !select.order_by.empty() || select.limit || select.offset) {
    return nullptr;
  }
  for (const std::string* name : {&select.from, &stmt.table}) {
    if (schema.lookup_view(*name) != nullptr || schema.get_matview(*name) != nullptr) return nullptr;
  }
  if (select.from == stmt.table) return nullptr;
  const TableSchema* source = schema.get_table(select.from);
  target = schema.get_table(stmt.table);
  // Both names must match the schema's spelling exactly. As the two names already differ, source
  // and target cannot be one table written in different letter case.
  if (source == nullptr || target == nullptr || source->name() != select.from || target->name() != stmt.table) {
    return nullptr;
  }
  // The copy writes only the primary entry of each row, so index entries and constraint checks
  // would be missed.
  if (!target->indexes().empty() || !target->foreign_keys().empty() || !target->check_constraints().empty()) {
    return nullptr;
  }
  for (const ColumnSpec& c : target->columns()) {
    if (c.check_sql) return nullptr;
  }
  for (const TriggerDef& t : schema.table_triggers(target->name())) {
    // Disabled triggers do not prevent the copy.
    if (t.enabled) return nullptr;
  }
  if (!same_layout(*source, *target)) return nullptr;
  if (!stmt.columns.empty() && !names_columns(*target, stmt.columns)) return nullptr;
  if (!selects_all_columns(select, *source)) return nullptr;
  return source;
}

}  // namespace

// An empty optional means nothing was written and the statement must be run another way; an error
// means the copy was attempted and the statement failed.
SqlResult<std::optional<ExecutionResult>> try_insert_table_copy(txn::WriteTxn& txn, SchemaCache& schema,
                                                                const InsertStmt& stmt) {
  const TableSchema* target = nullptr;
  const TableSchema* source = eligible_source(schema, stmt, target);
  if (source == nullptr) return std::nullopt;
  CopyState state;
  state.source = source;
  state.target = target;
  state.columns = bulk_copy_target_columns(*target);
  state.cancel = txn.cancel.get();
  // A failure in a later batch comes after earlier batches were inserted, so the whole loop has to
  // sit inside the atomic wrapper.
  auto copied = run_statement_atomically(txn, [&] { return run_copy(txn, schema, state, stmt.table); });
  if (!copied) return std::unexpected(std::move(copied.error()));
  return ExecutionResult::rows_affected(*copied);
}

}  // namespace quorvel::sql
