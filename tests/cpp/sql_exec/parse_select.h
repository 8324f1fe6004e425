#pragma once
// The SELECT of a one-statement text, parsed; a failed parse fails the test.
#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <variant>

#include "sql/parser/parse.h"

namespace quorvel::sql {

inline SelectStmt parse_select(std::string_view sql) {
  auto parsed = parse_statement(sql, false);
  EXPECT_TRUE(parsed.has_value()) << sql << ": " << (parsed ? "" : parsed.error().text());
  const auto* sel = parsed->get_if<Statement::Select>();
  EXPECT_TRUE(sel && sel->query && sel->query->body.is_select()) << sql;
  return *std::get<Box<SelectStmt>>(sel->query->body.node);
}

}  // namespace quorvel::sql
