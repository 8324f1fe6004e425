#pragma once
// A database file in a fresh directory, with or without region keys, and a
// SQL connection on it, for the decoding and sealed-atom tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "crypto/key_backup.h"
#include "crypto/keys.h"
#include "database/db_fixture.h"
#include "database/temp_dir.h"
#include "mem/core/error.h"
#include "sql/engine/engine.h"
#include "sql/session/connection.h"

namespace quorvel::mem::testing {

// The error text of a failed result, or "ok".
template <class R>
std::string error_text(const R& r) {
  return r ? std::string("ok") : r.error().text();
}

class FileDatabase : public ::testing::Test {
 protected:
  void open(bool region_keys) {
    sql::register_sql_engine();
    core_ = database::testing::create_db(dir_.file("mem.qv"), region_keys);
    ASSERT_NE(core_, nullptr);
  }
  sql::Connection& conn() {
    if (!conn_) {
      auto c = sql::Connection::open(core_);
      EXPECT_TRUE(c) << c.error().text();
      conn_ = std::move(*c);
    }
    return *conn_;
  }
  void ok(std::string_view statement) {
    auto r = conn().execute(statement);
    ASSERT_TRUE(r) << statement << ": " << r.error().text();
  }
  // The database's region key-encryption key, reached through a key backup
  // (the core hands it to nobody).
  crypto::Key32 region_wrap_key() {
    const std::string backup = dir_.file("keys.backup");
    std::filesystem::remove(backup);
    const auto pw = [](std::string_view s) { return crypto::passphrase_bytes(s); };
    EXPECT_TRUE(core_->export_key_backup(pw("correct horse"), pw("b"), backup));
    const auto kb = database::testing::read_bytes(backup);
    auto master = crypto::KeyBackup::open(std::span<const std::uint8_t, 124>(kb.data(), 124), pw("b"));
    EXPECT_TRUE(master);
    return crypto::derive_region_keys(master->master_key.span()).region_wrap_key;
  }
  void TearDown() override {
    conn_.reset();
    core_.reset();
  }

  database::testing::TempDir dir_;
  std::shared_ptr<database::DatabaseCore> core_;
  std::unique_ptr<sql::Connection> conn_;
};

}  // namespace quorvel::mem::testing
