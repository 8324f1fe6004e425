/*
 * Keeps one atomic pointer per optional subsystem and forwards text conversions through the
 * function table behind it. A register call publishes a table; a conversion loads the pointer once
 * into a local, checks the table and the slot it needs, then calls the slot or fails with
 * `Unsupported`. The day-to-timestamp conversion uses no table and is plain checked arithmetic.
 */
#include "sql/values/seams.h"

#include <atomic>
#include <limits>

namespace quorvel::sql {

namespace {
std::atomic<const JsonSeam*> g_json{nullptr};
std::atomic<const FullTextSeam*> g_fts{nullptr};
std::atomic<const DateTimeSeam*> g_datetime{nullptr};

SqlError missing(const char* what) { return SqlError::unsupported(std::string(what) + " support is not available"); }
}  // namespace

// The release store pairs with the acquire load in the getters, so a thread that sees the pointer
// also sees the table contents written before registration.
void register_json_seam(const JsonSeam* seam) noexcept { g_json.store(seam, std::memory_order_release); }
void register_full_text_seam(const FullTextSeam* seam) noexcept { g_fts.store(seam, std::memory_order_release); }
void register_date_time_seam(const DateTimeSeam* seam) noexcept { g_datetime.store(seam, std::memory_order_release); }
const JsonSeam* json_seam() noexcept { return g_json.load(std::memory_order_acquire); }
const FullTextSeam* full_text_seam() noexcept { return g_fts.load(std::memory_order_acquire); }
const DateTimeSeam* date_time_seam() noexcept { return g_datetime.load(std::memory_order_acquire); }

SqlStatus validate_json_text(std::string_view text) {
  const JsonSeam* s = json_seam();
  // A registered table may still leave this slot null, its default, so both are tested, the table
  // first.
  if (s == nullptr || s->validate_json == nullptr) return sql_fail(missing("JSON"));
  // The null cancel argument means this call has no flag to poll.
  return s->validate_json(text, nullptr);
}

SqlResult<Value> text_to_jsonb(std::string_view text) {
  const JsonSeam* s = json_seam();
  if (s == nullptr || s->text_to_jsonb == nullptr) return sql_fail(missing("JSONB"));
  return s->text_to_jsonb(text, nullptr);
}

SqlResult<std::int64_t> parse_time_text(std::string_view text) {
  const DateTimeSeam* s = date_time_seam();
  if (s == nullptr || s->parse_time_text == nullptr) return sql_fail(missing("TIME"));
  return s->parse_time_text(text);
}
SqlResult<std::int32_t> parse_date_text(std::string_view text) {
  const DateTimeSeam* s = date_time_seam();
  if (s == nullptr || s->parse_date_text == nullptr) return sql_fail(missing("DATE"));
  return s->parse_date_text(text);
}
SqlResult<std::int64_t> parse_timestamp_text(std::string_view text) {
  const DateTimeSeam* s = date_time_seam();
  if (s == nullptr || s->parse_timestamp_text == nullptr) return sql_fail(missing("TIMESTAMP"));
  return s->parse_timestamp_text(text);
}
SqlResult<Interval> parse_interval_text(std::string_view text) {
  const DateTimeSeam* s = date_time_seam();
  if (s == nullptr || s->parse_interval_text == nullptr) return sql_fail(missing("INTERVAL"));
  return s->parse_interval_text(text);
}

SqlResult<std::int64_t> date_to_timestamp(std::int32_t days) {
  // The infinities are mapped before multiplying, since as ordinary day numbers both would
  // overflow and be refused.
  if (days == std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int64_t>::min();
  if (days == std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int64_t>::max();
  std::int64_t out;
  // The factor is 24 * 3600 * 1000000 microseconds. Day 1 gives 86400000000; day 106751991 still
  // fits in 64 bits, while 106751992 overflows and fails.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(days), std::int64_t{86400000000}, &out)) {
    return fail_invalid("date out of range for timestamp");
  }
  return out;
}

}  // namespace quorvel::sql
