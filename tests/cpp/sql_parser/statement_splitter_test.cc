// Where a script's statements end: the statement splitter against the
// tokenizer it follows, read whole and in parts.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sql/parser/dialect.h"
#include "sql/parser/parse.h"
#include "sql/parser/tokenizer.h"

namespace quorvel::sql {
namespace {

std::vector<std::string> statements_of(std::string_view sql) {
  std::vector<StatementSpan> spans;
  (void)StatementSplitter::split(sql, &spans);
  std::vector<std::string> out;
  for (const StatementSpan& s : spans) out.emplace_back(sql.substr(s.begin, s.end - s.begin));
  return out;
}

TEST(StatementSplitter, CutsWhereTheTokenizerReadsASemicolon) {
  struct Case {
    const char* sql;
    std::vector<std::string> statements;
  } cases[] = {
      {"SELECT 1; ; SELECT 2", {"SELECT 1", "SELECT 2"}},
      {"SELECT ';'; x", {"SELECT ';'", "x"}},
      {"SELECT 'it''s;' ; x", {"SELECT 'it''s;'", "x"}},
      {"SELECT \"a;\"\"b\"; x", {"SELECT \"a;\"\"b\"", "x"}},
      {"SELECT E'a\\';b'; x", {"SELECT E'a\\';b'", "x"}},
      {"SELECT 'a\\'; x", {"SELECT 'a\\'", "x"}},  // a backslash escapes only in E''
      {"SELECT $$a;b$$; SELECT $t$;$$;$t$", {"SELECT $$a;b$$", "SELECT $t$;$$;$t$"}},
      {"SELECT $1; SELECT 2", {"SELECT $1", "SELECT 2"}},
      {"SELECT 1 -- a ; comment\n; x", {"SELECT 1", "x"}},
      // Block comments nest, as the tokenizer (and PostgreSQL) reads them.
      {"SELECT /* ; /* ; */ ; */ 1; x", {"SELECT /* ; /* ; */ ; */ 1", "x"}},
      {"/* a /* b */ SELECT 1; */ SELECT 2; SELECT 3", {"SELECT 2", "SELECT 3"}},
      {"SELECT 'open; still", {"SELECT 'open; still"}},
      {"SELECT 1 /* open ; still", {"SELECT 1 /* open ; still"}},
      {" ;\n; -- x;\n /* ; */ ", {}},
      // A statement runs from its first token to the end of its last.
      {"-- head\n  /* c */ SELECT 1 -- tail\n ; ", {"SELECT 1"}},
      // A no-break space alone is blank, and is trimmed off a statement.
      {"SELECT 1;\u00a0", {"SELECT 1"}},
      {"\u00a0SELECT 1\u00a0;\u00a0\n", {"SELECT 1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(statements_of(c.sql), c.statements) << c.sql;
  // The pieces a script is parsed in run between the semicolons, untrimmed.
  EXPECT_EQ(split_script("SELECT 1; /* a /* ; */ */ SELECT 2 ;\u00a0"),
            (std::vector<std::string_view>{"SELECT 1", " /* a /* ; */ */ SELECT 2 "}));
  auto script = parse_script("SELECT 1; /* a /* ; */ */ SELECT 2;\u00a0", false);
  ASSERT_TRUE(script) << script.error().text();
  EXPECT_EQ(script->size(), 2u);
}

// BEGIN, CASE and END open and close a trigger body only as keywords: not
// quoted, not a name after a '.'.
TEST(StatementSplitter, TriggerBodiesFollowTheKeywordsOnly) {
  const std::string head = "CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW ";
  struct Case {
    std::string body;
  } cases[] = {
      {"BEGIN INSERT INTO ev VALUES (NEW.begin); INSERT INTO log VALUES (NEW.case); END"},
      {"BEGIN INSERT INTO ev VALUES (NEW.end); INSERT INTO log VALUES (NEW . \"end\"); END"},
      {"BEGIN INSERT INTO ev VALUES (CASE WHEN NEW.a THEN 1.END); DELETE FROM \"begin\"; END"},
      {"BEGIN BEGIN; INSERT INTO ev VALUES (CASE NEW.a WHEN 1 THEN 'end;' ELSE E'\\'' END); END"},
      {"WHEN (CASE WHEN NEW.a THEN TRUE END) BEGIN SELECT 1; /* END; */ SELECT 2; END"},
  };
  for (const Case& c : cases) {
    const std::string trigger = head + c.body;
    EXPECT_EQ(statements_of(trigger + "; SELECT 9;"), (std::vector<std::string>{trigger, "SELECT 9"})) << c.body;
    EXPECT_TRUE(StatementSplitter::split(trigger + ";", nullptr).complete) << c.body;
    EXPECT_TRUE(StatementSplitter::split(trigger.substr(0, trigger.rfind("END")), nullptr).open) << c.body;
  }
  // Outside CREATE TRIGGER, BEGIN and END are statements of their own.
  EXPECT_EQ(statements_of("BEGIN; CREATE TABLE begin_log (a INT); END"),
            (std::vector<std::string>{"BEGIN", "CREATE TABLE begin_log (a INT)", "END"}));
  EXPECT_EQ(statements_of("CREATE TRIGGER tr AFTER INSERT ON t EXECUTE FUNCTION f(); SELECT 1"),
            (std::vector<std::string>{"CREATE TRIGGER tr AFTER INSERT ON t EXECUTE FUNCTION f()", "SELECT 1"}));
}

// The byte offset of a token's line and column (columns count characters).
std::size_t offset_of(std::string_view text, std::uint32_t line, std::uint32_t col) {
  std::size_t i = 0;
  for (std::uint32_t l = 1; l < line; ++l) i = text.find('\n', i) + 1;
  for (std::uint32_t c = 1; c < col; ++i)
    if (i + 1 >= text.size() || (static_cast<unsigned char>(text[i + 1]) & 0xC0) != 0x80) ++c;
  return i;
}

// Random scripts of pieces that meet in every way the tokenizer has to
// tell apart: wherever the tokenizer reads them, the splitter cuts at its
// semicolon tokens and starts each statement at its first token; read in
// parts of any size, it says at every point what the whole text read so
// far says.
TEST(StatementSplitter, AgreesWithTheTokenizerWholeAndInParts) {
  const std::vector<std::string> pieces = {
      "SELECT", " ", "\n", ";", "'a;b'", "'it''s'", "E'x\\';'", "e'\\\\'", "\"q;\"\"r\"", "$$;$$", "$t$ ; $ $t$",
      "$1", "$+2", "$x", "-- c;\n", "/* a /* ; */ ; */", "/*", "*/", "1.5", "1.", ".", "..", "x.y", "1e5", "1_000",
      "U&'u;'", "X'ab'", "N';'", "a$b", "::", "+", "-", "/", "*", "end", "case", "é", "(", ")", "'", "\"", "$", "E",
      "u&", "\\", "{"};
  std::mt19937 rng(20261217);
  int compared = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];

    std::vector<std::size_t> cuts;
    std::vector<StatementSpan> spans;
    (void)StatementSplitter::split(text, &spans, &cuts);
    if (auto tokens = tokenize(text, quorvel_dialect())) {
      ++compared;
      std::vector<std::size_t> semicolons, begins;
      bool first = true;
      for (const Token& t : *tokens) {
        if (t.kind == TokKind::Eof) break;
        if (t.kind == TokKind::Semicolon) {
          semicolons.push_back(offset_of(text, t.line, t.col));
          first = true;
        } else if (first) {
          begins.push_back(offset_of(text, t.line, t.col));
          first = false;
        }
      }
      EXPECT_EQ(cuts, semicolons) << text;
      std::vector<std::size_t> got;
      for (const StatementSpan& s : spans) got.push_back(s.begin);
      EXPECT_EQ(got, begins) << text;
    }

    for (std::size_t part : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
      StatementSplitter s;
      std::vector<StatementSpan> fed;
      for (std::size_t at = 0; at < text.size(); at += part) {
        s.feed(std::string_view(text).substr(at, part), &fed);
        const std::string_view read = std::string_view(text).substr(0, std::min(text.size(), at + part));
        std::vector<StatementSpan> read_spans;
        const StatementSplitter::Ends expect = StatementSplitter::split(read, &read_spans);
        std::vector<StatementSpan> got = fed;
        const StatementSplitter::Ends ends = s.ends(&got);
        if (ends.tail) got.push_back(*ends.tail);
        ASSERT_EQ(got, read_spans) << read << " in parts of " << part;
        ASSERT_EQ(ends.complete, expect.complete) << read << " in parts of " << part;
        ASSERT_EQ(ends.open, expect.open) << read << " in parts of " << part;
        ASSERT_EQ(ends.has_statement, expect.has_statement) << read << " in parts of " << part;
        ASSERT_EQ(ends.open_comment, expect.open_comment) << read << " in parts of " << part;
      }
    }
  }
  EXPECT_GT(compared, 1000);  // the corpus reaches the tokenizer, not only its errors
}

TEST(StatementSplitter, ParserPlacesAreReadAndMoved) {
  const std::string message = "Expected: end of statement, found: x at Line: 2, Column: 14";
  EXPECT_EQ(message_position(message), (TextPosition{2, 14}));
  EXPECT_EQ(with_message_position(message, {7, 3}), "Expected: end of statement, found: x at Line: 7, Column: 3");
  for (const char* none : {"recursion limit exceeded", "x at Line: 2", "x at Line: a, Column: 1"}) {
    EXPECT_EQ(message_position(none), std::nullopt) << none;
    EXPECT_EQ(with_message_position(none, {1, 1}), none);
  }
  auto bad = parse_statement("SELECT 1,\n  FROM", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(message_position(bad.error().text()), (TextPosition{2, 3})) << bad.error().text();
}

}  // namespace
}  // namespace quorvel::sql
