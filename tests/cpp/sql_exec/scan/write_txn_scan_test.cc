// The write transaction's table scan and fused operators at their own level:
// a failed or cancelled transaction refuses every path before reading, an
// index entry whose row the transaction removed is passed over, and the
// WHERE keeps rows by the truth rule.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sql/exec/plan/planner.h"
#include "sql/exec/scan/fused_aggregate.h"
#include "sql/exec/scan/fused_projection.h"
#include "sql/exec/scan/scan_table.h"
#include "sql/exec/scan/topk_scan.h"
#include "sql/parser/parse.h"
#include "sql/values/key_encoding.h"
#include "sql/values/row_record.h"
#include "storage/write_fixture.h"

namespace quorvel::sql {
namespace {

ColumnSpec column_spec(std::string name, ValueKind k, std::uint16_t pos) {
  ColumnSpec s;
  s.name = std::move(name);
  s.data_type = k;
  s.position = pos;
  return s;
}

// t(a INTEGER PRIMARY KEY, b INTEGER, c TEXT) with an index tree "t_b" on b,
// rows written straight into the write transaction.
class WriteScan : public ::testing::Test {
 protected:
  WriteScan() {
    TableSchema::Parts p;
    p.name = "t";
    p.columns = {column_spec("a", ValueKind::Integer, 0), column_spec("b", ValueKind::Integer, 1),
                 column_spec("c", ValueKind::Text, 2)};
    p.primary_key = {0};
    IndexDef ix;
    ix.name = "t_b";
    ix.key_parts.push_back(IndexKeyPart{});
    ix.key_parts.back().column = 1;
    p.indexes.push_back(std::move(ix));
    auto t = TableSchema::create(std::move(p));
    EXPECT_TRUE(t.has_value());
    t_.emplace(std::move(*t));
    EXPECT_TRUE(w_->create_table("t").has_value());
    EXPECT_TRUE(w_->create_table("t_b").has_value());
  }
  void put(std::int64_t a, Value b, Value c) {
    ByteBuffer value;
    ASSERT_TRUE(encode_row(std::vector<Value>{Value::integer(a), b, c}, value).has_value());
    ASSERT_TRUE(w_->insert("t", encode_key_values(std::vector<Value>{Value::integer(a)}), value, false).has_value());
    index_entry(std::move(b), a);
  }
  void index_entry(Value b, std::int64_t a) {
    ASSERT_TRUE(w_->insert("t_b", encode_key_values(std::vector<Value>{std::move(b), Value::integer(a)}), {}, false)
                    .has_value());
  }
  static Expr where(const std::string& sql) {
    auto st = parse_statement("SELECT a FROM t WHERE " + sql, false);
    EXPECT_TRUE(st.has_value()) << sql;
    const SelectStmt& s = *std::get<Box<SelectStmt>>(st->get_if<Statement::Select>()->query->body.node);
    return *s.where_clause;
  }
  // The `a` of each row, or the error text.
  std::string scan(const Expr* w, AccessPath path, std::optional<std::uint64_t> limit = std::nullopt,
                   const core::CancelToken* cancel = nullptr) {
    auto r = scan_table_in_write_txn(*w_, *t_, w, limit, std::move(path), nullptr, {}, cancel);
    if (!r) return "error: " + r.error().text();
    std::string s;
    for (std::size_t i = 0; i < r->rows.size(); ++i) s += fmt::format("{} ", r->rows[i][0].as_integer());
    return s;
  }
  AccessPath index_path() {
    AccessPath::IndexScan ix;
    ix.index_name = "t_b";
    ix.tree_name = "t_b";
    ix.key_columns = {1};
    return AccessPath{std::move(ix)};
  }

  storage_test::WriteDb db_;
  std::unique_ptr<txn::WriteTxn>& w_ = db_.w;
  std::optional<TableSchema> t_;
};

TEST_F(WriteScan, IndexEntryWithoutItsRowIsPassedOver) {
  put(1, Value::integer(10), Value::text("x"));
  put(2, Value::integer(20), Value::text("y"));
  index_entry(Value::integer(15), 9);  // no row 9
  EXPECT_EQ(scan(nullptr, index_path()), "1 2 ");
  // Not an index on the primary key: one pass, the limit left to the caller.
  EXPECT_EQ(scan(nullptr, index_path(), 1), "1 2 ");
  EXPECT_EQ(scan(nullptr, index_path(), 0), "");
}

// WHERE truth: NULL, INTEGER 0 and FALSE drop the row; REAL 0.0 and TEXT keep it.
TEST_F(WriteScan, WhereTruthOnEveryPath) {
  put(1, Value::integer(1), Value::text("x"));
  struct Case {
    const char* where;
    const char* kept;
  };
  const Case cases[] = {{"NULL", ""}, {"0", ""}, {"FALSE", ""}, {"0.0", "1 "}, {"'no'", "1 "}, {"b - 1", ""},
                        {"b + 0.0 - 1", "1 "}};
  for (const Case& c : cases) {
    const Expr w = where(c.where);
    EXPECT_EQ(scan(&w, AccessPath{AccessPath::FullScan{}}), c.kept) << c.where;
    EXPECT_EQ(scan(&w, AccessPath{AccessPath::PkLookup{{Value::integer(1)}, false}}), c.kept) << c.where;
    const AccessPath from_one{AccessPath::PkRange{{}, {{BinaryOpKind::GtEq, Value::integer(1)}}, 1, false}};
    EXPECT_EQ(scan(&w, from_one), c.kept) << c.where;
    EXPECT_EQ(scan(&w, index_path()), c.kept) << c.where;
  }
}

// A failed or cancelled transaction is refused by every path and operator,
// with the transaction's own error.
TEST_F(WriteScan, FailedOrCancelledTransactionRefusesEveryRead) {
  put(1, Value::integer(10), Value::text("x"));
  put(2, Value::integer(20), Value::text("y"));
  const Expr by_key = where("a = 1");
  const Expr by_prefix = where("a >= 1");
  const Expr by_column = where("c = 'x'");
  auto all_paths = [&](const core::CancelToken* cancel) {
    std::vector<std::string> out;
    out.push_back(scan(nullptr, AccessPath{AccessPath::FullScan{}}, std::nullopt, cancel));
    out.push_back(scan(&by_key, plan_access_path(*t_, &by_key, false, {}), std::nullopt, cancel));
    out.push_back(scan(&by_prefix, plan_access_path(*t_, &by_prefix, false, {}), std::nullopt, cancel));
    out.push_back(scan(&by_column, AccessPath{AccessPath::FullScan{}}, std::nullopt, cancel));
    out.push_back(scan(nullptr, index_path(), std::nullopt, cancel));
    for (const char* sql : {"SELECT COUNT(*) FROM t", "SELECT SUM(b) FROM t", "SELECT a FROM t ORDER BY b LIMIT 1",
                            "SELECT a, c FROM t"}) {
      auto st = parse_statement(sql, false);
      const SelectStmt& s = *std::get<Box<SelectStmt>>(st->get_if<Statement::Select>()->query->body.node);
      for (auto op : {&count_star_in_write_txn, &stream_aggregate_in_write_txn, &execute_topk_scan_in_write_txn,
                      &projection_scan_in_write_txn}) {
        auto r = op(s, *w_, *t_, {});
        if (!r) out.push_back("error: " + r.error().text());
      }
    }
    return out;
  };
  EXPECT_EQ(all_paths(nullptr)[0], "1 2 ");
  auto token = std::make_shared<core::CancelToken>();
  token->cancel();
  for (const std::string& r : all_paths(token.get())) EXPECT_EQ(r, "error: storage error: the operation was cancelled");
  w_->cancel = token;
  const std::vector<std::string> cancelled = all_paths(token.get());
  EXPECT_EQ(cancelled.size(), 10u);
  for (const std::string& r : cancelled) EXPECT_EQ(r, "error: storage error: the operation was cancelled");
  w_->cancel = nullptr;
  w_->status = txn::kStatusFailed;
  const std::vector<std::string> failed = all_paths(nullptr);
  EXPECT_EQ(failed.size(), 10u);
  for (const std::string& r : failed) {
    EXPECT_EQ(r,
              "error: storage error: write transaction cannot be committed because an earlier mutation failed; "
              "roll it back");
  }
}

}  // namespace
}  // namespace quorvel::sql
