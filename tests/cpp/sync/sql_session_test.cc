// SQL tables through whole sessions over 127.0.0.1: a table defined
// differently on the two sides is refused and left as the receiver has it,
// foreign keys hold on the receiver, and a refused parent table takes no
// child rows with it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sql_ddl/ddl_fixture.h"
#include "sql/catalog/catalog_records.h"
#include "sql/ddl/triggers.h"
#include "sync/digest.h"
#include "sync/patch.h"
#include "sync/session.h"
#include "sync/sync_test_util.h"
#include "sync/table_definitions.h"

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

// The initiator's transport as a responder of an earlier build answers it:
// the verdict request (an `EntriesResponse` outside any scope) never
// reaches the responder and is answered as any unexpected message.
class VerdictlessPeer final : public SyncTransport {
 public:
  explicit VerdictlessPeer(SyncTransport& next) : next_(next) {}
  SyncStatus send(const SyncMessage& m) override {
    if (m.is<SyncMessage::TableSyncBegin>()) in_scope_ = true;
    if (m.is<SyncMessage::TableSyncEnd>()) in_scope_ = false;
    if (m.is<SyncMessage::EntriesResponse>() && !in_scope_) {
      refused_ = true;
      return {};
    }
    return next_.send(m);
  }
  SyncResult<SyncMessage> recv() override {
    if (std::exchange(refused_, false)) return SyncMessage{SyncMessage::Error{"unexpected message in table sync"}};
    return next_.recv();
  }
  void shutdown() noexcept override { next_.shutdown(); }

 private:
  SyncTransport& next_;
  bool in_scope_ = false;
  bool refused_ = false;
};

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// A receiver of an earlier build gives no verdict back: the sender lists
// each view, materialized view and trigger whose record it sent as not
// confirmed (the receiver may still leave one out), and so fails; what it
// held back it names as before, and rows the receiver acknowledged count.
TEST(SqlSessions, DefinitionsSentToAReceiverGivingNoVerdictAreNotConfirmed) {
  DdlDb a, b;
  for (DdlDb* db : {&a, &b}) db->ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)");
  a.ok("CREATE VIEW rv AS SELECT t.a FROM t");
  a.ok("CREATE VIEW rv2 AS SELECT a FROM rv");
  a.ok("CREATE MATERIALIZED VIEW rm AS SELECT id, a FROM t");
  a.ok("CREATE TRIGGER tg AFTER INSERT ON t FOR EACH ROW BEGIN SELECT count(*) FROM rv; END");
  a.ok("CREATE VIEW differs AS SELECT id FROM t");
  b.ok("CREATE VIEW differs AS SELECT a FROM t");
  a.ok("INSERT INTO t VALUES (1, 5)");
  auto [ia, rb] = testing::loopback_pair();
  const crypto::Key32 key = testing::key_of(42);
  auto responder =
      std::async(std::launch::async, [&, fd = rb] { return serve_sync_session(b.core(), io::UniqueFd(fd), key); });
  auto t = NoiseTransport::handshake_initiator(io::UniqueFd(ia), key);
  ASSERT_TRUE(t);
  VerdictlessPeer older(**t);
  auto sent = run_sync_initiator(a.core(), older, 7);
  auto heard = responder.get();
  ASSERT_TRUE(sent) << sent.error().text();
  ASSERT_TRUE(heard) << heard.error().text();
  std::map<std::string, std::string> refused;
  for (const TableSyncSummary& s : *sent)
    if (!s.refused.empty()) refused[s.name] = s.refused;
  const std::string unsure = " not confirmed: the receiver, of an earlier build, does not say whether it kept it "
                             "(its own summary says)";
  const std::map<std::string, std::string> expected = {
      {"differs", "view 'differs' not synced: its definition differs between the two databases; the receiver keeps "
                  "its own. Compare the two definitions (.dump on each side shows them whole), make them match, then "
                  "sync again"},
      {"rm", "materialized view 'rm'" + unsure},
      {"rv", "view 'rv'" + unsure},
      {"rv2", "view 'rv2'" + unsure},
      {"tg", "trigger 'tg'" + unsure},
  };
  EXPECT_EQ(refused, expected);
  for (const TableSyncSummary& s : *heard) EXPECT_TRUE(s.refused.empty() || s.name == "differs") << s.refused;
  b.reopen();
  EXPECT_EQ(b.rows("SELECT * FROM rv2"), "5");
}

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

// A statement trigger's REFERENCING tables are its statement's rows, and
// an alias names its source: neither is a relation the receiver must hold.
// The triggers sync and fire there.
TEST(SqlSessions, TriggersReadingTheirTransitionTablesSync) {
  DdlDb a, b;
  for (DdlDb* db : {&a, &b}) {
    db->ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)");
    db->ok("CREATE TABLE log (id INTEGER PRIMARY KEY, n INTEGER)");
  }
  a.ok("CREATE TRIGGER tr AFTER INSERT ON t REFERENCING NEW TABLE AS added FOR EACH STATEMENT "
       "BEGIN INSERT INTO log SELECT max(x.id), count(*) FROM added AS x; END");
  a.ok("CREATE TRIGGER tr_gone AFTER DELETE ON t REFERENCING OLD TABLE AS Gone FOR EACH STATEMENT "
       "BEGIN DELETE FROM log WHERE id IN (SELECT id FROM gone); END");
  Pushed r = push(a, b);
  ASSERT_EQ(r.failure(), "");
  ASSERT_TRUE(r.responder) << r.responder.error().text();
  for (const TableSyncSummary& s : *r.responder) EXPECT_EQ(s.refused, "") << s.name;
  b.ok("INSERT INTO t VALUES (1, 10), (2, 20)");
  EXPECT_EQ(b.rows("SELECT * FROM log"), "2,2");
  b.ok("DELETE FROM t WHERE id = 2");
  EXPECT_EQ(b.rows("SELECT count(*) FROM log"), "0");
}

// Rewrites the stored texts of `db`'s view, materialized view and trigger
// records as an earlier build wrote them: every name quoted.
void store_quoted_texts(DdlDb& db, const std::string& view, const std::string& matview,
                        const std::string& trigger) {
  auto txn = db.core().begin_write();
  ASSERT_TRUE(txn);
  auto rewrite = [&](std::string_view tree, const std::string& key, auto decode, auto encode, auto edit) {
    auto stored = (*txn)->get(tree, page::as_bytes(key));
    ASSERT_TRUE(stored && *stored) << key;
    auto def = decode(**stored);
    ASSERT_TRUE(def) << key;
    edit(*def);
    auto bytes = encode(*def);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE((*txn)->insert(tree, page::as_bytes(key), *bytes, false));
  };
  rewrite(sql::kViewsTree, "vz", sql::decode_view_record, sql::encode_view_record,
          [&](sql::ViewDef& v) { v.sql = view; });
  rewrite(sql::kMatviewsTree, "mq", sql::decode_matview_record, sql::encode_matview_record,
          [&](sql::MatviewDef& m) { m.select_sql = matview; });
  rewrite(sql::kTriggersTree, "tz", sql::decode_trigger_record, sql::encode_trigger_record,
          [&](sql::TriggerDef& t) { t.body_sql = trigger; });
  ASSERT_TRUE(txn::WriteTxn::commit(std::move(*txn)));
}

// The same definitions, stored by two builds: one quotes every name and
// the alias, and its materialized views were made over no rows (so their
// columns took no type from them). They compare by what they mean, so the
// session refuses nothing and the receiver keeps its own records, as its
// own build wrote them.
TEST(SqlSessions, DefinitionsCompareByTheirParsedForm) {
  DdlDb a, b;
  for (DdlDb* db : {&a, &b}) db->ok("CREATE TABLE zb (id INTEGER PRIMARY KEY, a INTEGER)");
  b.ok("INSERT INTO zb VALUES (1, 5)");
  for (DdlDb* db : {&a, &b}) {
    db->ok("CREATE VIEW vz AS SELECT id AS x, a FROM zb WHERE a > 1");
    db->ok("CREATE MATERIALIZED VIEW mq AS SELECT count(*) AS n, max(a) AS top FROM zb");
    db->ok("CREATE MATERIALIZED VIEW mr AS SELECT id, a FROM zb");
    db->ok("CREATE TRIGGER tz AFTER INSERT ON zb FOR EACH ROW BEGIN UPDATE zb SET a = NEW.a WHERE id = -1; END");
  }
  store_quoted_texts(a, R"(SELECT "id" AS "x", "a" FROM "zb" WHERE "a" > 1)",
                     R"(SELECT count(*) AS "n", max("a") AS "top" FROM "zb")",
                     R"(UPDATE "zb" SET "a" = "NEW"."a" WHERE "id" = -1)");
  a.reopen();
  a.ok("INSERT INTO zb VALUES (2, 7)");  // fires the rewritten trigger: it still reads
  for (int round = 0; round < 2; ++round) {
    Pushed r = push(a, b);
    ASSERT_EQ(r.failure(), "");
    ASSERT_TRUE(r.responder) << r.responder.error().text();
    for (const TableSyncSummary& s : *r.initiator) EXPECT_EQ(s.refused, "") << s.name;
    for (const TableSyncSummary& s : *r.responder) EXPECT_EQ(s.refused, "") << s.name;
  }
  EXPECT_EQ(b.rows("SELECT * FROM zb ORDER BY id"), "1,5|2,7");
  // The receiver keeps the records it wrote itself.
  ASSERT_NE(b.schema().lookup_view("vz"), nullptr);
  EXPECT_EQ(b.schema().lookup_view("vz")->sql, "SELECT id AS x, a FROM zb WHERE a > 1");
  EXPECT_EQ(sql::find_trigger(b.schema(), "tz")->trigger->body_sql, "UPDATE zb SET a = NEW.a WHERE id = -1");
  EXPECT_EQ(b.rows("SELECT * FROM mq"), "2,7");
  EXPECT_EQ(b.rows("SELECT x FROM vz ORDER BY x"), "1|2");
}

// An initiator of an earlier build: it sends its catalog records less
// those of `held`, then the tables of `rows` whole (whatever the answer),
// names `named` (name, whether a trigger) as held back by scopes that ask
// for nothing, as a build that names what it holds back does, then `Done`.
// Returns the responder's summary.
core::DbResult<std::vector<TableSyncSummary>> push_as_older_sender(
    DdlDb& from, DdlDb& to, const std::set<std::string>& held, const std::set<std::string>& rows = {},
    const std::vector<std::pair<std::string, bool>>& named = {}) {
  auto [ia, rb] = testing::loopback_pair();
  const crypto::Key32 key = testing::key_of(41);
  auto responder =
      std::async(std::launch::async, [&, fd = rb] { return serve_sync_session(to.core(), io::UniqueFd(fd), key); });
  auto t = NoiseTransport::handshake_initiator(io::UniqueFd(ia), key);
  EXPECT_TRUE(t);
  if (t) {
    SyncTransport& tr = **t;
    EXPECT_TRUE(tr.send(SyncMessage::TableListRequest{false}));
    EXPECT_TRUE(tr.recv());
    auto list = list_sync_tables(from.core());
    EXPECT_TRUE(list);
    std::map<std::string, SyncTable> tables = table_map(std::move(list->tables));
    for (std::string_view tree : sql::kCatalogTrees) {
      auto it = tables.find(std::string(tree));
      if (it == tables.end()) continue;
      auto entries = collect_table_entries(it->second, it->second.root_page);
      EXPECT_TRUE(entries);
      std::erase_if(*entries, [&](const DiffEntry& e) { return held.contains(std::string(e.key.begin(), e.key.end())); });
      EXPECT_TRUE(tr.send(SyncMessage::TableSyncBegin{it->first, it->second.root_page, it->second.root_hash}));
      EXPECT_TRUE(send_patch(tr, patch_from_diff_entries(std::move(*entries), 1)));
      EXPECT_TRUE(tr.send(SyncMessage::TableSyncEnd{it->first}));
    }
    for (auto& [name, table] : tables) {
      if (!rows.contains(name)) continue;
      auto entries = collect_table_entries(table, table.root_page);
      EXPECT_TRUE(entries);
      EXPECT_TRUE(tr.send(SyncMessage::TableSyncBegin{name, table.root_page, table.root_hash}));
      (void)send_patch(tr, patch_from_diff_entries(std::move(*entries), 1));
      EXPECT_TRUE(tr.send(SyncMessage::TableSyncEnd{name}));
    }
    for (const auto& [name, trigger] : named) {
      // A trigger's scope carries a hash no page has: 27 zero bytes and a 1.
      RootHash hash{};
      auto it = tables.find(name);
      if (trigger) hash.back() = 1;
      else if (it != tables.end()) hash = it->second.root_hash;
      const std::uint32_t root = !trigger && it != tables.end() ? it->second.root_page : 0;
      EXPECT_TRUE(tr.send(SyncMessage::TableSyncBegin{name, root, hash}));
      EXPECT_TRUE(tr.send(SyncMessage::TableSyncEnd{name}));
    }
    EXPECT_TRUE(tr.send(SyncMessage::Done{}));
    tr.shutdown();
  }
  auto out = responder.get();
  to.reopen();
  return out;
}

// Such a sender sends records its own build reads as the receiver's, which
// this side reads otherwise (an earlier build's record of a view read as
// another query). Each such record is left out and named, the receiver
// keeps its own, and the rest of the session goes on: the other records
// land, the rows land except those of a table left out, and what is new
// over a relation left out goes with it.
TEST(SqlSessions, ARecordDefinedOtherwiseOnTheReceiverCostsOnlyItself) {
  DdlDb a, b;
  for (DdlDb* db : {&a, &b}) {
    db->ok("CREATE TABLE l (id INTEGER PRIMARY KEY, a INTEGER)");
    db->ok("CREATE TABLE log (id INTEGER PRIMARY KEY)");
  }
  a.ok("CREATE TABLE d (id INTEGER PRIMARY KEY, a INTEGER, extra TEXT)");
  b.ok("CREATE TABLE d (id INTEGER PRIMARY KEY, a INTEGER)");
  a.ok("CREATE VIEW lv AS SELECT l.id AS x FROM l");
  b.ok("CREATE VIEW lv AS SELECT l.id AS y FROM l");
  a.ok("CREATE MATERIALIZED VIEW mq AS SELECT count(*) AS n FROM l");
  b.ok("CREATE MATERIALIZED VIEW mq AS SELECT coalesce(max(a), 0) AS n FROM l");
  b.ok("CREATE VIEW k AS SELECT 1 AS one");
  a.ok("CREATE TABLE k (id INTEGER PRIMARY KEY)");
  a.ok("CREATE VIEW over_lv AS SELECT x FROM lv");
  a.ok("CREATE VIEW fine AS SELECT a FROM l");
  a.ok("CREATE TRIGGER on_d AFTER INSERT ON log FOR EACH ROW BEGIN SELECT count(*) FROM d; END");
  a.ok("INSERT INTO l VALUES (1, 5), (2, 6)");
  a.ok("INSERT INTO d VALUES (1, 5, 'x')");
  auto heard = push_as_older_sender(a, b, {}, {"l", "d", "k", "log"});
  ASSERT_TRUE(heard) << heard.error().text();
  std::map<std::string, std::string> refused;
  for (const TableSyncSummary& s : *heard)
    if (!s.refused.empty()) refused[s.name] = s.refused.substr(0, s.refused.find(':'));
  const std::map<std::string, std::string> expected = {
      {"d", "table 'd' not synced"}, {"k", "table 'k' not synced"},
      {"lv", "view 'lv' not synced"}, {"mq", "materialized view 'mq' not synced"},
      {"over_lv", "view 'over_lv' not synced"}, {"on_d", "trigger 'on_d' not synced"},
  };
  EXPECT_EQ(refused, expected);
  EXPECT_EQ(b.rows("SELECT * FROM l ORDER BY id"), "1,5|2,6");
  EXPECT_EQ(b.rows("SELECT * FROM fine ORDER BY a"), "5|6");
  EXPECT_EQ(b.rows("SELECT y FROM lv ORDER BY y"), "1|2");
  EXPECT_EQ(b.rows("SELECT * FROM mq"), "6");
  EXPECT_EQ(b.rows("SELECT count(*) FROM d"), "0");
  EXPECT_EQ(b.rows("SELECT * FROM k"), "1");
  EXPECT_NE(b.err("SELECT * FROM over_lv"), "");
  b.ok("INSERT INTO log VALUES (1)");
}

// A sender of an earlier build whose rows of t the receiver refused names
// what reads t as held back: ms, which both define alike, and nm, new over
// ms, whose records it sent with those of tg (which reads nm). nm and tg
// came in this session and landed: they are not listed as held back, and
// what reads ms stays, since such a sender holds back what reads a
// relation it refuses when it sends its catalog.
TEST(SqlSessions, WhatAnEarlierSenderSentIsNotTakenAsHeldBack) {
  DdlDb a, b;
  for (DdlDb* db : {&a, &b}) {
    db->ok("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER NOT NULL)");
    db->ok("CREATE MATERIALIZED VIEW ms AS SELECT id, g FROM t");
    db->ok("CREATE TABLE log (id INTEGER PRIMARY KEY)");
  }
  a.ok("INSERT INTO t VALUES (2, 5)");
  a.ok("CREATE MATERIALIZED VIEW nm AS SELECT count(*) AS n FROM ms");
  a.ok("CREATE TRIGGER tg AFTER INSERT ON log FOR EACH ROW BEGIN SELECT count(*) FROM nm; END");
  b.ok("INSERT INTO t VALUES (1, 5)");
  b.ok("CREATE MATERIALIZED VIEW only_b AS SELECT g, id FROM t");
  auto heard = push_as_older_sender(a, b, {}, {"t", "log"}, {{"t", false}, {"ms", false}, {"nm", false}, {"tg", true}});
  ASSERT_TRUE(heard) << heard.error().text();
  std::map<std::string, std::string> refused;
  for (const TableSyncSummary& s : *heard)
    if (!s.refused.empty()) refused[s.name] = s.refused.substr(0, s.refused.find(':'));
  const std::map<std::string, std::string> expected = {{"ms", "'ms' not synced"}, {"t", "table 't' not synced"}};
  EXPECT_EQ(refused, expected);
  EXPECT_EQ(b.rows("SELECT * FROM nm"), "0");
  b.ok("INSERT INTO log VALUES (1)");
  b.ok("DROP TRIGGER tg");
}

// That sender refused v1 (the two sides define it otherwise) and still sent
// v2, which reads it, and a trigger whose body reads v2: on the receiver
// they would read the receiver's own v1. They are left out and named.
TEST(SqlSessions, NewDefinitionsOverAViewTheSenderHeldBackAreLeftOut) {
  // Whatever the size of the receiver's "_views": one page, or several.
  for (int padding : {0, 120}) {
    SCOPED_TRACE(padding);
    DdlDb a, b;
    for (DdlDb* db : {&a, &b}) {
      db->ok("CREATE TABLE t (id INTEGER PRIMARY KEY)");
      db->ok("CREATE TABLE log (id INTEGER PRIMARY KEY)");
      db->ok("CREATE VIEW same AS SELECT id FROM t");
      for (int i = 0; i < padding; ++i)
        db->ok(fmt::format("CREATE VIEW pad_{:03} AS SELECT id, {} AS n, 'a long enough text to fill pages' AS p "
                           "FROM t WHERE id > {}",
                           i, i, i));
    }
    if (padding > 0) {
      auto views = list_sync_tables(b.core());
      ASSERT_TRUE(views);
      for (SyncTable& v : views->tables)
        if (v.name == sql::kViewsTree) EXPECT_NE(page_digest(v, v.root_page)->page_type, 2) << "one leaf";
    }
    a.ok("CREATE VIEW v1 AS SELECT id FROM t WHERE id > 5");
    b.ok("CREATE VIEW v1 AS SELECT id FROM t");
    a.ok("CREATE VIEW v2 AS SELECT id FROM v1 WHERE id > 10");
    a.ok("CREATE VIEW fine AS SELECT id FROM same");
    a.ok("CREATE TRIGGER over_v2 AFTER INSERT ON t FOR EACH ROW BEGIN INSERT INTO log SELECT id FROM v2; END");
    auto heard = push_as_older_sender(a, b, {"v1"});
    ASSERT_TRUE(heard) << heard.error().text();
    std::map<std::string, std::string> refused;
    for (const TableSyncSummary& s : *heard)
      if (!s.refused.empty()) refused[s.name] = s.refused;
    const std::map<std::string, std::string> expected = {
        {"v2", "view 'v2' not synced: it reads 'v1', which is not synced"},
        {"over_v2", "trigger 'over_v2' not synced: its body reads or writes 'v2', which is not synced"},
    };
    EXPECT_EQ(refused, expected);
    EXPECT_NE(b.err("SELECT * FROM v2"), "");
    EXPECT_NE(b.err("DROP TRIGGER over_v2"), "");
    EXPECT_EQ(b.rows("SELECT count(*) FROM fine"), "0");  // it arrived
    b.ok("INSERT INTO t VALUES (1)");
  }
}


// Stores `db`'s view `key` with the text `sql` as a build before the last
// byte of a view record wrote it.
void store_as_earlier_build_view(DdlDb& db, const std::string& key, const std::string& sql) {
  auto txn = db.core().begin_write();
  ASSERT_TRUE(txn);
  auto stored = (*txn)->get(sql::kViewsTree, page::as_bytes(key));
  ASSERT_TRUE(stored && *stored) << key;
  auto def = sql::decode_view_record(**stored);
  ASSERT_TRUE(def) << key;
  def->sql = sql;
  auto bytes = sql::encode_view_record(*def);
  ASSERT_TRUE(bytes);
  bytes->pop_back();
  ASSERT_TRUE((*txn)->insert(sql::kViewsTree, page::as_bytes(key), *bytes, false));
  ASSERT_TRUE(txn::WriteTxn::commit(std::move(*txn)));
}

// A sender of an earlier build whose RENAME COLUMN of tn.a wrote mn's item
// as `tn.z AS "tn.a"`; vmn, made before, reads a, which there only mn's rows
// answered to (a statement naming a was refused). The receiver takes mn as
// that build named it, and refuses vmn by name: it reads mn as a statement
// does. So also after a second session.
TEST(SqlSessions, AnEarlierBuildsRenamedViewArrivesWithItsReaders) {
  DdlDb a, b;
  a.ok("CREATE TABLE tn (id INTEGER PRIMARY KEY, z INTEGER)");
  a.ok("CREATE VIEW mn AS SELECT tn.z AS tn.a FROM tn");
  a.ok("CREATE VIEW vmn AS SELECT a FROM mn");
  store_as_earlier_build_view(a, "mn", R"(SELECT tn.z AS "tn.a" FROM tn)");
  a.reopen();
  EXPECT_EQ(a.rows("SELECT a FROM mn"), "error: column 'a' not found");
  a.ok("INSERT INTO tn VALUES (1, 10), (2, 20)");
  EXPECT_EQ(a.rows("SELECT * FROM vmn ORDER BY a"), "10|20");
  a.ok("DELETE FROM tn");
  for (int round = 0; round < 2; ++round) {
    auto heard = push_as_older_sender(a, b, {});
    ASSERT_TRUE(heard) << heard.error().text();
    for (const TableSyncSummary& s : *heard)
      EXPECT_EQ(s.refused, s.name == "vmn" ? "view 'vmn' not synced: the receiver cannot read it (column 'a' not found)"
                                           : "")
          << s.name;
  }
  b.ok("INSERT INTO tn VALUES (1, 10), (2, 20)");
  auto shown = b.exec("SELECT * FROM mn");
  ASSERT_TRUE(shown) << shown.error().text();
  EXPECT_EQ(shown->query().columns, std::vector<std::string>{"tn.a"});
  EXPECT_EQ(b.rows(R"(SELECT "tn.a" FROM mn WHERE "tn.a" = 20)"), "20");
}

// Both sides define lv with a name given whole, `l.id AS "l.a"`; the
// sender's record is an earlier build's, whose rows also answered to `a`.
// The two compare alike, so nothing is refused, the rows land, and the
// receiver keeps its own record: its rows answer as before, so its trigger
// reading `a` of lv still finds no such column. So too a trigger both
// define alike, made at another time on each side.
TEST(SqlSessions, DefinitionsAnEarlierBuildDefinesAlikeKeepTheReceiversRecords) {
  DdlDb a, b;
  for (DdlDb* db : {&a, &b}) {
    db->ok("CREATE TABLE l (id INTEGER PRIMARY KEY, a INTEGER)");
    db->ok(R"(CREATE VIEW lv AS SELECT l.id AS "l.a" FROM l)");
    db->ok("CREATE TRIGGER tl AFTER INSERT ON l FOR EACH ROW BEGIN SELECT 1; END");
  }
  const std::int64_t made = sql::find_trigger(b.schema(), "tl")->trigger->created_at_micros;
  ASSERT_NE(sql::find_trigger(a.schema(), "tl")->trigger->created_at_micros, made);
  b.ok("CREATE TABLE ev (k INTEGER PRIMARY KEY)");
  b.ok("CREATE TABLE log (k INTEGER PRIMARY KEY, v INTEGER)");
  b.ok("CREATE TRIGGER tg AFTER INSERT ON ev FOR EACH ROW BEGIN INSERT INTO log SELECT NEW.k, a FROM lv; END");
  store_as_earlier_build_view(a, "lv", R"(SELECT l.id AS "l.a" FROM l)");
  a.reopen();
  a.ok("INSERT INTO l VALUES (1, 30)");
  auto heard = push_as_older_sender(a, b, {}, {"l"});
  ASSERT_TRUE(heard) << heard.error().text();
  for (const TableSyncSummary& s : *heard) EXPECT_EQ(s.refused, "") << s.name;
  EXPECT_EQ(b.rows("SELECT * FROM l"), "1,30");
  ASSERT_NE(b.schema().lookup_view("lv"), nullptr);
  EXPECT_FALSE(b.schema().lookup_view("lv")->earlier_rows);
  EXPECT_EQ(sql::find_trigger(b.schema(), "tl")->trigger->created_at_micros, made);
  EXPECT_NE(b.err("INSERT INTO ev VALUES (1)"), "");
  EXPECT_EQ(b.rows("SELECT count(*) FROM log"), "0");
}

}  // namespace
}  // namespace quorvel::sync
