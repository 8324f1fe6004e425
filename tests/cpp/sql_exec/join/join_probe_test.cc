// Joins whose few left rows look their partners up through the right
// table's key or index, checked against the same joins over an unindexed
// copy of the right table (read whole and hashed): the same rows in the same
// order, with NULL extension, tied keys, residual ON terms and WHERE terms
// on either side, in a read snapshot and inside a write transaction.
#include <fmt/format.h>

#include "sql/catalog/schema_cache.h"
#include "sql/exec/join/join_driver.h"
#include "sql/session/session_state.h"
#include "sql_exec/join_fixture.h"
#include "txn/read_txn.h"

namespace quorvel::sql {
namespace {

class JoinProbe : public SqlConnFixture {
 protected:
  JoinProbe() {
    ok("CREATE TABLE a (id INTEGER PRIMARY KEY, k INTEGER, s TEXT, v INTEGER)");
    for (const char* b : {"b", "b_plain"}) {
      ok(fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY, k INTEGER, s TEXT, v INTEGER)", b));
    }
    ok("CREATE INDEX b_k ON b (k)");
    ok("CREATE INDEX b_s ON b (s)");
    ok("BEGIN");
    // 2000 right rows, two or three per key, some with NULL keys.
    for (int i = 1; i <= 2000; ++i) {
      const std::string k = i % 97 == 0 ? "NULL" : std::to_string(i * 7 % 701);
      const std::string s = i % 97 == 0 ? "NULL" : fmt::format("'key{}'", i * 7 % 701);
      for (const char* b : {"b", "b_plain"}) ok(fmt::format("INSERT INTO {} VALUES ({}, {}, {}, {})", b, i, k, s, i % 10));
    }
    // 300 left rows; a.v = 7 picks six of them, one with a NULL key and
    // some whose key has no partner.
    for (int i = 1; i <= 300; ++i) {
      const std::string k = i == 57 ? "NULL" : std::to_string(i * 5 % 1000);
      const std::string s = i == 57 ? "NULL" : fmt::format("'key{}'", i * 5 % 1000);
      ok(fmt::format("INSERT INTO a VALUES ({}, {}, {}, {})", i, k, s, i % 50));
    }
    ok("COMMIT");
  }
  // The statement over b (probed) and over b_plain (read whole) agree, both
  // through the compiled plan and through the general path.
  void agree(const char* pattern) {
    const std::string probed = fmt::format(fmt::runtime(pattern), fmt::arg("b", "b"));
    const std::string plain = fmt::format(fmt::runtime(pattern), fmt::arg("b", "b_plain"));
    const std::string want = script(plain);
    EXPECT_NE(want.find("Integer"), std::string::npos) << plain << ": " << want;
    EXPECT_EQ(script(probed), want) << probed;
    EXPECT_EQ(run(probed), want) << probed;
    EXPECT_EQ(run(plain), want) << plain;
  }
};

const char* const kCases[] = {
    "SELECT a.id, {b}.id, {b}.v FROM a JOIN {b} ON a.k = {b}.k WHERE a.v = 7",
    "SELECT a.id, {b}.id, {b}.v FROM a LEFT JOIN {b} ON a.k = {b}.k WHERE a.v = 7",
    "SELECT a.id, {b}.id FROM a JOIN {b} ON {b}.s = a.s WHERE a.v = 7",
    "SELECT a.id, {b}.id FROM a LEFT JOIN {b} ON a.s = {b}.s WHERE a.v = 7",
    "SELECT a.id, {b}.id FROM a LEFT JOIN {b} ON a.k = {b}.k AND {b}.v > 3 WHERE a.v = 7",
    "SELECT a.id, {b}.id FROM a JOIN {b} ON a.k = {b}.k WHERE a.v = 7 AND {b}.v < 5",
    "SELECT a.id, {b}.id FROM a LEFT JOIN {b} ON {b}.id = a.k WHERE a.v = 7",
    "SELECT a.id, x.id, y.id FROM a JOIN {b} x ON a.k = x.k LEFT JOIN {b} y ON y.k = x.id WHERE a.v = 7",
    "SELECT COUNT(*), SUM({b}.v) FROM a JOIN {b} ON a.k = {b}.k WHERE a.v < 3",
    "SELECT a.id, {b}.id FROM a JOIN {b} ON a.k = {b}.k WHERE a.id = 140",
    // A row pinned by key is still tested against the rest of the WHERE.
    "SELECT COUNT(*) FROM a JOIN {b} ON a.k = {b}.k WHERE a.id = 140 AND a.v = 7",
    "SELECT a.id, {b}.id FROM a JOIN {b} ON a.k = {b}.k WHERE a.id = 140 AND a.v = 40",
    // A long IN list on the driving side, a filter on the probed side.
    "SELECT a.id, {b}.id, {b}.v FROM a JOIN {b} ON a.k = {b}.k WHERE a.id IN (3, 14, 15, 92, 65, 35, 89, 79, 32, 38, 57) "
    "AND {b}.v <> 2",
};

TEST_F(JoinProbe, ProbedRightInputsAgreeWithWholeReads) {
  for (const char* c : kCases) agree(c);
}

TEST_F(JoinProbe, InsideAWriteTransactionProbesSeeItsRows) {
  ok("BEGIN");
  for (const char* b : {"b", "b_plain"}) {
    ok(fmt::format("INSERT INTO {} VALUES (5000, 35, 'key35', 1)", b));
    ok(fmt::format("DELETE FROM {} WHERE id = 5", b));
  }
  for (const char* c : kCases) agree(c);
  ok("ROLLBACK");
}

TEST_F(JoinProbe, ProbesOnlyWhereAKeyOrIndexServesFewKeys) {
  txn::ReadTxn snapshot = core_->begin_read();
  const ReadSource read{&snapshot, nullptr, nullptr};
  const SchemaCache& schema = conn_->session().schema();
  auto source = [&](const char* name) {
    JoinSource s;
    s.qualifier = name;
    s.relation_name = name;
    s.table = schema.get_table(name);
    s.columns = s.table->columns();
    return s;
  };
  auto left_of = [](int n) {
    RowTable t(1);
    for (int i = 0; i < n; ++i) t.append_row(std::vector<Value>{Value::integer(i * 7 % 700)});
    t.append_row(std::vector<Value>{Value()});
    return t;
  };
  EquiJoinKeys keys;
  keys.pairs.push_back({0, 1, true});
  keys.collations.push_back(Collation::Binary);
  auto probe = [&](const char* table, int n, JoinKind kind) {
    return probe_join_input(read, source(table), nullptr, nullptr, {}, left_of(n), kind, keys);
  };
  auto few = probe("b", 5, JoinKind::Inner);
  ASSERT_TRUE(few.has_value());
  ASSERT_TRUE(few->has_value());
  EXPECT_EQ(run("SELECT COUNT(*) FROM b WHERE k IN (0, 7, 14, 21, 28)"),
            fmt::format("Integer({}) \n", (*few)->size()));
  EXPECT_TRUE(probe("b", 5, JoinKind::Left).value().has_value());
  // Too many keys beside 2000 rows, outer joins that keep right rows, and a
  // table without an index on the key are read whole.
  EXPECT_FALSE(probe("b", 40, JoinKind::Inner).value().has_value());
  EXPECT_FALSE(probe("b", 5, JoinKind::Right).value().has_value());
  EXPECT_FALSE(probe("b_plain", 5, JoinKind::Inner).value().has_value());
  // TEXT left keys against the INTEGER column are not looked up.
  RowTable text(1);
  text.append_row(std::vector<Value>{Value::text("7")});
  auto mixed = probe_join_input(read, source("b"), nullptr, nullptr, {}, text, JoinKind::Inner, keys);
  ASSERT_TRUE(mixed.has_value());
  EXPECT_FALSE(mixed->has_value());
}

}  // namespace
}  // namespace quorvel::sql
