/*
 * Runs SQL through one connection and hands tests affected counts, rows, text or error messages,
 * recording a gtest failure when the outcome is not the expected one. The consistency check takes
 * a separate route to the same database: it reads raw tree entries through the core, decodes the
 * table's rows and re-encodes the index entries they imply. Both routes share the core, while the
 * connection also supplies the schema that names the trees and drives the decoding.
 */
#pragma once
// A connection over an in-memory database for UPDATE, DELETE, ON CONFLICT and
// referential-action tests, with a consistency check of committed tables:
// the file's integrity check, and every index tree equal to the entries
// computed from the table's rows.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/database.h"
#include "sql/engine/engine.h"
#include "sql/exec/dml/row_write.h"
#include "sql/session/connection.h"
#include "sql/session/row_decode.h"
#include "sql/values/index_entry.h"
#include "sql/values/text_render.h"
#include "sql_session/session_fixture.h"
#include "txn/write_txn.h"

namespace quorvel::sql::update_test {

class DmlDb : public ::testing::Test {
 protected:
  DmlDb() : core_(session_test::memory_database()) {
    // gtest constructs a new fixture for each test, so this registration runs repeatedly in one
    // process and must tolerate that.
    register_sql_engine();
    auto c = Connection::open(core_);
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    conn_ = std::move(*c);
  }

  void ok(std::string_view sql, std::vector<Value> params = {}) {
    auto r = conn_->execute(sql, params);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().text());
  }
  std::uint64_t affected(std::string_view sql, std::vector<Value> params = {}) {
    auto r = conn_->execute(sql, params);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().text());
    // The 0 returned on failure cannot pass for a real count of 0, since the expectation above has
    // already failed the test.
    return r ? r->affected() : 0;
  }
  std::string err(std::string_view sql, std::vector<Value> params = {}) {
    auto r = conn_->execute(sql, params);
    EXPECT_FALSE(r.has_value()) << sql << " succeeded";
    return r ? std::string() : r.error().text();
  }
  std::vector<Row> rows(std::string_view sql, std::vector<Value> params = {}) {
    auto r = conn_->query(sql, params);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().text());
    return r ? rows_of(*r) : std::vector<Row>{};
  }
  // The rows of a query as text, one "a|b|c" string per row.
  std::vector<std::string> text(std::string_view sql) {
    std::vector<std::string> out;
    for (const Row& r : rows(sql)) {
      std::string line;
      for (std::size_t i = 0; i < r.size(); ++i) {
        if (i) line += '|';
        // SQL NULL and the text 'NULL' print alike, so compare through rows() where the difference
        // matters. A "?" marks a value that could not be rendered.
        line += r[i].is_null() ? "NULL" : value_to_text_uninterruptible(r[i]).value_or("?");
      }
      out.push_back(line);
    }
    return out;
  }

  // Every committed entry of every named tree.
  std::map<std::string, std::map<std::string, std::string>> trees(const std::vector<std::string>& names) {
    std::map<std::string, std::map<std::string, std::string>> out;
    // The transaction is only read from and never committed; it ends when w goes out of scope.
    auto w = core_->begin_write();
    if (!w) {
      ADD_FAILURE() << "no write transaction";
      return out;
    }
    for (const std::string& n : names) {
      // Indexing creates the map even when the tree has no entries, so an empty tree still appears
      // in the result under its name.
      auto& m = out[n];
      auto s = (*w)->for_each_entry(n, {}, [&](page::Bytes k, page::Bytes v) -> core::DbResult<bool> {
        m.emplace(std::string(k.begin(), k.end()), std::string(v.begin(), v.end()));
        return true;
      });
      EXPECT_TRUE(s.has_value()) << n;
    }
    return out;
  }

  // The table's tree and its index trees.
  std::vector<std::string> tree_names(std::string_view table_name) {
    auto table = conn_->table_schema(table_name);
    EXPECT_TRUE(table.has_value()) << table_name;
    if (!table) return {};
    // The table's own tree comes first and the indexes follow in schema order; expect_consistent
    // relies on these positions.
    std::vector<std::string> names{table->name()};
    for (const IndexDef& ix : table->indexes()) {
      std::string n;
      append_index_tree_name(n, table->name(), ix.name);
      names.push_back(n);
    }
    return names;
  }
  // Every entry of a table and its indexes.
  auto table_trees(std::string_view table_name) { return trees(tree_names(table_name)); }

  // The file passes its integrity check and each B-tree index of the table
  // holds exactly the entries its rows call for.
  void expect_consistent(std::string_view table_name) {
    auto report = core_->integrity_check(nullptr);
    // A failed ASSERT leaves only this helper, and the calling test carries on.
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(report->is_ok()) << report->issues.size() << " integrity issues";
    auto table = conn_->table_schema(table_name);
    ASSERT_TRUE(table.has_value()) << table_name;
    const std::vector<std::string> names = tree_names(table_name);
    auto stored = trees(names);
    // Sized for every index, including kinds skipped below, so that position i means the same
    // index throughout.
    std::vector<std::map<std::string, std::string>> expected(table->indexes().size());
    for (const auto& [k, v] : stored[table->name()]) {
      auto row = decode_row(*table, Value::as_bytes(k), Value::as_bytes(v), nullptr);
      ASSERT_TRUE(row.has_value());
      std::vector<Value> pk;
      for (auto c : table->primary_key()) pk.push_back((*row)[c]);
      for (std::size_t i = 0; i < table->indexes().size(); ++i) {
        const IndexDef& ix = table->indexes()[i];
        if (ix.kind != IndexKind::BTree) continue;
        auto in = index_predicate_matches(ix, *row, {}, nullptr, &table->column_map());
        ASSERT_TRUE(in.has_value());
        // A row outside a partial index's predicate adds nothing here, so an entry left behind for
        // it shows up as a mismatch.
        if (!*in) continue;
        EvalContext ctx;
        ctx.columns = &table->column_map();
        ByteBuffer key;
        ASSERT_TRUE(encode_index_key(ix, *row, pk, key, ctx).has_value());
        const ByteBuffer value = index_entry_value(ix, *row, pk);
        expected[i].emplace(std::string(key.begin(), key.end()), std::string(value.begin(), value.end()));
      }
    }
    for (std::size_t i = 0; i < table->indexes().size(); ++i) {
      if (table->indexes()[i].kind != IndexKind::BTree) continue;
      // Slot 0 of names is the table, so index 0 is compared with names[1]. Comparing whole maps
      // catches missing, extra and altered entries alike.
      EXPECT_EQ(stored[names[i + 1]], expected[i]) << "index " << table->indexes()[i].name;
    }
  }

  // Declared before conn_ so that it is destroyed after it: the connection goes away while this
  // reference still holds the core.
  std::shared_ptr<database::DatabaseCore> core_;
  std::unique_ptr<Connection> conn_;
};

}  // namespace quorvel::sql::update_test
