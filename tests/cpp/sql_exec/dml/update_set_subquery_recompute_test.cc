// UPDATE whose SET expressions hold subqueries, on tables where a trigger or a
// cascade changes a target row before its turn: the row's NEW values are
// computed again from its current values, with the SET subqueries reading the
// tables as they were when the statement began; where that is not possible
// (a subquery that reads the target row) the statement is refused.
#include <gtest/gtest.h>

#include "sql_exec/update_fixture.h"

namespace quorvel::sql::update_test {
namespace {

using V = std::vector<std::string>;

constexpr const char* kRefused =
    "unsupported: SET subqueries that read the row, for a row a cascade or trigger changed earlier in the same UPDATE";

struct RecomputeCase {
  const char* name;
  std::vector<const char*> setup;
  const char* update;
  const char* query;
  V rows;             // expected rows of `query` after the UPDATE
  const char* error;  // or the UPDATE's error (the tables then stay as they were)
};

class SetSubqueryRecompute : public DmlDb, public ::testing::WithParamInterface<RecomputeCase> {};

TEST_P(SetSubqueryRecompute, RowsChangedBeforeTheirTurn) {
  const RecomputeCase& c = GetParam();
  for (const char* sql : c.setup) ok(sql);
  const V before = text(c.query);
  if (c.error != nullptr) {
    EXPECT_EQ(err(c.update), c.error);
    EXPECT_EQ(text(c.query), before);
  } else {
    ok(c.update);
    EXPECT_EQ(text(c.query), c.rows);
  }
  // Nothing of the statement's read view outlives it: later writes and reads work.
  ok("CREATE TABLE after_check (id INTEGER PRIMARY KEY)");
  ok("INSERT INTO after_check VALUES (1)");
  EXPECT_EQ(text("SELECT count(*) FROM after_check"), V{"1"});
}

// Row 1's AFTER UPDATE trigger adds 100 to row 2 and a row to o; row 2 is then
// computed again from 105 with o as it was (empty): COALESCE(NULL, 0) + 105.
const char* const kTriggerSetup[] = {
    "CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)",
    "CREATE TABLE o (x INTEGER PRIMARY KEY)",
    "INSERT INTO t VALUES (1, 5), (2, 5)",
    "CREATE TRIGGER bump AFTER UPDATE ON t FOR EACH ROW WHEN (NEW.id = 1) BEGIN "
    "INSERT INTO o VALUES (100); UPDATE t SET v = v + 100 WHERE id = 2; END",
};

std::vector<const char*> trigger_setup(std::initializer_list<const char*> more = {}) {
  std::vector<const char*> out(std::begin(kTriggerSetup), std::end(kTriggerSetup));
  out.insert(out.end(), more);
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetSubqueryRecompute,
    ::testing::Values(
        RecomputeCase{"conditional_subquery_sees_statement_start", trigger_setup(),
                      "UPDATE t SET v = COALESCE((SELECT max(x) FROM o), 0) + v", "SELECT id, v FROM t ORDER BY id",
                      V{"1|5", "2|105"}, nullptr},
        RecomputeCase{"plain_subquery", trigger_setup({"INSERT INTO o VALUES (1)"}),
                      "UPDATE t SET v = (SELECT max(x) FROM o) + v", "SELECT id, v FROM t ORDER BY id",
                      V{"1|6", "2|106"}, nullptr},
        // The subquery reads the target table itself: row 2's new value uses
        // the table's sum as it was (10), not after row 1 and the trigger.
        RecomputeCase{"subquery_over_the_target_table", trigger_setup(),
                      "UPDATE t SET v = CASE WHEN v > 50 THEN (SELECT sum(v) FROM t) ELSE v * 2 END",
                      "SELECT id, v FROM t ORDER BY id", V{"1|10", "2|10"}, nullptr},
        // A SET subquery that reads the target row cannot be answered as of
        // the statement's start for the row's new values: refused.
        RecomputeCase{"correlated_subquery_reading_the_row", trigger_setup({"INSERT INTO o VALUES (1)"}),
                      "UPDATE t SET v = (SELECT max(x) + t.id FROM o) + v", "SELECT id, v FROM t ORDER BY id", {},
                      kRefused},
        // Without a row changed before its turn the same statement runs.
        RecomputeCase{"correlated_subquery_without_a_changed_row",
                      {"CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)", "CREATE TABLE o (x INTEGER PRIMARY KEY)",
                       "INSERT INTO t VALUES (1, 5), (2, 5)", "INSERT INTO o VALUES (1)",
                       "CREATE TRIGGER logged AFTER UPDATE ON t FOR EACH ROW BEGIN INSERT INTO o VALUES (NEW.v); END"},
                      "UPDATE t SET v = (SELECT max(x) + t.id FROM o) + v", "SELECT id, v FROM t ORDER BY id",
                      V{"1|7", "2|8"}, nullptr},
        // A trigger that deletes a later target row: that row is skipped.
        RecomputeCase{"trigger_deletes_a_later_row",
                      {"CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)", "CREATE TABLE o (x INTEGER PRIMARY KEY)",
                       "INSERT INTO t VALUES (1, 5), (2, 5), (3, 5)",
                       "CREATE TRIGGER gone AFTER UPDATE ON t FOR EACH ROW WHEN (NEW.id = 1) BEGIN "
                       "DELETE FROM t WHERE id = 2; END"},
                      "UPDATE t SET v = COALESCE((SELECT max(x) FROM o), 7) + v", "SELECT id, v FROM t ORDER BY id",
                      V{"1|12", "3|12"}, nullptr},
        // A self-referencing key with ON UPDATE CASCADE: moving row 1's key
        // changes row 2's parent before row 2's turn; row 2 keeps the
        // cascaded parent and gets its value from o as it was.
        RecomputeCase{"cascade_changes_a_later_row",
                      {"CREATE TABLE t (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES t(id) ON UPDATE CASCADE, "
                       "v INTEGER)",
                       "CREATE TABLE o (x INTEGER PRIMARY KEY)", "INSERT INTO o VALUES (3)",
                       "INSERT INTO t VALUES (1, NULL, 1), (2, 1, 2)"},
                      "UPDATE t SET id = id + 10, v = COALESCE((SELECT max(x) FROM o), 0) + v",
                      "SELECT id, parent, v FROM t ORDER BY id", V{"11|NULL|4", "12|11|5"}, nullptr},
        RecomputeCase{"cascade_with_correlated_subquery_refused",
                      {"CREATE TABLE t (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES t(id) ON UPDATE CASCADE, "
                       "v INTEGER)",
                       "CREATE TABLE o (k INTEGER PRIMARY KEY, x INTEGER)", "INSERT INTO o VALUES (1, 3), (2, 4)",
                       "INSERT INTO t VALUES (1, NULL, 1), (2, 1, 2)"},
                      "UPDATE t SET id = id + 10, v = (SELECT x FROM o WHERE o.k = t.id)",
                      "SELECT id, parent, v FROM t ORDER BY id", {}, kRefused}),
    [](const ::testing::TestParamInfo<RecomputeCase>& info) { return std::string(info.param.name); });

// Inside an explicit transaction the read view holds the transaction's
// earlier writes (a table created in it, a TEMP table, a view, long values in
// overflow pages, an index) and none of the trigger body's.
TEST_F(DmlDb, ReadViewSeesTheTransactionsEarlierWrites) {
  for (const char* sql : kTriggerSetup) ok(sql);
  ok("CREATE TABLE w (id INTEGER PRIMARY KEY, k TEXT, pad TEXT)");
  ok("CREATE INDEX w_k ON w (k)");
  ok("CREATE TRIGGER grow AFTER UPDATE ON t FOR EACH ROW BEGIN "
     "INSERT INTO w VALUES ((SELECT max(id) FROM w) + 1, 'zz', 'zz'); END");
  ok("BEGIN");
  ok("INSERT INTO o VALUES (40)");
  ok("CREATE TABLE fresh (x INTEGER PRIMARY KEY)");
  ok("INSERT INTO fresh VALUES (7)");
  ok("CREATE TEMP TABLE tmp (x INTEGER PRIMARY KEY)");
  ok("INSERT INTO tmp VALUES (3)");
  ok("CREATE VIEW wv AS SELECT id FROM w WHERE k = 'even'");
  ok("INSERT INTO w WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 3000) "
     "SELECT n, CASE WHEN n % 2 = 0 THEN 'even' ELSE 'odd' END, CASE WHEN n % 2 = 0 THEN 'e' ELSE $1 END FROM g",
     {Value::text(std::string(3000, 'q'))});
  // 40 + 7 + 3 + 1500 + 3000 = 4550 for both rows.
  ok("UPDATE t SET v = COALESCE((SELECT max(x) FROM o), 0) + COALESCE((SELECT max(x) FROM fresh), 0) + "
     "COALESCE((SELECT max(x) FROM tmp), 0) + COALESCE((SELECT count(*) FROM wv), 0) + "
     "COALESCE((SELECT max(length(pad)) FROM w WHERE k > 'a'), 0) + v");
  EXPECT_EQ(text("SELECT id, v FROM t ORDER BY id"), (V{"1|4555", "2|4655"}));
  EXPECT_EQ(text("SELECT x FROM o ORDER BY x"), (V{"40", "100"}));
  EXPECT_EQ(text("SELECT count(*) FROM w WHERE k = 'zz'"), V{"3"});
  ok("ROLLBACK");
  EXPECT_EQ(text("SELECT id, v FROM t ORDER BY id"), (V{"1|5", "2|5"}));
  EXPECT_EQ(text("SELECT count(*) FROM o"), V{"0"});
  expect_consistent("w");
}

}  // namespace
}  // namespace quorvel::sql::update_test
