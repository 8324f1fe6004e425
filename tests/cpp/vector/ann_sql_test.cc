// ANN top-k through SQL: agreement with the exact path, tail rows and
// freshness, persisted segments (reload, corruption, staleness) and the
// persistence refusals.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "database/builder.h"
#include "database/database.h"
#include "sql/engine/engine.h"
#include "sql/session/connection.h"
#include "sql/values/key_encoding.h"
#include "txn/write_txn.h"
#include "vector/ann_envelope.h"
#include "vector/ann_persist.h"
#include "vector/ann_sql.h"
#include "vector/ann_topk_exec.h"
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
  void expect_agreement(const std::string& tail) {
    const std::string a = rows("SELECT id, tag FROM t " + tail);
    const std::string b = rows("SELECT id, tag FROM plain " + tail);
    EXPECT_EQ(a, b) << tail;
    EXPECT_EQ(a.find("error"), std::string::npos) << a;
  }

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
          // Past the indexed rows: NULL distances (NULL and zero-norm vectors) last, by id.
          fmt::format("ORDER BY {} LIMIT 100", q), fmt::format("ORDER BY {} LIMIT 5 OFFSET 100", q),
          fmt::format("WHERE tag = 'a' ORDER BY {} LIMIT 6", q),
          fmt::format("WHERE tag IN ('B', 'zz') AND id > 20 ORDER BY {} LIMIT 9", q),
          fmt::format("WHERE tag = 'zz' ORDER BY {} LIMIT 3", q),
          fmt::format("ORDER BY CAST('[1, -2]' AS VECTOR(2)) {} e LIMIT 4", m.op)})
      expect_agreement(tail);
    auto entry = cached(m.key);
    ASSERT_TRUE(entry) << "the ANN path answered";
    EXPECT_EQ(entry->source, AnnCacheEntry::Source::Built);
    EXPECT_FALSE(entry->refusal);
  }
}

TEST_F(AnnSql, InfiniteNanAndNullDistancesOrderAsOnTheExactPath) {
  // The index takes finite vectors only; rows appended after its build are
  // ranked from the table, where infinite and NaN elements can occur. NULL
  // and zero-norm vectors rank as +infinity, among infinite distances by
  // id, before NaN distances; the whole answer of both paths agrees.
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
  // The last rows: the +infinity distances by id (the NULL rows 7, 14, ...,
  // 63 and the infinite rows 62, 65, 67), then the NaN row.
  EXPECT_TRUE(all.ends_with("Integer(7)\nInteger(14)\nInteger(21)\nInteger(28)\nInteger(35)\nInteger(42)\n"
                            "Integer(49)\nInteger(56)\nInteger(62)\nInteger(63)\nInteger(65)\nInteger(67)\n"
                            "Integer(61)\n"))
      << all;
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
  if (entry->refusal) EXPECT_EQ(*entry->refusal, "stale: table root stamp changed since the segment was persisted");
}

TEST_F(AnnSql, CorruptSegmentIsRefusedAndRebuilt) {
  make_tables("l2", 30);
  ASSERT_TRUE(persist_ann_index(*conn_, "t", "e"));
  {
    auto w = core_->begin_write();
    ASSERT_TRUE(w);
    const auto key = ann_chunk_key(1);
    auto chunk = (*w)->get("__annseg_t", key);
    ASSERT_TRUE(chunk && chunk->has_value());
    auto bytes = **chunk;
    bytes[bytes.size() / 2] ^= 0x10;
    ASSERT_TRUE((*w)->insert("__annseg_t", key, bytes, false));
    ASSERT_TRUE(txn::WriteTxn::commit(std::move(*w)));
  }
  core_->ann_cache().clear();
  testing::internal::CaptureStderr();
  expect_agreement("ORDER BY e <-> CAST('[3, 3]' AS VECTOR(2)) LIMIT 6");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("quorvel-sql: ANN segment for `t` REFUSED as corrupt (segment body BLAKE3 mismatch (corrupt))"),
            std::string::npos)
      << err;
  auto entry = cached("ann:t:1:l2");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->source, AnnCacheEntry::Source::Built);
  EXPECT_EQ(entry->refusal, "segment body BLAKE3 mismatch (corrupt)");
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
