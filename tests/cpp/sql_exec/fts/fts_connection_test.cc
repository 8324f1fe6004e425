// Full-text search through a connection: indexed tables written by INSERT,
// matched, ranked and highlighted by SELECT.
#include <fmt/format.h>

#include <algorithm>

#include "sql/exec/fts/fts_register.h"
#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

// The engine registers once per process; the full-text writer is installed
// again here in case an earlier test of the process took it away.
class FtsConn : public SqlConnFixture {
 protected:
  FtsConn() { register_full_text_support(); }
};

TEST_F(FtsConn, IndexedDocumentsMatchRankAndHighlight) {
  ok("CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT)");
  ok("CREATE INDEX docs_body ON docs USING fts (body)");
  ok("INSERT INTO docs VALUES (1, 'The cats sat on the mat'), (2, 'A dog chased the cat'), (3, 'Birds sing')");
  EXPECT_EQ(rows("SELECT id FROM docs WHERE body @@ to_tsquery('english', 'cat & mat') ORDER BY id"), "Integer(1)\n");
  EXPECT_EQ(rows("SELECT id FROM docs WHERE body @@ to_tsquery('cats') ORDER BY id"), "Integer(1)\nInteger(2)\n");
  EXPECT_EQ(rows("SELECT id FROM docs WHERE to_tsvector(body) @@ 'singing birds'"), "Integer(3)\n");
  EXPECT_EQ(rows("SELECT ts_headline(body, to_tsquery('dog')) FROM docs WHERE id = 2"),
            "Text(\"A <b>dog</b> chased the cat\")\n");
  EXPECT_EQ(rows("SELECT length(to_tsvector(body)) FROM docs WHERE id = 1"), "Integer(3)\n");
  EXPECT_EQ(rows("SELECT to_tsvector(body)::text FROM docs WHERE id = 2"), "Text(\"'cat':5 'chase':3 'dog':2\")\n");
}

// EXPLAIN names the inverted index that serves a match; inside the write
// transaction, and without a full-text index, the table is scanned.
TEST_F(FtsConn, ExplainShowsTheIndexServingAMatch) {
  for (const char* name : {"docs", "plain"}) {
    ok(fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY, body TEXT)", name));
    ok(fmt::format("INSERT INTO {} VALUES (1, 'The cats sat on the mat'), (2, 'A dog chased the cat')", name));
  }
  ok("CREATE INDEX docs_body ON docs USING fts (body)");
  const std::string match = "WHERE body @@ to_tsquery('english', 'cat & mat')";
  const struct {
    std::string sql;
    const char* lines;
  } cases[] = {
      {"SELECT id FROM docs " + match, "Text(\"SEARCH TABLE docs USING INVERTED INDEX of 2 rows\")\n"},
      {"SELECT body FROM docs AS d " + match + " ORDER BY id LIMIT 1",
       "Text(\"SEARCH TABLE docs AS d USING INVERTED INDEX of 2 rows\")\nText(\"SORT\")\nText(\"LIMIT 1\")\n"},
      {"SELECT id FROM plain " + match, "Text(\"SCAN TABLE plain rows=2\")\nText(\"FILTER\")\n"},
      {"SELECT id FROM docs WHERE id = 1 AND body @@ to_tsquery('cat')",
       "Text(\"SEARCH TABLE docs USING PRIMARY KEY (id = 1) of 2 rows\")\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(rows("EXPLAIN " + c.sql), c.lines) << c.sql;
  ok("BEGIN");
  EXPECT_EQ(rows("EXPLAIN SELECT id FROM docs " + match), "Text(\"SCAN TABLE docs rows=2\")\nText(\"FILTER\")\n");
  ok("ROLLBACK");
}

// An index built over rows that already exist answers like one filled by INSERT.
TEST_F(FtsConn, IndexBuiltOverExistingRows) {
  ok("CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT)");
  ok("INSERT INTO docs VALUES (1, 'The cats sat on the mat'), (2, 'A dog chased the cat'), (3, 'Birds sing')");
  ok("CREATE INDEX docs_body ON docs USING fts (body)");
  EXPECT_EQ(rows("SELECT id FROM docs WHERE body @@ to_tsquery('english', 'cat & mat') ORDER BY id"), "Integer(1)\n");
  EXPECT_EQ(rows("SELECT id FROM docs WHERE body @@ to_tsquery('cats') ORDER BY id"), "Integer(1)\nInteger(2)\n");
  ok("DELETE FROM docs WHERE id = 1");
  EXPECT_EQ(rows("SELECT id FROM docs WHERE body @@ to_tsquery('cats') ORDER BY id"), "Integer(2)\n");
}

// Shapes the postings can answer alone (key columns only, ranked top-k over
// an indexed TSVECTOR) give the rows the general path gives without an index.
TEST_F(FtsConn, PostingPathsAgreeWithTheGeneralPath) {
  for (const char* name : {"ix", "plain"}) {
    ok(fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY, doc TSVECTOR)", name));
    ok(fmt::format("INSERT INTO {} VALUES (1, to_tsvector('cat sat on the mat with a cat')), (2, to_tsvector('dog and cat')),"
                   " (3, to_tsvector('birds sing')), (4, to_tsvector('the cat naps')), (5, NULL)", name));
  }
  ok("CREATE INDEX ix_doc ON ix USING fts (doc)");
  for (const char* tail : {"WHERE doc @@ to_tsquery('cat') ORDER BY id", "WHERE doc @@ to_tsquery('cat') ORDER BY id DESC LIMIT 2",
                           "WHERE doc @@ to_tsquery('cat & sat') ORDER BY id",
                           "WHERE doc @@ to_tsquery('cat') ORDER BY ts_rank(doc, to_tsquery('cat')) DESC, id LIMIT 2"}) {
    EXPECT_EQ(rows(std::string("SELECT id FROM ix ") + tail), rows(std::string("SELECT id FROM plain ") + tail)) << tail;
  }
}

// The ranked top-k over to_tsvector of an indexed TEXT column scores from the
// postings what ts_rank scores from the row's TSVECTOR: equal ranks in key
// order, a word repeated past the TSVECTOR's 255 positions, and words past
// its last position (kept by the index as position 0, dropped by to_tsvector).
// An OFFSET sends the same query through the general path over the index.
TEST_F(FtsConn, RankedTopkOverTextColumnScoresLikeItsTsvector) {
  ok("CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT)");
  ok("CREATE INDEX docs_body ON docs USING fts (body)");
  std::string repeated, long_tail, past_end;
  for (int i = 0; i < 300; ++i) repeated += "cat ";
  for (int i = 0; i < 16390; ++i) long_tail += i % 7 == 0 ? "mat " : "dog ";
  past_end = long_tail + "cat cat";  // cat only past the last position
  ok(fmt::format("INSERT INTO docs VALUES (1, 'cat mat'), (2, 'mat cat'), (3, '{} mat'), (4, '{}'), (5, '{} cat')",
                 repeated, past_end, long_tail));
  ok("INSERT INTO docs VALUES (6, 'a cat on a mat'), (7, 'mats and cats, cats and mats'), (8, 'dog'), (9, 'mat cat')");
  ok("UPDATE docs SET body = 'cat cat mat' WHERE id = 2");
  ok("DELETE FROM docs WHERE id = 6");
  for (const char* doc : {"to_tsvector(body)", "to_tsvector('english', body)"}) {
    for (const char* order : {"DESC", "ASC"}) {
      const std::string sql = fmt::format(
          "SELECT id, ts_rank({}, to_tsquery('cats & mat')) AS r FROM docs WHERE body @@ to_tsquery('cat & mats') "
          "ORDER BY r {} LIMIT 5",
          doc, order);
      const std::string general = rows(sql + " OFFSET 0");
      EXPECT_EQ(rows(sql), general) << sql;
      EXPECT_EQ(std::count(general.begin(), general.end(), '\n'), 5) << general;
    }
  }
  // Rows 1 and 9 rank alike and lowest: key order breaks the tie.
  EXPECT_EQ(rows("SELECT id FROM docs WHERE body @@ to_tsquery('cat & mat') "
                 "ORDER BY ts_rank(to_tsvector(body), to_tsquery('cat & mat')) LIMIT 2"),
            "Integer(1)\nInteger(9)\n");
}

// Ranked by the rank and then the key: the postings answer it (EXPLAIN names
// the operator) with the rows and order of the general path (an OFFSET sends
// the query there), among many equal ranks cut by the LIMIT.
TEST_F(FtsConn, RankedTopkWithKeyTieBreakAgreesWithTheGeneralPath) {
  ok("CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT)");
  ok("CREATE INDEX docs_body ON docs USING fts (body)");
  const char* bodies[] = {"cat mat", "mat cat dog", "cat cat mat", "the cat on a mat", "mat mat cat", "cat mat cat"};
  ok("BEGIN");
  for (int i = 0; i < 240; ++i) ok(fmt::format("INSERT INTO docs VALUES ({}, '{}')", (i * 97) % 241 + 1, bodies[i % 6]));
  ok("COMMIT");
  const std::string rank = "ts_rank(to_tsvector(body), to_tsquery('cat & mat'))";
  for (const char* order : {"r DESC, id", "r, id", "2 DESC, 1 NULLS LAST", "r DESC, docs.id ASC"}) {
    for (const char* limit : {"LIMIT 7", "LIMIT 50", "LIMIT 300"}) {
      const std::string sql = fmt::format("SELECT id, {} AS r FROM docs WHERE body @@ to_tsquery('cat & mat') ORDER BY {} {}",
                                          rank, order, limit);
      const std::string general = rows(sql + " OFFSET 0");
      EXPECT_EQ(rows(sql), general) << sql;
      EXPECT_EQ(rows("EXPLAIN " + sql),
                "Text(\"FULL-TEXT RANKED TOP-K (postings only) over SEARCH TABLE docs USING INVERTED INDEX of 240 "
                "rows\")\nText(\"LIMIT\")\n")
          << sql;
      EXPECT_EQ(rows("EXPLAIN " + sql + " OFFSET 0").find("RANKED"), std::string::npos) << sql;
    }
  }
  // The key descending after the rank is not the operator's order.
  EXPECT_EQ(rows(fmt::format("EXPLAIN SELECT id, {} AS r FROM docs WHERE body @@ to_tsquery('cat & mat') "
                             "ORDER BY r DESC, id DESC LIMIT 3", rank))
                .find("RANKED"),
            std::string::npos);
}

}  // namespace
}  // namespace quorvel::sql

namespace quorvel::sql {
namespace {

// A query with AND, OR or NOT inside a phrase operand is refused before any
// row is read, whether an index, a scan or the ranked top-k would serve it,
// and whatever rows the table holds.
TEST_F(FtsConn, APhraseOverAndOrNotIsRefusedOnEveryPath) {
  ok("CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT, v TSVECTOR)");
  ok("CREATE TABLE plain (id INTEGER PRIMARY KEY, body TEXT)");
  ok("CREATE TABLE empty (id INTEGER PRIMARY KEY, body TEXT)");
  ok("CREATE INDEX docs_body ON docs USING fts (body)");
  ok("CREATE INDEX docs_v ON docs USING fts (v)");
  ok("INSERT INTO docs VALUES (1, 'a cat and a bird', to_tsvector('a cat and a bird')), (2, 'dog bird', "
     "to_tsvector('dog bird'))");
  ok("INSERT INTO plain VALUES (1, 'a cat and a bird'), (2, 'dog bird')");
  const std::string refused = "error: unsupported: tsquery: AND/OR/NOT inside phrase operator not supported";
  for (const char* q : {"to_tsquery('english', 'cat & (dog | x) <-> bird')", "to_tsquery('(cat | dog) <-> bird')",
                        "to_tsquery('mat | cat <-> (!bird)')", "to_tsquery('simple', 'bird <-> (cat & dog)')"}) {
    for (const std::string& sql : {
             fmt::format("SELECT id FROM docs WHERE body @@ {}", q),
             fmt::format("SELECT id FROM docs WHERE v @@ {}", q),
             fmt::format("SELECT id FROM docs WHERE {} @@ v", q),
             fmt::format("SELECT id, ts_rank(v, {0}) AS r FROM docs WHERE v @@ {0} ORDER BY r DESC LIMIT 3", q),
             fmt::format("SELECT id FROM plain WHERE body @@ {}", q),
             fmt::format("SELECT count(*) FROM empty WHERE body @@ {}", q),
             fmt::format("EXPLAIN SELECT id FROM docs WHERE body @@ {}", q),
         }) {
      EXPECT_EQ(rows(sql), refused) << sql;
    }
  }
  // A query read from a row is refused at the first row it is matched against.
  EXPECT_EQ(rows("SELECT id FROM plain WHERE body @@ (CASE WHEN id > 0 THEN to_tsquery('(cat | dog) <-> bird') END)"),
            refused);
  // Phrases of lexemes and of phrases still match.
  EXPECT_EQ(rows("SELECT id FROM docs WHERE body @@ to_tsquery('cat <3> bird') ORDER BY id"), "Integer(1)\n");
  EXPECT_EQ(rows("SELECT id FROM plain WHERE body @@ to_tsquery('(dog <-> bird) | cat') ORDER BY id"),
            "Integer(1)\nInteger(2)\n");
}

// A constant query that does not evaluate (a malformed query text) fails for
// every row, so it is refused before any row is read, on every path and over
// empty tables alike, with the error its evaluation gives.
TEST_F(FtsConn, AMalformedConstantQueryIsRefusedBeforeAnyRow) {
  ok("CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT, v TSVECTOR)");
  ok("CREATE TABLE docs_empty (id INTEGER PRIMARY KEY, body TEXT, v TSVECTOR)");
  ok("CREATE TABLE plain (id INTEGER PRIMARY KEY, body TEXT)");
  ok("CREATE TABLE empty (id INTEGER PRIMARY KEY, body TEXT)");
  for (const char* t : {"docs", "docs_empty"}) {
    ok(fmt::format("CREATE INDEX {0}_body ON {0} USING fts (body)", t));
    ok(fmt::format("CREATE INDEX {0}_v ON {0} USING fts (v)", t));
  }
  ok("INSERT INTO docs VALUES (1, 'a cat', to_tsvector('a cat'))");
  ok("INSERT INTO plain VALUES (1, 'a cat')");
  for (const char* text : {"a & ", "a <-> ", "cat & ", "cat <-> ", "(cat"}) {
    const std::string q = fmt::format("to_tsquery('{}')", text);
    const std::string refused = rows("SELECT " + q);
    ASSERT_EQ(refused.rfind("error: ", 0), 0u) << q;
    for (const char* t : {"docs", "docs_empty"}) {
      for (const std::string& sql : {
               fmt::format("SELECT id FROM {} WHERE body @@ {}", t, q),
               fmt::format("SELECT id FROM {} WHERE {} @@ v", t, q),
               fmt::format("SELECT count(*) FROM {} WHERE v @@ {}", t, q),
               fmt::format("SELECT id, ts_rank(v, {1}) AS r FROM {0} WHERE v @@ {1} ORDER BY r DESC LIMIT 3", t, q),
               fmt::format("EXPLAIN SELECT id FROM {} WHERE body @@ {}", t, q),
           }) {
        EXPECT_EQ(rows(sql), refused) << sql;
        EXPECT_EQ(run(sql), refused) << "cached: " << sql;
      }
    }
    for (const char* t : {"plain", "empty"}) {
      const std::string sql = fmt::format("SELECT id FROM {} WHERE body @@ {}", t, q);
      EXPECT_EQ(rows(sql), refused) << sql;
      EXPECT_EQ(script(sql), refused) << "script: " << sql;
      ok("BEGIN");
      EXPECT_EQ(rows(sql), refused) << "in a transaction: " << sql;
      ok("ROLLBACK");
      // A parameter's query text is refused at each execution that gives it.
      const std::string with_param = fmt::format("SELECT count(*) FROM {} WHERE body @@ to_tsquery($1)", t);
      auto r = conn_->query(with_param, std::vector<Value>{Value::text(text)});
      ASSERT_FALSE(r.has_value()) << with_param;
      EXPECT_EQ("error: " + r.error().text(), refused) << with_param;
      EXPECT_TRUE(conn_->query(with_param, std::vector<Value>{Value::text("cat")}).has_value()) << with_param;
    }
  }
}

}  // namespace
}  // namespace quorvel::sql
