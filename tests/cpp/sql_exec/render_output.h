#pragma once
// A SELECT's outcome as text (column names, then each row's values, or the
// error), for comparing two ways of running one statement.
#include <fmt/format.h>

#include <string>

#include "sql/exec/scan/pipeline.h"

namespace quorvel::sql {

inline std::string render(const SqlResult<SelectOutput>& r) {
  if (!r) return "error: " + r.error().text();
  std::string s = fmt::format("{}\n", fmt::join(r->columns, "|"));
  for (std::size_t i = 0; i < r->rows.size(); ++i) {
    for (const Value& v : r->rows[i]) s += v.debug() + " ";
    s += "\n";
  }
  return s;
}

}  // namespace quorvel::sql
