#pragma once
// Strict decoding of the values the memory tables hand back: typed columns,
// region rows with their key binding, region metadata with the re-embedding
// mark, region key state read straight from the database's key store, and the
// engine's clock. A malformed stored value is never repaired here: it fails
// with MemError::Invalid naming the value in its debug form.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "crypto/secure.h"
#include "database/region_store.h"
#include "mem/core/error.h"
#include "sql/json/json_value.h"
#include "sql/values/value.h"

namespace quorvel::database {
class DatabaseCore;
}
namespace quorvel::sql {
class Connection;
}

namespace quorvel::mem {

// --- columns

// The JSON reader's own message of a parse failure (without the SQL error's prefix).
std::string json_reader_message(const sql::SqlError& e);

MemResult<std::int64_t> value_as_i64(const sql::Value& v);
// Lends the stored text; valid while `v` lives.
MemResult<std::string_view> value_as_text(const sql::Value& v);
// NULL is a JSON null; TEXT must be exactly one JSON document, JSONB one
// stored document.
MemResult<sql::JsonValue> decode_stored_payload(const sql::Value& v);
// NULL is the empty text.
MemResult<std::string> decode_stored_text(const sql::Value& v);
// NULL is 0.0; a REAL must stay finite as a 32-bit float.
MemResult<float> decode_stored_f32(const sql::Value& v);
// Microseconds; NULL is 0.
MemResult<std::int64_t> decode_stored_timestamp(const sql::Value& v);
MemResult<std::optional<std::int64_t>> decode_stored_opt_timestamp(const sql::Value& v);
// INTEGER 0 or 1 only; `label` names the column in the failure text.
MemResult<bool> decode_stored_bool(const sql::Value& v, std::string_view label);

// --- regions

enum class RegionMetric : std::uint8_t { Cosine = 0, L2 = 1, Inner = 2 };

// The stored name: "cosine", "l2" or "inner".
std::string_view region_metric_name(RegionMetric m) noexcept;
// Exact, case-sensitive match of a stored name.
MemResult<RegionMetric> parse_region_metric(std::string_view name);

// What binds an encrypted region to its key: the region key store slot and
// the generation the key was written at.
struct RegionKeyBinding {
  std::int64_t region_id = 0;
  bool encrypted = false;
  std::optional<std::uint32_t> rsk_slot;
  std::optional<std::uint64_t> rsk_gen;
};

// One memory_regions row.
struct RegionRow {
  std::int64_t id = 0;
  std::uint16_t embedding_dim = 0;
  RegionMetric embedding_metric = RegionMetric::Cosine;
  std::string model_id;
  bool encrypted = false;
  std::optional<std::uint32_t> rsk_slot;
  std::optional<std::uint64_t> rsk_gen;

  RegionKeyBinding key_binding() const { return {id, encrypted, rsk_slot, rsk_gen}; }
};

// A stored region's embedding_dim and embedding_metric columns.
struct StoredRegionShape {
  std::uint16_t dim = 0;
  RegionMetric metric = RegionMetric::Cosine;
};
MemResult<StoredRegionShape> decode_region_shape(const sql::Value& dim, const sql::Value& metric);
// Columns id, embedding_dim, embedding_metric, model_id, encrypted (the key
// columns stay unset). `cols` holds at least five values.
MemResult<RegionRow> decode_region_head(std::span<const sql::Value> cols);
// The key columns, each decoded on its own: NULL is none.
MemResult<std::optional<std::uint32_t>> decode_rsk_slot(const sql::Value& v);
MemResult<std::optional<std::uint64_t>> decode_rsk_gen(const sql::Value& v);
// Seven columns: the head, rsk_slot, rsk_gen; columns past the seventh are ignored.
MemResult<RegionRow> decode_region_row(std::span<const sql::Value> row);
// `name` is already folded to lower case.
MemResult<std::optional<RegionRow>> select_region_row_by_name(sql::Connection& conn, std::string_view name);

// --- region metadata and the re-embedding mark

enum class ReembedPhase : std::uint8_t { Vectors, Repair };

struct ReembedMark {
  std::string to_model;
  std::uint16_t to_dim = 0;
  std::string to_metric;  // a validated stored metric name
  std::int64_t done_through = 0;
  ReembedPhase phase = ReembedPhase::Vectors;
};

// The metadata JSON text of a region, or none (no row, NULL, another kind).
MemResult<std::optional<std::string>> read_region_metadata(sql::Connection& conn, std::int64_t region_id);
// None is an empty object; anything but one JSON object fails.
MemResult<sql::JsonValue> parse_region_metadata_json(const std::optional<std::string>& text);
MemResult<std::optional<ReembedMark>> parse_reembed_mark(const std::optional<std::string>& metadata,
                                                         std::int64_t region_id);

// --- region key state through the database handle (paths without a handle)

// The live slot record of an encrypted region, or RegionForgotten.
MemResult<database::RegionSlotView> check_region_key_live_db(database::DatabaseCore& db, std::string_view region,
                                                             const RegionKeyBinding& binding);
// The region's atom wrap key, derived from its live region key.
MemResult<crypto::Key32> region_atom_wrap_key_db(database::DatabaseCore& db, std::string_view region,
                                                 const RegionKeyBinding& binding);

// --- region key state of the inventory

// The rsk_slot of every row that decoded, is encrypted and names a slot.
std::vector<std::uint32_t> collect_encrypted_region_slots(std::span<const MemResult<RegionRow>> rows);

// Per slot: its record, or the display text of its read error.
using RegionSlotMap = std::unordered_map<std::uint32_t, std::variant<database::RegionSlotView, std::string>>;

struct RegionKeyBatchNotRead {};
struct RegionKeyBatchStoreMissing {};
struct RegionKeyBatchFailed {
  std::string text;
};
using RegionKeyBatch =
    std::variant<RegionKeyBatchNotRead, RegionKeyBatchStoreMissing, RegionKeyBatchFailed, RegionSlotMap>;

// Pairs requested slots with their results in order; a repeated slot keeps its last result.
RegionSlotMap build_region_slot_map(std::span<const std::uint32_t> slots,
                                    std::span<const core::DbResult<database::RegionSlotView>> results);
// Reads the slots in one batch (no slots: not read).
RegionKeyBatch read_region_key_batch(database::DatabaseCore& db, std::span<const std::uint32_t> slots);
MemResult<database::RegionSlotView> inventory_region_key_state(std::string_view region,
                                                               const RegionKeyBinding& binding,
                                                               const RegionKeyBatch& batch);

// Whether a region slot record holds the live key of that binding.
bool region_slot_matches(const database::RegionSlotView& rec, const RegionKeyBinding& binding) noexcept;

// --- clock

// Wall-clock microseconds since the Unix epoch; 0 before it.
std::int64_t now_micros() noexcept;

}  // namespace quorvel::mem
