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

// A trigger statement whose body a BEGIN opened ends at the first semicolon
// where the parser (engine dialect, then the fallback one) reads its text
// whole, never by a count of BEGIN, CASE and END, which may be names. One the
// parser refuses runs on to the END closing its body, so it is refused whole.
TEST(StatementSplitter, TriggerEndsWhereTheParserReadsItWhole) {
  const std::string head = "CREATE TRIGGER tr AFTER INSERT ON ev FOR EACH ROW ";
  const char* const bodies[] = {
      "BEGIN INSERT INTO ev VALUES (NEW.begin); INSERT INTO log VALUES (NEW.case); END",
      "BEGIN INSERT INTO ev VALUES (NEW.end); INSERT INTO log VALUES (NEW . \"end\"); END",
      "BEGIN INSERT INTO log SELECT NEW.id, 'x' AS case; END",
      "BEGIN INSERT INTO log SELECT NEW.id, 'x' AS end; DELETE FROM log; END",
      "BEGIN INSERT INTO log SELECT NEW.id AS begin; END",
      "BEGIN INSERT INTO log VALUES (CASE WHEN NEW.a THEN CASE NEW.b WHEN 1 THEN 'end;' END END); END",
      "BEGIN BEGIN; INSERT INTO ev VALUES (CASE NEW.a WHEN 1 THEN 'end;' ELSE E'\\'' END); END",
      "WHEN (CASE WHEN NEW.a THEN TRUE END) BEGIN SELECT 1; /* END; */ SELECT 2; END",
      "BEGIN INSERT INTO log VALUES ('a'); END\u00a0",  // trimmed off, as the statement is
  };
  for (const char* body : bodies) {
    const std::string trigger = head + body;
    const std::string whole = trigger.ends_with("\u00a0") ? trigger.substr(0, trigger.size() - 2) : trigger;
    EXPECT_EQ(statements_of(trigger + "; SELECT 9;"), (std::vector<std::string>{whole, "SELECT 9"})) << body;
    EXPECT_TRUE(StatementSplitter::split(trigger + ";", nullptr).complete) << body;
    EXPECT_TRUE(StatementSplitter::split(trigger.substr(0, trigger.rfind("END")), nullptr).open) << body;
  }
  struct Case {
    std::string sql;
    std::vector<std::string> statements;
  } cases[] = {
      // Without BEGIN ... END the body is one statement: its semicolon ends it.
      {head + "UPDATE ev SET begin = begin + 1 WHERE id = NEW.id; INSERT INTO t VALUES (1);",
       {head + "UPDATE ev SET begin = begin + 1 WHERE id = NEW.id", "INSERT INTO t VALUES (1)"}},
      {"CREATE TRIGGER tr AFTER UPDATE OF begin ON ev FOR EACH ROW INSERT INTO log VALUES (1); SELECT 2",
       {"CREATE TRIGGER tr AFTER UPDATE OF begin ON ev FOR EACH ROW INSERT INTO log VALUES (1)", "SELECT 2"}},
      // White space or a byte order mark glued to a word is the word's for
      // the parser, which refuses the trigger; the splitter reads the
      // keywords on either side, so the body never runs alone.
      {"CREATE\u00a0TRIGGER tr AFTER INSERT ON t BEGIN DELETE FROM t; END; SELECT 1",
       {"CREATE\u00a0TRIGGER tr AFTER INSERT ON t BEGIN DELETE FROM t; END", "SELECT 1"}},
      {"CREATE TRIGGER\xef\xbb\xbftr AFTER INSERT ON t BEGIN DELETE FROM t; END; SELECT 1",
       {"CREATE TRIGGER\xef\xbb\xbftr AFTER INSERT ON t BEGIN DELETE FROM t; END", "SELECT 1"}},
      {head + "BEGIN\u00a0 DELETE FROM t; END; SELECT 1", {head + "BEGIN\u00a0 DELETE FROM t; END", "SELECT 1"}},
      {head + "\xef\xbb\xbf" "BEGIN DELETE FROM t; END; SELECT 1",
       {head + "\xef\xbb\xbf" "BEGIN DELETE FROM t; END", "SELECT 1"}},
      {head + "BEGIN DELETE FROM t; END\u00a0x; SELECT 1", {head + "BEGIN DELETE FROM t; END\u00a0x", "SELECT 1"}},
      {head + "BEGIN DELETE FROM t;\u3000END\u00a0; SELECT 1", {head + "BEGIN DELETE FROM t;\u3000END", "SELECT 1"}},
      // A body the parser refuses runs on to its END: nothing of it runs
      // alone, and what follows is a statement of its own.
      {head + "BEGIN INSERT INTO log VALUES (1 2); DELETE FROM t; END; SELECT 1",
       {head + "BEGIN INSERT INTO log VALUES (1 2); DELETE FROM t; END", "SELECT 1"}},
      {head + "BEGIN INSERT INTO log VALUES (1,; END; SELECT 1", {head + "BEGIN INSERT INTO log VALUES (1,; END", "SELECT 1"}},
      {head + "BEGIN INSERT INTO log SELECT CASE WHEN 1 THEN 2 END AS end; DELETE FROM t WHERE x = (1; END; "
              "SELECT 1",
       {head + "BEGIN INSERT INTO log SELECT CASE WHEN 1 THEN 2 END AS end; DELETE FROM t WHERE x = (1; END",
        "SELECT 1"}},
      {head + "BEGIN DELETE FROM t WHERE 1 2; CREATE TRIGGER t2 AFTER INSERT ON u BEGIN DELETE FROM u; END; END; "
              "SELECT 1",
       {head + "BEGIN DELETE FROM t WHERE 1 2; CREATE TRIGGER t2 AFTER INSERT ON u BEGIN DELETE FROM u; END; END",
        "SELECT 1"}},
      {head + "BEGIN DELETE FROM t; END garbage; SELECT 1", {head + "BEGIN DELETE FROM t; END garbage", "SELECT 1"}},
      // An END after an operand ends the body only where a semicolon, an
      // END or the text's end follows; before anything else it is a name.
      {head + "BEGIN SELECT x end FROM t; DELETE FROM t; END; SELECT 1",
       {head + "BEGIN SELECT x end FROM t; DELETE FROM t; END", "SELECT 1"}},
      {head + "BEGIN SELECT x end, 1 FROM t; DELETE FROM t; END; SELECT 1",
       {head + "BEGIN SELECT x end, 1 FROM t; DELETE FROM t; END", "SELECT 1"}},
      {head + "BEGIN SELECT bad syntax here END; SELECT 1", {head + "BEGIN SELECT bad syntax here END", "SELECT 1"}},
      {head + "BEGIN SELECT (1 2) END END; SELECT 1", {head + "BEGIN SELECT (1 2) END END", "SELECT 1"}},
      // Never closed, it runs to the end of the input.
      {head + "BEGIN INSERT INTO log VALUES (1 2); DELETE FROM t; SELECT 1;",
       {head + "BEGIN INSERT INTO log VALUES (1 2); DELETE FROM t; SELECT 1;"}},
      // A head left unfinished before its semicolon is a statement of its
      // own: no BEGIN opened a body.
      {head + "WHEN (NEW.id > 1; SELECT 1", {head + "WHEN (NEW.id > 1", "SELECT 1"}},
      {"CREATE TRIGGER tr AFTER INSERT ON; SELECT 1", {"CREATE TRIGGER tr AFTER INSERT ON", "SELECT 1"}},
      {"CREATE TRIGGER tr AFTER UPDATE OF begin ON; SELECT 1",
       {"CREATE TRIGGER tr AFTER UPDATE OF begin ON", "SELECT 1"}},
      // Names the fallback dialect reads (backquoted) are read as the engine
      // reads them, in the head and in the body.
      {"CREATE TRIGGER tr AFTER INSERT ON `ev` FOR EACH ROW BEGIN INSERT INTO log VALUES (NEW.id); "
       "INSERT INTO log VALUES (NEW.id + 100); END; SELECT 1",
       {"CREATE TRIGGER tr AFTER INSERT ON `ev` FOR EACH ROW BEGIN INSERT INTO log VALUES (NEW.id); "
        "INSERT INTO log VALUES (NEW.id + 100); END",
        "SELECT 1"}},
      {head + "BEGIN INSERT INTO `log` VALUES (NEW.id); DELETE FROM t; END; SELECT 1",
       {head + "BEGIN INSERT INTO `log` VALUES (NEW.id); DELETE FROM t; END", "SELECT 1"}},
      // Outside CREATE TRIGGER, BEGIN and END are statements of their own.
      {"BEGIN; CREATE TABLE begin_log (a INT); END", {"BEGIN", "CREATE TABLE begin_log (a INT)", "END"}},
      {"CREATE TRIGGER tr AFTER INSERT ON t EXECUTE FUNCTION f(); SELECT 1",
       {"CREATE TRIGGER tr AFTER INSERT ON t EXECUTE FUNCTION f()", "SELECT 1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(statements_of(c.sql), c.statements) << c.sql;

  // A refused head: its body opens at the first BEGIN from the word before
  // the place the parser's error names, wherever a name could stand there,
  // so the body never runs alone. A BEGIN the parser read as a name before
  // that opens nothing.
  const std::string body = "INSERT INTO log VALUES (1, 'alone'); DELETE FROM t; END";
  const char* const refused_heads[] = {
      "CREATE TRIGGER tr AFTER INSERT ON ev FOR EACH ROW AS BEGIN ",
      "CREATE TRIGGER tr AFTER INSERT ON ev FOR EACH ROW WHEN (NEW.id > 0 BEGIN ",
      "CREATE TRIGGER tr AFTER INSERT ON ev FOR EACH ROW WHEN (NEW.id > 0) AND BEGIN ",
      "CREATE TRIGGER tr AFTER INSERT ON ev, BEGIN ",
      "CREATE TRIGGER tr AFTER INSERT ON ev FOR EACH ROW WHEN (CASE WHEN NEW.id > 0 THEN true BEGIN ",
      "CREATE TRIGGER tr AFTER INSERT ON ev FOR EACH ROW WHEN ((NEW.id > 0) BEGIN ",
      "CREATE TRIGGER begin AFTER INSERT ON ev FOR EACH ROW AS BEGIN ",
      "CREATE TRIGGER tr AFTER UPDATE OF begin ON ev FOR EACH ROW WHEN NEW.begin > 0 BEGIN ",
      "CREATE TRIGGER tr AFTER UPDATE OF begin ON ev FOR EACH ROW WHEN (NEW.begin > 0 BEGIN ",
      // ... or right before it: the parser took BEGIN for a name and
      // stopped at the body's first word.
      "CREATE TRIGGER tr AFTER INSERT ON ev FOR EACH ROW WHEN (NEW.id > 0 AND BEGIN ",
      "CREATE TRIGGER tr AFTER INSERT ON ev FOR EACH ROW WHEN (NEW.id + BEGIN ",
      "CREATE TRIGGER tr AFTER INSERT ON ev FOR EACH ROW WHEN (NEW.id > 0 OR\n  BEGIN\n",
  };
  for (const char* h : refused_heads)
    EXPECT_EQ(statements_of(h + body + "; SELECT 1"), (std::vector<std::string>{h + body, "SELECT 1"})) << h;
  // BEGIN as a name in a refused trigger (a trigger's name, an alias
  // written without AS, a table's alias) opens no block of its own: the
  // body's END closes it.
  const Case names[] = {
      {"CREATE TRIGGER begin AFTER INSERT ON ev FOR EACH ROW BEGIN INSERT INTO log VALUES (1 2); DELETE FROM t; "
       "END; SELECT 1",
       {"CREATE TRIGGER begin AFTER INSERT ON ev FOR EACH ROW BEGIN INSERT INTO log VALUES (1 2); DELETE FROM t; END",
        "SELECT 1"}},
      {head + "BEGIN INSERT INTO log SELECT NEW.id, v begin FROM t; DELETE FROM t WHERE (; END; SELECT 1",
       {head + "BEGIN INSERT INTO log SELECT NEW.id, v begin FROM t; DELETE FROM t WHERE (; END", "SELECT 1"}},
      {head + "BEGIN INSERT INTO log SELECT 1, v FROM t begin; DELETE FROM t WHERE (; END; SELECT 1",
       {head + "BEGIN INSERT INTO log SELECT 1, v FROM t begin; DELETE FROM t WHERE (; END", "SELECT 1"}},
      {"CREATE TRIGGER tr AFTER INSERT ON ev FOR EACH ROW AS BEGIN INSERT INTO log SELECT 1, v begin FROM t begin; "
       "END; SELECT 1",
       {"CREATE TRIGGER tr AFTER INSERT ON ev FOR EACH ROW AS BEGIN INSERT INTO log SELECT 1, v begin FROM t begin; "
        "END",
        "SELECT 1"}},
      // A refused body of one statement, naming begin: no BEGIN opened a
      // body, so its first semicolon ends it.
      {head + "UPDATE ev SET begin = begin + WHERE id = NEW.id; SELECT 1",
       {head + "UPDATE ev SET begin = begin + WHERE id = NEW.id", "SELECT 1"}},
      {head + "INSERT INTO log SELECT 1, v FROM t begin WHERE (; SELECT 1",
       {head + "INSERT INTO log SELECT 1, v FROM t begin WHERE (", "SELECT 1"}},
  };
  for (const Case& c : names) EXPECT_EQ(statements_of(c.sql), c.statements) << c.sql;

  // Read in parts, as a shell reads lines, a trigger ends where it ends
  // read whole, and the engine's own script reader cuts it so too.
  const std::string script = head + "BEGIN\n INSERT INTO log SELECT NEW.id, 'x' AS case;\n END;\nSELECT 1;\n";
  for (std::size_t part : {std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
    StatementSplitter s;
    std::vector<StatementSpan> fed;
    for (std::size_t at = 0; at < script.size(); at += part) s.feed(std::string_view(script).substr(at, part), &fed);
    std::vector<StatementSpan> whole;
    (void)StatementSplitter::split(script, &whole);
    EXPECT_EQ(fed, whole) << part;
  }
  auto parsed = parse_script(script, false);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->size(), 2u);
}

// A long trigger body: past a few kilobytes the parser is asked about each
// new body statement alone, with the same answers.
TEST(StatementSplitter, LongTriggerBodiesEndWhereShortOnesDo) {
  const std::string head = "CREATE TRIGGER tr AFTER INSERT ON ev FOR EACH ROW BEGIN\n";
  std::string body;
  for (int i = 0; i < 400; ++i)
    body += i % 2 ? "  INSERT INTO log SELECT NEW.id, 'x; END' AS case;\n" : "  DELETE FROM log WHERE m = 'end';\n";
  ASSERT_GT(body.size(), 4u * 1024);
  const std::string trigger = head + body + "END";
  EXPECT_EQ(statements_of(trigger + ";\nSELECT 9;"), (std::vector<std::string>{trigger, "SELECT 9"}));
  // A body statement the parser refuses: the statement runs on to its END.
  const std::string bad = head + body + "  INSERT INTO log VALUES (1 2);\n  DELETE FROM t;\nEND";
  EXPECT_EQ(statements_of(bad + ";\nSELECT 9;"), (std::vector<std::string>{bad, "SELECT 9"}));
  // So does a name only the fallback dialect reads, past the first kilobytes.
  const std::string quoted = head + body + "  INSERT INTO `log` VALUES (1);\n  DELETE FROM t;\nEND";
  EXPECT_EQ(statements_of(quoted + ";\nSELECT 9;"), (std::vector<std::string>{quoted, "SELECT 9"}));
  // A statement nested in the body with a body of its own: its END is not
  // the outer one's.
  const std::string nested = head + body + "  CREATE TRIGGER t2 AFTER INSERT ON log BEGIN DELETE FROM t; END;\nEND";
  EXPECT_EQ(statements_of(nested + ";\nSELECT 9;"), (std::vector<std::string>{nested, "SELECT 9"}));
  // Left open, it takes in every later statement, as the parser reads them.
  std::string open = head + body;
  for (int i = 0; i < 3000; ++i) open += "INSERT INTO t VALUES (" + std::to_string(i) + ");\n";
  std::vector<StatementSpan> spans;
  EXPECT_TRUE(StatementSplitter::split(open, &spans).open);
  EXPECT_EQ(spans.size(), 1u);
}

// An overlong form of a space is no white space: the word holding it stays.
TEST(StatementSplitter, OnlyValidUtf8IsWhiteSpace) {
  EXPECT_EQ(statements_of("\xc0\xa0; SELECT 1"), (std::vector<std::string>{"\xc0\xa0", "SELECT 1"}));
  EXPECT_EQ(statements_of("\xe0\x80\xa0SELECT 1;"), (std::vector<std::string>{"\xe0\x80\xa0SELECT 1"}));
  EXPECT_TRUE(StatementSplitter::split("\xc0\xa0", nullptr).has_statement);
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
