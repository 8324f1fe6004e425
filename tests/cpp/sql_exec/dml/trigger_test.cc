// Row-level and statement-level triggers fired by INSERT, UPDATE and DELETE,
// transition tables, trigger bodies, INSTEAD OF triggers on views, and the
// atomicity of statements that fail inside a trigger.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/exec/dml/trigger.h"
#include "sql/eval/eval_state.h"
#include "sql_exec/update_fixture.h"

namespace quorvel::sql::update_test {
namespace {

using Lines = std::vector<std::string>;

// Fixture for trigger tests. Triggers on t write to log, and a test compares the log lines with
// the firings it expects, which shows order, row values and whether failed statements left
// anything behind.
class TriggerDb : public DmlDb {
 protected:
  // Runs after the constructor of DmlDb, so the connection has to be usable by then.
  TriggerDb() {
    ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)");
    ok("CREATE TABLE log (n INTEGER PRIMARY KEY, what TEXT, x INTEGER, y INTEGER)");
  }
  // A log line per firing, numbered in firing order.
  static std::string log_insert(const std::string& what, const std::string& x, const std::string& y) {
    // The aggregate yields exactly one row even for an empty log, where coalesce makes the first
    // number 1. x and y are pasted in as SQL, so they can be new.id or a whole subquery; what
    // becomes a quoted text.
    return "INSERT INTO log SELECT coalesce(max(n), 0) + 1, '" + what + "', " + x + ", " + y + " FROM log";
  }
  Lines log() { return text("SELECT what, x, y FROM log ORDER BY n"); }
};

// Triggers for the same event fire by name, not by age: "t10" sorts before "t2" as text although
// it was created later.
TEST_F(TriggerDb, RowTriggersSeeNewAndOldInNameOrder) {
  ok("CREATE TRIGGER t2 BEFORE INSERT ON t BEGIN " + log_insert("t2", "new.id", "new.a") + "; END");
  ok("CREATE TRIGGER t10 BEFORE INSERT ON t BEGIN " + log_insert("t10", "new.id", "new.a") + "; END");
  // FOR EACH ROW is written out here and left out in the others, which fire for each row just the
  // same.
  ok("CREATE TRIGGER B_upd AFTER UPDATE ON t FOR EACH ROW BEGIN " + log_insert("upd", "old.a", "new.a") + "; END");
  ok("CREATE TRIGGER a_del AFTER DELETE ON t BEGIN " + log_insert("del", "old.id", "old.a") + "; END");
  EXPECT_EQ(affected("INSERT INTO t VALUES (1, 10, 'x'), (2, 20, 'y')"), 2u);
  EXPECT_EQ(affected("UPDATE t SET a = a + 1 WHERE id = 2"), 1u);
  EXPECT_EQ(affected("DELETE FROM t WHERE id = 1"), 1u);
  // Both BEFORE triggers finish with row 1 before row 2 starts. The update then logs a as 20
  // before and 21 after.
  EXPECT_EQ(log(), (Lines{"t10|1|10", "t2|1|10", "t10|2|20", "t2|2|20", "upd|20|21", "del|1|10"}));
  EXPECT_EQ(text("SELECT id, a FROM t"), Lines{"2|21"});
}

TEST_F(TriggerDb, WhenConditionsAndDisabledTriggers) {
  // Truth of WHEN: NULL, 0 and FALSE skip; 5 and a text fire.
  ok("CREATE TRIGGER w AFTER INSERT ON t WHEN (CASE new.a WHEN 1 THEN NULL WHEN 2 THEN 0 WHEN 3 THEN FALSE "
     "WHEN 4 THEN 5 ELSE 'no' END) BEGIN " + log_insert("w", "new.a", "0") + "; END");
  // The condition is always true, so only the disabling below can keep this trigger from firing.
  ok("CREATE TRIGGER off AFTER INSERT ON t WHEN (1 = 1) BEGIN " + log_insert("off", "new.a", "0") + "; END");
  ok("ALTER TABLE t DISABLE TRIGGER off");
  // Column a takes the values 1 to 5, one for each branch of the CASE.
  ok("INSERT INTO t VALUES (1, 1, ''), (2, 2, ''), (3, 3, ''), (4, 4, ''), (5, 5, '')");
  EXPECT_EQ(log(), (Lines{"w|4|0", "w|5|0"}));
}

TEST_F(TriggerDb, UpdateOfColumnListMatchesAssignedNames) {
  ok("INSERT INTO t VALUES (1, 1, 'x')");
  // OF A matches the assigned column a, so letter case does not matter.
  ok("CREATE TRIGGER of_a AFTER UPDATE OF A ON t BEGIN " + log_insert("of_a", "new.a", "0") + "; END");
  ok("CREATE TRIGGER any_upd AFTER UPDATE ON t BEGIN " + log_insert("any", "new.a", "0") + "; END");
  ok("UPDATE t SET a = 2");
  ok("UPDATE t SET b = 'y'");
  // The first update fires both triggers in name order. The second assigns only b, so just any_upd
  // fires, with a still at 2.
  EXPECT_EQ(log(), (Lines{"any|2|0", "of_a|2|0", "any|2|0"}));
}

// Each inserted row inserts the next one, so only the limit ends the chain. The error has to undo
// all levels, down to the row of the outermost statement.
TEST_F(TriggerDb, RecursionLimitFailsTheOutermostStatementAndLeavesNothing) {
  ok("CREATE TABLE r (id INTEGER PRIMARY KEY)");
  ok("CREATE TRIGGER again AFTER INSERT ON r BEGIN INSERT INTO r VALUES (new.id + 1); END");
  const std::string e = err("INSERT INTO r VALUES (1)");
  EXPECT_NE(e.find("trigger recursion limit (32) exceeded"), std::string::npos) << e;
  EXPECT_TRUE(text("SELECT id FROM r").empty());
  // Depth and context have to be reset on the error path too, or the next statement would start
  // with levels already used up.
  EXPECT_EQ(trigger_depth(), 0u);
  EXPECT_EQ(current_trigger_context(), nullptr);
  // A chain that stops below the limit runs every level.
  ok("DROP TRIGGER again");
  // Row 32 fails the condition, so 31 firings add rows 2 to 32 and the chain ends within the
  // limit.
  ok("CREATE TRIGGER again AFTER INSERT ON r WHEN (new.id < 32) BEGIN INSERT INTO r VALUES (new.id + 1); END");
  ok("INSERT INTO r VALUES (1)");
  EXPECT_EQ(text("SELECT count(*), max(id) FROM r"), Lines{"32|32"});
}

// Each constraint kind violated inside a trigger body fails the statement and
// leaves every table as it was.
TEST_F(TriggerDb, ConstraintViolationInBodyLeavesEveryTableUnchanged) {
  ok("CREATE TABLE parent (id INTEGER PRIMARY KEY)");
  // One table with a rule of each kind, so that a single bad row can be aimed at one rule at a
  // time.
  ok("CREATE TABLE side (id INTEGER PRIMARY KEY, v INTEGER NOT NULL CHECK (v > 0), u TEXT UNIQUE, "
     "p INTEGER REFERENCES parent(id))");
  ok("INSERT INTO parent VALUES (1)");
  // Supplies both the taken text for the UNIQUE case and the taken id for the duplicate key case.
  ok("INSERT INTO side VALUES (100, 1, 'taken', 1)");
  ok("INSERT INTO t VALUES (1, 1, 'x'), (2, 2, 'y')");
  // With a line already in the log, a failed statement must bring back old contents, not just
  // leave an empty table.
  ok("INSERT INTO log VALUES (1, 'before', 0, 0)");
  struct Case {
    const char* bad;      // the side row a trigger writes
    const char* message;  // part of the error text
  };
  // Each row breaks one rule and keeps the others. "nique" leaves out the first letter, so the
  // match does not depend on its case.
  const Case cases[] = {
      {"(7, NULL, 'a', 1)", "NOT NULL"},
      {"(7, -1, 'a', 1)", "CHECK"},
      {"(7, 1, 'taken', 1)", "nique"},
      {"(100, 1, 'a', 1)", "duplicate"},
      {"(7, 1, 'a', 99)", "FOREIGN KEY"},
  };
  const Lines t_before = text("SELECT * FROM t ORDER BY id");
  const Lines side_before = text("SELECT * FROM side ORDER BY id");
  const Lines log_before = log();
  // Five bad rows, two timings and three events give 30 combinations, each starting from the same
  // table contents.
  for (const Case& c : cases) {
    for (const char* timing : {"BEFORE", "AFTER"}) {
      for (const char* event : {"INSERT", "UPDATE", "DELETE"}) {
        // The log line is written successfully before the bad row fails, so the body's earlier
        // work has to be undone as well.
        ok(std::string("CREATE TRIGGER bad ") + timing + " " + event + " ON t BEGIN " +
           log_insert("fired", "1", "1") + "; INSERT INTO side VALUES " + c.bad + "; END");
        std::string sql = std::string(event) == "INSERT"   ? "INSERT INTO t VALUES (3, 3, 'z')"
                          : std::string(event) == "UPDATE" ? "UPDATE t SET a = a + 10"
                                                           : "DELETE FROM t";
        const std::string e = err(sql);
        EXPECT_NE(e.find(c.message), std::string::npos) << timing << " " << event << " " << c.bad << ": " << e;
        EXPECT_EQ(text("SELECT * FROM t ORDER BY id"), t_before) << timing << " " << event << " " << c.bad;
        EXPECT_EQ(text("SELECT * FROM side ORDER BY id"), side_before);
        EXPECT_EQ(log(), log_before);
        // The next round creates a trigger of the same name.
        ok("DROP TRIGGER bad");
      }
    }
  }
  for (const char* name : {"t", "side", "log", "parent"}) expect_consistent(name);
}

TEST_F(TriggerDb, BodyErrorsAndRefusedStatements) {
  // The first statement of a failing body ran, but the statement is undone.
  ok("CREATE TRIGGER two AFTER INSERT ON t BEGIN " + log_insert("one", "1", "1") +
     "; INSERT INTO missing VALUES (1); END");
  // The missing table did not stop CREATE TRIGGER; the error only appears when the body runs.
  EXPECT_FALSE(err("INSERT INTO t VALUES (1, 1, 'x')").empty());
  EXPECT_TRUE(log().empty());
  EXPECT_TRUE(text("SELECT * FROM t").empty());
  ok("DROP TRIGGER two");
  // A SELECT in a body runs and its rows are dropped.
  ok("CREATE TRIGGER sel AFTER INSERT ON t BEGIN SELECT * FROM log; " + log_insert("sel", "new.id", "0") + "; END");
  ok("INSERT INTO t VALUES (1, 1, 'x')");
  // The statement after the SELECT ran as well, and the INSERT itself succeeded.
  EXPECT_EQ(log(), Lines{"sel|1|0"});
}

TEST_F(TriggerDb, BeforeTriggerThatChangesTheRowIsRefused) {
  ok("INSERT INTO t VALUES (1, 1, 'x')");
  // The nested update sets only b, so it does not fire this OF a trigger again.
  ok("CREATE TRIGGER touch BEFORE UPDATE OF a ON t BEGIN UPDATE t SET b = 'changed' WHERE id = old.id; END");
  const std::string e = err("UPDATE t SET a = 5");
  EXPECT_NE(e.find("a BEFORE trigger cannot modify or delete the row being processed"), std::string::npos) << e;
  // Both the outer a = 5 and the trigger's own write to b are gone.
  EXPECT_EQ(text("SELECT a, b FROM t"), Lines{"1|x"});
  // The guard comes before the new row's constraints: its refusal wins over
  // the CHECK that the new row fails too.
  ok("CREATE TABLE c (id INTEGER PRIMARY KEY, a INTEGER CHECK (a < 3))");
  ok("INSERT INTO c VALUES (1, 1)");
  // The nested update sets a to 2, which makes the WHEN false, so the trigger does not fire itself
  // again. 2 also passes the CHECK that 9 fails.
  ok("CREATE TRIGGER ctouch BEFORE UPDATE ON c WHEN (new.a = 9) BEGIN UPDATE c SET a = 2 WHERE id = old.id; END");
  EXPECT_EQ(err("UPDATE c SET a = 9"), "unsupported: a BEFORE trigger cannot modify or delete the row being processed");
  EXPECT_EQ(text("SELECT a FROM c"), Lines{"1"});
  // Writing the row back unchanged is allowed.
  ok("DROP TRIGGER touch");
  ok("CREATE TRIGGER same BEFORE UPDATE OF a ON t BEGIN UPDATE t SET b = b WHERE id = old.id; END");
  ok("UPDATE t SET a = 5");
  // The guard looks at whether the row's contents changed, not at whether the trigger wrote to it.
  EXPECT_EQ(text("SELECT a, b FROM t"), Lines{"5|x"});
}

TEST_F(TriggerDb, StatementTriggersSeeTransitionTables) {
  ok("INSERT INTO t VALUES (1, 1, 'x'), (2, 2, 'y'), (3, 3, 'z')");
  // The name is declared as Added and read as ADDED and added, so letter case does not matter.
  ok("CREATE TRIGGER ins AFTER INSERT ON t REFERENCING NEW TABLE AS Added FOR EACH STATEMENT BEGIN " +
     log_insert("ins", "(SELECT count(*) FROM ADDED)", "(SELECT sum(a) FROM added)") + "; END");
  ok("CREATE TRIGGER upd AFTER UPDATE ON t REFERENCING NEW TABLE AS n OLD TABLE AS o FOR EACH STATEMENT BEGIN " +
     log_insert("upd", "(SELECT sum(a) FROM o)", "(SELECT sum(a) FROM n)") + "; END");
  // A BEFORE trigger already sees the rows that the statement is about to delete.
  ok("CREATE TRIGGER bdel BEFORE DELETE ON t REFERENCING OLD TABLE AS gone FOR EACH STATEMENT BEGIN " +
     log_insert("bdel", "(SELECT count(*) FROM gone)", "(SELECT min(id) FROM gone)") + "; END");
  EXPECT_EQ(affected("INSERT INTO t VALUES (4, 40, 'p'), (5, 50, 'q')"), 2u);
  EXPECT_EQ(affected("UPDATE t SET a = a * 2 WHERE id <= 2"), 2u);
  EXPECT_EQ(affected("DELETE FROM t WHERE id >= 4"), 2u);
  // A statement with no rows still fires, with empty tables.
  EXPECT_EQ(affected("INSERT INTO t SELECT * FROM t WHERE id > 100"), 0u);
  // The insert logs 2 rows and 40 + 50 = 90. The update logs 1 + 2 = 3 before and 2 + 4 = 6 after.
  // The delete logs 2 rows from id 4 on. For the empty insert the count is 0 and the sum NULL.
  EXPECT_EQ(log(), (Lines{"ins|2|90", "upd|3|6", "bdel|2|4", "ins|0|NULL"}));
  // No transition table is left behind in the file.
  ok("CREATE TRIGGER boom AFTER INSERT ON t REFERENCING NEW TABLE AS x FOR EACH STATEMENT BEGIN "
     "INSERT INTO missing SELECT * FROM x; END");
  EXPECT_FALSE(err("INSERT INTO t VALUES (9, 9, 'n')").empty());
  auto names = core_->named_table_names();
  ASSERT_TRUE(names);
  // rfind at position 0 tests for the prefix. The failed statement above is the hard case, since
  // its cleanup has to happen on the error path.
  for (const std::string& name : *names) EXPECT_NE(name.rfind("__trans_", 0), 0u) << name;
}

TEST_F(TriggerDb, TransitionRowsFollowTheStatementsRowOrder) {
  ok("CREATE TABLE seen (k INTEGER PRIMARY KEY, id INTEGER)");
  // row_number() with an empty window numbers the rows as the scan of nt delivers them, so k
  // records the order in the transition table.
  ok("CREATE TRIGGER ord AFTER INSERT ON t REFERENCING NEW TABLE AS nt FOR EACH STATEMENT BEGIN "
     "INSERT INTO seen SELECT row_number() OVER (), id FROM nt; END");
  ok("INSERT INTO t VALUES (3, 0, ''), (1, 0, ''), (2, 0, '')");
  // The ids were given as 3, 1, 2; a transition table kept in key order would show 1, 2, 3.
  EXPECT_EQ(text("SELECT id FROM seen ORDER BY k"), (Lines{"3", "1", "2"}));
}

// The statement names only p, yet the trigger of c fires once for each child row that the cascade
// deletes. Child 12 belongs to parent 2 and stays.
TEST_F(TriggerDb, CascadesFireTheChildTablesTriggers) {
  ok("CREATE TABLE p (id INTEGER PRIMARY KEY)");
  ok("CREATE TABLE c (id INTEGER PRIMARY KEY, p INTEGER REFERENCES p(id) ON DELETE CASCADE)");
  ok("INSERT INTO p VALUES (1), (2)");
  ok("INSERT INTO c VALUES (10, 1), (11, 1), (12, 2)");
  ok("CREATE TRIGGER cdel AFTER DELETE ON c BEGIN " + log_insert("cdel", "old.id", "old.p") + "; END");
  ok("DELETE FROM p WHERE id = 1");
  EXPECT_EQ(log(), (Lines{"cdel|10|1", "cdel|11|1"}));
}

// Each source row fires the triggers of what really happened to it: UPDATE triggers after a
// conflict, INSERT triggers otherwise.
TEST_F(TriggerDb, UpsertFiresInsertAndUpdateTriggers) {
  ok("INSERT INTO t VALUES (1, 1, 'x')");
  ok("CREATE TRIGGER r_ins AFTER INSERT ON t BEGIN " + log_insert("ins", "new.id", "new.a") + "; END");
  ok("CREATE TRIGGER r_upd AFTER UPDATE OF a ON t BEGIN " + log_insert("upd", "old.a", "new.a") + "; END");
  ok("CREATE TRIGGER s_upd AFTER UPDATE ON t REFERENCING OLD TABLE AS o NEW TABLE AS n FOR EACH STATEMENT BEGIN " +
     log_insert("stmt", "(SELECT count(*) FROM o)", "(SELECT sum(a) FROM n)") + "; END");
  EXPECT_EQ(affected("INSERT INTO t VALUES (1, 5, 'y'), (2, 7, 'z') ON CONFLICT (id) DO UPDATE SET a = t.a + "
                     "excluded.a"),
            2u);
  // Row 1 becomes 1 + 5 = 6 and row 2 is inserted. The statement trigger comes last and its tables
  // hold only the updated row: count 1 and sum 6, without the inserted 7.
  EXPECT_EQ(log(), (Lines{"upd|1|6", "ins|2|7", "stmt|1|6"}));
  EXPECT_EQ(text("SELECT id, a FROM t ORDER BY id"), (Lines{"1|6", "2|7"}));
  // A failing trigger undoes the whole upsert.
  ok("CREATE TRIGGER z_bad AFTER UPDATE ON t BEGIN INSERT INTO missing VALUES (1); END");
  EXPECT_FALSE(err("INSERT INTO t VALUES (1, 1, 'q') ON CONFLICT (id) DO UPDATE SET a = 0").empty());
  EXPECT_EQ(text("SELECT id, a FROM t ORDER BY id"), (Lines{"1|6", "2|7"}));
  // r_upd sorts before z_bad and had logged its line when z_bad failed; that line is undone too.
  EXPECT_EQ(log().size(), 3u);
}

TEST_F(TriggerDb, InsteadOfInsertOnView) {
  ok("CREATE VIEW v AS SELECT id, a FROM t");
  EXPECT_FALSE(err("INSERT INTO v VALUES (1, 2)").empty());
  // The -1 makes a missing value visible: a view column left out of the INSERT reaches the trigger
  // as NULL.
  ok("CREATE TRIGGER vi INSTEAD OF INSERT ON v BEGIN INSERT INTO t VALUES (new.id, coalesce(new.a, -1), 'v'); END");
  EXPECT_EQ(affected("INSERT INTO v (ID) VALUES (1)"), 1u);
  EXPECT_EQ(affected("INSERT INTO v VALUES (2, 20), (3, 30)"), 2u);
  // The source query reads the table that the trigger writes. Rows 12 and 13 also satisfy id > 1,
  // but the statement does not pick up its own output, so the count is 2.
  EXPECT_EQ(affected("INSERT INTO v SELECT id + 10, a FROM t WHERE id > 1"), 2u);
  EXPECT_EQ(text("SELECT id, a, b FROM t ORDER BY id"),
            (Lines{"1|-1|v", "2|20|v", "3|30|v", "12|20|v", "13|30|v"}));
  // Rows are checked against the view's two columns, not the three of t.
  EXPECT_NE(err("INSERT INTO v VALUES (1, 2, 3)").find("expected 2 values, got 3"), std::string::npos);
  EXPECT_NE(err("INSERT INTO v (nope) VALUES (1)").find("nope"), std::string::npos);
  // A WHEN that is false still counts the row.
  ok("DROP TRIGGER vi");
  ok("CREATE TRIGGER vi INSTEAD OF INSERT ON v WHEN (new.id > 100) BEGIN INSERT INTO t VALUES (new.id, 0, ''); END");
  // Both rows count as affected, though only 101 passes the condition and reaches t.
  EXPECT_EQ(affected("INSERT INTO v VALUES (4, 0), (101, 0)"), 2u);
  EXPECT_EQ(text("SELECT id FROM t WHERE id IN (4, 101)"), Lines{"101"});
}

TEST_F(TriggerDb, InsteadOfUpdateAndDeleteOnView) {
  ok("INSERT INTO t VALUES (1, 10, 'x'), (2, 20, 'y'), (3, 30, 'z')");
  // The view renames its columns, so the triggers below have to use k and val for OLD and NEW,
  // while their bodies write to id and a.
  ok("CREATE VIEW v (k, val) AS SELECT id, a FROM t");
  // Without a matching trigger the view refuses before its query runs.
  EXPECT_EQ(err("UPDATE v SET val = 1"), "cannot modify view 'v'");
  // The condition divides by zero for k = 1, so a different error would show that the query had
  // run. The message repeats the name as the statement wrote it.
  EXPECT_EQ(err("DELETE FROM V WHERE k = 1 / (k - 1)"), "cannot modify view 'V'");
  ok("CREATE TRIGGER vu INSTEAD OF UPDATE ON v BEGIN UPDATE t SET a = new.val, b = 'u' WHERE id = old.k; " +
     log_insert("upd", "old.val", "new.val") + "; END");
  ok("CREATE TRIGGER vd INSTEAD OF DELETE ON v BEGIN DELETE FROM t WHERE id = old.k; " +
     log_insert("del", "old.k", "old.val") + "; END");
  // SET expressions see the old row: a swap; the name's case does not matter.
  EXPECT_EQ(affected("UPDATE v SET VAL = k, k = val WHERE k >= 2"), 2u);
  // For row 2 the new val is the old k, 2, and the new k would be 20. The trigger writes only
  // new.val and finds the row by old.k, so the ids stay.
  EXPECT_EQ(text("SELECT id, a, b FROM t ORDER BY id"), (Lines{"1|10|x", "2|2|u", "3|3|u"}));
  EXPECT_EQ(affected("UPDATE v SET val = 0 WHERE k > 100"), 0u);
  // RETURNING on a view yields the count.
  EXPECT_EQ(affected("DELETE FROM v WHERE val < 5 RETURNING *"), 2u);
  EXPECT_EQ(text("SELECT id FROM t"), Lines{"1"});
  // Only row 1, with val 10, escapes the delete; rows 2 and 3 held 2 and 3 after the swap.
  EXPECT_EQ(log(), (Lines{"upd|20|2", "upd|30|3", "del|2|2", "del|3|3"}));
  // An unknown SET column fails even when no row matches.
  EXPECT_EQ(err("UPDATE v SET nope = 1 WHERE k > 100"), "column 'nope' not found");
}

// The rows of a view are handled one after another, so a failure at a later row has to undo what
// the bodies did for earlier ones.
TEST_F(TriggerDb, InsteadOfOnViewFailingBodyUndoesEveryRow) {
  ok("INSERT INTO t VALUES (1, 10, 'x'), (2, 20, 'y')");
  ok("CREATE VIEW v AS SELECT id, a FROM t");
  // The second row's body fails on the NOT NULL key: the first row's write goes too.
  ok("CREATE TRIGGER vd INSTEAD OF DELETE ON v BEGIN DELETE FROM t WHERE id = old.id; "
     "INSERT INTO log VALUES (CASE WHEN old.id = 2 THEN NULL ELSE 1 END, 'd', 0, 0); END");
  // The body for row 1 deletes it and logs a line. The body for row 2 then supplies a NULL key and
  // fails.
  EXPECT_FALSE(err("DELETE FROM v").empty());
  EXPECT_EQ(text("SELECT id FROM t ORDER BY id"), (Lines{"1", "2"}));
  EXPECT_TRUE(log().empty());
  // An UPDATE OF trigger does not serve an UPDATE of a view.
  ok("CREATE TRIGGER vu INSTEAD OF UPDATE OF a ON v BEGIN SELECT 1; END");
  // The SET names the very column in the OF list, and the view is still treated as having no
  // trigger for this update.
  EXPECT_EQ(err("UPDATE v SET a = 1"), "cannot modify view 'v'");
}

}  // namespace
}  // namespace quorvel::sql::update_test
