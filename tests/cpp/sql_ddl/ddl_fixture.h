#pragma once
// A real encrypted database in a temporary directory with one connection,
// the SQL engine and the DDL handlers registered, and helpers that run SQL
// and look at trees and the cached catalog.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/builder.h"
#include "database/database.h"
#include "sql/catalog/schema_cache.h"
#include "sql/engine/engine.h"
#include "sql/exec/dml/row_write.h"
#include "sql/session/connection.h"
#include "sql/session/session_state.h"
#include "sql/values/text_render.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace quorvel::sql::ddl_test {

#define ASSERT_OK(expr)                                                \
  do {                                                                 \
    auto&& _r = (expr);                                                \
    ASSERT_TRUE(_r.has_value()) << #expr << ": " << _r.error().text(); \
  } while (0)

class DdlDb {
 public:
  DdlDb() {
    register_sql_engine();
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-ddl-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    auto core = builder().create();
    EXPECT_TRUE(core) << (core ? "" : core.error().text());
    if (core) core_ = *core;
    connect();
  }
  ~DdlDb() {
    conn_.reset();
    core_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Closes the connection and the database, then opens both again.
  void reopen() {
    conn_.reset();
    core_.reset();
    auto core = builder().open();
    ASSERT_TRUE(core) << core.error().text();
    core_ = *core;
    connect();
  }

  SqlResult<ExecutionResult> exec(std::string_view sql) { return conn_->execute(sql); }
  // Runs a statement that must succeed.
  void ok(std::string_view sql) {
    auto r = exec(sql);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().text());
  }
  // The display text of a statement's error ("" when it succeeded).
  std::string err(std::string_view sql) {
    auto r = exec(sql);
    return r ? std::string() : r.error().text();
  }

  // The rows of a query as "a,b|c,d" (values in their literal form), or
  // "error: ..." when it fails.
  std::string rows(std::string_view sql) {
    auto r = exec(sql);
    if (!r) return "error: " + r.error().text();
    if (!r->is_rows()) return "no rows";
    std::string out;
    for (std::size_t i = 0; i < r->query().rows.size(); ++i) {
      if (i > 0) out += "|";
      const auto& row = r->query().rows[i];
      for (std::size_t j = 0; j < row.size(); ++j) {
        if (j > 0) out += ",";
        format_value_literal(row[j], out);
      }
    }
    return out;
  }

  SchemaCache& schema() { return conn_->session().schema(); }
  const TableSchema* table(std::string_view name) { return schema().get_table(name); }
  database::DatabaseCore& core() { return *core_; }
  Connection& conn() { return *conn_; }

  // Stores complete rows (column order) with the row writer and commits.
  void put_rows(std::string_view name, const std::vector<std::vector<Value>>& rows) {
    const TableSchema* t = table(name);
    ASSERT_NE(t, nullptr) << name;
    auto w = core_->begin_write();
    ASSERT_TRUE(w) << w.error().text();
    for (const auto& row : rows) ASSERT_OK(write_table_row(**w, *t, row));
    auto c = txn::WriteTxn::commit(std::move(*w));
    ASSERT_TRUE(c) << c.error().text();
  }

  // Whether a named tree exists in the committed state.
  bool tree_exists(std::string_view name) {
    auto w = core_->begin_write();
    EXPECT_TRUE(w) << (w ? "" : w.error().text());
    if (!w) return false;
    auto v = (*w)->table_version(name);
    EXPECT_TRUE(v) << (v ? "" : v.error().text());
    return v && v->has_value();
  }
  std::uint64_t tree_entries(std::string_view name) {
    auto w = core_->begin_write();
    EXPECT_TRUE(w);
    if (!w) return 0;
    auto n = (*w)->table_entry_count(name);
    EXPECT_TRUE(n) << (n ? "" : n.error().text());
    return n ? *n : 0;
  }
  // Every entry of a named tree in key order, keys and values as bytes.
  std::vector<std::pair<std::string, std::string>> tree_contents(std::string_view name) {
    std::vector<std::pair<std::string, std::string>> out;
    auto w = core_->begin_write();
    EXPECT_TRUE(w);
    if (!w) return out;
    auto visit = [&](txn::Bytes k, txn::Bytes v) {
      out.emplace_back(std::string(k.begin(), k.end()), std::string(v.begin(), v.end()));
      return txn::VisitStep::Continue;
    };
    auto r = (*w)->for_each_entry_raw(name, {}, visit);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return out;
  }

 private:
  database::DatabaseBuilder builder() {
    database::DatabaseBuilder b(dir_ + "/db.qv");
    b.argon2_profile = database::Argon2Profile::Iot;
    b.audit.enabled = false;
    b.passphrase("correct horse");
    return b;
  }
  void connect() {
    auto c = Connection::open(core_);
    ASSERT_TRUE(c) << c.error().text();
    conn_ = std::move(*c);
  }

  std::string dir_;
  std::shared_ptr<database::DatabaseCore> core_;
  std::unique_ptr<Connection> conn_;
};

inline Value I(std::int64_t v) { return Value::integer(v); }
inline Value T(const char* s) { return Value::text(s); }

}  // namespace quorvel::sql::ddl_test
