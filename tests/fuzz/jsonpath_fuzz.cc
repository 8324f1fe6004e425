// libFuzzer target for the SQL/JSON path parser and evaluator. The input is
// a JSON document and a path text separated by the first newline (a first
// byte of '!' evaluates the path in strict mode). A path must parse or fail
// with a positioned error, and evaluating a parsed path over any document
// must give items or an error value, never a crash, whatever the nesting.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jsonpath/eval.h"
#include "jsonpath/parser.h"
#include "sql/json/json.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const bool strict = !in.empty() && in.front() == '!';
  if (strict) in.remove_prefix(1);
  const std::size_t nl = in.find('\n');
  const std::string_view doc_text = nl == std::string_view::npos ? std::string_view("{\"a\": [1, 2.5, \"x\", null]}")
                                                                 : in.substr(0, nl);
  std::string path_text(nl == std::string_view::npos ? in : in.substr(nl + 1));
  if (strict) path_text = "strict " + path_text;

  auto path = jsonpath::parse_json_path(path_text);
  if (!path) {
    (void)path.error().text();
    return 0;
  }
  auto doc = sql::parse_json_text(doc_text);
  if (!doc) return 0;
  jsonpath::EvalSettings settings;
  settings.vars = &*doc;  // the document doubles as the variables ($name)
  for (bool first_only : {false, true}) {
    settings.first_only = first_only;
    auto items = jsonpath::eval_json_path(*path, *doc, settings);
    if (items)
      for (const jsonpath::PathItem& item : *items) (void)jsonpath::item_to_json(item);
  }
  return 0;
}
