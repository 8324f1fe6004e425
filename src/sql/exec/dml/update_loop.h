#pragma once
// The UPDATE write loop: an UPDATE of a plain table (no secondary index, no
// foreign key in either direction, no CHECK, no generated column, no UPDATE
// trigger, no RETURNING, no assignment to a key column) rewrites the stored
// row records directly: only the columns the statement reads are decoded, a
// value of unchanged encoded width is overwritten in place, and all rows go
// back with one batch write. Anything else is declined before a row is read.
#include <optional>
#include <span>

#include "sql/exec/plan/access_path.h"
#include "sql/parser/expr.h"
#include "sql/session/result.h"
#include "sql/values/key_encoding.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

class SchemaCache;

// None: declined, the caller takes the general path.
SqlResult<std::optional<ExecutionResult>> try_update_write_loop(txn::WriteTxn& txn, SchemaCache& schema,
                                                                const UpdateStmt& stmt, const TableSchema& table,
                                                                std::span<const Value> params);

// Overwrites slot `slot` of a row record with `v` when the column is present,
// non-NULL and `v` encodes to a payload of the same length and width class;
// answers false when the caller must rebuild the record.
SqlResult<bool> overwrite_slot_in_place(ByteBuffer& record, std::size_t slot, const Value& v);

// Where a primary-key value lies against a list of range bounds (tested in
// list order, the first failing bound deciding): inside, before the range
// (a lower bound fails: skip and go on) or after it (an upper bound fails:
// stop). `Failed` reports a stored key that cannot be decoded.
enum class KeyRangeTest : std::uint8_t { InRange = 0, Before = 1, After = 2, Failed = 3 };
KeyRangeTest compare_key_bounds(const Value& key, std::span<const KeyBound> bounds);
// The test on a stored key: its first key value is decoded (for a single
// INTEGER key, straight from the key bytes: "not an integer key" when they
// do not hold one) and compared. A failure leaves its error in `error`.
KeyRangeTest test_key_range(std::span<const std::uint8_t> key, bool integer_key, std::span<const KeyBound> bounds,
                            std::optional<SqlError>& error);

}  // namespace quorvel::sql
