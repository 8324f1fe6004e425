#pragma once
// Helpers of the path tests: parse, evaluate over a JSON text, and show the
// result as one comparable string.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <span>

#include "jsonpath/eval.h"
#include "jsonpath/parser.h"
#include "sql/json/json.h"

namespace quorvel::jsonpath::testing {

// "item, item" with items as compact JSON, "error: <text>" or "syntax: <text>".
inline std::string eval_text(std::string_view path, std::string_view doc, std::string_view vars = {},
                             bool tz = false, PathZone zone = {}) {
  auto p = parse_json_path(path);
  if (!p) return "syntax: " + p.error().text();
  auto d = sql::parse_json_text(doc);
  EXPECT_TRUE(d.has_value()) << doc;
  if (!d) return "bad document";
  std::optional<JsonValue> v;
  if (!vars.empty()) v = *sql::parse_json_text(vars);
  EvalSettings s;
  s.vars = v ? &*v : nullptr;
  s.tz_usage_allowed = tz;
  s.zone = zone;
  s.current_date = CivilDate{2024, 3, 15};
  auto r = eval_json_path(*p, *d, s);
  if (!r) return "error: " + r.error().text();
  std::string out;
  for (const PathItem& i : *r) {
    if (!out.empty()) out += ", ";
    out += sql::render_json_text(item_to_json(i));
  }
  return out;
}

struct PathCase {
  const char* path;
  const char* doc;
  const char* expected;
};

inline void expect_path_cases(std::span<const PathCase> cases) {
  for (const PathCase& c : cases) EXPECT_EQ(eval_text(c.path, c.doc), c.expected) << c.path << " over " << c.doc;
}

}  // namespace quorvel::jsonpath::testing
