/*
 * Pins what the shell's dot-commands print and change, and how its input helpers split, complete,
 * colour and check typed text. The command tests send lines through dot(), which clears out.buffer
 * first, so a buffer check sees just the latest command, while exec() and show() leave that buffer
 * alone. The remaining tests need no database and call the helpers directly. googletest builds a
 * new fixture for each test, so settings, tables and open transactions do not carry over.
 */
#include "cli/dot_commands.h"

#include <fstream>

#include "cli/execute.h"
#include "cli/helper.h"
#include "cli_fixture.h"

namespace quorvel::cli::test {
namespace {

using K = DotOutcome::Kind;
using DotCommandTest = ShellTest;

TEST_F(DotCommandTest, HelpAndDispatch) {
  EXPECT_EQ(dot(".HELP").kind, K::Ok);
  EXPECT_TRUE(out.buffer.starts_with(".help            [CMD]        Show help for dot-commands\n"));
  EXPECT_EQ(std::count(out.buffer.begin(), out.buffer.end(), '\n'), 27);
  EXPECT_EQ(dot(".help tables").kind, K::Ok);
  EXPECT_EQ(out.buffer, ".tables   -- List all tables\n");
  EXPECT_EQ(dot(".help .tables").kind, K::Ok);
  EXPECT_EQ(out.buffer, ".tables   -- List all tables\n");
  // The command word is matched without regard to case, as .HELP shows, but the argument of .help
  // is not: "tables" works with or without its dot, "TABLES" does not.
  EXPECT_EQ(dot(".help TABLES").kind, K::Failed);
  EXPECT_EQ(out.buffer, "Unknown command: .TABLES\n");
  EXPECT_EQ(dot(".Foo bar").kind, K::Failed);
  EXPECT_EQ(out.buffer, "Unknown command: .foo. Use .help for available commands.\n");
  EXPECT_EQ(dot(".quit now please").kind, K::Quit);
  EXPECT_EQ(dot(".open").kind, K::Failed);
  EXPECT_EQ(out.buffer, "Usage: .open PATH\n");
  // The outcome hands the path to the caller; the fixture's conn is still the one that runs the
  // BEGIN below.
  EXPECT_EQ(dot(".open other.db"), (DotOutcome{K::Open, "other.db"}));
  exec("BEGIN");
  EXPECT_EQ(dot(".open other.db").kind, K::Failed);
  EXPECT_EQ(out.buffer, "Error: COMMIT or ROLLBACK first\n");
  // Ends the transaction, so that it cannot be the reason .sync fails next.
  exec("ROLLBACK");
  EXPECT_EQ(dot(".sync host:1 key").kind, K::Failed);
}

TEST_F(DotCommandTest, Settings) {
  EXPECT_EQ(dot(".mode").kind, K::Ok);
  EXPECT_EQ(out.buffer, "Current mode: box\n");
  // Mode names are case-sensitive: csv is on the accepted list, CSV is refused.
  EXPECT_EQ(dot(".mode CSV").kind, K::Failed);
  EXPECT_EQ(out.buffer, "Unknown mode: CSV. Use: box, table, csv, json, line\n");
  EXPECT_EQ(dot(".mode json").kind, K::Ok);
  EXPECT_EQ(settings.mode, OutputMode::Json);
  EXPECT_EQ(dot(".headers ON").kind, K::Failed);
  EXPECT_EQ(out.buffer, "Usage: .headers on|off\n");
  EXPECT_EQ(dot(".headers off").kind, K::Ok);
  EXPECT_FALSE(settings.headers);
  EXPECT_EQ(dot(".timer").kind, K::Failed);
  EXPECT_EQ(dot(".changes on").kind, K::Ok);
  EXPECT_TRUE(settings.changes);
  EXPECT_EQ(dot(".nullvalue").kind, K::Ok);
  EXPECT_EQ(out.buffer, "Current null display: \"NULL\"\n");
  // Just the first argument is taken as the null text; the second word is dropped without an
  // error.
  EXPECT_EQ(dot(".nullvalue - ignored").kind, K::Ok);
  EXPECT_EQ(settings.null_display, "-");
  // Zero is a legal width, and a leading plus is accepted, so +5 is stored as 5.
  EXPECT_EQ(dot(".width 10 0 +5").kind, K::Ok);
  EXPECT_EQ(settings.column_widths, (std::vector<std::uint64_t>{10, 0, 5}));
  // A bad list must leave the former widths whole: in ".width 10 x" the valid 10 may not be stored
  // before x is refused. The last entry is larger than 18446744073709551615, the greatest 64-bit
  // unsigned value.
  for (const char* bad : {".width 10 x", ".width -1", ".width +", ".width 99999999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(dot(bad).kind, K::Failed);
    EXPECT_EQ(settings.column_widths, (std::vector<std::uint64_t>{10, 0, 5}));
  }
  // The buffer still holds the message of the loop's last command, so this check depends on the
  // overflowing width staying last in the list.
  EXPECT_EQ(out.buffer, "Error: '99999999999999999999' is not a valid width\n");
  EXPECT_EQ(dot(".width").kind, K::Ok);
  EXPECT_EQ(out.buffer, "Column widths reset.\n");
  EXPECT_TRUE(settings.column_widths.empty());
}

TEST_F(DotCommandTest, OutputFile) {
  const std::string dir = ::testing::TempDir();
  const std::string path = dir + "/cli_output_test.txt";
  EXPECT_EQ(dot(".output " + path).kind, K::Ok);
  EXPECT_EQ(out.buffer, "Output: " + path + "\n");
  settings.timer = true;
  settings.mode = OutputMode::Csv;
  EXPECT_TRUE(execute_and_print(*conn, "SELECT 7 AS n", settings));
  EXPECT_EQ(dot(".output " + dir).kind, K::Failed);  // a directory: the old file stays
  EXPECT_TRUE(out.buffer.starts_with("Error opening output file: "));
  EXPECT_TRUE(execute_and_print(*conn, "SELECT 8 AS n", settings));
  // The file is read after the switch back to stdout, by which time both results must be on disk.
  EXPECT_EQ(dot(".output").kind, K::Ok);
  EXPECT_EQ(out.buffer, "Output: stdout\n");
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The first result opens the file, so the "Output:" message went to the writer and not here. The
  // second follows the first one's timer line, which shows that the failed switch to a directory
  // neither closed nor emptied the file.
  EXPECT_TRUE(text.starts_with("n\n7\nRun Time: ")) << text;
  EXPECT_NE(text.find("\nn\n8\nRun Time: "), std::string::npos) << text;
}

TEST_F(DotCommandTest, SchemaCommands) {
  EXPECT_EQ(dot(".tables").kind, K::Ok);
  EXPECT_EQ(out.buffer, "");
  // The key order (k2, k1) differs from the column order, so the .schema text below shows that the
  // key's own order is kept.
  exec("CREATE TABLE pairs (k1 INTEGER NOT NULL, k2 TEXT NOT NULL, v VECTOR(3), PRIMARY KEY (k2, k1))");
  exec("CREATE UNIQUE INDEX by_v ON pairs (k1, v)");
  exec("CREATE INDEX by_expr ON pairs ((k1 + 1))");
  exec("CREATE TABLE a (x INTEGER PRIMARY KEY)");
  EXPECT_EQ(dot(".tables").kind, K::Ok);
  // The tables were created as pairs, then a, so this output is ordered by name.
  EXPECT_EQ(out.buffer, "a\npairs\n");
  EXPECT_EQ(dot(".schema PAIRS").kind, K::Ok);
  // The lookup ignores case, and the printed statement repeats the name as typed, PAIRS, not as
  // created.
  EXPECT_EQ(out.buffer,
            "CREATE TABLE PAIRS (\n  k1 INTEGER NOT NULL,\n  k2 TEXT NOT NULL,\n  v VECTOR(3),\n"
            "  PRIMARY KEY (k2, k1)\n);\n");
  EXPECT_EQ(dot(".indexes pairs").kind, K::Ok);
  EXPECT_EQ(out.buffer, "by_v UNIQUE ON pairs (k1, v)\nby_expr ON pairs ()\n");
  EXPECT_EQ(dot(".schema nope").kind, K::Failed);
  EXPECT_EQ(out.buffer, "Error: table 'nope' not found\n");
}

TEST_F(DotCommandTest, AdminCommands) {
  EXPECT_EQ(dot(".stats").kind, K::Ok);
  EXPECT_NE(out.buffer.find("Tree depth:       "), std::string::npos);
  const auto root = out.buffer.find("Merkle root:      ");
  ASSERT_NE(root, std::string::npos);
  // The label is 18 characters long, so what remains after it is the digest and its line feed.
  // This also requires the root to be the last line of .stats.
  EXPECT_EQ(out.buffer.size() - root - 18, 57u);  // 56 digits and the line feed
  EXPECT_EQ(dot(".backup").kind, K::Failed);
  EXPECT_EQ(out.buffer, "Usage: .backup PATH\n");
  EXPECT_EQ(dot(".compact").kind, K::Failed);
  EXPECT_EQ(out.buffer, "Usage: .compact PATH\n");
  EXPECT_EQ(dot(".verify").kind, K::Ok);
  EXPECT_TRUE(out.buffer.ends_with("No errors found.\n")) << out.buffer;
  EXPECT_EQ(dot(".audit").kind, K::Ok);
  EXPECT_EQ(out.buffer, "Audit logging is not enabled.\n");
  // These rows exist before .upgrade so that the .verify and the count after it can show the data
  // came through.
  exec("CREATE TABLE kept (id INTEGER PRIMARY KEY)");
  exec("INSERT INTO kept VALUES (1), (2)");
  EXPECT_EQ(dot(".upgrade").kind, K::Ok);
  EXPECT_TRUE(out.buffer.starts_with("Tables refreshed: ")) << out.buffer;
  EXPECT_TRUE(out.buffer.ends_with("\nCommit slots: sealed V1, header flag set\nAudit log: already current (or disabled)\n"))
      << out.buffer;
  EXPECT_EQ(dot(".verify").kind, K::Ok);
  // A new fixture starts in box mode, which is why the value is looked for between vertical bars.
  EXPECT_NE(show("SELECT count(*) AS n FROM kept").find("│ 2 │"), std::string::npos);
}

TEST(StatementSplitter, Completeness) {
  struct Case {
    const char* text;
    bool complete;
  };
  // Input is complete when its last statement ends in a semicolon that lies outside quotes, dollar
  // quotes, comments and trigger bodies. In the trigger rows the semicolon after SELECT 1 ends
  // just the inner statement, and END; is needed to finish the whole.
  const Case cases[] = {
      {"", false},
      {"   ", false},
      {"SELECT 1", false},
      {"SELECT 1;", true},
      {"SELECT 1;  \n", true},
      {"SELECT ';'", false},
      {"SELECT ';' ;", true},
      {"SELECT 'a;\nb';", true},
      {"SELECT 'abc\\';", true},           // a backslash escapes nothing in a plain string
      {"SELECT E'it\\'s;'", false},         // ... but does in E'' strings
      {"SELECT E'it\\'s;';", true},
      {"SELECT 'it''s';", true},
      {"SELECT 1; -- done", true},        // a trailing comment is allowed
      {"SELECT 1; /* open", false},
      {"SELECT 1 -- note;", false},       // the semicolon is inside the comment
      {"SELECT 1; SELECT 2", false},
      {"SELECT $$a;b$$;", true},
      {"SELECT $$a;", false},
      {"SELECT \"a;b\";", true},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1;", false},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END;", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_statement_complete(c.text), c.complete);
  }
  // A quote left open runs on past the line feed, so the next line typed would still belong to the
  // string.
  EXPECT_TRUE(is_inside_text("INSERT INTO t VALUES ('a\n"));
  EXPECT_FALSE(is_inside_text("SELECT\n"));
  EXPECT_FALSE(has_statement_text("-- only a comment\n"));
}

TEST(ShellHelperTest, CompletionHintHighlightValidate) {
  ShellHelper h;
  h.table_names = {"inventory", "my_table"};
  h.column_names = {"id", "inventory", "my_table_id"};
  auto names = [](const Completion& c) {
    std::vector<std::string> r;
    for (const auto& k : c.candidates) r.push_back(k.replacement);
    return r;
  };
  // The suggested keyword takes the case of what was typed.
  EXPECT_EQ(names(h.complete("sel", 3)).front(), "select");
  EXPECT_EQ(names(h.complete("SEL", 3)).front(), "SELECT");
  // Keywords come before names, and "inventory" appears once although it is both a table and a
  // column.
  EXPECT_EQ(names(h.complete("in", 2)),
            (std::vector<std::string>{"insert", "into", "index", "integer", "in", "inner", "inventory"}));
  EXPECT_EQ(names(h.complete(".TA", 3)), (std::vector<std::string>{".tables"}));
  // Nothing is offered after the command word, even though c begins the mode name csv.
  EXPECT_TRUE(h.complete(".mode c", 7).candidates.empty());
  auto c = h.complete("SELECT * FROM my_ta", 19);
  // "SELECT * FROM " is 14 characters, so the replacement starts at the word under the cursor and
  // leaves the text before it alone.
  EXPECT_EQ(c.start, 14u);
  EXPECT_EQ(names(c), (std::vector<std::string>{"my_table", "my_table_id"}));
  // With no word directly before the cursor there is nothing to complete; in the next check the
  // text after the cursor does not count.
  EXPECT_TRUE(h.complete("x ", 2).candidates.empty());
  EXPECT_TRUE(h.complete("abc", 0).candidates.empty());

  const std::vector<std::string> history = {"SELECT 1;", "SELECT 2;"};
  // Both entries match, and the newest wins: "SELECT 2;" without the three typed characters gives
  // "ECT 2;". There is no hint when the cursor is not at the end, or when the entry is already
  // typed in full.
  EXPECT_EQ(h.hint("SEL", 3, history, history.size()), std::optional<std::string>("ECT 2;"));
  EXPECT_EQ(h.hint("SEL", 2, history, history.size()), std::nullopt);
  EXPECT_EQ(h.hint("SELECT 2;", 9, history, history.size()), std::nullopt);

  // Keywords are bold blue, strings green and numbers cyan; names and operators stay plain. Below,
  // the digit in t1 belongs to a name and gets no colour, and an unclosed string is coloured to
  // the end and still reset.
  EXPECT_EQ(h.highlight("SELECT 'abc' FROM t WHERE x = 10.5"),
            "\x1b[1m\x1b[34mSELECT\x1b[39m\x1b[0m \x1b[32m'abc'\x1b[39m \x1b[1m\x1b[34mFROM\x1b[39m\x1b[0m t "
            "\x1b[1m\x1b[34mWHERE\x1b[39m\x1b[0m x = \x1b[36m10.5\x1b[39m");
  EXPECT_EQ(h.highlight("t1"), "t1");
  EXPECT_EQ(h.highlight("x 'open"), "x \x1b[32m'open\x1b[39m");
  EXPECT_EQ(h.highlight(".tables"), "\x1b[1m\x1b[33m.tables\x1b[39m\x1b[0m");
  // Highlighted line by line, each line after what the one before leaves
  // open, the input reads as highlighted whole.
  for (const std::string_view input : {"SELECT 'a\nb' AS v, 'c\n\nd\ne', 1\n;", "x\n'open\nstill", ".mode\nline",
                                       "\n.x 'y", "SELECT\nFROM 1.\n5 t1", ""}) {
    std::string lines;
    ShellHelper::HighlightCarry carry = ShellHelper::HighlightCarry::kStart;
    for (std::size_t at = 0;;) {
      const std::size_t nl = input.find('\n', at);
      // On the last line nl is npos, and substr cuts the oversized length to what is left. The
      // empty input therefore still makes one pass with an empty piece.
      h.highlight_piece(input.substr(at, nl - at), carry, lines);
      if (nl == std::string_view::npos) break;
      lines += '\n';
      at = nl + 1;
    }
    // Adds whatever the last line leaves open, as when the input ends inside a string.
    lines += ShellHelper::highlight_closing(carry);
    EXPECT_EQ(lines, h.highlight(input)) << input;
  }

  EXPECT_EQ(h.validate("   "), Validity::Valid);
  EXPECT_EQ(h.validate(".schema"), Validity::Valid);
  EXPECT_EQ(h.validate("SELECT 1"), Validity::Incomplete);
  EXPECT_EQ(h.validate("SELECT 1;"), Validity::Valid);
  EXPECT_EQ(h.validate("SELECT ';'"), Validity::Incomplete);
  // A statement typed over several lines is asked about at each; what was
  // read goes on from where it stood, and an input that no longer begins
  // with it (edited, or a new statement) is read afresh.
  const std::string head = "CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW BEGIN";
  // unchanged is the number of leading bytes shared with the previous input: "\n  DELETE FROM t;"
  // adds 17 to the head, and "SELECT 'a;" is 10 long with its string still open. A 0 is also legal
  // when the old text is still a prefix, as in the row ending in 'x.
  struct Step {
    std::string input;
    std::size_t unchanged;
    Validity verdict;
  } steps[] = {
      {head, 0, Validity::Incomplete},
      {head + "\n  DELETE FROM t;", head.size(), Validity::Incomplete},
      {head + "\n  DELETE FROM t;\nEND;", head.size() + 17, Validity::Valid},
      {head + "\n  DELETE FROM t;\nEND; 'x", 0, Validity::Incomplete},
      {head + "\n  DELETE FROM t;", 0, Validity::Incomplete},
      {"SELECT 'a;", 0, Validity::Incomplete},
      {"SELECT 'a;\nb';", 10, Validity::Valid},
      {"SELECT 1;", 0, Validity::Valid},
  };
  // The steps share one helper and build on each other, so their order matters.
  for (const Step& s : steps) EXPECT_EQ(h.validate(s.input, s.unchanged), s.verdict) << s.input;
}

// Trimming works on whole characters: U+00A0 is the bytes C2 A0, so a lone C2 before a space stays
// while the space goes. White space between words is kept.
TEST(TrimText, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view text, trimmed;
  } cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"\u00a0\u3000 SELECT 1;\u2007\n", "SELECT 1;"},
      {"a \u00a0 b", "a \u00a0 b"},
      {" a\xff \u00a0", "a\xff"},  // a byte that is no UTF-8 is no white space
      {"\xc2 ", "\xc2"},
      {"\u00a0", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_text(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace quorvel::cli::test
