#pragma once
// Shared helpers of the statement conversion tests.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "sql/parser/parse.h"

namespace quorvel::sql::test {

// The debug rendering of a statement that must convert.
inline std::string converted(std::string_view sql, bool lenient = false) {
  auto st = parse_statement(sql, lenient);
  if (!st) {
    ADD_FAILURE() << sql << "\n  failed: " << st.error().text();
    return {};
  }
  return st->debug();
}

// The display text of the error of a statement that must be refused.
inline std::string refused(std::string_view sql, bool lenient = false) {
  auto st = parse_statement(sql, lenient);
  if (st) {
    ADD_FAILURE() << sql << "\n  converted: " << st->debug();
    return {};
  }
  return st.error().text();
}

struct Refusal {
  const char* sql;
  const char* text;
};

struct Accepted {
  const char* sql;
  const char* fragment;  // a piece of the debug rendering the statement must show
};

inline void expect_refusals(std::initializer_list<Refusal> cases) {
  for (const Refusal& c : cases) EXPECT_EQ(refused(c.sql), c.text) << c.sql;
}

inline void expect_accepted(std::initializer_list<Accepted> cases) {
  for (const Accepted& c : cases) {
    std::string got = converted(c.sql);
    EXPECT_NE(got.find(c.fragment), std::string::npos) << c.sql << "\n  want: " << c.fragment << "\n  got:  " << got;
  }
}

}  // namespace quorvel::sql::test
