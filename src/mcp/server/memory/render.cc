// Atom and edge objects, their schemas and resource links.
#include "mcp/server/memory/render.h"

#include <charconv>
#include <cmath>

#include "fmt/format.h"
#include "mcp/server/memory/conventions.h"
#include "sql/json/json.h"

namespace quorvel::mcp {

namespace {

// An absent optional and a present but non-finite float both come out as null, so the reply does
// not tell the two apart.
JsonValue opt_f32(const std::optional<float>& v) { return v ? f32_json(*v) : JsonValue::null(); }

// Sets no bounds of its own: the result is finite_float_schema() with a description attached.
// Properties that need limits, such as confidence, spell out their minimum and maximum instead.
JsonValue f32_range(std::string_view description) { return with_description(finite_float_schema(), description); }

// Keeps the names in the order given and does not compare them with the schema's properties, so a
// renamed property has to be renamed here by hand too.
JsonValue required(std::initializer_list<std::string_view> names) {
  sql::JsonArray a;
  for (std::string_view n : names) a.push_back(json_string(n));
  return JsonValue::array(std::move(a));
}

}  // namespace

JsonValue f32_json(float value) {
  // JSON has no number for NaN or infinity, and to_chars would write them as words, which is not
  // valid JSON number text.
  if (!std::isfinite(value)) return JsonValue::null();
  char buf[32];
  // Called without a format or precision, to_chars picks the shortest text that round-trips. That
  // is at most nine digits plus sign, point and exponent, well inside 32 bytes. It writes no
  // terminating zero, so the string is cut at r.ptr.
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  std::string s(buf, r.ptr);
  // Only text with neither a point nor an exponent gets the suffix: 1 becomes "1.0" and 16777216
  // becomes "16777216.0", while "0.5" and "1e+10" stay as they are.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return JsonValue::number(std::move(s));
}

// The names written here must agree with atom_schema(), which requires each of them and forbids
// undeclared ones. The optional derived_from and attestation members of that schema are not
// written here.
JsonValue atom_to_json(const mem::AtomHit& h) {
  // Every hit of a reply goes through here: the members are appended and put
  // in key order once, not inserted in order one by one.
  sql::JsonObject o;
  // Matches the number of push_unordered calls below; raise it when a member is added.
  o.reserve(12);
  o.push_unordered("id", json_int(h.id));
  o.push_unordered("kind", json_string(h.kind));
  o.push_unordered("text", json_string(h.text));
  o.push_unordered("importance", f32_json(h.importance));
  o.push_unordered("confidence", f32_json(h.confidence));
  o.push_unordered("relevance", opt_f32(h.relevance));
  o.push_unordered("distance", opt_f32(h.distance));
  o.push_unordered("graph_depth", h.graph_depth ? json_uint(*h.graph_depth) : JsonValue::null());
  o.push_unordered("created_at", json_int(h.created_at));
  o.push_unordered("expires_at", h.expires_at ? json_int(*h.expires_at) : JsonValue::null());
  o.push_unordered("immutable", JsonValue::boolean(h.immutable));
  o.push_unordered("payload", h.payload);
  // Has to come after the last push and before the object is moved into a value, because until
  // then the members stand in append order rather than key order.
  o.finish_unordered();
  return JsonValue::object(std::move(o));
}

// Keeps the order of the hits, so a ranking made earlier survives; an empty span gives an empty
// array, not null.
JsonValue atom_hits_to_json(std::span<const mem::AtomHit> hits) {
  sql::JsonArray a;
  a.reserve(hits.size());
  for (const mem::AtomHit& h : hits) a.push_back(atom_to_json(h));
  return JsonValue::array(std::move(a));
}

// Order and duplicates are kept as they come. The kind is written through edge_kind_str, as in
// edge_cursor_to_json, so an edge and a cursor spell the same kind alike.
JsonValue edges_to_json(std::span<const mem::MemoryEdge> edges) {
  sql::JsonArray a;
  a.reserve(edges.size());
  for (const mem::MemoryEdge& e : edges)
    a.push_back(json_object({{"src", json_int(e.src)},
                             {"dst", json_int(e.dst)},
                             {"kind", json_string(mem::edge_kind_str(e.kind))},
                             {"weight", f32_json(e.weight)},
                             {"evidence", e.evidence ? *e.evidence : JsonValue::null()}}));
  return JsonValue::array(std::move(a));
}

// Carries only the members that tell one edge from another; weight and evidence play no part in
// the position.
JsonValue edge_cursor_to_json(const mem::EdgeCursor& c) {
  return json_object(
      {{"src", json_int(c.src)}, {"dst", json_int(c.dst)}, {"kind", json_string(mem::edge_kind_str(c.kind))}});
}

// Fits members that are present in each object but may hold null, as keySlot and keyGen do in
// attestation_json.
JsonValue nullable_integer_schema() {
  return json_object({{"type", JsonValue::array({json_string("integer"), json_string("null")})}});
}

// An absent slot or generation is written as null instead of being left out, because
// attestation_schema() lists all five members as required.
JsonValue attestation_json(const mem::AtomAttestation& a) {
  return json_object({{"atomId", json_int(a.atom_id)},
                      {"verdict", json_string(mem::attestation_verdict_text(a.verdict))},
                      {"aadBound", JsonValue::boolean(a.aad_bound)},
                      {"keySlot", a.key_slot ? json_uint(*a.key_slot) : JsonValue::null()},
                      {"keyGen", a.key_gen ? json_uint(*a.key_gen) : JsonValue::null()}});
}

JsonValue attestation_schema() {
  // These texts are typed by hand, while attestation_json takes its text from
  // attestation_verdict_text. A verdict whose text is not in this list would break the announced
  // schema, so the two must change together.
  JsonValue verdicts = JsonValue::array({json_string("authentic"), json_string("tampered"), json_string("key_erased"),
                                         json_string("missing"), json_string("plaintext_unattested")});
  return json_object(
      {{"type", json_string("object")},
       {"additionalProperties", JsonValue::boolean(false)},
       {"properties", json_object({{"atomId", atom_id_schema()},
                                   {"verdict", json_object({{"type", json_string("string")}, {"enum", verdicts}})},
                                   {"aadBound", typed_schema("boolean")},
                                   {"keySlot", nullable_integer_schema()},
                                   {"keyGen", nullable_integer_schema()}})},
       {"required", required({"atomId", "verdict", "aadBound", "keySlot", "keyGen"})}});
}

// Declares fourteen properties but requires only the twelve that atom_to_json writes; derived_from
// and attestation may be missing. Since additionalProperties is false, a new member of an atom has
// to be declared here before a reply may carry it.
JsonValue atom_schema() {
  // Gives a braced member list a parameter type, so that it can be nested directly inside calls
  // such as nullable_schema.
  auto with = [](JsonMembers m) { return json_object(m); };
  sql::JsonObject p;
  p.put("id", atom_id_schema());
  p.put("kind", typed_schema("string"));
  p.put("text", typed_schema("string"));
  p.put("importance", f32_range("persisted atom importance, independent of query ranking"));
  // Bounded to 0 through 1, unlike importance above, which only has to be finite.
  p.put("confidence", with({{"type", json_string("number")},
                            {"minimum", json_int(0)},
                            {"maximum", json_int(1)},
                            {"description", json_string("persisted confidence assigned when the atom was stored")}}));
  // Nullable and still listed as required: "required" asks for the member to be present, and
  // atom_to_json writes null when the optional is empty.
  p.put("relevance",
        nullable_schema(f32_range("fused ranking relevance; null for unranked fetches and graph-only expansion hits")));
  p.put("distance", nullable_schema(f32_range("vector distance from the query; null when no query ranking was performed")));
  p.put("graph_depth",
        nullable_schema(with({{"type", json_string("integer")},
                              {"minimum", json_int(1)},
                              {"description", json_string("graph-expansion hop count; null for ranked seeds and "
                                                          "unranked fetches")}})));
  p.put("created_at", with({{"type", json_string("integer")},
                            {"description", json_string("signed creation time in microseconds since the Unix epoch")}}));
  p.put("expires_at",
        nullable_schema(with({{"type", json_string("integer")},
                              {"minimum", json_int(0)},
                              {"description", json_string("expiration time in epoch microseconds; null when the atom "
                                                          "does not expire")}})));
  p.put("immutable", typed_schema("boolean"));
  // Has no "type", so a payload of any JSON kind passes, null included.
  p.put("payload", with({{"description", json_string("arbitrary JSON stored with the atom")}}));
  p.put("derived_from",
        with({{"type", json_string("array")},
              {"items", atom_id_schema()},
              {"description", json_string("source atom ids (present when provenance requested)")}}));
  p.put("attestation", attestation_schema());
  return json_object({{"type", json_string("object")},
                      {"additionalProperties", JsonValue::boolean(false)},
                      {"required", required({"id", "kind", "text", "importance", "confidence", "relevance", "distance",
                                             "graph_depth", "created_at", "expires_at", "immutable", "payload"})},
                      {"properties", JsonValue::object(std::move(p))}});
}

JsonValue atom_list_schema() { return json_object({{"type", json_string("array")}, {"items", atom_schema()}}); }

// The empty schema for evidence accepts any value. That matters because evidence is required and
// edges_to_json writes null for an edge without it.
JsonValue edge_schema() {
  return json_object(
      {{"type", json_string("object")},
       {"additionalProperties", JsonValue::boolean(false)},
       {"properties", json_object({{"src", atom_id_schema()},
                                   {"dst", atom_id_schema()},
                                   {"kind", json_object({{"type", json_string("string")}, {"enum", edge_kind_enum()}})},
                                   {"weight", finite_float_schema()},
                                   {"evidence", JsonValue::object()}})},
       {"required", required({"src", "dst", "kind", "weight", "evidence"})}});
}

// Takes its kinds from edge_kind_enum(), as edge_schema() does, so a kind that is valid in a
// listed edge is valid in a cursor too.
JsonValue edge_cursor_schema() {
  return json_object(
      {{"type", json_string("object")},
       {"additionalProperties", JsonValue::boolean(false)},
       {"properties", json_object({{"src", atom_id_schema()},
                                   {"dst", atom_id_schema()},
                                   {"kind", json_object({{"type", json_string("string")}, {"enum", edge_kind_enum()}})}})},
       {"required", required({"src", "dst", "kind"})}});
}

// Built from the number alone, without a lookup, so a link says nothing about whether the atom
// still exists.
ResourceLink atom_resource_link(std::int64_t id) {
  return ResourceLink{fmt::format("memory://atom/{}", id), fmt::format("atom {}", id), std::nullopt,
                      std::string("application/json")};
}

// Links follow the order of the values, and an id that occurs twice yields two links.
std::vector<ResourceLink> atom_resource_links(std::span<const JsonValue> values) {
  std::vector<ResourceLink> links;
  for (const JsonValue& v : values) {
    if (v.kind() != JsonValue::Object) continue;
    const JsonValue* id = v.as_object().find("id");
    if (id == nullptr || id->kind() != JsonValue::Number) continue;
    std::int64_t n = 0;
    // Parses the number's own text instead of going through a double, which would lose the last
    // digits of ids above 2^53. A number that does not convert, such as 1.5, is passed over
    // without failing the whole result.
    if (!sql::json_text_to_i64(id->number_text(), n)) continue;
    links.push_back(atom_resource_link(n));
  }
  return links;
}

}  // namespace quorvel::mcp
