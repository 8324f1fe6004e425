#pragma once
// Co-instantiation checks as audit records: the canonical byte encoding and
// digest that chain them, their JSON payload, and the verification of a chain
// of records read back in atom-id order.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ai/errors.h"
#include "sql/json/json_value.h"

namespace quorvel::ai {

// Stored codes 0, 1, 2; texts "pass", "violation", "drift".
enum class CheckVerdict : std::uint8_t { Pass = 0, Violation = 1, Drift = 2 };
std::string_view check_verdict_name(CheckVerdict v) noexcept;
std::optional<CheckVerdict> check_verdict_from_name(std::string_view name) noexcept;

struct CoInstantiationCheck {
  std::uint32_t version = 1;
  std::string action_id;
  std::uint64_t goal_ref = 0;
  std::uint64_t self_model_ref = 0;
  bool has_provenance = false;
  bool constraints_satisfied = false;
  CheckVerdict verdict = CheckVerdict::Violation;
  std::uint32_t drift_count = 0;
  std::uint32_t drift_bound = 0;
  std::uint64_t timestamp_micros = 0;
  std::string prev_hash;
  std::string this_hash;
  friend bool operator==(const CoInstantiationCheck&, const CoInstantiationCheck&) = default;
};

// Violation unless anchored and within constraints; else Drift beyond the
// bound; else Pass.
CheckVerdict derive_check_verdict(bool has_provenance, bool constraints_satisfied, std::uint32_t drift_count,
                                  std::uint32_t drift_bound) noexcept;

// Fields in order, little-endian, lengths as 8 bytes, `this_hash` left out:
// 55 bytes plus the action id and the previous hash.
std::vector<std::uint8_t> encode_check_record(const CoInstantiationCheck& check);
// BLAKE3 (plain mode) of the encoding, 64 lowercase hex characters.
std::string check_record_digest(const CoInstantiationCheck& check);

// Version 1, the given time and previous hash, and its own digest.
void stamp_check(CoInstantiationCheck& check, std::string prev_hash, std::uint64_t now_micros);

// The audit atom's confidence: 1.0 for a pass, 0.0 otherwise.
float audit_atom_confidence(CheckVerdict v) noexcept;

sql::JsonValue encode_audit_payload(const CoInstantiationCheck& check);
// Lenient where a field has a fallback, strict (MalformedPayload, kind
// "audit") for the action id, both anchors and the verdict.
GraphResult<CoInstantiationCheck> decode_audit_payload(const sql::JsonValue& payload);

enum class AnchorState : std::uint8_t { Immutable, Mutable, Missing };

struct ChainReport {
  bool valid = true;
  std::uint64_t total_checks = 0;
  std::vector<std::pair<std::uint64_t, std::string>> breaches;
  friend bool operator==(const ChainReport&, const ChainReport&) = default;
};

// One audit atom as read back: its id, whether it is immutable, its record.
struct AuditRecord {
  std::uint64_t atom_id = 0;
  bool immutable = true;
  CoInstantiationCheck check;
};

// Breach reasons.
inline constexpr std::string_view kBreachNotImmutable = "audit atom is not immutable";
inline constexpr std::string_view kBreachPrevHash = "prev_hash does not link to predecessor";
inline constexpr std::string_view kBreachThisHash = "this_hash does not match recomputed hash";

// Anchor states by atom id; an id without an entry counts as missing.
using AnchorStates = std::unordered_map<std::uint64_t, AnchorState>;

// The distinct anchor ids of the records, in record order, goal before
// self-model: the order in which they are looked up once each.
std::vector<std::uint64_t> audit_anchor_ids(std::span<const AuditRecord> records);

// Adds "{role} anchor {id} is missing" or "... is mutable" for the audit atom.
void check_anchor(std::vector<std::pair<std::uint64_t, std::string>>& breaches, std::uint64_t audit_atom,
                  std::string_view role, std::uint64_t anchor, const AnchorStates& states);

// Immutability and anchor breaches of every record first, then the chain
// walk's link and digest breaches, each group in record order.
ChainReport verify_audit_records(std::span<const AuditRecord> records, const AnchorStates& states);

}  // namespace quorvel::ai
