/*
 * Stores the progress of a re-embedding migration in the metadata JSON of a memory_regions row.
 * The forward steps read the current metadata, change the mark's keys in the parsed object and
 * write the whole text back, so a change made to the row between that read and the write would be
 * overwritten. The two restores instead put back a metadata text the caller saved earlier, and run
 * as recovery statements. The stored spelling of each key and value matters, because the guarded
 * restore compares them as text in SQL.
 */
#include "mem/core/reembed_mark.h"

#include <fmt/format.h>

#include "mem/core/new_atom.h"
#include "mem/core/statement.h"
#include "sql/session/connection.h"

namespace quorvel::mem {

namespace {

// The keys clear_reembed_mark erases. They must match those set in metadata_with_reembed_mark and
// tested in restore_metadata_if_mark_unchanged; a key added only there would survive a clear.
constexpr std::string_view kMarkKeys[] = {"reembed_to_model", "reembed_to_dim", "reembed_to_metric",
                                          "reembed_done_through", "reembed_phase"};

// These words are stored in the region's metadata and compared in SQL, so changing one would stop
// marks already written from matching.
std::string_view phase_text(ReembedPhase p) { return p == ReembedPhase::Vectors ? "vectors" : "repair"; }

// Absent metadata is bound as SQL NULL, not as an empty string, so a region that had none gets
// exactly that back.
sql::Value metadata_value(const std::optional<std::string>& text) {
  return text ? sql::Value::text(*text) : sql::Value::null();
}

// Reports only whether the statement ran. The result is dropped, so a caller cannot tell from
// success that a row was updated.
MemStatus recovery_update(sql::Connection& conn, std::string_view sql, std::span<const sql::Value> params) {
  auto r = conn.execute_recovery_statement(sql, params);
  if (!r) return fail_sql(std::move(r.error()));
  return {};
}

}  // namespace

MemResult<std::optional<ReembedMark>> read_reembed_mark(sql::Connection& conn, std::int64_t region_id) {
  auto metadata = read_region_metadata(conn, region_id);
  if (!metadata) return mem_fail(std::move(metadata.error()));
  return parse_reembed_mark(*metadata, region_id);
}

// Works on the text alone and touches no row, which lets record_reembed_provenance put the result
// in the same UPDATE as the model columns.
MemResult<std::string> metadata_with_reembed_mark(const std::optional<std::string>& metadata,
                                                  const ReembedMark& mark) {
  auto object = parse_region_metadata_json(metadata);
  if (!object) return mem_fail(std::move(object.error()));
  sql::JsonObject& o = object->as_object();
  o.put("reembed_to_model", sql::JsonValue::string(mark.to_model));
  o.put("reembed_to_dim", sql::JsonValue::number(std::to_string(mark.to_dim)));
  o.put("reembed_to_metric", sql::JsonValue::string(mark.to_metric));
  o.put("reembed_done_through", sql::JsonValue::number(std::to_string(mark.done_through)));
  o.put("reembed_phase", sql::JsonValue::string(std::string(phase_text(mark.phase))));
  return compact_json(*object);
}

MemStatus write_reembed_mark(sql::Connection& conn, std::int64_t region_id, const ReembedMark& mark) {
  auto metadata = read_region_metadata(conn, region_id);
  if (!metadata) return mem_fail(std::move(metadata.error()));
  auto text = metadata_with_reembed_mark(*metadata, mark);
  if (!text) return mem_fail(std::move(text.error()));
  const sql::Value params[] = {sql::Value::text(*text), sql::Value::integer(region_id)};
  if (auto r = execute(conn, "UPDATE memory_regions SET metadata = $1 WHERE id = $2", params); !r)
    return mem_fail(std::move(r.error()));
  return {};
}

MemStatus record_reembed_provenance(sql::Connection& conn, std::int64_t region_id, const ReembedMark& mark) {
  ReembedMark repair = mark;
  repair.phase = ReembedPhase::Repair;
  // Progress restarts for the new phase: a mark at phase Vectors with done_through 5000 is stored
  // as "repair" with 0. The caller's own mark is not changed, so it no longer equals the stored
  // one and would not match as `expected` in a later guarded restore.
  repair.done_through = 0;
  auto metadata = read_region_metadata(conn, region_id);
  if (!metadata) return mem_fail(std::move(metadata.error()));
  auto text = metadata_with_reembed_mark(*metadata, repair);
  if (!text) return mem_fail(std::move(text.error()));
  const sql::Value params[] = {sql::Value::text(repair.to_model), sql::Value::integer(repair.to_dim),
                               sql::Value::text(repair.to_metric), sql::Value::text(*text),
                               sql::Value::integer(region_id)};
  // Model columns and mark change together. As two statements, a failure in between could leave
  // the region naming the target model while its mark still says "vectors", or the reverse.
  if (auto r = execute(conn,
                       "UPDATE memory_regions SET model_id = $1, embedding_dim = $2, embedding_metric = $3, metadata "
                       "= $4 WHERE id = $5",
                       params);
      !r)
    return mem_fail(std::move(r.error()));
  return {};
}

MemStatus restore_metadata_if_mark_unchanged(sql::Connection& conn, std::int64_t region_id,
                                             const ReembedMark& expected, const std::optional<std::string>& prior) {
  // The ->> operator yields text, so the numbers are bound as text too: a to_dim stored as the
  // JSON number 768 compares as '768'. If a key is missing, its comparison gives NULL and the row
  // is left alone. A mark that has moved on likewise matches nothing, and the call still succeeds.
  const sql::Value params[] = {metadata_value(prior),
                               sql::Value::integer(region_id),
                               sql::Value::text(expected.to_model),
                               sql::Value::text(std::to_string(expected.to_dim)),
                               sql::Value::text(expected.to_metric),
                               sql::Value::text(std::to_string(expected.done_through)),
                               sql::Value::text(phase_text(expected.phase))};
  return recovery_update(conn,
                         "UPDATE memory_regions SET metadata = $1 WHERE id = $2 AND metadata ->> 'reembed_to_model' = "
                         "$3 AND metadata ->> 'reembed_to_dim' = $4 AND metadata ->> 'reembed_to_metric' = $5 AND "
                         "metadata ->> 'reembed_done_through' = $6 AND metadata ->> 'reembed_phase' = $7",
                         params);
}

// Compares nothing first: whatever the metadata holds now, including a newer mark or an owner's
// change since `prior` was read, is overwritten.
MemStatus restore_region_metadata(sql::Connection& conn, std::int64_t region_id,
                                  const std::optional<std::string>& prior) {
  const sql::Value params[] = {metadata_value(prior), sql::Value::integer(region_id)};
  return recovery_update(conn, "UPDATE memory_regions SET metadata = $1 WHERE id = $2", params);
}

MemStatus clear_reembed_mark(sql::Connection& conn, std::int64_t region_id) {
  auto metadata = read_region_metadata(conn, region_id);
  if (!metadata) return mem_fail(std::move(metadata.error()));
  auto object = parse_region_metadata_json(*metadata);
  if (!object) return mem_fail(std::move(object.error()));
  for (std::string_view key : kMarkKeys) object->as_object().erase(key);
  // A region whose metadata was NULL before the migration holds only the mark's keys, so it
  // returns to NULL here rather than to an empty object. With another key such as {"owner":"a"}
  // the rest is written back below.
  if (object->as_object().empty()) {
    const sql::Value id = sql::Value::integer(region_id);
    if (auto r = execute(conn, "UPDATE memory_regions SET metadata = NULL WHERE id = $1", std::span(&id, 1)); !r)
      return mem_fail(std::move(r.error()));
    return {};
  }
  const sql::Value params[] = {sql::Value::text(compact_json(*object)), sql::Value::integer(region_id)};
  if (auto r = execute(conn, "UPDATE memory_regions SET metadata = $1 WHERE id = $2", params); !r)
    return mem_fail(std::move(r.error()));
  return {};
}

// Compares the same five fields as the SQL guard in restore_metadata_if_mark_unchanged; a field
// added to the mark has to be added in both places.
bool reembed_marks_equal(const ReembedMark& a, const ReembedMark& b) noexcept {
  return a.to_dim == b.to_dim && a.done_through == b.done_through && a.to_model == b.to_model &&
         a.to_metric == b.to_metric && a.phase == b.phase;
}

}  // namespace quorvel::mem
