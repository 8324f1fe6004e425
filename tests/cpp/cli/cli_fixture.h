#pragma once
// A shell session over a fresh in-memory database: one connection, settings,
// and a writer that keeps the dot-commands' messages.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cli/dot_commands.h"
#include "cli/format.h"
#include "sql/engine/engine.h"
#include "sql/session/connection.h"
#include "sql_session/session_fixture.h"
#include "vector/register.h"

namespace quorvel::cli::test {

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sql::register_sql_engine();
    vector::register_vector_support();
    db = sql::session_test::memory_database();
    ASSERT_TRUE(db);
    auto c = sql::Connection::open(db);
    ASSERT_TRUE(c.has_value()) << c.error().text();
    conn = std::move(*c);
  }

  void exec(std::string_view sql) {
    auto r = conn->execute(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().text();
  }

  // The formatted result of one statement under the current settings.
  std::string show(std::string_view sql) {
    auto r = conn->execute(sql);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().text());
    return r ? format_result(*r, settings) : std::string();
  }

  // Runs a dot-command; the messages it wrote are in `out.buffer`.
  DotOutcome dot(std::string_view line) {
    out.buffer.clear();
    return run_dot_command(line, db, *conn, settings, out);
  }

  std::shared_ptr<database::DatabaseCore> db;
  std::unique_ptr<sql::Connection> conn;
  ShellSettings settings;
  BufferWriter out;
};

}  // namespace quorvel::cli::test
