// Names written by quote_identifier read back as the same name wherever a
// name may stand, and the script splitter cuts around them as around any name.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "sql/parser/keywords.h"
#include "sql/parser/parse.h"
#include "sql/parser/tokenizer.h"

namespace quorvel::sql {
namespace {

// Every keyword of the parser in three letter cases, and names that only
// quoting keeps whole: letter case, blanks, quotes, dots, comment and
// statement marks, non-ASCII letters, a leading digit.
std::vector<std::string> odd_names() {
  std::vector<std::string> out = {"plain", "Mixed",  "UPPER", "two words", "dq\"uote", "sq'uote", "a.b",
                                  "\"",    "caf\xC3\xA9", "\xC3\x84rger", "x$y", "_",   "1abc",    "a-b",
                                  ";",     "--x",   "/*",    " ",          "$1",       "t;end",   "_tz"};
  for (std::string_view k : kParserKeywords) {
    std::string lower(k), capital(k);
    for (std::size_t i = 0; i < k.size(); ++i) {
      if (k[i] >= 'A' && k[i] <= 'Z') lower[i] = static_cast<char>(k[i] + 32);
      if (i > 0) capital[i] = lower[i];
    }
    out.emplace_back(k);
    out.push_back(lower);
    out.push_back(capital);
  }
  return out;
}

std::string folded(std::string name) {
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return name;
}

// The names a statement holds in each position, in order.
std::vector<std::string> names_read(std::string_view sql) {
  auto st = parse_statement(sql, false);
  if (!st) {
    ADD_FAILURE() << sql << "\n  failed: " << st.error().text();
    return {};
  }
  std::vector<std::string> out;
  if (const auto* t = st->get_if<Statement::CreateTable>()) {
    out = {t->stmt.name};
    for (const auto& c : t->stmt.columns) out.push_back(c.name);
  } else if (const auto* ix = st->get_if<Statement::CreateIndex>()) {
    out = {ix->stmt.index_name, ix->stmt.table_name};
    out.insert(out.end(), ix->stmt.columns.begin(), ix->stmt.columns.end());
  } else if (const auto* v = st->get_if<Statement::CreateView>()) {
    out = {v->stmt.name};
    out.insert(out.end(), v->stmt.column_aliases.begin(), v->stmt.column_aliases.end());
  } else if (const auto* tr = st->get_if<Statement::CreateTrigger>()) {
    out = {tr->stmt.name, tr->stmt.target};
  } else if (const auto* r = st->get_if<Statement::RefreshMaterializedView>()) {
    out = {r->stmt.name};
  } else if (const auto* s = st->get_if<Statement::Select>()) {
    const auto& sel = **std::get_if<Box<SelectStmt>>(&s->query->body.node);
    out = {sel.from, sel.from_alias.value_or("")};
    for (const auto& item : sel.columns) {
      const auto* e = std::get_if<ProjectionItem::Expr>(&item.node);
      if (e == nullptr) continue;
      out.push_back(e->alias.value_or(""));
      const auto* col = e->expr.get_if<Expr::Column>();
      out.push_back(col != nullptr ? col->name : e->expr.debug());
    }
  } else {
    ADD_FAILURE() << sql << "\n  read as " << st->debug();
  }
  return out;
}

// A name written by quote_identifier reads back as the name written quoted
// reads (the engine folds some positions to lower case, quoted or not), in
// table, column, index, view, alias, trigger and REFRESH positions, and a
// script naming it is cut where its statements end.
TEST(IdentifierQuoting, NamesReadBackInEveryPosition) {
  const char* positions[] = {
      "CREATE TABLE {0} ({0} INTEGER PRIMARY KEY)",
      "CREATE UNIQUE INDEX {0} ON {0} ({0})",
      "CREATE VIEW {0} ({0}) AS SELECT 1",
      "CREATE TRIGGER {0} AFTER UPDATE OF {0} ON {0} BEGIN SELECT 1; END",
      "SELECT {0} AS {0} FROM {0} AS {0}",
      "REFRESH MATERIALIZED VIEW {0};",
  };
  for (const std::string& name : odd_names()) {
    const std::string q = quote_identifier(name);
    std::string always = "\"";
    for (char c : name) always += c == '"' ? std::string("\"\"") : std::string(1, c);
    always += "\"";
    SCOPED_TRACE(q);
    for (const char* position : positions) {
      const std::vector<std::string> read = names_read(fmt::format(fmt::runtime(position), q));
      EXPECT_EQ(read, names_read(fmt::format(fmt::runtime(position), always))) << position;
      for (const std::string& r : read) EXPECT_TRUE(r == name || r == folded(name)) << position << ": " << r;
    }
    const std::string script = fmt::format(
        "CREATE TABLE {0} ({0} INTEGER PRIMARY KEY); CREATE TRIGGER {0} AFTER INSERT ON {0} BEGIN SELECT 1; END; "
        "SELECT {0} FROM {0};",
        q);
    EXPECT_EQ(split_script(script).size(), 3u) << script;
  }
}

TEST(IdentifierQuoting, WritesBareOnlyWhatReadsBackBare) {
  EXPECT_EQ(quote_identifier("plain_1"), "plain_1");
  EXPECT_EQ(quote_identifier("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(quote_identifier("select"), "\"select\"");
  EXPECT_EQ(quote_identifier("Begin"), "\"Begin\"");
  EXPECT_EQ(quote_identifier("Mixed Case\""), "\"Mixed Case\"\"\"");
  EXPECT_TRUE(is_keyword("current_date") && is_keyword("End") && !is_keyword("plain"));
}

}  // namespace
}  // namespace quorvel::sql
