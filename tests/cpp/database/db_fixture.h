/*
 * Creates, opens, fills and reads small databases so that tests need only a path. The create and
 * open helpers share one builder setup and one default passphrase, so a database made by one can
 * be opened by the other. Rows are computed from their index, which lets a test work out the
 * expected value without storing it.
 */
#pragma once
// Building, opening and filling small databases for the core tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "database/builder.h"
#include "database/database.h"
#include "database/temp_dir.h"
#include "page/page.h"
#include "txn/write_txn.h"

namespace quorvel::database::testing {

// The cheapest fixed KDF profile; auditing off unless a test turns it on.
inline DatabaseBuilder builder_for(const std::string& path, std::string_view passphrase = "correct horse",
                                   bool region_keys = false) {
  DatabaseBuilder b(path);
  b.argon2_profile = Argon2Profile::Iot;
  b.audit.enabled = false;
  b.region_keys = region_keys;
  b.passphrase(passphrase);
  return b;
}

// On failure the test is marked failed and null comes back, so callers must check the result
// before using it.
inline std::shared_ptr<DatabaseCore> create_db(const std::string& path, bool region_keys = false) {
  auto core = builder_for(path, "correct horse", region_keys).create();
  EXPECT_TRUE(core) << (core ? "" : core.error().text());
  return core ? *core : nullptr;
}

inline std::shared_ptr<DatabaseCore> open_db(const std::string& path, std::string_view passphrase = "correct horse",
                                              bool region_keys = false) {
  auto core = builder_for(path, passphrase, region_keys).open();
  EXPECT_TRUE(core) << (core ? "" : core.error().text());
  return core ? *core : nullptr;
}

// Writes rows from up to but not including to in one transaction. A range starting at 0 also
// creates the table, so a later batch for the same table must start above 0.
inline void put_rows(DatabaseCore& core, std::string_view table, int from, int to) {
  auto txn = core.begin_write();
  ASSERT_TRUE(txn) << txn.error().text();
  if (from == 0) {
    ASSERT_TRUE((*txn)->create_table(table));
  }
  for (int i = from; i < to; ++i) {
    const std::string k = "key" + std::to_string(i);
    const std::string v(100 + i % 50, static_cast<char>('a' + i % 26));
    ASSERT_TRUE((*txn)->insert(table, page::as_bytes(k), page::as_bytes(v), false));
  }
  ASSERT_TRUE(txn::WriteTxn::commit(std::move(*txn)));
}

// A missing key and a failed read both give nullopt, but only the failed read also fails the test.
inline std::optional<std::string> get_row(DatabaseCore& core, std::string_view table, const std::string& key) {
  auto r = core.begin_read();
  auto v = r.get(table, page::as_bytes(key));
  EXPECT_TRUE(v) << (v ? "" : v.error().text());
  if (!v || !*v) return std::nullopt;
  return std::string((*v)->begin(), (*v)->end());
}

}  // namespace quorvel::database::testing
