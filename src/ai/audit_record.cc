/*
 * Builds, hashes, stores and verifies a chain of audit records in which each record carries the
 * digest of the one before it. A check is filled in first, verdict included, and then stamped,
 * because the digest covers those fields. The payload functions carry a stamped check to JSON and
 * back without testing its hash. Verification later recomputes each digest, compares the links in
 * the order given and looks up the state of the goal and self-model atoms.
 */
#include "ai/audit_record.h"

#include <unordered_set>

#include "ai/json_fields.h"
#include "crypto/blake3.h"
#include "crypto/bytes_le.h"
#include "fmt/format.h"
#include "llm/completion.h"
#include "llm/json_read.h"

namespace quorvel::ai {

namespace {

// Indexed by the numeric value of CheckVerdict, so the order must match the enum. The names are
// also written to payloads, and a renamed one would make stored records fail to decode.
constexpr std::string_view kVerdictNames[] = {"pass", "violation", "drift"};
// The bytes that do not depend on text: 4 for the version, 8 + 8 for the two text lengths, 8 + 8
// for the references, 3 for the flags and verdict, 4 + 4 for the drift numbers and 8 for the
// timestamp. It only sizes the reservation.
constexpr std::size_t kFixedEncodingBytes = 55;

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  std::uint8_t b[4];
  crypto::put_u32(b, v);
  out.insert(out.end(), b, b + 4);
}
void append_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  std::uint8_t b[8];
  crypto::put_u64(b, v);
  out.insert(out.end(), b, b + 8);
}
// The length goes first so that neighbouring fields cannot run into each other. "ab" takes 10
// bytes, and an empty text still takes 8.
void append_text(std::vector<std::uint8_t>& out, std::string_view s) {
  append_u64(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

std::unexpected<BeliefGraphError> malformed(std::string detail) {
  return graph_fail(BeliefGraphError::malformed_payload("audit", std::move(detail)));
}

bool json_flag(const sql::JsonValue& payload, std::string_view key) {
  const sql::JsonValue* v = json_member(payload, key);
  return v != nullptr && v->kind() == sql::JsonValue::Bool && v->as_bool();
}

// A number too large for 32 bits gives 0 and is not truncated, as do missing and unsuitable
// values.
std::uint32_t json_u32_or_zero(const sql::JsonValue& payload, std::string_view key) {
  std::optional<std::uint64_t> n = json_unsigned(json_member(payload, key));
  return n && *n <= UINT32_MAX ? static_cast<std::uint32_t>(*n) : 0;
}

std::string json_text_or_empty(const sql::JsonValue& payload, std::string_view key) {
  const std::string* s = llm::json_string(json_member(payload, key));
  return s != nullptr ? *s : std::string();
}

}  // namespace

// There is no range check, so the value must be one of the three named verdicts.
std::string_view check_verdict_name(CheckVerdict v) noexcept { return kVerdictNames[static_cast<std::size_t>(v)]; }

std::optional<CheckVerdict> check_verdict_from_name(std::string_view name) noexcept {
  // The bound must grow together with kVerdictNames, or a new verdict could be written but not
  // read back.
  for (std::uint8_t i = 0; i < 3; ++i)
    if (kVerdictNames[i] == name) return static_cast<CheckVerdict>(i);
  return std::nullopt;
}

// A violation takes precedence over drift, and the bound itself is still allowed. With a bound of
// 5, a count of 5 passes and 6 is drift, but 6 without provenance is a violation.
CheckVerdict derive_check_verdict(bool has_provenance, bool constraints_satisfied, std::uint32_t drift_count,
                                  std::uint32_t drift_bound) noexcept {
  if (!has_provenance || !constraints_satisfied) return CheckVerdict::Violation;
  return drift_count > drift_bound ? CheckVerdict::Drift : CheckVerdict::Pass;
}

// This layout is the input of the digest. Changing the order, width or set of fields makes stored
// records fail verification. The record's own hash is left out, since it is computed from these
// bytes.
std::vector<std::uint8_t> encode_check_record(const CoInstantiationCheck& c) {
  std::vector<std::uint8_t> out;
  out.reserve(kFixedEncodingBytes + c.action_id.size() + c.prev_hash.size());
  append_u32(out, c.version);
  append_text(out, c.action_id);
  append_u64(out, c.goal_ref);
  append_u64(out, c.self_model_ref);
  out.push_back(c.has_provenance ? 1 : 0);
  out.push_back(c.constraints_satisfied ? 1 : 0);
  // The digest covers the number of the verdict while the payload stores its name, so renumbering
  // the enum would also break existing digests.
  out.push_back(static_cast<std::uint8_t>(c.verdict));
  append_u32(out, c.drift_count);
  append_u32(out, c.drift_bound);
  append_u64(out, c.timestamp_micros);
  append_text(out, c.prev_hash);
  return out;
}

std::string check_record_digest(const CoInstantiationCheck& check) {
  std::vector<std::uint8_t> bytes = encode_check_record(check);
  crypto::Blake3Digest d = crypto::blake3_hash(bytes);
  return llm::lower_hex(d.data(), d.size());
}

// The digest must come last, after the version, time and previous hash are set. Changing any
// encoded field afterwards makes this_hash stale. The first record of a chain needs an empty
// prev_hash.
void stamp_check(CoInstantiationCheck& check, std::string prev_hash, std::uint64_t now_micros) {
  check.version = 1;
  check.timestamp_micros = now_micros;
  check.prev_hash = std::move(prev_hash);
  check.this_hash = check_record_digest(check);
}

// Drift gets the same zero confidence as a violation.
float audit_atom_confidence(CheckVerdict v) noexcept { return v == CheckVerdict::Pass ? 1.0f : 0.0f; }

sql::JsonValue encode_audit_payload(const CoInstantiationCheck& c) {
  sql::JsonObject o;
  o.reserve(12);
  o.put("version", json_u64(c.version));
  o.put("action_id", llm::json_str(c.action_id));
  o.put("goal_ref", json_u64(c.goal_ref));
  o.put("self_model_ref", json_u64(c.self_model_ref));
  o.put("has_provenance", sql::JsonValue::boolean(c.has_provenance));
  o.put("constraints_satisfied", sql::JsonValue::boolean(c.constraints_satisfied));
  o.put("verdict", llm::json_str(check_verdict_name(c.verdict)));
  o.put("drift_count", json_u64(c.drift_count));
  o.put("drift_bound", json_u64(c.drift_bound));
  o.put("timestamp_micros", json_u64(c.timestamp_micros));
  o.put("prev_hash", llm::json_str(c.prev_hash));
  o.put("this_hash", llm::json_str(c.this_hash));
  return sql::JsonValue::object(std::move(o));
}

// The action, both references and the verdict are required, and their absence is an error. Other
// fields fall back to zero, false or empty text; if that differs from what was hashed, the digest
// test in verify_audit_records reports it.
GraphResult<CoInstantiationCheck> decode_audit_payload(const sql::JsonValue& payload) {
  CoInstantiationCheck c;
  // Zero marks a version that is absent or unreadable, as stamp_check writes 1.
  c.version = 0;
  if (const sql::JsonValue* v = json_member(payload, "version"); v != nullptr && v->kind() == sql::JsonValue::Number) {
    std::optional<std::uint64_t> n = llm::parse_plus_decimal(v->number_text());
    if (n && *n <= UINT32_MAX) c.version = static_cast<std::uint32_t>(*n);
  }
  const std::string* action = llm::json_string(json_member(payload, "action_id"));
  if (action == nullptr) return malformed("missing string 'action_id'");
  c.action_id = *action;
  std::optional<std::uint64_t> goal = json_unsigned(json_member(payload, "goal_ref"));
  if (!goal) return malformed("missing integer 'goal_ref'");
  c.goal_ref = *goal;
  std::optional<std::uint64_t> self_model = json_unsigned(json_member(payload, "self_model_ref"));
  if (!self_model) return malformed("missing integer 'self_model_ref'");
  c.self_model_ref = *self_model;
  c.has_provenance = json_flag(payload, "has_provenance");
  c.constraints_satisfied = json_flag(payload, "constraints_satisfied");
  const std::string* verdict = llm::json_string(json_member(payload, "verdict"));
  if (verdict == nullptr) return malformed("missing string 'verdict'");
  std::optional<CheckVerdict> parsed = check_verdict_from_name(*verdict);
  if (!parsed) return malformed(fmt::format("unknown verdict '{}'", *verdict));
  c.verdict = *parsed;
  c.drift_count = json_u32_or_zero(payload, "drift_count");
  c.drift_bound = json_u32_or_zero(payload, "drift_bound");
  c.timestamp_micros = json_unsigned(json_member(payload, "timestamp_micros")).value_or(0);
  c.prev_hash = json_text_or_empty(payload, "prev_hash");
  c.this_hash = json_text_or_empty(payload, "this_hash");
  return c;
}

// Returns each id once, in order of first appearance: records with the pairs (7, 9) and (7, 4)
// give 7, 9, 4. These are the ids that verification looks up in its states.
std::vector<std::uint64_t> audit_anchor_ids(std::span<const AuditRecord> records) {
  std::vector<std::uint64_t> ids;
  std::unordered_set<std::uint64_t> seen;
  for (const AuditRecord& r : records) {
    for (std::uint64_t id : {r.check.goal_ref, r.check.self_model_ref})
      if (seen.insert(id).second) ids.push_back(id);
  }
  return ids;
}

// An id without an entry in the map counts as missing, so the map must cover all anchors of the
// records.
void check_anchor(std::vector<std::pair<std::uint64_t, std::string>>& breaches, std::uint64_t audit_atom,
                  std::string_view role, std::uint64_t anchor, const AnchorStates& states) {
  auto it = states.find(anchor);
  AnchorState s = it == states.end() ? AnchorState::Missing : it->second;
  if (s == AnchorState::Missing)
    breaches.emplace_back(audit_atom, fmt::format("{} anchor {} is missing", role, anchor));
  else if (s == AnchorState::Mutable)
    breaches.emplace_back(audit_atom, fmt::format("{} anchor {} is mutable", role, anchor));
}

// Records must come in chain order, as nothing is sorted here. Breaches are collected without
// stopping at the first, and an empty span is valid with zero checks.
ChainReport verify_audit_records(std::span<const AuditRecord> records, const AnchorStates& states) {
  ChainReport report;
  report.total_checks = records.size();
  for (const AuditRecord& r : records) {
    if (!r.immutable) report.breaches.emplace_back(r.atom_id, std::string(kBreachNotImmutable));
    check_anchor(report.breaches, r.atom_id, "goal", r.check.goal_ref, states);
    check_anchor(report.breaches, r.atom_id, "self-model", r.check.self_model_ref, states);
  }
  // The link test uses the stored hash of the predecessor, not a recomputed
  // one, so one altered record shows as one digest breach and not two.
  std::string expected;
  for (const AuditRecord& r : records) {
    // The expected hash starts empty, so the first record must have no predecessor. If B is
    // dropped from A, B, C, then C still names the hash of B while that of A is expected, and the
    // breach is reported on C.
    if (r.check.prev_hash != expected) report.breaches.emplace_back(r.atom_id, std::string(kBreachPrevHash));
    if (check_record_digest(r.check) != r.check.this_hash)
      report.breaches.emplace_back(r.atom_id, std::string(kBreachThisHash));
    expected = r.check.this_hash;
  }
  report.valid = report.breaches.empty();
  return report;
}

}  // namespace quorvel::ai
