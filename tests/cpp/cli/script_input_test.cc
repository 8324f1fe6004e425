// The script reader: the statements it hands on, and where their errors say
// they stand.
#include "cli/script_input.h"

#include <string>
#include <vector>

#include "cli_fixture.h"
#include "sql/parser/tokenizer.h"

namespace quorvel::cli::test {
namespace {

using ScriptInputTest = ShellTest;

struct Ran {
  std::string sql;
  std::string error;  // as told, empty when the statement ran
};

TEST_F(ScriptInputTest, StatementsRunFromTheirFirstTokenAndTheirErrorsSayWhereTheyStand) {
  std::vector<Ran> ran;
  std::vector<std::string> reported;
  ScriptInput script({
      .statement = [&](std::string_view sql, const ErrorPlace& place) {
        auto r = conn->execute(sql);
        ran.push_back({std::string(sql), r ? std::string() : place.tell(r.error())});
        return r.has_value();
      },
      .command = {},
      .place = "in a test",
      .report = [&](std::string_view text) { reported.emplace_back(text); },
  });
  script.feed_text(
      "-- caf\xe9, a Latin-1 note\n"                 // 1: no statement's text
      "CREATE TABLE t (a INTEGER PRIMARY KEY);\n"    // 2
      "/* off: /* nested */ DROP TABLE t; */\n"      // 3: all comment
      "\n"                                           // 4
      "  SELECT 1,\n"                                // 5
      ".not a command here\n"                        // 6: SQL, as dot lines are without a command hook
      "    FROM;\n"                                  // 7
      "CREATE TABLE t (b INTEGER PRIMARY KEY);\n"    // 8
      "CREATE TABLE t (c INTEGER PRIMARY KEY);\n"    // 9
      "SELECT 2;\u00a0\n");                          // 10: a no-break space after it is blank
  script.finish(std::nullopt);
  EXPECT_TRUE(reported.empty());
  EXPECT_FALSE(script.ok());
  ASSERT_EQ(ran.size(), 5u);
  EXPECT_EQ(ran[0].sql, "CREATE TABLE t (a INTEGER PRIMARY KEY)");
  EXPECT_EQ(ran[0].error, "");
  // The parser's place is the script's own line and column, as "near line"
  // is the script's line of the statement's start.
  EXPECT_EQ(ran[1].sql, "SELECT 1,\n.not a command here\n    FROM");
  EXPECT_TRUE(ran[1].error.starts_with("near line 5: parse error: sql parser error: ")) << ran[1].error;
  EXPECT_EQ(sql::message_position(ran[1].error), (sql::TextPosition{6, 1})) << ran[1].error;
  // An object the database holds: once, how a dump is restored.
  EXPECT_EQ(ran[2].error,
            "near line 8: table 't' already exists; to restore a dump, run it into a new file, its passphrase read "
            "from a file: rerevuziz --create --passphrase-fd 3 NEW.qdb < dump.sql 3< passphrase.txt");
  EXPECT_EQ(ran[3].error, "near line 9: table 't' already exists");
  EXPECT_EQ(ran[4].sql, "SELECT 2");
  EXPECT_EQ(ran[4].error, "");
}

// The end of input: piped input runs what is pending and names the line of
// a comment left open; .read and the init file say only that it was left
// unfinished, since line numbers are the statements' errors'.
TEST_F(ScriptInputTest, TheEndOfInputSaysWhatIsLeftOpen) {
  auto read = [&](std::string_view text, std::optional<std::string_view> incomplete) {
    std::vector<std::string> said;
    ScriptInput script({
        .statement = [&](std::string_view sql, const ErrorPlace&) {
          said.push_back("ran: " + std::string(sql));
          return true;
        },
        .command = {},
        .place = "in a test",
        .report = [&](std::string_view text) { said.push_back("error: " + std::string(text)); },
    });
    script.feed_text(text);
    script.finish(incomplete);
    return said;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(read("SELECT 1;\nSELECT 2 -- no semicolon", std::nullopt), (V{"ran: SELECT 1", "ran: SELECT 2"}));
  EXPECT_EQ(read("SELECT 1;\nSELECT 2 -- no semicolon", "unfinished"), (V{"ran: SELECT 1", "error: unfinished"}));
  EXPECT_EQ(read("SELECT 1;\n\n/* open /* nested */\nSELECT 2;\n", std::nullopt),
            (V{"ran: SELECT 1", "error: near line 3: the input ends inside a block comment (\"/*\" without \"*/\"); "
                                "nothing after it was run"}));
  EXPECT_EQ(read("SELECT 1;\n/* closed /* nested */ */\n-- only comments\n", "unfinished"), (V{"ran: SELECT 1"}));
  // A trigger whose body is left open: .read and the init file name what the
  // parser makes of it too, where the statement starts in the script.
  EXPECT_EQ(read("SELECT 1;\nCREATE TRIGGER tr AFTER INSERT ON ev FOR EACH ROW AS BEGIN\n  DELETE FROM t;\n", "unfinished"),
            (V{"ran: SELECT 1", "error: unfinished; near line 2: parse error: sql parser error: Expected: an SQL "
                                "statement, found: AS at Line: 2, Column: 51"}));
  EXPECT_EQ(read("CREATE TRIGGER tr AFTER INSERT ON ev FOR EACH ROW BEGIN\n  DELETE FROM t;\n", "unfinished"),
            (V{"error: unfinished; near line 1: parse error: sql parser error: Expected: END, found: EOF at Line: 2, "
               "Column: 17"}));
  // A byte order mark before the first line is no text of it; an overlong
  // space is no white space, so its line is refused, not skipped.
  EXPECT_EQ(read("\xef\xbb\xbf-- note\nSELECT 1;\n", "unfinished"), (V{"ran: SELECT 1"}));
  EXPECT_EQ(read("\xef\xbb\xbfSELECT 1;\n", "unfinished"), (V{"ran: SELECT 1"}));
  for (const char* overlong : {"\xc0\xa0", "\xe0\x80\xa0"})
    EXPECT_EQ(read(std::string(overlong) + "\nSELECT 1;\n", "unfinished"),
              (V{"error: near line 1: the statement is not valid UTF-8 text; nothing of it was run"}))
        << overlong;
}

}  // namespace
}  // namespace quorvel::cli::test
