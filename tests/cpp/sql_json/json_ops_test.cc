/*
 * Covers the JSON operators behind index keys, containment, key existence, paths and edits. Where
 * an operation exists both for encoded JSONB bytes and for parsed trees, the same table runs
 * against both, so the two forms cannot drift apart unnoticed. Path tests first pin how text
 * becomes Key, Index and Wildcard segments; the edit tests then feed parsed brace paths into the
 * delete and set functions. Edits change a JsonValue in place and are compared by their compact
 * text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "sql/json/json_ops.h"
#include "test_util.h"

namespace quorvel::sql {
namespace {
using testing::compact;
using testing::err;
using testing::J;
using testing::to_hex;

std::vector<std::uint8_t> B(const std::string& json) {
  std::vector<std::uint8_t> out;
  (void)encode_jsonb_uninterruptible(J(json), out);
  return out;
}

// Writes keys as hex joined by "; ", so one string shows their bytes, number and order. No keys
// gives an empty string.
std::string key_hex(const std::vector<std::string>& keys) {
  std::string s;
  for (const auto& k : keys) {
    if (!s.empty()) s += "; ";
    s += to_hex(std::vector<std::uint8_t>(k.begin(), k.end()));
  }
  return s;
}

// Exact values for inputs of 0, 1 and 36 bytes make any change of the function fail, even one that
// stays consistent within a single run.
TEST(GinHash, FixedVectors) {
  struct Case {
    std::string in;
    std::uint64_t hash;
  } cases[] = {
      {"", 0xf456d26876d72d91ULL},
      {"a", 0x726c272e190ece3dULL},
      {"abcdefghijklmnopqrstuvwxyz0123456789", 0x59e0575b37954d6eULL},
  };
  for (const auto& c : cases) EXPECT_EQ(gin_hash64(c.in), c.hash) << c.in;
}

TEST(GinKeys, JsonbOps) {
  InterruptCheck c;
  std::vector<std::string> keys;
  ASSERT_TRUE(jsonb_ops_keys(J(R"({"a":1,"b":[true,{"c":null}]})"), keys, c));
  // A first byte of 01 marks a key, 02 a key with a scalar value, and 03 an array element. "a":1
  // gives 01 61 and then 02 61 00 31, with a zero byte between key and value text. "b" holds an
  // array, so it gives its key alone, and the walk goes on inside.
  EXPECT_EQ(key_hex(keys), "01 61; 02 61 00 31; 01 62; 03 74 72 75 65; 01 63; 02 63 00 6E 75 6C 6C");
  // A top-level scalar and an empty container give no keys under this scheme.
  for (const char* doc : {"\"x\"", "5", "[]", "{}"}) {
    keys.clear();
    ASSERT_TRUE(jsonb_ops_keys(J(doc), keys, c));
    EXPECT_TRUE(keys.empty()) << doc;
  }
  // Repeated elements give repeated keys; the function does not remove duplicates.
  keys.clear();
  ASSERT_TRUE(jsonb_ops_keys(J(R"(["x","x"])"), keys, c));
  EXPECT_EQ(key_hex(keys), "03 78; 03 78");
}

TEST(GinKeys, JsonbPathOps) {
  // Numbers are keyed by value, not by spelling, so 1, 1.0, 1e0 and 10e-1 share a key. An array
  // level adds nothing, so [null] and null agree, while an object key does change the result.
  struct Case {
    const char* doc;
    const char* keys;
  } cases[] = {
      {"null", "01 00 00 00"},        {"true", "02 00 00 00"},        {"false", "04 00 00 00"},
      {"[null]", "01 00 00 00"},      {R"({"a":null})", "7B 9C 1D 32"}, {R"({"a":1})", "D5 81 37 1D"},
      {R"({"a":1.0})", "D5 81 37 1D"}, {R"({"a":1e0})", "D5 81 37 1D"}, {R"({"a":10e-1})", "D5 81 37 1D"},
      {R"({"a":"b"})", "0A B8 36 28"}, {R"({"a":{"b":true}})", "16 70 6D 50"}, {"[]", ""},
      {"{}", ""},
  };
  for (const auto& cs : cases) {
    InterruptCheck c;
    std::vector<std::string> keys;
    ASSERT_TRUE(jsonb_path_ops_keys(J(cs.doc), 0, keys, c));
    EXPECT_EQ(key_hex(keys), cs.keys) << cs.doc;
  }
  // -0.0 hashes like 0; integers beyond i64 use their unsigned bytes.
  InterruptCheck c;
  std::vector<std::string> a, b;
  ASSERT_TRUE(jsonb_path_ops_keys(J("-0.0"), 0, a, c));
  ASSERT_TRUE(jsonb_path_ops_keys(J("0"), 0, b, c));
  EXPECT_EQ(a, b);
  auto cancelled = std::make_shared<core::CancelToken>();
  cancelled->cancel();
  // The check is given a bare pointer to the token, so the shared pointer above has to stay alive
  // as long as the check is used.
  InterruptCheck dead(cancelled.get());
  std::vector<std::string> k;
  EXPECT_TRUE(jsonb_path_ops_keys(J("1"), 0, k, dead).error().is_interrupted());
}

struct ContainCase {
  const char* a;
  const char* b;
  bool expected;
};

TEST(Containment, BinaryAndTreeTruthTable) {
  // Arrays compare as sets, so [1,2,2] contains [2,2,2,1]. Nesting has to line up: [1,[2]] does
  // not contain [2], because 2 is not a direct element. An array contains a bare scalar among its
  // elements, but a scalar never contains an array.
  ContainCase cases[] = {
      {R"({"a":1,"b":[1,2,3]})", R"({"b":[3,1]})", true},
      {R"({"a":1,"b":[1,2,3]})", R"({"b":[4]})", false},
      {R"({"a":1,"b":[1,2,3]})", "{}", true},
      {"[1,2,2]", "[2,2,2,1]", true},
      {"[1,[2]]", "[2]", false},
      {"[1,2]", "1", true},
      {"1", "[1]", false},
      {R"([{"a":1,"b":2}])", R"([{"a":1}])", true},
      {R"({"a":{"b":1}})", R"({"a":{}})", true},
      {"[1.0]", "[1]", false},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":1,"b":2})", R"({"a":1})", true},
      {"{}", R"({"a":1})", false},
      {"[]", "[1]", false},
      {"[]", "[]", true},
      {"[1]", "{}", false},
      {R"({"a":[1]})", "[]", false},
      {R"("abc")", R"("abc")", true},
      {R"("abc")", R"("ab")", false},
      {R"(["a",["b"]])", R"([["b"]])", true},
      {R"({"a":"x"})", R"({"a":["x"]})", false},
      {"null", "null", true},
      {"true", "false", false},
  };
  for (const auto& c : cases) {
    auto bin = jsonb_contains_uninterruptible(B(c.a), B(c.b));
    ASSERT_TRUE(bin) << c.a << " @> " << c.b;
    EXPECT_EQ(*bin, c.expected) << "jsonb " << c.a << " @> " << c.b;
    EXPECT_EQ(json_tree_contains_uninterruptible(J(c.a), J(c.b)), c.expected) << "tree " << c.a << " @> " << c.b;
    // A live token that is never cancelled must not change any answer, so the interruptible forms
    // repeat the same table.
    core::CancelToken live;
    InterruptCheck check(&live);
    EXPECT_EQ(*jsonb_contains(B(c.a), B(c.b), check), c.expected);
    EXPECT_EQ(*json_tree_contains(J(c.a), J(c.b), check), c.expected);
  }
  // Number texts decide for trees: 1.0 and 1 differ, 1.50 kept vs decoded 1.5.
  EXPECT_FALSE(json_tree_contains_uninterruptible(J("[1.0]"), J("[1]")));
  EXPECT_FALSE(json_tree_contains_uninterruptible(J(R"({"a":1.50})"), *decode_jsonb(B(R"({"a":1.50})"))));
}

TEST(Containment, MalformedBytes) {
  auto good = B(R"({"a":1})");
  EXPECT_EQ(err(jsonb_contains_uninterruptible(good, {})), "invalid value: empty JSONB");
  std::vector<std::uint8_t> bad = {0x80};
  EXPECT_EQ(err(jsonb_contains_uninterruptible(bad, good)), "invalid value: invalid JSONB type tag");
  // An empty B decides before A's damaged members are read.
  std::vector<std::uint8_t> damaged = {0x72, 0x51, 0x61};
  EXPECT_TRUE(*jsonb_contains_uninterruptible(damaged, B("{}")));
}

TEST(Containment, DeepBytesAreRefusedNotRecursedInto) {
  // Builds the value from the inside out: each pass writes an array header for the current size
  // and puts the previous bytes behind it. The header needs the payload length first, which rules
  // out building from the outside in. The 300 levels go well past the limit of 127, and both
  // operands are nested so that the comparison has to descend.
  std::vector<std::uint8_t> nested = {0x60};
  for (int i = 0; i < 300; ++i) {
    std::vector<std::uint8_t> outer;
    write_jsonb_header(JsonbType::Array, nested.size(), outer);
    outer.insert(outer.end(), nested.begin(), nested.end());
    nested.swap(outer);
  }
  EXPECT_EQ(err(jsonb_contains_uninterruptible(nested, nested)), "invalid value: JSONB nesting exceeds 127 levels");
}

TEST(KeyExistence, OnBytesAndTrees) {
  // Existence looks at the top level alone: an object's keys or an array's string elements. A bare
  // string does not match itself, nested keys do not count, and "ab" does not match "a".
  struct Case {
    const char* doc;
    const char* key;
    bool expected;
  } cases[] = {
      {R"({"a":1})", "a", true},        {R"(["a","b"])", "a", true},    {R"("a")", "a", false},
      {R"({"x":{"a":1}})", "a", false}, {"5", "a", false},              {R"(["ab"])", "a", false},
      {R"({"b":[1],"a":2})", "b", true}, {"[1,\"a\"]", "a", true},
  };
  for (const auto& c : cases) {
    InterruptCheck check;
    EXPECT_EQ(*jsonb_has_key(B(c.doc), c.key, check), c.expected) << c.doc;
    EXPECT_EQ(*json_tree_has_key(J(c.doc), c.key, check), c.expected) << c.doc;
  }
}

// Keeps Key and Index apart in the output, so K(0) and I(0) cannot be mistaken for each other.
std::string segs(const JsonPathSegments& p) {
  std::string s;
  for (const auto& x : p) {
    if (!s.empty()) s += ",";
    switch (x.kind) {
      case PathSegment::Key: s += "K(" + x.key + ")"; break;
      case PathSegment::Index: s += "I(" + std::to_string(x.index) + ")"; break;
      case PathSegment::Wildcard: s += "*"; break;
    }
  }
  return s;
}

TEST(SimplePath, Parsing) {
  // Inside brackets, a whole number that fits 64 signed bits becomes an Index, sign included, so
  // "+3" is 3. 9223372036854775808 is one too large and falls back to a Key. Blanks around a
  // number also make it a Key and are kept, while blanks around * are ignored. Empty steps between
  // dots vanish, but [] is a Key with an empty name.
  struct Case {
    const char* text;
    const char* result;
  } cases[] = {
      {"$.a.b", "K(a),K(b)"},
      {"$.a[0]", "K(a),I(0)"},
      {"$[-1]", "I(-1)"},
      {"$.items[*].id", "K(items),*,K(id)"},
      {R"($["a.b"])", "K(a.b)"},
      {"$['a.b']", "K(a.b)"},
      {"$[ 2 ]", "K( 2 )"},
      {"a.b", "K(b)"},
      {"$", ""},
      {"", ""},
      {"  $.a  ", "K(a)"},
      {"$.a..b", "K(a),K(b)"},
      {"$.a.", "K(a)"},
      {"$[]", "K()"},
      {"$[*]", "*"},
      {"$[ * ]", "*"},
      {"$[+3]", "I(3)"},
      {"$[9223372036854775808]", "K(9223372036854775808)"},
      {"$[\"x\"]", "K(x)"},
      {"$['x']", "K(x)"},
  };
  for (const auto& c : cases) {
    InterruptCheck check;
    auto r = parse_simple_json_path(c.text, check);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(segs(*r), c.result) << c.text;
  }
  InterruptCheck check;
  EXPECT_EQ(err(parse_simple_json_path("$.a[0", check)), "invalid value: unterminated index");
  EXPECT_EQ(segs(*parse_brace_path(R"(a, "b c", -1)", check)), "K(a),K(b c),I(-1)");
  // Unlike doubled dots, doubled commas do produce an empty Key.
  EXPECT_EQ(segs(*parse_brace_path("a,,b", check)), "K(a),K(),K(b)");
  // Quotes do not protect a number in a brace path: "0" still becomes an Index.
  EXPECT_EQ(segs(*parse_brace_path(R"("a","0")", check)), "K(a),I(0)");
  EXPECT_EQ(segs(*parse_brace_path("", check)), "");
}

TEST(SimplePath, ReadAndChangeWalks) {
  JsonValue doc = J(R"({"a":[10,20,30]})");
  using P = PathSegment;
  // The two walks differ on arrays: reading lets Key "1" select element 1, while the walk for
  // changes takes nothing but an Index there. Negative indexes count from the end, so -1 is 30,
  // and -4 falls off the front of three elements. An empty path is the document itself.
  struct Case {
    JsonPathSegments path;
    const char* read;
    const char* change;
  } cases[] = {
      {{P::make_key("a"), P::make_index(-1)}, "30", "30"},
      {{P::make_key("a"), P::make_key("1")}, "20", nullptr},
      {{P::make_key("a"), P::make_index(1)}, "20", "20"},
      {{P::make_key("a"), P::make_key("x")}, nullptr, nullptr},
      {{P::make_key("a"), P::make_index(3)}, nullptr, nullptr},
      {{P::make_key("a"), P::make_index(-4)}, nullptr, nullptr},
      {{P::wildcard()}, nullptr, nullptr},
      {{}, R"({"a":[10,20,30]})", R"({"a":[10,20,30]})"},
  };
  for (const auto& c : cases) {
    InterruptCheck check;
    auto r = json_value_at_path(doc, c.path, check);
    ASSERT_TRUE(r);
    // A missing target is a successful result holding a null pointer, so it has to be told apart
    // from an error before it is followed.
    if (c.read == nullptr)
      EXPECT_EQ(*r, nullptr) << segs(c.path);
    else
      EXPECT_EQ(compact(**r), c.read) << segs(c.path);
    JsonValue* m = json_value_at_path_mut(doc, c.path);
    if (c.change == nullptr)
      EXPECT_EQ(m, nullptr) << segs(c.path);
    else
      EXPECT_EQ(compact(*m), c.change) << segs(c.path);
  }
}

TEST(TreeChanges, DeleteAtPath) {
  struct Case {
    const char* doc;
    const char* brace;
    const char* result;
  } cases[] = {
      {R"({"a":{"b":1,"c":2}})", "a,b", R"({"a":{"c":2}})"},
      {"[1,2,3]", "-1", "[1,2]"},
      {R"({"a":[1,2]})", "a,1", R"({"a":[1]})"},
      {R"({"a":[1,2]})", "a,5", R"({"a":[1,2]})"},
      {R"({"a":[1,2]})", "x,y", R"({"a":[1,2]})"},
      {R"({"a":1})", "", R"({"a":1})"},
      {R"(["a"])", "0", "[]"},
  };
  for (const auto& c : cases) {
    InterruptCheck check;
    JsonValue v = J(c.doc);
    auto path = parse_brace_path(c.brace, check);
    ASSERT_TRUE(path);
    ASSERT_TRUE(json_delete_at_path(v, *path, check));
    EXPECT_EQ(compact(v), c.result) << c.doc << " #- " << c.brace;
  }
}

TEST(TreeChanges, RemoveKeyAndIndex) {
  InterruptCheck check;
  JsonValue a = J(R"({"a":1,"b":2})");
  ASSERT_TRUE(json_remove_key(a, "a", check));
  EXPECT_EQ(compact(a), R"({"b":2})");
  // On an array the name is matched against string elements, and all matches go: both "a" entries
  // here. The number stays.
  JsonValue b = J(R"(["a","b","a",1])");
  ASSERT_TRUE(json_remove_key(b, "a", check));
  EXPECT_EQ(compact(b), R"(["b",1])");
  JsonValue c = J("[1,2,3]");
  json_remove_index(c, -1);
  EXPECT_EQ(compact(c), "[1,2]");
  // An index past the end changes nothing.
  json_remove_index(c, 5);
  EXPECT_EQ(compact(c), "[1,2]");
  // A scalar has nothing to remove and is left alone, with success reported.
  JsonValue d = J("5");
  ASSERT_TRUE(json_remove_key(d, "a", check));
  EXPECT_EQ(compact(d), "5");
}

TEST(TreeChanges, Concatenation) {
  struct Case {
    const char* l;
    const char* r;
    const char* result;
  } cases[] = {
      {"[1,2]", "[3]", "[1,2,3]"},
      {"[1]", "2", "[1,2]"},
      {"1", "[2]", "[1,2]"},
      {"1", "2", "[1,2]"},
      {R"({"a":1})", R"({"a":2,"b":3})", R"({"a":2,"b":3})"},
      {R"({"a":1})", "[2]", R"([{"a":1},2])"},
      {"[1]", R"({"a":2})", R"([1,{"a":2}])"},
      {R"({"a":1})", "3", R"([{"a":1},3])"},
      {"3", R"({"a":1})", R"([3,{"a":1}])"},
  };
  for (const auto& c : cases) {
    InterruptCheck check;
    auto r = json_concat(J(c.l), J(c.r), check);
    ASSERT_TRUE(r);
    EXPECT_EQ(compact(*r), c.result) << c.l << " || " << c.r;
  }
}

TEST(TreeChanges, SetAndInsertAtPath) {
  // The flag has two meanings. When setting, it allows a missing target to be created; when
  // inserting into an array, it places the value after the target instead of before it, so index 1
  // of [1,2,3] gives [1,2,9,3] rather than [1,9,2,3]. Indexes beyond either end settle at that
  // end. A missing parent, as in x,y, is not created.
  struct Case {
    const char* doc;
    const char* brace;
    const char* value;
    bool insert;
    bool flag;
    const char* result;
  } cases[] = {
      {R"({"a":1})", "b", "2", false, true, R"({"a":1,"b":2})"},
      {R"({"a":1})", "b", "2", false, false, R"({"a":1})"},
      {R"({"a":1})", "x,y", "2", false, true, R"({"a":1})"},
      {R"({"a":1})", "", "2", false, true, R"({"a":1})"},
      {"[1,2,3]", "-1", "9", false, true, "[1,2,9]"},
      {"[1,2,3]", "5", "9", false, true, "[1,2,3,9]"},
      {"[1,2,3]", "-5", "9", false, true, "[9,1,2,3]"},
      {"[1,2,3]", "-5", "9", false, false, "[1,2,3]"},
      {"[1,2,3]", "0", "9", false, true, "[9,2,3]"},
      {"[1,2,3]", "1", "9", true, false, "[1,9,2,3]"},
      {"[1,2,3]", "1", "9", true, true, "[1,2,9,3]"},
      {"[1,2,3]", "-1", "9", true, true, "[1,2,3,9]"},
      {"[1,2,3]", "10", "9", true, false, "[1,2,3,9]"},
      {"[1,2,3]", "-10", "9", true, false, "[9,1,2,3]"},
      {R"({"a":1})", "b", "2", true, false, R"({"a":1,"b":2})"},
      {R"({"a":[1,2]})", "a,0", "9", false, true, R"({"a":[9,2]})"},
  };
  for (const auto& c : cases) {
    InterruptCheck check;
    JsonValue v = J(c.doc);
    auto path = parse_brace_path(c.brace, check);
    ASSERT_TRUE(path);
    ASSERT_TRUE(json_set_at_path(v, *path, J(c.value), c.insert, c.flag));
    EXPECT_EQ(compact(v), c.result) << c.doc << " " << c.brace << " insert=" << c.insert << " flag=" << c.flag;
  }
  JsonValue v = J(R"({"a":1})");
  JsonPathSegments p{PathSegment::make_key("a")};
  // Inserting adds keys but does not overwrite them, so an existing key is an error here, unlike
  // the quiet no-change cases above.
  EXPECT_EQ(err(json_set_at_path(v, p, J("2"), true, false)),
            "invalid value: cannot replace existing key; jsonb_set replaces a key's value");
  // A Key step never enters an array when changing.
  JsonValue w = J(R"({"a":[1,2]})");
  // The segments are made by hand because parse_brace_path would turn "0" into an Index, which
  // does enter the array.
  JsonPathSegments kp{PathSegment::make_key("a"), PathSegment::make_key("0")};
  ASSERT_TRUE(json_set_at_path(w, kp, J("9"), false, true));
  EXPECT_EQ(compact(w), R"({"a":[1,2]})");
}

TEST(TreeChanges, StripNulls) {
  InterruptCheck check;
  // Null members of objects go at any depth, while null array elements stay, since removing them
  // would shift the indexes of later elements.
  JsonValue v = J(R"([null,{"a":null,"b":[null]}])");
  ASSERT_TRUE(strip_json_nulls(v, check));
  EXPECT_EQ(compact(v), R"([null,{"b":[null]}])");
  // An object emptied by the removal stays as {}; it is not removed from its parent in turn.
  JsonValue w = J(R"({"a":{"b":null}})");
  ASSERT_TRUE(strip_json_nulls(w, check));
  EXPECT_EQ(compact(w), R"({"a":{}})");
}

}  // namespace
}  // namespace quorvel::sql
