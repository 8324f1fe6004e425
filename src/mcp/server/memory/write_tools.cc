// The writing memory tools: remember, remember_batch, update, link, unlink, evolve.
#include <cmath>
#include <unordered_set>

#include "fmt/format.h"
#include "mcp/server/memory/conventions.h"
#include "mcp/server/memory/read_back.h"
#include "mcp/server/memory/render.h"
#include "mcp/server/memory/tools.h"
#include "mem/similarity/similarity.h"
#include "mem/write/edges.h"
#include "mem/write/keyed.h"
#include "mem/write/payload_update.h"
#include "mem/recall/fetch.h"
#include "mem/write/remember.h"

namespace quorvel::mcp {

namespace {

// Used by the batch tool's input schema, its output schema and the check in call, which keeps the
// announced limit and the enforced one equal.
constexpr std::size_t kMaxBatch = 1000;

// For the nested "if" and "then" schemas of mem_remember, which are bare conditions and not whole
// objects that object_schema could build.
JsonValue required_list(std::initializer_list<std::string_view> names) {
  sql::JsonArray a;
  for (std::string_view n : names) a.push_back(json_string(n));
  return JsonValue::array(std::move(a));
}

// ---- mem_link / mem_unlink

struct EdgeArgs {
  // Optional, so that an id that was left out is reported as missing while a given 0 is reported
  // as not positive.
  std::optional<std::int64_t> src;
  std::optional<std::int64_t> dst;
  // Held as text until every member has been read; the conversion to an EdgeKind comes last, after
  // the presence checks.
  std::optional<std::string> kind;
  // Applies when mem_link is called without a weight. mem_unlink does not list the member and does
  // not use the value.
  float weight = 1.0f;
  // Empty both when the member is left out and when it is given as null.
  std::optional<JsonValue> evidence;
};

// Decodes src, dst, kind and, for mem_link, weight and evidence; then the
// missing-member, positivity, weight and kind checks in that order.
ToolArg<std::pair<EdgeArgs, mem::EdgeKind>> decode_edge_args(const JsonValue& arguments,
                                                             std::span<const std::string_view> members) {
  EdgeArgs a;
  // Members may arrive in any order, so the callback only stores them and leaves checks that need
  // the full set for afterwards. Its last branch takes every name not matched before it as
  // evidence, so a new entry in a member list needs its own branch here.
  auto failure = decode_members(arguments, members, [&](std::string_view n, const JsonValue& v) {
    std::optional<McpToolFailure> f;
    if (n == "src" || n == "dst") {
      std::int64_t id = 0;
      // On a failed read the optional is still set, to whatever id holds. The failure returned
      // from the callback is what stops the call, so it must not be dropped.
      f = assign(read_safe_integer(v), id);
      (n == "src" ? a.src : a.dst) = id;
    } else if (n == "kind") {
      std::string k;
      f = assign(read_string(v), k);
      a.kind = std::move(k);
    } else if (n == "weight") {
      f = assign(read_f32(v), a.weight);
    } else if (!v.is_null()) {
      a.evidence = v;
    }
    return f;
  });
  if (failure) return std::unexpected(std::move(*failure));
  // The three presence checks must stay ahead of the code below, which dereferences these
  // optionals.
  if (!a.src) return std::unexpected(missing_field("src"));
  if (!a.dst) return std::unexpected(missing_field("dst"));
  if (!a.kind) return std::unexpected(missing_field("kind"));
  if (*a.src < 1 || *a.dst < 1) return std::unexpected(invalid("src and dst must be positive integers"));
  // Keeps NaN and infinity out of the stored edge; edges_to_json would show such a weight as null,
  // against the finite number that edge_schema() announces.
  if (!std::isfinite(a.weight)) return std::unexpected(invalid("weight must be finite"));
  // An unknown name fails here, before the engine is called, with the error that the reader
  // supplies.
  auto kind = read_edge_kind_name(*a.kind);
  if (!kind) return std::unexpected(std::move(kind.error()));
  // The pair carries the converted kind next to the arguments. Callers pass on the second half,
  // not the text still held in EdgeArgs.
  return std::pair{std::move(a), *kind};
}

// An atom as written must come back through a read of this server.
std::optional<McpToolFailure> check_atom_read_back(const McpToolContext& context, const mem::NewAtom& atom) {
  // Measures the three parts whose length the caller controls. It has to run before the write, so
  // that an atom too large to return is refused rather than stored out of reach.
  return check_read_back(context, "atom", atom_read_back_size(atom.kind, atom.text, atom.payload));
}

// A null pointer means no evidence was given and passes. Evidence is measured apart from the atom
// because it is stored on edges.
std::optional<McpToolFailure> check_evidence_read_back(const McpToolContext& context, const JsonValue* evidence) {
  if (evidence == nullptr) return std::nullopt;
  return check_read_back(context, "evidence", evidence_read_back_size(*evidence));
}

// Uses the same enum as edge_schema(), so the kinds a host may send are the kinds it can see in a
// listing.
JsonValue edge_kind_property() {
  return json_object({{"type", json_string("string")}, {"enum", edge_kind_enum()}});
}

}  // namespace

// ---- mem_remember

std::string McpMemRememberTool::name() const { return "mem_remember"; }

McpToolDescriptor McpMemRememberTool::definition() const {
  JsonValue properties = atom_properties_schema();
  // A reference into properties: additions through it land in that value, and it must not be used
  // once properties has been moved into object_schema.
  sql::JsonObject& p = properties.as_object();
  // Null is allowed here and means no key, matching read_optional_string in call. The batch tool's
  // key is a plain string and has no such way out.
  p.put("idempotency_key",
        nullable_schema(with_description(json_object({{"type", json_string("string")},
                                                      {"minLength", json_int(1)},
                                                      {"maxLength", json_int(256)}}),
                                         "stable retry key; changed inputs with the same key are rejected")));
  p.put("sources", with_description(json_object({{"type", json_string("array")},
                                                 {"maxItems", json_int(kMaxIdsPerCall)},
                                                 {"uniqueItems", JsonValue::boolean(true)},
                                                 {"items", atom_id_schema()}}),
                                    "source atom ids recorded atomically as derived_from edges"));
  p.put("evidence", json_object({{"description", json_string("untrusted evidence stored on each derived_from edge")}}));
  JsonValue input = object_schema(std::move(properties), {"text"});
  // Together with "then" this says that evidence needs sources. "required" is part of the
  // condition because "properties" alone also holds when evidence is absent. So {"text": "a",
  // "evidence": 1} fails for lack of sources, while {"text": "a", "evidence": null} does not meet
  // the condition and passes.
  input.as_object().put(
      "if", json_object({{"properties", json_object({{"evidence", json_object({{"not", typed_schema("null")}})}})},
                         {"required", required_list({"evidence"})}}));
  input.as_object().put(
      "then", json_object({{"required", required_list({"sources"})},
                           {"properties", json_object({{"sources", json_object({{"minItems", json_int(1)}})}})}}));
  JsonValue output = object_schema(json_object({{"id", atom_id_schema()},
                                                {"status", json_object({{"const", json_string("stored")}})},
                                                {"inserted", typed_schema("boolean")}}),
                                   {"id", "status", "inserted"});
  // Not marked idempotent, since only calls that carry a key can be repeated without storing
  // again.
  return make_descriptor("mem_remember",
                         "Store a memory for later recall. An idempotency key makes retries atomic and rejects "
                         "changed inputs; optional source ids create derived_from provenance in the same transaction.",
                         std::move(input), std::move(output), {false, false, false, false});
}

// Decoding and all argument checks come first and the engine is called once at the end, so refused
// arguments leave nothing written.
ToolResult McpMemRememberTool::call(const McpToolContext& context, const JsonValue& arguments) const {
  static constexpr std::string_view kOwn[] = {"idempotency_key", "sources", "evidence"};
  std::optional<std::string> key;
  std::vector<std::int64_t> sources;
  std::optional<JsonValue> evidence;
  // The names in kOwn go to this callback, while the members that describe the atom itself are
  // decoded into AtomArgs. The last branch stands for evidence, so a new name in kOwn needs a
  // branch of its own.
  auto atom_args = decode_atom_args(arguments.as_object(), kOwn, [&](std::string_view n, const JsonValue& v) {
    if (n == "idempotency_key") return assign(read_optional_string(v), key);
    if (n == "sources") return assign(read_safe_integer_list(v), sources);
    if (!v.is_null()) evidence = v;
    return std::optional<McpToolFailure>();
  });
  if (!atom_args) return std::move(atom_args.error());
  // An empty list counts the same as no sources at all. Evidence is stored on the derived_from
  // edges, so without a source there would be no edge to hold it, and the call is refused instead
  // of dropping it.
  if (!sources.empty()) {
    if (auto f = check_atom_id_list(sources)) return std::move(*f);
  } else if (evidence) {
    return invalid("evidence requires at least one source atom");
  }
  if (key)
    if (auto f = check_idempotency_key(*key)) return std::move(*f);
  auto atom = atom_args_to_new_atom(std::move(*atom_args));
  if (!atom) return std::move(atom.error());
  // Points into the local optional, which lives until the end of the function and so outlasts the
  // engine call. Null stands for no evidence.
  const JsonValue* ev = evidence ? &*evidence : nullptr;
  // Both size checks must precede the write: once the atom is stored, a failure reported here
  // would wrongly tell the host that nothing had happened.
  if (auto f = check_atom_read_back(context, *atom)) return std::move(*f);
  if (auto f = check_evidence_read_back(context, ev)) return std::move(*f);
  mem::RememberOutcome outcome;
  // With a key the engine may answer with an atom stored earlier and then reports inserted as
  // false. Without one, mem::remember yields just an id, so the outcome is completed below with
  // inserted set to true.
  if (key) {
    auto r = mem::remember_if_absent_keyed(*context.engine, context.region, *atom, sources, ev, *key);
    if (!r) return mem_error_to_tool_failure(std::move(r.error()));
    outcome = *r;
  } else {
    auto r = mem::remember(*context.engine, context.region, *atom, sources, ev);
    if (!r) return mem_error_to_tool_failure(std::move(r.error()));
    outcome = {*r, true};
  }
  // The status is "stored" for a replay as well, as the schema's const demands; only "inserted"
  // tells a new atom from an earlier one.
  return json_object({{"id", json_int(outcome.id)},
                      {"status", json_string("stored")},
                      {"inserted", JsonValue::boolean(outcome.inserted)}});
}

// ---- mem_remember_batch

std::string McpMemRememberBatchTool::name() const { return "mem_remember_batch"; }

McpToolDescriptor McpMemRememberBatchTool::definition() const {
  // Each entry takes the same atom members as mem_remember, but neither sources nor evidence, and
  // its key is required.
  JsonValue entry_properties = atom_properties_schema();
  entry_properties.as_object().put(
      "idempotency_key", json_object({{"type", json_string("string")},
                                      {"minLength", json_int(1)},
                                      {"maxLength", json_int(256)},
                                      {"description", json_string("stable retry key, unique within this batch")}}));
  JsonValue entry = object_schema(std::move(entry_properties), {"text", "idempotency_key"});
  JsonValue input = object_schema(json_object({{"atoms", json_object({{"type", json_string("array")},
                                                                      {"minItems", json_int(1)},
                                                                      {"maxItems", json_int(kMaxBatch)},
                                                                      {"uniqueItems", JsonValue::boolean(true)},
                                                                      {"items", std::move(entry)}})}}),
                                  {"atoms"});
  // The upper bound is 2^53 - 1, the largest integer up to which a double represents every whole
  // number without two of them falling together, so hosts that read numbers as doubles keep the id
  // exact.
  JsonValue outcome = object_schema(
      json_object({{"id", with_description(integer_range_schema(1, 9007199254740991),
                                           "new atom id, or the original id on replay")},
                   {"inserted", with_description(typed_schema("boolean"),
                                                 "true when this call created the atom; false on replay")}}),
      {"id", "inserted"});
  JsonValue output = object_schema(json_object({{"results", json_object({{"type", json_string("array")},
                                                                         {"minItems", json_int(1)},
                                                                         {"maxItems", json_int(kMaxBatch)},
                                                                         {"items", std::move(outcome)}})}}),
                                   {"results"});
  return make_descriptor("mem_remember_batch",
                         "Store many memories atomically with one idempotency key per entry. Identical retries return "
                         "the original ids; changed reuse of any key rejects the whole batch without writing.",
                         std::move(input), std::move(output), {false, false, false, false});
}

ToolResult McpMemRememberBatchTool::call(const McpToolContext& context, const JsonValue& arguments) const {
  static constexpr std::string_view kMembers[] = {"atoms"};
  static constexpr std::string_view kOwn[] = {"idempotency_key"};
  // Owns its key text, because the duplicate check in call holds views into these strings.
  struct Entry {
    std::string key;
    AtomArgs atom;
  };
  // Stays empty when "atoms" is not given, so {} is reported as a missing field, whereas {"atoms":
  // []} reaches the size check and gets the message about 1 to 1000 entries.
  std::optional<std::vector<Entry>> entries;
  // The member name is ignored because kMembers holds a single name; a second member would have to
  // be told apart here.
  auto failure = decode_members(arguments, kMembers, [&](std::string_view, const JsonValue& v) {
    if (v.kind() != JsonValue::Array) return std::optional(invalid_type(v, "a sequence"));
    entries.emplace();
    for (const JsonValue& e : v.as_array()) {
      if (e.kind() != JsonValue::Object) return std::optional(invalid_type(e, "struct KeyedAtomArgs"));
      // Looked up before the rest of the entry is decoded, so a missing key is reported ahead of
      // any fault in the atom's own members. The name is still passed on in kOwn, because the same
      // object then goes through decode_atom_args.
      const JsonValue* key = e.as_object().find("idempotency_key");
      if (key == nullptr) return std::optional(missing_field("idempotency_key"));
      Entry entry;
      if (auto f = assign(read_string(*key), entry.key)) return f;
      if (auto f = assign(decode_atom_args(e.as_object(), kOwn), entry.atom)) return f;
      entries->push_back(std::move(entry));
    }
    return std::optional<McpToolFailure>();
  });
  if (failure) return std::move(*failure);
  if (!entries) return missing_field("atoms");
  // Enforces the schema's minItems and maxItems, after the entries have been decoded: 1000 entries
  // pass and 1001 do not.
  if (entries->empty() || entries->size() > kMaxBatch)
    return invalid(fmt::format("atoms must contain between 1 and {} entries", kMaxBatch));
  std::vector<mem::KeyedAtom> keyed;
  keyed.reserve(entries->size());
  // Holds views, not copies, so the keys inside entries must neither move nor change while this
  // set is in use. The loop therefore leaves the vector's size alone and does not move from e.key.
  std::unordered_set<std::string_view> keys;
  for (Entry& e : *entries) {
    if (auto f = check_idempotency_key(e.key)) return std::move(*f);
    // insert reports false for a key already seen, so keys "a", "b", "a" fail at the third entry.
    // The schema's uniqueItems compares whole entries and would let two different texts share one
    // key, which leaves this check to catch them.
    if (!keys.insert(e.key).second) return invalid("idempotency_key values must be distinct within a batch");
    // Moves only the atom half of the entry; the key stays in place for the set and for the copy
    // below.
    auto atom = atom_args_to_new_atom(std::move(e.atom));
    if (!atom) return std::move(atom.error());
    if (auto f = check_atom_read_back(context, *atom)) return std::move(*f);
    // The key is copied on purpose. Moving it would leave the view in keys pointing at text that
    // may have changed, and later duplicate checks would compare against that.
    keyed.push_back(mem::KeyedAtom{std::move(*atom), e.key});
  }
  // A single call for the whole batch, reached only after every entry has passed its checks, so
  // all the atoms are handed to the engine together.
  auto outcomes = mem::remember_if_absent_keyed_batch(*context.engine, context.region, keyed);
  if (!outcomes) return mem_error_to_tool_failure(std::move(outcomes.error()));
  sql::JsonArray results;
  results.reserve(outcomes->size());
  // Results follow the order of the engine's outcomes and do not repeat the keys, so each one
  // carries only its id and whether it was new.
  for (const mem::RememberOutcome& o : *outcomes)
    results.push_back(json_object({{"id", json_int(o.id)}, {"inserted", JsonValue::boolean(o.inserted)}}));
  return json_object({{"results", JsonValue::array(std::move(results))}});
}

// ---- mem_update

std::string McpMemUpdateTool::name() const { return "mem_update"; }

McpToolDescriptor McpMemUpdateTool::definition() const {
  // The payload has a description but no "type", so any JSON value may be sent as the replacement.
  JsonValue input = object_schema(
      json_object({{"id", atom_id_schema()},
                   {"payload", json_object({{"description", json_string("new JSONB payload (replaces the existing one)")}})}}),
      {"id", "payload"});
  JsonValue output = object_schema(
      json_object({{"id", atom_id_schema()},
                   {"changed", with_description(typed_schema("boolean"), "false when the stored payload already matched exactly")}}),
      {"id", "changed"});
  // Marked destructive because the old payload is lost, and idempotent because sending the same
  // payload again leaves the atom as it is.
  return make_descriptor("mem_update",
                         "Replace a stored atom's JSONB payload in place, preserving its id, edges, and embedding. "
                         "Errors if the atom is absent or immutable. To change the recallable text (which drives the "
                         "embedding), forget and re-remember.",
                         std::move(input), std::move(output), {false, true, true, false});
}

ToolResult McpMemUpdateTool::call(const McpToolContext& context, const JsonValue& arguments) const {
  static constexpr std::string_view kMembers[] = {"id", "payload"};
  std::optional<std::int64_t> id;
  std::optional<JsonValue> payload;
  auto failure = decode_members(arguments, kMembers, [&](std::string_view n, const JsonValue& v) {
    if (n == "payload") {
      // Null is kept as a real value here, unlike evidence in the other tools: {"id": 5,
      // "payload": null} asks for a null payload, while {"id": 5} is reported as a missing field.
      payload = v;
      return std::optional<McpToolFailure>();
    }
    std::int64_t i = 0;
    auto f = assign(read_safe_integer(v), i);
    id = i;
    return f;
  });
  if (failure) return std::move(*failure);
  if (!id) return missing_field("id");
  if (!payload) return missing_field("payload");
  // The presence checks above must come first, since this dereferences id.
  if (*id < 1) return invalid("id must be a positive integer");
  // The new payload must come back with the atom's kind and text, which no
  // update changes. Read under a lifted result budget, so that an atom
  // already too large to return can still be given a smaller payload; one
  // that is missing or immutable is left to the update to report.
  ReturnedItemsGate gate(context);
  // The result has two layers: the outer one fails on an engine error, the inner one is empty when
  // there is no atom to return. Only the first ends the call here.
  auto stored = mem::fetch_one(*context.engine, context.region, *id);
  if (!stored) return mem_error_to_tool_failure(std::move(stored.error()));
  if (*stored) {
    const ReadBackSize size = atom_read_back_size((*stored)->kind, (*stored)->text, *payload);
    // Must follow the size computation, which reads the kind and text, and precede the check
    // below, which may return early. In this position the stored text is wiped whether the new
    // payload fits or not.
    mem::wipe_hit(**stored);
    if (auto f = check_read_back(context, "atom", size)) return std::move(*f);
  }
  // Runs even when the fetch found nothing, so the error for such an id comes from the update
  // itself. The value tells whether the stored payload differed from the new one.
  auto changed = mem::update_atom_payload(*context.engine, context.region, *id, *payload);
  if (!changed) return mem_error_to_tool_failure(std::move(changed.error()));
  return json_object({{"changed", JsonValue::boolean(*changed)}, {"id", json_int(*id)}});
}

// ---- mem_link

std::string McpMemLinkTool::name() const { return "mem_link"; }

McpToolDescriptor McpMemLinkTool::definition() const {
  // Weight and evidence are left out of the required list; an omitted weight becomes 1.0 through
  // the default in EdgeArgs.
  JsonValue input = object_schema(
      json_object({{"src", atom_id_schema()},
                   {"dst", atom_id_schema()},
                   {"kind", edge_kind_property()},
                   {"weight", finite_float_schema()},
                   {"evidence", json_object({{"description", json_string("untrusted evidence stored with the edge")}})}}),
      {"src", "dst", "kind"});
  JsonValue output =
      object_schema(json_object({{"status", json_object({{"const", json_string("linked")}})}}), {"status"});
  // Marked destructive because linking can replace an existing edge, and idempotent because
  // repeating the same link ends in the same edge.
  return make_descriptor("mem_link",
                         "Create or replace a directed edge between two memory atoms in the configured region. "
                         "Optional evidence is untrusted stored content.",
                         std::move(input), std::move(output), {false, true, true, false});
}

ToolResult McpMemLinkTool::call(const McpToolContext& context, const JsonValue& arguments) const {
  static constexpr std::string_view kMembers[] = {"src", "dst", "kind", "weight", "evidence"};
  auto decoded = decode_edge_args(arguments, kMembers);
  if (!decoded) return std::move(decoded.error());
  // Refers into decoded, as does the evidence pointer below, so decoded must stay alive and
  // unmoved until mem::link returns.
  const EdgeArgs& a = decoded->first;
  const JsonValue* evidence = a.evidence ? &*a.evidence : nullptr;
  // Comes before the link for the same reason as in mem_remember: evidence too large to read back
  // should not get stored.
  if (auto f = check_evidence_read_back(context, evidence)) return std::move(*f);
  if (auto r = mem::link(*context.engine, context.region, *a.src, *a.dst, a.weight, decoded->second, evidence); !r)
    return mem_error_to_tool_failure(std::move(r.error()));
  return json_object({{"status", json_string("linked")}});
}

// ---- mem_unlink

std::string McpMemUnlinkTool::name() const { return "mem_unlink"; }

McpToolDescriptor McpMemUnlinkTool::definition() const {
  JsonValue input = object_schema(
      json_object({{"src", atom_id_schema()}, {"dst", atom_id_schema()}, {"kind", edge_kind_property()}}),
      {"src", "dst", "kind"});
  JsonValue output = object_schema(json_object({{"removed", typed_schema("boolean")}}), {"removed"});
  return make_descriptor("mem_unlink", "Remove one exact directed edge between two live atoms in the configured region.",
                         std::move(input), std::move(output), {false, true, true, false});
}

// Listing only the three identifying members makes the shared decoder fit here; the weight in the
// decoded arguments is then just its default, and only the ids and the kind are passed on.
ToolResult McpMemUnlinkTool::call(const McpToolContext& context, const JsonValue& arguments) const {
  static constexpr std::string_view kMembers[] = {"src", "dst", "kind"};
  auto decoded = decode_edge_args(arguments, kMembers);
  if (!decoded) return std::move(decoded.error());
  const EdgeArgs& a = decoded->first;
  auto removed = mem::unlink(*context.engine, context.region, *a.src, *a.dst, decoded->second);
  if (!removed) return mem_error_to_tool_failure(std::move(removed.error()));
  // A false value is a normal answer, not a failure; errors from the engine have already left
  // through the branch above.
  return json_object({{"removed", JsonValue::boolean(*removed)}});
}

// ---- mem_evolve

namespace {
// Shared by the schema and the check in call. The lower end is 0, so a call may ask for no
// neighbor links at all.
constexpr std::uint32_t kMaxEvolveNeighbors = 100;
}  // namespace

std::string McpMemEvolveTool::name() const { return "mem_evolve"; }

McpToolDescriptor McpMemEvolveTool::definition() const {
  // A local copy of the finite-number schema is given a minimum of 0 before it is moved into the
  // input, so the other users of finite_float_schema() stay unbounded.
  JsonValue max_distance = finite_float_schema();
  max_distance.as_object().put("minimum", json_int(0));
  JsonValue input = object_schema(
      json_object({{"atom_id", atom_id_schema()},
                   {"neighbors", with_description(integer_range_schema(0, kMaxEvolveNeighbors),
                                                  "max neighbor links (default 5)")},
                   {"max_distance", with_description(std::move(max_distance), "only link neighbors within this distance")}}),
      {"atom_id", "max_distance"});
  JsonValue output = object_schema(
      json_object({{"links_added", json_object({{"type", json_string("integer")}, {"minimum", json_int(0)}})},
                   {"importance", finite_float_schema()}}),
      {"links_added", "importance"});
  // Unlike mem_update and mem_link, not marked idempotent.
  return make_descriptor("mem_evolve", "Recompute neighbor links and stored importance for an atom.", std::move(input),
                         std::move(output), {false, true, false, false});
}

ToolResult McpMemEvolveTool::call(const McpToolContext& context, const JsonValue& arguments) const {
  static constexpr std::string_view kMembers[] = {"atom_id", "neighbors", "max_distance"};
  std::optional<std::int64_t> atom_id;
  // The default is also written out in the property's description, so both must change together.
  std::uint32_t neighbors = 5;
  std::optional<float> max_distance;
  // Whatever is neither neighbors nor atom_id is read as max_distance, so a new entry in kMembers
  // needs a branch before that point.
  auto failure = decode_members(arguments, kMembers, [&](std::string_view n, const JsonValue& v) {
    if (n == "neighbors") return assign(read_u32(v), neighbors);
    if (n == "atom_id") {
      std::int64_t id = 0;
      auto f = assign(read_safe_integer(v), id);
      atom_id = id;
      return f;
    }
    float d = 0;
    auto f = assign(read_f32(v), d);
    max_distance = d;
    return f;
  });
  if (failure) return std::move(*failure);
  if (!atom_id) return missing_field("atom_id");
  if (!max_distance) return missing_field("max_distance");
  if (*atom_id < 1) return invalid("atom_id must be a positive integer");
  // 100 passes and 101 is refused. No test for negative numbers is needed, because the value is
  // unsigned.
  if (neighbors > kMaxEvolveNeighbors) return invalid(fmt::format("neighbors must be at most {}", kMaxEvolveNeighbors));
  // -0.0 compares equal to 0 and passes.
  if (!std::isfinite(*max_distance) || *max_distance < 0.0f) return invalid("max_distance must be finite and non-negative");
  // By now the distance is finite and not negative. The finiteness test is needed for that, since
  // NaN < 0.0f is false and NaN would pass the sign test alone.
  auto outcome = mem::evolve(*context.engine, context.region, *atom_id, neighbors, *max_distance);
  if (!outcome) return mem_error_to_tool_failure(std::move(outcome.error()));
  return json_object({{"importance", f32_json(outcome->importance)}, {"links_added", json_uint(outcome->links_added)}});
}

}  // namespace quorvel::mcp
