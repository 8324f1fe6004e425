// Shared rules of the memory tools.
#include "mcp/server/memory/conventions.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "ai/tool.h"
#include "fmt/format.h"
#include "mcp/protocol.h"
#include "sql/json/json.h"
#include "sql/values/casts.h"

namespace quorvel::mcp {

namespace {

// Turns the JSON arguments of the memory tools into checked C++ values and builds the schemas that
// describe them. Small readers each decode one value or return a failure; decode_members and
// decode_atom_args drive such readers over an object's members, and the check functions then apply
// rules on the decoded values. For an atom the path is decode_atom_args, then
// atom_args_to_new_atom, which runs check_atom_args itself. Schema bounds and decoder limits are
// written separately, so a change to one usually needs the other.
constexpr std::int64_t kMaxSafeInt = 9007199254740991;

std::string backticked_list(std::span<const std::string_view> names) {
  std::string s;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) s += ", ";
    s += fmt::format("`{}`", names[i]);
  }
  return s;
}

// Members in bytewise order of names: the object already keeps them so.
template <class F>
std::optional<McpToolFailure> walk(const sql::JsonObject& o, F&& f) {
  for (const auto& m : o)
    if (auto failure = f(std::string_view(m.first), m.second)) return failure;
  return std::nullopt;
}

// Counts code points by skipping continuation bytes (10xxxxxx): "é" is two bytes, C3 A9, but only
// C3 counts.
std::size_t utf8_chars(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

McpToolFailure mem_error_to_tool_failure(mem::MemError error) {
  using K = mem::MemError::Kind;
  // The text is taken once, before the switch, so that each branch can move it into its failure.
  std::string text = error.text();
  switch (error.kind()) {
    case K::Database: {
      // db_error() is dereferenced without a null test, which relies on the Database kind carrying
      // a storage error.
      const auto k = error.db_error()->kind();
      if (k == core::DbError::Kind::Interrupted || k == core::DbError::Kind::RegionInUse ||
          k == core::DbError::Kind::AtomInUse)
        return McpToolFailure::refused(std::move(text));
      return McpToolFailure::internal(std::move(text));
    }
    case K::Sql:
      // A cancellation that SQL work observed is the request's cancellation,
      // as the storage layer's own is: no internal failure to log.
      if (const sql::SqlError* sql = error.sql_error(); sql != nullptr && sql->is_interrupted())
        return McpToolFailure::refused(sql->storage_error()->text());
      return McpToolFailure::internal(std::move(text));
    case K::Embedding:
    case K::Io:
    case K::Invalid: return McpToolFailure::internal(std::move(text));
    // A kind not named above ends up Refused, so a new engine kind that means an internal fault
    // needs its own case.
    default: return McpToolFailure::refused(std::move(text));
  }
}

std::string describe_json_value(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Null: return "null";
    case JsonValue::Bool: return fmt::format("boolean `{}`", v.as_bool() ? "true" : "false");
    case JsonValue::Number: return "number";
    case JsonValue::Array: return "sequence";
    case JsonValue::Object: return "map";
    case JsonValue::String: break;
  }
  // Only the String case breaks out of the switch, so as_string() is reached for strings alone;
  // the quoted text is bounded so that a long argument does not fill the message.
  return "string " + ai::bounded_quoted(v.as_string());
}

McpToolFailure invalid_type(const JsonValue& value, std::string_view expected) {
  return invalid(fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected));
}

// The wording depends on how many names are declared: none, one, two joined by "or", or a
// comma-separated list from three on, such as "expected one of `a`, `b`, `c`".
McpToolFailure unknown_field(std::string_view given, std::span<const std::string_view> declared) {
  const std::string name = ai::bounded_display_text(given);
  if (declared.empty()) return invalid(fmt::format("unknown field `{}`, there are no fields", name));
  if (declared.size() == 1) return invalid(fmt::format("unknown field `{}`, expected `{}`", name, declared[0]));
  if (declared.size() == 2)
    return invalid(fmt::format("unknown field `{}`, expected `{}` or `{}`", name, declared[0], declared[1]));
  return invalid(fmt::format("unknown field `{}`, expected one of {}", name, backticked_list(declared)));
}

McpToolFailure missing_field(std::string_view name) { return invalid(fmt::format("missing field `{}`", name)); }

std::optional<McpToolFailure> decode_members(
    const JsonValue& arguments, std::span<const std::string_view> declared,
    const std::function<std::optional<McpToolFailure>(std::string_view, const JsonValue&)>& read) {
  // Because the walk follows name order and not the order in the request, {"b": bad, "a": bad}
  // reports `a`.
  return walk(arguments.as_object(), [&](std::string_view name, const JsonValue& value) {
    // The explicit std::optional gives both returns of the lambda one type; without it the deduced
    // return types would conflict.
    if (std::find(declared.begin(), declared.end(), name) == declared.end()) return std::optional(unknown_field(name, declared));
    return read(name, value);
  });
}

ToolArg<std::int64_t> read_safe_integer(const JsonValue& value, std::string_view not_integer) {
  if (value.kind() != JsonValue::Number) return std::unexpected(invalid_type(value, "a JSON number"));
  const std::string& text = value.number_text();
  // The integer reading comes first because it is exact. Text it does not take is tried as a
  // double, where 1e3 is integral and gives 1000, while 1.5 differs from its truncation and fails.
  std::int64_t i = 0;
  if (sql::json_text_to_i64(text, i)) {
    if (i < -kMaxSafeInt || i > kMaxSafeInt) return std::unexpected(invalid(std::string(not_integer)));
    return i;
  }
  double d = 0;
  if (!sql::json_text_to_double(text, d) || !std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > kMaxSafeInteger)
    return std::unexpected(invalid(std::string(not_integer)));
  return static_cast<std::int64_t>(d);
}

ToolArg<std::optional<std::int64_t>> read_optional_safe_integer(const JsonValue& value) {
  // Null is a success holding an empty optional, so callers can tell "no value" from a decoding
  // failure.
  if (value.is_null()) return std::optional<std::int64_t>();
  auto i = read_safe_integer(value, "expected an integer or null");
  if (!i) return std::unexpected(std::move(i.error()));
  return std::optional<std::int64_t>(*i);
}

ToolArg<std::uint32_t> read_u32(const JsonValue& value) {
  auto i = read_safe_integer(value);
  if (!i) return std::unexpected(std::move(i.error()));
  // The comparison is made in 64 bits, before the narrowing cast: 4294967295 passes, while
  // 4294967296 would otherwise wrap to 0. A fraction such as 1.5 has already failed above with the
  // integer message.
  if (*i < 0 || *i > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
    return std::unexpected(invalid("integer is out of u32 range"));
  return static_cast<std::uint32_t>(*i);
}

ToolArg<float> read_f32(const JsonValue& value) {
  if (value.kind() != JsonValue::Number) return std::unexpected(invalid_type(value, "f32"));
  const std::string& text = value.number_text();
  float f = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
  // from_chars reports the same code for too large and too small and leaves f unchanged, so the
  // text is read again as a double to tell them apart: 1e39 is above 1 and becomes infinity, 1e-50
  // becomes 0. The sign comes from the text, which keeps negative zero. Infinity counts as decoded
  // here; check_atom_args is what rejects it for atoms.
  if (ec == std::errc::result_out_of_range) {
    // Beyond the float range in one direction or the other.
    double d = 0;
    (void)sql::json_text_to_double(text, d);
    const bool negative = !text.empty() && text[0] == '-';
    if (std::fabs(d) > 1.0) return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    return negative ? -0.0f : 0.0f;
  }
  if (ec != std::errc()) return std::unexpected(invalid_type(value, "f32"));
  return f;
}

ToolArg<bool> read_bool(const JsonValue& value) {
  if (value.kind() != JsonValue::Bool) return std::unexpected(invalid_type(value, "a boolean"));
  return value.as_bool();
}

ToolArg<std::string> read_string(const JsonValue& value) {
  if (value.kind() != JsonValue::String) return std::unexpected(invalid_type(value, "a string"));
  return value.as_string();
}

ToolArg<std::vector<std::int64_t>> read_safe_integer_list(const JsonValue& value) {
  if (value.kind() != JsonValue::Array) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::int64_t> ids;
  ids.reserve(value.as_array().size());
  for (const JsonValue& e : value.as_array()) {
    // The first bad element ends the reading, and its failure does not say which position it had.
    auto id = read_safe_integer(e);
    if (!id) return std::unexpected(std::move(id.error()));
    ids.push_back(*id);
  }
  return ids;
}

ToolArg<std::vector<std::int64_t>> read_id_list(const JsonValue& value) {
  auto ids = read_safe_integer_list(value);
  if (!ids) return ids;
  // The list rules run only once every element has decoded, so [0, "x"] fails for the string and
  // not for the zero.
  if (auto failure = check_atom_id_list(*ids)) return std::unexpected(std::move(*failure));
  return ids;
}

std::optional<McpToolFailure> take_id_list(const JsonValue& value, std::optional<std::vector<std::int64_t>>& out,
                                           bool checked) {
  auto ids = checked ? read_id_list(value) : read_safe_integer_list(value);
  if (!ids) return std::move(ids.error());
  // `out` is assigned only on success; after a failure it keeps what it held before.
  out = std::move(*ids);
  return std::nullopt;
}

ToolArg<std::vector<std::string>> read_string_list(const JsonValue& value) {
  if (value.kind() != JsonValue::Array) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.as_array().size());
  for (const JsonValue& e : value.as_array()) {
    auto s = read_string(e);
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

ToolArg<std::optional<JsonValue>> read_optional_object(const JsonValue& value) {
  if (value.is_null()) return std::optional<JsonValue>();
  if (value.kind() != JsonValue::Object) return std::unexpected(invalid_type(value, "a map"));
  return std::optional<JsonValue>(value);
}

ToolArg<std::optional<std::string>> read_optional_string(const JsonValue& value) {
  if (value.is_null()) return std::optional<std::string>();
  auto s = read_string(value);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string>(std::move(*s));
}

// Meant for a length already known to be wrong: an equal length would also get the "fewer
// elements" message. With two fields, length 1 names the record and length 3 does not.
McpToolFailure invalid_length(std::size_t length, std::string_view record, std::size_t fields) {
  if (length < fields)
    return invalid(fmt::format("invalid length {}, expected struct {} with {} elements", length, record, fields));
  return invalid(fmt::format("invalid length {}, expected fewer elements in array", length));
}

std::optional<McpToolFailure> check_atom_id_list(std::span<const std::int64_t> ids) {
  if (ids.empty()) return invalid("ids must not be empty");
  // The size limit comes before the scans and the hash set, so an oversized list costs no per-id
  // work.
  if (ids.size() > kMaxIdsPerCall) return invalid(fmt::format("ids must contain at most {} entries", kMaxIdsPerCall));
  if (std::any_of(ids.begin(), ids.end(), [](std::int64_t id) { return id < 1; }))
    return invalid("atom ids must be positive integers");
  std::unordered_set<std::int64_t> seen;
  seen.reserve(ids.size());
  for (std::int64_t id : ids)
    if (!seen.insert(id).second) return invalid("atom ids must not contain duplicates");
  return std::nullopt;
}

ToolArg<mem::EdgeKind> read_edge_kind_name(const std::string& name) {
  auto kind = mem::parse_edge_kind(name);
  // The parser's own error is dropped, and the name is bounded before it is quoted back.
  if (!kind) return std::unexpected(invalid(fmt::format("unknown edge kind '{}'", ai::bounded_display_text(name))));
  return *kind;
}

JsonValue typed_schema(std::string_view type) { return json_object({{"type", json_string(type)}}); }

JsonValue integer_range_schema(std::int64_t min, std::int64_t max) {
  return json_object({{"type", json_string("integer")}, {"minimum", json_int(min)}, {"maximum", json_int(max)}});
}

JsonValue with_description(JsonValue schema, std::string_view description) {
  // The schema is a by-value copy, so the caller's object stays as it was unless moved in. It must
  // be a JSON object, since the member is put straight into it.
  schema.as_object().put("description", json_string(description));
  return schema;
}

// The bounds mirror the decoder: check_atom_id_list refuses ids below 1, and read_safe_integer
// refuses those above the maximum.
JsonValue atom_id_schema() {
  return json_object({{"type", json_string("integer")},
                      {"minimum", json_int(1)},
                      {"maximum", json_int(kMaxSafeInt)}});
}

// The item count and uniqueness limits describe what check_atom_id_list enforces, but `max_items`
// is the caller's while that check uses kMaxIdsPerCall; a smaller maximum needs its own check in
// the tool.
JsonValue atom_id_list_schema(std::size_t max_items, std::string_view description) {
  return with_description(json_object({{"type", json_string("array")},
                                       {"minItems", json_int(1)},
                                       {"maxItems", json_uint(max_items)},
                                       {"uniqueItems", JsonValue::boolean(true)},
                                       {"items", atom_id_schema()}}),
                          description);
}

JsonValue nullable_schema(JsonValue schema) {
  // The alternative is wrapped around the schema, which leaves its own type and bounds untouched
  // and lets null through beside them.
  return json_object({{"anyOf", JsonValue::array({std::move(schema), json_object({{"type", json_string("null")}})})}});
}

JsonValue edge_kind_enum() {
  sql::JsonArray names;
  // These names are spelled out apart from mem::parse_edge_kind, which alone decides what
  // read_edge_kind_name accepts, so the two have to be kept in step.
  for (std::string_view n :
       {"causes", "contradicts", "refines", "precedes", "supersedes", "derived_from", "depends_on", "similar_to"})
    names.push_back(json_string(n));
  return JsonValue::array(std::move(names));
}

JsonValue finite_float_schema() {
  // The limits are the largest finite 32-bit float in shortest decimal form, given as number text
  // so that they appear as written. A number well past them, such as 1e39, decodes to infinity in
  // read_f32.
  return json_object({{"type", json_string("number")},
                      {"minimum", JsonValue::number("-3.4028235e+38")},
                      {"maximum", JsonValue::number("3.4028235e+38")}});
}

std::optional<McpToolFailure> check_protected_erasure(const McpToolContext& context,
                                                      const std::optional<std::string>& confirm_region,
                                                      std::string_view disabled) {
  // The opt-in is tested first, so the region's name appears in an answer only when erasure is
  // enabled. A missing and a wrong confirmation get the same message.
  if (!context.allow_protected_memory_erasure) return invalid(std::string(disabled));
  if (!confirm_region || *confirm_region != context.region)
    return invalid(fmt::format("confirm_region must exactly equal '{}'", context.region));
  return std::nullopt;
}

// --- atom arguments

JsonValue atom_properties_schema() {
  // Only converts a braced member list into an object; despite its name it adds no description.
  // The member names below must match kAtomMembers in decode_atom_args, and payload has no type
  // because it may be any JSON value.
  auto described = [](JsonMembers m) { return json_object(m); };
  return json_object({
      {"text", described({{"type", json_string("string")},
                          {"minLength", json_int(1)},
                          {"description", json_string("the content to remember")}})},
      {"kind", described({{"type", json_string("string")},
                          {"minLength", json_int(1)},
                          {"description", json_string("atom kind (default 'fact')")}})},
      {"payload", described({{"description", json_string("arbitrary JSON stored with the atom")}})},
      {"importance", nullable_schema(finite_float_schema())},
      {"confidence", nullable_schema(described({{"type", json_string("number")},
                                                {"minimum", json_int(0)},
                                                {"maximum", json_int(1)},
                                                {"description", json_string("confidence 0..1 (default 1)")}}))},
      {"expires_at",
       nullable_schema(described({{"type", json_string("integer")},
                                  {"minimum", json_int(0)},
                                  {"maximum", json_int(kMaxSafeInt)},
                                  {"description", json_string("TTL: epoch micros after which the atom is stale")}}))},
      {"created_at",
       nullable_schema(described(
           {{"type", json_string("integer")},
            {"minimum", json_int(-kMaxSafeInt)},
            {"maximum", json_int(kMaxSafeInt)},
            {"description", json_string("signed event time in Unix epoch micros (default: current time)")}}))},
      {"immutable", described({{"type", json_string("boolean")},
                               {"description", json_string("protect from eviction except purge_region (default false)")}})},
  });
}

ToolArg<AtomArgs> decode_atom_args(const sql::JsonObject& object, std::span<const std::string_view> own) {
  return decode_atom_args(object, own, [](std::string_view, const JsonValue&) { return std::nullopt; });
}

ToolArg<AtomArgs> decode_atom_args(
    const sql::JsonObject& object, std::span<const std::string_view> own,
    const std::function<std::optional<McpToolFailure>(std::string_view, const JsonValue&)>& read_own) {
  static constexpr std::string_view kAtomMembers[] = {"text",       "kind",       "payload",   "importance",
                                                      "confidence", "expires_at", "created_at", "immutable"};
  AtomArgs args;
  bool has_text = false;
  // The first undeclared name is held back instead of failing at once. {"aaa": 1, "text": 5}
  // therefore reports the type of text, and {"aaa": 1} reports that text is missing. The view
  // points into a key of `object`, which outlives it here.
  std::optional<std::string_view> leftover;
  auto is_own = [&](std::string_view n) { return std::find(own.begin(), own.end(), n) != own.end(); };
  auto failure = walk(object, [&](std::string_view name, const JsonValue& v) -> std::optional<McpToolFailure> {
    // Own names are tested first, so a tool that lists an atom member as its own takes over its
    // decoding, and then "text" would count as missing.
    if (is_own(name)) return read_own(name, v);
    if (std::find(std::begin(kAtomMembers), std::end(kAtomMembers), name) == std::end(kAtomMembers)) {
      if (!leftover) leftover = name;
      return std::nullopt;
    }
    // Null is a type failure for text, kind and immutable, while the other atom members treat it
    // as absent.
    if (name == "text" || name == "kind") {
      auto s = read_string(v);
      if (!s) return s.error();
      (name == "text" ? args.text : args.kind) = std::move(*s);
      // Records that the member was present, not that it has content: an empty text passes here
      // and is refused by check_atom_args.
      has_text = has_text || name == "text";
    } else if (name == "payload") {
      if (!v.is_null()) args.payload = v;
    } else if (name == "importance" || name == "confidence") {
      if (v.is_null()) return std::nullopt;
      auto f = read_f32(v);
      if (!f) return f.error();
      (name == "importance" ? args.importance : args.confidence) = *f;
    } else if (name == "expires_at" || name == "created_at") {
      if (v.is_null()) return std::nullopt;
      auto i = read_safe_integer(v, "expected an integer or null");
      if (!i) return i.error();
      (name == "expires_at" ? args.expires_at : args.created_at) = *i;
    } else {
      // Reached by "immutable" alone, as the one listed name without a branch above. A name added
      // to kAtomMembers without its own branch would be read as a boolean here.
      auto b = read_bool(v);
      if (!b) return b.error();
      args.immutable = *b;
    }
    return std::nullopt;
  });
  if (failure) return std::unexpected(std::move(*failure));
  if (!has_text) return std::unexpected(missing_field("text"));
  if (leftover) return std::unexpected(invalid(fmt::format("unknown field `{}`", ai::bounded_display_text(*leftover))));
  return args;
}

std::optional<McpToolFailure> check_idempotency_key(std::string_view key) {
  // Trimming serves only the blank test; the limit below counts the key as given, surrounding
  // spaces included. It counts characters, so 256 two-byte letters pass at 512 bytes.
  if (sql::trim_unicode_whitespace(key).empty()) return invalid("idempotency_key must not be empty");
  if (utf8_chars(key) > 256) return invalid("idempotency_key must be at most 256 characters");
  return std::nullopt;
}

bool is_reserved_atom_kind(std::string_view kind) noexcept {
  // The agent's own records: a host storing them could forge its goal and
  // audit chains, traces or prompts. Letters folded, as the agent reads them.
  static constexpr std::string_view kReserved[] = {"goal",           "task",           "goal_status", "candidate",
                                                   "verified_construction", "verified_lemma", "audit", "self_model",
                                                   "llm_trace",      "prompt"};
  return std::any_of(std::begin(kReserved), std::end(kReserved), [&](std::string_view r) {
    // The sizes must match before std::equal runs, because it reads r.size() characters from
    // `kind` with no end of its own. Only ASCII capitals of the input are folded, so "Goal"
    // matches "goal", and entries in kReserved must be lowercase to match at all.
    return r.size() == kind.size() && std::equal(r.begin(), r.end(), kind.begin(), [](char x, char c) {
             return x == (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
           });
  });
}

// Check order decides which message is returned when several members are bad. An absent optional
// skips its check, and created_at has none here, so negative event times pass.
std::optional<McpToolFailure> check_atom_args(const AtomArgs& a) {
  if (sql::trim_unicode_whitespace(a.text).empty()) return invalid("text must not be empty");
  if (sql::trim_unicode_whitespace(a.kind).empty()) return invalid("kind must not be empty");
  if (auto problem = mem::atom_kind_size_problem(a.kind)) return invalid(std::move(*problem));
  if (is_reserved_atom_kind(a.kind))
    return invalid(fmt::format("kind '{}' is reserved for the agent's own records", a.kind));
  if (a.importance && !std::isfinite(*a.importance)) return invalid("importance must be finite");
  // The finite test is needed beside the range, because NaN compares false with both bounds and
  // would otherwise pass.
  if (a.confidence && (!std::isfinite(*a.confidence) || *a.confidence < 0.0f || *a.confidence > 1.0f))
    return invalid("confidence must be finite and between 0 and 1");
  if (a.expires_at && *a.expires_at < 0) return invalid("expires_at must be non-negative");
  return std::nullopt;
}

ToolArg<mem::NewAtom> atom_args_to_new_atom(AtomArgs args) {
  // The checks run before any member is moved out, so a caller that only decoded the arguments
  // cannot skip them on the way to a NewAtom.
  if (auto failure = check_atom_args(args)) return std::unexpected(std::move(*failure));
  mem::NewAtom atom;
  atom.text = std::move(args.text);
  atom.kind = std::move(args.kind);
  atom.payload = std::move(args.payload);
  // Importance is stored as the atom's score. The two times stay optional, so their absence is
  // passed on rather than replaced by a value here.
  atom.score = args.importance.value_or(0.0f);
  atom.confidence = args.confidence.value_or(1.0f);
  atom.expires_at = args.expires_at;
  atom.created_at = args.created_at;
  atom.immutable = args.immutable;
  return atom;
}

}  // namespace quorvel::mcp
