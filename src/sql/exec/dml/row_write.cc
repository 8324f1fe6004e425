/*
 * Turns column values into an encoded key and record, inserts them into the table's tree, then
 * adds the matching index entries. A row travels through RowWriteBuffers: build_row_bytes moves it
 * from `row` into `key_values` and `slots` and encodes both, store_built_row inserts the bytes,
 * restore_full_row puts the values back, and insert_row_index_entries reads the full row. That
 * order matters, because `row` is partly emptied between the build and the restore. The table row
 * and new B-tree entries can be noted in a RowUndoLog, which deletes them again if a later step
 * fails.
 */
#include "sql/exec/dml/row_write.h"

#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "sql/catalog/constraint_rules.h"
#include "sql/values/index_entry.h"
#include "sql/values/row_record.h"

namespace quorvel::sql {

namespace {

// Null until a writer is registered. The release store and the acquire load pair up, so a thread
// that sees the pointer also sees what the registering thread wrote before it.
std::atomic<InvertedEntryWriter> g_inverted_writer{nullptr};

// The per-thread name and key scratch of index-entry writing. A nested use
// on the same thread (an expression key evaluated by code that writes rows)
// works on its own buffers instead.
struct IndexScratch {
  std::string name;
  ByteBuffer key;
  bool lent = false;
};
thread_local IndexScratch t_index_scratch;

// Borrows the thread's scratch when it is free and uses its own member otherwise. Only the lease
// that took the thread's scratch clears `lent`, so a nested lease that ends first leaves the outer
// claim in place.
class ScratchLease {
 public:
  ScratchLease() {
    if (!t_index_scratch.lent) {
      t_index_scratch.lent = true;
      s_ = &t_index_scratch;
    } else {
      s_ = &own_;
    }
  }
  ~ScratchLease() {
    if (s_ == &t_index_scratch) t_index_scratch.lent = false;
  }
  IndexScratch& get() { return *s_; }

 private:
  IndexScratch own_;
  IndexScratch* s_;
};

// The uniqueness error of a clash on `index`; none when a plain key column
// is NULL (NULLs never collide).
std::optional<SqlError> unique_clash(const TableSchema& table, const IndexDef& index, std::span<const Value> row) {
  // Expression parts are not tested here, and a column position past the end of `row` is skipped
  // rather than read.
  for (const IndexKeyPart& part : index.key_parts) {
    if (!part.is_expression() && part.column < row.size() && row[part.column].is_null()) return std::nullopt;
  }
  if (index_backs_collated_primary_key(table, index)) return SqlError::duplicate_key();
  return SqlError::unique_violation(index.name);
}

}  // namespace

// Table `t` with index `a` gives `__idx_t_a`. The text is appended, so a caller that reuses a
// string has to clear it first.
void append_index_tree_name(std::string& out, std::string_view table, std::string_view index) {
  out.append("__idx_");
  out.append(table);
  out.push_back('_');
  out.append(index);
}

void register_inverted_entry_writer(InvertedEntryWriter writer) noexcept {
  g_inverted_writer.store(writer, std::memory_order_release);
}

SqlStatus encode_row_into(std::span<const Value> slots, ByteBuffer& out) {
  out.clear();
  return encode_row(slots, out);
}

SqlStatus encode_row_from_template(const RowTemplate& tpl, std::span<const Value> slots, ByteBuffer& out) {
  if (slots.size() > kMaxPhysicalColumns) {
    return fail_invalid(fmt::format("encoded row exceeds {} physical columns", kMaxPhysicalColumns));
  }
  // A NULL or absent value cannot be patched in as eight payload bytes, so such a row is encoded
  // in full instead of from the image.
  for (const auto& [index, offset] : tpl.slots) {
    if (index >= slots.size() || slots[index].is_null()) return encode_row_into(slots, out);
  }
  out.assign(tpl.image.begin(), tpl.image.end());
  for (const auto& [index, offset] : tpl.slots) {
    const Value& v = slots[index];
    if (!v.is(ValueKind::Integer)) return sql_fail(SqlError::type_mismatch("Integer", value_data_type(v).to_string()));
    // The store covers eight bytes from `offset`: in a 40-byte image, offset 32 is the last that
    // fits and 33 is refused.
    if (offset + 8 > out.size()) return fail_invalid("row template slot outside the image");
    const std::int64_t i = v.as_integer();
    std::memcpy(out.data() + offset, &i, 8);  // little-endian hosts
  }
  return {};
}

std::optional<SqlError> index_clash_error(const TableSchema& table, const IndexDef& index,
                                         std::span<const Value> row) {
  return unique_clash(table, index, row);
}

SqlResult<bool> put_index_entry(txn::WriteTxn& txn, const TableSchema& table, std::size_t ix,
                                std::span<const Value> row, std::span<const Value> pk_values, RowUndoLog* log) {
  const IndexDef& index = table.indexes()[ix];
  ScratchLease lease;
  IndexScratch& s = lease.get();
  s.name.clear();
  append_index_tree_name(s.name, table.name(), index.name);
  if (index.kind != IndexKind::BTree) {
    // ANN indexes keep no entries per row: the vector layer rebuilds them.
    if (index.kind == IndexKind::Ann) return true;
    InvertedEntryWriter writer = g_inverted_writer.load(std::memory_order_acquire);
    if (writer == nullptr) {
      return sql_fail(SqlError::unsupported(
          fmt::format("writing rows into a table with GIN or full-text index '{}'", index.name)));
    }
    if (auto w = writer(txn, table, index, s.name, row, pk_values); !w) return std::unexpected(std::move(w.error()));
    return true;
  }
  EvalContext ctx;
  ctx.columns = &table.column_map();
  ctx.cancel = txn.cancel.get();
  auto k = encode_index_key(index, row, pk_values, s.key, ctx);
  if (!k) return std::unexpected(std::move(k.error()));
  const ByteBuffer value = index_entry_value(index, row, pk_values);
  auto stored = txn.insert_if_absent(s.name, s.key, value);
  if (!stored) return sql_fail(SqlError(std::move(stored.error())));
  // Only a key that was really added is logged; logging one already present would make an undo
  // delete an entry from an earlier write. The number is shifted by one because 0 stands for the
  // table, so index 0 is logged as 1.
  if (*stored && log != nullptr) log->record(static_cast<std::uint32_t>(ix + 1), s.key);
  return *stored;
}

SqlStatus insert_row_index_entries(txn::WriteTxn& txn, const TableSchema& table, std::span<const Value> row,
                                   std::span<const Value> pk_values, RowUndoLog* log) {
  const auto& indexes = table.indexes();
  bool has_partial = false;
  // The column map is fetched once, and only if at least one index has a predicate to test.
  for (const IndexDef& ix : indexes) has_partial |= ix.is_partial();
  const ColumnMap* columns = has_partial ? &table.column_map() : nullptr;
  const core::CancelToken* cancel = txn.cancel.get();
  for (std::size_t ix = 0; ix < indexes.size(); ++ix) {
    const IndexDef& index = indexes[ix];
    if (has_partial && index.is_partial()) {
      auto m = index_predicate_matches(index, row, {}, cancel, columns);
      if (!m) return std::unexpected(std::move(m.error()));
      if (!*m) continue;
    }
    auto stored = put_index_entry(txn, table, ix, row, pk_values, log);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // A key already present is an error only for a unique index. Even then unique_clash may answer
    // none because a plain key column is NULL, and the loop goes on to the next index.
    if (!*stored && index.unique) {
      if (auto clash = unique_clash(table, index, row)) return sql_fail(std::move(*clash));
    }
  }
  return {};
}

RowWriteBuffers::RowWriteBuffers() {
  key.reserve(64);
  value.reserve(256);
  fk_key.reserve(64);
}

// Resizing keeps values left from an earlier row, so the caller has to fill `row` before each
// build; build_row_bytes resets the slots itself.
void RowWriteBuffers::shape_for(const TableSchema& table) {
  row.resize(table.columns().size());
  key_values.resize(table.primary_key().size());
  slots.resize(table.physical_count());
}

namespace {
struct ThreadBuffers {
  RowWriteBuffers buffers;
  bool lent = false;
};
thread_local ThreadBuffers t_row_buffers;
}  // namespace

LentRowWriteBuffers::LentRowWriteBuffers() {
  if (!t_row_buffers.lent) {
    t_row_buffers.lent = true;
    buffers_ = &t_row_buffers.buffers;
  } else {
    own_ = std::make_unique<RowWriteBuffers>();
    buffers_ = own_.get();
  }
}

LentRowWriteBuffers::~LentRowWriteBuffers() {
  // A set `own_` means the thread's buffers were not taken here, so the `lent` flag belongs to an
  // outer holder and must stay set.
  if (own_) return;
  // The ON CONFLICT scratch is not kept when a large row grew it.
  if (buffers_->conflict.capacity() > 1920) ByteBuffer().swap(buffers_->conflict);
  t_row_buffers.lent = false;
}

SqlStatus build_row_bytes(const TableSchema& table, RowWriteBuffers& b) {
  const auto& pk = table.primary_key();
  for (std::size_t i = 0; i < pk.size(); ++i) {
    // The value is moved rather than copied, and the next assignment turns the moved-from cell
    // into a definite NULL.
    b.key_values[i] = std::move(b.row[pk[i]]);
    b.row[pk[i]] = Value();
  }
  // Slots are reused from row to row, so those not filled below must be reset or they would store
  // a previous row's value. With `stored` {0, 2}, `slot_of` {0, 2} and three slots, slot 1 stays
  // NULL.
  for (Value& s : b.slots) s = Value();
  const auto& cols = table.columns();
  const auto& stored = table.non_pk_indices();
  const auto& slot_of = table.non_pk_physical_positions();
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (cols[stored[i]].generated_kind == GeneratedKind::Virtual) continue;
    b.slots[slot_of[i]] = std::move(b.row[stored[i]]);
  }
  return encode_built_row(b);
}

SqlStatus encode_built_row(RowWriteBuffers& b) {
  b.key.clear();
  for (const Value& k : b.key_values) encode_key_value(k, b.key);
  if (auto s = encode_row_into(b.slots, b.value); !s) return s;
  // Both limits are inclusive and are tested once the bytes exist: a key of 2048 bytes passes, one
  // of 2049 fails.
  if (b.key.size() > kMaxKeyBytes) return sql_fail(SqlError::key_too_large(b.key.size(), kMaxKeyBytes));
  if (b.value.size() > kMaxRowBytes) return sql_fail(SqlError::row_too_large(b.value.size(), kMaxRowBytes));
  return {};
}

SqlStatus insert_built_row(txn::WriteTxn& txn, std::string_view tree, const RowWriteBuffers& b) {
  auto stored = txn.insert_if_absent(tree, b.key, b.value);
  if (!stored) return sql_fail(SqlError(std::move(stored.error())));
  if (!*stored) return sql_fail(SqlError::duplicate_key());
  return {};
}

// Key values are copied because the index entries still need `key_values`; slots are moved because
// their bytes are already in `b.value`. The slots are spent afterwards, so a second call without a
// new build would put moved-from values into the row. VIRTUAL columns never left `row`.
void restore_full_row(const TableSchema& table, RowWriteBuffers& b) {
  const auto& pk = table.primary_key();
  for (std::size_t i = 0; i < pk.size(); ++i) b.row[pk[i]] = b.key_values[i];
  const auto& cols = table.columns();
  const auto& stored = table.non_pk_indices();
  const auto& slot_of = table.non_pk_physical_positions();
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (cols[stored[i]].generated_kind == GeneratedKind::Virtual) continue;
    b.row[stored[i]] = std::move(b.slots[slot_of[i]]);
  }
}

SqlStatus store_built_row(txn::WriteTxn& txn, const TableSchema& table, RowWriteBuffers& b, bool restore,
                          RowUndoLog* log) {
  if (auto st = insert_built_row(txn, table.name(), b); !st) return st;
  // Logged before the index step, so that a clash on an index can take the table row out as well.
  if (log != nullptr) log->record(0, b.key);
  const bool has_indexes = !table.indexes().empty();
  // Index keys and predicates are computed from the full row, so the values must be back before
  // any entry is written.
  if (restore || has_indexes) restore_full_row(table, b);
  if (has_indexes) return insert_row_index_entries(txn, table, b.row, b.key_values, log);
  return {};
}

SqlStatus write_table_row(txn::WriteTxn& txn, const TableSchema& table, std::span<const Value> row) {
  if (row.size() != table.columns().size()) {
    return fail_invalid(fmt::format("expected {} values, got {}", table.columns().size(), row.size()));
  }
  RowWriteBuffers b;
  b.shape_for(table);
  b.row.assign(row.begin(), row.end());
  if (auto s = build_row_bytes(table, b); !s) return s;
  RowUndoLog log;
  const std::uint64_t mutations = txn.mutation_count;
  auto stored = store_built_row(txn, table, b, false, &log);
  // The counter is put back only when the undo succeeded too. The caller gets the original error
  // either way, not the undo's.
  if (!stored && log.undo(txn, table)) txn.mutation_count = mutations;
  return stored;
}

// A record is two 32-bit words, tree and key length, followed by the key bytes, so a 3-byte key
// takes 11 bytes. Records can therefore start at unaligned offsets, which is why the words are
// copied with memcpy and not read in place.
void RowUndoLog::record(std::uint32_t tree, std::span<const std::uint8_t> key) {
  const std::uint32_t head[2] = {tree, static_cast<std::uint32_t>(key.size())};
  const std::size_t at = bytes_.size();
  bytes_.resize(at + sizeof(head) + key.size());
  std::memcpy(bytes_.data() + at, head, sizeof(head));
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!key.empty()) std::memcpy(bytes_.data() + at + sizeof(head), key.data(), key.size());
}

// Walks the records from oldest to newest. Index numbers are looked up in `table` at this point,
// so its index list must still be the one used when recording. A failed delete returns early and
// keeps the whole log.
SqlStatus RowUndoLog::undo(txn::WriteTxn& txn, const TableSchema& table) {
  std::string name;
  std::size_t at = 0;
  while (at < bytes_.size()) {
    std::uint32_t head[2];
    std::memcpy(head, bytes_.data() + at, sizeof(head));
    at += sizeof(head);
    const std::span<const std::uint8_t> key(bytes_.data() + at, head[1]);
    at += head[1];
    std::string_view tree = table.name();
    if (head[0] != 0) {
      name.clear();
      append_index_tree_name(name, table.name(), table.indexes()[head[0] - 1].name);
      tree = name;
    }
    if (auto d = txn.delete_key(tree, key); !d) return sql_fail(SqlError(std::move(d.error())));
  }
  bytes_.clear();
  return {};
}

}  // namespace quorvel::sql
