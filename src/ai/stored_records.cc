#include "ai/stored_records.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <string>

#include "sql/json/json.h"
#include "sql/values/utf8.h"

namespace quorvel::ai {

namespace {

std::uint64_t load_little_endian(const std::uint8_t* p, std::size_t n) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

// The members of a flat JSONB object read in place: per wanted key, where
// the value of the last member of that name starts (of repeated keys a
// decoded object keeps the last). None where the bytes leave the case in
// which the full decode would read exactly what is found here: a root that
// is not an object filling the bytes, a damaged node, a key or string that
// is not UTF-8, a nested array or object, a non-finite real. Readers then
// decode the whole payload, which reports a fault as every read of it does.
template <std::size_t N>
std::optional<std::array<std::optional<std::size_t>, N>> flat_jsonb_members(
    std::span<const std::uint8_t> bytes, const std::array<std::string_view, N>& keys) {
  auto root = sql::read_jsonb_header(bytes);
  if (!root || root->type != sql::JsonbType::Object || root->node_len() != bytes.size()) return std::nullopt;
  std::array<std::optional<std::size_t>, N> found{};
  for (std::size_t pos = root->header_len; pos < bytes.size();) {
    auto key = sql::read_jsonb_header(bytes.subspan(pos));
    if (!key || key->type != sql::JsonbType::String) return std::nullopt;
    const auto name = bytes.subspan(pos + key->header_len, static_cast<std::size_t>(key->payload_len));
    if (!sql::is_valid_utf8(name)) return std::nullopt;
    pos += static_cast<std::size_t>(key->node_len());
    if (pos >= bytes.size()) return std::nullopt;
    auto value = sql::read_jsonb_header(bytes.subspan(pos));
    if (!value) return std::nullopt;
    const std::uint8_t* payload = bytes.data() + pos + value->header_len;
    switch (value->type) {
      case sql::JsonbType::Array:
      case sql::JsonbType::Object: return std::nullopt;
      case sql::JsonbType::String:
        if (!sql::is_valid_utf8({payload, static_cast<std::size_t>(value->payload_len)})) return std::nullopt;
        break;
      case sql::JsonbType::Real:
        if (!std::isfinite(std::bit_cast<double>(load_little_endian(payload, 8)))) return std::nullopt;
        break;
      default: break;
    }
    for (std::size_t i = 0; i < N; ++i)
      if (std::equal(name.begin(), name.end(), keys[i].begin(), keys[i].end(),
                     [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }))
        found[i] = pos;
    pos += static_cast<std::size_t>(value->node_len());
  }
  return found;
}

// A value node of a flat object read above (its header already checked).
struct JsonbScalar {
  sql::JsonbType type;
  std::span<const std::uint8_t> payload;

  static JsonbScalar at(std::span<const std::uint8_t> bytes, std::size_t pos) {
    const sql::JsonbHeader h = *sql::read_jsonb_header(bytes.subspan(pos));
    return {h.type, bytes.subspan(pos + h.header_len, static_cast<std::size_t>(h.payload_len))};
  }
  std::int64_t integer() const noexcept { return static_cast<std::int64_t>(load_little_endian(payload.data(), 8)); }
  double real() const noexcept { return std::bit_cast<double>(load_little_endian(payload.data(), 8)); }
  std::string_view text() const noexcept { return {reinterpret_cast<const char*>(payload.data()), payload.size()}; }
};

// A member as json_unsigned reads its decimal text: a non-negative integer
// is itself, a real is left to the full decode (none), anything else or a
// missing member reads as no number (an empty inner value).
std::optional<std::optional<std::uint64_t>> jsonb_unsigned(std::span<const std::uint8_t> bytes,
                                                           std::optional<std::size_t> at) {
  if (!at) return std::optional<std::uint64_t>();
  const JsonbScalar v = JsonbScalar::at(bytes, *at);
  if (v.type == sql::JsonbType::Real) return std::nullopt;
  if (v.type != sql::JsonbType::Integer || v.integer() < 0) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(v.integer()));
}

// A string member's text, or none for a missing member or another type.
std::optional<std::string_view> jsonb_text(std::span<const std::uint8_t> bytes, std::optional<std::size_t> at) {
  if (!at) return std::nullopt;
  const JsonbScalar v = JsonbScalar::at(bytes, *at);
  return v.type == sql::JsonbType::String ? std::optional<std::string_view>(v.text()) : std::nullopt;
}

}  // namespace

// The score of a stored JSONB payload read in place, as payload_score reads
// the decoded payload; none outside the flat case.
std::optional<double> jsonb_payload_score(std::span<const std::uint8_t> bytes) {
  static constexpr std::array<std::string_view, 1> kKeys{"score"};
  auto members = flat_jsonb_members(bytes, kKeys);
  if (!members) return std::nullopt;
  if (!(*members)[0]) return 0.0;
  const JsonbScalar v = JsonbScalar::at(bytes, *(*members)[0]);
  if (v.type == sql::JsonbType::Integer) return static_cast<double>(v.integer());
  return v.type == sql::JsonbType::Real ? v.real() : 0.0;
}

// A task from its stored JSONB payload read in place, as decode_task reads
// the decoded payload; none outside the flat case or where decode_task would
// refuse it (so that its message is the one given).
std::optional<Task> jsonb_task(std::span<const std::uint8_t> bytes) {
  static constexpr std::array<std::string_view, 4> kKeys{"description", "status", "attempts", "last_error"};
  auto members = flat_jsonb_members(bytes, kKeys);
  if (!members) return std::nullopt;
  const auto& [description, status, attempts, last_error] = *members;
  if (!description || !status) return std::nullopt;
  const JsonbScalar d = JsonbScalar::at(bytes, *description);
  const JsonbScalar st = JsonbScalar::at(bytes, *status);
  if (d.type != sql::JsonbType::String || st.type != sql::JsonbType::String) return std::nullopt;
  const std::optional<TaskStatus> parsed = task_status_from_text(st.text());
  if (!parsed) return std::nullopt;
  Task task{std::string(d.text()), *parsed, 0, std::nullopt};
  // The count cut to its low 32 bits, as decode_task reads it.
  const auto count = jsonb_unsigned(bytes, attempts);
  if (!count) return std::nullopt;
  task.attempts = static_cast<std::uint32_t>(count->value_or(0));
  if (last_error) {
    const JsonbScalar e = JsonbScalar::at(bytes, *last_error);
    if (e.type == sql::JsonbType::String) task.last_error = std::string(e.text());
  }
  return task;
}

// As decode_audit_payload reads the decoded payload.
std::optional<CoInstantiationCheck> jsonb_audit_check(std::span<const std::uint8_t> bytes) {
  static constexpr std::array<std::string_view, 12> kKeys{
      "version",     "action_id",   "goal_ref",         "self_model_ref", "has_provenance", "constraints_satisfied",
      "verdict",     "drift_count", "drift_bound",      "timestamp_micros", "prev_hash",    "this_hash"};
  auto m = flat_jsonb_members(bytes, kKeys);
  if (!m) return std::nullopt;
  const auto action = jsonb_text(bytes, (*m)[1]);
  const auto verdict_name = jsonb_text(bytes, (*m)[6]);
  if (!action || !verdict_name) return std::nullopt;
  const std::optional<CheckVerdict> verdict = check_verdict_from_name(*verdict_name);
  if (!verdict) return std::nullopt;
  const auto version = jsonb_unsigned(bytes, (*m)[0]);
  const auto goal = jsonb_unsigned(bytes, (*m)[2]);
  const auto self_model = jsonb_unsigned(bytes, (*m)[3]);
  const auto drift_count = jsonb_unsigned(bytes, (*m)[7]);
  const auto drift_bound = jsonb_unsigned(bytes, (*m)[8]);
  const auto timestamp = jsonb_unsigned(bytes, (*m)[9]);
  if (!version || !goal || !*goal || !self_model || !*self_model || !drift_count || !drift_bound || !timestamp)
    return std::nullopt;
  auto flag = [&](std::optional<std::size_t> at) {
    return at && JsonbScalar::at(bytes, *at).type == sql::JsonbType::True;
  };
  auto u32_or_zero = [](std::optional<std::uint64_t> n) {
    return n && *n <= UINT32_MAX ? static_cast<std::uint32_t>(*n) : 0u;
  };
  CoInstantiationCheck c;
  c.version = u32_or_zero(*version);
  c.action_id = std::string(*action);
  c.goal_ref = **goal;
  c.self_model_ref = **self_model;
  c.has_provenance = flag((*m)[4]);
  c.constraints_satisfied = flag((*m)[5]);
  c.verdict = *verdict;
  c.drift_count = u32_or_zero(*drift_count);
  c.drift_bound = u32_or_zero(*drift_bound);
  c.timestamp_micros = timestamp->value_or(0);
  c.prev_hash = std::string(jsonb_text(bytes, (*m)[10]).value_or(""));
  c.this_hash = std::string(jsonb_text(bytes, (*m)[11]).value_or(""));
  return c;
}

}  // namespace quorvel::ai
