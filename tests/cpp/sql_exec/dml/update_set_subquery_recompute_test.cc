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

// The same UPDATE inside an explicit transaction whose earlier writes the
// statement's read view must see, and a trigger body's own write to o that it
// must not.
TEST_F(DmlDb, ReadViewSeesTheTransactionsEarlierWrites) {
  for (const char* sql : kTriggerSetup) ok(sql);
  ok("BEGIN");
  ok("INSERT INTO o VALUES (40)");
  ok("UPDATE t SET v = COALESCE((SELECT max(x) FROM o), 0) + v");
  EXPECT_EQ(text("SELECT id, v FROM t ORDER BY id"), (V{"1|45", "2|145"}));
  EXPECT_EQ(text("SELECT x FROM o ORDER BY x"), (V{"40", "100"}));
  ok("ROLLBACK");
  EXPECT_EQ(text("SELECT id, v FROM t ORDER BY id"), (V{"1|5", "2|5"}));
  EXPECT_EQ(text("SELECT count(*) FROM o"), V{"0"});
}

}  // namespace
}  // namespace quorvel::sql::update_test
