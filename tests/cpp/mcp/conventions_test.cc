// Shared rules of the memory tools: error mapping, strict decoding, id lists,
// schema fragments, the protected-memory gate and the atom arguments.
#include <gtest/gtest.h>

#include "mcp/server/memory/conventions.h"
#include "mcp/server/memory/read_back.h"
#include "sql/json/json.h"
#include "mcp_fixture.h"

namespace quorvel::mcp {
namespace {

using testing::parse;
using testing::render;

// Here a value means failure and an empty optional means success, the reverse of the overload
// below. Both give "ok" on success, so one comparison fits either return type.
std::string message_of(const std::optional<McpToolFailure>& f) { return f ? f->message : "ok"; }
template <class T>
std::string message_of(const ToolArg<T>& r) {
  return r ? "ok" : r.error().message;
}

TEST(McpToolConventions, EngineErrorsByKind) {
  using K = McpToolFailure::Kind;
  struct Case {
    mem::MemError error;
    K kind;
  };
  // Refused covers outcomes that come from the state of the memory, a limit or a cancellation;
  // Internal takes the rest. The kind can depend on the wrapped error: of the database errors,
  // region_in_use and atom_in_use are refusals, but key_file_integrity is internal.
  const Case cases[] = {
      {mem::MemError::region_forgotten("r"), K::Refused},
      {mem::MemError::atom_not_live(3, "r"), K::Refused},
      {mem::MemError::work_limit_exceeded("dependent forget", 10000), K::Refused},
      {mem::MemError::read_limit_exceeded(10, 5, 1), K::Refused},
      {mem::MemError::interrupted(), K::Refused},
      {mem::MemError::database(core::DbError::region_in_use(4)), K::Refused},
      {mem::MemError::database(core::DbError::atom_in_use(5)), K::Refused},
      {mem::MemError::database(core::DbError::key_file_integrity()), K::Internal},
      {mem::MemError::invalid("cascade root 1 belongs to a, not 'r'"), K::Internal},
      {mem::MemError::embedding(mem::EmbedError::interrupted()), K::Internal},
      {mem::MemError::sql(sql::SqlError::invalid_value("x")), K::Internal},
  };
  for (const Case& c : cases) {
    // The text is taken from the engine error itself, so the loop proves that the mapping passes
    // it on unchanged.
    const std::string text = c.error.text();
    McpToolFailure f = mem_error_to_tool_failure(c.error);
    EXPECT_EQ(f.kind, c.kind) << text;
    EXPECT_EQ(f.message, text);
  }
  EXPECT_EQ(mem_error_to_tool_failure(mem::MemError::interrupted()).message, "the operation was cancelled");
  // The same cancellation observed inside SQL work.
  McpToolFailure in_sql = mem_error_to_tool_failure(mem::MemError::sql(sql::SqlError::interrupted()));
  // An interruption wrapped in a SQL error is unwrapped to the same kind and message as a direct
  // one, although other SQL errors are internal. An interrupted embedding, in the table above,
  // stays internal.
  EXPECT_EQ(in_sql.kind, K::Refused);
  EXPECT_EQ(in_sql.message, "the operation was cancelled");
}

TEST(McpToolConventions, DecodingMessages) {
  // The order counts, since the message for an unknown field lists the names in this order.
  static constexpr std::string_view kForget[] = {"ids", "force", "cascade_dependents", "confirm_region"};
  auto decode = [](std::string_view json) {
    // The callback decodes one known member and returns a failure or nothing; decode_members
    // itself rejects names outside the list.
    return message_of(decode_members(parse(json), kForget, [](std::string_view name, const JsonValue& v) {
      std::optional<McpToolFailure> f;
      if (name == "ids") {
        if (auto r = read_id_list(v); !r) f = r.error();
      } else if (name == "confirm_region") {
        if (auto r = read_string(v); !r) f = r.error();
      } else if (auto r = read_bool(v); !r) {
        f = r.error();
      }
      return f;
    }));
  };
  // With two unknown fields the message names `aaa`, although `zzz` is written first, so the
  // report doesn't follow the order in the text.
  EXPECT_EQ(decode(R"({"ids":[1],"zzz":1,"aaa":1})"),
            "unknown field `aaa`, expected one of `ids`, `force`, `cascade_dependents`, `confirm_region`");
  EXPECT_EQ(decode(R"({"ids":[1],"force":null})"), "invalid type: null, expected a boolean");
  EXPECT_EQ(decode(R"({"ids":7})"), "invalid type: number, expected a sequence");
  EXPECT_EQ(decode(R"({"ids":["7"]})"), "invalid type: string \"7\", expected a JSON number");
  EXPECT_EQ(decode(R"({"ids":[1],"confirm_region":true})"), "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(decode(R"({"ids":[1],"confirm_region":{}})"), "invalid type: map, expected a string");
  // Both members are bad, yet only the first failure is returned: the sequence given for
  // cascade_dependents hides the zero in ids.
  EXPECT_EQ(decode(R"({"cascade_dependents":[],"ids":[0]})"), "invalid type: sequence, expected a boolean");
  EXPECT_EQ(message_of(invalid_type(parse(R"("a\"b\\c\n")"), "f32")),
            R"(invalid type: string "a\"b\\c\n", expected f32)");
  static constexpr std::string_view kOne[] = {"a"};
  static constexpr std::string_view kTwo[] = {"a", "b"};
  // The wording changes with the number of allowed names: none, one, two joined by "or", and "one
  // of" for the four names tested above.
  EXPECT_EQ(unknown_field("x", {}).message, "unknown field `x`, there are no fields");
  EXPECT_EQ(unknown_field("x", kOne).message, "unknown field `x`, expected `a`");
  EXPECT_EQ(unknown_field("x", kTwo).message, "unknown field `x`, expected `a` or `b`");
}

TEST(McpToolConventions, RefusedArgumentsAreQuotedBounded) {
  const std::string huge(100000, 'x');
  // Quoted input is cut after 300 bytes and followed by its full size, so a huge argument can't
  // produce a huge error message.
  const std::string cut = std::string(300, 'x') + "... (100000 bytes)";
  // For a string value the size stands after the closing quote; for a field name it stands inside
  // the backticks.
  EXPECT_EQ(message_of(invalid_type(JsonValue::string(huge), "a sequence")),
            "invalid type: string \"" + std::string(300, 'x') + "\"... (100000 bytes), expected a sequence");
  EXPECT_EQ(message_of(invalid_type(JsonValue::string("\x01\"\\"), "f32")),
            R"(invalid type: string "\u0001\"\\", expected f32)");
  static constexpr std::string_view kOne[] = {"a"};
  EXPECT_EQ(unknown_field(huge, kOne).message, "unknown field `" + cut + "`, expected `a`");
  EXPECT_EQ(message_of(read_edge_kind_name(huge)), "unknown edge kind '" + cut + "'");
  // An array can't have zero elements, so a dummy entry is declared and the span below takes none
  // of it. The atom decoder then has no extra names to accept.
  static constexpr std::string_view kNone[] = {""};
  auto leftover = decode_atom_args(parse(R"({"text":"a",")" + huge + R"(":1})").as_object(), std::span(kNone, 0));
  EXPECT_EQ(message_of(leftover), "unknown field `" + cut + "`");
}

TEST(McpToolConventions, ReadBackSizesAreThoseOfTheRendering) {
  // A tools/call result holds the value once as structured content and
  // once as the text of a JSON string: both sizes are counted exactly.
  for (std::string_view json : {R"({"a":[1,"q\"b\\s\n\t\r\b\f\u0001\u001f é",null,true,false,{},-2.5e3],"b":[]})",
                                R"("")", "[]", "{}", R"([{"k":"v"},["w"]])"}) {
    const JsonValue v = parse(json);
    const std::string once = render(v);
    std::string twice;
    // Writing the rendered text as a JSON string escapes it a second time, which gives the
    // reference for `twice`.
    sql::write_json_string(twice, once);
    const JsonTextSize size = json_text_size(v);
    EXPECT_EQ(size.once, once.size()) << json;
    // The two bytes taken off are the quotes that write_json_string puts around the text; `twice`
    // doesn't count them.
    EXPECT_EQ(size.twice, twice.size() - 2) << json;
  }
  const JsonTextSize text = json_string_text_size("a\x01");
  EXPECT_EQ(text.once, 9u);    // "a\u0001"
  EXPECT_EQ(text.twice, 12u);  // \"a\\u0001\"
}

TEST(McpToolConventions, IdListsAndNumbers) {
  auto ids = [](std::string_view json) { return message_of(read_id_list(parse(json))); };
  EXPECT_EQ(ids("[]"), "ids must not be empty");
  // The list has both a zero and a repeated 3; the range error is reported rather than the
  // duplicate.
  EXPECT_EQ(ids("[3, 0, 3]"), "atom ids must be positive integers");
  EXPECT_EQ(ids("[-5]"), "atom ids must be positive integers");
  EXPECT_EQ(ids("[3, 4, 3]"), "atom ids must not contain duplicates");
  EXPECT_EQ(ids("[7.5]"), "expected an integer");
  // This is 2^53. The largest accepted id is one less, the last value up to which a double holds
  // each integer without ambiguity.
  EXPECT_EQ(ids("[9007199254740992]"), "expected an integer");
  EXPECT_EQ(ids("[1e300]"), "expected an integer");
  // What counts is the numeric value, not the spelling: 7.0 and 2e1 are whole numbers and are
  // accepted as 7 and 20.
  auto seven = read_id_list(parse("[7.0, 9007199254740991, 2e1]"));
  ASSERT_TRUE(seven);
  EXPECT_EQ(*seven, (std::vector<std::int64_t>{7, 9007199254740991, 20}));
  std::vector<std::int64_t> many(1000);
  for (int i = 0; i < 1000; ++i) many[i] = i + 1;
  EXPECT_FALSE(check_atom_id_list(many));
  // The list now has 1001 entries and its last one is invalid too, which shows that the length is
  // checked before the values.
  many.push_back(0);
  EXPECT_EQ(message_of(check_atom_id_list(many)), "ids must contain at most 1000 entries");

  EXPECT_EQ(*read_f32(parse("1")), 1.0f);
  // Numbers beyond the float range become infinite instead of failing here; check_atom_args is
  // what turns them down, as the importance case further below shows.
  EXPECT_TRUE(std::isinf(*read_f32(parse("1e39"))));
  EXPECT_TRUE(std::isinf(*read_f32(parse("-1e39"))));
  EXPECT_EQ(*read_f32(parse("3.4028235e+38")), std::numeric_limits<float>::max());
  EXPECT_EQ(*read_f32(parse("1e-60")), 0.0f);
  // The nearest float is 1 + 2^-23, about 1.00000012, so the value stays above 1 and a confidence
  // limit of 1 can still reject it.
  EXPECT_GT(*read_f32(parse("1.0000001")), 1.0f);
  EXPECT_EQ(message_of(read_f32(parse("null"))), "invalid type: null, expected f32");
}

TEST(McpToolConventions, SchemaFragmentsAndGate) {
  // Schemas are compared as rendered text, so a change in key order or number format fails as
  // surely as a changed limit.
  EXPECT_EQ(render(atom_id_schema()), R"({"maximum":9007199254740991,"minimum":1,"type":"integer"})");
  EXPECT_EQ(render(finite_float_schema()), R"({"maximum":3.4028235e+38,"minimum":-3.4028235e+38,"type":"number"})");
  EXPECT_EQ(render(nullable_schema(json_object({{"type", json_string("integer")}}))),
            R"({"anyOf":[{"type":"integer"},{"type":"null"}]})");
  EXPECT_EQ(render(edge_kind_enum()),
            R"(["causes","contradicts","refines","precedes","supersedes","derived_from","depends_on","similar_to"])");
  // The two contexts differ only in the final flag, which decides whether protected erasure is
  // permitted at all.
  McpToolContext closed{nullptr, "Notes", false};
  McpToolContext open{nullptr, "Notes", true};
  const char* disabled = "force is disabled; restart with --allow-protected-memory-erasure";
  // The flag is checked before the confirmation: even the right region name gets the disabled
  // message.
  EXPECT_EQ(message_of(check_protected_erasure(closed, std::string("Notes"), disabled)), disabled);
  // With the flag on, a missing name, a different case and a trailing blank get the same refusal;
  // the comparison neither folds case nor trims.
  EXPECT_EQ(message_of(check_protected_erasure(open, std::nullopt, disabled)),
            "confirm_region must exactly equal 'Notes'");
  EXPECT_EQ(message_of(check_protected_erasure(open, std::string("notes"), disabled)),
            "confirm_region must exactly equal 'Notes'");
  EXPECT_EQ(message_of(check_protected_erasure(open, std::string("Notes "), disabled)),
            "confirm_region must exactly equal 'Notes'");
  EXPECT_EQ(message_of(check_protected_erasure(open, std::string("Notes"), disabled)), "ok");
}

TEST(McpToolConventions, AtomArguments) {
  // Names that the calling tool handles itself; the atom decoder lets them pass instead of
  // reporting them as unknown.
  static constexpr std::string_view kOwn[] = {"idempotency_key"};
  auto atom = [](std::string_view json) -> std::string {
    // Decoding deals with types and field names, and check_atom_args with ranges and lengths. The
    // lambda returns the first message from either stage.
    auto a = decode_atom_args(parse(json).as_object(), kOwn);
    if (!a) return a.error().message;
    return message_of(check_atom_args(*a));
  };
  EXPECT_EQ(atom(R"({"text":"a","idempotency_key":"k"})"), "ok");
  EXPECT_EQ(atom(R"({"kind":"fact"})"), "missing field `text`");
  // Unknown fields are reported last. `Text` is named only when the known fields decode; a missing
  // `text` or one of the wrong type takes precedence in the next two cases.
  EXPECT_EQ(atom(R"({"Text":"x","text":"a"})"), "unknown field `Text`");
  EXPECT_EQ(atom(R"({"Text":"x"})"), "missing field `text`");
  EXPECT_EQ(atom(R"({"Text":"x","text":7})"), "invalid type: number, expected a string");
  EXPECT_EQ(atom(R"({"text":"   "})"), "text must not be empty");
  EXPECT_EQ(atom(R"({"text":"a","kind":" "})"), "kind must not be empty");
  EXPECT_EQ(atom(R"({"text":"a","importance":1e39})"), "importance must be finite");
  // Importance may be any finite number, negative ones included, while confidence must lie between
  // 0 and 1, with 1 allowed.
  EXPECT_EQ(atom(R"({"text":"a","importance":-5,"confidence":1})"), "ok");
  EXPECT_EQ(atom(R"({"text":"a","confidence":1.0000001})"), "confidence must be finite and between 0 and 1");
  EXPECT_EQ(atom(R"({"text":"a","confidence":"1"})"), "invalid type: string \"1\", expected f32");
  EXPECT_EQ(atom(R"({"text":"a","expires_at":-1})"), "expires_at must be non-negative");
  // Zero is the lowest expiry allowed, whereas created_at may be negative.
  EXPECT_EQ(atom(R"({"text":"a","expires_at":0,"created_at":-1})"), "ok");
  EXPECT_EQ(atom(R"({"text":"a","expires_at":1.5})"), "expected an integer or null");
  EXPECT_EQ(atom(R"({"text":"a","expires_at":9007199254740992})"), "expected an integer or null");
  EXPECT_EQ(atom(R"({"text":"a","expires_at":"1"})"), "invalid type: string \"1\", expected a JSON number");
  EXPECT_EQ(atom(R"({"text":"a","immutable":1})"), "invalid type: number, expected a boolean");
  // The limit for kind is 1024 bytes: 1025 is refused with the actual size in the message, and
  // exactly 1024 passes below.
  EXPECT_EQ(atom(R"({"text":"a","kind":")" + std::string(1025, 'k') + "\"}"),
            "kind must be at most 1024 bytes, not 1025");
  EXPECT_EQ(atom(R"({"text":"a","kind":")" + std::string(1024, 'k') + "\"}"), "ok");

  // Whole numbers written as 5.0 or 3e2 decode to 5 and 300, and a null importance counts as
  // absent.
  auto a = decode_atom_args(
      parse(R"({"text":" a","payload":null,"importance":null,"expires_at":5.0,"created_at":3e2,"immutable":true})")
          .as_object(),
      kOwn);
  ASSERT_TRUE(a);
  // The leading blank is kept; blanks matter only to the check for empty text, which never alters
  // the value.
  EXPECT_EQ(a->text, " a");
  // No kind was given, so this is the default.
  EXPECT_EQ(a->kind, "fact");
  EXPECT_TRUE(a->payload.is_null());
  EXPECT_FALSE(a->importance);
  EXPECT_EQ(a->expires_at, 5);
  EXPECT_EQ(a->created_at, 300);
  EXPECT_TRUE(a->immutable);

  EXPECT_EQ(message_of(check_idempotency_key("  ")), "idempotency_key must not be empty");
  std::string two_byte;
  // Each é takes two bytes in UTF-8, so the key is 512 bytes but 256 characters long. It passes,
  // which proves that this limit counts characters, unlike the byte limit on kind.
  for (int i = 0; i < 256; ++i) two_byte += "é";
  EXPECT_EQ(message_of(check_idempotency_key(two_byte)), "ok");
  EXPECT_EQ(message_of(check_idempotency_key(std::string(257, 'k'))),
            "idempotency_key must be at most 256 characters");

  // Only fragments of the rendered schema are searched for, so other properties can change without
  // touching this test.
  const std::string schema = render(atom_properties_schema());
  EXPECT_NE(schema.find(R"("importance":{"anyOf":[{"maximum":3.4028235e+38,"minimum":-3.4028235e+38,"type":"number"},{"type":"null"}]})"),
            std::string::npos);
  // The payload entry has a description but no type, so the schema admits any JSON value there.
  EXPECT_NE(schema.find(R"("payload":{"description":"arbitrary JSON stored with the atom"})"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::mcp
