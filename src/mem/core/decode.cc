/*
 * Turns stored SQL values into checked C++ values and decides whether a region's key is still
 * usable. Small column decoders feed the region row decoder, and the key checks compare the slot
 * and generation of a binding with the record in the key store. A single region is checked
 * directly; for many, the slots are collected, read as one batch and then judged region by region,
 * with the same matching rule. Malformed data is reported as invalid, while a key that is gone or
 * no longer matches is reported as a forgotten region, so callers can tell damage from erasure.
 */
#include "mem/core/decode.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "crypto/keys.h"
#include "database/database.h"
#include "sql/json/json.h"
#include "sql/session/connection.h"
#include "sql/values/text_render.h"

namespace quorvel::mem {
namespace {

// Returns a bare unexpected, which converts to any MemResult, so decoders of different types can
// share it. `what` brings its own trailing space.
std::unexpected<MemError> got(std::string_view what, const sql::Value& v) {
  return fail_invalid(fmt::format("{}{}", what, v.debug()));
}

std::unexpected<MemError> forgotten(std::string_view region) {
  return mem_fail(MemError::region_forgotten(std::string(region)));
}

// Upper limit for done_through in a re-embed mark, which is parsed unsigned but kept signed:
// 9223372036854775807 passes, one more is refused.
constexpr std::int64_t kMaxGeneration = std::numeric_limits<std::int64_t>::max();

// A JSON number written with decimal digits only (no sign, fraction or exponent).
bool digits_only(std::string_view s) noexcept {
  // Without this test the loop would accept an empty string.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// --- columns

std::string json_reader_message(const sql::SqlError& e) {
  // Callers put their own prefix before this message, so an InvalidValue error contributes its
  // bare field text instead of the full rendering.
  return e.is(sql::SqlError::Kind::InvalidValue) ? e.text_field() : e.text();
}

// Strict, with no conversion: NULL, a real, numeric text and even a Timestamp value are errors
// here.
MemResult<std::int64_t> value_as_i64(const sql::Value& v) {
  if (!v.is(sql::ValueKind::Integer)) return got("expected integer, got ", v);
  return v.as_integer();
}

// Hands out a view, so a caller that keeps the text must copy it, as decode_region_head does with
// the model id.
MemResult<std::string_view> value_as_text(const sql::Value& v) {
  if (!v.is(sql::ValueKind::Text)) return got("expected text, got ", v);
  return v.as_text();
}

MemResult<sql::JsonValue> decode_stored_payload(const sql::Value& v) {
  // SQL NULL becomes JSON null, so callers cannot tell an absent payload from a stored null.
  if (v.is_null()) return sql::JsonValue::null();
  // The stored JSONB itself, read without rendering it as text first.
  const bool binary = v.is(sql::ValueKind::Jsonb);
  if (!binary && !v.is(sql::ValueKind::Text)) return got("stored payload has unexpected type: ", v);
  auto parsed = binary ? sql::decode_jsonb(v.as_bytes()) : sql::parse_json_text(v.as_text());
  if (!parsed)
    return fail_invalid(fmt::format("stored payload is invalid JSON: {}", json_reader_message(parsed.error())));
  return std::move(*parsed);
}

MemResult<std::string> decode_stored_text(const sql::Value& v) {
  // NULL and an empty text give the same result.
  if (v.is_null()) return std::string();
  if (!v.is(sql::ValueKind::Text)) return got("stored text has unexpected type: ", v);
  return std::string(v.as_text());
}

MemResult<float> decode_stored_f32(const sql::Value& v) {
  switch (v.kind()) {
    case sql::ValueKind::Null: return 0.0f;
    // Large integers are rounded to the nearest float: 16777217 becomes 16777216.
    case sql::ValueKind::Integer: return static_cast<float>(v.as_integer());
    case sql::ValueKind::Real: {
      const double d = v.as_real();
      const float f = static_cast<float>(d);
      // Both widths are tested, since 1e39 is finite as a double but exceeds the largest float,
      // about 3.4e38. A tiny value such as 1e-60 passes and becomes zero.
      if (!std::isfinite(d) || !std::isfinite(f))
        return fail_invalid(fmt::format("stored number is outside the finite f32 range: {}", sql::format_real(d)));
      return f;
    }
    default: return got("stored number has unexpected type: ", v);
  }
}

MemResult<std::int64_t> decode_stored_timestamp(const sql::Value& v) {
  // NULL reads as 0 and so looks like the epoch itself; decode_stored_opt_timestamp keeps the two
  // apart.
  if (v.is_null()) return std::int64_t{0};
  if (v.is(sql::ValueKind::Integer) || v.is(sql::ValueKind::Timestamp)) return v.as_integer();
  return got("stored timestamp has unexpected type: ", v);
}

MemResult<std::optional<std::int64_t>> decode_stored_opt_timestamp(const sql::Value& v) {
  if (v.is_null()) return std::optional<std::int64_t>();
  if (v.is(sql::ValueKind::Integer) || v.is(sql::ValueKind::Timestamp)) return std::optional(v.as_integer());
  return got("expected nullable stored timestamp, got ", v);
}

MemResult<bool> decode_stored_bool(const sql::Value& v, std::string_view label) {
  // NULL, 2 or the text "1" is an error and not false, so a damaged `encrypted` column cannot make
  // a region pass for plaintext.
  if (v.is(sql::ValueKind::Integer) && (v.as_integer() == 0 || v.as_integer() == 1)) return v.as_integer() == 1;
  return fail_invalid(fmt::format("stored {} must be INTEGER 0 or 1, got {}", label, v.debug()));
}

// --- regions

std::string_view region_metric_name(RegionMetric m) noexcept {
  switch (m) {
    case RegionMetric::Cosine: return "cosine";
    case RegionMetric::L2: return "l2";
    case RegionMetric::Inner: return "inner";
  }
  // Reached only if `m` holds a value outside the enumerators handled above.
  return "cosine";
}

// The match is exact and case-sensitive, so "L2" is refused. parse_reembed_mark also uses this to
// check a metric name.
MemResult<RegionMetric> parse_region_metric(std::string_view name) {
  if (name == "cosine") return RegionMetric::Cosine;
  if (name == "l2") return RegionMetric::L2;
  if (name == "inner") return RegionMetric::Inner;
  return fail_invalid(fmt::format("unknown stored metric '{}'", name));
}

MemResult<StoredRegionShape> decode_region_shape(const sql::Value& dim, const sql::Value& metric) {
  auto d = value_as_i64(dim);
  if (!d) return std::unexpected(std::move(d.error()));
  // Checked before the cast to 16 bits, where 65536 would turn into 0. A dimension of 0 is
  // accepted here, while a re-embed mark needs at least 1.
  if (*d < 0 || *d > 65535) return fail_invalid("stored embedding_dim out of range");
  auto text = value_as_text(metric);
  if (!text) return std::unexpected(std::move(text.error()));
  auto m = parse_region_metric(*text);
  if (!m) return std::unexpected(std::move(m.error()));
  return StoredRegionShape{static_cast<std::uint16_t>(*d), *m};
}

// Reads cols[0] to cols[4] without a size test, so the caller must supply at least five columns in
// this order: id, dimension, metric, model, encrypted.
MemResult<RegionRow> decode_region_head(std::span<const sql::Value> cols) {
  RegionRow row;
  auto id = value_as_i64(cols[0]);
  if (!id) return std::unexpected(std::move(id.error()));
  // region_slot_matches later compares the id as unsigned, where a negative one would become a
  // huge number.
  if (*id < 0) return fail_invalid(fmt::format("stored region id {} is out of range", *id));
  row.id = *id;
  auto shape = decode_region_shape(cols[1], cols[2]);
  if (!shape) return std::unexpected(std::move(shape.error()));
  row.embedding_dim = shape->dim;
  row.embedding_metric = shape->metric;
  auto model = value_as_text(cols[3]);
  if (!model) return std::unexpected(std::move(model.error()));
  row.model_id = std::string(*model);
  auto encrypted = decode_stored_bool(cols[4], "encrypted");
  if (!encrypted) return std::unexpected(std::move(encrypted.error()));
  row.encrypted = *encrypted;
  return row;
}

MemResult<std::optional<std::uint32_t>> decode_rsk_slot(const sql::Value& v) {
  if (v.is_null()) return std::optional<std::uint32_t>();
  if (!v.is(sql::ValueKind::Integer)) return got("expected integer rsk_slot, got ", v);
  const std::int64_t s = v.as_integer();
  // Slot 4294967295 is the last one accepted; 4294967296 would wrap to 0 in the cast and point at
  // another region's slot.
  if (s < 0 || s > std::int64_t{std::numeric_limits<std::uint32_t>::max()})
    return fail_invalid("rsk_slot out of range");
  return std::optional(static_cast<std::uint32_t>(s));
}

MemResult<std::optional<std::uint64_t>> decode_rsk_gen(const sql::Value& v) {
  if (v.is_null()) return std::optional<std::uint64_t>();
  if (!v.is(sql::ValueKind::Integer)) return got("expected integer key generation, got ", v);
  // The column is signed, so generations use just the non-negative half of the 64-bit range. NULL
  // stays none, which region_slot_matches treats as no match.
  if (v.as_integer() < 0) return fail_invalid("key generation out of range");
  return std::optional(static_cast<std::uint64_t>(v.as_integer()));
}

MemResult<RegionRow> decode_region_row(std::span<const sql::Value> row) {
  // Guards the fixed indexes used from here on; columns beyond the seventh are ignored.
  if (row.size() < 7) return fail_invalid(fmt::format("region row has {} columns, expected 7", row.size()));
  auto out = decode_region_head(row);
  if (!out) return out;
  auto slot = decode_rsk_slot(row[5]);
  if (!slot) return std::unexpected(std::move(slot.error()));
  auto gen = decode_rsk_gen(row[6]);
  if (!gen) return std::unexpected(std::move(gen.error()));
  out->rsk_slot = *slot;
  out->rsk_gen = *gen;
  return out;
}

MemResult<std::optional<RegionRow>> select_region_row_by_name(sql::Connection& conn, std::string_view name) {
  const sql::Value params[] = {sql::Value::text(name)};
  // The column order is a contract with decode_region_row, which reads by position: a column
  // inserted in the middle would shift the later fields.
  auto rows = conn.query(
      "SELECT id, embedding_dim, embedding_metric, model_id, encrypted, rsk_slot, rsk_gen FROM memory_regions "
      "WHERE name = $1",
      params);
  if (!rows) return fail_sql(std::move(rows.error()));
  if (rows->rows.size() == 0) return std::optional<RegionRow>();
  auto row = decode_region_row(rows->rows.row(0));
  if (!row) return std::unexpected(std::move(row.error()));
  return std::optional(std::move(*row));
}

// --- region metadata and the re-embedding mark

MemResult<std::optional<std::string>> read_region_metadata(sql::Connection& conn, std::int64_t region_id) {
  const sql::Value params[] = {sql::Value::integer(region_id)};
  auto rows = conn.query("SELECT CAST(metadata AS TEXT) FROM memory_regions WHERE id = $1", params);
  if (!rows) return fail_sql(std::move(rows.error()));
  // An unknown region gives none, and so does NULL metadata through the kind test below; the
  // caller cannot tell which it was.
  if (rows->rows.size() == 0 || rows->rows.width() == 0) return std::optional<std::string>();
  const sql::Value& v = rows->rows.row(0)[0];
  if (!v.is(sql::ValueKind::Text)) return std::optional<std::string>();
  return std::optional(std::string(v.as_text()));
}

MemResult<sql::JsonValue> parse_region_metadata_json(const std::optional<std::string>& text) {
  // Absent metadata counts as an empty object, so callers can look up keys without a special case.
  if (!text) return sql::JsonValue::object();
  auto parsed = sql::parse_json_text(*text);
  if (!parsed)
    return fail_invalid(
        fmt::format("memory region metadata is malformed JSON: {}", json_reader_message(parsed.error())));
  if (parsed->kind() != sql::JsonValue::Object) return fail_invalid("memory region metadata must be a JSON object");
  return std::move(*parsed);
}

MemResult<std::optional<ReembedMark>> parse_reembed_mark(const std::optional<std::string>& metadata,
                                                         std::int64_t region_id) {
  // The fields are addressed by index below, so the order of this list must match the checks.
  static constexpr std::string_view kKeys[] = {"reembed_to_model", "reembed_to_dim", "reembed_to_metric",
                                                "reembed_done_through", "reembed_phase"};
  if (!metadata) return std::optional<ReembedMark>();
  auto doc = parse_region_metadata_json(metadata);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const sql::JsonObject& obj = doc->as_object();
  // One key of the five is enough to make a mark, and then the whole set must be valid. Metadata
  // holding just "reembed_to_dim": 768 is therefore an error, and it names reembed_to_model, the
  // first key checked.
  bool any = false;
  for (std::string_view k : kKeys) any = any || obj.find(k) != nullptr;
  if (!any) return std::optional<ReembedMark>();

  auto bad = [&](std::string_view key) {
    return fail_invalid(
        fmt::format("memory region {} has an incomplete or invalid re-embed mark ({})", region_id, key));
  };
  // Every field of the mark is read the same strict way: integers as plain
  // digits, since the mark is also compared as text by SQL.
  auto digits = [&](std::string_view key) -> std::optional<std::uint64_t> {
    // The tests run from left to right, so the pointer and the kind are checked before the number
    // text is read. 768 passes, while 768.0 and 7.68e2 are refused although they are equal in
    // value.
    const sql::JsonValue* v = obj.find(key);
    std::uint64_t n = 0;
    if (v == nullptr || v->kind() != sql::JsonValue::Number || !digits_only(v->number_text()) ||
        !sql::json_text_to_u64(v->number_text(), n))
      return std::nullopt;
    return n;
  };

  ReembedMark mark;
  const sql::JsonValue* model = obj.find(kKeys[0]);
  if (model == nullptr || model->kind() != sql::JsonValue::String || model->as_string().empty()) return bad(kKeys[0]);
  mark.to_model = model->as_string();

  const auto dim = digits(kKeys[1]);
  if (!dim || *dim < 1 || *dim > 65535) return bad(kKeys[1]);
  mark.to_dim = static_cast<std::uint16_t>(*dim);

  const sql::JsonValue* metric = obj.find(kKeys[2]);
  // The metric is parsed for validation only; the mark keeps the name as text.
  if (metric == nullptr || metric->kind() != sql::JsonValue::String || !parse_region_metric(metric->as_string()))
    return bad(kKeys[2]);
  mark.to_metric = metric->as_string();

  const auto done = digits(kKeys[3]);
  // The limit makes the cast to a signed integer below lossless.
  if (!done || *done > static_cast<std::uint64_t>(kMaxGeneration)) return bad(kKeys[3]);
  mark.done_through = static_cast<std::int64_t>(*done);

  const sql::JsonValue* phase = obj.find(kKeys[4]);
  if (phase == nullptr || phase->kind() != sql::JsonValue::String) return bad(kKeys[4]);
  if (phase->as_string() == "repair")
    mark.phase = ReembedPhase::Repair;
  else if (phase->as_string() == "vectors")
    mark.phase = ReembedPhase::Vectors;
  else
    return bad(kKeys[4]);
  return std::optional(std::move(mark));
}

// --- region key state

bool region_slot_matches(const database::RegionSlotView& rec, const RegionKeyBinding& binding) noexcept {
  // The generation tells a reused slot from the original: a binding at generation 4 does not match
  // a record at 5, even for the same region id. A binding without a generation fails before it is
  // dereferenced.
  return rec.state == database::SlotState::Live && binding.rsk_gen &&
         rec.region_id == static_cast<std::uint64_t>(binding.region_id) && rec.generation == *binding.rsk_gen;
}

namespace {

bool is_missing_file(const core::DbError& e) noexcept {
  // A NotFound I/O error is the one case that counts as missing; a permission error, for example,
  // stays an ordinary failure.
  const core::IoError* io = e.is(core::DbError::Kind::Io) ? e.io_error() : nullptr;
  return io != nullptr && io->kind == core::IoErrorKind::NotFound;
}

}  // namespace

MemResult<database::RegionSlotView> check_region_key_live_db(database::DatabaseCore& db, std::string_view region,
                                                             const RegionKeyBinding& binding) {
  // A plaintext region is answered with forgotten as well, so callers must branch on encryption
  // before they ask.
  if (!binding.encrypted || !binding.rsk_slot) return forgotten(region);
  auto rec = db.read_region_slot(*binding.rsk_slot);
  if (!rec) {
    // With the store file gone, the key is gone too, hence forgotten. Other read failures stay
    // database errors, so a passing I/O problem is not mistaken for erasure.
    if (is_missing_file(rec.error())) return forgotten(region);
    return fail_db(std::move(rec.error()));
  }
  if (!region_slot_matches(*rec, binding)) return forgotten(region);
  return *rec;
}

MemResult<crypto::Key32> region_atom_wrap_key_db(database::DatabaseCore& db, std::string_view region,
                                                 const RegionKeyBinding& binding) {
  // The slot must prove live and matching before its wrapped key is opened, so a stale binding
  // never gets a key derived from the slot's new owner.
  auto rec = check_region_key_live_db(db, region, binding);
  if (!rec) return std::unexpected(std::move(rec.error()));
  auto region_key = db.unwrap_region_key(rec->wrapped_key);
  if (!region_key) return fail_db(std::move(region_key.error()));
  // The unwrapped region key is a Key32: wiped when it leaves this scope.
  return crypto::derive_atom_wrap_key(region_key->span());
}

std::vector<std::uint32_t> collect_encrypted_region_slots(std::span<const MemResult<RegionRow>> rows) {
  std::vector<std::uint32_t> out;
  // Rows that failed to decode, plaintext regions and regions without a slot are skipped, so
  // positions in the result do not line up with `rows`. Repeated slots are kept.
  for (const auto& r : rows)
    if (r && r->encrypted && r->rsk_slot) out.push_back(*r->rsk_slot);
  return out;
}

RegionSlotMap build_region_slot_map(std::span<const std::uint32_t> slots,
                                    std::span<const core::DbResult<database::RegionSlotView>> results) {
  RegionSlotMap map;
  // Slots and results are paired by position. A slot without a result is left out of the map, and
  // inventory_region_key_state then reports its region as forgotten.
  const std::size_t n = std::min(slots.size(), results.size());
  for (std::size_t i = 0; i < n; ++i) {
    // An error is stored as text under its own slot, so one unreadable record does not spoil the
    // answers for the others.
    if (results[i])
      map.insert_or_assign(slots[i], *results[i]);
    else
      map.insert_or_assign(slots[i], results[i].error().text());
  }
  return map;
}

RegionKeyBatch read_region_key_batch(database::DatabaseCore& db, std::span<const std::uint32_t> slots) {
  // Kept distinct from an empty map: asking about an encrypted region afterwards gives an explicit
  // error instead of forgotten.
  if (slots.empty()) return RegionKeyBatchNotRead{};
  const auto results = db.read_region_slots(slots);
  // A missing side file fails the whole batch, which reaches every slot.
  for (const auto& r : results)
    if (!r && is_missing_file(r.error())) return RegionKeyBatchStoreMissing{};
  return build_region_slot_map(slots, results);
}

MemResult<database::RegionSlotView> inventory_region_key_state(std::string_view region,
                                                               const RegionKeyBinding& binding,
                                                               const RegionKeyBatch& batch) {
  // The `encrypted` flag of the binding is not consulted, so use this for encrypted regions only.
  // The batch must have been read with this region's slot among those requested.
  if (!binding.rsk_slot) return forgotten(region);
  if (std::holds_alternative<RegionKeyBatchStoreMissing>(batch)) return forgotten(region);
  if (const auto* f = std::get_if<RegionKeyBatchFailed>(&batch)) return fail_invalid(f->text);
  if (std::holds_alternative<RegionKeyBatchNotRead>(batch))
    return fail_invalid("region key inventory is unavailable for an encrypted region");
  // The other alternatives have been dealt with above, so std::get finds the map here; with a
  // different one it would throw.
  const auto& map = std::get<RegionSlotMap>(batch);
  const auto it = map.find(*binding.rsk_slot);
  if (it == map.end()) return forgotten(region);
  if (const auto* text = std::get_if<std::string>(&it->second)) return fail_invalid(*text);
  const auto& rec = std::get<database::RegionSlotView>(it->second);
  if (!region_slot_matches(rec, binding)) return forgotten(region);
  return rec;
}

// --- clock

std::int64_t now_micros() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  // A system clock set before 1970 gives 0 and not a negative time. The clock can also be set
  // back, so successive calls may return decreasing values.
  return micros < 0 ? 0 : static_cast<std::int64_t>(micros);
}

}  // namespace quorvel::mem
