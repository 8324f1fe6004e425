// Randomized comparison of the full-text index paths with a full scan: the
// same documents in an indexed table and an unindexed copy, the same random
// queries (lexemes, AND, OR, NOT, phrases with distances, prefixes, weights,
// and the plain, phrase and web-search constructors) through the index-only
// SELECT, the ranked top-k, and the general path over the index. Every answer
// (column names, rows, or error) must equal the copy's.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <random>

#include "sql/exec/fts/fts_register.h"
#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

constexpr const char* kWords[] = {"cat",  "dog", "bird", "fish", "tree",  "rock",
                                  "cats", "sun", "moon", "running", "runs", "star"};
constexpr std::size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

class FtsDifferential : public SqlConnFixture {
 protected:
  // As in FtsConn: the full-text writer must be there whatever ran before.
  FtsDifferential() { register_full_text_support(); }

  std::mt19937_64 rng_{20261213};

  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  bool chance(int percent) { return pick(100) < static_cast<std::size_t>(percent); }

  // Words drawn mostly from the head of the list, so lexemes repeat within and across documents.
  std::string text(std::size_t min_words, std::size_t max_words) {
    const std::size_t n = min_words + pick(max_words - min_words + 1);
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += chance(10) ? " the " : " ";
      out += kWords[chance(70) ? pick(6) : pick(kWordCount)];
    }
    return out;
  }

  std::string document_value() {
    if (chance(4)) return "NULL";
    std::string v = fmt::format("to_tsvector('simple', '{}')", text(1, 10));
    if (chance(25)) v = fmt::format("setweight({}, '{}')", v, "ABCD"[pick(4)]);
    if (chance(5)) v = fmt::format("strip({})", v);
    return v;
  }

  std::string operand() {
    std::string w = kWords[chance(75) ? pick(6) : pick(kWordCount)];
    if (chance(12)) return w.substr(0, 2 + pick(w.size() - 1)) + ":*";
    if (chance(10)) return w + ":" + std::string(1, "ABCD"[pick(4)]) + (chance(50) ? "B" : "");
    return w;
  }

  // Phrase operands hold lexemes and phrases only: AND, OR and NOT inside a
  // phrase are refused when a match reaches them.
  std::string phrase(int depth) {
    if (depth == 0 || chance(55)) return operand();
    const std::string op = chance(65) ? "<->" : fmt::format("<{}>", pick(4));
    return fmt::format("({} {} {})", phrase(depth - 1), op, phrase(depth - 1));
  }

  std::string query_text(int depth) {
    if (depth == 0 || chance(30)) return chance(25) ? phrase(2) : operand();
    switch (pick(10)) {
      case 0: case 1: case 2: case 3: return fmt::format("{} & {}", query_text(depth - 1), query_text(depth - 1));
      case 4: case 5: return fmt::format("({} | {})", query_text(depth - 1), query_text(depth - 1));
      case 6: return fmt::format("!{}", query_text(depth - 1));
      case 7: return fmt::format("{} & !{}", query_text(depth - 1), operand());
      default: return phrase(3);
    }
  }

  // A TSQUERY expression in SQL.
  std::string query() {
    switch (pick(10)) {
      case 0: return fmt::format("plainto_tsquery('simple', '{}')", text(1, 3));
      case 1: return fmt::format("phraseto_tsquery('simple', '{}')", text(2, 3));
      case 2: return fmt::format("websearch_to_tsquery('simple', '{} {}\"{}\"')", text(1, 2),
                                 chance(50) ? "-" + std::string(kWords[pick(6)]) + " " : "", text(1, 2));
      default: return fmt::format("to_tsquery('simple', '{}')", query_text(3));
    }
  }

  std::string answer(const std::string& sql) { return columns(sql) + "\n" + rows(sql); }

  // Runs `tail` over the indexed table and its copy; the answers must agree.
  void expect_same(const std::string& head, const char* indexed, const char* copy, const std::string& tail) {
    const std::string a = fmt::format("{} {} {}", head, indexed, tail);
    const std::string b = fmt::format("{} {} {}", head, copy, tail);
    EXPECT_EQ(answer(a), answer(b)) << a;
  }

  // Inserts the same rows into both tables, then changes and removes some in both.
  void fill(const char* indexed, const char* copy, int rows, bool text_key, bool text_body) {
    ok("BEGIN");
    for (int i = 0; i < rows; ++i) {
      const std::string key = text_key ? fmt::format("'k{:03}'", (i * 37) % rows) : fmt::format("{}", i + 1);
      const std::string value = text_body ? (chance(4) ? "NULL" : fmt::format("'{}'", text(1, 10))) : document_value();
      for (const char* t : {indexed, copy}) ok(fmt::format("INSERT INTO {} VALUES ({}, {})", t, key, value));
    }
    for (int i = 0; i < rows / 10; ++i) {
      const std::string key = text_key ? fmt::format("'k{:03}'", pick(rows)) : fmt::format("{}", pick(rows) + 1);
      const std::string value = text_body ? fmt::format("'{}'", text(1, 10)) : document_value();
      const char* column = text_body ? "body" : "doc";
      const char* key_column = text_key ? "k" : "id";
      for (const char* t : {indexed, copy}) {
        if (i % 3 == 2) {
          ok(fmt::format("DELETE FROM {} WHERE {} = {}", t, key_column, key));
        } else {
          ok(fmt::format("UPDATE {} SET {} = {} WHERE {} = {}", t, column, value, key_column, key));
        }
      }
    }
    ok("COMMIT");
  }
};

TEST_F(FtsDifferential, IntegerKeyedTsvectorColumn) {
  ok("CREATE TABLE ix (id INTEGER PRIMARY KEY, doc TSVECTOR)");
  ok("CREATE TABLE plain (id INTEGER PRIMARY KEY, doc TSVECTOR)");
  ok("CREATE INDEX ix_doc ON ix USING fts (doc)");
  fill("ix", "plain", 160, false, false);
  for (int n = 0; n < 150; ++n) {
    const std::string q = query();
    const std::string where = fmt::format("WHERE doc @@ {}", q);
    // Index-only shapes: key columns only.
    expect_same("SELECT id FROM", "ix", "plain", where + " ORDER BY id");
    expect_same("SELECT id AS a, id FROM", "ix", "plain", where + " ORDER BY id DESC LIMIT 4 OFFSET 1");
    // Ranked top-k, both directions, and a rank query narrower than the match.
    expect_same(fmt::format("SELECT id, ts_rank(doc, {}) FROM", q), "ix", "plain", where + " ORDER BY 2 DESC LIMIT 5");
    expect_same(fmt::format("SELECT ts_rank(doc, {}) AS r, id FROM", q), "ix", "plain", where + " ORDER BY r LIMIT 3");
    expect_same(fmt::format("SELECT id, ts_rank(doc, {}) AS r FROM", q), "ix", "plain",
                where + " ORDER BY r DESC, id LIMIT 6");
    expect_same(fmt::format("SELECT ts_rank(doc, {}), id FROM", q), "ix", "plain", where + " ORDER BY 1, 2 LIMIT 4");
    const std::string first = kWords[pick(6)];
    expect_same(fmt::format("SELECT id, ts_rank(doc, to_tsquery('simple', '{}')) FROM", first), "ix", "plain",
                fmt::format("WHERE doc @@ to_tsquery('simple', '{} & {}') ORDER BY 2 DESC LIMIT 4", first,
                            kWords[pick(6)]));
    // The general path over the index's candidates.
    expect_same("SELECT id, doc FROM", "ix", "plain", where + " ORDER BY id");
    expect_same("SELECT COUNT(*) FROM", "ix", "plain", where);
  }
}

TEST_F(FtsDifferential, TextKeyedTsvectorColumn) {
  ok("CREATE TABLE ix (k TEXT PRIMARY KEY, doc TSVECTOR)");
  ok("CREATE TABLE plain (k TEXT PRIMARY KEY, doc TSVECTOR)");
  ok("CREATE INDEX ix_doc ON ix USING fts (doc)");
  fill("ix", "plain", 120, true, false);
  for (int n = 0; n < 120; ++n) {
    const std::string where = fmt::format("WHERE doc @@ {}", query());
    expect_same("SELECT k FROM", "ix", "plain", where + " ORDER BY k DESC");
    expect_same("SELECT k FROM", "ix", "plain", where + " ORDER BY k LIMIT 3");
    expect_same("SELECT k, doc FROM", "ix", "plain", where + " ORDER BY k");
  }
}

// A TEXT column is matched under the english configuration, whatever the
// configuration its index was built with.
TEST_F(FtsDifferential, TextColumnUnderEachConfiguration) {
  for (const char* config : {"english", "simple"}) {
    SCOPED_TRACE(config);
    ok("DROP TABLE IF EXISTS ix");
    ok("DROP TABLE IF EXISTS plain");
    ok("CREATE TABLE ix (id INTEGER PRIMARY KEY, body TEXT)");
    ok("CREATE TABLE plain (id INTEGER PRIMARY KEY, body TEXT)");
    ok(fmt::format("CREATE INDEX ix_body ON ix USING fts (body) WITH (config = '{}')", config));
    fill("ix", "plain", 120, false, true);
    for (int n = 0; n < 100; ++n) {
      const std::string q = query();
      std::string english = q;
      english.replace(english.find("'simple'"), 8, "'english'");
      const std::string where = fmt::format("WHERE body @@ {}", chance(50) ? q : english);
      expect_same("SELECT id FROM", "ix", "plain", where + " ORDER BY id");
      expect_same("SELECT id, body FROM", "ix", "plain", where + " ORDER BY id DESC LIMIT 5");
      // Ranked top-k over to_tsvector of the column, under the index's
      // configuration (taken from the postings) or another one.
      const std::string rank_query = chance(50) ? q : english;
      for (const char* doc : {"to_tsvector(body)", "to_tsvector('english', body)", "to_tsvector('simple', body)"}) {
        expect_same(fmt::format("SELECT id, ts_rank({}, {}) FROM", doc, rank_query), "ix", "plain",
                    where + " ORDER BY 2 DESC LIMIT 5");
        expect_same(fmt::format("SELECT ts_rank({}, {}) AS r, id FROM", doc, rank_query), "ix", "plain",
                    where + " ORDER BY r LIMIT 3");
      }
    }
  }
}

// An index built over rows already stored (its entries written in key order)
// answers like the copy through later inserts, updates and deletes.
TEST_F(FtsDifferential, IndexBuiltOverStoredRowsThenChanged) {
  ok("CREATE TABLE ix (id INTEGER PRIMARY KEY, body TEXT, doc TSVECTOR)");
  ok("CREATE TABLE plain (id INTEGER PRIMARY KEY, body TEXT, doc TSVECTOR)");
  auto insert = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::string body = chance(5) ? "NULL" : fmt::format("'{}'", text(1, 12));
      for (const char* t : {"ix", "plain"}) {
        ok(fmt::format("INSERT INTO {} VALUES ({}, {}, to_tsvector('simple', {}))", t, i, body, body));
      }
    }
  };
  insert(1, 80);
  insert(80, 150);  // a second statement before the build
  ok("CREATE INDEX ix_body ON ix USING fts (body)");
  ok("CREATE INDEX ix_doc ON ix USING fts (doc)");
  insert(150, 170);
  for (int i = 0; i < 40; ++i) {
    const int id = 1 + static_cast<int>(pick(170));
    const std::string body = fmt::format("'{}'", text(1, 12));
    for (const char* t : {"ix", "plain"}) {
      if (i % 4 == 3) {
        ok(fmt::format("DELETE FROM {} WHERE id = {}", t, id));
      } else {
        ok(fmt::format("UPDATE {} SET body = {}, doc = to_tsvector('simple', {}) WHERE id = {}", t, body, body, id));
      }
    }
  }
  for (int n = 0; n < 60; ++n) {
    const std::string q = query();
    std::string english = q;
    english.replace(english.find("'simple'"), 8, "'english'");
    expect_same("SELECT id FROM", "ix", "plain", fmt::format("WHERE doc @@ {} ORDER BY id", q));
    expect_same(fmt::format("SELECT id, ts_rank(doc, {}) FROM", q), "ix", "plain",
                fmt::format("WHERE doc @@ {} ORDER BY 2 DESC LIMIT 5", q));
    expect_same("SELECT id FROM", "ix", "plain", fmt::format("WHERE body @@ {} ORDER BY id", english));
    expect_same(fmt::format("SELECT id, ts_rank(to_tsvector(body), {}) FROM", english), "ix", "plain",
                fmt::format("WHERE body @@ {} ORDER BY 2 DESC LIMIT 5", english));
  }
}

// Documents longer than a TSVECTOR's last position, and lexemes past its
// 255 positions each: to_tsvector drops the words past the limit (and marks
// the value as overflowed, which a phrase query refuses) and keeps a lexeme's
// first 255 positions, while the index holds every word. Each case fills a
// fresh pair of tables in one transaction and compares every query inside it
// and again once committed, over a TEXT column and its TSVECTOR.
TEST_F(FtsDifferential, PositionLimitsOfLongDocuments) {
  // `n` words of filler with the given words at the given positions (1-based).
  auto words = [](int n, std::initializer_list<std::pair<int, const char*>> at) {
    std::vector<std::string> w(static_cast<std::size_t>(n), "moon");
    for (const auto& [pos, word] : at) w[static_cast<std::size_t>(pos - 1)] = word;
    return fmt::format("{}", fmt::join(w, " "));
  };
  auto repeated = [](const char* word, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += fmt::format("{} ", word);
    return out;
  };
  constexpr int kLong = 16391;  // the 16384th word is the first past the limit
  // A phrase over an overflowed row is refused. The index sees that only on
  // the rows the phrase matches or, in a TEXT column's index (which keeps the
  // words past the limit), on rows with a word of the phrase past it; every
  // phrase here has such a row, in both indexes or, `text_only`, in the TEXT
  // column's.
  struct Query {
    const char* text;
    bool text_only = false;
  };
  struct Case {
    const char* name;
    std::vector<std::string> bodies;
    std::vector<Query> queries;
  };
  const Case cases[] = {
      {"words past the limit",
       {words(kLong, {{16385, "cat"}}),                                 // only past the limit
        "dog cat bird",
        words(kLong, {{3, "cat"}, {16384, "dog"}, {16390, "cat"}}),     // both sides of it
        words(kLong, {{10, "dog"}, {16384, "cat"}, {16386, "cat"}, {16391, "cat"}}),  // repeated past it
        words(kLong, {{1, "tree"}, {2, "rock"}, {16383, "bird"}, {16384, "fish"}})},  // a phrase across it
       {{"cat"}, {"dog"}, {"cat & dog"}, {"cat & moon"}, {"fish"}, {"fish & tree"}, {"cat & !bird"}, {"cat & fis:*"},
        {"moon <-> cat"}, {"rock <-> moon"}, {"tree <-> rock"}, {"cat <-> dog", true}, {"dog <-> cat", true},
        {"bird <-> fish", true}, {"fish <-> tree", true}}},
      {"more than 255 positions of a lexeme",
       {repeated("cat", 299) + "dog", "dog " + repeated("cat", 300) + "bird", "cat dog", repeated("bird cat", 280)},
       {{"cat"}, {"cat & dog"}, {"cat <-> dog"}, {"dog <-> cat"}, {"cat <2> bird"}, {"bird <-> cat"}, {"cat <-> bird"},
        {"cat & bir:*"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* t : {"ix", "plain"}) {
      ok(fmt::format("DROP TABLE IF EXISTS {}", t));
      ok(fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY, body TEXT, doc TSVECTOR)", t));
    }
    ok("CREATE INDEX ix_body ON ix USING fts (body)");
    ok("CREATE INDEX ix_doc ON ix USING fts (doc)");
    auto compare_all = [&] {
      for (const Query& query : c.queries) {
        const std::string q = fmt::format("to_tsquery('english', '{}')", query.text);
        for (const char* column : {"body", "doc"}) {
          if (query.text_only && std::string(column) == "doc") continue;
          const std::string where = fmt::format("WHERE {} @@ {}", column, q);
          const std::string ranked = std::string(column) == "body" ? "to_tsvector(body)" : "doc";
          expect_same("SELECT id FROM", "ix", "plain", where + " ORDER BY id");
          expect_same("SELECT id, id + 1 FROM", "ix", "plain", where + " ORDER BY id");
          expect_same(fmt::format("SELECT id, ts_rank({}, {}) FROM", ranked, q), "ix", "plain",
                      where + " ORDER BY 2 DESC LIMIT 3");
        }
      }
    };
    ok("BEGIN");
    for (std::size_t i = 0; i < c.bodies.size(); ++i) {
      for (const char* t : {"ix", "plain"}) {
        ok(fmt::format("INSERT INTO {} VALUES ({}, '{}', to_tsvector('english', '{}'))", t, i + 1, c.bodies[i],
                       c.bodies[i]));
      }
    }
    compare_all();
    ok("COMMIT");
    compare_all();
  }
}

}  // namespace
}  // namespace quorvel::sql

namespace quorvel::sql {
namespace {

// The ranked top-k and the index-only SELECT walk a frequent word's
// postings only at the rarer word's rows, skipping whole leaves: with postings over many leaves, rows
// removed and changed after the build, NULL documents and many equal ranks,
// every LIMIT and direction must give the unindexed copy's rows and ranks.
TEST_F(FtsDifferential, RankedTopkOverPostingsOfManyLeaves) {
  for (const char* t : {"ix", "plain"}) {
    ok(fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY, body TEXT, doc TSVECTOR)", t));
  }
  // "cat" in nearly every row; the others rarer and rarer. Bodies repeat a
  // few shapes, so many rows rank alike.
  auto body = [&](int i) -> std::string {
    if (i % 97 == 0) return "NULL";
    std::string b = chance(90) ? "cat" : "moon";
    if (i % 3 == 0) b += " dog";
    if (i % 11 == 0) b += " bird cat";
    if (i % 41 == 0) b += " fish";
    if (i % 7 == 0 && chance(30)) b += " dog dog";
    return "'" + b + " tree'";
  };
  ok("BEGIN");
  for (int i = 1; i <= 6000; ++i) {
    const std::string b = body(i);
    for (const char* t : {"ix", "plain"}) {
      ok(fmt::format("INSERT INTO {} VALUES ({}, {}, to_tsvector('simple', {}))", t, i, b, b));
    }
  }
  ok("COMMIT");
  ok("CREATE INDEX ix_body ON ix USING fts (body) WITH (config = 'simple')");
  ok("CREATE INDEX ix_doc ON ix USING fts (doc)");
  ok("BEGIN");
  for (int i = 0; i < 400; ++i) {
    const int id = 1 + static_cast<int>(pick(6000));
    for (const char* t : {"ix", "plain"}) {
      if (i % 2 == 0) {
        ok(fmt::format("DELETE FROM {} WHERE id = {}", t, id));
      } else {
        ok(fmt::format("UPDATE {} SET body = 'fish cat', doc = to_tsvector('simple', 'fish cat') WHERE id = {}", t, id));
      }
    }
  }
  ok("COMMIT");
  for (const char* query : {"cat & fish", "fish & cat", "cat & dog", "dog & bird", "cat & bird & fish", "tree & cat",
                            "cat & nothing", "cat & cat"}) {
    const std::string q = fmt::format("to_tsquery('simple', '{}')", query);
    for (const char* limit : {"1", "10", "100", "1000000"}) {
      for (const char* dir : {"DESC", "ASC"}) {
        SCOPED_TRACE(fmt::format("{} LIMIT {} {}", query, limit, dir));
        expect_same(fmt::format("SELECT id, ts_rank(doc, {}) FROM", q), "ix", "plain",
                    fmt::format("WHERE doc @@ {} ORDER BY 2 {} LIMIT {}", q, dir, limit));
        expect_same(fmt::format("SELECT ts_rank(to_tsvector('simple', body), {}) AS r, id FROM", q), "ix", "plain",
                    fmt::format("WHERE body @@ {} ORDER BY r {} LIMIT {}", q, dir, limit));
      }
    }
    // The matching keys alone, from the same walk.
    expect_same("SELECT id FROM", "ix", "plain", fmt::format("WHERE doc @@ {} ORDER BY id", q));
    expect_same("SELECT id FROM", "ix", "plain", fmt::format("WHERE body @@ {} ORDER BY id DESC LIMIT 50", q));
  }
}

}  // namespace
}  // namespace quorvel::sql
