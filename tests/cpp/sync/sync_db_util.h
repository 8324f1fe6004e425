#pragma once
// Small databases for the replication tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "database/db_fixture.h"
#include "database/temp_dir.h"
#include "txn/manager.h"
#include "txn/write_txn.h"

namespace quorvel::sync::testing {

using database::testing::create_db;
using database::testing::put_rows;
using database::testing::TempDir;

// One committed write of `key` into `table`, creating the table when missing.
inline void store_value(database::DatabaseCore& db, std::string_view table, std::string_view key,
                        const std::vector<std::uint8_t>& value) {
  auto txn = db.begin_write();
  ASSERT_TRUE(txn);
  if (!(*txn)->ensure_table(table)) {
    ASSERT_TRUE((*txn)->create_table(table));
  }
  ASSERT_TRUE((*txn)->insert(table, page::as_bytes(key), value, false));
  ASSERT_TRUE(txn::WriteTxn::commit(std::move(*txn)));
}

// `count` rows with zero-padded keys ("row00000", ...) written in key order
// in one transaction, as a table filled in key order.
inline void fill_in_key_order(database::DatabaseCore& db, std::string_view table, int count) {
  auto txn = db.begin_write();
  ASSERT_TRUE(txn);
  if (!(*txn)->ensure_table(table)) {
    ASSERT_TRUE((*txn)->create_table(table));
  }
  char key[16];
  for (int i = 0; i < count; ++i) {
    std::snprintf(key, sizeof key, "row%05d", i);
    const std::string value(100 + i % 50, static_cast<char>('a' + i % 26));
    ASSERT_TRUE((*txn)->insert(table, page::as_bytes(key), page::as_bytes(value), false));
  }
  ASSERT_TRUE(txn::WriteTxn::commit(std::move(*txn)));
}

}  // namespace quorvel::sync::testing
