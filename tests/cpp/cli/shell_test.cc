// The shell run whole through run_shell: what only an argument can carry.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/format.h"
#include "cli/shell.h"
#include "database/builder.h"
#include "database/database.h"
#include "fmt/format.h"
#include "sql/session/connection.h"

namespace quorvel::cli::test {
namespace {

// One-shot SQL is one statement, cut as a script is: one that is not UTF-8
// (bytes a command line may carry) is refused naming its line, and nothing
// of it is stored; comments around it are none of it; several statements are
// refused whole.
TEST(ShellOneShot, RunsOneStatementOfUtf8Text) {
  const std::string dir = ::testing::TempDir() + "/cli_one_shot";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/o.qdb";
  auto shell = [&](std::vector<std::string> args) {
    args.insert(args.end() - 1, {"--passphrase", "pw", "--", path});  // SQL may start with "--"
    args.insert(args.begin(), "rerevuziz");
    return run_shell(args);
  };
  ASSERT_EQ(shell({"--create", "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"}), 0);
  for (const auto& [sql, line] : {std::pair<std::string, int>{"INSERT INTO t VALUES (2,\n 'a\xff" "b')", 2},
                                  {"-- note\n\nINSERT INTO t VALUES (2,\n\n 'a\xff" "b');", 5}}) {
    ::testing::internal::CaptureStderr();
    const int code = shell({sql});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1) << sql;
    EXPECT_NE(err.find(fmt::format(
                  "Error: near line {}: the statement is not valid UTF-8 text; nothing of it was run\n", line)),
              std::string::npos)
        << err;
  }

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(shell({"INSERT INTO t VALUES (1, 'not run'); INSERT INTO t VALUES (3, 'not run')"}), 1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "\nError: unsupported: multiple statements (the SQL argument runs one statement; "),
            std::string::npos);
  EXPECT_EQ(shell({"-- caf\xe9 (Latin-1)\nINSERT INTO t VALUES (4, 'kept'); -- caf\xe9"}), 0);

  database::DatabaseBuilder builder(path);
  builder.passphrase("pw");
  auto db = std::move(builder).open();
  ASSERT_TRUE(db.has_value()) << db.error().text();
  auto conn = sql::Connection::open(*db);
  ASSERT_TRUE(conn.has_value());
  auto rows = (*conn)->query("SELECT id, v FROM t ORDER BY id");
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  std::string seen;
  for (auto row : rows->rows)
    for (const auto& v : row) seen += value_display_text(v, "NULL") + "|";
  EXPECT_EQ(seen, "4|kept|");
}

}  // namespace
}  // namespace quorvel::cli::test
