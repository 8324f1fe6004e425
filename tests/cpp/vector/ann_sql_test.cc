// ANN top-k through SQL: agreement with the exact path, tail rows and
// freshness, persisted segments (reload, corruption, staleness) and the
// persistence refusals.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crypto/blake3.h"
#include "database/builder.h"
#include "database/database.h"
#include "sql/engine/engine.h"
#include "sql/session/connection.h"
#include "sql/session/read_budget_scope.h"
#include "sql/values/key_encoding.h"
#include "txn/write_txn.h"
#include "vector/ann_envelope.h"
#include "vector/ann_persist.h"
#include "vector/ann_sql.h"
#include "vector/ann_topk_exec.h"
#include "vector/le_bytes.h"
#include "vector/register.h"

namespace quorvel::vector {
namespace {

class AnnSql : public ::testing::Test {
 protected:
  AnnSql() {
    sql::register_sql_engine();
    register_vector_support();
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-ann-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    database::DatabaseBuilder b(dir_ + "/db.qv");
    b.argon2_profile = database::Argon2Profile::Iot;
    b.audit.enabled = false;
    b.passphrase("ann tests");
    auto core = std::move(b).create();
    EXPECT_TRUE(core) << (core ? "" : core.error().text());
    core_ = *core;
    connect();
  }
  ~AnnSql() override {
    conn_.reset();
    core_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void connect() {
    auto c = sql::Connection::open(core_);
    ASSERT_TRUE(c) << c.error().text();
    conn_ = std::move(*c);
  }
  void reopen() {
    conn_.reset();
    core_.reset();
    database::DatabaseBuilder b(dir_ + "/db.qv");
    b.argon2_profile = database::Argon2Profile::Iot;
    b.audit.enabled = false;
    b.passphrase("ann tests");
    auto core = std::move(b).open();
    ASSERT_TRUE(core) << core.error().text();
    core_ = *core;
    connect();
  }
  void ok(std::string_view sql, std::span<const sql::Value> params = {}) {
    auto r = conn_->execute(sql, params);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().text();
  }
  // A vector from "[a, b]" text whose elements may be nan, inf or -inf. SQL
  // text refuses such vectors; they are bound as parameters and stand for
  // rows stored before that rule.
  static sql::Value vec(std::string_view text) {
    std::vector<float> out;
    std::string body(text.substr(1, text.size() - 2));
    for (std::size_t at = 0; at <= body.size();) {
      std::size_t comma = body.find(',', at);
      if (comma == std::string::npos) comma = body.size();
      out.push_back(std::strtof(body.substr(at, comma - at).c_str(), nullptr));
      at = comma + 1;
    }
    return sql::Value::vector(out);
  }
  std::string rows(std::string_view sql) {
    auto r = conn_->query(sql, {});
    if (!r) return "error: " + r.error().text();
    std::string s;
    for (const auto& row : r->rows) {
      std::vector<std::string> parts;
      for (const sql::Value& v : row) parts.push_back(v.debug());
      s += fmt::format("{}\n", fmt::join(parts, " "));
    }
    return s;
  }
  AnnCacheEntryPtr cached(const std::string& key) {
    return std::static_pointer_cast<const AnnCacheEntry>(core_->ann_cache().get(key));
  }
  // Two tables with the same rows; only `t` has the ANN index.
  void make_tables(const char* metric, int count) {
    for (const char* name : {"t", "plain"}) {
      ok(fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY, e VECTOR(2), tag TEXT COLLATE NOCASE)", name));
      std::string sql = fmt::format("INSERT INTO {} VALUES ", name);
      for (int i = 1; i <= count; ++i) {
        if (i > 1) sql += ", ";
        if (i % 7 == 0)
          sql += fmt::format("({}, NULL, 'a')", i);
        else if (i % 11 == 0)
          sql += fmt::format("({}, CAST('[0, 0]' AS VECTOR(2)), 'b')", i);
        else  // small integers: many exact ties
          sql += fmt::format("({}, CAST('[{}, {}]' AS VECTOR(2)), '{}')", i, (i * 5) % 9 - 4, (i * 3) % 7 - 3,
                             i % 3 == 0 ? "A" : "b");
      }
      ok(sql);
    }
    ok(fmt::format("CREATE INDEX ti ON t USING ann (e) WITH (metric = '{}', filters = 'tag')", metric));
  }
  // The two tables anew, with no cached index.
  void remake_tables(const char* metric, int count) {
    ok("DROP TABLE IF EXISTS t");
    ok("DROP TABLE IF EXISTS plain");
    core_->ann_cache().clear();
    make_tables(metric, count);
  }
  // The answer through the index is the exact answer, the rows without a
  // distance to the query (`dist`) included where the order puts them.
  void expect_agreement(const std::string& tail, const std::string& /*dist*/) {
    const std::string a = rows(fmt::format("SELECT id, {} FROM {} {}", column_, table_, tail));
    const std::string b = rows(fmt::format("SELECT id, {} FROM plain {}", column_, tail));
    EXPECT_EQ(a, b) << tail;
    EXPECT_EQ(a.find("error"), std::string::npos) << a;
  }
  // The same with the ORDER BY expression as the distance.
  void expect_agreement(const std::string& tail) {
    const std::size_t from = tail.find("ORDER BY ") + 9;
    expect_agreement(tail, tail.substr(from, tail.find(" LIMIT") - from));
  }

  std::string table_ = "t";  // the indexed copy of `plain` that expect_agreement reads
  std::string column_ = "tag";
  std::string dir_;
  std::shared_ptr<database::DatabaseCore> core_;
  std::unique_ptr<sql::Connection> conn_;
};

// Each metric with its distance operator and the key of its cached index on t.e.
const struct {
  const char* metric;
  const char* op;
  const char* key;
} kMetrics[] = {{"l2", "<->", "ann:t:1:l2"}, {"cosine", "<=>", "ann:t:1:cosine"},
                {"inner_product", "<#>", "ann:t:1:inner"}};

TEST_F(AnnSql, AgreesWithTheExactPath) {
  for (const auto& m : kMetrics) {
    SCOPED_TRACE(m.metric);
    remake_tables(m.metric, 60);
    const std::string q = fmt::format("e {} CAST('[1, -2]' AS VECTOR(2))", m.op);
    for (const std::string& tail :
         {fmt::format("ORDER BY {} LIMIT 5", q), fmt::format("ORDER BY {} LIMIT 7 OFFSET 20", q),
          // Past the indexed rows: the NULL distances (NULL and zero-norm vectors) too.
          fmt::format("ORDER BY {} LIMIT 100", q), fmt::format("ORDER BY {} LIMIT 5 OFFSET 100", q),
          fmt::format("WHERE tag = 'a' ORDER BY {} LIMIT 6", q),
          fmt::format("WHERE tag IN ('B', 'zz') AND id > 20 ORDER BY {} LIMIT 9", q),
          fmt::format("WHERE tag = 'zz' ORDER BY {} LIMIT 3", q)})
      expect_agreement(tail);
    // The vector on the right is no ANN shape: the exact path answers both.
    expect_agreement(fmt::format("ORDER BY CAST('[1, -2]' AS VECTOR(2)) {} e LIMIT 4", m.op), "");
    auto entry = cached(m.key);
    ASSERT_TRUE(entry) << "the ANN path answered";
    EXPECT_EQ(entry->source, AnnCacheEntry::Source::Built);
    EXPECT_FALSE(entry->refusal);
  }
}

// A SELECT item that is the ORDER BY distance itself shows the distance the
// row was ranked by; the exact path computes it from the row. Both give the
// same values to the bit under the same column names, and other distances
// in the list (another metric, operands swapped, arithmetic on it) are
// computed as always.
TEST_F(AnnSql, SelectedDistancesAreTheExactPathsToTheBit) {
  const sql::Value query[] = {sql::Value::vector(std::vector<float>{0.7f, -1.9f})};
  for (const auto& m : kMetrics) {
    SCOPED_TRACE(m.metric);
    remake_tables(m.metric, 60);
    const std::string d = fmt::format("e {} $1", m.op);
    const std::string list = fmt::format("id, {0}, tag, {0} AS dist, e <-> $1, $1 {1} e, ({0}) + 0", d, m.op);
    for (const char* filter : {"", "tag = 'b'"}) {
      SCOPED_TRACE(filter);
      const std::string where = *filter ? fmt::format("WHERE {} ", filter) : "";
      const std::string indexed = fmt::format("SELECT {} FROM t {}ORDER BY {} LIMIT 30", list, where, d);
      const std::string exact = fmt::format("SELECT {} FROM plain {}ORDER BY {} LIMIT 30", list, where, d);
      auto plan = conn_->query("EXPLAIN " + indexed, query);
      ASSERT_TRUE(plan) << plan.error().text();
      ASSERT_TRUE(plan->rows[0][0].debug().starts_with("Text(\"ANN TOP-K")) << plan->rows[0][0].debug();
      auto a = conn_->query(indexed, query);
      auto b = conn_->query(exact, query);
      ASSERT_TRUE(a) << a.error().text();
      ASSERT_TRUE(b) << b.error().text();
      EXPECT_EQ(a->columns, b->columns);
      ASSERT_EQ(a->rows.size(), b->rows.size());
      ASSERT_EQ(a->rows.size(), 30u);
      for (std::size_t r = 0; r < a->rows.size(); ++r) {
        for (std::size_t c = 0; c < a->columns.size(); ++c) {
          const sql::Value& x = a->rows[r][c];
          const sql::Value& y = b->rows[r][c];
          if (x.is(sql::ValueKind::Real) && y.is(sql::ValueKind::Real)) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(x.as_real()), std::bit_cast<std::uint64_t>(y.as_real()))
                << "row " << r << " column " << a->columns[c];
          } else {
            EXPECT_EQ(x.debug(), y.debug()) << "row " << r << " column " << a->columns[c];
          }
        }
      }
    }
  }
}

// Rows stored before their table had the vector column hold no vector
// bytes: they rank by the column's default, as on the exact path, beside
// rows whose stored vectors are read in place.
TEST_F(AnnSql, RowsOlderThanTheVectorColumnRankByItsDefault) {
  for (const char* name : {"t", "plain"}) {
    ok(fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY, tag TEXT)", name));
    for (int i = 1; i <= 40; ++i) ok(fmt::format("INSERT INTO {} VALUES ({}, '{}')", name, i, i % 2 ? "a" : "b"));
    ok(fmt::format("ALTER TABLE {} ADD COLUMN e VECTOR(2) DEFAULT CAST('[1, 2]' AS VECTOR(2))", name));
    for (int i = 41; i <= 60; ++i)
      ok(fmt::format("INSERT INTO {} VALUES ({}, 'a', CAST('[{}, {}]' AS VECTOR(2)))", name, i, i % 5, i % 3 - 1));
  }
  ok("CREATE INDEX ti ON t USING ann (e) WITH (metric = 'l2', filters = 'tag')");
  const std::string tail = "WHERE tag = 'a' ORDER BY e <-> CAST('[0, 1]' AS VECTOR(2)) LIMIT 30";
  EXPECT_TRUE(rows("EXPLAIN SELECT id FROM t " + tail).starts_with("Text(\"ANN TOP-K"));
  for (const char* columns : {"tag", "e", "e <-> CAST('[0, 1]' AS VECTOR(2))"}) {
    column_ = columns;
    expect_agreement(tail);
  }
}

// A distance ordering narrowed by equalities or IN lists on the index's
// filter columns runs through the index even where a B-tree index covers
// those columns; any other WHERE runs exactly. Either way the rows are the
// exact answer's (over the rows that have a distance).
TEST_F(AnnSql, FilteredShapeSelection) {
  for (const char* name : {"a", "plain"}) {
    ok(fmt::format("CREATE TABLE {} (id BIGINT PRIMARY KEY, region_id BIGINT, kind TEXT, note TEXT, "
                   "embedding VECTOR(3))",
                   name));
    std::string sql = fmt::format("INSERT INTO {} VALUES ", name);
    for (int i = 1; i <= 300; ++i) {
      sql += fmt::format("{}({}, {}, '{}', '{}', ", i > 1 ? ", " : "", i, i % 4, i % 3 == 0 ? "x" : "y",
                         i % 5 == 0 ? "xa" : "b");
      sql += i % 13 == 0 ? "NULL)"
                         : fmt::format("CAST('[{}, {}, {}]' AS VECTOR(3)))", (i * 7) % 11 - 5, (i * 3) % 13 - 6,
                                       (i * 5) % 7 - 3);
    }
    ok(sql);
  }
  ok("CREATE INDEX a_ann ON a USING ann (embedding) WITH (metric = 'cosine', filters = 'region_id,kind')");
  ok("CREATE INDEX a_ri ON a (region_id, id)");
  table_ = "a";
  column_ = "kind";
  const std::string order = "ORDER BY embedding <=> CAST('[1, 0, 0]' AS VECTOR(3))";
  const struct {
    std::string tail;
    const char* plan;  // the start of the first EXPLAIN line
  } cases[] = {
      {"WHERE region_id = 1 " + order + " LIMIT 10", "ANN TOP-K (approximate index) over SEARCH TABLE a USING INDEX a_ri"},
      {order + " LIMIT 12 OFFSET 3", "ANN TOP-K (approximate index) over SCAN TABLE a"},
      {"WHERE region_id IN (1, 2) AND kind = 'x' " + order + " LIMIT 8", "ANN TOP-K"},
      {"WHERE kind = 'y' AND region_id IN (0, 2.5, 2.0) " + order + " LIMIT 200", "ANN TOP-K"},
      // Conjuncts besides the filters are tested on the index's hits.
      {"WHERE region_id = 3 AND note LIKE 'x%' " + order + " LIMIT 5", "ANN TOP-K"},
      {"WHERE region_id = 3 AND id > 100 " + order + " LIMIT 5", "ANN TOP-K"},
      // Nothing the index can narrow: the exact operator, or the B-tree
      // index's rows sorted.
      {"WHERE note LIKE 'x%' " + order + " LIMIT 5", "VECTOR TOP-K (exact, streaming) over SCAN TABLE a"},
      {"WHERE region_id = NULL " + order + " LIMIT 5", "VECTOR TOP-K"},
      {"WHERE region_id > 1 " + order + " LIMIT 5", "SEARCH TABLE a USING INDEX a_ri (region_id > ?)"},
      {"WHERE region_id <> 1 " + order + " LIMIT 5", "VECTOR TOP-K"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    const std::string plan = rows("EXPLAIN SELECT id FROM a " + c.tail);
    EXPECT_TRUE(plan.starts_with(fmt::format("Text(\"{}", c.plan))) << plan;
    const std::string got = rows("SELECT id, kind FROM a " + c.tail);
    EXPECT_EQ(got.find("error"), std::string::npos) << got;
    if (std::string_view(c.plan).starts_with("ANN")) {
      expect_agreement(c.tail);
    } else {
      // Exact: the first rows of the whole order, NULL distances first.
      const std::string whole = rows("SELECT id, kind FROM a " + c.tail.substr(0, c.tail.find(" LIMIT")));
      EXPECT_TRUE(whole.starts_with(got)) << got << " vs " << whole;
    }
  }
  ASSERT_TRUE(cached("ann:a:4:cosine")) << "the ANN path answered";
  // The query vector must have the column's dimension, index or not; the error names the column.
  for (const char* name : {"a", "plain"})
    EXPECT_EQ(rows(fmt::format("SELECT id FROM {} ORDER BY embedding <-> CAST('[1, 0, 0, 0]' AS VECTOR(4)) LIMIT 3",
                               name)),
              fmt::format("error: invalid value: ANN query vector dim 4 does not match column dim 3 (column {}.embedding)",
                          name));
}

// A large LIMIT reads its hits over many leaves, in key order: rows with
// values on overflow pages, projections of some columns or all of them, and
// a residual over a column the projection leaves out all come out as on the
// exact path.
TEST_F(AnnSql, LargeLimitReadsHitsAcrossLeaves) {
  for (const char* name : {"w", "plain"}) {
    ok(fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY, tag TEXT, pad TEXT, e VECTOR(2))", name));
    for (int lo = 1; lo <= 3000; lo += 500) {
      std::string sql = fmt::format("INSERT INTO {} VALUES ", name);
      for (int i = lo; i < lo + 500; ++i) {
        // Every 97th pad is longer than a page.
        const std::string pad(i % 97 == 0 ? 9000 : 150, static_cast<char>('a' + i % 26));
        sql += fmt::format("{}({}, '{}', '{}', CAST('[{}, {}]' AS VECTOR(2)))", i > lo ? ", " : "", i,
                           i % 3 == 0 ? "x" : "y", pad, (i * 37) % 101 - 50, (i * 11) % 89 - 44);
      }
      ok(sql);
    }
  }
  ok("CREATE INDEX w_ann ON w USING ann (e) WITH (metric = 'l2', filters = 'tag')");
  table_ = "w";
  const std::string order = "ORDER BY e <-> CAST('[3, -7]' AS VECTOR(2))";
  for (const char* columns : {"tag", "pad", "e"}) {
    column_ = columns;
    for (const std::string& tail :
         {"WHERE tag = 'y' " + order + " LIMIT 1500", "WHERE tag IN ('x', 'y') " + order + " LIMIT 2500 OFFSET 100",
          "WHERE tag = 'x' AND pad LIKE 'c%' " + order + " LIMIT 400", "WHERE tag = 'x' " + order + " LIMIT 5000"}) {
      SCOPED_TRACE(tail);
      EXPECT_TRUE(rows("EXPLAIN SELECT id FROM w " + tail).starts_with("Text(\"ANN TOP-K"));
      expect_agreement(tail);
    }
  }
  const std::string all = "WHERE tag = 'y' " + order + " LIMIT 1200";
  EXPECT_EQ(rows("SELECT * FROM w " + all), rows("SELECT * FROM plain " + all));
  ASSERT_TRUE(cached("ann:w:3:l2")) << "the ANN path answered";
}

// Few distinct vectors: the needed-th hit ties with hundreds of rows, so the
// search widens round after round, reusing the rows it read before; a
// residual that refuses many hits moves the answer past the earlier
// rounds' boundary. Rows and order stay the exact path's (ties by id).
TEST_F(AnnSql, TiesAtTheBoundaryWidenTheSearchAsOnTheExactPath) {
  for (const char* name : {"u", "plain"}) {
    ok(fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY, tag TEXT, e VECTOR(2))", name));
    std::string sql = fmt::format("INSERT INTO {} VALUES ", name);
    for (int i = 1; i <= 3000; ++i)
      sql += fmt::format("{}({}, '{}', CAST('[{}, {}]' AS VECTOR(2)))", i > 1 ? ", " : "", (i * 7919) % 3001, i % 4 == 0 ? "x" : "y",
                         i % 5, (i % 3) - 1);
    ok(sql);
  }
  table_ = "u";
  for (const auto& m : kMetrics) {
    SCOPED_TRACE(m.metric);
    ok("DROP INDEX IF EXISTS u_ann");
    core_->ann_cache().clear();
    ok(fmt::format("CREATE INDEX u_ann ON u USING ann (e) WITH (metric = '{}', filters = 'tag')", m.metric));
    const std::string order = fmt::format("ORDER BY e {} CAST('[2, 1]' AS VECTOR(2))", m.op);
    for (const std::string& tail :
         {order + " LIMIT 100", order + " LIMIT 700 OFFSET 30", "WHERE tag = 'y' " + order + " LIMIT 1000",
          "WHERE tag IN ('x', 'y') AND id % 7 <> 0 AND id > 900 " + order + " LIMIT 600"}) {
      SCOPED_TRACE(tail);
      EXPECT_TRUE(rows("EXPLAIN SELECT id FROM u " + tail).starts_with("Text(\"ANN TOP-K"));
      expect_agreement(tail);
    }
  }
}

// The same over rows spread across many leaves, some with values longer
// than a page and some deleted after the index was built: each wider round
// meets the leaves the earlier rounds read (kept for it) and new ones, and
// the answer stays the exact path's.
TEST_F(AnnSql, TiesAcrossManyLeavesReadTheirRowsOnceAcrossRounds) {
  table_ = "v";
  column_ = "pad";
  for (const auto& m : kMetrics) {
    SCOPED_TRACE(m.metric);
    core_->ann_cache().clear();
    for (const char* name : {"v", "plain"}) {
      ok(fmt::format("DROP TABLE IF EXISTS {}", name));
      ok(fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY, tag TEXT, pad TEXT, e VECTOR(2))", name));
      for (int lo = 1; lo <= 2400; lo += 600) {
        std::string sql = fmt::format("INSERT INTO {} VALUES ", name);
        for (int i = lo; i < lo + 600; ++i) {
          const std::string pad(i % 211 == 0 ? 9000 : 300, static_cast<char>('a' + i % 26));
          const std::string e = i % 17 == 0 ? "[0, 0]" : fmt::format("[{}, {}]", i % 3, (i % 2) - 1);
          sql += fmt::format("{}({}, '{}', '{}', CAST('{}' AS VECTOR(2)))", i > lo ? ", " : "", i,
                             i % 4 == 0 ? "x" : "y", pad, e);
        }
        ok(sql);
      }
    }
    ok(fmt::format("CREATE INDEX v_ann ON v USING ann (e) WITH (metric = '{}', filters = 'tag')", m.metric));
    const std::string order = fmt::format("ORDER BY e {} CAST('[1, -1]' AS VECTOR(2))", m.op);
    ASSERT_FALSE(rows("SELECT id FROM v " + order + " LIMIT 1").starts_with("error"));
    for (const char* name : {"v", "plain"}) ok(fmt::format("DELETE FROM {} WHERE id % 13 = 0 AND id < 1200", name));
    for (const std::string& tail : {order + " LIMIT 300", order + " LIMIT 900 OFFSET 50",
                                    "WHERE tag = 'y' AND pad NOT LIKE 'c%' " + order + " LIMIT 1200"}) {
      SCOPED_TRACE(tail);
      EXPECT_TRUE(rows("EXPLAIN SELECT id FROM v " + tail).starts_with("Text(\"ANN TOP-K"));
      expect_agreement(tail);
    }
  }
}

// An index large enough to be searched through its graph answers from the
// first search that holds enough rows: where most rows tie at the cut's
// distance it reads about the answer's rows, not the tie set, and gives the
// same rows every time. Without ties at the cut the answer is the exact one.
TEST_F(AnnSql, GraphSearchedIndexAnswersTiesAtTheCutFromOneSearch) {
  constexpr int kRows = 20480;  // above the size up to which every search scans
  for (const char* name : {"g", "plain"}) {
    ok(fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY, tag TEXT, pad TEXT, e VECTOR(2))", name));
    for (int lo = 1; lo <= kRows; lo += 2048) {
      std::string sql = fmt::format("INSERT INTO {} VALUES ", name);
      for (int i = lo; i < lo + 2048; ++i) {
        // Every tenth row shares one vector; the others lie on a grid, farther out.
        const std::string e = i % 10 == 0 ? "[3, 4]" : fmt::format("[{}, {}]", i % 151 + 10, i / 151 + 10);
        sql += fmt::format("{}({}, '{}', '{}', CAST('{}' AS VECTOR(2)))", i > lo ? ", " : "", i,
                           i % 2 == 0 ? "x" : "y", std::string(200, 'p'), e);
      }
      ok(sql);
    }
  }
  ok("CREATE INDEX g_ann ON g USING ann (e) WITH (metric = 'l2', filters = 'tag')");
  const std::string ties = "SELECT id, e <-> CAST('[0, 0]' AS VECTOR(2)) FROM g ORDER BY e <-> CAST('[0, 0]' AS "
                           "VECTOR(2)) LIMIT 100";
  const std::string first = rows(ties);  // builds the index
  auto entry = cached("ann:g:3:l2");
  ASSERT_TRUE(entry) << "the ANN path answered";
  ASSERT_TRUE(entry->index.engine().is_graph_searched());
  ASSERT_EQ(first.find("error"), std::string::npos) << first;
  auto answer = conn_->query(ties, {});
  ASSERT_TRUE(answer) << answer.error().text();
  std::vector<std::int64_t> ids;
  for (const auto row : answer->rows) {
    EXPECT_EQ(row[1].as_real(), 5.0) << "every answer lies at the tied distance";
    ids.push_back(row[0].as_integer());
  }
  ASSERT_EQ(ids.size(), 100u);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << "ties come out by id";
  {
    // About 230 bytes a row: the tie set (2,048 rows) would take 470 kB.
    sql::ReadBudgetScope scope(std::make_shared<core::ReadBudget>(128 * 1024, 1 << 20));
    EXPECT_EQ(rows(ties), first);
  }

  // Among the grid's rows every distance differs: the exact answer.
  table_ = "g";
  column_ = "tag";
  expect_agreement("ORDER BY e <-> CAST('[40.31, 61.77]' AS VECTOR(2)) LIMIT 50");
  expect_agreement("WHERE tag = 'y' ORDER BY e <-> CAST('[40.31, 61.77]' AS VECTOR(2)) LIMIT 50 OFFSET 7");
}

TEST_F(AnnSql, InfiniteNanAndNullDistancesOrderAsOnTheExactPath) {
  // The index takes finite vectors only; rows appended after its build are
  // ranked from the table, where infinite and NaN elements can occur:
  // infinite distances by id, then NaN distances, as on the exact path.
  // Rows with a NULL vector come first, by id.
  make_tables("l2", 60);
  const std::string q = "e <-> CAST('[1, 1]' AS VECTOR(2))";
  expect_agreement("ORDER BY " + q + " LIMIT 3");
  ASSERT_TRUE(cached("ann:t:1:l2"));
  const char* tail[] = {"[nan, 1]", "[inf, 0]", "NULL", "[0, 0]", "[-inf, 3]", "[2, -1]", "[1, inf]"};
  for (const char* name : {"t", "plain"}) {
    std::string sql = fmt::format("INSERT INTO {} VALUES ", name);
    std::vector<sql::Value> params;
    for (int i = 0; i < 7; ++i) {
      const std::string v = tail[i];
      params.push_back(v == "NULL" ? sql::Value::null() : vec(v));
      sql += fmt::format("{}({}, ${}, 'a')", i > 0 ? ", " : "", 61 + i, i + 1);
    }
    ok(sql, params);
  }
  for (const std::string& t : {"ORDER BY " + q + " LIMIT 100", "ORDER BY " + q + " LIMIT 15 OFFSET 50",
                               "ORDER BY " + q + " LIMIT 2 OFFSET 64"})
    expect_agreement(t);
  const std::string all = rows("SELECT id FROM t ORDER BY " + q + " LIMIT 100");
  // The first rows are the NULL rows 7, 14, ..., 63; the last the infinite
  // distances by id, then the NaN row.
  EXPECT_TRUE(all.starts_with("Integer(7)\nInteger(14)\n")) << all;
  EXPECT_NE(all.find("Integer(63)\n"), std::string::npos) << all;
  EXPECT_TRUE(all.ends_with("Integer(62)\nInteger(65)\nInteger(67)\nInteger(61)\n")) << all;
}

// Vectors the graph cannot hold (infinite, NaN or huge elements) stay out of
// it whether they are in the table when the index is built, appended after
// it or written by an update; they rank where the exact path puts them
// (under inner product, ahead of every finite distance).
TEST_F(AnnSql, VectorsOutsideTheGraphRankAsOnTheExactPath) {
  auto set = [&](int id, const char* text) {
    const sql::Value v[] = {AnnSql::vec(text)};
    for (const char* name : {"t", "plain"}) ok(fmt::format("UPDATE {} SET e = $1 WHERE id = {}", name, id), v);
  };
  for (const auto& m : kMetrics) {
    SCOPED_TRACE(m.metric);
    remake_tables(m.metric, 40);
    // Row 40 is the largest id: it lies above the graph's range.
    for (auto [id, vec] : {std::pair{3, "[nan, 1]"}, {5, "[inf, 0]"}, {8, "[-inf, 3]"}, {9, "[1e30, 1]"}, {40, "[nan, 1]"}})
      set(id, vec);
    const std::string q = fmt::format("e {} CAST('[1, 1]' AS VECTOR(2))", m.op);
    const std::string queries[] = {"ORDER BY " + q + " LIMIT 3", "ORDER BY " + q + " LIMIT 100",
                                   "ORDER BY " + q + " LIMIT 6 OFFSET 30", "WHERE tag = 'b' ORDER BY " + q + " LIMIT 5"};
    for (const std::string& tail : queries) expect_agreement(tail);
    auto entry = cached(m.key);
    ASSERT_TRUE(entry) << "the ANN path answered";
    EXPECT_EQ(entry->unindexed, (std::vector<std::int64_t>{3, 5, 8, 9, 40}));

    // Appended above the graph, then written below it by updates.
    for (const char* name : {"t", "plain"})
      ok(fmt::format("INSERT INTO {} VALUES (41, $1, 'b'), (42, CAST('[0.5, 1]' AS VECTOR(2)), 'a'), (43, $2, 'a')",
                     name),
         std::vector<sql::Value>{vec("[-inf, -inf]"), vec("[nan, nan]")});
    for (const std::string& tail : queries) expect_agreement(tail);
    set(2, "[inf, inf]");
    set(3, "[1, 1]");
    for (const std::string& tail : queries) expect_agreement(tail);
    ASSERT_TRUE(cached(m.key));

    // No vector the graph can hold: every distance comes from the table.
    for (const char* name : {"t", "plain"}) {
      ok(fmt::format("UPDATE {} SET e = $1 WHERE e IS NOT NULL AND id % 2 = 0", name),
         std::vector<sql::Value>{vec("[inf, 2]")});
      ok(fmt::format("UPDATE {} SET e = $1 WHERE e IS NOT NULL AND id % 2 = 1", name),
         std::vector<sql::Value>{vec("[nan, 1]")});
    }
    for (const std::string& tail : queries) expect_agreement(tail);
  }
}

TEST_F(AnnSql, AppendedRowsAndChangesKeepResultsExact) {
  make_tables("l2", 40);
  const std::string tail = "ORDER BY e <-> CAST('[0, 1]' AS VECTOR(2)) LIMIT 8";
  expect_agreement(tail);
  auto first = cached("ann:t:1:l2");
  ASSERT_TRUE(first);
  // Appended rows above the indexed ids are ranked from the table.
  for (const char* name : {"t", "plain"})
    ok(fmt::format("INSERT INTO {} VALUES (41, CAST('[0, 1]' AS VECTOR(2)), 'b'), (42, CAST('[0, 2]' AS VECTOR(2)), 'a')", name));
  expect_agreement(tail);
  EXPECT_EQ(cached("ann:t:1:l2"), first) << "an append above the index keeps the entry";
  // Deleted rows are skipped when the index's hits are fetched.
  for (const char* name : {"t", "plain"}) ok(fmt::format("DELETE FROM {} WHERE id IN (41, 3, 5)", name));
  expect_agreement(tail);
  // A tail beyond a quarter of the indexed rows forces one rebuild.
  std::string many;
  for (int i = 100; i < 112; ++i) many += fmt::format("{}({}, CAST('[{}, 1]' AS VECTOR(2)), 'a')", many.empty() ? "" : ", ", i, i % 4);
  for (const char* name : {"t", "plain"}) ok(fmt::format("INSERT INTO {} VALUES {}", name, many));
  expect_agreement(tail);
  auto third = cached("ann:t:1:l2");
  ASSERT_TRUE(third);
  EXPECT_GT(third->generation, first->generation);
  EXPECT_EQ(third->index.len(), 40u - 5u + 2u - 3u + 12u);
}

// An UPDATE that moves a vector next to the query (a row the index placed
// far away) must be found: the commit marks the cached index stale.
TEST_F(AnnSql, UpdatedVectorsAreFound) {
  make_tables("l2", 40);
  const std::string tail = "ORDER BY e <-> CAST('[9, 9]' AS VECTOR(2)) LIMIT 3";
  expect_agreement(tail);
  ASSERT_TRUE(cached("ann:t:1:l2"));
  for (const char* name : {"t", "plain"}) ok(fmt::format("UPDATE {} SET e = CAST('[9, 9]' AS VECTOR(2)) WHERE id = 2", name));
  expect_agreement(tail);
  EXPECT_NE(rows("SELECT id FROM t " + tail).find("2"), std::string::npos);
}

TEST_F(AnnSql, TailLimit) {
  EXPECT_FALSE(ann_tail_overflows(1, 4));
  EXPECT_TRUE(ann_tail_overflows(2, 4));
  EXPECT_FALSE(ann_tail_overflows(2048, 100000));
  EXPECT_TRUE(ann_tail_overflows(2049, 100000));
}

TEST_F(AnnSql, PersistedIndexSurvivesReopen) {
  make_tables("cosine", 50);
  auto m = persist_ann_index(*conn_, "T", "E");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->n, 50u - 7u);  // NULL vectors are not indexed
  EXPECT_EQ(m->dim, 2);
  EXPECT_EQ(m->metric_tag, 2);
  EXPECT_EQ(m->chunk_count, 1u);
  auto again = persist_ann_index(*conn_, "t", "e");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->segment_digest, m->segment_digest);
  EXPECT_EQ(again->content_fingerprint, m->content_fingerprint);

  reopen();
  const std::string tail = "WHERE tag = 'b' ORDER BY e <=> CAST('[2, 1]' AS VECTOR(2)) LIMIT 10";
  expect_agreement(tail);
  auto entry = cached("ann:t:1:cosine");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->source, AnnCacheEntry::Source::Loaded);
  EXPECT_EQ(entry->segment_digest, m->segment_digest);

  // A write to the table makes the segment unusable: the index is rebuilt.
  for (const char* name : {"t", "plain"}) ok(fmt::format("UPDATE {} SET e = CAST('[2, 1]' AS VECTOR(2)) WHERE id = 2", name));
  core_->ann_cache().clear();
  expect_agreement(tail);
  entry = cached("ann:t:1:cosine");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->source, AnnCacheEntry::Source::Built);
  // The segment is either gone with the write or refused as stale.
  if (entry->refusal) { EXPECT_EQ(*entry->refusal, "stale: table root stamp changed since the segment was persisted"); }
}

// Persisting freezes the cached index when it was built from the table as
// it is now (same root stamp), and builds anew once the table moved on.
TEST_F(AnnSql, PersistFreezesTheCachedIndexOfTheSameTableState) {
  make_tables("l2", 50);
  const std::string tail = "ORDER BY e <-> CAST('[2, 1]' AS VECTOR(2)) LIMIT 5";
  expect_agreement(tail);
  const AnnCacheEntryPtr built = cached("ann:t:1:l2");
  ASSERT_TRUE(built);
  auto m = persist_ann_index(*conn_, "t", "e");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->n, 43u);
  EXPECT_EQ(cached("ann:t:1:l2"), built) << "the cached index was frozen, not rebuilt";
  // The same segment as a build from scratch.
  core_->ann_cache().clear();
  auto fresh = persist_ann_index(*conn_, "t", "e");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->segment_digest, m->segment_digest);
  EXPECT_EQ(fresh->content_fingerprint, m->content_fingerprint);

  // An appended row: the cached index still answers (the row is a tail
  // row) but no longer matches the table, so persisting builds again.
  for (const char* name : {"t", "plain"}) ok(fmt::format("INSERT INTO {} VALUES (51, CAST('[2, 1]' AS VECTOR(2)), 'b')", name));
  expect_agreement(tail);
  const AnnCacheEntryPtr lagging = cached("ann:t:1:l2");
  ASSERT_TRUE(lagging);
  EXPECT_EQ(lagging->index.len(), 43u);
  auto after = persist_ann_index(*conn_, "t", "e");
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->n, 44u);
  EXPECT_NE(after->content_fingerprint, m->content_fingerprint);
}

// The content fingerprint is the documented byte stream over every row, NULL
// vectors included, whatever runs the scan hashes the elements in: vectors
// longer than the cancellation stride, and rows that start mid-stride.
TEST_F(AnnSql, ContentFingerprintCoversEveryRowsBytes) {
  constexpr std::uint16_t kDim = 300;
  ok(fmt::format("CREATE TABLE fp (id INTEGER PRIMARY KEY, v VECTOR({}))", kDim));
  ok("CREATE INDEX fpi ON fp USING ann (v) WITH (metric = 'l2')");
  std::vector<std::vector<float>> vectors;
  for (std::int64_t id = 1; id <= 4; ++id) {
    std::vector<float> v(kDim);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(id) * 1000.0f + static_cast<float>(i) * 0.25f;
    vectors.push_back(v);
    const sql::Value params[] = {sql::Value::integer(id), id == 2 ? sql::Value::null() : sql::Value::vector(v)};
    ok("INSERT INTO fp VALUES ($1, $2)", params);
  }
  auto m = persist_ann_index(*conn_, "fp", "v");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->n, 3u);

  crypto::Blake3Hasher h;
  h.update("QUORVEL-ANN-CONTENT1", 20);
  hash_le<std::uint64_t>(h, 2);
  h.update("fp", 2);
  hash_le<std::uint32_t>(h, 1);  // vector column
  hash_le<std::uint32_t>(h, 0);  // no filter columns
  hash_le<std::uint16_t>(h, kDim);
  hash_le<std::uint8_t>(h, static_cast<std::uint8_t>(AnnMetric::L2));
  for (std::int64_t id = 1; id <= 4; ++id) {
    sql::ByteBuffer key;
    sql::encode_key_integer(static_cast<std::uint8_t>(sql::KeyTag::Integer), id, key);
    hash_le<std::uint64_t>(h, key.size());
    h.update(key.data(), key.size());
    if (id == 2) {
      hash_le<std::uint64_t>(h, 0);
      continue;
    }
    hash_le<std::uint64_t>(h, std::uint64_t{kDim} * 4);
    for (float x : vectors[id - 1]) hash_le(h, x);
  }
  EXPECT_EQ(m->content_fingerprint, h.finalize());
}

// The body reader over a tree of chunks written here: whole bodies come back
// byte for byte, and the first faulty chunk in order is the one named,
// whichever chunks are read first.
TEST_F(AnnSql, SegmentBodyChunksAreReadInOrderOfTheirFaults) {
  constexpr std::size_t kMiB = kAnnChunkBytes;
  std::vector<std::uint8_t> full(20 * kMiB + 5);
  for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  // Chunk k holds bytes [(k-1) MiB, k MiB) of `full`; a length below 0 leaves it out.
  auto write_tree = [&](const std::string& tree, std::uint32_t chunks, std::vector<std::pair<std::uint32_t, long>> lengths) {
    auto w = core_->begin_write();
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->create_table(tree));
    for (std::uint32_t k = 1; k <= chunks; ++k) {
      const std::size_t from = (k - 1) * kMiB;
      long len = static_cast<long>(std::min(kMiB, full.size() - from));
      for (const auto& [which, l] : lengths)
        if (which == k) len = l;
      if (len < 0) continue;
      ASSERT_TRUE((*w)->insert(tree, ann_chunk_key(k), std::span(full.data() + from, static_cast<std::size_t>(len)), false));
    }
    ASSERT_TRUE(txn::WriteTxn::commit(std::move(*w)));
  };
  auto read = [&](const std::string& tree, std::uint32_t chunks) -> std::string {
    AnnSegmentHeader h;
    h.chunk_count = chunks;
    h.body_digest = crypto::blake3_hash(full);
    auto snap = core_->begin_read();
    auto body = read_ann_segment_body(snap, tree, h);
    if (body) return std::ranges::equal(*body, full) ? "whole" : "different bytes";
    if (auto* r = std::get_if<SegmentRefusal>(&body.error())) return r->reason;
    return std::get<sql::SqlError>(body.error()).text();
  };
  const struct {
    const char* tree;
    std::uint32_t chunks;
    std::vector<std::pair<std::uint32_t, long>> lengths;
    std::string want;
  } cases[] = {
      {"whole", 21, {}, "whole"},
      {"missing", 21, {{2, -1}}, "missing chunk 2"},
      {"short", 21, {{2, kMiB - 1}}, "invalid chunk 2 length"},
      {"empty_last", 21, {{21, 0}}, "invalid chunk 21 length"},
      {"two_faults", 21, {{17, -1}, {3, kMiB - 1}}, "invalid chunk 3 length"},
      {"short_last", 21, {{21, 4}}, "segment body BLAKE3 mismatch (corrupt)"},
      {"no_body", 0, {}, "segment has no body chunks"},
  };
  for (const auto& c : cases) {
    write_tree(c.tree, c.chunks, c.lengths);
    EXPECT_EQ(read(c.tree, c.chunks), c.want) << c.tree;
  }
}

// A damaged header chunk or body chunk: the segment is refused as corrupt,
// named on standard error with its reason, and the index rebuilt by scan.
TEST_F(AnnSql, CorruptSegmentIsRefusedAndRebuilt) {
  make_tables("l2", 30);
  const struct {
    const char* name;
    std::uint32_t chunk;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::string reason;
  } cases[] = {
      {"body byte flipped", 1, [](auto& b) { b[b.size() / 2] ^= 0x10; }, "segment body BLAKE3 mismatch (corrupt)"},
      {"header byte flipped", 0, [](auto& b) { b[10] ^= 0x10; },
       "header: invalid value: ANN segment header: self-hash mismatch (corrupt)"},
      {"header cut short", 0, [](auto& b) { b.resize(20); }, "header: invalid value: ANN segment header: truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(persist_ann_index(*conn_, "t", "e"));
    {
      auto w = core_->begin_write();
      ASSERT_TRUE(w);
      const auto key = ann_chunk_key(c.chunk);
      auto chunk = (*w)->get("__annseg_t", key);
      ASSERT_TRUE(chunk && chunk->has_value());
      auto bytes = **chunk;
      c.damage(bytes);
      ASSERT_TRUE((*w)->insert("__annseg_t", key, bytes, false));
      ASSERT_TRUE(txn::WriteTxn::commit(std::move(*w)));
    }
    core_->ann_cache().clear();
    testing::internal::CaptureStderr();
    expect_agreement("ORDER BY e <-> CAST('[3, 3]' AS VECTOR(2)) LIMIT 6");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("quorvel-sql: ANN segment for `t` REFUSED as corrupt (" + c.reason + ")"), std::string::npos)
        << err;
    auto entry = cached("ann:t:1:l2");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->source, AnnCacheEntry::Source::Built);
    EXPECT_EQ(entry->refusal, c.reason);
  }
}

TEST_F(AnnSql, StaleSegmentIsRefusedSilently) {
  make_tables("l2", 20);
  ASSERT_TRUE(persist_ann_index(*conn_, "t", "e"));
  {
    // Rewriting a row through the storage layer changes the table's root
    // stamp and leaves the segment tree in place.
    auto w = core_->begin_write();
    ASSERT_TRUE(w);
    sql::ByteBuffer key;
    sql::encode_key_integer(static_cast<std::uint8_t>(sql::KeyTag::Integer), 1, key);
    auto row = (*w)->get("t", key);
    ASSERT_TRUE(row && row->has_value());
    ASSERT_TRUE((*w)->insert("t", key, **row, false));
    ASSERT_TRUE(txn::WriteTxn::commit(std::move(*w)));
  }
  core_->ann_cache().clear();
  testing::internal::CaptureStderr();
  expect_agreement("ORDER BY e <-> CAST('[1, 1]' AS VECTOR(2)) LIMIT 4");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  auto entry = cached("ann:t:1:l2");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->source, AnnCacheEntry::Source::Built);
  EXPECT_EQ(entry->refusal, "stale: table root stamp changed since the segment was persisted");
}

TEST_F(AnnSql, PersistRefusals) {
  make_tables("l2", 10);
  ok("CREATE TABLE nulls (id INTEGER PRIMARY KEY, e VECTOR(2))");
  ok("INSERT INTO nulls VALUES (1, NULL)");
  ok("CREATE INDEX ni ON nulls USING ann (e)");
  ok("CREATE TABLE textkey (k TEXT PRIMARY KEY, e VECTOR(2))");
  ok("CREATE TABLE nonfinite (id INTEGER PRIMARY KEY, e VECTOR(2))");
  ok("INSERT INTO nonfinite VALUES (1, CAST('[1, 2]' AS VECTOR(2))), (2, $1)", std::vector<sql::Value>{vec("[nan, 2]")});
  ok("CREATE INDEX fi ON nonfinite USING ann (e)");
  const struct {
    const char* table;
    const char* column;
    const char* error;
  } cases[] = {
      {"plain", "e", "invalid value: no ANN index declared on `e`"},
      {"t", "tag", "invalid value: column `tag` is not VECTOR(N)"},
      {"t", "nope", "column 'nope' not found"},
      {"missing", "e", "table 'missing' not found"},
      {"nulls", "e", "invalid value: nothing to persist: the table has no indexable (non-NULL) vectors"},
      // A segment holds the graph alone: rows kept out of it would be lost.
      {"nonfinite", "e", "invalid value: ANN build failed: row_id 2 holds a non-finite or out-of-range vector element"},
      {"textkey", "e",
       "invalid value: ANN persistence requires a single INTEGER primary key (same rule as the ANN query plan)"},
  };
  for (const auto& c : cases) {
    auto r = persist_ann_index(*conn_, c.table, c.column);
    ASSERT_FALSE(r) << c.table;
    EXPECT_EQ(r.error().text(), c.error);
  }
  ok("BEGIN");
  auto inside = persist_ann_index(*conn_, "t", "e");
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().text(), "invalid value: persist_ann_index: not allowed inside an explicit transaction");
  ok("ROLLBACK");
}

}  // namespace
}  // namespace quorvel::vector
