#pragma once
// The catalog records: table, view, trigger and materialized-view
// definitions as versioned little-endian byte records in the four catalog
// trees, keyed by the ASCII-lowercased object name. The writers always write
// the newest version; the table-record reader accepts versions 1 to 14.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "sql/values/key_encoding.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"
#include "sql/values/table_record.h"

namespace quorvel::txn {
class WriteTxn;
}

namespace quorvel::sql {

inline constexpr std::string_view kSchemaTree = "_schema";
inline constexpr std::string_view kViewsTree = "_views";
inline constexpr std::string_view kTriggersTree = "_triggers";
inline constexpr std::string_view kMatviewsTree = "_matviews";
// In the order every load and every version record uses.
inline constexpr std::array<std::string_view, 4> kCatalogTrees = {kSchemaTree, kViewsTree, kTriggersTree,
                                                                  kMatviewsTree};

inline constexpr std::uint8_t kViewRecordVersion = 1;
inline constexpr std::uint8_t kTriggerRecordVersion = 1;
inline constexpr std::uint8_t kMatviewRecordVersion = 1;

// ---- records (pure; decoders parse the stored expression texts) ----
// encode_table_schema is in sql/values/table_record.h.
SqlResult<TableSchema> decode_table_schema(std::span<const std::uint8_t> bytes);
SqlResult<ByteBuffer> encode_view_record(const ViewDef& view);
SqlResult<ViewDef> decode_view_record(std::span<const std::uint8_t> bytes);
SqlResult<ByteBuffer> encode_trigger_record(const TriggerDef& trigger);
SqlResult<TriggerDef> decode_trigger_record(std::span<const std::uint8_t> bytes);
SqlResult<ByteBuffer> encode_matview_record(const MatviewDef& matview);
SqlResult<MatviewDef> decode_matview_record(std::span<const std::uint8_t> bytes);

// Long text: u32 length and the bytes; "schema metadata text exceeds
// 4294967295 bytes" beyond.
SqlStatus write_catalog_text(std::string_view text, ByteBuffer& out);

// ---- persistence inside the write transaction ----
// Each encodes first (an encoding error writes nothing), creates the tree
// when it is missing, then inserts or replaces the record under the
// ASCII-lowercased name (the table name, view name, trigger name or
// materialized-view name).
SqlStatus persist_table_schema(txn::WriteTxn& txn, const TableSchema& table);
SqlStatus persist_view_def(txn::WriteTxn& txn, const ViewDef& view);
SqlStatus persist_trigger_def(txn::WriteTxn& txn, const TriggerDef& trigger);
SqlStatus persist_matview_def(txn::WriteTxn& txn, const MatviewDef& matview);
// Removes the record of a name (ASCII-lowercased) from one catalog tree;
// false when there was none (a missing tree included).
SqlResult<bool> delete_catalog_record(txn::WriteTxn& txn, std::string_view tree, std::string_view name);

}  // namespace quorvel::sql
