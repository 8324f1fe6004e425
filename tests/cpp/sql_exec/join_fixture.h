#pragma once
// A fresh database with one connection, for SQL driven through
// Connection::execute; rows rendered as debug text.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "database/builder.h"
#include "database/database.h"
#include "sql/engine/engine.h"
#include "sql/session/connection.h"
#include "sql_session/result_rows.h"

namespace quorvel::sql {

class SqlConnFixture : public ::testing::Test {
 protected:
  SqlConnFixture() {
    register_sql_engine();
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-join-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    auto core = builder().create();
    EXPECT_TRUE(core) << (core ? "" : core.error().text());
    core_ = *core;
    auto c = Connection::open(core_);
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    conn_ = std::move(*c);
  }
  // The fixture's database file with the options every test opens it with.
  database::DatabaseBuilder builder() const {
    database::DatabaseBuilder b(dir_ + "/db.qv");
    b.argon2_profile = database::Argon2Profile::Iot;
    b.audit.enabled = false;
    b.passphrase("join tests");
    return b;
  }
  // Closes the database and opens its file again, with a fresh connection
  // (after a test changed the file's bytes).
  void reopen() {
    conn_.reset();
    core_.reset();
    auto core = builder().open();
    ASSERT_TRUE(core) << core.error().text();
    core_ = *core;
    auto c = Connection::open(core_);
    ASSERT_TRUE(c) << c.error().text();
    conn_ = std::move(*c);
  }
  // Closes the database, flips the bits of `mask` in the file's byte at
  // `offset` (or, with no offset, in the middle page's byte 4000) and opens
  // it again.
  void damage_file_and_reopen(std::optional<std::uint64_t> offset, char mask) {
    conn_.reset();
    core_.reset();
    {
      std::fstream f(dir_ + "/db.qv", std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(0, std::ios::end);
      const std::uint64_t pages = (static_cast<std::uint64_t>(f.tellg()) - 512) / 8208;
      const std::uint64_t at = offset ? *offset : 512 + pages / 2 * 8208 + 4000;
      char byte = 0;
      f.seekg(static_cast<std::streamoff>(at));
      f.read(&byte, 1);
      byte = static_cast<char>(byte ^ mask);
      f.seekp(static_cast<std::streamoff>(at));
      f.write(&byte, 1);
    }
    ASSERT_NO_FATAL_FAILURE(reopen());
  }
  ~SqlConnFixture() override {
    conn_.reset();
    core_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void ok(std::string_view sql) {
    auto r = conn_->execute(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().text();
  }
  // One line per row, values separated by blanks; or "error: ...".
  std::string rows(std::string_view sql) {
    auto r = conn_->query(sql, {});
    if (!r) return "error: " + r.error().text();
    std::string s;
    for (const auto& row : r->rows) {
      std::vector<std::string> parts;
      for (const Value& v : row) parts.push_back(v.debug());
      s += fmt::format("{}\n", fmt::join(parts, " "));
    }
    return s;
  }
  // Through Connection::execute (a cached statement, with its compiled plan
  // and caches), and through a script (never compiled): rows as debug text.
  std::string run(std::string_view sql) {
    auto r = conn_->execute(sql);
    if (!r) return "error: " + r.error().text();
    if (!r->is_rows()) return "not rows";
    return render_rows(r->query().rows);
  }
  std::string script(std::string_view sql) {
    auto r = conn_->execute_script(sql);
    if (r.error) return "error: " + r.error->text();
    return render_rows(r.results.at(0).query().rows);
  }
  static std::string render_rows(const RowTable& rows) {
    std::string s;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      for (const Value& v : rows[i]) s += v.debug() + " ";
      s += "\n";
    }
    return s;
  }
  std::string columns(std::string_view sql) {
    auto r = conn_->query(sql, {});
    if (!r) return "error: " + r.error().text();
    return fmt::format("{}", fmt::join(r->columns, "|"));
  }

  std::string dir_;
  std::shared_ptr<database::DatabaseCore> core_;
  std::unique_ptr<Connection> conn_;
};

}  // namespace quorvel::sql
