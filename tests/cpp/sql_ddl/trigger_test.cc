// CREATE TRIGGER, DROP TRIGGER and the ALTER TABLE trigger switches.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ddl_fixture.h"
#include "sql/ddl/triggers.h"

namespace quorvel::sql::ddl_test {
namespace {

// Keeps the order in which the cache lists the triggers, so comparing the result with a vector
// checks the order as well as the names.
std::vector<std::string> trigger_names(DdlDb& db, std::string_view table) {
  std::vector<std::string> out;
  for (const TriggerDef& t : db.schema().table_triggers(table)) out.push_back(t.name);
  return out;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own database
// holding two tables and a view. Other is created in mixed case and later addressed as other and
// OTHER.
class TriggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)");
    db.ok("CREATE TABLE Other (id INTEGER PRIMARY KEY)");
    db.ok("CREATE VIEW v AS SELECT id FROM t");
  }
  DdlDb db;
};

TEST_F(TriggerTest, StoredInNameOrderAndReadBackAfterReopen) {
  // Created first but expected second, so the list cannot simply follow the order of creation.
  db.ok("CREATE TRIGGER b_trig AFTER INSERT ON t BEGIN SELECT 1; END");
  db.ok("CREATE TRIGGER A_Trig BEFORE UPDATE OF nosuch ON T FOR EACH ROW WHEN (NEW.a > 0) BEGIN SELECT 2; END");
  db.ok("CREATE TRIGGER on_other AFTER DELETE ON OTHER BEGIN SELECT 3; END");
  EXPECT_EQ(trigger_names(db, "t"), (std::vector<std::string>{"a_trig", "b_trig"}));
  db.reopen();
  EXPECT_EQ(trigger_names(db, "t"), (std::vector<std::string>{"a_trig", "b_trig"}));
  EXPECT_EQ(trigger_names(db, "other"), (std::vector<std::string>{"on_other"}));
  // The lookup takes only the trigger's name, in any case, and searches without being told the
  // table.
  auto found = find_trigger(db.schema(), "A_TRIG");
  ASSERT_TRUE(found);
  const TriggerDef& a = *found->trigger;
  EXPECT_EQ(a.table, "t");
  EXPECT_EQ(a.timing, TriggerTiming::Before);
  ASSERT_EQ(a.events.size(), 1u);
  EXPECT_EQ(a.events[0], TriggerEvent::update({"nosuch"}));  // stored as written
  ASSERT_TRUE(a.when_sql);
  EXPECT_TRUE(a.enabled);
  EXPECT_GT(a.created_at_micros, 0);
}

// A view's INSTEAD OF triggers go with it: a relation created later under
// the name must not fire (or list) them.
TEST_F(TriggerTest, DropViewDropsItsTriggers) {
  db.ok("CREATE TABLE lg (n INTEGER PRIMARY KEY)");
  // Gives the view a row with id 1, so that the DELETE tried on the new view has something to
  // match.
  db.ok("INSERT INTO t VALUES (1, 1)");
  db.ok("CREATE TRIGGER tv INSTEAD OF DELETE ON v FOR EACH ROW BEGIN INSERT INTO lg VALUES (OLD.id + 100); END");
  db.ok("DROP VIEW V");
  EXPECT_TRUE(trigger_names(db, "v").empty());
  EXPECT_FALSE(find_trigger(db.schema(), "tv"));
  db.reopen();
  EXPECT_FALSE(find_trigger(db.schema(), "tv"));
  EXPECT_EQ(db.rows("SELECT count(*) FROM information_schema.triggers"), "0");
  db.ok("CREATE VIEW v AS SELECT id FROM t");
  // The new view has no INSTEAD OF trigger, so the delete must be refused. A leftover tv would
  // have put 101 into lg, which the count of 0 rules out.
  EXPECT_NE(db.err("DELETE FROM v WHERE id = 1"), "");
  EXPECT_EQ(db.rows("SELECT count(*) FROM lg"), "0");
  // The name is free for a trigger again.
  db.ok("CREATE TRIGGER tv INSTEAD OF DELETE ON v FOR EACH ROW BEGIN INSERT INTO lg VALUES (OLD.id); END");
}

TEST_F(TriggerTest, CreateRefusals) {
  db.ok("CREATE TRIGGER dup AFTER INSERT ON t BEGIN SELECT 1; END");
  // The last case puts DUP on another table than dup and is still refused: trigger names are
  // unique across tables and ignore case. Messages repeat the name as it was typed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CREATE TRIGGER x INSTEAD OF INSERT ON t BEGIN SELECT 1; END",
       "unsupported: INSTEAD OF triggers can only be created on views"},
      {"CREATE TRIGGER x AFTER INSERT ON nowhere BEGIN SELECT 1; END", "table 'nowhere' not found"},
      {"CREATE TRIGGER x AFTER INSERT ON t WHEN (NEW.a IN (SELECT id FROM other)) BEGIN SELECT 1; END",
       "unsupported: subqueries are not supported in trigger WHEN conditions"},
      {"CREATE TRIGGER DUP AFTER DELETE ON other BEGIN SELECT 1; END", "unsupported: trigger 'DUP' already exists"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(db.err(sql), expected) << sql;
  // The refused DUP must not have been left behind on the table it named.
  EXPECT_EQ(trigger_names(db, "other"), std::vector<std::string>{});
  // A write to a view runs its INSTEAD OF triggers alone: BEFORE and AFTER,
  // per row or per statement, could never fire there.
  db.ok("CREATE TRIGGER vi INSTEAD OF INSERT ON V BEGIN SELECT 1; END");
  // Three timings with two forms each make six statements. The empty form leaves out FOR EACH, so
  // the refusal must not depend on that clause being there.
  for (const char* timing : {"BEFORE UPDATE", "AFTER INSERT", "AFTER DELETE"})
    for (const char* each : {"", " FOR EACH STATEMENT"})
      EXPECT_EQ(db.err(fmt::format("CREATE TRIGGER va {} ON V{} BEGIN SELECT 1; END", timing, each)),
                "unsupported: view 'V' cannot have BEFORE or AFTER triggers (use INSTEAD OF)")
          << timing << each;
  EXPECT_EQ(trigger_names(db, "v"), (std::vector<std::string>{"vi"}));
}

TEST_F(TriggerTest, BodyCheckNamesTheStatement) {
  // The statement is put together by hand, so the body check is reached in execute_create_trigger
  // itself without going through the parser.
  CreateTriggerStmt stmt;
  stmt.name = "bad";
  stmt.target = "t";
  stmt.events.push_back(TriggerEventKind{TriggerEventKind::Insert{}});
  stmt.body_sql = "DROP TABLE other";
  stmt.body.push_back(Statement::DropTable{DropTableStmt{"other", false}});
  // IF NOT EXISTS does not silence the body check: the statement must fail even with it set.
  stmt.if_not_exists = true;
  auto w = db.core().begin_write();
  ASSERT_TRUE(w);
  auto r = execute_create_trigger(**w, db.schema(), stmt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with(
      "unsupported: trigger body may only contain INSERT/UPDATE/DELETE/SELECT, got: "))
      << r.error().text();
}

TEST_F(TriggerTest, DropFindsTheTriggerOnAnyTable) {
  db.ok("CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END");
  db.ok("DROP TRIGGER IF EXISTS nothing");
  EXPECT_EQ(db.err("DROP TRIGGER nothing"), "unsupported: trigger 'nothing' not found");
  // The trigger belongs to t, yet naming other still drops it: the table after ON does not limit
  // the search.
  db.ok("DROP TRIGGER TR ON other");
  EXPECT_TRUE(trigger_names(db, "t").empty());
  db.reopen();
  EXPECT_TRUE(trigger_names(db, "t").empty());
  // Creating tr again after the reopen shows that the drop was stored and the name is free.
  db.ok("CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END");
}

TEST_F(TriggerTest, SwitchesPersist) {
  db.ok("CREATE TRIGGER x AFTER INSERT ON t BEGIN SELECT 1; END");
  db.ok("CREATE TRIGGER y AFTER INSERT ON t BEGIN SELECT 1; END");
  // The table of the statement is not consulted for a named trigger.
  db.ok("ALTER TABLE nosuch DISABLE TRIGGER X");
  EXPECT_FALSE(find_trigger(db.schema(), "x")->trigger->enabled);
  // A named trigger that does not exist is an error, unlike a missing table in the ALL form below.
  EXPECT_EQ(db.err("ALTER TABLE t ENABLE TRIGGER nope"), "unsupported: trigger 'nope' not found");
  // x is already off and y still on, so ALL must accept a mix of states and leave both off.
  db.ok("ALTER TABLE t DISABLE TRIGGER ALL");
  db.reopen();
  for (const TriggerDef& t : db.schema().table_triggers("t")) EXPECT_FALSE(t.enabled) << t.name;
  db.ok("ALTER TABLE T ENABLE TRIGGER ALL");
  // With ALL, a table that does not exist is accepted without an error, and the triggers of t stay
  // as they were set.
  db.ok("ALTER TABLE missing ENABLE TRIGGER ALL");
  // After the reopen the switches come from the stored definitions, so a change made only in the
  // cache would show up here.
  db.reopen();
  for (const TriggerDef& t : db.schema().table_triggers("t")) EXPECT_TRUE(t.enabled) << t.name;
}

}  // namespace
}  // namespace quorvel::sql::ddl_test
