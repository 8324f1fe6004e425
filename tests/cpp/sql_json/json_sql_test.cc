/*
 * Pins what the SQL JSON functions and operators return, down to result type and exact error
 * wording. Small builders turn literals into JSON, JSONB or TEXT values, a call under test yields
 * a result-or-error, and show flattens that into one string, so that a table row is just a call
 * and its expected text. Number spelling matters throughout, because JSON keeps a number's text
 * while JSONB stores an integer or a double. Cast helpers are exercised after
 * register_json_support has run, and several tests pass a cancelled token to check that
 * interruption is reported ahead of the result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "sql/json/json_sql.h"
#include "sql/values/casts.h"
#include "sql/values/seams.h"
#include "sql/values/text_render.h"
#include "test_util.h"

namespace quorvel::sql {
namespace {
using testing::compact;
using testing::err;
using testing::J;

const DataType kJson(ValueKind::Json);
const DataType kJsonb(ValueKind::Jsonb);
const DataType kText(ValueKind::Text);

// Hands the text over without going through the test parser, so key order, spacing and spellings
// such as 1.50 are left for the function under test to deal with.
Value jsonv(const std::string& s) { return Value::json(s); }
Value jsonbv(const std::string& s) {
  std::vector<std::uint8_t> out;
  (void)encode_jsonb_uninterruptible(J(s), out);
  return Value::jsonb(out);
}
Value textv(const std::string& s) { return Value::text(s); }

// Result as "JSON <text>", "JSONB <text>", "TEXT <text>", "NULL", "TRUE"... or "error: <text>".
std::string show(const JsonResult<Value>& r) {
  // The error is tested first because the result may be dereferenced only when it holds a value.
  if (!r) return "error: " + r.error().text();
  const Value& v = *r;
  switch (v.kind()) {
    case ValueKind::Null: return "NULL";
    case ValueKind::Json: return "JSON " + std::string(v.as_text());
    case ValueKind::Jsonb: {
      // Bytes are decoded back to text so cases can compare readable documents. Bytes that do not
      // decode give a marker string instead of a dereferenced error, so the comparison fails with
      // a visible cause.
      auto t = decode_jsonb(v.as_bytes());
      return t ? "JSONB " + compact(*t) : "JSONB <bad>";
    }
    case ValueKind::Text: return "TEXT " + std::string(v.as_text());
    case ValueKind::Boolean: return v.as_boolean() ? "TRUE" : "FALSE";
    case ValueKind::Integer: return "INTEGER " + std::to_string(v.as_integer());
    // Kinds without a branch share this one word, so a case that should tell such kinds apart
    // needs a branch of its own first.
    default: return "other";
  }
}

TEST(JsonValues, TreeFromValue) {
  InterruptCheck c;
  EXPECT_EQ(compact(*json_tree_from_value(jsonv(R"({"b":1,"a":2})"), c)), R"({"a":2,"b":1})");
  EXPECT_EQ(compact(*json_tree_from_value(jsonbv("[1,2]"), c)), "[1,2]");
  // The integer 1 takes nine bytes, a header and eight bytes of value, so the appended zero is a
  // tenth byte after a complete node. The value must fill the buffer exactly; a valid prefix is
  // not enough.
  auto bytes = jsonbv("1");
  std::vector<std::uint8_t> extra(bytes.as_bytes().begin(), bytes.as_bytes().end());
  extra.push_back(0);
  EXPECT_EQ(err(json_tree_from_value(Value::jsonb(extra), c)), "invalid value: trailing bytes in JSONB");
  EXPECT_EQ(err(json_tree_from_value(textv("{}"), c)), "type mismatch: expected JSON or JSONB, got TEXT");
  // The type name in the message carries the dimension, hence a one-element vector reads
  // VECTOR(1).
  float f[] = {1.0f};
  EXPECT_EQ(err(json_tree_from_value(Value::vector(f), c)), "type mismatch: expected JSON or JSONB, got VECTOR(1)");
}

TEST(JsonValues, TreeToValue) {
  InterruptCheck c;
  // A JSON result writes the number's own text, so a magnitude beyond double survives. The JSONB
  // target has to store a finite number and refuses the same tree.
  EXPECT_EQ(show(json_tree_to_value(J("1e400"), kJson, c)), "JSON 1e400");
  EXPECT_EQ(show(json_tree_to_value(J("1e400"), kJsonb, c)), "error: invalid value: unsupported number: 1e400");
  EXPECT_EQ(show(json_tree_to_value(J("1"), kText, c)), "error: invalid value: cannot serialize JSON to TEXT");
  EXPECT_EQ(show(json_tree_to_value(J(R"({"b": [], "a": 1})"), kJson, c)), R"(JSON {"a":1,"b":[]})");
  // A token that is present but not cancelled takes the polling route and must give the same
  // result as having no token.
  core::CancelToken token;
  InterruptCheck live(&token);
  EXPECT_EQ(show(json_tree_to_value(J("[1]"), kJsonb, live)), "JSONB [1]");
}

// Conversion depends on the SQL type: a whole REAL keeps its .0 so that it still reads as a real,
// a blob becomes lowercase hex, NULL becomes JSON null, and a date becomes a quoted string. The
// blob literal passes its length, 2, because its first byte is NUL and would otherwise end the
// string at once.
TEST(JsonValues, SqlValuesToJson) {
  struct Case {
    Value v;
    const char* json;
  } cases[] = {
      {Value::real(1.5), "1.5"},
      {Value::real(100), "100.0"},
      {Value::integer(-7), "-7"},
      {Value::blob(std::string("\x00\xff", 2)), "\"00ff\""},
      {Value::blob(std::string()), "\"\""},
      {Value::array(std::vector<Value>{}), "[]"},
      {Value::array(std::vector<Value>{Value::integer(1), Value::null(), Value::text("x")}), R"([1,null,"x"])"},
      {Value::boolean(true), "true"},
      {Value::text("a\"b"), R"("a\"b")"},
      {Value::date(0), R"("1970-01-01")"},
      {jsonbv(R"({"k":[1]})"), R"({"k":[1]})"},
      {Value::null(), "null"},
  };
  // Each case gets its own InterruptCheck, since the object counts steps and would carry that
  // count into the next case.
  for (const auto& cs : cases) {
    InterruptCheck c;
    auto t = value_to_json_tree(cs.v, c);
    // Stops before the dereference below if the conversion failed, and prints which row it was.
    ASSERT_TRUE(t) << cs.json << " " << err(t);
    EXPECT_EQ(compact(*t), cs.json);
  }
  // Elements are widened to double before printing, so 0.1f shows the float's real value,
  // 0.10000000149011612. A NaN element turns into null here, whereas a non-finite REAL is an
  // error, even inside an array, as the next checks show.
  float fv[] = {0.1f, std::numeric_limits<float>::quiet_NaN(), 2.0f};
  InterruptCheck c;
  EXPECT_EQ(compact(*value_to_json_tree(Value::vector(fv), c)), "[0.10000000149011612,null,2.0]");
  EXPECT_EQ(err(value_to_json_tree(Value::real(INFINITY), c)), "invalid value: non-finite number");
  EXPECT_EQ(err(value_to_json_tree(Value::array(std::vector<Value>{Value::real(NAN)}), c)),
            "invalid value: non-finite number");
  // The high four bits of a header byte select the type. Types 0 to 7 are in use, so 0x80 asks for
  // type 8 and is refused.
  EXPECT_EQ(err(value_to_json_tree(Value::jsonb(std::vector<std::uint8_t>{0x80}), c)),
            "invalid value: invalid JSONB type tag");
}

TEST(JsonValues, SeamServesCasts) {
  // Registration comes before the calls below, which reach the JSON code through the casts layer.
  register_json_support();
  EXPECT_TRUE(validate_json_text("[1]"));
  // The column is that of the last character read: two characters were consumed before the input
  // ran out.
  EXPECT_EQ(err(validate_json_text("[1")), "invalid value: invalid JSON: EOF while parsing a list at line 1 column 2");
  // Keys come back sorted, but 1.0 and 2 stay distinct because the first is stored as a double and
  // the second as an integer.
  auto jb = text_to_jsonb(R"({"b":1,"a":[1.0,2]})");
  ASSERT_TRUE(jb);
  EXPECT_EQ(*format_jsonb_value(jb->as_bytes()), R"({"a":[1.0,2],"b":1})");
  // The raw string holds the six-character escape, which the parser turns into a real NUL. The
  // cast to JSONB refuses it, although the encoder on its own can store such a string.
  EXPECT_EQ(err(text_to_jsonb(R"({"a":"x\u0000y"})")), "invalid value: unsupported Unicode escape sequence \\u0000");
  EXPECT_EQ(err(text_to_jsonb("1e400")), "invalid value: unsupported number: 1e400");
}

TEST(JsonOperators, ContainmentValues) {
  // With contained_by set the roles swap and the left side must lie within the right. Array order
  // is ignored, so [1,2,3] contains [3,1]. Numbers match by text: JSON 1.50 against JSONB 1.50 is
  // FALSE because the stored double reads back as 1.5, while JSON 1.5 against the same JSONB is
  // TRUE.
  struct Case {
    Value l, r;
    bool contained_by;
    const char* result;
  } cases[] = {
      {jsonbv(R"({"a":1,"b":[1,2,3]})"), jsonbv(R"({"b":[3,1]})"), false, "TRUE"},
      {jsonbv(R"({"a":1})"), jsonbv(R"({"a":1,"b":2})"), true, "TRUE"},
      {jsonv("[1.0]"), jsonv("[1]"), false, "FALSE"},
      {jsonv(R"({"a":1.50})"), jsonbv(R"({"a":1.50})"), false, "FALSE"},
      {jsonv(R"({"a":1.5,"b":2})"), jsonbv(R"({"a":1.50})"), false, "TRUE"},
      {jsonbv(R"({"a":1})"), textv(R"({"a":1})"), false, "error: type mismatch: expected JSON or JSONB, got TEXT"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(eval_json_contains(c.l, c.r, c.contained_by, nullptr)), c.result);
  core::CancelToken token;
  token.cancel();
  // Two one-number documents are far less work than a polling interval, so this shows that the
  // flag is read even for tiny inputs.
  EXPECT_EQ(show(eval_json_contains(jsonbv("1"), jsonbv("1"), false, &token)),
            "error: storage error: the operation was cancelled");
}

TEST(JsonOperators, DeleteSubtractConcat) {
  // Only the last path step is removed; its parent object stays with the remaining member c.
  EXPECT_EQ(show(eval_json_delete_path(jsonbv(R"({"a":{"b":1,"c":2}})"), textv("{a,b}"), nullptr)),
            R"(JSONB {"a":{"c":2}})");
  // Negative positions count from the end: -1 in a three-element array is index 2.
  EXPECT_EQ(show(eval_json_delete_path(jsonbv("[1,2,3]"), textv("{-1}"), nullptr)), "JSONB [1,2]");
  EXPECT_EQ(show(eval_json_delete_path(textv("[1]"), textv("{0}"), nullptr)),
            "error: type mismatch: expected JSON or JSONB, got TEXT");
  // A text operand names a key to drop from an object. Applied to an array, as in the next check,
  // it drops every equal string, so both copies of "a" go.
  EXPECT_EQ(show(eval_json_subtract(jsonbv(R"({"a":1,"b":2})"), textv("a"), nullptr)), R"(JSONB {"b":2})");
  EXPECT_EQ(show(eval_json_subtract(jsonbv(R"(["a","b","a"])"), textv("a"), nullptr)), R"(JSONB ["b"])");
  // An integer operand removes by position. An object has no positions, so the check after this
  // one expects it back unchanged.
  EXPECT_EQ(show(eval_json_subtract(jsonbv("[1,2,3]"), Value::integer(-1), nullptr)), "JSONB [1,2]");
  EXPECT_EQ(show(eval_json_subtract(jsonbv(R"({"a":1})"), Value::integer(1), nullptr)), R"(JSONB {"a":1})");
  // Even when nothing matches, the JSON result is rendered again from the parsed tree, so the
  // spaces vanish and the keys are sorted.
  EXPECT_EQ(show(eval_json_subtract(jsonv(R"({"b": 1, "a": 2})"), textv("x"), nullptr)), R"(JSON {"a":2,"b":1})");
  EXPECT_EQ(show(eval_json_concat(jsonv("[1]"), jsonv("[2]"), nullptr)), "JSON [1,2]");
  // One JSONB operand on either side is enough to make the result JSONB; two JSON operands stay
  // JSON.
  EXPECT_EQ(show(eval_json_concat(jsonv("[1]"), jsonbv("[2]"), nullptr)), "JSONB [1,2]");
  // Scalars act as one-element arrays here, so 1 joined with 2 gives [1,2].
  EXPECT_EQ(show(eval_json_concat(jsonbv("1"), jsonv("2"), nullptr)), "JSONB [1,2]");
  // A text operand is not parsed as a document; its type alone is the error.
  EXPECT_EQ(show(eval_json_concat(textv("abc"), jsonbv(R"({"a":1})"), nullptr)),
            "error: type mismatch: expected JSON or JSONB, got TEXT");
}

TEST(JsonPaths, PathArguments) {
  // The first character decides how text is read. A leading $ starts a path expression, a brace
  // starts a list, and other text is one whole key, so a.b is a single key with a dot in it. Empty
  // text is one empty key, but {} is a path with no steps. Inside braces even a quoted "0" becomes
  // an index, while the string "7" in a JSON array stays a key.
  struct Case {
    Value v;
    const char* result;  // segment count and first segment, or the error
  } cases[] = {
      {textv("a.b"), "K(a.b)"},
      {textv("{}"), ""},
      {textv(R"({"a","0"})"), "K(a),I(0)"},
      {textv(""), "K()"},
      {textv("$.a[1]"), "K(a),I(1)"},
      {Value::integer(-2), "I(-2)"},
      {jsonv(R"(["a", 0, -1])"), "K(a),I(0),I(-1)"},
      {jsonbv(R"(["7"])"), "K(7)"},
      {jsonv(R"(["a", 1.5])"), "error: invalid value: path index out of range"},
      {jsonv(R"(["a", null])"), "error: invalid value: path segments must be strings or integers"},
      {jsonv(R"({"a":1})"), "error: invalid value: path must be a JSON array"},
      {Value::boolean(true), "error: type mismatch: expected TEXT or path array, got BOOLEAN"},
      {Value::null(), "error: type mismatch: expected TEXT or path array, got NULL"},
  };
  for (const auto& c : cases) {
    InterruptCheck check;
    auto r = json_path_segments_from_value(c.v, check);
    std::string got;
    if (!r) {
      got = "error: " + r.error().text();
    } else {
      // Writes every segment in order, so a row checks kind, value and count together, as in
      // K(a),I(0).
      for (const auto& s : *r) {
        // Works as a first-item test because even an empty key adds K(), so the string is
        // non-empty after one segment.
        if (!got.empty()) got += ",";
        got += s.kind == PathSegment::Key ? "K(" + s.key + ")" : "I(" + std::to_string(s.index) + ")";
      }
    }
    EXPECT_EQ(got, c.result);
  }
}

TEST(JsonFunctions, Construction) {
  // A SQL NULL argument becomes the JSON value null, not a NULL result.
  EXPECT_EQ(show(eval_to_json(Value::null(), kJson, nullptr)), "JSON null");
  // Text is wrapped as a JSON string and not parsed, so input that is not JSON is accepted.
  EXPECT_EQ(show(eval_to_json(textv("abc"), kJsonb, nullptr)), "JSONB \"abc\"");
  // One argument is a flat array read as key, value, key, value; a last key without a value is
  // dropped, so ["a",1,"b"] gives {"a":1}. Two arguments are zipped by position and must have
  // equal lengths. Any other argument count is an error.
  struct Obj {
    std::vector<Value> args;
    const char* result;
  } objs[] = {
      {{jsonv(R"(["a",1,"b",[2]])")}, R"(JSON {"a":1,"b":[2]})"},
      {{jsonv(R"(["a",1,"b"])")}, R"(JSON {"a":1})"},
      {{jsonv("[]")}, "JSON {}"},
      {{jsonv(R"(["a"])")}, "JSON {}"},
      {{jsonv("[1,2]")}, "error: invalid value: json_object key must be string"},
      {{jsonv(R"({"a":1})")}, "error: invalid value: json_object expects text array"},
      {{textv("{a,1}")}, "error: type mismatch: expected JSON or JSONB, got TEXT"},
      {{jsonv(R"(["a","b"])"), jsonv(R"(["1","2"])")}, R"(JSON {"a":"1","b":"2"})"},
      {{jsonv(R"(["a"])"), jsonv("[]")}, "error: invalid value: json_object: keys and values must be same length"},
      {{jsonv("[]"), jsonv("[]"), jsonv("[]")}, "error: invalid value: json_object requires 1 or 2 arguments"},
  };
  for (const auto& o : objs) EXPECT_EQ(show(eval_json_object(o.args, nullptr)), o.result);

  std::vector<Value> none;
  EXPECT_EQ(show(eval_json_build_array(none, kJson, nullptr)), "JSON []");
  std::vector<Value> arr{Value::integer(1), Value::null(), textv("x")};
  EXPECT_EQ(show(eval_json_build_array(arr, kJson, nullptr)), R"(JSON [1,null,"x"])");
  EXPECT_EQ(show(eval_json_build_object(none, kJsonb, nullptr)), "JSONB {}");
  // The pair whose key is NULL is skipped instead of failing. A boolean key takes its SQL text,
  // TRUE, which sorts ahead of a because keys are ordered by byte and capitals come first.
  std::vector<Value> bo{textv("a"), Value::integer(1), Value::null(), Value::integer(2), Value::boolean(true),
                        Value::integer(3)};
  EXPECT_EQ(show(eval_json_build_object(bo, kJson, nullptr)), R"(JSON {"TRUE":3,"a":1})");
  // A repeated key keeps the value given last.
  std::vector<Value> dup{textv("a"), Value::integer(1), textv("a"), Value::integer(2)};
  EXPECT_EQ(show(eval_json_build_object(dup, kJson, nullptr)), R"(JSON {"a":2})");
  // An odd count leaves a key without a value, which is an error here, while json_object drops
  // such a key.
  std::vector<Value> odd{textv("a")};
  EXPECT_EQ(show(eval_json_build_object(odd, kJson, nullptr)),
            "error: invalid value: jsonb_build_object requires an even number of arguments");
}

TEST(JsonFunctions, Inspection) {
  // The calls run while the table is being built; the loop merely renders the stored results. The
  // hand-made bytes 62 10 80 declare an array whose second element has an invalid tag, yet typeof
  // answers array, so it goes by the header without decoding children. Lengths count direct
  // children, and duplicate keys count once.
  struct Case {
    JsonResult<Value> r;
    const char* result;
  } cases[] = {
      {eval_json_typeof(jsonbv("true"), nullptr), "TEXT boolean"},
      {eval_json_typeof(jsonbv("false"), nullptr), "TEXT boolean"},
      {eval_json_typeof(jsonbv("1"), nullptr), "TEXT number"},
      {eval_json_typeof(jsonbv("1.5"), nullptr), "TEXT number"},
      {eval_json_typeof(jsonv(R"({"a":1})"), nullptr), "TEXT object"},
      {eval_json_typeof(Value::jsonb(std::vector<std::uint8_t>{0x62, 0x10, 0x80}), nullptr), "TEXT array"},
      {eval_json_typeof(textv("1"), nullptr), "error: type mismatch: expected JSON or JSONB, got TEXT"},
      {eval_json_array_length(jsonv("[]"), nullptr), "INTEGER 0"},
      {eval_json_array_length(jsonbv("[1,[2,3],{\"a\":4}]"), nullptr), "INTEGER 3"},
      {eval_json_array_length(jsonv("{}"), nullptr), "error: invalid value: jsonb_array_length called on non-array"},
      {eval_json_array_length(jsonbv("{}"), nullptr), "error: invalid value: jsonb_array_length called on non-array"},
      {eval_json_object_length(jsonv(R"({"a":1,"a":2})"), nullptr), "INTEGER 1"},
      {eval_json_object_length(jsonbv(R"({"a":[1,2],"b":{"c":3}})"), nullptr), "INTEGER 2"},
      {eval_json_object_length(jsonbv("[]"), nullptr),
       "error: invalid value: jsonb_object_length called on non-object"},
      {eval_json_valid(textv(R"({"a":)"), nullptr), "FALSE"},
      {eval_json_valid(textv("[1]"), nullptr), "TRUE"},
      {eval_json_valid(jsonbv("[1]"), nullptr), "FALSE"},
      {eval_json_valid(Value::integer(1), nullptr), "FALSE"},
      {eval_json_valid(Value::null(), nullptr), "NULL"},
      {eval_json_pretty(jsonbv(R"({"a":[1]})"), nullptr), "TEXT {\n  \"a\": [\n    1\n  ]\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.r), c.result);
}

TEST(JsonFunctions, KeyTests) {
  // Keys are looked up at the top level only. json_has_key also matches a string element of an
  // array, but json_has_any_key on an array document gives FALSE. A text argument is one key, so
  // "{a,b}" is not split. With an empty key list, any is FALSE and all is TRUE, even for the
  // scalar 5.
  struct Case {
    JsonResult<Value> r;
    const char* result;
  } cases[] = {
      {json_has_key(jsonv(R"(["a","b"])"), textv("a"), nullptr), "TRUE"},
      {json_has_key(jsonbv(R"({"x":{"a":1}})"), textv("a"), nullptr), "FALSE"},
      {json_has_key(jsonbv("5"), textv("a"), nullptr), "FALSE"},
      {json_has_key(jsonbv(R"({"a":1})"), Value::integer(1), nullptr),
       "error: type mismatch: expected TEXT key, got INTEGER"},
      {json_has_any_key(jsonbv(R"(["a"])"), jsonbv(R"(["a"])"), nullptr), "FALSE"},
      {json_has_any_key(jsonbv(R"({"a":1})"), textv("a"), nullptr), "TRUE"},
      {json_has_any_key(jsonbv(R"({"a,b":1})"), textv("a,b"), nullptr), "TRUE"},
      {json_has_any_key(jsonbv(R"({"a":1})"), textv("{a,b}"), nullptr), "FALSE"},
      {json_has_any_key(jsonbv(R"({"a":1})"), jsonbv("[]"), nullptr), "FALSE"},
      {json_has_all_keys(jsonbv("5"), jsonbv("[]"), nullptr), "TRUE"},
      {json_has_all_keys(jsonbv("5"), jsonbv(R"(["a"])"), nullptr), "FALSE"},
      {json_has_all_keys(jsonbv(R"({"a":1})"), jsonbv("[]"), nullptr), "TRUE"},
      {json_has_all_keys(jsonbv(R"({"a":1,"b":2})"), jsonv(R"(["b","a"])"), nullptr), "TRUE"},
      {json_has_any_key(jsonbv(R"({"a":1})"), jsonbv("[1]"), nullptr),
       "error: invalid value: array elements must be strings"},
      {json_has_any_key(jsonbv(R"({"a":1})"), jsonbv(R"({"a":1})"), nullptr),
       "error: invalid value: expected JSON text array"},
      {json_has_any_key(jsonbv(R"({"a":1})"), Value::integer(3), nullptr),
       "error: type mismatch: expected TEXT key or JSON array of keys, got INTEGER"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.r), c.result);
  core::CancelToken token;
  token.cancel();
  // A set flag wins before any argument is read.
  EXPECT_EQ(show(json_has_key(textv("not json"), Value::integer(1), &token)),
            "error: storage error: the operation was cancelled");
  // With no arguments there is no element to poll on, so the call has to look at the flag by
  // itself.
  EXPECT_EQ(show(eval_json_build_array({}, kJson, &token)), "error: storage error: the operation was cancelled");
}

TEST(JsonFunctions, Extraction) {
  Value doc = jsonv(R"({"a":{"b":"x"}})");
  // A string comes out without its quotes and other values as JSON text. A missing member and a
  // stored null both give SQL NULL, as does a wildcard path. The path's type is checked before the
  // document's: with both wrong, the path error is the one reported. A path of {a} selects no
  // member and returns the whole document.
  struct Case {
    JsonResult<Value> r;
    const char* result;
  } cases[] = {
      {eval_json_extract(doc, textv("$.a.b"), nullptr), "TEXT x"},
      {eval_json_extract(doc, textv("$.a"), nullptr), R"(TEXT {"b":"x"})"},
      {eval_json_extract(doc, textv("$.z"), nullptr), "NULL"},
      {eval_json_extract(jsonv(R"({"a":null})"), textv("$.a"), nullptr), "NULL"},
      {eval_json_extract(jsonv(R"({"a":1.50})"), textv("$.a"), nullptr), "TEXT 1.50"},
      {eval_json_extract(jsonv("[1,2,3]"), textv("$[-1]"), nullptr), "TEXT 3"},
      {eval_json_extract(jsonv("[1,2,3]"), textv("$[*]"), nullptr), "NULL"},
      {eval_json_extract(jsonv("[true]"), textv("$[0]"), nullptr), "TEXT true"},
      {eval_json_extract(doc, textv("{a}"), nullptr), R"(TEXT {"a":{"b":"x"}})"},
      {eval_json_extract(doc, Value::integer(1), nullptr), "error: type mismatch: expected TEXT path, got INTEGER"},
      {eval_json_extract(textv("x"), Value::integer(1), nullptr),
       "error: type mismatch: expected TEXT path, got INTEGER"},
      {eval_json_extract(doc, textv("$[0"), nullptr), "error: invalid value: unterminated index"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.r), c.result);

  Value arr = jsonv(R"({"a":[1,2]})");
  // The defaults ask for a JSON result; as_text is the switch that unquotes strings and maps JSON
  // null to SQL NULL.
  auto ep = [&](std::vector<Value> args, DataType t = DataType(ValueKind::Json), bool as_text = false) {
    return show(eval_json_extract_path(args, t, as_text, nullptr));
  };
  // On an array, a text step is read as an integer, so "1" and 1 pick the same element and "-1"
  // picks the last.
  EXPECT_EQ(ep({arr, textv("a"), textv("1")}), "JSON 2");
  EXPECT_EQ(ep({arr, textv("a"), Value::integer(1)}), "JSON 2");
  EXPECT_EQ(ep({arr, textv("a"), textv("-1")}), "JSON 2");
  EXPECT_EQ(ep({arr, textv("a"), textv("5")}), "NULL");
  // A non-numeric step is an error only because the current value is an array; the last check
  // below steps into the number 5 and gets NULL.
  EXPECT_EQ(ep({arr, textv("a"), textv("x")}), "error: invalid value: array path key not integer: x");
  EXPECT_EQ(ep({arr, textv("a"), Value::null()}), "NULL");
  // With no steps the document itself is the answer.
  EXPECT_EQ(ep({arr}), R"(JSON {"a":[1,2]})");
  EXPECT_EQ(ep({arr, textv("a")}, kJsonb), "JSONB [1,2]");
  EXPECT_EQ(ep({jsonv(R"({"a":"x"})"), textv("a")}, kText, true), "TEXT x");
  // A stored null is a found value, so it stays JSON null here; the text form in the next check
  // turns it into SQL NULL.
  EXPECT_EQ(ep({jsonv(R"({"a":null})"), textv("a")}), "JSON null");
  EXPECT_EQ(ep({jsonv(R"({"a":null})"), textv("a")}, kText, true), "NULL");
  EXPECT_EQ(ep({jsonv(R"({"a":5})"), textv("a"), textv("b")}), "NULL");
}

TEST(JsonFunctions, Modification) {
  // The flag decides whether a missing key is created. In the insert helper below, the flag
  // instead places the new element after the addressed one.
  auto set = [](Value t, Value p, Value v, bool flag = true, DataType type = DataType(ValueKind::Jsonb)) {
    return show(eval_json_set(t, p, v, flag, type, nullptr));
  };
  auto ins = [](Value t, Value p, Value v, bool flag = false) {
    return show(eval_json_insert(t, p, v, flag, DataType(ValueKind::Jsonb), nullptr));
  };
  EXPECT_EQ(set(jsonbv(R"({"a":1})"), textv("{b}"), textv("2")), R"(JSONB {"a":1,"b":2})");
  EXPECT_EQ(set(jsonbv(R"({"a":1})"), textv("{b}"), textv("2"), false), R"(JSONB {"a":1})");
  // A path without steps addresses nothing to set, so the document comes back as it was and is not
  // replaced.
  EXPECT_EQ(set(jsonbv(R"({"a":1})"), textv("$"), textv("2")), R"(JSONB {"a":1})");
  EXPECT_EQ(set(jsonbv("[1,2,3]"), Value::integer(0), textv("9")), "JSONB [9,2,3]");
  // A step written .0 is a key named 0, which an array does not have, so nothing changes even with
  // creation on. The bracket form in the next check is an index.
  EXPECT_EQ(set(jsonbv(R"({"a":[1,2]})"), textv("$.a.0"), textv("9")), R"(JSONB {"a":[1,2]})");
  EXPECT_EQ(set(jsonbv(R"({"a":[1,2]})"), textv("$.a[0]"), textv("9")), R"(JSONB {"a":[9,2]})");
  // The new value is parsed as JSON, so a bare x fails; a string has to carry its own quotes, as
  // the next check does.
  EXPECT_EQ(set(jsonbv(R"({"a":1})"), textv("{a}"), textv("x")),
            "error: invalid value: invalid JSON: expected value at line 1 column 1");
  EXPECT_EQ(set(jsonbv(R"({"a":1})"), textv("{a}"), textv("\"x\"")), R"(JSONB {"a":"x"})");
  // A NULL value is stored as JSON null, while a NULL path is an error.
  EXPECT_EQ(set(jsonbv(R"({"a":1})"), textv("{a}"), Value::null()), R"(JSONB {"a":null})");
  EXPECT_EQ(set(jsonbv(R"({"a":1})"), Value::null(), textv("1")),
            "error: type mismatch: expected TEXT or path array, got NULL");
  // The requested type decides the output form, so a JSONB target can produce JSON.
  EXPECT_EQ(set(jsonbv(R"({"b":1,"a":2})"), textv("{c}"), textv("3"), true, DataType(ValueKind::Json)),
            R"(JSON {"a":2,"b":1,"c":3})");
  // Index 1 addresses the element 2. By default the 9 lands before it, and with the flag set, in
  // the next check, after it.
  EXPECT_EQ(ins(jsonbv("[1,2,3]"), textv("{1}"), textv("9")), "JSONB [1,9,2,3]");
  EXPECT_EQ(ins(jsonbv("[1,2,3]"), textv("{1}"), textv("9"), true), "JSONB [1,2,9,3]");
  EXPECT_EQ(ins(jsonbv(R"({"a":1})"), textv("{a}"), textv("2")),
            "error: invalid value: cannot replace existing key; jsonb_set replaces a key's value");
  // Only object members holding null are removed, at every depth; nulls that are array elements
  // stay, since dropping them would shift positions.
  EXPECT_EQ(show(eval_json_strip_nulls(jsonv(R"([null,{"a":null,"b":[null]}])"), kJson, nullptr)),
            R"(JSON [null,{"b":[null]}])");
}

}  // namespace
}  // namespace quorvel::sql
