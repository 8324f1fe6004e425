/*
 * Turns the rows of a table into index entries and writes them into the index's tree. A build
 * context made once per index carries the table, the index and the cancel token; a scan hands each
 * stored row to a collector, which fills one batch. The writing step inserts the batch's B-tree
 * pairs as they are and lets a posting writer expand its column values into token keys. Full-text
 * backfill takes a path of its own, where batches are handed to the writer while the scan is still
 * reading.
 */
#include "sql/ddl/index_build.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/exec/fts/fts_register.h"
#include "sql/fts/index_entries.h"
#include "sql/json/json_ops.h"
#include "sql/json/json_sql.h"
#include "sql/values/seams.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

namespace {

constexpr std::uint8_t kUnitSeparator = 0x1F;

// The bounds test on the column number has to come first, since the type lookup below indexes with
// it; the caller's own bounds loop runs only after this function.
SqlStatus check_inverted_index(const TableSchema& table, const IndexDef& index) {
  if (index.key_parts.size() != 1 || index.key_parts[0].is_expression() ||
      index.key_parts[0].column >= table.columns().size()) {
    return sql_fail(SqlError::unsupported("inverted index requires exactly one column key"));
  }
  const DataType type = table.columns()[index.key_parts[0].column].data_type;
  switch (index.kind) {
    case IndexKind::Gin:
      if (type.kind != ValueKind::Json && type.kind != ValueKind::Jsonb) {
        return sql_fail(SqlError::unsupported("GIN index requires a JSON or JSONB column"));
      }
      break;
    case IndexKind::Fts:
      if (type.kind != ValueKind::Text && type.kind != ValueKind::TsVector) {
        return sql_fail(SqlError::unsupported("FTS index requires a TEXT or TSVECTOR column, got " + type.to_string()));
      }
      break;
    case IndexKind::Ann:
      if (!type.is_vector()) {
        return sql_fail(SqlError::unsupported("ANN index requires a VECTOR column, got " + type.to_string()));
      }
      break;
    // The caller sends only the other kinds here; the case keeps the switch complete.
    case IndexKind::BTree:
      break;
  }
  if (index.unique) return sql_fail(SqlError::unsupported("UNIQUE not supported on inverted indexes"));
  return {};
}

// The sorted, de-duplicated GIN keys of a JSON or JSONB value.
SqlResult<std::vector<std::string>> gin_keys(const Value& v, std::uint8_t opclass, const core::CancelToken* cancel) {
  if (auto c = check_cancel(cancel); !c) return std::unexpected(std::move(c.error()));
  std::vector<std::string> keys;
  // A NULL column yields no keys, so its row gets no entry in the index.
  if (v.is_null()) return keys;
  InterruptCheck check(cancel);
  auto tree = json_tree_from_value(v, check);
  if (!tree) return std::unexpected(std::move(tree.error()));
  auto s = opclass == 0 ? jsonb_ops_keys(*tree, keys, check) : jsonb_path_ops_keys(*tree, 0, keys, check);
  if (!s) return std::unexpected(std::move(s.error()));
  // unique drops only equal neighbours, so the sort must come first: b, a, b becomes a, b, b and
  // then a, b. A repeated token would produce the same tree key twice for one row.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  // Polled again because the sort above does not look at the token.
  if (auto c = check_cancel(cancel); !c) return std::unexpected(std::move(c.error()));
  return keys;
}

SqlStatus write_inverted_rows(txn::WriteTxn& txn, const IndexDef& index, const core::CancelToken* cancel,
                              std::string_view tree, IndexEntryBatch& batch) {
  // The same entries as rows inserted later (GIN keys with empty values,
  // full-text lexemes with their positions), written in key order.
  SortedPostingWriter writer(txn, index, tree);
  if (auto w = writer.add_rows(batch.column_values, cancel); !w) return w;
  return writer.finish();
}

// Per-row step shared by both scans; keeps its own error aside.
struct RowCollector {
  // Held by reference, so the context must outlive the collector.
  const IndexBuildContext& plan;
  IndexEntryBatch batch;
  std::vector<Value> row;
  std::vector<Value> pk;
  std::optional<SqlError> error;

  // Returns false to make the scan end. The SqlError is kept in `error`, as the scan callbacks
  // return only a step or a storage result.
  bool add(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
    auto s = build_index_row_entry(plan, key, value, row, pk, batch);
    if (!s) {
      error.emplace(std::move(s.error()));
      return false;
    }
    return true;
  }
  // A row error comes before a cancel, and a cancel before the batch. The batch is moved out, so
  // this is called once, after the scan.
  SqlResult<IndexEntryBatch> finish() {
    if (error) return std::unexpected(std::move(*error));
    if (auto c = check_cancel(plan.cancel); !c) return std::unexpected(std::move(c.error()));
    return std::move(batch);
  }
};

}  // namespace

SqlResult<std::vector<ByteBuffer>> inverted_entry_keys(const IndexDef& index, const Value& value,
                                                       std::span<const std::uint8_t> row_key,
                                                       const core::CancelToken* cancel) {
  std::vector<ByteBuffer> out;
  if (index.kind == IndexKind::Ann || index.kind == IndexKind::BTree) return out;  // the vector adapter keeps ANN state
  if (index.kind != IndexKind::Gin) {
    auto entries = fts::inverted_index_entries(value, index, cancel);
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (const fts::InvertedEntry& e : *entries) {
      // For the token "ab" and the row key 80 05 the tree key is 61 62 1F 80 05, so the entries of
      // one token lie together in row key order.
      ByteBuffer key(e.token.begin(), e.token.end());
      key.push_back(kUnitSeparator);
      key.insert(key.end(), row_key.begin(), row_key.end());
      out.push_back(std::move(key));
    }
    return out;
  }
  auto tokens = gin_keys(value, index.option, cancel);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  for (const std::string& token : *tokens) {
    ByteBuffer key(token.begin(), token.end());
    key.push_back(kUnitSeparator);
    key.insert(key.end(), row_key.begin(), row_key.end());
    out.push_back(std::move(key));
  }
  return out;
}

SqlResult<IndexBuildContext> build_secondary_index(const TableSchema& table, const IndexDef& index,
                                                   const core::CancelToken* cancel) {
  if (auto c = check_cancel(cancel); !c) return std::unexpected(std::move(c.error()));
  if (index.kind != IndexKind::BTree) {
    if (auto s = check_inverted_index(table, index); !s) return std::unexpected(std::move(s.error()));
  }
  // B-tree key parts get their first bounds test here. Expression parts are passed over, as they
  // name no column directly.
  for (const IndexKeyPart& k : index.key_parts) {
    if (!k.is_expression() && k.column >= table.columns().size()) {
      return fail_invalid("index key column outside the table");
    }
  }
  if (auto c = check_cancel(cancel); !c) return std::unexpected(std::move(c.error()));
  return IndexBuildContext::make(table, index, cancel);
}

SqlResult<IndexEntryBatch> collect_index_entries_in_txn(const IndexBuildContext& plan, txn::WriteTxn& txn,
                                                        std::string_view table) {
  RowCollector rc{plan, {}, {}, {}, {}};
  auto visit = [&](txn::Bytes k, txn::Bytes v) -> txn::VisitStep {
    return rc.add(k, v) ? txn::VisitStep::Continue : txn::VisitStep::Failed;
  };
  auto r = txn.for_each_entry_raw(table, {}, visit);
  // With `rc.error` set, a failed scan only echoes the Failed step of the visitor, and finish()
  // returns the real cause.
  if (!r && !rc.error) return sql_fail(SqlError(std::move(r.error())));
  return rc.finish();
}

SqlResult<IndexEntryBatch> collect_index_entries_from_snapshot(const IndexBuildContext& plan, txn::ReadTxn& snapshot,
                                                               std::string_view table) {
  RowCollector rc{plan, {}, {}, {}, {}};
  txn::ScanCallback visit = [&](txn::Bytes k, txn::Bytes v) -> core::DbResult<txn::ScanControl> {
    // A row error ends this scan with a plain Stop, so the scan itself may report success;
    // finish() must be asked before the batch is used.
    return rc.add(k, v) ? txn::ScanControl::Continue : txn::ScanControl::Stop;
  };
  auto r = txn::scan_table_rows_with_callback(snapshot, table, {}, visit);
  if (!r && !rc.error) return sql_fail(SqlError(std::move(r.error())));
  return rc.finish();
}

SqlStatus write_index_entries(txn::WriteTxn& txn, const IndexDef& index, const core::CancelToken* cancel,
                              std::string_view tree, IndexEntryBatch batch) {
  for (const auto& [key, value] : batch.btree) {
    if (auto c = check_cancel(cancel); !c) return c;
    auto r = txn.insert(tree, key, value, false);
    if (!r) return sql_fail(SqlError(std::move(r.error())));
    // A false result means the key was already in the tree. That is an error only for a unique
    // index.
    if (index.unique && !*r) return sql_fail(SqlError::unique_violation(index.name));
  }
  return write_inverted_rows(txn, index, cancel, tree, batch);
}

namespace {

// A full-text index over the rows of a table walk: batches of rows go to
// the pool to be tokenized while the walk reads the next ones. The entries
// and the error reported are those of collecting every row first.
SqlStatus backfill_full_text_index(const IndexBuildContext& plan, txn::WriteTxn& txn, std::string_view tree) {
  SortedPostingWriter writer(txn, *plan.index, tree);
  RowCollector rc{plan, {}, {}, {}, {}};
  bool starting = true;  // until the writer takes no more
  auto visit = [&](txn::Bytes k, txn::Bytes v) -> txn::VisitStep {
    if (!rc.add(k, v)) return txn::VisitStep::Failed;
    std::vector<std::pair<ByteBuffer, Value>>& rows = rc.batch.column_values;
    // Rows gather until there are kStartRows of them and are then offered to the writer. Once it
    // declines, no further batch is offered, and later rows stay with the collector for add_rows
    // after the walk.
    if (starting && rows.size() >= SortedPostingWriter::kStartRows) {
      starting = writer.start(rows, plan.cancel);
      if (starting) rows.reserve(SortedPostingWriter::kStartRows);
    }
    return txn::VisitStep::Continue;
  };
  auto r = txn.for_each_entry_raw(plan.table->name(), {}, visit);
  if (!r && !rc.error) return sql_fail(SqlError(std::move(r.error())));
  auto rest = rc.finish();
  if (!rest) return std::unexpected(std::move(rest.error()));
  // The started batches hold earlier rows than the rest, so their outcome is taken first and the
  // earlier error is the one reported. An error of the walk itself has already been returned
  // above.
  if (auto s = writer.take_started(); !s) return s;
  if (auto s = writer.add_rows(rest->column_values, plan.cancel); !s) return s;
  return writer.finish();
}

}  // namespace

SqlStatus backfill_index(const IndexBuildContext& plan, txn::WriteTxn& txn, std::string_view tree) {
  if (plan.index->kind == IndexKind::Fts) return backfill_full_text_index(plan, txn, tree);
  // The other kinds hold the entries of the whole table in memory before the first write, so the
  // table scan is over when the index tree starts to change.
  auto batch = collect_index_entries_in_txn(plan, txn, plan.table->name());
  if (!batch) return std::unexpected(std::move(batch.error()));
  return write_index_entries(txn, *plan.index, plan.cancel, tree, std::move(*batch));
}

}  // namespace quorvel::sql
