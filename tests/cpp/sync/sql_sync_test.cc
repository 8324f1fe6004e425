// SQL tables pushed whole from one database into another: the receiver
// rebuilds every index tree from the rows it got, refuses a patch whose rows
// break a unique index or a foreign key, and keeps its own table definitions.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "sql/catalog/catalog_records.h"
#include "sql/catalog/internal_names.h"
#include "sql/ddl/triggers.h"
#include "sql_ddl/ddl_fixture.h"
#include "sync/apply.h"
#include "sync/digest.h"
#include "sync/table_definitions.h"

namespace quorvel::sync {
namespace {

using sql::ddl_test::DdlDb;

// Every listed table of `from` patched whole into `to` in name order, each
// patch on the generation the previous one produced (a first sync).
core::DbStatus push_tables(database::DatabaseCore& from, database::DatabaseCore& to,
                           std::optional<std::string> only = std::nullopt) {
  auto list = list_sync_tables(from);
  if (!list) return core::fail(list.error());
  std::uint64_t generation = to.manager()->generation();
  for (auto& [name, table] : table_map(std::move(list->tables))) {
    if (only && name != *only) continue;
    auto entries = collect_table_entries(table, table.root_page);
    if (!entries) return core::fail(entries.error());
    auto r = apply_patch(to, name, patch_from_diff_entries(std::move(*entries), 1), generation);
    if (!r) return core::fail(r.error());
    EXPECT_FALSE(r->stale);
    generation = r->generation;
  }
  return {};
}

constexpr const char* kTable =
    "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE, n INTEGER, body TEXT, v VECTOR(3))";

void fill(DdlDb& db, int from, int to) {
  for (int i = from; i < to; ++i) {
    db.ok("INSERT INTO t VALUES (" + std::to_string(i) + ", 'name" + std::to_string(i) + "', " +
          std::to_string(i % 7) + ", 'the quick fox number " + std::to_string(i) + "', CAST('[" + std::to_string(i) +
          ", 1, 0]' AS VECTOR(3)))");
  }
}

TEST(SqlSync, ReceiverAnswersThroughRebuiltIndexes) {
  DdlDb a, b;
  a.ok(kTable);
  a.ok("CREATE INDEX t_n ON t (n)");
  a.ok("CREATE INDEX t_expr ON t ((n * 10 + id))");
  a.ok("CREATE INDEX t_body ON t USING fts (body)");
  a.ok("CREATE INDEX t_v ON t USING ann (v)");
  fill(a, 0, 60);
  ASSERT_TRUE(push_tables(a.core(), b.core()));
  b.reopen();

  const char* queries[] = {
      "SELECT count(*) FROM t",
      "SELECT id FROM t WHERE n = 3 ORDER BY id",
      "SELECT id FROM t WHERE name = 'name42'",
      "SELECT id FROM t WHERE n * 10 + id = 45",
      "SELECT id FROM t WHERE body @@ to_tsquery('number & 17')",
      "SELECT id FROM t ORDER BY v <-> CAST('[10, 1, 0]' AS VECTOR(3)) LIMIT 3",
  };
  for (const char* q : queries) EXPECT_EQ(b.rows(q), a.rows(q)) << q;
  for (const sql::IndexDef& ix : a.table("t")->indexes()) {
    const std::string tree = sql::index_tree_name("t", ix.name);
    EXPECT_EQ(b.tree_entries(tree), a.tree_entries(tree)) << tree;
  }
  // The unique index holds the synced rows.
  EXPECT_NE(b.err("INSERT INTO t VALUES (1000, 'name7', 0, '', CAST('[0, 0, 0]' AS VECTOR(3)))"), "");
}

TEST(SqlSync, UniqueConflictRefusesThePatch) {
  DdlDb a, b;
  a.ok(kTable);
  b.ok(kTable);
  a.ok("INSERT INTO t VALUES (2, 'x', 0, '', CAST('[0, 0, 0]' AS VECTOR(3)))");
  b.ok("INSERT INTO t VALUES (1, 'x', 0, '', CAST('[0, 0, 0]' AS VECTOR(3)))");
  auto pushed = push_tables(a.core(), b.core(), "t");
  ASSERT_FALSE(pushed);
  EXPECT_TRUE(pushed.error().is(core::DbError::Kind::Sync)) << pushed.error().text();
  b.reopen();
  EXPECT_EQ(b.rows("SELECT id FROM t ORDER BY id"), "1");
}

TEST(SqlSync, ACatalogPatchThatRedefinesATableIsRefused) {
  DdlDb a, b;
  a.ok(kTable);
  b.ok(kTable);
  b.ok("CREATE INDEX t_old ON t (n)");
  fill(b, 100, 103);
  fill(a, 0, 3);
  const std::string old_tree = sql::index_tree_name("t", "t_old");
  auto pushed = push_tables(a.core(), b.core(), std::string(sql::kSchemaTree));
  ASSERT_FALSE(pushed);
  EXPECT_NE(pushed.error().text().find("table 't' not synced: its definition differs between the two databases "
                                       "(indexes only the receiver has: t_old)"),
            std::string::npos)
      << pushed.error().text();
  b.reopen();
  EXPECT_TRUE(b.tree_exists(old_tree));
  EXPECT_NE(b.table("t")->find_index("t_old"), nullptr);
  EXPECT_EQ(b.rows("SELECT id FROM t WHERE n = 2 ORDER BY id"), "100");
}

// An initiator that does not hold records back: the receiver itself refuses
// an object under a name it uses for another kind of object.
TEST(SqlSync, ACatalogPatchUnderTheNameOfAnotherKindIsRefused) {
  struct Case {
    const char* sender;
    const char* receiver;
    std::string_view tree;
    const char* text;
  };
  const Case cases[] = {
      {"CREATE TABLE zz (id INTEGER PRIMARY KEY)", "CREATE VIEW zz AS SELECT 1 AS one", sql::kSchemaTree,
       "table 'zz' not synced: the receiver holds a view of that name"},
      {"CREATE VIEW zz AS SELECT 1 AS one", "CREATE TABLE zz (id INTEGER PRIMARY KEY)", sql::kViewsTree,
       "view 'zz' not synced: the receiver holds a table of that name"},
      {"CREATE VIEW zz AS SELECT 1 AS one", "CREATE MATERIALIZED VIEW zz AS SELECT 1 AS one", sql::kViewsTree,
       "view 'zz' not synced: the receiver holds a materialized view of that name"},
      {"CREATE MATERIALIZED VIEW zz AS SELECT 1 AS one", "CREATE VIEW zz AS SELECT 1 AS one", sql::kMatviewsTree,
       "materialized view 'zz' not synced: the receiver holds a view of that name"},
      {"CREATE MATERIALIZED VIEW zz AS SELECT 1 AS one", "CREATE TABLE zz (one INTEGER PRIMARY KEY)",
       sql::kMatviewsTree, "materialized view 'zz' not synced: the receiver holds a table of that name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender);
    DdlDb a, b;
    a.ok(c.sender);
    b.ok(c.receiver);
    auto pushed = push_tables(a.core(), b.core(), std::string(c.tree));
    ASSERT_FALSE(pushed);
    EXPECT_NE(pushed.error().text().find(c.text), std::string::npos) << pushed.error().text();
  }
}

// Rows pushed in an order no session uses any more (children before their
// parents), and a deletion: the receiver refuses what would leave a reference
// dangling.
TEST(SqlSync, ForeignKeysHoldOnTheReceiver) {
  DdlDb a, b;
  for (DdlDb* db : {&a, &b}) {
    db->ok("CREATE TABLE parent (id INTEGER PRIMARY KEY, name TEXT UNIQUE)");
    db->ok("CREATE TABLE item (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES parent (id))");
    db->ok("CREATE TABLE later (id INTEGER PRIMARY KEY, pname TEXT REFERENCES parent (name) "
           "DEFERRABLE INITIALLY DEFERRED)");
  }
  a.ok("INSERT INTO parent VALUES (7, 'seven')");
  a.ok("INSERT INTO item VALUES (70, 7)");
  a.ok("INSERT INTO later VALUES (71, 'seven')");
  for (const char* child : {"item", "later"}) {
    auto pushed = push_tables(a.core(), b.core(), std::string(child));
    ASSERT_FALSE(pushed) << child;
    EXPECT_NE(pushed.error().text().find(fmt::format("table '{}' not synced", child)), std::string::npos)
        << pushed.error().text();
  }
  auto pushed = push_tables(a.core(), b.core(), "item");
  EXPECT_NE(pushed.error().text().find("the row with key 70 refers to (pid) = 7 in table 'parent', which the receiver "
                                       "does not hold; change the value on one side, then sync again"),
            std::string::npos)
      << pushed.error().text();
  ASSERT_TRUE(push_tables(a.core(), b.core(), "parent"));
  ASSERT_TRUE(push_tables(a.core(), b.core(), "item"));
  ASSERT_TRUE(push_tables(a.core(), b.core(), "later"));

  // A patch deleting the referenced parent row (the listing's snapshot is
  // released before the database reopens).
  {
    auto list = list_sync_tables(b.core());
    ASSERT_TRUE(list);
    auto tables = table_map(std::move(list->tables));
    auto entries = collect_table_entries(tables.at("parent"), tables.at("parent").root_page);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    (*entries)[0].value.clear();
    (*entries)[0].value_type = 2;
    auto r = apply_patch(b.core(), "parent", patch_from_diff_entries(std::move(*entries), 1), list->generation);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("table 'parent' not synced: the row with key 7: the patch deletes it, with (id) = "
                                    "7, but the receiver's table 'item' still refers to 7"),
              std::string::npos)
        << r.error().text();
  }
  b.reopen();
  EXPECT_EQ(b.rows("SELECT * FROM parent"), "7,seven");
}

// Every listed table of `from` patched whole into `to` through one applier,
// catalog trees first, as a responder applies a session: the catalog trees'
// patches land together.
core::DbStatus push_session(database::DatabaseCore& from, database::DatabaseCore& to) {
  auto list = list_sync_tables(from);
  if (!list) return core::fail(list.error());
  std::map<std::string, SyncTable> tables = table_map(std::move(list->tables));
  std::vector<std::string> order;
  for (std::string_view tree : sql::kCatalogTrees)
    if (tables.contains(std::string(tree))) order.emplace_back(tree);
  for (const auto& [name, _] : tables)
    if (!is_catalog_tree(name)) order.push_back(name);
  SessionApplier applier(to);
  std::uint64_t generation = to.manager()->generation();
  for (const std::string& name : order) {
    SyncTable& table = tables.at(name);
    auto entries = collect_table_entries(table, table.root_page);
    if (!entries) return core::fail(entries.error());
    const Patch patch = patch_from_diff_entries(std::move(*entries), 1);
    auto r = applier.apply(name, view_of(patch), generation);
    if (!r) return core::fail(r.error());
    generation = r->generation;
  }
  if (applier.pending())
    if (auto closed = applier.close(); !closed) return core::fail(closed.error());
  return {};
}

// A materialized view the receiver lacks arrives as one, holding what its
// query gives over the receiver's rows; then a patch of the table it reads
// refreshes it, rather than leaving rows no query gives.
TEST(SqlSync, MaterializedViewsHoldTheirQueryOverTheReceiversRows) {
  DdlDb a, b;
  a.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, b INTEGER)");
  a.ok("INSERT INTO t VALUES (1, 10), (2, 60)");
  a.ok("CREATE MATERIALIZED VIEW mv AS SELECT id, b FROM t WHERE b > 50");
  b.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, b INTEGER)");
  b.ok("INSERT INTO t VALUES (3, 70)");
  ASSERT_TRUE(push_session(a.core(), b.core()));
  b.reopen();
  ASSERT_NE(b.schema().get_matview("mv"), nullptr);
  EXPECT_EQ(b.rows("SELECT * FROM mv ORDER BY id"), "2,60|3,70");

  a.ok("UPDATE t SET b = 5 WHERE id = 2");
  a.ok("INSERT INTO t VALUES (4, 90)");
  a.ok("REFRESH MATERIALIZED VIEW mv");
  ASSERT_TRUE(push_tables(a.core(), b.core(), "t"));
  b.reopen();
  EXPECT_EQ(b.rows("SELECT * FROM mv ORDER BY id"), "3,70|4,90");
}

// Rows the receiver's materialized view cannot be refreshed over are
// refused like rows that break a constraint: nothing of the patch lands.
TEST(SqlSync, RowsAMaterializedViewCannotBeRefreshedOverAreRefused) {
  DdlDb a, b;
  for (DdlDb* db : {&a, &b}) db->ok("CREATE TABLE t (id INTEGER PRIMARY KEY, b INTEGER)");
  b.ok("INSERT INTO t VALUES (1, 4)");
  b.ok("CREATE MATERIALIZED VIEW mv AS SELECT id, 100 / b AS q FROM t");
  a.ok("INSERT INTO t VALUES (2, 0)");
  auto pushed = push_tables(a.core(), b.core(), "t");
  ASSERT_FALSE(pushed);
  EXPECT_NE(pushed.error().text().find("table 't' not synced: the receiver's materialized view 'mv' cannot be "
                                       "refreshed over the rows it writes ("),
            std::string::npos)
      << pushed.error().text();
  b.reopen();
  EXPECT_EQ(b.rows("SELECT * FROM t"), "1,4");
  EXPECT_EQ(b.rows("SELECT * FROM mv"), "1,25");
}

// An initiator that sends every record: whether the receiver's materialized
// view is populated stays the receiver's, and a populated one is refreshed
// over what the session wrote.
TEST(SqlSync, AReceiversMaterializedViewKeepsWhetherItIsPopulated) {
  for (const bool sender_no_data : {true, false}) {
    SCOPED_TRACE(sender_no_data);
    DdlDb a, b;
    for (DdlDb* db : {&a, &b}) db->ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)");
    a.ok("INSERT INTO t VALUES (1, 20), (2, 30)");
    b.ok("INSERT INTO t VALUES (1, 20)");
    const std::string mv = "CREATE MATERIALIZED VIEW mv AS SELECT id, a FROM t WHERE a > 10";
    a.ok(mv + (sender_no_data ? " WITH NO DATA" : ""));
    b.ok(mv + (sender_no_data ? "" : " WITH NO DATA"));
    ASSERT_TRUE(push_session(a.core(), b.core()));
    b.reopen();
    ASSERT_NE(b.schema().get_matview("mv"), nullptr);
    EXPECT_EQ(b.schema().get_matview("mv")->populated, sender_no_data);
    if (sender_no_data) EXPECT_EQ(b.rows("SELECT * FROM mv ORDER BY id"), "1,20|2,30");
  }
}

// A receiving session driven by hand: each named table of `from` patched
// whole into the receiver's applier, in the order the test sends them.
struct HandSession {
  HandSession(DdlDb& from, DdlDb& to) : applier(to.core()), generation(to.core().manager()->generation()) {
    auto list = list_sync_tables(from.core());
    EXPECT_TRUE(list);
    if (list) tables = table_map(std::move(list->tables));
  }
  core::DbResult<ApplyOutcome> send(const std::string& name) {
    SyncTable& table = tables.at(name);
    auto entries = collect_table_entries(table, table.root_page);
    if (!entries) return core::fail(entries.error());
    const Patch patch = patch_from_diff_entries(std::move(*entries), 1);
    auto r = applier.apply(name, view_of(patch), generation);
    if (r) generation = r->generation;
    return r;
  }
  std::map<std::string, SyncTable> tables;
  SessionApplier applier;
  std::uint64_t generation;
};

// A new materialized view the receiver cannot refresh over its own rows is
// judged when its own rows come, after every table: until then it waits
// unpopulated and refuses no table's rows; still unrefreshable then, it is
// left out and named, with nothing of it left, and the rest stays.
TEST(SqlSync, ANewMaterializedViewIsJudgedWhenItsRowsCome) {
  DdlDb a, b;
  for (DdlDb* db : {&a, &b}) db->ok("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER NOT NULL)");
  a.ok("INSERT INTO t VALUES (3, 7)");
  a.ok("CREATE MATERIALIZED VIEW mv AS SELECT g, id FROM t");
  a.ok("CREATE TABLE later (id INTEGER PRIMARY KEY)");
  b.ok("INSERT INTO t VALUES (1, 5), (2, 5)");
  HandSession session(a, b);
  SessionApplier& applier = session.applier;
  for (std::string_view tree : sql::kCatalogTrees) {
    if (session.tables.contains(std::string(tree))) {
      ASSERT_TRUE(session.send(std::string(tree)));
    }
  }
  for (const char* table : {"later", "t"}) {
    auto r = session.send(table);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->unrefreshable) << table;
  }
  EXPECT_TRUE(applier.awaits_refresh("mv"));
  auto judged = session.send("mv");
  ASSERT_TRUE(judged) << judged.error().text();
  EXPECT_EQ(judged->unrefreshable, "duplicate primary key");
  const std::vector<SqlReconciler::DefinitionRefusal> refusals = applier.take_refusals();
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(unrefreshable_matview(refusals[0].text), "mv") << refusals[0].text;
  EXPECT_FALSE(applier.awaits_refresh("mv"));
  b.reopen();
  EXPECT_EQ(b.schema().get_matview("mv"), nullptr);
  EXPECT_EQ(b.table("mv"), nullptr);
  EXPECT_NE(b.table("later"), nullptr);
  EXPECT_EQ(b.rows("SELECT * FROM t ORDER BY id"), "1,5|2,5|3,7");
}

// A sender that sends a waiting view's rows before those of a waiting view
// it reads (an earlier build sends them in name order): both are judged
// then, sources first, and go together when the source cannot be refreshed.
TEST(SqlSync, AWaitingViewIsJudgedAfterTheWaitingViewsItReads) {
  // Over the receiver's rows mv holds two rows under key 5; the sender's row
  // 2 makes them one each, unless the receiver holds a third.
  for (bool lands : {true, false}) {
    SCOPED_TRACE(lands);
    DdlDb a, b;
    for (DdlDb* db : {&a, &b}) db->ok("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER NOT NULL)");
    a.ok("INSERT INTO t VALUES (2, 6)");
    a.ok("CREATE MATERIALIZED VIEW mv AS SELECT g, id FROM t");
    a.ok("CREATE MATERIALIZED VIEW agg AS SELECT g, count(*) AS n FROM mv GROUP BY g");
    b.ok(lands ? "INSERT INTO t VALUES (1, 5), (2, 5)" : "INSERT INTO t VALUES (1, 5), (2, 5), (4, 5)");
    HandSession session(a, b);
    for (const std::string& name : {std::string(sql::kSchemaTree), std::string(sql::kMatviewsTree), std::string("t")}) {
      auto r = session.send(name);
      ASSERT_TRUE(r) << r.error().text();
    }
    ASSERT_TRUE(session.applier.awaits_refresh("mv"));
    ASSERT_TRUE(session.applier.awaits_refresh("agg"));  // it would read mv empty
    auto judged = session.send("agg");
    ASSERT_TRUE(judged) << judged.error().text();
    const std::vector<SqlReconciler::DefinitionRefusal> refusals = session.applier.take_refusals();
    b.reopen();
    if (lands) {
      EXPECT_FALSE(judged->unrefreshable);
      EXPECT_EQ(b.rows("SELECT * FROM agg ORDER BY g"), "5,1|6,1");
      EXPECT_EQ(b.rows("SELECT * FROM mv ORDER BY g"), "5,1|6,2");
    } else {
      EXPECT_EQ(judged->unrefreshable_view, "mv");
      ASSERT_EQ(refusals.size(), 2u);
      EXPECT_EQ(unrefreshable_matview(refusals[0].text), "mv") << refusals[0].text;
      EXPECT_EQ(refusals[1].text, "materialized view 'agg' not synced: it reads 'mv', which is not synced");
      EXPECT_EQ(b.schema().get_matview("agg"), nullptr);
    }
    EXPECT_FALSE(session.applier.awaits_refresh("mv"));
  }
}

// A waiting view whose rows never came (a sender that held them back) is
// judged at the session's end, over the rows the session left: kept,
// refreshed, where those rows allow it, else left out and named.
TEST(SqlSync, AWaitingViewWhoseRowsNeverCameIsJudgedAtTheEnd) {
  struct Case {
    const char* sender_rows;
    const char* kept;  // the view's rows on the receiver, or "" when left out
  };
  for (const Case& c : {Case{"(2, 6)", "5,1|6,2"}, Case{"(3, 7)", ""}}) {
    SCOPED_TRACE(c.sender_rows);
    DdlDb a, b;
    for (DdlDb* db : {&a, &b}) db->ok("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER NOT NULL)");
    a.ok(std::string("INSERT INTO t VALUES ") + c.sender_rows);
    a.ok("CREATE MATERIALIZED VIEW mv AS SELECT g, id FROM t");
    b.ok("INSERT INTO t VALUES (1, 5), (2, 5)");
    HandSession session(a, b);
    SessionApplier& applier = session.applier;
    for (const std::string& name : {std::string(sql::kSchemaTree), std::string(sql::kMatviewsTree), std::string("t")}) {
      auto r = session.send(name);
      ASSERT_TRUE(r) << r.error().text();
    }
    ASSERT_TRUE(applier.awaits_refresh("mv"));
    auto judged = applier.judge_waiting(session.generation);
    ASSERT_TRUE(judged && *judged);
    const std::vector<SqlReconciler::DefinitionRefusal> refusals = applier.take_refusals();
    b.reopen();
    if (*c.kept) {
      EXPECT_TRUE(refusals.empty());
      EXPECT_EQ(b.rows("SELECT * FROM mv ORDER BY g"), c.kept);
    } else {
      ASSERT_EQ(refusals.size(), 1u);
      EXPECT_EQ(unrefreshable_matview(refusals[0].text), "mv") << refusals[0].text;
      EXPECT_EQ(b.schema().get_matview("mv"), nullptr);
    }
  }
}

// A session cut after the catalog's commit leaves mv waiting: the record
// made with that commit hands it, with the view and the trigger that read
// it, to the next session, which judges them as the cut one would have. A
// view refreshed on the receiver since no longer waits, and its record goes.
TEST(SqlSync, WhatWaitsOutlivesACutSessionUntilOneJudgesIt) {
  for (bool refreshed_since : {false, true}) {
    SCOPED_TRACE(refreshed_since);
    DdlDb a, b;
    for (DdlDb* db : {&a, &b}) db->ok("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER NOT NULL)");
    a.ok("INSERT INTO t VALUES (2, 6)");
    a.ok("CREATE MATERIALIZED VIEW mv AS SELECT g, id FROM t");
    a.ok("CREATE VIEW vr AS SELECT g FROM mv");
    a.ok("CREATE TRIGGER on_mv AFTER INSERT ON t FOR EACH ROW BEGIN SELECT count(*) FROM mv; END");
    b.ok("INSERT INTO t VALUES (1, 5), (2, 5), (4, 5)");
    {
      HandSession cut(a, b);
      for (std::string_view tree : sql::kCatalogTrees) ASSERT_TRUE(cut.send(std::string(tree)));
      ASSERT_TRUE(cut.send("t"));  // the catalog's group commits first
      ASSERT_TRUE(cut.applier.awaits_refresh("mv"));
    }  // cut: mv's rows never come, nothing is judged
    b.reopen();
    EXPECT_FALSE(b.schema().get_matview("mv")->populated);
    if (refreshed_since) {
      b.ok("DELETE FROM t WHERE id = 4");
      b.ok("REFRESH MATERIALIZED VIEW mv");
    }
    SessionApplier next(b.core());
    ASSERT_TRUE(next.load_waiting());
    EXPECT_EQ(next.awaits_refresh("mv"), !refreshed_since);
    ASSERT_TRUE(next.has_waiting());
    auto judged = next.judge_waiting(b.core().manager()->generation());
    ASSERT_TRUE(judged && *judged);
    std::vector<std::string> refused;
    for (const SqlReconciler::DefinitionRefusal& r : next.take_refusals()) refused.push_back(r.name);
    b.reopen();
    if (refreshed_since) {
      EXPECT_TRUE(refused.empty());
      EXPECT_EQ(b.rows("SELECT * FROM vr ORDER BY g"), "5|6");
    } else {
      EXPECT_EQ(refused, (std::vector<std::string>{"mv", "vr", "on_mv"}));
      EXPECT_EQ(b.schema().get_matview("mv"), nullptr);
      EXPECT_NE(b.err("SELECT * FROM vr"), "");
      b.ok("INSERT INTO t VALUES (9, 9)");  // no trigger left over mv
    }
    SessionApplier after(b.core());
    ASSERT_TRUE(after.load_waiting());
    EXPECT_FALSE(after.has_waiting());
  }
}

// The catalog trees of `from` patched into `to` as one group, less the
// "_schema" records of `held` (what an initiator holds back); the
// definitions the receiver left out.
core::DbResult<std::vector<SqlReconciler::DefinitionRefusal>> push_catalog(database::DatabaseCore& from,
                                                                          database::DatabaseCore& to,
                                                                          const std::set<std::string>& held) {
  auto list = list_sync_tables(from);
  if (!list) return core::fail(list.error());
  std::map<std::string, SyncTable> tables = table_map(std::move(list->tables));
  SessionApplier applier(to);
  const std::uint64_t generation = to.manager()->generation();
  for (std::string_view tree : sql::kCatalogTrees) {
    auto it = tables.find(std::string(tree));
    if (it == tables.end()) continue;
    auto entries = collect_table_entries(it->second, it->second.root_page);
    if (!entries) return core::fail(entries.error());
    std::erase_if(*entries, [&](const DiffEntry& e) {
      return tree == sql::kSchemaTree && held.contains(std::string(e.key.begin(), e.key.end()));
    });
    const Patch patch = patch_from_diff_entries(std::move(*entries), 1);
    if (auto r = applier.apply(tree, view_of(patch), generation); !r) return core::fail(r.error());
  }
  if (auto closed = applier.close(); !closed) return core::fail(closed.error());
  return applier.take_refusals();
}

// What an initiator of an older build sends without looking: new views,
// materialized views and triggers that could not work on the receiver (its
// own table t lacks the column the sender's has; the sender held its t
// back, and "gone" too). The receiver leaves each out, naming it, keeps the
// rest, and its own statements on t still run.
TEST(SqlSync, NewDefinitionsThatCannotWorkOnTheReceiverAreLeftOut) {
  DdlDb a, b;
  a.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, extra TEXT)");
  a.ok("CREATE TABLE gone (id INTEGER PRIMARY KEY)");
  a.ok("CREATE VIEW v AS SELECT id, extra FROM t");
  a.ok("CREATE VIEW w AS SELECT id FROM v");
  a.ok("CREATE VIEW fine AS SELECT id, a FROM t");
  a.ok("CREATE MATERIALIZED VIEW mg AS SELECT id FROM gone");
  a.ok("CREATE MATERIALIZED VIEW mw AS SELECT id FROM w");
  a.ok("CREATE TRIGGER tg AFTER INSERT ON t BEGIN INSERT INTO gone VALUES (NEW.id); END");
  a.ok("CREATE TRIGGER tv AFTER INSERT ON t BEGIN SELECT id FROM mw; END");
  a.ok("CREATE TRIGGER tok AFTER INSERT ON t BEGIN SELECT NEW.id; END");
  b.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)");

  auto refused = push_catalog(a.core(), b.core(), {"t", "gone"});
  ASSERT_TRUE(refused) << refused.error().text();
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> got;
  for (const auto& r : *refused) got[r.name] = {r.text, r.trees};
  const std::string schema(sql::kSchemaTree), views(sql::kViewsTree), matviews(sql::kMatviewsTree),
      triggers(sql::kTriggersTree);
  const std::map<std::string, std::pair<std::string, std::vector<std::string>>> expected = {
      {"v", {"view 'v' not synced: the receiver cannot read it (column 'extra' not found)", {views}}},
      {"w", {"view 'w' not synced: it reads 'v', which is not synced", {views}}},
      {"mg",
       {"materialized view 'mg' not synced: it reads 'gone', which the receiver does not hold", {matviews, schema}}},
      {"mw", {"materialized view 'mw' not synced: it reads 'w', which is not synced", {matviews, schema}}},
      {"tg",
       {"trigger 'tg' not synced: its body reads or writes 'gone', which the receiver does not hold", {triggers}}},
      {"tv", {"trigger 'tv' not synced: its body reads or writes 'mw', which is not synced", {triggers}}},
  };
  EXPECT_EQ(got, expected);
  b.reopen();
  for (const char* name : {"v", "w"}) EXPECT_EQ(b.schema().lookup_view(name), nullptr) << name;
  for (const char* name : {"mg", "mw"}) {
    EXPECT_EQ(b.schema().get_matview(name), nullptr) << name;
    EXPECT_EQ(b.table(name), nullptr) << name;
    EXPECT_FALSE(b.tree_exists(name)) << name;
  }
  EXPECT_NE(b.err("DROP TRIGGER tg"), "");
  EXPECT_NE(b.err("DROP TRIGGER tv"), "");
  b.ok("INSERT INTO t VALUES (1, 2)");
  EXPECT_EQ(b.rows("SELECT * FROM fine"), "1,2");
  b.ok("DROP TRIGGER tok");  // it arrived
}

// Triggers of an older sender written against its own tables: its t has a
// column (extra) the receiver's lacks, so the sender held t back but sent
// the triggers on u. The receiver checks each body as its statements would
// run here (names, columns, value counts; NEW and OLD as the trigger's row)
// and leaves out those that would fail, so its own writes to u still run.
TEST(SqlSync, TriggerBodiesAreCheckedAgainstTheReceiversTables) {
  struct Case {
    const char* on;
    const char* body;
    const char* why;  // "" when the trigger arrives
  };
  const Case cases[] = {
      {"u", "INSERT INTO t (id, a, extra) VALUES (NEW.id, 1, 'x')", "column 'extra' not found"},
      {"u", "INSERT INTO t VALUES (NEW.id, 1, 'x')", "invalid value: expected 2 values, got 3"},
      {"u", "INSERT INTO t SELECT id, k, 'x' FROM u", "invalid value: INSERT ... SELECT column count mismatch: expected 2, got 3"},
      {"u", "SELECT count(extra) FROM t", "column 'extra' not found"},
      {"u", "SELECT 1 WHERE EXISTS (SELECT 1 FROM t WHERE t.extra = 'x')", "column 't.extra' not found"},
      {"u", "UPDATE t SET extra = 'y' WHERE id = NEW.id", "column 'extra' not found"},
      {"u", "DELETE FROM t WHERE id = NEW.nosuch", "column 'nosuch' not found"},
      {"t", "SELECT NEW.extra", "column 'extra' not found"},
      // NEW is the trigger's row wherever it stands, not the target's.
      {"u", "UPDATE t SET a = NEW.k WHERE id = NEW.id", ""},
      {"u", "INSERT INTO t (id, a) SELECT NEW.id + 100, count(*) FROM t", ""},
      {"t", "DELETE FROM u WHERE k = OLD.a", ""},
      // A plain view takes a write only through its INSTEAD OF trigger for it.
      {"u", "INSERT INTO w VALUES (NEW.id, 1)", "cannot modify view 'w'"},
      {"u", "UPDATE w SET a = 2 WHERE id = NEW.id", "cannot modify view 'w'"},
      {"u", "DELETE FROM W WHERE id = NEW.id", "cannot modify view 'W'"},
      {"u", "UPDATE served SET a = 2 WHERE id = NEW.id", "cannot modify view 'served'"},
      {"u", "INSERT INTO served VALUES (NEW.id, 1)", ""},
  };
  DdlDb a, b;
  for (DdlDb* db : {&a, &b}) {
    db->ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)");
    db->ok("CREATE TABLE u (id INTEGER PRIMARY KEY, k INTEGER)");
    db->ok("CREATE VIEW w AS SELECT id, a FROM t");
    db->ok("CREATE VIEW served AS SELECT id, a FROM t");
    db->ok("CREATE TRIGGER serve INSTEAD OF INSERT ON served FOR EACH ROW BEGIN SELECT NEW.id; END");
  }
  a.ok("ALTER TABLE t ADD COLUMN extra TEXT");
  a.ok("ALTER TABLE u ADD COLUMN nosuch INTEGER");  // held back too: the receiver's u lacks it
  std::map<std::string, std::string> expected;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string name = fmt::format("tr{}", i);
    const char* event = std::string_view(cases[i].on) == "t" ? "DELETE" : "INSERT";
    a.ok(fmt::format("CREATE TRIGGER {} AFTER {} ON {} FOR EACH ROW BEGIN {}; END", name, event, cases[i].on,
                     cases[i].body));
    if (*cases[i].why)
      expected[name] = fmt::format("trigger '{}' not synced: the receiver cannot run it ({})", name, cases[i].why);
  }
  auto refused = push_catalog(a.core(), b.core(), {"t", "u"});
  ASSERT_TRUE(refused) << refused.error().text();
  std::map<std::string, std::string> got;
  for (const auto& r : *refused) got[r.name] = r.text;
  EXPECT_EQ(got, expected);
  b.reopen();
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(sql::find_trigger(b.schema(), fmt::format("tr{}", i)).has_value(), !*cases[i].why) << cases[i].body;
  // The receiver's own writes fire what arrived, and nothing fails.
  b.ok("INSERT INTO t VALUES (1, 5)");
  b.ok("INSERT INTO u VALUES (1, 7)");
  b.ok("UPDATE u SET k = 8 WHERE id = 1");
  b.ok("DELETE FROM t WHERE id = 1");
  b.ok("DELETE FROM u WHERE id = 1");
  EXPECT_EQ(b.rows("SELECT * FROM t ORDER BY id"), "101,1");
}

// Rows an INSERT here would refuse, as a sender of another build may hold
// them (written through a table of the same stored layout without the rule):
// a VIRTUAL value that cannot be computed, a CHECK or a NOT NULL broken.
// Nothing of the patch lands, and the table still reads.
TEST(SqlSync, RowsAnInsertWouldRefuseAreRefused) {
  struct Case {
    const char* sender;
    const char* receiver;
    const char* row;
    const char* why;
  };
  const Case cases[] = {
      {"CREATE TABLE g (id INTEGER PRIMARY KEY, a INTEGER, d INTEGER)",
       "CREATE TABLE g (id INTEGER PRIMARY KEY, a INTEGER, d INTEGER GENERATED ALWAYS AS (a * 2) VIRTUAL)",
       "INSERT INTO g VALUES (1, 9223372036854775807, NULL)", "integer overflow"},
      {"CREATE TABLE g (id INTEGER PRIMARY KEY, a INTEGER)",
       "CREATE TABLE g (id INTEGER PRIMARY KEY, a INTEGER CHECK (a > 0))", "INSERT INTO g VALUES (1, -1)",
       "CHECK constraint"},
      {"CREATE TABLE g (id INTEGER PRIMARY KEY, a INTEGER)",
       "CREATE TABLE g (id INTEGER PRIMARY KEY, a INTEGER NOT NULL)", "INSERT INTO g VALUES (1, NULL)", "NOT NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.receiver);
    DdlDb a, b;
    a.ok(c.sender);
    a.ok(c.row);
    b.ok(c.receiver);
    b.ok("INSERT INTO g (id, a) VALUES (5, 1)");
    auto pushed = push_tables(a.core(), b.core(), "g");
    ASSERT_FALSE(pushed);
    const std::string text = pushed.error().text_field();
    EXPECT_TRUE(is_row_refusal(text)) << text;
    EXPECT_TRUE(text.starts_with("table 'g' not synced: the row with key 1 cannot be stored on the receiver ("))
        << text;
    EXPECT_NE(text.find(c.why), std::string::npos) << text;
    b.reopen();
    EXPECT_EQ(b.rows("SELECT id, a FROM g"), "5,1");
  }
}

}  // namespace
}  // namespace quorvel::sync
