#pragma once
// Table definitions built in code over an in-memory database with an open
// write transaction, and readers of every entry of a table and its indexes.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/exec/dml/row_write.h"
#include "sql/values/decode_plan.h"
#include "sql/values/schema.h"
#include "storage/write_fixture.h"
#include "txn/write_txn.h"

namespace quorvel::sql::insert_test {

#define ASSERT_SQL_OK(expr)                                                      \
  do {                                                                           \
    auto&& _r = (expr);                                                          \
    ASSERT_TRUE(_r.has_value()) << #expr << ": " << _r.error().text();           \
  } while (0)

// A stored expression given as a function of the row, naming the columns it reads.
class FnExpr : public SchemaExpr {
 public:
  using Fn = std::function<SqlResult<Value>(const EvalContext&)>;
  FnExpr(Fn f, std::vector<std::string> refs) : f_(std::move(f)), refs_(std::move(refs)) {}
  bool contains_bound_column() const override { return false; }
  void collect_column_refs(std::vector<ColumnRef>& out) const override {
    for (const auto& r : refs_) out.push_back(ColumnRef{{}, r});
  }
  ArithmeticShape arithmetic_shape() const override { return {}; }
  SqlResult<Value> eval(const EvalContext& ctx) const override { return f_(ctx); }

 private:
  Fn f_;
  std::vector<std::string> refs_;
};
inline SchemaExprPtr fn_expr(FnExpr::Fn f, std::vector<std::string> refs = {}) {
  return std::make_shared<FnExpr>(std::move(f), std::move(refs));
}

inline ColumnSpec column(std::string name, DataType type, bool nullable = true) {
  ColumnSpec c;
  c.name = std::move(name);
  c.data_type = type;
  c.nullable = nullable;
  return c;
}
inline IndexDef btree_index(std::string name, std::vector<std::uint16_t> cols, bool unique) {
  IndexDef ix;
  ix.name = std::move(name);
  ix.unique = unique;
  for (auto c : cols) ix.key_parts.push_back(IndexKeyPart::column_part(c));
  return ix;
}

// Entries by key; bytes held as strings.
using Entries = std::map<std::string, std::string>;
inline std::string bytes(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// The storage tests' in-memory database and write transaction, with table
// definitions and readers of a table's trees.
struct InsertDb : storage_test::WriteDb {
  // Builds the definition and creates its table and index trees.
  TableSchema create(TableSchema::Parts parts) {
    for (std::size_t i = 0; i < parts.columns.size(); ++i) parts.columns[i].position = static_cast<std::uint16_t>(i);
    auto s = TableSchema::create(std::move(parts));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
    EXPECT_TRUE(w->create_table(s->name()).has_value());
    for (const IndexDef& ix : s->indexes()) {
      std::string name;
      append_index_tree_name(name, s->name(), ix.name);
      EXPECT_TRUE(w->create_table(name).has_value());
    }
    return std::move(*s);
  }

  Entries entries(std::string_view tree) { return WriteDb::rows(std::string(tree)); }
  // The table's entries and every index's, in index order.
  std::vector<Entries> snapshot(const TableSchema& t) {
    std::vector<Entries> out{entries(t.name())};
    for (const IndexDef& ix : t.indexes()) {
      std::string name;
      append_index_tree_name(name, t.name(), ix.name);
      out.push_back(entries(name));
    }
    return out;
  }
  // Every stored row decoded in column order, by key order.
  std::vector<std::vector<Value>> rows(const TableSchema& t) {
    std::vector<std::size_t> all(t.columns().size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    DecodePlan plan = build_scan_decode_plan(t, all);
    std::vector<std::vector<Value>> out;
    for (const auto& [k, v] : entries(t.name())) {
      std::vector<Value> row;
      auto s = decode_logical_row(plan, Value::as_bytes(k), Value::as_bytes(v), row, nullptr);
      EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
      out.push_back(std::move(row));
    }
    return out;
  }
};

}  // namespace quorvel::sql::insert_test
