// Compiled SELECT plans through a connection: which statements get a plan
// object and which caches, the key lookup of a filtered single-table read,
// the result cache's key (data key and identical parameters) and admission
// limits, the covering index walk, and that nothing cached survives a commit,
// ROLLBACK TO or DDL.
#include <cmath>
#include <limits>

#include "sql_exec/join_fixture.h"
#include "sql/exec/compiled/compiled_analysis.h"
#include "sql/exec/dml/dml_fk.h"
#include "sql/exec/plan/planner.h"
#include "sql/exec/compiled/compiled_select.h"
#include "sql/parser/parse.h"
#include "sql/session/session_state.h"
#include "sql/session/statement_kind.h"
#include "sql/session/work_memory.h"
#include "txn/manager.h"

namespace quorvel::sql {
namespace {

// Results are checked as rendered text: each value is its debug() form plus a space, and each row
// ends in a newline. An empty result is therefore "", while a failure reads "error: ..." and can't
// be mistaken for one.
class CompiledSelectTest : public SqlConnFixture {
 protected:
  std::string q(std::string_view sql, std::vector<Value> params = {}) { return q_on(*conn_, sql, std::move(params)); }
  // A failed statement comes back as its error text, so tests can compare errors with the same
  // EXPECT_EQ as rows. It takes the connection as an argument and touches no fixture state.
  static std::string q_on(Connection& c, std::string_view sql, std::vector<Value> params = {}) {
    auto r = c.execute(sql, params);
    if (!r) return "error: " + r.error().text();
    if (!r->is_rows()) return "not rows";
    std::string s;
    for (const auto& row : r->query().rows) {
      // The space also follows the last value of a row, which is why expected strings end in "
      // \n", as in `Integer(20) Text("y") \n`.
      for (const Value& v : row) s += v.debug() + " ";
      s += "\n";
    }
    return s;
  }
  // The compiled object the statement cache holds for the text (after one run).
  const CompiledSelect* compiled(std::string_view sql) {
    // The lookup is by statement text, so a test must first run exactly this text. The returned
    // pointer is borrowed from the cache entry and must not be kept across anything that replaces
    // the entry, such as a rerun after DDL. Null covers three cases: no entry, an entry without a
    // compiled object, or a compiled object of another class.
    const PreparedStatement* p = conn_->session().cache.find(sql);
    if (p == nullptr || !p->compiled) return nullptr;
    return dynamic_cast<const CompiledSelect*>(p->compiled.get());
  }
  // Each call opens a new snapshot, so the key reflects the latest commit and not the state some
  // earlier run saw. The dereference relies on a plain snapshot having a key; one with an overlay
  // has none, as DataKeysSeparateDatabasesAndOverlays shows.
  CompiledDataKey current_key() {
    txn::ReadTxn r = core_->begin_read();
    return *compiled_data_key(r);
  }
  // Column a is ten times the id, so a value in an expected string tells which row it came from.
  void seed() {
    ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)");
    ok("INSERT INTO t VALUES (1, 10, 'x'), (2, 20, 'y'), (3, 30, 'z')");
  }
  Statement parse(std::string_view sql) {
    auto s = parse_statement(sql, false);
    EXPECT_TRUE(s) << sql;
    return std::move(*s);
  }
};

// The check runs on parsed trees against the session's schema, and none of the listed queries is
// executed. The tables and views must still exist, because the answer depends on what the names
// resolve to.
TEST_F(CompiledSelectTest, CacheabilityOfQueries) {
  seed();
  ok("CREATE TABLE d (id INTEGER PRIMARY KEY, at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)");
  ok("CREATE TABLE v3 (id INTEGER PRIMARY KEY, e VECTOR(2))");
  ok("CREATE VIEW tv AS SELECT a FROM t");
  ok("CREATE VIEW dv AS SELECT * FROM d");
  // Table d has a column defaulting to CURRENT_TIMESTAMP, and that alone makes a read of it
  // uncacheable. The cases reach d directly, through the view dv, in an IN subquery and in the
  // second arm of a UNION, so the check has to descend into each of these. DATE over a literal
  // passes while DATE over a column does not, and an unknown table is refused.
  const struct {
    const char* sql;
    bool cacheable;
  } cases[] = {
      {"SELECT * FROM t WHERE b = $1", true},
      {"SELECT CURRENT_TIMESTAMP", false},
      {"SELECT * FROM t WHERE b = DATE(a)", false},
      {"SELECT * FROM t WHERE b = DATE('2020-01-01')", true},
      {"SELECT e <-> '[1,2]' FROM v3", false},
      {"SELECT * FROM pg_timezone_names", false},
      {"SELECT * FROM tv", true},
      {"SELECT * FROM d", false},
      {"SELECT * FROM dv", false},
      {"SELECT * FROM t WHERE a IN (SELECT id FROM d)", false},
      {"WITH c AS (SELECT a FROM t) SELECT * FROM c", true},
      {"SELECT a FROM t UNION SELECT id FROM d", false},
      {"SELECT * FROM missing", false},
  };
  for (const auto& c : cases) {
    Statement s = parse(c.sql);
    CacheabilityContext ctx{conn_->session().schema(), {}, {}};
    EXPECT_EQ(ctes_pass_select_check(ctx, *s.get_if<Statement::Select>()->query), c.cacheable) << c.sql;
  }
}

// These helpers take a WHERE or a select list apart before a plan is built. Each either describes
// the input exactly or refuses it, and a wrong acceptance would let a plan skip conditions or
// columns.
TEST_F(CompiledSelectTest, Extractors) {
  seed();
  const TableSchema& t = *conn_->session().schema().get_table("t");
  // The parsed statement dies with the lambda, so the column list has to be returned by value; a
  // reference into the tree would dangle.
  auto items = [&](const char* sql) {
    Statement s = parse(sql);
    return std::get<0>(s.get_if<Statement::Select>()->query->body.node)->columns;
  };
  // The star expands in place to the table's columns in order. "a, *" gives 1 for a and then 0, 1,
  // 2, so a column may appear twice.
  EXPECT_EQ(projection_column_indices(items("SELECT a, * FROM t"), t),
            (std::vector<std::size_t>{1, 0, 1, 2}));
  // One computed item is enough to refuse the whole list, since it has no column index to stand
  // for it.
  EXPECT_FALSE(projection_column_indices(items("SELECT a + 1 FROM t"), t));

  // The condition is moved out of the tree for the same lifetime reason: its statement is local to
  // the lambda.
  auto where = [&](const char* sql) {
    Statement s = parse(sql);
    return std::move(*std::get<0>(s.get_if<Statement::Select>()->query->body.node)->where_clause);
  };
  std::vector<RangeBound> bounds;
  // Bounds come out in the order of the conjuncts and are normalised to have the column on the
  // left, so "5 >= a" is reported as a <= 5. The next checks rely on both points.
  ASSERT_TRUE(collect_column_range_bounds(where("SELECT 1 FROM t WHERE a > 1 AND 5 >= a"), "a", bounds));
  ASSERT_EQ(bounds.size(), 2u);
  EXPECT_EQ(bounds[0].op, BinaryOpKind::Gt);
  EXPECT_EQ(bounds[1].op, BinaryOpKind::LtEq);
  EXPECT_EQ(std::get<Value>(bounds[1].value).as_integer(), 5);
  bounds.clear();
  // An equality is not a range bound, so the collector returns false for it.
  EXPECT_FALSE(collect_column_range_bounds(where("SELECT 1 FROM t WHERE a = 1"), "a", bounds));

  const QueryTable self{&t, "t"};
  auto keys = extract_pk_equalities(std::span(&self, 1), 0, where("SELECT 1 FROM t WHERE id = 1 AND id = 2"));
  ASSERT_TRUE(keys);
  EXPECT_EQ(std::get<Value>(keys->items[0]).as_integer(), 1);
  // The key enforces its own equality only: the repeated one stays for the row filter.
  EXPECT_FALSE(keys->all_consumed);
  keys = extract_pk_equalities(std::span(&self, 1), 0, where("SELECT 1 FROM t WHERE t.id = $1"));
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->all_consumed);
  keys = extract_pk_equalities(std::span(&self, 1), 0, where("SELECT 1 FROM t WHERE a > 3 AND t.id = $2"));
  ASSERT_TRUE(keys);
  // A key item holds either a literal Value or the number of a parameter as written, so $2 is
  // stored as 2, not as a zero-based index. Here a > 3 is not part of the key, which leaves
  // all_consumed false and obliges the caller to filter the row.
  EXPECT_EQ(std::get<std::uint64_t>(keys->items[0]), 2u);
  EXPECT_FALSE(keys->all_consumed);
  EXPECT_FALSE(extract_pk_equalities(std::span(&self, 1), 0, where("SELECT 1 FROM t WHERE id > 1")));
}

// Both functions work on the parse tree alone: no table is created here, and the statements are
// never run.
TEST_F(CompiledSelectTest, ImmutabilityAndParameterCounts) {
  // The parameter count is the highest number used, not how many parameters appear: a lone $3
  // counts as 3, and $4 inside a subquery as 4. A subquery that reads a table makes the UPDATE
  // mutable. The vector distance counts as immutable here although the cacheability check refuses
  // a similar query, so the two checks must not be swapped for each other.
  const struct {
    const char* sql;
    bool immutable;
    std::uint32_t params;
  } cases[] = {
      {"SELECT 1", true, 0},
      {"SELECT $3", true, 3},
      {"INSERT INTO t VALUES ($1, $2, 'x')", true, 2},
      {"INSERT INTO t VALUES (1, 2, CURRENT_TIMESTAMP)", false, 0},
      {"SELECT v <-> '[1,2]' FROM t", true, 0},
      {"UPDATE t SET a = (SELECT MAX(a) FROM t WHERE id = $4)", false, 4},
      {"DELETE FROM t WHERE b = DATE(a)", false, 0},
      {"DELETE FROM t WHERE b = DATE('2020-01-01') RETURNING $2", true, 2},
  };
  for (const auto& c : cases) {
    Statement s = parse(c.sql);
    EXPECT_EQ(statement_is_immutable(s), c.immutable) << c.sql;
    EXPECT_EQ(count_statement_parameters(s), c.params) << c.sql;
  }
  // The walk reports through this flag, so it has to start true. A column and a parameter must
  // both leave it that way.
  bool flag = true;
  Statement sel = parse("SELECT a + $1 FROM t");
  expr_is_immutable(std::get<ProjectionItem::Expr>(
                        std::get<0>(sel.get_if<Statement::Select>()->query->body.node)->columns[0].node)
                        .expr,
                    flag);
  EXPECT_TRUE(flag);
}

// The statement reads no table, yet its date and timestamp conversions run under a session zone
// set beforehand. The second run must repeat the text of the first, whichever way it is answered.
TEST_F(CompiledSelectTest, ContextFreeStatementsStillSeeTheSessionZone) {
  ok("SET TIME ZONE 'Asia/Tokyo'");
  const char* sql = "SELECT DATE('2020-01-01'), CAST('2020-01-01 10:00:00' AS TIMESTAMP), "
                    "jsonb_path_query_first(CAST('{\"a\": 1}' AS JSONB), '$.a')";
  const std::string first = q(sql);
  // rfind with position 0 tests only the start of the string, so npos means the result does not
  // begin with "error".
  EXPECT_EQ(first.rfind("error", 0), std::string::npos) << first;
  EXPECT_EQ(q(sql), first);
  ASSERT_TRUE(compiled(sql));
}

// The length covers the first value including its tag byte, and bytes after it are left out: {3,
// 1, 9} gives 2, not 3. Input that ends inside a value must fail with an error instead of a length
// past the end of the buffer.
TEST_F(CompiledSelectTest, KeyValueLength) {
  const struct {
    std::vector<std::uint8_t> bytes;
    std::optional<std::size_t> length;
    const char* error;
  } cases[] = {
      {{0}, 1, nullptr},
      {{3, 1, 9}, 2, nullptr},
      {{3}, std::nullopt, "truncated boolean"},
      {{4, 0x82, 1, 2, 7}, 4, nullptr},
      {{5, 1, 2}, std::nullopt, "truncated real"},
      {{9, 1}, std::nullopt, "truncated interval"},
      {{2, 'a', 0, 0xFF, 'b', 0, 4}, 6, nullptr},
      {{2, 'a'}, std::nullopt, "unterminated null-escaped string"},
      {{16}, std::nullopt, "unknown key tag: 16"},
      {{}, std::nullopt, "empty key data"},
  };
  for (const auto& c : cases) {
    auto r = key_value_length(c.bytes);
    // The error pointer is null in the rows that expect a length, so it may only be read in the
    // else branch.
    if (c.length) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, *c.length);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    }
  }
}

TEST_F(CompiledSelectTest, ValueIdentity) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(value_identical(Value::integer(1), Value::real(1.0)));
  EXPECT_FALSE(value_identical(Value::real(0.0), Value::real(-0.0)));
  EXPECT_TRUE(value_identical(Value::real(nan), Value::real(nan)));
  EXPECT_TRUE(value_identical(Value::text("a"), Value::text("a")));
  const float v1[] = {1.0f, 2.0f};
  const float v2[] = {1.0f, 2.5f};
  EXPECT_FALSE(value_identical(Value::vector(v1), Value::vector(v2)));
  EXPECT_TRUE(value_identical(Value::array(std::vector<Value>{Value::integer(1)}),
                              Value::array(std::vector<Value>{Value::integer(1)})));
  // The comparison goes into the elements with the same strictness, so [1] and [1.0] are not
  // identical.
  EXPECT_FALSE(value_identical(Value::array(std::vector<Value>{Value::integer(1)}),
                               Value::array(std::vector<Value>{Value::real(1.0)})));
}

// The cache is driven directly with hand-made keys, so admission can be tested without a database
// or real commits behind it.
TEST_F(CompiledSelectTest, ResultCacheAdmission) {
  const CompiledDataKey key{7, 3};
  const std::vector<Value> params{Value::integer(1)};
  ResultCache cache;
  QueryResult small{{"a"}, table_of(1, {{Value::text(std::string(24, 'x'))}})};
  cache.admit(key, params, small);
  auto hit = cache.lookup(key, params);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->rows[0][0].as_text(), std::string(24, 'x'));
  // The parameter 1.0 misses the entry stored for 1, and the next two lookups change one number of
  // the data key each. Both key numbers and the parameters must match for a hit.
  EXPECT_FALSE(cache.lookup(key, std::vector<Value>{Value::real(1.0)}));
  EXPECT_FALSE(cache.lookup(CompiledDataKey{7, 4}, params));
  EXPECT_FALSE(cache.lookup(CompiledDataKey{8, 3}, params));
  // These two lines pin the boundary: a text of 24 bytes counts as no heap, and one of 25 bytes
  // counts in full.
  EXPECT_EQ(value_heap_size(Value::text(std::string(24, 'x'))), 0u);
  EXPECT_EQ(value_heap_size(Value::text(std::string(25, 'x'))), 25u);

  ResultCache big_text;
  // A single large value is enough for a refusal, whatever the row count. The refusal is also
  // remembered under the data key, which rejected() reports.
  big_text.admit(key, {}, QueryResult{{"a"}, table_of(1, {{Value::text(std::string(200000, 'x'))}})});
  EXPECT_FALSE(big_text.lookup(key, {}));
  EXPECT_TRUE(big_text.rejected(key));

  ResultCache many;
  // 2341 rows of one integer are just over the limit. The last step of this test pops one row and
  // shows that 2340 are admitted.
  QueryResult rows{{"a"}, table_of(1, std::vector<Row>(2341, Row{Value::integer(1)}))};
  many.admit(key, {}, rows);
  EXPECT_FALSE(many.lookup(key, {}));
  EXPECT_TRUE(many.rejected(key));
  // A refused key is not measured again, even for a small result.
  many.admit(key, {}, small);
  EXPECT_FALSE(many.lookup(key, {}));
  rows.rows.pop_row();
  // The smaller result needs a new data key, because {7, 3} is already marked as refused in this
  // cache and would turn it away unmeasured.
  many.admit(CompiledDataKey{7, 4}, {}, rows);
  EXPECT_TRUE(many.lookup(CompiledDataKey{7, 4}, {}));
}

// Each statement is run before its compiled object is inspected, because the run is what puts the
// object into the statement cache.
TEST_F(CompiledSelectTest, PlanObjectsByShape) {
  seed();
  const char* lookup = "SELECT a, b FROM t WHERE id = $1";
  EXPECT_EQ(q(lookup, {Value::integer(2)}), "Integer(20) Text(\"y\") \n");
  const CompiledSelect* c = compiled(lookup);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->scan_plan());
  EXPECT_TRUE(c->scan_plan()->key_items);
  EXPECT_TRUE(c->result_cache());
  EXPECT_TRUE(c->is_context_free());

  const char* clock = "SELECT a FROM t WHERE id = 1 AND CURRENT_TIMESTAMP IS NOT NULL";
  EXPECT_EQ(q(clock), "Integer(10) \n");
  ASSERT_TRUE(compiled(clock));
  // The statement still gets a compiled object, but no result cache: a stored answer could outlive
  // the clock value it was computed from.
  EXPECT_FALSE(compiled(clock)->result_cache());
  EXPECT_TRUE(compiled(clock)->uses_statement_clock());

  const char* with = "WITH c AS (SELECT a FROM t) SELECT * FROM c ORDER BY a";
  EXPECT_EQ(q(with), "Integer(10) \nInteger(20) \nInteger(30) \n");
  ASSERT_TRUE(compiled(with));
  EXPECT_TRUE(compiled(with)->result_cache());
  // A WITH query gets the result cache alone. None of the three specialised plans exists for it,
  // so a miss has to be answered by the general path.
  EXPECT_FALSE(compiled(with)->scan_plan() || compiled(with)->join_plan() || compiled(with)->compound_plan());

  const char* dml = "WITH c AS (SELECT a FROM t) DELETE FROM t WHERE id = 3";
  (void)q(dml);
  // Both outcomes are accepted, no cache entry or an entry without a compiled object, since either
  // keeps the DELETE from being answered by a cached plan.
  const PreparedStatement* p = conn_->session().cache.find(dml);
  EXPECT_TRUE(p == nullptr || !p->compiled);
}

TEST_F(CompiledSelectTest, KeyLookupPaths) {
  seed();
  const char* sql = "SELECT * FROM t WHERE id = $1";
  EXPECT_EQ(q(sql, {Value::integer(3)}), "Integer(3) Integer(30) Text(\"z\") \n");
  EXPECT_EQ(q(sql, {Value::integer(9)}), "");
  // A key value that can't equal an integer finds no row and raises no error. The real 2.0 does
  // equal key 2 and finds it, and NULL equals nothing.
  EXPECT_EQ(q(sql, {Value::text("abc")}), "");
  EXPECT_EQ(q(sql, {Value::real(2.0)}), "Integer(2) Integer(20) Text(\"y\") \n");
  EXPECT_EQ(q(sql, {Value::null()}), "");
  // Conjuncts beside the key still filter the row.
  const char* both = "SELECT b FROM t WHERE a > $2 AND id = $1";
  // Parameters are listed by number, not by place in the text: id = 2 and a > 5. Row 2 has a = 20
  // and passes; with 25 in the next line the key still finds the row, but the filter drops it.
  EXPECT_EQ(q(both, {Value::integer(2), Value::integer(5)}), "Text(\"y\") \n");
  EXPECT_EQ(q(both, {Value::integer(2), Value::integer(25)}), "");
  // Expression items and a WHERE evaluating to NULL or to 0.
  EXPECT_EQ(q("SELECT a * 2, b FROM t WHERE a > 15"), "Integer(40) Text(\"y\") \nInteger(60) Text(\"z\") \n");
  // Traced by row: a = 10 gives 0, which is false; a = 20 turns into NULL, and NULL - 10 is not
  // true; a = 30 gives 20, which is true. Only id 3 is left.
  EXPECT_EQ(q("SELECT id FROM t WHERE NULLIF(a, 20) - 10"), "Integer(3) \n");

  // The template reads $1: with no parameters the lookup refuses.
  const CompiledSelect* c = compiled(sql);
  ASSERT_TRUE(c && c->scan_plan());
  txn::ReadTxn snapshot = core_->begin_read();
  // The plan is called directly with an empty parameter list, so the error comes from the plan's
  // own count check and not from the connection.
  auto r = execute_table_scan_plan(snapshot, *c->scan_plan(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "parameter count mismatch: expected 1, got 0");
}

// The writes go through a second connection on the same database, so the first connection gets no
// local signal that its cached results are out of date. The data key has to reveal it.
TEST_F(CompiledSelectTest, CachedResultFollowsOtherConnectionsCommits) {
  seed();
  auto other = Connection::open(core_);
  ASSERT_TRUE(other);
  const char* sql = "SELECT b FROM t WHERE id = $1";
  EXPECT_EQ(q(sql, {Value::integer(1)}), "Text(\"x\") \n");
  const CompiledSelect* c = compiled(sql);
  ASSERT_TRUE(c && c->result_cache());
  // Peeking into the cache proves that the first run stored its result; the matching output of the
  // next run alone could not show that.
  EXPECT_TRUE(c->result_cache()->lookup(current_key(), std::vector<Value>{Value::integer(1)}));
  EXPECT_EQ(q(sql, {Value::integer(1)}), "Text(\"x\") \n");

  ASSERT_TRUE((*other)->execute("UPDATE t SET b = 'changed' WHERE id = 1"));
  EXPECT_EQ(q(sql, {Value::integer(1)}), "Text(\"changed\") \n");
  // A commit to an unrelated table also moves the key.
  ASSERT_TRUE((*other)->execute("CREATE TABLE u (id INTEGER PRIMARY KEY)"));
  ASSERT_TRUE((*other)->execute("INSERT INTO u VALUES (1)"));
  // The cache is probed without running the statement, because a run could store a result under
  // the new key and hide the miss.
  EXPECT_FALSE(c->result_cache()->lookup(current_key(), std::vector<Value>{Value::integer(1)}));
  EXPECT_EQ(q("SELECT COUNT(*) FROM t"), "Integer(3) \n");
  ASSERT_TRUE((*other)->execute("DELETE FROM t WHERE id = 3"));
  EXPECT_EQ(q("SELECT COUNT(*) FROM t"), "Integer(2) \n");
}

// The column takes the values 10 to 13 in turn, so a stale answer shows which state it came from.
// Inside the transaction a result cached for committed data would give 10 where 11 or 12 is due,
// and after ROLLBACK the 11 must be gone again.
TEST_F(CompiledSelectTest, WriteTransactionAndRollbackToBypassCaches) {
  seed();
  const char* sql = "SELECT a FROM t WHERE id = $1";
  EXPECT_EQ(q(sql, {Value::integer(1)}), "Integer(10) \n");
  ok("BEGIN");
  ok("UPDATE t SET a = 11 WHERE id = 1");
  EXPECT_EQ(q(sql, {Value::integer(1)}), "Integer(11) \n");
  ok("SAVEPOINT s");
  ok("UPDATE t SET a = 12 WHERE id = 1");
  EXPECT_EQ(q(sql, {Value::integer(1)}), "Integer(12) \n");
  ok("ROLLBACK TO s");
  EXPECT_EQ(q(sql, {Value::integer(1)}), "Integer(11) \n");
  ok("ROLLBACK");
  EXPECT_EQ(q(sql, {Value::integer(1)}), "Integer(10) \n");
  ok("BEGIN");
  ok("UPDATE t SET a = 13 WHERE id = 1");
  ok("COMMIT");
  EXPECT_EQ(q(sql, {Value::integer(1)}), "Integer(13) \n");
  // An explicit read snapshot uses (and fills) the caches of its own key.
  ok("BEGIN READ ONLY");
  EXPECT_EQ(q(sql, {Value::integer(1)}), "Integer(13) \n");
  ok("COMMIT");
}

// The same text is run across schema changes. A kept plan would return three columns after ALTER
// TABLE, and would read the new table t by the layout of the dropped one.
TEST_F(CompiledSelectTest, DdlRebuildsThePlan) {
  seed();
  const char* sql = "SELECT * FROM t WHERE id = 1";
  EXPECT_EQ(q(sql), "Integer(1) Integer(10) Text(\"x\") \n");
  const CompiledSelect* before = compiled(sql);
  ok("ALTER TABLE t ADD COLUMN c INTEGER DEFAULT 5");
  EXPECT_EQ(q(sql), "Integer(1) Integer(10) Text(\"x\") Integer(5) \n");
  EXPECT_NE(compiled(sql), before);
  ok("DROP TABLE t");
  EXPECT_EQ(q(sql), "error: table 't' not found");
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, z TEXT)");
  ok("INSERT INTO t VALUES (1, 'new')");
  EXPECT_EQ(q(sql), "Integer(1) Text(\"new\") \n");
}

TEST_F(CompiledSelectTest, DataKeysSeparateDatabasesAndOverlays) {
  txn::ReadTxn mine = core_->begin_read();
  // A second fixture object is the way to get another database beside this one. TestBody is pure
  // virtual in the gtest base class, so it needs an empty override before the type can be
  // instantiated. SetUp is not called on it, so core_ must be ready after construction.
  struct Second : SqlConnFixture {
    void TestBody() override {}
    txn::ReadTxn read() { return core_->begin_read(); }
  } second;
  txn::ReadTxn theirs = second.read();
  // Equal generations are a precondition: if they differed, the keys would differ for that reason,
  // and the next line would say nothing about telling databases apart.
  ASSERT_EQ(mine.generation(), theirs.generation());
  EXPECT_NE(compiled_data_key(mine), compiled_data_key(theirs));
  // A snapshot with an overlay shows more than committed data, so it gets no key at all and
  // nothing read through it can be cached.
  theirs.overlay.emplace();
  EXPECT_FALSE(compiled_data_key(theirs));
}

}  // namespace
}  // namespace quorvel::sql

namespace quorvel::sql {
namespace {

// The empty subclass gives these tests their own suite name while keeping the helpers.
class CompiledShapes : public CompiledSelectTest {};

TEST_F(CompiledShapes, CompoundsFromCachedBranchRows) {
  // NOCASE is declared on the left table only. In the UNION of s, 'x' and 'Y' from r then count as
  // duplicates of 'X' and 'y', and the left spelling is kept.
  ok("CREATE TABLE l (id INTEGER PRIMARY KEY, v INTEGER, s TEXT COLLATE NOCASE)");
  ok("CREATE TABLE r (id INTEGER PRIMARY KEY, v INTEGER, s TEXT)");
  ok("CREATE TABLE wide (id INTEGER PRIMARY KEY, v INTEGER, s TEXT, extra INTEGER)");
  ok("INSERT INTO l VALUES (1, 1, 'X'), (2, 1, 'y'), (3, 2, 'z'), (4, 3, 'q')");
  ok("INSERT INTO r VALUES (1, 1, 'x'), (2, 2, 'Y'), (3, 2, 'w')");
  // Column v holds 1, 1, 2, 3 on the left and 1, 2, 2 on the right. INTERSECT ALL keeps the
  // smaller count of each value: one 1 and one 2. EXCEPT ALL subtracts counts: 2 - 1 leaves one 1,
  // 1 - 2 leaves no 2, and 3 stays. Plain EXCEPT drops a value with any match on the right,
  // leaving 3. The strings also fix the row order.
  const struct {
    const char* sql;
    const char* expected;
  } cases[] = {
      {"SELECT v FROM l INTERSECT ALL SELECT v FROM r", "Integer(1) \nInteger(2) \n"},
      {"SELECT v FROM l EXCEPT ALL SELECT v FROM r", "Integer(1) \nInteger(3) \n"},
      {"SELECT v FROM l EXCEPT SELECT v FROM r", "Integer(3) \n"},
      {"SELECT v FROM l UNION ALL SELECT v FROM r", "Integer(1) \nInteger(1) \nInteger(2) \nInteger(3) \n"
                                                    "Integer(1) \nInteger(2) \nInteger(2) \n"},
      {"SELECT s FROM l UNION SELECT s FROM r", "Text(\"X\") \nText(\"y\") \nText(\"z\") \nText(\"q\") \nText(\"w\") \n"},
      {"SELECT s AS name, v FROM l INTERSECT SELECT s, v FROM r", "Text(\"X\") Integer(1) \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(q(c.sql), c.expected) << c.sql;
    ASSERT_TRUE(compiled(c.sql)) << c.sql;
    EXPECT_TRUE(compiled(c.sql)->compound_plan()) << c.sql;
  }
  auto names = conn_->query("SELECT s AS name, v FROM l INTERSECT SELECT s, v FROM r");
  ASSERT_TRUE(names);
  // Output names come from the left branch, so its alias wins over the right branch's column name.
  EXPECT_EQ(names->columns, (std::vector<std::string>{"name", "v"}));
  // A commit between two runs re-reads the branches.
  ok("INSERT INTO r VALUES (4, 3, 'q')");
  // Before the insert this query gave 3. The new right row removes it, so rows cached for the
  // right branch would show up here as a leftover 3.
  EXPECT_EQ(q("SELECT v FROM l EXCEPT SELECT v FROM r"), "");
  // Shapes that keep the general path.
  for (const char* sql : {"SELECT * FROM l UNION SELECT * FROM wide", "SELECT v FROM l UNION SELECT v FROM r ORDER BY v",
                          "SELECT v FROM l UNION SELECT v FROM r LIMIT 1", "SELECT v + 1 FROM l UNION SELECT v FROM r"}) {
    (void)q(sql);
    const CompiledSelect* c = compiled(sql);
    EXPECT_TRUE(c == nullptr || !c->compound_plan()) << sql;
  }
  EXPECT_EQ(q("SELECT v FROM l UNION SELECT v FROM r ORDER BY v DESC LIMIT 2"), "Integer(3) \nInteger(2) \n");
}

TEST_F(CompiledShapes, WholeTableReadsAndStreams) {
  seed();
  ok("CREATE TABLE e (id INTEGER PRIMARY KEY, a INTEGER)");
  EXPECT_EQ(q("SELECT * FROM e"), "");
  auto empty = conn_->query("SELECT * FROM e");
  ASSERT_TRUE(empty);
  // The column names must be filled in even when there is no row to derive them from.
  EXPECT_EQ(empty->columns, (std::vector<std::string>{"id", "a"}));

  const char* sql = "SELECT b, a FROM t";
  EXPECT_EQ(q(sql), "Text(\"x\") Integer(10) \nText(\"y\") Integer(20) \nText(\"z\") Integer(30) \n");
  // The pointer is kept across the INSERT below, so the later check shows the same object
  // refreshing its leaf list, not a new plan taking its place.
  CompiledSelect* c = const_cast<CompiledSelect*>(compiled(sql));
  ASSERT_TRUE(c);
  const std::uint64_t first = current_key().commit_generation;
  EXPECT_EQ(c->leaf_list_generation(), first);
  EXPECT_EQ(q(sql), "Text(\"x\") Integer(10) \nText(\"y\") Integer(20) \nText(\"z\") Integer(30) \n");
  ok("INSERT INTO t VALUES (4, 40, 'w')");
  EXPECT_EQ(q(sql), "Text(\"x\") Integer(10) \nText(\"y\") Integer(20) \nText(\"z\") Integer(30) \nText(\"w\") Integer(40) \n");
  EXPECT_EQ(c->leaf_list_generation(), current_key().commit_generation);
  // This guards the check above it: had the commit not moved the generation, a leaf list that was
  // never refreshed would pass too.
  EXPECT_NE(first, current_key().commit_generation);

  // Shapes the whole-table read does not take.
  auto not_handled = [&](const char* text) {
    Statement s = parse(text);
    // The lambda only tries to build the plan and never runs the statement; an empty result means
    // the shape was declined.
    return !build_cached_select_plan(conn_->session().schema(), s);
  };
  ok("CREATE VIEW tv AS SELECT * FROM t");
  EXPECT_TRUE(not_handled("SELECT * FROM t WHERE a = 1"));
  EXPECT_TRUE(not_handled("SELECT * FROM tv"));
  EXPECT_FALSE(not_handled("SELECT a, id FROM t"));

  // A stream yields the rows in key order, then the end for good.
  Statement stmt = parse("SELECT id, b FROM t");
  // The call takes ownership of the snapshot and returns a variant: either the stream or the
  // snapshot itself. The statement passed here selects id and b, unlike the text c was compiled
  // from, and the column check below expects the names of the passed statement.
  auto opened = c->open_row_stream(conn_->session(), stmt, std::make_unique<txn::ReadTxn>(core_->begin_read()));
  ASSERT_TRUE(opened);
  auto* stream = std::get_if<std::unique_ptr<RowStream>>(&*opened);
  ASSERT_TRUE(stream && *stream);
  EXPECT_EQ((*stream)->columns(), (std::vector<std::string>{"id", "b"}));
  std::string seen;
  for (;;) {
    auto row = (*stream)->next_row();
    // A row has two layers: the outer one fails on a read error, and the inner one is empty at the
    // end of the stream. Testing only one would confuse an error with the end.
    ASSERT_TRUE(row) << row.error().text();
    if (!*row) break;
    seen += std::to_string((**row)[0].as_integer()) + std::string((**row)[1].as_text()) + " ";
  }
  EXPECT_EQ(seen, "1x 2y 3z 4w ");
  auto again = (*stream)->next_row();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // A statement that does not stream hands the snapshot back.
  Statement filtered = parse("SELECT id FROM t WHERE a = 1");
  auto back = c->open_row_stream(conn_->session(), filtered, std::make_unique<txn::ReadTxn>(core_->begin_read()));
  ASSERT_TRUE(back);
  // Getting the snapshot back matters because the caller gave it away: it can still answer the
  // statement by another path from the same state.
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<txn::ReadTxn>>(*back));
}

TEST_F(CompiledShapes, ReadBudgetBelowOneValueStopsTheWholeTableRead) {
  seed();
  Statement stmt = parse("SELECT * FROM t");
  txn::ReadTxn snapshot = core_->begin_read();
  // The budget is attached to the snapshot before the read starts, so the read has to charge it
  // along the way. Running out must end in an error that names the budget, never in a shortened
  // result.
  snapshot.read_budget = std::make_shared<core::ReadBudget>(1, 1 << 20);
  LeafPageCache cache;
  auto r = read_whole_table(snapshot, conn_->session(), stmt, cache);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("budget"), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace quorvel::sql

namespace quorvel::sql {
namespace {

// Expected rows are mostly not written out here. The general path supplies them, so these tests
// check that the two paths agree, including on row order.
class CompiledJoins : public CompiledSelectTest {
 protected:
  // The same statement through the general path (scripts never compile).
  std::string general(std::string_view sql) {
    // The text is built in the same format as q_on, which is what makes the two strings
    // comparable. Only the first statement's result is read, so pass a single query.
    auto r = conn_->execute_script(sql);
    if (r.error) return "error: " + r.error->text();
    std::string s;
    for (const auto& row : r.results.at(0).query().rows) {
      for (const Value& v : row) s += v.debug() + " ";
      s += "\n";
    }
    return s;
  }
  // The general side gets its parameters as literals in the text, since a script takes none. The
  // join_plan() check is what gives the comparison its worth: without it, a query that fell back
  // would be compared with itself. Rows are compared in order even where the query has no ORDER
  // BY.
  void same(std::string_view sql, std::vector<Value> params = {}) {
    EXPECT_EQ(q(sql, params), general(substitute(sql, params))) << sql;
    const CompiledSelect* c = compiled(sql);
    ASSERT_TRUE(c) << sql;
    EXPECT_TRUE(c->join_plan()) << sql;
  }
  static std::string substitute(std::string_view sql, const std::vector<Value>& params) {
    std::string s(sql);
    // Numbers are replaced from the highest down. Starting with $1 would also hit the front of $10
    // and turn it into the first value followed by a 0. Values are written with as_integer(), so
    // this helper is for integer parameters only.
    for (std::size_t i = params.size(); i-- > 0;) {
      const std::string mark = "$" + std::to_string(i + 1);
      for (std::size_t at = s.find(mark); at != std::string::npos; at = s.find(mark))
        s.replace(at, mark.size(), std::to_string(params[i].as_integer()));
    }
    return s;
  }
};

TEST_F(CompiledJoins, JoinPlansAgreeWithTheGeneralPath) {
  ok("CREATE TABLE a (id INTEGER PRIMARY KEY, k INTEGER, s TEXT)");
  ok("CREATE TABLE b (id INTEGER PRIMARY KEY, a_id INTEGER, y INTEGER)");
  ok("CREATE TABLE c (id INTEGER PRIMARY KEY, tag TEXT)");
  ok("INSERT INTO a VALUES (1, 10, 'p'), (2, NULL, 'q'), (7, 30, 'r'), (8, 10, 's')");
  ok("INSERT INTO b VALUES (1, 7, 1), (2, 7, -1), (3, 1, 5), (4, 99, 2), (5, NULL, 3)");
  ok("INSERT INTO c VALUES (10, 'ten'), (30, 'thirty'), (40, 'forty')");
  same("SELECT * FROM a JOIN b ON a.id = b.a_id WHERE a.id = 7");
  same("SELECT a.s, b.y FROM a JOIN b ON a.id = b.a_id WHERE a.id = $1", {Value::integer(7)});
  // No row of a has id 3, so the driving side is empty and both paths must return nothing.
  same("SELECT a.s, b.y FROM a JOIN b ON a.id = b.a_id WHERE a.id = $1", {Value::integer(3)});
  same("SELECT a.s, c.tag FROM a LEFT JOIN c ON a.k = c.id ORDER BY a.id");
  same("SELECT a.s, c.tag FROM a RIGHT JOIN c ON a.k = c.id");
  same("SELECT a.id, b.id FROM a FULL JOIN b ON a.id = b.a_id");
  same("SELECT a.id, b.y FROM a JOIN b ON a.id = b.a_id AND b.y > 0 ORDER BY b.y");
  same("SELECT a.s, b.y, c.tag FROM a JOIN b ON a.id = b.a_id LEFT JOIN c ON a.k = c.id ORDER BY b.id");
  // A join without a key pairs each of the 4 rows of a with each of the 5 rows of b. The count is
  // 20, and the sum of y, which is 10 over b, is taken four times to give 40.
  same("SELECT COUNT(*), SUM(b.y) FROM a CROSS JOIN b");
  // A commit to a joined table is seen by the next run.
  const char* sql = "SELECT a.s, c.tag FROM a JOIN c ON a.k = c.id ORDER BY a.id";
  EXPECT_EQ(q(sql), "Text(\"p\") Text(\"ten\") \nText(\"r\") Text(\"thirty\") \nText(\"s\") Text(\"ten\") \n");
  ok("UPDATE c SET tag = 'TEN' WHERE id = 10");
  // One updated row of c appears twice, because rows 1 and 8 of a share the key 10. Row 2 has a
  // NULL key and never joins.
  EXPECT_EQ(q(sql), "Text(\"p\") Text(\"TEN\") \nText(\"r\") Text(\"thirty\") \nText(\"s\") Text(\"TEN\") \n");
  // A TEXT key among INTEGER keys.
  ok("INSERT INTO c VALUES (50, 'fifty')");
  ok("UPDATE a SET k = 50 WHERE id = 2");
  same("SELECT a.id, c.tag FROM a JOIN c ON a.k = c.id ORDER BY a.id");
  // Joins with derived tables keep the general path.
  (void)q("SELECT * FROM a JOIN (SELECT id FROM c) d ON a.k = d.id");
  const CompiledSelect* derived = compiled("SELECT * FROM a JOIN (SELECT id FROM c) d ON a.k = d.id");
  // Either no compiled object or one without a join plan will do; the point is that no join plan
  // is built over a derived table.
  EXPECT_TRUE(derived == nullptr || !derived->join_plan());
}

TEST_F(CompiledJoins, IntegerKeyMapsAgreeWithTheGeneralPath) {
  ok("CREATE TABLE a (id INTEGER PRIMARY KEY, k INTEGER, s TEXT COLLATE NOCASE)");
  ok("CREATE TABLE b (id INTEGER PRIMARY KEY, a_id INTEGER, y INTEGER, s TEXT)");
  ok("CREATE TABLE c (id INTEGER PRIMARY KEY, tag TEXT)");
  // Ties under one key, NULL keys on both sides, rows without a match.
  ok("INSERT INTO a VALUES (1, 10, 'P'), (2, NULL, 'q'), (7, 30, 'r'), (8, 10, 's'), (9, 77, 'T')");
  ok("INSERT INTO b VALUES (1, 7, 1, 'p'), (2, 7, -1, 'Q'), (3, 1, 5, 't'), (4, 99, 2, NULL), (5, NULL, 3, 's'),"
     " (6, 8, 4, 'r'), (7, 7, 0, 'x')");
  ok("INSERT INTO c VALUES (10, 'ten'), (30, 'thirty'), (40, 'forty'), (1, 'one')");
  const char* cases[] = {
      "SELECT * FROM a JOIN b ON a.id = b.a_id",
      "SELECT a.s, b.y FROM a JOIN b ON b.a_id = a.id WHERE a.id = 7",
      "SELECT a.s, b.y FROM a JOIN b ON a.id = b.a_id WHERE a.id = 7 AND b.y > 0",
      "SELECT a.id, b.id FROM a LEFT JOIN b ON a.id = b.a_id",
      "SELECT a.id, b.id FROM a RIGHT JOIN b ON a.id = b.a_id",
      "SELECT a.id, b.id, b.y FROM a FULL JOIN b ON a.id = b.a_id",
      "SELECT * FROM a FULL JOIN c ON a.k = c.id",
      "SELECT a.id, b.id, c.tag FROM a JOIN b ON a.id = b.a_id LEFT JOIN c ON b.y = c.id",
      "SELECT c.tag, COUNT(*) FROM a JOIN c ON a.k = c.id GROUP BY c.tag ORDER BY c.tag",
      // Text keys compared under the left column's collation take the general path.
      "SELECT a.id, b.id FROM a JOIN b ON a.s = b.s",
      "SELECT a.id, b.id FROM a JOIN b ON a.id = b.a_id AND b.y > 0",
  };
  for (const char* sql : cases) {
    same(sql);
    same(sql);  // the second run reads the joined tables from the cache
  }
  same("SELECT a.s, b.y FROM a JOIN b ON a.id = b.a_id WHERE a.id = $1", {Value::integer(8)});

  // The cached inputs hold a map per single-key step, tied right rows listed
  // in table order.
  const char* sql = "SELECT a.id, b.id, c.tag FROM a JOIN b ON a.id = b.a_id JOIN c ON a.k = c.id";
  same(sql);
  const CompiledSelect* compiled_join = compiled(sql);
  ASSERT_TRUE(compiled_join && compiled_join->join_plan());
  Statement st = parse(sql);
  // This reference points into st, so the parsed statement has to stay alive until the plan has
  // run.
  const SelectStmt& select = *std::get<0>(st.get_if<Statement::Select>()->query->body.node);
  // A cache owned by the test is used because its inputs can be examined afterwards. The snapshot
  // below closes first, and the inputs are then read from the cache alone.
  JoinInputCache cache;
  {
    txn::ReadTxn snapshot = core_->begin_read();
    ASSERT_TRUE(execute_join_plan(snapshot, *compiled_join->join_plan(), cache, select, {}));
  }
  ASSERT_TRUE(cache.inputs);
  // There is one slot per join step, in join order, so two joins give two slots.
  ASSERT_EQ(cache.inputs->integer_maps.size(), 2u);
  EXPECT_TRUE(cache.inputs->integer_maps[0] && cache.inputs->integer_maps[1]);
  // Positions are zero-based places in table b, not its ids: the rows with a_id 7 have ids 1, 2
  // and 7, and so sit at 0, 1 and 6. Keeping them in table order is what lets tied rows come out
  // as the general path gives them.
  const auto tied = cache.inputs->integer_maps[0]->at(7).positions();
  EXPECT_EQ(std::vector<std::uint64_t>(tied.begin(), tied.end()), (std::vector<std::uint64_t>{0, 1, 6}));
  // A REAL right key gives no map; TEXT left keys over an INTEGER map
  // leave it for the general path.
  ok("CREATE TABLE r (id INTEGER PRIMARY KEY, v REAL)");
  // The values cover a real equal to an integer key (7.0 and 8), one between two keys (7.5) and a
  // NULL. Truncating 7.5 to an integer key would add a false match for a.id 7.
  ok("INSERT INTO r VALUES (1, 7.0), (2, 7.5), (3, NULL), (4, 8)");
  ok("INSERT INTO c VALUES (50, '10')");
  same("SELECT a.id, r.id FROM a LEFT JOIN r ON a.id = r.v");
  same("SELECT c.id, a.id FROM c JOIN a ON c.tag = a.k");
  same("SELECT c.id, a.id FROM c RIGHT JOIN a ON c.tag = a.k");
  // A schema change rebuilds the plan and its inputs.
  ok("ALTER TABLE c ADD COLUMN extra INTEGER");
  ok("UPDATE a SET k = NULL WHERE id = 8");
  // Row 8 of a has lost its key, so its former match with 'ten' must disappear. Old inputs kept
  // past the ALTER would still return it.
  same(sql);
}

}  // namespace
}  // namespace quorvel::sql

namespace quorvel::sql {
namespace {

// Deriving from CompiledJoins brings in general(), which gives the expected rows for the index
// walks as well.
class CompiledCovering : public CompiledJoins {
 protected:
  // The index a compiled statement's current access path would answer from
  // alone (empty when it reads table rows).
  std::string covering_index_of(std::string_view sql, std::vector<Value> params = {}) {
    // The path is planned afresh with the given parameters instead of being recorded from a run,
    // so the statement must have been run once to be in the cache. "no plan" is kept apart from
    // "", which means a plan that reads table rows.
    const CompiledSelect* c = compiled(sql);
    if (c == nullptr || !c->scan_plan()) return "no plan";
    const TableScanPlan& plan = *c->scan_plan();
    AccessPath path = plan_access_path(plan.table(), &plan.where(), true, params);
    // Any path other than an index scan counts as not covered.
    const auto* ix = path.get_if<AccessPath::IndexScan>();
    if (ix == nullptr) return "";
    const CoveringIndex* covering = find_covering_index(plan, *ix);
    return covering ? covering->name : "";
  }
};

TEST_F(CompiledCovering, IndexWalksAgreeWithTheGeneralPath) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c INTEGER, n TEXT COLLATE NOCASE)");
  ok("CREATE INDEX t_a ON t (a)");
  ok("CREATE INDEX t_cb ON t (c, b)");
  ok("CREATE UNIQUE INDEX t_u ON t (b)");
  ok("CREATE INDEX t_n ON t (n)");
  ok("CREATE INDEX t_p ON t (c) WHERE a > 0");
  ok("INSERT INTO t VALUES (1, 7, 'x', 1, 'Ab'), (2, 7, 'y', 1, 'aB'), (3, NULL, NULL, 2, 'ab'),"
     " (4, 9, 'w', NULL, NULL), (5, 6, NULL, 2, 'B')");
  // A TEXT key part with a zero byte inside is skipped whole.
  const std::vector<Value> zero_byte{Value::text(std::string("z\0q", 3))};
  // The value goes in as a parameter built with an explicit length of 3; as a plain C string it
  // would end at the zero byte.
  ASSERT_TRUE(conn_->execute("INSERT INTO t VALUES (6, 7, $1, 2, 'c')", zero_byte));
  struct Case {
    const char* sql;
    const char* index;  // the covering index, empty when table rows are read
  };
  // For c = 2 the t_cb index holds rows 3 and 5 with a NULL b, then row 6 with the zero byte. The
  // query for id and c must step over each b to reach the primary key; stopping at the inner zero
  // byte would misread the id of row 6. With b > 'a' only row 6 is left.
  const Case cases[] = {
      // Ties under one key come back in primary-key order; NULL keys never match.
      {"SELECT a FROM t WHERE a > 6", "t_a"},
      {"SELECT id, a FROM t WHERE a >= 7 AND a < 9", "t_a"},
      {"SELECT id FROM t WHERE a = 7 AND id <> 2", "t_a"},
      {"SELECT a * 2 FROM t WHERE a > 6 AND id % 2", "t_a"},
      // A needed column outside the index and the primary key reads the table.
      {"SELECT a, b FROM t WHERE a > 6", ""},
      // A composite index: the skipped leading or trailing part is passed over.
      {"SELECT b FROM t WHERE c = 2 AND b > 'a'", "t_cb"},
      {"SELECT id, c FROM t WHERE c = 2", "t_cb"},
      // A unique index: the primary key is kept in the entry's value, or in
      // the key of an entry with a NULL part.
      {"SELECT id, b FROM t WHERE b > 'w'", "t_u"},
      {"SELECT id, b FROM t WHERE b IS NULL OR b > 'x'", ""},
      // A collated key part stores folded text, so it cannot give the value
      // back, neither to the output nor to the WHERE.
      {"SELECT n FROM t WHERE n = 'ab'", ""},
      {"SELECT id FROM t WHERE n = 'ab'", ""},
      // A partial index never covers.
      {"SELECT c FROM t WHERE c = 2 AND a > 0", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(q(c.sql), general(c.sql)) << c.sql;
    // The path check follows the run because it needs the compiled object that q left in the
    // statement cache. Equal rows alone would not show whether the index or the table supplied
    // them.
    EXPECT_EQ(covering_index_of(c.sql), c.index) << c.sql;
  }
  // Parameters choose the path per execution.
  const char* param = "SELECT id FROM t WHERE a = $1";
  EXPECT_EQ(q(param, {Value::integer(7)}), general("SELECT id FROM t WHERE a = 7"));
  EXPECT_EQ(q(param, {Value::integer(6)}), "Integer(5) \n");
  EXPECT_EQ(covering_index_of(param, {Value::integer(7)}), "t_a");
  // A commit is seen by the next walk.
  ok("INSERT INTO t VALUES (7, 8, 'v', 3, 'd')");
  // Key 8 did not exist before the insert, so index pages remembered from the earlier walks would
  // return no row here.
  EXPECT_EQ(q(param, {Value::integer(8)}), "Integer(7) \n");
}

}  // namespace
}  // namespace quorvel::sql
