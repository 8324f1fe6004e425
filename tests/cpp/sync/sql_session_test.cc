// SQL tables through whole sessions over 127.0.0.1: a table defined
// differently on the two sides is refused and left as the receiver has it,
// foreign keys hold on the receiver, and a refused parent table takes no
// child rows with it.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "sql_ddl/ddl_fixture.h"
#include "sync/session.h"
#include "sync/sync_test_util.h"

namespace quorvel::sync {
namespace {

using sql::ddl_test::DdlDb;

struct Pushed {
  SyncResult<std::vector<TableSyncSummary>> initiator = std::vector<TableSyncSummary>{};
  core::DbResult<std::vector<TableSyncSummary>> responder = std::vector<TableSyncSummary>{};

  // The initiator's failure text, or "" when it succeeded.
  std::string failure() const { return initiator ? std::string() : initiator.error().text(); }
  // The reason the initiator gives for refusing `table` ("" when it did not).
  std::string refused(std::string_view table) const {
    if (!initiator) return "";
    for (const TableSyncSummary& s : *initiator)
      if (s.name == table) return s.refused;
    return "";
  }
  std::uint64_t applied(std::string_view table) const {
    if (!initiator) return 0;
    for (const TableSyncSummary& s : *initiator)
      if (s.name == table && s.refused.empty()) return s.applied;
    return 0;
  }
};

// `.sync` on `from` against `.listen` on `to`; both reopen afterwards so
// their connections see what the session committed.
Pushed push(DdlDb& from, DdlDb& to) {
  auto [ia, rb] = testing::loopback_pair();
  const crypto::Key32 key = testing::key_of(40);
  auto responder =
      std::async(std::launch::async, [&, fd = rb] { return serve_sync_session(to.core(), io::UniqueFd(fd), key); });
  Pushed out;
  io::UniqueFd fd(ia);
  auto node = load_or_create_node_id(from.core());
  EXPECT_TRUE(node);
  EXPECT_TRUE(configure_sync_socket(fd.get()));
  auto t = NoiseTransport::handshake_initiator(std::move(fd), key);
  if (t) {
    out.initiator = run_sync_initiator(from.core(), **t, node ? *node : 0);
  } else {
    out.initiator = std::unexpected(t.error());
  }
  out.responder = responder.get();
  from.reopen();
  to.reopen();
  return out;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Both sides: t (id, x) with row 1, and u, which both define alike.
void base(DdlDb& db) {
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, x TEXT)");
  db.ok("INSERT INTO t VALUES (1, 'one')");
  db.ok("CREATE TABLE u (id INTEGER PRIMARY KEY, v TEXT)");
}

TEST(SqlSessions, ATableDefinedDifferentlyIsRefusedAndTheOthersStillSync) {
  struct Case {
    const char* name;
    std::string table;  // the table refused
    std::vector<const char*> sender, receiver;
    std::vector<const char*> reasons;  // parts of the refusal text
    const char* receiver_rows;         // SELECT * FROM t on the receiver, before and after
  };
  const Case cases[] = {
      {"a column only the receiver has", "t",
       {"INSERT INTO t VALUES (3, 'three')"},
       {"ALTER TABLE t ADD COLUMN extra TEXT", "UPDATE t SET extra = 'keep me' WHERE id = 1",
        "INSERT INTO t VALUES (2, 'two', 'also keep')"},
       {"columns only the receiver has: extra TEXT"},
       "1,one,keep me|2,two,also keep"},
      {"different columns added on each side", "t",
       {"ALTER TABLE t ADD COLUMN xa INTEGER", "INSERT INTO t VALUES (2, 'two', 5)"},
       {"ALTER TABLE t ADD COLUMN yb TEXT", "INSERT INTO t VALUES (2, 'two', 'b-only text')"},
       {"columns only the sender has: xa INTEGER", "columns only the receiver has: yb TEXT"},
       "1,one,NULL|2,two,b-only text"},
      {"a column of another type", "w",
       {"CREATE TABLE w (id INTEGER PRIMARY KEY, x INTEGER)"},
       {"CREATE TABLE w (id INTEGER PRIMARY KEY, x TEXT)", "INSERT INTO w VALUES (1, 'w')"},
       {"column x is INTEGER on the sender, TEXT on the receiver"},
       "1,one"},
      {"an index only the sender has", "t",
       {"CREATE INDEX t_x ON t (x)", "INSERT INTO t VALUES (4, 'four')"},
       {},
       {"indexes only the sender has: t_x"},
       "1,one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DdlDb a, b;
    base(a);
    base(b);
    for (const char* sql : c.sender) a.ok(sql);
    for (const char* sql : c.receiver) b.ok(sql);
    a.ok("INSERT INTO u VALUES (1, 'from the sender')");
    a.ok("CREATE TABLE fresh (id INTEGER PRIMARY KEY, y TEXT)");
    a.ok("INSERT INTO fresh VALUES (1, 'new')");
    const std::string& refused_table = c.table;
    const std::string before = b.rows("SELECT * FROM " + refused_table + " ORDER BY id");
    const std::string t_before = b.rows("SELECT * FROM t ORDER BY id");
    EXPECT_EQ(t_before, c.receiver_rows);

    Pushed r = push(a, b);
    ASSERT_EQ(r.failure(), "");
    ASSERT_TRUE(r.responder) << r.responder.error().text();
    const std::string why = r.refused(refused_table);
    EXPECT_TRUE(contains(why, "table '" + refused_table + "' not synced")) << why;
    for (const char* part : c.reasons) EXPECT_TRUE(contains(why, part)) << why;
    EXPECT_TRUE(contains(why, "then sync again")) << why;
    // The receiver's definition and rows are as they were.
    EXPECT_EQ(b.rows("SELECT * FROM " + refused_table + " ORDER BY id"), before);
    EXPECT_EQ(b.rows("SELECT * FROM t ORDER BY id"), t_before);
    // The other tables went on: a row into a table both define alike, a
    // table the receiver lacked arrived whole.
    EXPECT_EQ(b.rows("SELECT * FROM u"), "1,from the sender");
    EXPECT_EQ(b.rows("SELECT * FROM fresh"), "1,new");
    // The next sync refuses the same way and changes nothing.
    Pushed again = push(a, b);
    EXPECT_EQ(again.failure(), "");
    EXPECT_EQ(again.refused(refused_table), why);
    EXPECT_EQ(b.rows("SELECT * FROM " + refused_table + " ORDER BY id"), before);
  }
}

TEST(SqlSessions, ATableReferencingARefusedTableIsRefusedToo) {
  DdlDb a, b;
  for (DdlDb* db : {&a, &b}) {
    db->ok("CREATE TABLE parent (id INTEGER PRIMARY KEY, name TEXT)");
    db->ok("CREATE TABLE item (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES parent (id))");
  }
  b.ok("ALTER TABLE parent ADD COLUMN note TEXT");
  a.ok("INSERT INTO parent VALUES (7, 'seven')");
  a.ok("INSERT INTO item VALUES (70, 7)");
  a.ok("CREATE TABLE grandchild (id INTEGER PRIMARY KEY, iid INTEGER REFERENCES item (id))");
  a.ok("INSERT INTO grandchild VALUES (700, 70)");

  Pushed r = push(a, b);
  ASSERT_EQ(r.failure(), "");
  EXPECT_TRUE(contains(r.refused("parent"), "columns only the receiver has: note TEXT")) << r.refused("parent");
  EXPECT_EQ(r.refused("item"), "table 'item' not synced: it references table 'parent', which is not synced");
  EXPECT_EQ(r.refused("grandchild"), "table 'grandchild' not synced: it references table 'item', which is not synced");
  EXPECT_EQ(b.rows("SELECT count(*) FROM parent"), "0");
  EXPECT_EQ(b.rows("SELECT count(*) FROM item"), "0");
  EXPECT_EQ(b.table("grandchild"), nullptr);
}

// Views and triggers keep the receiver's definitions by the same rule; the
// same trigger created on both sides at different times counts as alike, and
// a new trigger on a refused table stays back with it.
TEST(SqlSessions, ViewsAndTriggersKeepTheReceiversDefinitions) {
  DdlDb a, b;
  for (DdlDb* db : {&a, &b}) {
    db->ok("CREATE TABLE t (id INTEGER PRIMARY KEY, x TEXT)");
    db->ok("CREATE TABLE log (id INTEGER PRIMARY KEY, what TEXT)");
    db->ok("CREATE TRIGGER same AFTER INSERT ON log BEGIN SELECT NEW.id; END");
  }
  a.ok("CREATE VIEW v AS SELECT id FROM t");
  b.ok("CREATE VIEW v AS SELECT id, x FROM t");
  a.ok("CREATE VIEW only_sender AS SELECT x FROM t");
  b.ok("ALTER TABLE log ADD COLUMN extra TEXT");
  a.ok("CREATE TRIGGER on_log AFTER INSERT ON log BEGIN SELECT NEW.what; END");

  Pushed r = push(a, b);
  ASSERT_EQ(r.failure(), "");
  EXPECT_EQ(r.refused("v"),
            "view 'v' not synced: its definition differs between the two databases; the receiver keeps its own. "
            "Compare the two definitions (.dump on each side shows them whole), make them match, then sync again");
  EXPECT_EQ(r.refused("on_log"), "trigger 'on_log' not synced: its table 'log' is not synced");
  EXPECT_EQ(r.refused("same"), "");
  EXPECT_NE(r.refused("log"), "");
  auto v = b.exec("SELECT * FROM v");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->query().columns.size(), 2u);  // the receiver's view
  EXPECT_EQ(b.rows("SELECT count(*) FROM only_sender"), "0");
  EXPECT_NE(b.err("DROP TRIGGER on_log"), "");  // never arrived
}

TEST(SqlSessions, IdenticalDefinitionsSyncAsBefore) {
  DdlDb a, b;
  for (DdlDb* db : {&a, &b}) {
    db->ok("CREATE TABLE parent (id INTEGER PRIMARY KEY, name TEXT UNIQUE)");
    db->ok("CREATE TABLE tag (id INTEGER PRIMARY KEY, pname TEXT REFERENCES parent (name))");
    db->ok("CREATE INDEX parent_name ON parent (name)");
  }
  a.ok("INSERT INTO parent VALUES (1, 'n1'), (2, 'n2')");
  a.ok("INSERT INTO tag VALUES (1, 'n1'), (2, 'n2')");
  b.ok("INSERT INTO parent VALUES (3, 'n3')");
  b.ok("INSERT INTO tag VALUES (3, 'n3')");
  Pushed r = push(a, b);
  ASSERT_EQ(r.failure(), "");
  ASSERT_TRUE(r.responder);
  EXPECT_EQ(r.applied("parent"), 2u);
  EXPECT_EQ(r.applied("tag"), 2u);
  ASSERT_EQ(r.initiator->size(), 2u);  // the catalogs are equal: neither travels
  // Parents go before the tables that reference them.
  EXPECT_EQ((*r.initiator)[0].name, "parent");
  EXPECT_EQ(b.rows("SELECT t.id, p.id FROM tag t JOIN parent p ON p.name = t.pname ORDER BY t.id"), "1,1|2,2|3,3");
}

TEST(SqlSessions, AChangedParentKeyStillReferencedOnTheReceiverIsRefused) {
  DdlDb a, b;
  for (DdlDb* db : {&a, &b}) {
    db->ok("CREATE TABLE parent (id INTEGER PRIMARY KEY, name TEXT UNIQUE)");
    db->ok("CREATE TABLE tag (id INTEGER PRIMARY KEY, pname TEXT REFERENCES parent (name))");
    db->ok("INSERT INTO parent VALUES (1, 'n1')");
  }
  b.ok("INSERT INTO tag VALUES (1, 'n1')");
  a.ok("UPDATE parent SET name = 'renamed' WHERE id = 1");

  // Refused, the table is listed on both sides and the session finishes.
  Pushed r = push(a, b);
  ASSERT_EQ(r.failure(), "");
  const std::string text = r.refused("parent");
  EXPECT_EQ(text, "table 'parent' not synced: the row with key 1: the patch changes (name) from 'n1' to 'renamed', "
                  "but the receiver's table 'tag' still refers to 'n1'; change the value on one side, then sync again");
  ASSERT_TRUE(r.responder);
  ASSERT_EQ(r.responder->size(), 1u);
  EXPECT_EQ((*r.responder)[0].refused, text);
  EXPECT_EQ(b.rows("SELECT * FROM parent"), "1,n1");
  EXPECT_EQ(b.rows("SELECT * FROM tag"), "1,n1");

  // Once the referencing row follows the change, the next sync finishes.
  b.ok("UPDATE tag SET pname = NULL WHERE id = 1");
  ASSERT_EQ(push(a, b).failure(), "");
  EXPECT_EQ(b.rows("SELECT * FROM parent"), "1,renamed");
}

TEST(SqlSessions, AUniqueClashComesBeforeAnyChildRowAndNamesTheRows) {
  DdlDb a, b;
  for (DdlDb* db : {&a, &b}) {
    db->ok("CREATE TABLE parent (id INTEGER PRIMARY KEY, name TEXT COLLATE NOCASE UNIQUE)");
    db->ok("CREATE TABLE item (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES parent (id))");
  }
  a.ok("INSERT INTO parent VALUES (7, 'Shared')");
  a.ok("INSERT INTO item VALUES (70, 7)");
  b.ok("INSERT INTO parent VALUES (8, 'sHARED')");

  for (int attempt = 0; attempt < 2; ++attempt) {
    Pushed r = push(a, b);
    ASSERT_EQ(r.failure(), "");
    EXPECT_EQ(r.refused("parent"),
              "table 'parent' not synced: the row with key 7 has (name) = 'Shared', which the receiver's row with key "
              "8 already holds as 'sHARED' under a UNIQUE constraint; change the value on one side, then sync again");
    // The child row that needs the refused parent row is refused in turn.
    EXPECT_TRUE(contains(r.refused("item"), "table 'item' not synced: the row with key 70 refers to (pid) = 7"))
        << r.refused("item");
    EXPECT_EQ(b.rows("SELECT * FROM parent"), "8,sHARED");
    EXPECT_EQ(b.rows("SELECT count(*) FROM item"), "0");  // no orphan
  }
  // Resolved on one side, the next sync finishes.
  b.ok("UPDATE parent SET name = 'other' WHERE id = 8");
  Pushed r = push(a, b);
  ASSERT_EQ(r.failure(), "");
  EXPECT_EQ(b.rows("SELECT i.id, p.name FROM item i JOIN parent p ON p.id = i.pid"), "70,Shared");
}

}  // namespace
}  // namespace quorvel::sync
