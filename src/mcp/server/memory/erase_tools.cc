// The tools that attest and erase atoms: verify, forget, evict.
#include <algorithm>
#include <array>
#include <cmath>

#include "ai/tool.h"
#include "fmt/format.h"
#include "mcp/server/memory/conventions.h"
#include "mcp/server/memory/render.h"
#include "mcp/server/memory/tools.h"
#include "mem/erase/evict.h"
#include "mem/erase/forget.h"
#include "mem/erase/verify.h"
#include "sql/json/json.h"

namespace quorvel::mcp {

namespace {

// The list keeps the order given and each name becomes a JSON string. The mem_forget schema uses
// it for the required lists inside its "if" and "then" parts.
JsonValue string_list(std::initializer_list<std::string_view> names) {
  sql::JsonArray a;
  for (std::string_view n : names) a.push_back(json_string(n));
  return JsonValue::array(std::move(a));
}

// Turns the engine's erasure receipt into the reply of mem_forget. The member names here have to
// match the output schema in McpMemForgetTool::definition(), which marks all ten as required, so
// each member is written even when a list is empty or a count is zero. A member added or renamed
// here needs the same change there.
JsonValue receipt_to_json(const mem::ErasureReceipt& r) {
  sql::JsonArray slots;
  slots.reserve(r.slots_erased.size());
  for (const mem::SlotErasure& s : r.slots_erased)
    slots.push_back(json_object({{"slot", json_uint(s.slot)},
                                 {"atomId", json_int(s.atom_id)},
                                 {"oldGen", json_uint(s.old_gen)},
                                 {"newGen", json_uint(s.new_gen)}}));
  // Ids of immutable atoms that were passed over go back to the caller by id, so a forget that
  // erased fewer atoms than were asked for can be told from a complete one.
  sql::JsonArray skipped;
  skipped.reserve(r.immutable_skipped.size());
  for (std::int64_t id : r.immutable_skipped) skipped.push_back(json_int(id));
  return json_object({{"cryptographicErasure", JsonValue::boolean(r.cryptographic_erasure)},
                      {"rowsDeleted", json_uint(r.rows_deleted)},
                      {"erasedCount", json_uint(r.erased_count)},
                      {"slotsErased", JsonValue::array(std::move(slots))},
                      {"immutableSkipped", JsonValue::array(std::move(skipped))},
                      {"algorithm", json_string(r.algorithm)},
                      {"wrappedKeySize", json_uint(r.wrapped_key_size)},
                      {"fsync", JsonValue::boolean(r.fsync)},
                      {"readbackConfirmed", JsonValue::boolean(r.readback_confirmed)},
                      {"scopeCaveat", json_string(r.scope_caveat)}});
}

// ---- mem_evict

constexpr std::array<std::string_view, 6> kPolicies = {"stale",          "lru",          "expired",
                                                       "low_importance", "purge_region", "predicate_match"};
// The fields of each policy, in declared order.
constexpr std::string_view kStaleFields[] = {"older_than_micros"};
constexpr std::string_view kLruFields[] = {"keep_fraction"};
// Declared order matters when fields are absent: decode_evict reports the first one it misses, so
// a low_importance call with neither threshold is told about importance_threshold.
constexpr std::string_view kLowImportanceFields[] = {"importance_threshold", "confidence_threshold"};
constexpr std::string_view kPurgeFields[] = {"confirm_region"};
constexpr std::string_view kPredicateFields[] = {"predicate"};

// The argument is an index into kPolicies, so the case numbers here and in evict_policy depend on
// the order of that array. Inserting or moving a policy name means renumbering both switches.
// Index 2, expired, takes no fields and falls to the default, which gives an empty span.
std::span<const std::string_view> policy_fields(std::size_t policy) {
  switch (policy) {
    case 0: return kStaleFields;
    case 1: return kLruFields;
    case 3: return kLowImportanceFields;
    case 4: return kPurgeFields;
    case 5: return kPredicateFields;
    default: return {};
  }
}

// A field value of the wrong kind: numbers are shown with their value.
McpToolFailure field_type_mismatch(const JsonValue& value, std::string_view expected) {
  // Only numbers get the special wording below; strings, objects and the other kinds use the
  // shared message.
  if (value.kind() != JsonValue::Number) return invalid_type(value, expected);
  std::int64_t i = 0;
  // The integer reading is tried first, so 5 given for a string is reported as integer `5`, while
  // 1.5 fails here and is reported as floating point `1.5` below.
  if (sql::json_text_to_i64(value.number_text(), i))
    return invalid(fmt::format("invalid type: integer `{}`, expected {}", i, expected));
  double d = 0;
  (void)sql::json_text_to_double(value.number_text(), d);
  return invalid(fmt::format("invalid type: floating point `{}`, expected {}", d, expected));
}

// Flat holder for the arguments of whichever policy was named. Only the fields of that policy are
// filled and the others keep their defaults, so a zero here means nothing until policy has been
// looked at. decode_evict returns a value only after each field of the chosen policy was seen,
// which keeps a default from passing for something the caller sent.
struct EvictArgs {
  // Index into kPolicies, which both policy switches use: stale is 0, low_importance is 3 and
  // predicate_match is 5.
  std::size_t policy = 0;
  std::int64_t older_than_micros = 0;
  float keep_fraction = 0;
  float importance_threshold = 0;
  float confidence_threshold = 0;
  std::string confirm_region;
  JsonValue predicate;
};

// Decodes in two stages: the policy tag is read first, because it decides which other members are
// expected, and then the remaining members are walked against that policy's field list. Only kinds
// and number formats are handled here; ranges and the purge confirmation are left to evict_policy.
ToolArg<EvictArgs> decode_evict(const JsonValue& arguments) {
  EvictArgs a;
  const JsonValue* tag = arguments.as_object().find("policy");
  // A missing tag and a tag of the wrong kind are reported apart, and both before any other member
  // is looked at, since no field list can be chosen without the tag.
  if (tag == nullptr) return std::unexpected(missing_field("policy"));
  if (tag->kind() != JsonValue::String) return std::unexpected(invalid_type(*tag, "variant identifier"));
  // The match is exact, so a different letter case counts as an unknown policy.
  const auto* named = std::find(kPolicies.begin(), kPolicies.end(), tag->as_string());
  if (named == kPolicies.end()) {
    // Builds the accepted names for the message as `stale`, `lru` and so on, with the separator
    // left out before the first. The caller's own text goes through a bounded display form, so a
    // very long tag does not come back in full.
    std::string list;
    for (std::string_view p : kPolicies) list += fmt::format("{}`{}`", list.empty() ? "" : ", ", p);
    return std::unexpected(invalid(
        fmt::format("unknown variant `{}`, expected one of {}", ai::bounded_display_text(tag->as_string()), list)));
  }
  // The distance from the start of the array is the policy number: low_importance is the fourth
  // name, so it becomes 3.
  a.policy = static_cast<std::size_t>(named - kPolicies.begin());
  const std::span<const std::string_view> fields = policy_fields(a.policy);
  // The variant's members are walked like any argument record, the tag aside.
  JsonValue rest = arguments;
  // The tag is removed from a copy because arguments is const and because policy is not in the
  // variant's field list that decode_members is given.
  rest.as_object().erase("policy");
  // Records which members were present. The decoded values cannot show this, as a field sent as 0
  // looks the same as one left at its default.
  std::vector<std::string_view> seen;
  // One callback serves all the variants. It can tell fields apart by name alone because no two
  // policies share a field name; a new policy that reused a name with another type would have to
  // look at a.policy as well.
  auto failure = decode_members(rest, fields, [&](std::string_view n, const JsonValue& v) -> std::optional<McpToolFailure> {
    seen.push_back(n);
    if (n == "older_than_micros") return assign(read_safe_integer(v), a.older_than_micros);
    if (n == "keep_fraction" || n == "importance_threshold" || n == "confidence_threshold") {
      // The kind is checked before read_f32 so that a non-number gets the message that names the
      // expected type.
      if (v.kind() != JsonValue::Number) return field_type_mismatch(v, "f32");
      // Picks the float that the name belongs to, so the three float fields share one path for
      // kind check and conversion.
      float& slot = n == "keep_fraction" ? a.keep_fraction
                    : n == "importance_threshold" ? a.importance_threshold
                                                  : a.confidence_threshold;
      return assign(read_f32(v), slot);
    }
    if (n == "confirm_region") {
      if (v.kind() != JsonValue::String) return field_type_mismatch(v, "a string");
      a.confirm_region = v.as_string();
      return std::nullopt;
    }
    // With the present field lists the only name left at this point is predicate. A new field
    // needs its own branch above, or it would be decoded as the predicate.
    if (v.kind() != JsonValue::Object) return field_type_mismatch(v, "a map");
    a.predicate = v;
    return std::nullopt;
  });
  if (failure) return std::unexpected(std::move(*failure));
  // Absent fields are looked for only after the walk, so a field of the wrong type is reported
  // ahead of a missing one. For low_importance with just a confidence_threshold of "x", the type
  // error comes back, not the missing importance_threshold.
  for (std::string_view f : fields)
    if (std::find(seen.begin(), seen.end(), f) == seen.end()) return std::unexpected(missing_field(f));
  return a;
}

// The range checks and the purge gate; then the engine's policy.
ToolArg<mem::EvictionPolicy> evict_policy(const McpToolContext& context, EvictArgs& a) {
  // Relies on decode_evict having set the index and filled that policy's fields. Returning a
  // failure from here stops the call before mem::evict runs.
  switch (a.policy) {
    case 0:
      // Zero and negative ages are refused, which agrees with the minimum of 1 in the advertised
      // schema.
      if (a.older_than_micros < 1) return std::unexpected(invalid("older_than_micros must be positive"));
      return mem::EvictStale{a.older_than_micros};
    case 1:
      // The accepted range is spelled out and then negated, so NaN and infinities fall on the
      // refusing side. A fraction of 1 is accepted and 0 is refused.
      if (!(std::isfinite(a.keep_fraction) && a.keep_fraction > 0.0f && a.keep_fraction <= 1.0f))
        return std::unexpected(invalid("keep_fraction must be finite and greater than 0 through 1"));
      return mem::EvictLru{a.keep_fraction};
    case 2: return mem::EvictExpired{};
    case 3:
      // The two thresholds have different rules: importance only has to be finite, so -3 passes,
      // while confidence has to lie from 0 through 1, so 1.2 is refused.
      if (!std::isfinite(a.importance_threshold) || !std::isfinite(a.confidence_threshold) ||
          a.confidence_threshold < 0.0f || a.confidence_threshold > 1.0f)
        return std::unexpected(
            invalid("thresholds must be finite and confidence_threshold must be between 0 and 1"));
      return mem::EvictLowImportance{a.importance_threshold, a.confidence_threshold};
    case 4:
      // The only eviction policy that goes through the gate. The gate is given the context and the
      // region the caller typed, and a failure from it ends the call with nothing erased.
      if (auto f = check_protected_erasure(context, a.confirm_region,
                                           "purge_region is disabled; restart with --allow-protected-memory-erasure"))
        return std::unexpected(std::move(*f));
      return mem::EvictPurgeRegion{};
    default:
      // Reached for index 5. Calling as_object() is valid because decode_evict accepted nothing
      // but an object for the predicate. An empty predicate is refused here instead of being
      // passed on as a filter without conditions.
      if (a.predicate.as_object().empty()) return std::unexpected(invalid("predicate must contain at least one property"));
      // Moves the predicate out of the arguments, so EvictArgs should not be read again after this
      // function returns a policy.
      return mem::EvictPredicateMatch{std::move(a.predicate)};
  }
}

}  // namespace

// ---- mem_verify

std::string McpMemVerifyTool::name() const { return "mem_verify"; }

// The output schema has to follow what call() returns: one object whose attestations array holds
// an entry for each verdict, in the shape that attestation_schema() describes.
McpToolDescriptor McpMemVerifyTool::definition() const {
  JsonValue input = object_schema(
      json_object({{"ids", atom_id_list_schema(kMaxIdsPerCall, "atom ids to verify")}}),
      {"ids"});
  JsonValue output = object_schema(
      json_object({{"attestations", json_object({{"type", json_string("array")}, {"items", attestation_schema()}})}}),
      {"attestations"});
  return make_descriptor(
      "mem_verify",
      "Verify the integrity of stored atoms by id. Re-reads each atom's sealed bytes from disk and recomputes its "
      "HMAC bound to the atom id, returning a per-atom verdict: authentic | tampered | key_erased | missing | "
      "plaintext_unattested. Proves byte-integrity and origin-binding (the blob belongs to this atom), NOT that the "
      "content is benign.",
      std::move(input), std::move(output), {true, std::nullopt, true, false});
}

// Decodes the id list, has the engine check those atoms in the configured region and returns the
// verdicts in the engine's order. An atom that is tampered with or missing is a verdict inside a
// successful reply; the failure path is for a call that could not be carried out.
ToolResult McpMemVerifyTool::call(const McpToolContext& context, const JsonValue& arguments) const {
  static constexpr std::string_view kMembers[] = {"ids"};
  // Optional so that a call without ids can be told from one whose list was decoded, which lets
  // the missing field be reported by name.
  std::optional<std::vector<std::int64_t>> ids;
  auto failure = decode_members(arguments, kMembers,
                                [&](std::string_view, const JsonValue& v) { return take_id_list(v, ids, true); });
  if (failure) return std::move(*failure);
  if (!ids) return missing_field("ids");
  auto verdicts = mem::verify(*context.engine, context.region, *ids);
  if (!verdicts) return mem_error_to_tool_failure(std::move(verdicts.error()));
  sql::JsonArray list;
  list.reserve(verdicts->size());
  for (const mem::AtomAttestation& a : *verdicts) list.push_back(attestation_json(a));
  return json_object({{"attestations", JsonValue::array(std::move(list))}});
}

// ---- mem_evict

std::string McpMemEvictTool::name() const { return "mem_evict"; }

McpToolDescriptor McpMemEvictTool::definition() const {
  // This is 2^53 - 1, the largest value for which a double holds it and every smaller non-negative
  // integer exactly. Clients that keep JSON numbers as doubles can therefore send the whole
  // advertised range unchanged.
  constexpr std::int64_t kSafe = 9007199254740991;
  // Builds one branch of the oneOf. The policy name is pinned as a const and put first in the
  // required list, and further properties are closed off, so an lru object that also carries
  // older_than_micros does not match.
  auto variant = [](std::string_view policy, JsonMembers fields,
                    std::initializer_list<std::string_view> required) {
    sql::JsonObject properties;
    properties.put("policy", json_object({{"const", json_string(policy)}}));
    for (const JsonMemberArg& f : fields) properties.put(std::string(f.key), std::move(f.value));
    sql::JsonArray req{json_string("policy")};
    for (std::string_view r : required) req.push_back(json_string(r));
    return json_object({{"type", json_string("object")},
                        {"additionalProperties", JsonValue::boolean(false)},
                        {"properties", JsonValue::object(std::move(properties))},
                        {"required", JsonValue::array(std::move(req))}});
  };
  // These branches repeat what kPolicies, the field lists and evict_policy enforce in code. The
  // schema only tells clients the rules, so a changed range or field has to be changed in both
  // places.
  JsonValue variants = JsonValue::array({
      variant("stale", {{"older_than_micros", integer_range_schema(1, kSafe)}}, {"older_than_micros"}),
      variant("lru",
              {{"keep_fraction", json_object({{"type", json_string("number")},
                                              {"exclusiveMinimum", json_int(0)},
                                              {"maximum", json_int(1)}})}},
              {"keep_fraction"}),
      variant("expired", {}, {}),
      variant("low_importance",
              {{"importance_threshold", finite_float_schema()},
               {"confidence_threshold",
                json_object({{"type", json_string("number")}, {"minimum", json_int(0)}, {"maximum", json_int(1)}})}},
              {"importance_threshold", "confidence_threshold"}),
      variant("purge_region",
              {{"confirm_region", with_description(json_object({{"type", json_string("string")}, {"minLength", json_int(1)}}),
                                                   "must exactly equal the configured region")}},
              {"confirm_region"}),
      variant("predicate_match",
              {{"predicate", json_object({{"type", json_string("object")}, {"minProperties", json_int(1)}})}},
              {"predicate"}),
  });
  // Exactly one branch may match under oneOf. That holds because each branch demands a different
  // const for policy.
  JsonValue input = json_object({{"type", json_string("object")}, {"oneOf", std::move(variants)}});
  JsonValue output = object_schema(
      json_object({{"removed", json_object({{"type", json_string("integer")}, {"minimum", json_int(0)}})}}),
      {"removed"});
  return make_descriptor("mem_evict",
                         "Selectively forget atoms in the configured region. On an encrypted region this is "
                         "irreversible cryptographic erasure. `purge_region` also erases immutable atoms and requires "
                         "both a server opt-in and exact region confirmation.",
                         std::move(input), std::move(output), {false, true, false, false});
}

// Runs decoding, then range checks and the purge gate, then the eviction, and stops at the first
// failure. The order keeps a malformed request from reaching the engine. The reply is a bare
// count, unlike the detailed receipt that mem_forget gives.
ToolResult McpMemEvictTool::call(const McpToolContext& context, const JsonValue& arguments) const {
  auto args = decode_evict(arguments);
  if (!args) return std::move(args.error());
  auto policy = evict_policy(context, *args);
  if (!policy) return std::move(policy.error());
  auto removed = mem::evict(*context.engine, context.region, *policy);
  if (!removed) return mem_error_to_tool_failure(std::move(removed.error()));
  return json_object({{"removed", json_uint(*removed)}});
}

// ---- mem_forget

std::string McpMemForgetTool::name() const { return "mem_forget"; }

McpToolDescriptor McpMemForgetTool::definition() const {
  // Used twice: wrapped as nullable for the general case, and plain in the "then" part, where null
  // is no longer accepted.
  const JsonValue nonblank = json_object({{"type", json_string("string")}, {"minLength", json_int(1)}});
  JsonValue input = object_schema(
      json_object(
          {{"ids", atom_id_list_schema(kMaxIdsPerCall, "atom ids to forget")},
           {"force", with_description(typed_schema("boolean"), "also forget immutable atoms (default false)")},
           {"cascade_dependents", with_description(typed_schema("boolean"),
                                                   "also forget the reverse derived_from closure atomically (default "
                                                   "false)")},
           {"confirm_region",
            nullable_schema(with_description(nonblank, "required with force; must equal the configured region"))}}),
      {"ids"});
  // The "if" part needs its required list. A properties rule passes when the property is absent,
  // so without it a call that leaves out force would satisfy the condition and be asked for
  // confirm_region.
  input.as_object().put("if", json_object({{"properties", json_object({{"force", json_object({{"const", JsonValue::boolean(true)}})}})},
                                           {"required", string_list({"force"})}}));
  // Applies only when force is true: confirm_region becomes required and must be a string of at
  // least one character. With force false or left out, it stays optional and may be null.
  input.as_object().put("then", json_object({{"required", string_list({"confirm_region"})},
                                             {"properties", json_object({{"confirm_region", nonblank}})}}));
  // One non-negative integer schema shared by the slot number and both generation numbers.
  const JsonValue generation = json_object({{"type", json_string("integer")}, {"minimum", json_int(0)}});
  JsonValue slot = object_schema(
      json_object({{"slot", generation}, {"atomId", atom_id_schema()}, {"oldGen", generation}, {"newGen", generation}}),
      {"slot", "atomId", "oldGen", "newGen"});
  // Mirrors receipt_to_json member for member, both in the properties and in the required list
  // below.
  JsonValue output = object_schema(
      json_object({{"cryptographicErasure", typed_schema("boolean")},
                   {"rowsDeleted", typed_schema("integer")},
                   {"erasedCount", typed_schema("integer")},
                   {"slotsErased", json_object({{"type", json_string("array")}, {"items", std::move(slot)}})},
                   {"immutableSkipped", json_object({{"type", json_string("array")}, {"items", atom_id_schema()}})},
                   {"algorithm", typed_schema("string")},
                   {"wrappedKeySize", typed_schema("integer")},
                   {"fsync", typed_schema("boolean")},
                   {"readbackConfirmed", typed_schema("boolean")},
                   {"scopeCaveat", typed_schema("string")}}),
      {"cryptographicErasure", "rowsDeleted", "erasedCount", "slotsErased", "immutableSkipped", "algorithm",
       "wrappedKeySize", "fsync", "readbackConfirmed", "scopeCaveat"});
  return make_descriptor(
      "mem_forget",
      "Forget specific atoms by id and return a verifiable erasure receipt. On an encrypted region this is "
      "irreversible cryptographic erasure (each atom's key is destroyed); on a plaintext region it is a logical "
      "delete (the receipt's cryptographicErasure is false). `cascade_dependents` also forgets every region-local "
      "atom derived from a target; an immutable atom anywhere in that closure refuses the whole cascade unless "
      "`force` is set. Without a cascade, immutable targets are skipped. `force` requires a server opt-in and exact "
      "region confirmation.",
      std::move(input), std::move(output), {false, true, true, false});
}

// Decodes all members, applies the gate if force was asked for, then erases and returns the
// receipt. Nothing is erased unless each earlier step passed.
ToolResult McpMemForgetTool::call(const McpToolContext& context, const JsonValue& arguments) const {
  static constexpr std::string_view kMembers[] = {"ids", "force", "cascade_dependents", "confirm_region"};
  std::optional<std::vector<std::int64_t>> ids;
  // Both switches start as false, which is the default that the tool's schema promises for a call
  // that leaves them out.
  bool force = false;
  bool cascade = false;
  // Decoded in any case but consulted only when force is set; without force, a region that does
  // not match changes nothing.
  std::optional<std::string> confirm_region;
  auto failure = decode_members(arguments, kMembers, [&](std::string_view n, const JsonValue& v) {
    if (n == "force") return assign(read_bool(v), force);
    if (n == "cascade_dependents") return assign(read_bool(v), cascade);
    if (n == "confirm_region") return assign(read_optional_string(v), confirm_region);
    // "ids" comes last in bytewise order, so checking it here still checks
    // it after every other member decoded.
    return take_id_list(v, ids, true);
  });
  if (failure) return std::move(*failure);
  if (!ids) return missing_field("ids");
  // The ids are checked before the gate, so a bad list reports itself first.
  if (force)
    if (auto f = check_protected_erasure(context, confirm_region,
                                         "force is disabled; restart with --allow-protected-memory-erasure"))
      return std::move(*f);
  // The two engine calls take the same arguments and give the same kind of receipt, so error
  // handling and conversion are shared. The force flag goes to the engine as well, because the
  // engine is what skips immutable atoms or refuses the cascade.
  auto receipt = cascade ? mem::forget_cascade(*context.engine, context.region, *ids, force)
                         : mem::forget(*context.engine, context.region, *ids, force);
  if (!receipt) return mem_error_to_tool_failure(std::move(receipt.error()));
  return receipt_to_json(*receipt);
}

}  // namespace quorvel::mcp
