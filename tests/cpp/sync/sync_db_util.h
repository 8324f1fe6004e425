#pragma once
// Small databases for the replication tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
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

// Row `i` of the filled tables: a zero-padded key ("row00000", ...) and a
// value of 100 to 149 bytes; `mark` gives a different value of the same size.
inline std::string row_key(int i) {
  char key[16];
  std::snprintf(key, sizeof key, "row%05d", i);
  return key;
}
inline std::string row_value(int i, char mark = 0) {
  return std::string(100 + i % 50, mark != 0 ? mark : static_cast<char>('a' + i % 26));
}

// Rows `ids` written in that order in one transaction.
inline void write_rows(database::DatabaseCore& db, std::string_view table, const std::vector<int>& ids,
                       char mark = 0) {
  auto txn = db.begin_write();
  ASSERT_TRUE(txn);
  if (!(*txn)->ensure_table(table)) {
    ASSERT_TRUE((*txn)->create_table(table));
  }
  for (int i : ids) {
    ASSERT_TRUE((*txn)->insert(table, page::as_bytes(row_key(i)), page::as_bytes(row_value(i, mark)), false));
  }
  ASSERT_TRUE(txn::WriteTxn::commit(std::move(*txn)));
}

// `count` rows written in key order, as a table filled in key order.
inline void fill_in_key_order(database::DatabaseCore& db, std::string_view table, int count) {
  std::vector<int> ids(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) ids[static_cast<std::size_t>(i)] = i;
  write_rows(db, table, ids);
}

// The same rows in a shuffled order: leaves split wherever the keys fell,
// so the tree's shape is unlike that of a table filled in key order.
inline void fill_in_random_order(database::DatabaseCore& db, std::string_view table, int count) {
  std::vector<int> ids(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) ids[static_cast<std::size_t>(i)] = i;
  std::shuffle(ids.begin(), ids.end(), std::mt19937(7));
  write_rows(db, table, ids);
}

}  // namespace quorvel::sync::testing
