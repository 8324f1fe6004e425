// Full-text SELECTs answered from the index alone: key lists of conjunctive
// and phrase queries, and the ranked top-k over a TSVECTOR column.
#include <gtest/gtest.h>

#include <cmath>

#include "sql/exec/fts/fts_register.h"
#include "sql/exec/fts/fts_select.h"
#include "sql/fts/tokenizer.h"
#include "sql/parser/parse.h"
#include "sql_exec/insert_fixture.h"

namespace quorvel::sql::insert_test {
namespace {

using VK = ValueKind;
using Row = std::vector<Value>;

// Installs the engine's full-text writer and readers. They stay installed:
// register_sql_engine() runs once per process, so a writer taken away here
// would be missing for every later test that stores into a full-text index.
struct FullTextScope {
  FullTextScope() { register_full_text_support(); }
};

// Uses EXPECT because ASSERT cannot stand in a function that returns a value. The SelectStmt is
// moved out of the parsed tree, so the result outlives the statement it came from.
SelectStmt parse_select(std::string_view sql) {
  auto st = parse_statement(sql, false);
  EXPECT_TRUE(st.has_value()) << sql << ": " << (st ? "" : st.error().text());
  auto* sel = std::get_if<Statement::Select>(&st->node);
  EXPECT_NE(sel, nullptr) << sql;
  return std::move(*std::get<Box<SelectStmt>>(sel->query->body.node));
}

// "declined", "error: ...", or "names | row; row" with values' debug forms.
using Op = SqlResult<std::optional<QueryResult>> (*)(txn::ReadTxn&, const TableSchema&, const SelectStmt&,
                                                     const RowEvalEnv&);
// Flattens the three outcomes of an operator into one string: a failure, an empty optional for a
// query it does not take on, and a result. A result without rows ends at the bar, as in "id |",
// which keeps it distinct from "declined".
std::string run(Op op, InsertDb& db, const TableSchema& t, std::string_view sql) {
  txn::ReadTxn snap = db.m->begin_read();
  const SelectStmt stmt = parse_select(sql);
  auto r = op(snap, t, stmt, RowEvalEnv{});
  if (!r) return "error: " + r.error().text();
  if (!*r) return "declined";
  std::string out;
  for (const auto& n : (*r)->columns) {
    out += out.empty() ? "" : ",";
    out += n;
  }
  out += " |";
  for (const auto& row : (*r)->rows) {
    out += ' ';
    for (std::size_t i = 0; i < row.size(); ++i) {
      out += i ? "," : "";
      out += row[i].debug();
    }
    out += ';';
  }
  return out;
}

// Column 0 is the primary key and column 1 the indexed text. The key type is a parameter so that
// the same table can be built with integer row keys or with text ones.
TableSchema text_table(InsertDb& db, const char* name, VK key_type) {
  TableSchema::Parts p;
  p.name = name;
  p.columns = {column("id", key_type, false), column("body", VK::Text)};
  p.primary_key = {0};
  IndexDef fts = btree_index("fts_body", {1}, false);
  // btree_index supplies only the name and the key part on column 1; the kind and option set here
  // turn it into a full-text index.
  fts.kind = IndexKind::Fts;
  fts.option = static_cast<std::uint8_t>(FtsConfig::English);  // TEXT is matched under english
  p.indexes = {fts};
  return db.create(std::move(p));
}

TEST(FtsIndexOnlySelect, ConjunctionsPhrasesOrderAndLimits) {
  FullTextScope scope;
  InsertDb db;
  TableSchema t = text_table(db, "docs", VK::Integer);
  const char* bodies[] = {"cat dog", "dog cat", "cat sat dog", "bird", "cat", "cat dog cat dog"};
  // Row ids are the array index plus one, so "cat dog" is row 1 and "cat dog cat dog" row 6.
  for (std::int64_t i = 0; i < 6; ++i) ASSERT_SQL_OK(write_table_row(db.t(), t, Row{Value::integer(i + 1), Value::text(bodies[i])}));
  db.commit();

  // Positions decide the phrase cases. Row 6 has cat at 1 and 3 and dog at 2 and 4, so it
  // satisfies both word orders and the three-word phrase; row 3 has cat at 1 and dog at 3, which
  // fits only the distance of 2. For the DESC case cat matches 6, 5, 3, 2, 1, and skipping one
  // then taking two gives 5 and 3. A negative LIMIT yields no rows, while a negative OFFSET skips
  // none.
  struct C {
    const char* sql;
    const char* want;
  } cases[] = {
      {"SELECT id FROM docs WHERE body @@ to_tsquery('simple', 'cat & dog')",
       "id | Integer(1); Integer(2); Integer(3); Integer(6);"},
      {"SELECT id FROM docs WHERE body @@ to_tsquery('simple', 'cat <-> dog')", "id | Integer(1); Integer(6);"},
      {"SELECT id FROM docs WHERE body @@ to_tsquery('simple', 'dog <-> cat')", "id | Integer(2); Integer(6);"},
      {"SELECT id FROM docs WHERE body @@ to_tsquery('simple', 'cat <2> dog')", "id | Integer(3);"},
      {"SELECT id FROM docs WHERE body @@ to_tsquery('simple', 'cat <-> dog <-> cat')", "id | Integer(6);"},
      {"SELECT id, docs.id AS k FROM docs WHERE body @@ to_tsquery('simple', 'bird')", "id,k | Integer(4),Integer(4);"},
      {"SELECT id AS k FROM docs WHERE body @@ to_tsquery('simple', 'cat') ORDER BY id DESC LIMIT 2 OFFSET 1",
       "k | Integer(5); Integer(3);"},
      {"SELECT id FROM docs WHERE body @@ to_tsquery('simple', 'cat') LIMIT -1", "id |"},
      {"SELECT id FROM docs WHERE body @@ to_tsquery('simple', 'cat') OFFSET -3 LIMIT 1", "id | Integer(1);"},
      {"SELECT id FROM docs WHERE body @@ to_tsquery('simple', 'cat & zebra')", "id |"},
      {"SELECT body FROM docs WHERE body @@ to_tsquery('simple', 'cat')", "declined"},
      {"SELECT * FROM docs WHERE body @@ to_tsquery('simple', 'cat')", "declined"},
      {"SELECT id FROM docs WHERE body @@ to_tsquery('simple', 'cat | dog')", "declined"},
      {"SELECT id FROM docs WHERE body @@ to_tsquery('simple', 'ca:* & dog')", "declined"},
      {"SELECT id FROM docs WHERE body @@ to_tsquery('simple', 'cat:A <-> dog')", "declined"},
      {"SELECT id FROM docs WHERE body @@ to_tsquery('simple', 'cat & !dog')", "declined"},
      {"SELECT id FROM docs WHERE id = 1", "declined"},
      {"SELECT DISTINCT id FROM docs WHERE body @@ to_tsquery('simple', 'cat')", "declined"},
  };
  // A declined query is an expected answer here, not a failure: a selected column other than the
  // key, OR, prefix, weight and NOT terms, DISTINCT and a WHERE without a text match all have to
  // be turned down.
  for (const auto& c : cases) EXPECT_EQ(run(try_fts_index_only_select, db, t, c.sql), c.want) << c.sql;
}

TEST(FtsIndexOnlySelect, ByteKeysSortUnderTheKeyCollation) {
  FullTextScope scope;
  InsertDb db;
  TableSchema t = text_table(db, "notes", VK::Text);
  const char* rows[][2] = {{"b", "red fox"}, {"a", "red fox jumps"}, {"c", "fox red"}};
  // Stored as b, a, c, so that key order and insertion order differ.
  for (const auto& r : rows) ASSERT_SQL_OK(write_table_row(db.t(), t, Row{Value::text(r[0]), Value::text(r[1])}));
  db.commit();
  // Row c has the words the other way round and fails the phrase; the remaining two come back in
  // descending key order.
  EXPECT_EQ(run(try_fts_index_only_select, db, t,
                "SELECT id FROM notes WHERE body @@ to_tsquery('simple', 'red <-> fox') ORDER BY id DESC"),
            "id | Text(\"b\"); Text(\"a\");");
  // Without ORDER BY the rows still come in ascending key order, not in the order they were
  // written.
  EXPECT_EQ(run(try_fts_index_only_select, db, t, "SELECT id FROM notes WHERE body @@ to_tsquery('simple', 'fox & red')"),
            "id | Text(\"a\"); Text(\"b\"); Text(\"c\");");
}

TEST(FtsRankedTopk, BestRowsFromThePostings) {
  FullTextScope scope;
  InsertDb db;
  TableSchema::Parts p;
  p.name = "docs";
  p.columns = {column("id", VK::Integer, false), column("doc", VK::TsVector)};
  p.primary_key = {0};
  IndexDef fts = btree_index("fts_doc", {1}, false);
  fts.kind = IndexKind::Fts;
  p.indexes = {fts};
  TableSchema t = db.create(std::move(p));
  auto tsv = [](const char* text) { return *fts::text_to_tsvector(FtsConfig::Simple, text, nullptr); };
  ASSERT_SQL_OK(write_table_row(db.t(), t, Row{Value::integer(1), tsv("cat dog")}));
  ASSERT_SQL_OK(write_table_row(db.t(), t, Row{Value::integer(2), tsv("cat cat dog")}));
  ASSERT_SQL_OK(write_table_row(db.t(), t, Row{Value::integer(3), tsv("dog cat")}));
  ASSERT_SQL_OK(write_table_row(db.t(), t, Row{Value::integer(4), tsv("cat")}));
  db.commit();

  // Expected share of one lexeme in the rank: 0.1 * (1 + ln 2), about 0.169, when it occurs once
  // in the row, and 0.2 * (1 + ln 3), about 0.420, when it occurs twice.
  const double one = 0.1 * (1 + std::log(2.0));
  const double two = 0.2 * (1 + std::log(3.0));
  const std::string q = "to_tsquery('simple', 'cat & dog')";
  // The same query text serves as rank and as filter here; the cases that need the two to differ
  // spell out their SQL.
  auto r = [&](const std::string& tail) {
    return run(try_fts_ranked_topk, db, t, "SELECT id, ts_rank(doc, " + q + ") AS r FROM docs WHERE doc @@ " + q + tail);
  };
  // Rows 1 and 3 hold each lexeme once and tie at 2 * one, about 0.339. Row 2 has cat twice and
  // reaches about 0.589. Row 4 lacks dog and does not match.
  const std::string one_s = Value::real(2 * one).debug(), two_s = Value::real(two + one).debug();
  // Rows 1 and 3 compete for the second place, and the tie goes to the smaller key.
  EXPECT_EQ(r(" ORDER BY r DESC LIMIT 2"),
            "id,r | Integer(2)," + two_s + "; Integer(1)," + one_s + ";");
  // Ascending order puts the tied pair first, still by ascending key, and a LIMIT above the number
  // of matches returns all three.
  EXPECT_EQ(r(" ORDER BY 2 LIMIT 5"),
            "id,r | Integer(1)," + one_s + "; Integer(3)," + one_s + "; Integer(2)," + two_s + ";");
  // A second ORDER BY item that is the key ascending is the tie order the
  // hits already come in; any other second item declines.
  EXPECT_EQ(r(" ORDER BY r DESC, id LIMIT 2"), r(" ORDER BY r DESC LIMIT 2"));
  // The right-hand queries have their exact rows checked above, so equality here cannot come from
  // both sides declining.
  EXPECT_EQ(r(" ORDER BY 2, 1 LIMIT 5"), r(" ORDER BY 2 LIMIT 5"));
  // NULLS FIRST changes nothing, because the key column is not nullable.
  EXPECT_EQ(r(" ORDER BY r, docs.id NULLS FIRST LIMIT 5"), r(" ORDER BY 2 LIMIT 5"));
  // With id DESC the tie would have to go to row 3 instead of row 1. A third item declines even
  // when it only repeats the key.
  for (const char* tail : {" ORDER BY r DESC, id DESC LIMIT 2", " ORDER BY r DESC, r LIMIT 2",
                           " ORDER BY r DESC, id + 0 LIMIT 2", " ORDER BY r DESC, id, id LIMIT 2"}) {
    EXPECT_EQ(r(tail), "declined") << tail;
  }
  // A position beyond the two selected columns is reported as an error rather than declined, in
  // the second item as well as in the first.
  EXPECT_EQ(r(" ORDER BY r DESC, 3 LIMIT 2"), "error: invalid value: ORDER BY position 3 out of range");
  EXPECT_EQ(run(try_fts_ranked_topk, db, t,
                "SELECT id AS k, ts_rank(doc, " + q + ") AS id FROM docs WHERE doc @@ " + q +
                    " ORDER BY 2 DESC, id LIMIT 2"),
            "declined");  // `id` names the rank here
  EXPECT_EQ(r(" ORDER BY r DESC LIMIT 0"), "declined");
  EXPECT_EQ(r(" ORDER BY r DESC LIMIT 2 OFFSET 1"), "declined");
  EXPECT_EQ(r(" ORDER BY id LIMIT 2"), "declined");
  EXPECT_EQ(r(" ORDER BY 3 LIMIT 2"), "error: invalid value: ORDER BY position 3 out of range");
  // The rank asks for bird, which the WHERE query does not name, so the operator declines. The
  // rank queries below use only cat, which their WHERE clauses name too.
  EXPECT_EQ(run(try_fts_ranked_topk, db, t,
                "SELECT id, ts_rank(doc, to_tsquery('simple', 'bird')) FROM docs WHERE doc @@ " + q +
                    " ORDER BY 2 DESC LIMIT 2"),
            "declined");
  // A lexeme repeated in the rank query counts each time: row 2 gets 2 * two, about 0.839, and dog
  // adds nothing because only the filter names it.
  EXPECT_EQ(run(try_fts_ranked_topk, db, t,
                "SELECT id, ts_rank(doc, to_tsquery('simple', 'cat & cat')) AS r FROM docs WHERE doc @@ " + q +
                    " ORDER BY r DESC LIMIT 1"),
            "id,r | Integer(2)," + Value::real(2 * two).debug() + ";");
  EXPECT_EQ(run(try_fts_ranked_topk, db, t,
                "SELECT id, ts_rank(doc, to_tsquery('simple', 'cat')) AS r FROM docs WHERE doc @@ "
                "to_tsquery('simple', 'cat & zebra') ORDER BY r DESC LIMIT 1"),
            "id,r |");  // a WHERE lexeme without postings
}

}  // namespace
}  // namespace quorvel::sql::insert_test
