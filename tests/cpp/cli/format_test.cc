/*
 * Checks how query results and single values turn into text. One test runs SQL through the fixture
 * in the box, table, CSV, JSON and line modes and compares whole outputs; the other calls the
 * value, CSV, JSON and width helpers directly. The output cases share one database and one
 * settings object, so their order matters: a table made by one case is filled by the next and used
 * again after the loop.
 */
#include "cli/format.h"

#include <cmath>

#include "sql/json/json.h"

#include "cli_fixture.h"

namespace quorvel::cli::test {
namespace {

using FormatTest = ShellTest;

struct OutputCase {
  const char* name;
  OutputMode mode;
  bool headers;
  // Entries go by column position. In {0, 5, 9} the 0 leaves the first column at its natural
  // width, 5 counts the padding blanks, and 9 has no column to act on.
  std::vector<std::uint64_t> widths;
  const char* sql;
  const char* expected;
};

TEST_F(FormatTest, OutputModes) {
  exec("CREATE TABLE t (a INTEGER PRIMARY KEY, bb TEXT)");
  exec("INSERT INTO t VALUES (1, '2'), (3, '4')");
  exec("CREATE TABLE w (id INTEGER PRIMARY KEY, name TEXT)");
  exec("INSERT INTO w VALUES (1, '世界x'), (2, 'a,\"b'), (3, ' lead')");
  // Repeated JSON names get the first free suffix, with names of later columns already counted as
  // taken: x, x, x_2, x becomes x, x_3, x_2, x_4.
  const OutputCase cases[] = {
      {"box", OutputMode::Box, true, {}, "SELECT a, bb FROM t",
       "┌───┬────┐\n│ a ┆ bb │\n╞═══╪════╡\n│ 1 ┆ 2  │\n├╌╌╌┼╌╌╌╌┤\n│ 3 ┆ 4  │\n└───┴────┘\n(2 rows)"},
      {"table", OutputMode::Table, true, {}, "SELECT a FROM t WHERE a = 1",
       "+---+\n| a |\n+===+\n| 1 |\n+---+\n(1 row)"},
      {"box no rows", OutputMode::Box, true, {}, "SELECT a FROM t WHERE a > 9",
       "┌───┐\n│ a │\n╞═══╡\n└───┘\n(0 rows)"},
      // Wide characters take two columns: the borders stay aligned.
      {"box wide", OutputMode::Box, false, {}, "SELECT name FROM w WHERE id = 1",
       "┌───────┐\n│ 世界x │\n└───────┘\n(1 row)"},
      // A fixed width of 5 leaves three columns of content: longer text wraps.
      {"box widths", OutputMode::Box, false, {0, 5, 9}, "SELECT id, 'abcdef' FROM w WHERE id = 1",
       "┌───┬─────┐\n│ 1 ┆ abc │\n│   ┆ def │\n└───┴─────┘\n(1 row)"},
      {"csv", OutputMode::Csv, true, {}, "SELECT id, name FROM w ORDER BY id",
       "id,name\n1,世界x\n2,\"a,\"\"b\"\n3, lead"},
      {"csv header only", OutputMode::Csv, true, {}, "SELECT a FROM t WHERE a > 9", "a"},
      {"csv no header no rows", OutputMode::Csv, false, {}, "SELECT a FROM t WHERE a > 9", ""},
      {"json column order", OutputMode::Json, true, {}, "SELECT 2 AS b, 1 AS a, 3.0 AS r",
       "[\n  {\n    \"b\": 2,\n    \"a\": 1,\n    \"r\": 3.0\n  }\n]"},
      {"json repeated name", OutputMode::Json, true, {}, "SELECT 1 AS x, 2 AS x, 3 AS x_2, 4 AS x",
       "[\n  {\n    \"x\": 1,\n    \"x_3\": 2,\n    \"x_2\": 3,\n    \"x_4\": 4\n  }\n]"},
      {"json empty", OutputMode::Json, true, {}, "SELECT a FROM t WHERE a > 9", "[]"},
      {"json blob", OutputMode::Json, true, {}, "SELECT X'01AB' AS b", "[\n  {\n    \"b\": {\n      \"$blob\": \"01AB\"\n    }\n  }\n]"},
      {"line", OutputMode::Line, true, {}, "SELECT id, name FROM w WHERE id = 3", "  id = 3\nname =  lead"},
      {"line records", OutputMode::Line, true, {}, "SELECT a FROM t", "a = 1\n\na = 3"},
      {"line empty", OutputMode::Line, true, {}, "SELECT a FROM t WHERE a > 9", ""},
      {"ddl prints nothing", OutputMode::Box, true, {}, "CREATE TABLE z (x INTEGER PRIMARY KEY)", ""},
      {"insert prints nothing", OutputMode::Box, true, {}, "INSERT INTO z VALUES (1), (2), (3)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings outlive a round, so each case sets all three fields or it would inherit those
    // of the case before.
    settings.mode = c.mode;
    settings.headers = c.headers;
    settings.column_widths = c.widths;
    EXPECT_EQ(show(c.sql), c.expected);
  }
  // Table z holds 1 to 3 from the last case, so 4 to 6 are new keys. With changes on, the same
  // kind of statement that printed nothing above reports its row count.
  settings.changes = true;
  EXPECT_EQ(show("INSERT INTO z VALUES (4), (5), (6)"), "3 row(s) affected");
  EXPECT_EQ(show("DELETE FROM z WHERE x = 4"), "1 row(s) affected");
}

TEST_F(FormatTest, ValueTexts) {
  using sql::Value;
  // Display text drops the fraction of a whole real, whereas the JSON case above keeps 3.0.
  EXPECT_EQ(value_display_text(Value::real(3.0), "NULL"), "3");
  // Large whole reals are written out in digits, without an exponent.
  EXPECT_EQ(value_display_text(Value::real(1e20), "NULL"), "100000000000000000000");
  EXPECT_EQ(value_display_text(Value::real(2.5), "NULL"), "2.5");
  EXPECT_EQ(value_display_text(Value::real(-0.0), "NULL"), "-0");
  EXPECT_EQ(value_display_text(Value::real(NAN), "NULL"), "NaN");
  EXPECT_EQ(value_display_text(Value::real(-INFINITY), "NULL"), "-inf");
  const std::uint8_t bytes[] = {0x00, 0xFF};
  EXPECT_EQ(value_display_text(Value::blob(bytes), "NULL"), "X'00FF'");
  EXPECT_EQ(value_display_text(Value::blob(std::span<const std::uint8_t>()), "NULL"), "X''");
  // A default Value is NULL and shows as the second argument, here empty.
  EXPECT_EQ(value_display_text(Value(), ""), "");
  EXPECT_EQ(value_display_text(Value::boolean(true), "NULL"), "true");
  EXPECT_EQ(csv_field(""), "");
  // A lone carriage return is enough to need quotes.
  EXPECT_EQ(csv_field("a\rb"), "\"a\rb\"");
  // JSON has no NaN, so it becomes null.
  EXPECT_EQ(sql::render_json_text(value_to_json(Value::real(NAN))), "null");
  // The text is parsed and written anew: the last of two equal keys wins, keys come out sorted,
  // and outer blanks go.
  EXPECT_EQ(sql::render_json_text(value_to_json(Value::json("{\"b\": 1, \"a\": 2.50, \"a\": 3}  \n"))), "{\"a\":3,\"b\":1}");
  // Text that doesn't parse as JSON is kept as a JSON string.
  EXPECT_EQ(sql::render_json_text(value_to_json(Value::json("{not json"))), "\"{not json\"");
  // Two columns for each of the two wide characters and one for x.
  EXPECT_EQ(display_width("世界x"), 5u);
  EXPECT_EQ(display_width("e\xCC\x81"), 1u);  // e + combining acute
}

}  // namespace
}  // namespace quorvel::cli::test
