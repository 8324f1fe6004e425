// libFuzzer target over JSON text and JSONB bytes. The first input byte picks
// the mode; the rest is the document. Checks: no crash, and text -> JSONB ->
// text is stable after one round.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sql/json/json.h"
#include "sql/json/json_ops.h"

using namespace quorvel::sql;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// Canonical text of a tree after one JSONB round, or nothing when the tree
// holds a number JSONB cannot store.
bool jsonb_round(const JsonValue& v, std::vector<std::uint8_t>& bytes, std::string& text) {
  bytes.clear();
  if (!encode_jsonb_uninterruptible(v, bytes)) return false;
  auto back = decode_jsonb(bytes);
  require(back.has_value());
  text = render_json_text(*back, false);
  return true;
}

void walk_keys(const JsonValue& v) {
  InterruptCheck c;
  std::vector<std::string> keys;
  require(jsonb_ops_keys(v, keys, c).has_value());
  keys.clear();
  require(jsonb_path_ops_keys(v, 0, keys, c).has_value());
}

void fuzz_text(std::string_view text) {
  auto v = parse_json_text(text);
  quorvel::core::CancelToken live;
  InterruptCheck check(&live);
  auto w = parse_json_text(text, check);
  require(v.has_value() == w.has_value());
  if (!v) {
    require(v.error().text() == w.error().text());
    return;
  }
  require(*v == *w);
  std::string compact = render_json_text(*v, false);
  auto again = parse_json_text(compact);
  require(again.has_value() && *again == *v);
  auto pretty = parse_json_text(render_json_text(*v, true));
  require(pretty.has_value() && *pretty == *v);

  std::vector<std::uint8_t> b1, b2;
  std::string t1, t2;
  if (jsonb_round(*v, b1, t1)) {
    auto reparsed = parse_json_text(t1);
    require(reparsed.has_value());
    require(jsonb_round(*reparsed, b2, t2));
    require(t1 == t2 && b1 == b2);
    auto ok = jsonb_contains_uninterruptible(b1, b1);
    require(ok.has_value() && *ok);
    require(json_tree_contains_uninterruptible(*v, *v));
  }
  walk_keys(*v);
  JsonValue copy = *v;
  InterruptCheck c;
  require(strip_json_nulls(copy, c).has_value());
}

void fuzz_bytes(std::span<const std::uint8_t> bytes) {
  auto v = decode_jsonb(bytes);
  InterruptCheck c;
  // Walks over the raw bytes must fail cleanly or answer.
  (void)jsonb_contains_uninterruptible(bytes, bytes);
  (void)jsonb_has_key(bytes, "a", c);
  if (bytes.size() > 2) {
    auto half = bytes.size() / 2;
    (void)jsonb_contains_uninterruptible(bytes.first(half), bytes.subspan(half));
  }
  if (!v) return;
  std::vector<std::uint8_t> b1;
  std::string t1;
  require(jsonb_round(*v, b1, t1));
  auto back = decode_jsonb(b1);
  require(back.has_value() && *back == *v);
  walk_keys(*v);
}

void fuzz_path(std::string_view text) {
  InterruptCheck c;
  auto p = parse_simple_json_path(text, c);
  auto doc = parse_json_text(R"({"a":[1,{"b":2}],"c":{"d":[3]}})");
  if (p && doc) {
    (void)json_value_at_path(*doc, *p, c);
    JsonValue copy = *doc;
    (void)json_set_at_path(copy, *p, JsonValue::number("7"), false, true);
    (void)json_delete_at_path(copy, *p, c);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (data[0] % 3) {
    case 0: fuzz_text(text); break;
    case 1: fuzz_bytes(rest); break;
    default: fuzz_path(text); break;
  }
  return 0;
}
