// DDL against a growing catalog: what a statement saves to be able to put
// the cached catalog back depends on what it changes, not on how many
// definitions exist; savepoints and failed statements still restore exactly.
#include <fmt/format.h>

#include "ddl_fixture.h"

namespace quorvel::sql::ddl_test {
namespace {

// Definitions saved for restoring, and whether the journal is empty afterwards.
struct Cost {
  std::uint64_t saved = 0;
  bool journal_empty = false;
};

Cost run(DdlDb& db, const std::string& sql) {
  const std::uint64_t before = schema_definitions_saved();
  db.ok(sql);
  return Cost{schema_definitions_saved() - before, db.schema().journal_size() == 0};
}

TEST(CatalogGrowth, DdlSavesWhatItChangesWhateverTheCatalogSize) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT)");
  // The same statements at 10 and at 400 views save the same definitions.
  auto costs_at = [&](int n) {
    std::vector<std::uint64_t> saved;
    for (const std::string& sql :
         {fmt::format("CREATE VIEW x{} AS SELECT id FROM t", n), fmt::format("CREATE OR REPLACE VIEW x{} AS SELECT a FROM t", n),
          fmt::format("DROP VIEW x{}", n), fmt::format("CREATE TABLE y{} (id INTEGER PRIMARY KEY)", n),
          fmt::format("CREATE INDEX y{}_i ON y{} (id)", n, n), fmt::format("DROP TABLE y{}", n)}) {
      Cost c = run(db, sql);
      EXPECT_TRUE(c.journal_empty) << sql;
      saved.push_back(c.saved);
    }
    return saved;
  };
  int views = 0;
  auto grow_to = [&](int n) {
    for (; views < n; ++views) {
      Cost c = run(db, fmt::format("CREATE VIEW v{} AS SELECT id, a FROM t WHERE id > {}", views, views));
      ASSERT_EQ(c.saved, 0u) << "view " << views;
      ASSERT_TRUE(c.journal_empty);
    }
  };
  grow_to(10);
  const auto small = costs_at(10);
  grow_to(400);
  EXPECT_EQ(costs_at(400), small);
  // New names save nothing; a replaced or dropped definition is saved once.
  EXPECT_EQ(small, (std::vector<std::uint64_t>{0, 1, 1, 0, 1, 1}));
  EXPECT_EQ(db.rows("SELECT count(*) FROM v399"), "0");
}

// Triggers are kept per table: one more on a table holding many saves the
// trigger it changes, not the table's whole list, and a savepoint puts back
// the list as it was, order and switches included.
TEST(CatalogGrowth, TriggersSaveWhatTheyChangeWhateverTheTableHolds) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT)");
  db.ok("CREATE TABLE log (id INTEGER PRIMARY KEY)");
  auto trigger = [](const std::string& name) {
    return fmt::format("CREATE TRIGGER {} AFTER INSERT ON t FOR EACH ROW BEGIN DELETE FROM log WHERE id = NEW.id; END",
                       name);
  };
  auto costs_at = [&](int n) {
    std::vector<std::uint64_t> saved;
    for (const std::string& sql : {trigger(fmt::format("x{}", n)), fmt::format("ALTER TABLE t DISABLE TRIGGER x{}", n),
                                   fmt::format("DROP TRIGGER x{}", n)}) {
      Cost c = run(db, sql);
      EXPECT_TRUE(c.journal_empty) << sql;
      saved.push_back(c.saved);
    }
    return saved;
  };
  int made = 0;
  auto grow_to = [&](int n) {
    for (; made < n; ++made) ASSERT_EQ(run(db, trigger(fmt::format("g{:03}", made))).saved, 0u) << made;
  };
  grow_to(10);
  const auto small = costs_at(10);
  grow_to(300);
  EXPECT_EQ(costs_at(300), small);
  EXPECT_EQ(small, (std::vector<std::uint64_t>{0, 0, 1}));

  const auto names = [&] {
    std::string out;
    for (const TriggerDef& t : db.schema().table_triggers("t"))
      if (!t.name.starts_with("g")) out += t.name + (t.enabled ? " " : "(off) ");
    return out;
  };
  db.ok(trigger("m"));
  db.ok(trigger("c"));
  db.ok("BEGIN");
  db.ok("SAVEPOINT s");
  db.ok(trigger("a"));
  db.ok(trigger("z"));
  db.ok("DROP TRIGGER m");
  db.ok("ALTER TABLE t DISABLE TRIGGER c");
  EXPECT_EQ(names(), "a c(off) z ");
  db.ok("ROLLBACK TO s");
  EXPECT_EQ(names(), "c m ");
  db.ok("COMMIT");
  EXPECT_EQ(db.schema().journal_size(), 0u);
}

TEST(CatalogGrowth, RollbackToSavepointPutsDefinitionsBack) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT)");
  db.ok("CREATE VIEW v1 AS SELECT id FROM t");
  db.ok("CREATE VIEW v2 AS SELECT a FROM t");
  db.ok("BEGIN");
  db.ok("CREATE VIEW kept AS SELECT 1");
  db.ok("SAVEPOINT s");
  db.ok("CREATE VIEW fresh AS SELECT 2");
  db.ok("CREATE OR REPLACE VIEW v1 AS SELECT a FROM t");
  db.ok("DROP VIEW v2");
  db.ok("CREATE TABLE u (id INTEGER PRIMARY KEY)");
  db.ok("ROLLBACK TO s");
  auto check = [&] {
    EXPECT_NE(db.schema().lookup_view("kept"), nullptr);
    EXPECT_EQ(db.schema().lookup_view("fresh"), nullptr);
    ASSERT_NE(db.schema().lookup_view("v1"), nullptr);
    EXPECT_EQ(db.schema().lookup_view("v1")->sql, "SELECT id FROM t");
    EXPECT_NE(db.schema().lookup_view("v2"), nullptr);
    EXPECT_EQ(db.table("u"), nullptr);
  };
  check();
  db.ok("COMMIT");
  EXPECT_EQ(db.schema().journal_size(), 0u);
  check();
  db.reopen();
  check();
  EXPECT_NE(db.err("SELECT * FROM fresh"), "");
}

}  // namespace
}  // namespace quorvel::sql::ddl_test
