// Cached join plans over keys that are not single INTEGER keys: the hash
// tables kept in the join inputs, the merge of the driving table's key with
// its partner's, and that no cached input outlives a commit by another
// connection, ROLLBACK TO or DDL.
#include "sql/exec/compiled/compiled_join.h"
#include "sql/exec/compiled/compiled_select.h"
#include "sql/parser/parse.h"
#include "sql/session/session_state.h"
#include "sql_exec/join_fixture.h"
#include "txn/read_txn.h"

namespace quorvel::sql {
namespace {

class CompiledJoinCache : public SqlConnFixture {
 protected:
  CompiledJoinCache() {
    ok("CREATE TABLE a (id INTEGER PRIMARY KEY, k INTEGER, s TEXT, n TEXT COLLATE NOCASE)");
    ok("CREATE TABLE b (id INTEGER PRIMARY KEY, a_id INTEGER, s TEXT, n TEXT, y INTEGER)");
    ok("CREATE TABLE c (id INTEGER PRIMARY KEY, s TEXT, tag TEXT)");
    // Ties under one key, NULL keys on both sides, rows without a partner,
    // keys equal only under NOCASE, an INTEGER key beside TEXT ones.
    ok("INSERT INTO a VALUES (1, 10, 'p', 'Ab'), (2, NULL, NULL, 'x'), (3, 30, 'q', NULL), (5, 10, 'r', 'ab'),"
       " (8, 77, 'p', 'Z')");
    ok("INSERT INTO b VALUES (1, 5, 'p', 'AB', 1), (2, 3, 'q', 'z', -1), (3, 1, 'p', NULL, 5), (4, 99, NULL, 'ab', 2),"
       " (5, NULL, 's', 'x', 3), (6, 5, 'r', 'X', 4), (7, 1, 'p', 'ab', 0)");
    ok("INSERT INTO c VALUES (1, 'p', 'one'), (2, 'r', 'two'), (3, '10', 'ten'), (5, '5', 'five'), (6, '1', 'x')");
  }
  std::string general(std::string_view sql) { return script(sql); }
  // The statement's join plan run over a fresh snapshot with `cache`.
  std::string direct(std::string_view sql, JoinInputCache& cache) {
    (void)run(sql);
    const PreparedStatement* p = conn_->session().cache.find(sql);
    const auto* c = p && p->compiled ? dynamic_cast<const CompiledSelect*>(p->compiled.get()) : nullptr;
    if (c == nullptr || c->join_plan() == nullptr) return "no join plan";
    auto st = parse_statement(sql, false);
    if (!st) return "parse error";
    const SelectStmt& select = *std::get<0>(st->get_if<Statement::Select>()->query->body.node);
    txn::ReadTxn snapshot = core_->begin_read();
    auto r = execute_join_plan(snapshot, *c->join_plan(), cache, select, {});
    if (!r) return "error: " + r.error().text();
    return render_rows(r->rows);
  }
};

TEST_F(CompiledJoinCache, HashedKeysAgreeWithTheGeneralPath) {
  const char* cases[] = {
      "SELECT a.id, b.id FROM a JOIN b ON a.s = b.s",
      "SELECT a.id, b.id, b.y FROM a LEFT JOIN b ON a.s = b.s",
      "SELECT a.id, b.id FROM a RIGHT JOIN b ON b.s = a.s",
      "SELECT a.id, b.id FROM a FULL JOIN b ON a.s = b.s",
      // Under the collation of the column written first.
      "SELECT a.id, b.id FROM a JOIN b ON a.n = b.n",
      "SELECT a.id, b.id FROM a JOIN b ON b.n = a.n",
      // Two key pairs; a key with a residual term; INTEGER against TEXT.
      "SELECT a.id, b.id FROM a JOIN b ON a.id = b.a_id AND a.s = b.s",
      "SELECT a.id, b.id FROM a LEFT JOIN b ON a.s = b.s AND b.y > 0",
      "SELECT a.id, c.tag FROM a LEFT JOIN c ON a.k = c.s",
      "SELECT a.id, b.id, c.tag FROM a JOIN b ON a.s = b.s LEFT JOIN c ON b.s = c.s WHERE b.y >= 0",
      "SELECT b.s, COUNT(*) FROM a JOIN b ON a.s = b.s GROUP BY b.s ORDER BY b.s",
  };
  for (const char* sql : cases) {
    const std::string want = general(sql);
    EXPECT_EQ(run(sql), want) << sql;
    EXPECT_EQ(run(sql), want) << sql;  // joined tables from the cache
    JoinInputCache cache;
    EXPECT_EQ(direct(sql, cache), want) << sql;
    EXPECT_EQ(direct(sql, cache), want) << sql;
  }
  // The TEXT step keeps a hash table and no map; the INTEGER step a map.
  JoinInputCache cache;
  const char* sql = "SELECT a.id, b.id, c.tag FROM a JOIN b ON a.id = b.a_id JOIN c ON b.s = c.s";
  EXPECT_EQ(direct(sql, cache), general(sql));
  ASSERT_TRUE(cache.inputs);
  EXPECT_TRUE(cache.inputs->integer_maps[0] && !cache.inputs->hash_tables[0]);
  EXPECT_TRUE(!cache.inputs->integer_maps[1] && cache.inputs->hash_tables[1]);
}

TEST_F(CompiledJoinCache, DrivingKeyMergesWithItsPartner) {
  ok("CREATE INDEX a_k ON a (k)");
  // Inputs over the size limit serve one execution and the merge runs.
  const char* cases[] = {
      "SELECT a.id, b.id, b.y FROM a JOIN b ON a.id = b.a_id",
      "SELECT a.id, b.id FROM a JOIN b ON b.a_id = a.id WHERE a.id > 1",
      // Driving rows in index order: the map is built for the execution.
      "SELECT a.id, b.id FROM a JOIN b ON a.id = b.a_id WHERE a.k = 10",
      "SELECT a.id, b.id, c.tag FROM a JOIN b ON a.id = b.a_id JOIN c ON a.id = c.id",
      "SELECT a.id, b.id FROM a LEFT JOIN b ON a.id = b.a_id",
      // A TEXT partner key leaves the merge for the general path.
      "SELECT a.id, c.tag FROM a JOIN c ON a.id = c.s",
  };
  for (const char* sql : cases) {
    JoinInputCache cache;
    cache.max_values = 0;
    EXPECT_EQ(direct(sql, cache), general(sql)) << sql;
    EXPECT_FALSE(cache.inputs) << sql;
  }
}

TEST_F(CompiledJoinCache, CachedInputsFollowCommitsRollbackToAndDdl) {
  auto other = Connection::open(core_);
  ASSERT_TRUE(other);
  const char* sql = "SELECT a.id, b.id, b.y FROM a JOIN b ON a.s = b.s ORDER BY a.id, b.id";
  JoinInputCache cache;
  EXPECT_EQ(direct(sql, cache), general(sql));
  const JoinInputs* first = cache.inputs.get();
  ASSERT_TRUE(first);
  EXPECT_EQ(direct(sql, cache), general(sql));
  EXPECT_EQ(cache.inputs.get(), first);

  auto check = [&](const char* step) {
    const std::string want = general(sql);
    EXPECT_EQ(run(sql), want) << step;
    EXPECT_EQ(direct(sql, cache), want) << step;
  };
  const std::string before = general(sql);
  ASSERT_TRUE((*other)->execute("UPDATE b SET s = 'q' WHERE id = 7"));
  check("another connection's commit");
  EXPECT_NE(general(sql), before);
  EXPECT_NE(cache.inputs.get(), first);

  ok("BEGIN");
  ok("UPDATE b SET y = 100 WHERE id = 1");
  ok("SAVEPOINT s");
  ok("DELETE FROM b WHERE id = 3");
  EXPECT_EQ(run(sql), general(sql)) << "inside the transaction";
  ok("ROLLBACK TO s");
  EXPECT_EQ(run(sql), general(sql)) << "after ROLLBACK TO";
  ok("COMMIT");
  check("after ROLLBACK TO and COMMIT");
  EXPECT_NE(general(sql).find("Integer(100)"), std::string::npos);
  EXPECT_NE(general(sql).find("Integer(3) Integer(5)"), std::string::npos);

  ok("ALTER TABLE b ADD COLUMN extra INTEGER DEFAULT 7");
  check("after ALTER TABLE");
  ok("CREATE INDEX b_s ON b (s)");
  check("after CREATE INDEX");
  ok("DROP TABLE b");
  EXPECT_EQ(run(sql), "error: table 'b' not found");
  ok("CREATE TABLE b (id INTEGER PRIMARY KEY, s TEXT, y INTEGER)");
  ok("INSERT INTO b VALUES (1, 'r', 42)");
  EXPECT_EQ(run(sql), "Integer(5) Integer(1) Integer(42) \n");
}

}  // namespace
}  // namespace quorvel::sql
