// Every statement of the corpus parses and converts; its rendering back to
// SQL by the general parser converts again to the same model.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "sql/parser/parse.h"

namespace quorvel::sql {
namespace {

std::vector<std::string> load_corpus() {
  // The corpus sits beside this file.
  const std::string path = QUORVEL_TEST_SOURCE_DIR "/sql_parser/corpus/statements.sql";
  std::ifstream in(path);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.starts_with("--")) continue;
    out.push_back(line);
  }
  return out;
}

// The general parser's rendering of one statement; the pre-parsed forms
// (REFRESH, REINDEX) and the trailing WITH NO DATA are not in its grammar
// and are carried over as written.
std::string rerender(const std::string& sql) {
  if (preparse_statement(sql)) return sql;
  auto [text, no_data] = prescan_matview_no_data(sql);
  auto parsed = parse_with_fallback(text);
  if (!parsed || parsed->size() != 1) return {};
  std::string out = ast::to_sql((*parsed)[0]);
  if (!no_data.empty() && no_data[0]) out += " WITH NO DATA";
  return out;
}

TEST(ConvertStmtCorpus, EveryStatementRoundTrips) {
  std::vector<std::string> corpus = load_corpus();
  ASSERT_GE(corpus.size(), 300u);
  for (const std::string& sql : corpus) {
    auto first = parse_statement(sql, false);
    if (!first) {
      ADD_FAILURE() << sql << "\n  failed: " << first.error().text();
      continue;
    }
    std::string rendered = rerender(sql);
    ASSERT_FALSE(rendered.empty()) << sql;
    auto second = parse_statement(rendered, false);
    if (!second) {
      ADD_FAILURE() << sql << "\n  rendered: " << rendered << "\n  failed: " << second.error().text();
      continue;
    }
    EXPECT_EQ(first->debug(), second->debug()) << sql << "\n  rendered: " << rendered;
  }
}

}  // namespace
}  // namespace quorvel::sql
