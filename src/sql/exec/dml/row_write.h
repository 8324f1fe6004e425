#pragma once
// Writing new table rows: the row record of a row's stored slots, the row
// under its primary-key key, and its secondary-index entries with uniqueness
// enforced as each entry is written. INSERT, the table copy, materialized-view
// refresh, DDL back-fills and tests all store rows through here.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/values/key_encoding.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

inline constexpr std::size_t kMaxKeyBytes = 2048;
inline constexpr std::size_t kMaxRowBytes = 1073741824;

// Appends "__idx_{table}_{index}" (names exactly as stored) to `out`, the
// allocation-free form of `index_tree_name`.
void append_index_tree_name(std::string& out, std::string_view table, std::string_view index);

// A pre-encoded row image whose INTEGER columns at `slots` vary between rows:
// each slot is (index into the row's slot values, byte offset of the 8-byte
// payload inside the image).
struct RowTemplate {
  ByteBuffer image;
  std::vector<std::pair<std::size_t, std::size_t>> slots;
};

// Clears `out` and writes the row record of the physical slot values.
SqlStatus encode_row_into(std::span<const Value> slots, ByteBuffer& out);
// The same through a template: one copy of the image plus one store per slot.
SqlStatus encode_row_from_template(const RowTemplate& tpl, std::span<const Value> slots, ByteBuffer& out);

// The entries one statement wrote, so that a failing statement can take
// them out again: (tree, key) records in one growing byte buffer, tree 0
// being the table and tree i + 1 its index i.
class RowUndoLog {
 public:
  void clear() noexcept { bytes_.clear(); }
  bool empty() const noexcept { return bytes_.empty(); }
  void record(std::uint32_t tree, std::span<const std::uint8_t> key);
  // Deletes every recorded entry, then forgets them.
  SqlStatus undo(txn::WriteTxn& txn, const TableSchema& table);

 private:
  ByteBuffer bytes_;
};

// Writes the entry of every secondary index of `table` for a row already
// stored under its key. `row` is in column order, `pk_values` in key order.
// A unique key already present is never replaced: the clash is reported as
// UniqueViolation, or DuplicateKey for the index backing a collation-aware
// primary key. Entries written before an error stay written.
// Each entry written is recorded in `log` when one is given.
SqlStatus insert_row_index_entries(txn::WriteTxn& txn, const TableSchema& table, std::span<const Value> row,
                                   std::span<const Value> pk_values, RowUndoLog* log = nullptr);

// Writes the entry of index `ix` (a position in the table's index list) for
// the row, without the partial-index test. Answers whether the key was new;
// a B-tree key already present is left as it is. Inverted indexes go
// through the registered writer and always answer true; ANN indexes write nothing.
SqlResult<bool> put_index_entry(txn::WriteTxn& txn, const TableSchema& table, std::size_t ix,
                                std::span<const Value> row, std::span<const Value> pk_values,
                                RowUndoLog* log = nullptr);
// The error of a clash on a unique index; none when a plain key column of
// the row is NULL (NULL keys never collide).
std::optional<SqlError> index_clash_error(const TableSchema& table, const IndexDef& index,
                                         std::span<const Value> row);

// Writes the entries of GIN and full-text indexes. The full-text and JSON
// layers provide it; until one is registered such indexes refuse new rows.
using InvertedEntryWriter = SqlStatus (*)(txn::WriteTxn& txn, const TableSchema& table, const IndexDef& index,
                                          std::string_view tree, std::span<const Value> row,
                                          std::span<const Value> pk_values);
void register_inverted_entry_writer(InvertedEntryWriter writer) noexcept;

// Scratch of one INSERT statement, reused from row to row and, per thread,
// from statement to statement.
struct RowWriteBuffers {
  std::vector<Value> row;          // the full row, one value per column
  std::vector<Value> key_values;   // primary-key values in key order
  std::vector<Value> slots;        // physical slots of the stored row
  ByteBuffer key;                  // encoded primary key
  ByteBuffer value;                // encoded row record
  std::vector<std::size_t> targets;  // source value position -> column
  ByteBuffer fk_key;               // key scratch of foreign-key checks
  ByteBuffer conflict;             // ON CONFLICT scratch
  RowUndoLog undo;                 // what the running statement wrote

  RowWriteBuffers();
  // Sizes the three value lists for `table`.
  void shape_for(const TableSchema& table);
};

// The thread's buffers, lent to one statement at a time; a nested statement
// gets a fresh set that is dropped when it ends.
class LentRowWriteBuffers {
 public:
  LentRowWriteBuffers();
  ~LentRowWriteBuffers();
  LentRowWriteBuffers(const LentRowWriteBuffers&) = delete;
  LentRowWriteBuffers& operator=(const LentRowWriteBuffers&) = delete;
  RowWriteBuffers& get() noexcept { return *buffers_; }

 private:
  RowWriteBuffers* buffers_;
  std::unique_ptr<RowWriteBuffers> own_;
};

// Moves the key values out of `b.row` into `b.key_values` and encodes them
// into `b.key`; moves the stored columns into `b.slots` (NULL for VIRTUAL
// columns and dropped slots) and encodes the record into `b.value`. Checks
// the key and row size limits.
SqlStatus build_row_bytes(const TableSchema& table, RowWriteBuffers& b);
// Encodes `b.key_values` into `b.key` and `b.slots` into `b.value`, checking
// the key and row size limits.
SqlStatus encode_built_row(RowWriteBuffers& b);
// Inserts the encoded row under its key; DuplicateKey when the key is taken.
SqlStatus insert_built_row(txn::WriteTxn& txn, std::string_view tree, const RowWriteBuffers& b);
// Puts the values moved out by `build_row_bytes` back into `b.row`.
void restore_full_row(const TableSchema& table, RowWriteBuffers& b);

// Stores the row built by `build_row_bytes` (DuplicateKey when its key is
// taken) and, when the table has indexes, restores the full row and writes
// its index entries. With `restore` the full row is restored in every case.
SqlStatus store_built_row(txn::WriteTxn& txn, const TableSchema& table, RowWriteBuffers& b, bool restore,
                          RowUndoLog* log = nullptr);

// Stores one complete row (column order) with its index entries. No
// defaults, generated columns or constraints beyond the uniqueness of keys
// are applied: the caller supplies the final values. A row refused by a
// unique index leaves the table and its indexes as they were.
SqlStatus write_table_row(txn::WriteTxn& txn, const TableSchema& table, std::span<const Value> row);

}  // namespace quorvel::sql
