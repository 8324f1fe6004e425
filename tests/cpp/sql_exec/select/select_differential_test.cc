// Every access path and pipeline stage against the plain full-scan answer on
// the same data: random filters, LIMIT/OFFSET, ORDER BY, DISTINCT and GROUP BY,
// in a read snapshot and inside the write transaction.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "io/page_io.h"
#include "sql/exec/plan/planner.h"
#include "sql/exec/scan/pipeline.h"
#include "sql/exec/scan/row_source.h"
#include "sql/exec/scan/scan_filter.h"
#include "sql/exec/select/select.h"
#include "sql/parser/parse.h"
#include "sql/values/decode_plan.h"
#include "sql/values/key_encoding.h"
#include "sql/values/row_record.h"
#include "sql_exec/parse_select.h"
#include "sql_exec/render_output.h"
#include "txn/manager.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace quorvel::sql {
namespace {

// Callers pass pos equal to the column's index in the list given to make_table, so rows, plans and
// key lists can all use the same numbers.
ColumnSpec col(std::string name, ValueKind k, std::uint16_t pos, Collation c = Collation::Binary) {
  ColumnSpec s;
  s.name = std::move(name);
  s.data_type = k;
  s.position = pos;
  s.key_collation = c;
  return s;
}

// pk holds column positions in key order, which need not be column order: {2, 0} makes column 2
// the leading part of the key.
TableSchema make_table(std::string name, std::vector<ColumnSpec> cols, std::vector<std::uint16_t> pk) {
  TableSchema::Parts p;
  p.name = std::move(name);
  p.columns = std::move(cols);
  p.primary_key = std::move(pk);
  auto t = TableSchema::create(std::move(p));
  EXPECT_TRUE(t.has_value()) << t.error().text();
  return std::move(*t);
}

// A database in memory that holds an open write transaction from construction on. Tests insert
// through w, call commit(), then take snapshots from m. Since w is declared after m, it is
// destroyed before this reference to the manager is dropped.
struct SelectDb {
  std::shared_ptr<txn::TxnManager> m;
  std::unique_ptr<txn::WriteTxn> w;
  // t(a INTEGER PRIMARY KEY, b INTEGER, c TEXT, d REAL); u(x, y, v) keyed by (x, y).
  TableSchema t = make_table("t", {col("a", ValueKind::Integer, 0), col("b", ValueKind::Integer, 1),
                                   col("c", ValueKind::Text, 2), col("d", ValueKind::Real, 3)},
                             {0});
  // v compares without case while x and y keep the binary default, so this table covers both
  // composite keys and collated grouping.
  TableSchema u = make_table("u", {col("x", ValueKind::Integer, 0), col("y", ValueKind::Integer, 1),
                                   col("v", ValueKind::Text, 2, Collation::NoCase)},
                             {0, 1});

  // The checks here are EXPECT because gtest's ASSERT macros return from the enclosing function
  // and do not compile in a constructor. begin() can use ASSERT since it is a plain void method.
  SelectDb() {
    static constexpr std::array<std::uint8_t, 32> enc = {1, 2, 3};
    static constexpr std::array<std::uint8_t, 32> mac = {4, 5, 6};
    static constexpr std::array<std::uint8_t, 32> check = {7};
    auto r = txn::TxnManager::create(std::make_unique<io::MemoryIo>(), enc, mac, 3, 42, check, 512,
                                     txn::SyncMode::Full);
    EXPECT_TRUE(r.has_value());
    m = *r;
    begin();
    // Storage is given just the table name. The column layout lives in the TableSchema passed to
    // each call, so one stored table can be read through different schemas.
    EXPECT_TRUE(w->create_table("t").has_value());
    EXPECT_TRUE(w->create_table("u").has_value());
  }
  void begin() {
    auto b = m->begin_write();
    ASSERT_TRUE(b.has_value());
    w = std::move(*b);
  }
  // Consumes the current transaction and opens the next one, so w can be used again afterwards.
  // Rows inserted after this call belong to the new transaction and need their own commit before a
  // snapshot shows them.
  void commit() {
    ASSERT_TRUE(txn::WriteTxn::commit(std::move(w)).has_value());
    begin();
  }
  // Takes a row in column order and splits it into an encoded key and a stored value. For t, the
  // row (a, b, c, d) becomes key (a) and physical values (b, c, d). The key follows primary_key()
  // order, not column order.
  void insert(const TableSchema& table, std::vector<Value> row) {
    // physical is sized from the schema, so a column that row leaves out is stored as NULL. To
    // store a shorter record, as rows written before a column existed have, pass the older schema.
    std::vector<Value> key, physical(table.physical_count());
    for (std::uint16_t k : table.primary_key()) key.push_back(row[k]);
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (table.physical_of(i) != kNoPhysicalColumn) physical[table.physical_of(i)] = row[i];
    }
    ByteBuffer value;
    ASSERT_TRUE(encode_row(physical, value).has_value());
    ASSERT_TRUE(w->insert(table.name(), encode_key_values(key), value, false).has_value());
  }
};

// The statement through its planned path (with the scan's early stop).
SqlResult<SelectOutput> run_planned(const ReadSource& src, const TableSchema& table, const SelectStmt& stmt,
                                    std::span<const Value> params = {}) {
  // One environment serves both the row limit and the pipeline, so a parameter or a cancellation
  // reaches both stages.
  const RowEvalEnv env{params, src.cancel};
  // scan_row_limit lets the scan stop before the end of the table. An early stop that counted rows
  // the WHERE later rejects would lose results, which is what the comparison with run_plain would
  // reveal.
  auto scanned = collect_single_table_rows(src, table, stmt, scan_row_limit(stmt, env), params);
  if (!scanned) return std::unexpected(scanned.error());
  // where_applied carries over whether the scan has already filtered the rows, so the pipeline
  // knows if the WHERE is still to be evaluated.
  PipelineContext pc{table.columns(), &stmt, table.columns().size(), env, scanned->where_applied};
  return run_select_pipeline(pc, std::move(scanned->rows));
}

// The plain answer: every row by a full scan, all filtering in the pipeline.
SqlResult<SelectOutput> run_plain(txn::ReadTxn& snap, const TableSchema& table, const SelectStmt& stmt,
                                  std::span<const Value> params = {}) {
  auto scanned = scan_table(snap, table, nullptr, std::nullopt, AccessPath{AccessPath::FullScan{}}, nullptr, params);
  if (!scanned) return std::unexpected(scanned.error());
  // The fixed false makes the pipeline evaluate the WHERE on each row. The reference answer thus
  // depends neither on a chosen key path nor on filtering during the scan.
  PipelineContext pc{table.columns(), &stmt, table.columns().size(), RowEvalEnv{params, nullptr}, false};
  return run_select_pipeline(pc, std::move(scanned->rows));
}

// Builds one to three random terms over t. The bounds for a run from -5 to 130 while stored values
// run from 0 to 119, so lookups and ranges also fall off both ends. The $1 and $2 terms need the
// caller to supply two parameters.
std::string random_where(std::mt19937& rng) {
  // Both ends are included: k(-5, 130) takes a remainder by 136 and yields -5 through 130. hi must
  // not be below lo.
  auto k = [&](int lo, int hi) { return std::to_string(lo + static_cast<int>(rng() % (hi - lo + 1))); };
  const std::vector<std::function<std::string()>> terms = {
      [&] { return "a = " + k(-5, 130); },
      [&] { return "a > " + k(-5, 130); },
      [&] { return "a <= " + k(-5, 130); },
      [&] { return k(-5, 130) + " < a"; },
      [&] { return "a >= " + k(0, 60) + ".5"; },
      [&] { return "a BETWEEN " + k(0, 60) + " AND " + k(40, 130); },
      [&] { return "B = " + k(0, 9); },
      [&] { return "b <> " + k(0, 9); },
      [&] { return "b + 1 > " + k(0, 10); },
      [&] { return k(0, 10) + " > b - 1"; },
      [&] { return "b IS NULL"; },
      [&] { return "b NOT BETWEEN " + k(0, 4) + " AND " + k(4, 9); },
      [&] { return "c = 'k" + k(0, 9) + "'"; },
      [&] { return "c > 'k" + k(0, 9) + "'"; },
      [&] { return "d < " + k(0, 50) + ".25"; },
      [&] { return "d >= " + k(0, 50); },
      [&] { return std::string("a = $1"); },
      [&] { return std::string("a > $1"); },
      [&] { return std::string("b <= $2"); },
      [&] { return "NOT (b = " + k(0, 9) + ")"; },
      [&] { return std::string("d IS NOT NULL"); },
      [&] { return "a IN (" + k(0, 60) + ", " + k(0, 130) + ")"; },
  };
  std::string w = terms[rng() % terms.size()]();
  const int extra = static_cast<int>(rng() % 3);
  // One joining word in four is OR. No parentheses are added, so AND binds tighter: "p OR q AND r"
  // means p OR (q AND r), and a key condition on one side of an OR cannot narrow the scan by
  // itself.
  for (int i = 0; i < extra; ++i) w += (rng() % 4 == 0 ? " OR " : " AND ") + terms[rng() % terms.size()]();
  return w;
}

// Adds ORDER BY, LIMIT and OFFSET independently of each other. Results are compared as text, so
// even without ORDER BY, or among rows with equal sort keys, both paths have to produce the same
// row order.
std::string random_tail(std::mt19937& rng) {
  std::string s;
  if (rng() % 2) {
    static const char* keys[] = {"a", "b", "c", "d", "b DESC", "c DESC, a", "d NULLS FIRST", "b DESC NULLS LAST"};
    // The 8 must equal the number of entries in keys; a new entry is not picked until it is
    // raised.
    s += std::string(" ORDER BY ") + keys[rng() % 8];
  }
  // The limit runs from 0 to 11, so the case of no output rows at all is covered as well.
  if (rng() % 2) s += fmt::format(" LIMIT {}", rng() % 12);
  if (rng() % 3 == 0) s += fmt::format(" OFFSET {}", rng() % 6);
  return s;
}

// Fills t and u with fixed data before each test and leaves it uncommitted. A test that reads
// through a snapshot has to call db.commit() first.
class SelectDifferential : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed seed gives the same table on each run, since the standard defines the output of
    // mt19937 exactly.
    std::mt19937 rng(2024);
    for (int a = 0; a < 120; ++a) {
      // About one value in six is NULL and the rest are 0 to 9, so b has many duplicates for ties,
      // DISTINCT and GROUP BY.
      Value b = rng() % 6 == 0 ? Value() : Value::integer(static_cast<std::int64_t>(rng() % 10));
      Value c = Value::text(fmt::format("k{}", rng() % 10));
      // The values are quarters from 0 to 49.75, which a double holds exactly. Filters such as d <
      // 12.25 can therefore meet an equal stored value.
      Value d = rng() % 9 == 0 ? Value() : Value::real(static_cast<double>(rng() % 200) / 4.0);
      rows_t.push_back({Value::integer(a), b, c, d});
      db.insert(db.t, rows_t.back());
    }
    for (int x = 0; x < 12; ++x) {
      for (int y = 0; y < 8; ++y) {
        // Even y stores "aB" and odd y stores "Ab", so the first row in key order, (0, 0), has the
        // spelling "aB" that the grouping test expects to see.
        db.insert(db.u, {Value::integer(x), Value::integer(y), Value::text(y % 2 ? "Ab" : "aB")});
      }
    }
  }
  SelectDb db;
  // A copy of the rows of t in ascending order of a, which is also scan order. Expected results
  // are computed from it without using the SQL code.
  std::vector<std::vector<Value>> rows_t;
};

// Each query is run three ways: planned in the write transaction, planned in a snapshot, and plain
// in the same snapshot. The three rendered texts must match, including column names and row order.
TEST_F(SelectDifferential, PlannedPathsMatchThePlainFullScan) {
  // Inside the write transaction first, then the same queries in a snapshot after commit.
  std::mt19937 rng(99);
  static const char* lists[] = {"*", "A, C", "c, a", "a + b AS s, c", "b, c, b", "DISTINCT c", "DISTINCT b, c",
                                "b, COUNT(*) AS n, SUM(a), MIN(c), MAX(d), AVG(a) FROM t GROUP BY b"};
  std::vector<std::string> queries;
  for (int i = 0; i < 400; ++i) {
    std::string list = lists[rng() % 8];
    std::string sql;
    if (list.find("GROUP BY") != std::string::npos) {
      // The last list entry already has its own FROM and GROUP BY, so it is cut before " FROM" and
      // rebuilt with a WHERE between the two clauses.
      const std::string head = list.substr(0, list.find(" FROM"));
      sql = "SELECT " + head + " FROM t WHERE " + random_where(rng) + " GROUP BY b";
      // b breaks ties between groups with the same count, which makes the order of the groups
      // complete.
      if (rng() % 2) sql += " ORDER BY n DESC, b";
      if (rng() % 2) sql += fmt::format(" LIMIT {} OFFSET {}", rng() % 5, rng() % 3);
    } else {
      sql = "SELECT " + list + " FROM t WHERE " + random_where(rng) + random_tail(rng);
    }
    queries.push_back(sql);
  }
  // $1 is 40 and $2 is 4. They are passed to all queries, including those that use no parameter.
  const std::vector<Value> params{Value::integer(40), Value::integer(4)};
  std::vector<std::string> in_write;
  // This loop has to run before commit(), while the transaction that inserted the rows is still
  // the one in db.w.
  for (const auto& q : queries) {
    SelectStmt s = parse_select(q);
    in_write.push_back(render(run_planned(ReadSource{nullptr, db.w.get(), nullptr}, db.t, s, params)));
  }
  db.commit();
  // Taken after the commit, since an earlier snapshot would not contain the rows.
  txn::ReadTxn snap = db.m->begin_read();
  std::size_t nonempty = 0, keyed = 0;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    SelectStmt s = parse_select(queries[i]);
    // Counts queries whose plan uses a key path. It checks nothing here and feeds the coverage
    // check after the loop.
    keyed += !plan_access_path(db.t, s.where_clause.get(), true, params).is<AccessPath::FullScan>();
    const std::string plain = render(run_plain(snap, db.t, s, params));
    const std::string planned = render(run_planned(ReadSource{&snap, nullptr, nullptr}, db.t, s, params));
    EXPECT_EQ(planned, plain) << queries[i];
    EXPECT_EQ(in_write[i], plain) << queries[i];
    // Without this check, two paths failing with the same message would pass as agreement.
    EXPECT_EQ(plain.find("error"), std::string::npos) << queries[i] << "\n" << plain;
    // The rendered text has one line for the names and one per row, so a second newline means at
    // least one row came back.
    nonempty += std::count(plain.begin(), plain.end(), '\n') > 1;
  }
  // Guards against a test that agrees on nothing but empty results. With 400 queries, at least 134
  // must return rows and at least 81 must use a key path; a change to the random terms can break
  // these floors.
  EXPECT_GT(nonempty, queries.size() / 3);
  EXPECT_GT(keyed, queries.size() / 5);
}

TEST_F(SelectDifferential, CompositeKeyPrefixAndCollatedColumns) {
  db.commit();
  txn::ReadTxn snap = db.m->begin_read();
  // The conditions bind the whole key, its first column, or its first column plus a range on the
  // second. x = 20 lies past the stored 0 to 11 and finds nothing, while LIMIT 2 OFFSET 5 leaves y
  // = 5 and y = 6 of the eight keys under x = 2.
  const char* queries[] = {
      "SELECT * FROM u WHERE x = 3",
      "SELECT * FROM u WHERE x = 3 AND y = 4",
      "SELECT * FROM u WHERE x = 3 AND y > 4",
      "SELECT y, v FROM u WHERE x = 11 AND v = 'ab'",
      "SELECT v FROM u WHERE v = 'AB' LIMIT 3",
      "SELECT DISTINCT v FROM u",
      "SELECT v, COUNT(*) FROM u GROUP BY v",
      "SELECT x, y FROM u WHERE x = 20",
      "SELECT * FROM u WHERE x = 2 LIMIT 2 OFFSET 5",
  };
  for (const char* q : queries) {
    SelectStmt s = parse_select(q);
    EXPECT_EQ(render(run_planned(ReadSource{&snap, nullptr, nullptr}, db.u, s)), render(run_plain(snap, db.u, s)))
        << q;
  }
  // A key prefix reads only its own keys.
  SelectStmt s = parse_select("SELECT * FROM u WHERE x = 3");
  // The condition fixes x but not y, so it is a prefix of the key (x, y) and not a full lookup.
  EXPECT_TRUE(plan_access_path(db.u, s.where_clause.get(), true, {}).is<AccessPath::PkPrefix>());
  auto r = run_planned(ReadSource{&snap, nullptr, nullptr}, db.u, s);
  ASSERT_TRUE(r.has_value());
  // x = 3 has one row for each y from 0 to 7.
  EXPECT_EQ(r->rows.size(), 8u);
  // NOCASE: both spellings form one group and one distinct value.
  auto g = run_planned(ReadSource{&snap, nullptr, nullptr}, db.u, parse_select("SELECT v, COUNT(*) FROM u GROUP BY v"));
  ASSERT_TRUE(g.has_value());
  // 96 is 12 values of x times 8 of y. The group shows the spelling of its first row in key order,
  // "aB" at (0, 0).
  EXPECT_EQ(render(g), "v|COUNT(*)\nText(\"aB\") Integer(96) \n");
}

// Checks results against references built in the test: a slice of the full sort for LIMIT and
// OFFSET, and totals from rows_t for DISTINCT and GROUP BY.
TEST_F(SelectDifferential, OrderLimitAndDistinctAgreeWithReferences) {
  db.commit();
  txn::ReadTxn snap = db.m->begin_read();
  std::mt19937 rng(5);
  for (int i = 0; i < 60; ++i) {
    // Both orders leave ties, and a is among the compared columns. The limited query must
    // therefore break ties exactly as the full sort does.
    const std::string order = rng() % 2 ? "b DESC, c" : "d NULLS FIRST, c DESC";
    const std::size_t limit = rng() % 15, offset = rng() % 7;
    auto full = run_planned(ReadSource{&snap, nullptr, nullptr}, db.t, parse_select("SELECT a, b, c FROM t ORDER BY " + order));
    auto cut = run_planned(ReadSource{&snap, nullptr, nullptr}, db.t,
                           parse_select(fmt::format("SELECT a, b, c FROM t ORDER BY {} LIMIT {} OFFSET {}", order, limit, offset)));
    ASSERT_TRUE(full.has_value() && cut.has_value());
    // The sizes are unsigned, so the offset is compared before subtracting; otherwise an offset
    // past the end would wrap to a huge count. With 120 rows, limit 10 and offset 3 this gives
    // min(10, 117) = 10.
    ASSERT_EQ(cut->rows.size(), std::min(limit, full->rows.size() > offset ? full->rows.size() - offset : 0));
    for (std::size_t r = 0; r < cut->rows.size(); ++r) {
      for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(cut->rows[r][c].debug(), full->rows[offset + r][c].debug());
    }
  }
  // DISTINCT keeps first occurrences in scan order.
  auto d = run_planned(ReadSource{&snap, nullptr, nullptr}, db.t, parse_select("SELECT DISTINCT b FROM t"));
  ASSERT_TRUE(d.has_value());
  std::vector<std::string> expected;
  std::set<std::string> seen;
  for (const auto& r : rows_t) {
    // insert().second is true just for a value not seen before, so expected keeps first
    // occurrences in scan order while the set only detects repeats.
    if (seen.insert(r[1].debug()).second) expected.push_back(r[1].debug());
  }
  ASSERT_EQ(d->rows.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(d->rows[i][0].debug(), expected[i]);
  // GROUP BY: groups in key order (NULL first), counts and sums by hand.
  auto g = run_planned(ReadSource{&snap, nullptr, nullptr}, db.t, parse_select("SELECT b, COUNT(*), SUM(a) FROM t GROUP BY b"));
  ASSERT_TRUE(g.has_value());
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> by_b;  // -1 for NULL
  for (const auto& r : rows_t) {
    // Stored values of b are 0 to 9, so -1 cannot collide with a real group. As std::map iterates
    // in ascending order, the NULL group comes first, matching the order expected from the query.
    auto& e = by_b[r[1].is_null() ? -1 : r[1].as_integer()];
    e.first += 1;
    e.second += r[0].as_integer();
  }
  // Must hold before the loop below, which indexes g->rows by the position in by_b.
  ASSERT_EQ(g->rows.size(), by_b.size());
  std::size_t i = 0;
  for (const auto& [b, cs] : by_b) {
    EXPECT_EQ(g->rows[i][0].is_null(), b == -1);
    EXPECT_EQ(g->rows[i][1].as_integer(), cs.first);
    EXPECT_EQ(g->rows[i][2].as_integer(), cs.second);
    ++i;
  }
}

TEST_F(SelectDifferential, OutputNamesAndPipelineErrors) {
  db.commit();
  txn::ReadTxn snap = db.m->begin_read();
  auto run = [&](const std::string& q) { return run_planned(ReadSource{&snap, nullptr, nullptr}, db.t, parse_select(q)); };
  auto names = run("SELECT a AS x, a + 1, c, * FROM t WHERE a < 2");
  ASSERT_TRUE(names.has_value()) << names.error().text();
  // An alias replaces the name, an expression without one keeps its source text, and * expands to
  // the table's columns even where c is already listed.
  EXPECT_EQ(fmt::format("{}", fmt::join(names->columns, "|")), "x|a + 1|c|a|b|c|d");
  EXPECT_EQ(names->rows.size(), 2u);
  struct Case {
    std::string sql;
    std::string error;
  };
  // The second case matches no rows and must still fail, so ORDER BY positions are checked
  // independently of the data. An unknown column is different: it is reported when a row is
  // evaluated.
  const Case cases[] = {
      {"SELECT a FROM t ORDER BY 3", "invalid value: ORDER BY position 3 out of range"},
      {"SELECT a FROM t WHERE a > 500 ORDER BY 2", "invalid value: ORDER BY position 2 out of range"},
      {"SELECT a FROM t LIMIT 'x'", "type mismatch: expected INTEGER, got TEXT"},
      {"SELECT a FROM t LIMIT NULL", "type mismatch: expected INTEGER, got NULL"},
      {"SELECT b, COUNT(*) FROM t GROUP BY 3", "invalid value: GROUP BY position 3 out of range"},
      {"SELECT * FROM t GROUP BY 1", "unsupported: GROUP BY position references SELECT *"},
      {"SELECT * FROM t GROUP BY a", "unsupported: SELECT * with GROUP BY"},
      {"SELECT nope FROM t", "column 'nope' not found"},
  };
  for (const Case& c : cases) {
    auto r = run(c.sql);
    ASSERT_FALSE(r.has_value()) << c.sql;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.sql << ": " << r.error().text();
  }
  // An unknown column over no rows reports nothing; aggregates over no rows give one row.
  EXPECT_TRUE(run("SELECT nope FROM t WHERE a > 1000").has_value());
  EXPECT_EQ(render(run("SELECT COUNT(*), SUM(a) FROM t WHERE a > 1000")), "COUNT(*)|SUM(a)\nInteger(0) Null \n");
  EXPECT_EQ(render(run("SELECT b, COUNT(*) FROM t WHERE a > 1000 GROUP BY b")), "b|COUNT(*)\n");
  // HAVING may name the output alias n or repeat the aggregate, and both forms must keep the same
  // groups.
  EXPECT_EQ(render(run("SELECT b AS k, COUNT(*) AS n FROM t GROUP BY b HAVING n > 13 ORDER BY k")),
            render(run("SELECT b AS k, COUNT(*) AS n FROM t GROUP BY b HAVING COUNT(*) > 13 ORDER BY k")));
}

TEST_F(SelectDifferential, ScanEdgesCancellationAndBudget) {
  db.commit();
  {
    txn::ReadTxn snap = db.m->begin_read();
    // A missing key: no rows, WHERE counts as applied.
    AccessPath look{AccessPath::PkLookup{{Value::integer(5000)}, true}};
    auto r = scan_table(snap, db.t, nullptr, std::nullopt, look, nullptr, {});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->rows.empty());
    EXPECT_TRUE(r->where_applied);
    // Range bounds > 5 and < 9 give 6, 7, 8; a limit stops early; limit 0 reads nothing.
    AccessPath range{AccessPath::PkRange{encode_key_values(std::vector<Value>{Value::integer(5)}),
                                         {{BinaryOpKind::Gt, Value::integer(5)}, {BinaryOpKind::Lt, Value::integer(9)}}}};
    // The start key encodes 5 itself, which is a stored row, so the Gt bound has to exclude it.
    // The Lt bound ends the range before 9.
    r = scan_table(snap, db.t, nullptr, std::nullopt, range, nullptr, {});
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->rows.size(), 3u);
    EXPECT_EQ(r->rows[0][0].as_integer(), 6);
    EXPECT_EQ(r->rows[2][0].as_integer(), 8);
    r = scan_table(snap, db.t, nullptr, 1, AccessPath{AccessPath::FullScan{}}, nullptr, {});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->rows.size(), 1u);
    // No condition was given to this scan, so the result says that a WHERE, if there is one, still
    // has to be evaluated by the caller.
    EXPECT_FALSE(r->where_applied);
    r = scan_table(snap, db.t, nullptr, 0, AccessPath{AccessPath::FullScan{}}, nullptr, {});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->rows.empty());
    // An unknown table fails with the storage error.
    TableSchema missing = make_table("missing", {col("a", ValueKind::Integer, 0)}, {0});
    // The schema was built in the test but create_table was never called for this name, so the
    // failure comes from storage and not from planning.
    auto m = scan_table(snap, missing, nullptr, std::nullopt, AccessPath{AccessPath::FullScan{}}, nullptr, {});
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().text(), "storage error: table not found: missing");
  }
  {
    txn::ReadTxn snap = db.m->begin_read();
    snap.cancel = std::make_shared<core::CancelToken>();
    // Cancelled before the scan begins, so the scan must notice the token itself and return an
    // error instead of an empty or partial result.
    snap.cancel->cancel();
    auto r = scan_table(snap, db.t, nullptr, std::nullopt, AccessPath{AccessPath::FullScan{}}, nullptr, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "storage error: the operation was cancelled");
  }
  {
    txn::ReadTxn snap = db.m->begin_read();
    // The first amount is ample for this table, as the measurements in the next block show. The
    // second limit, 4, is what has to stop a scan of 120 rows.
    snap.read_budget = std::make_shared<core::ReadBudget>(1000000, 4);
    auto r = scan_table(snap, db.t, nullptr, std::nullopt, AccessPath{AccessPath::FullScan{}}, nullptr, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find("read materialization budget exceeded"), std::string::npos) << r.error().text();
  }
  {
    // Every stored value is charged once, whether a leaf is charged whole or
    // cell by cell: a budget of exactly the table's bytes is used up, one
    // byte less fails on the last value that no longer fits, with the values
    // before it charged.
    auto scan_with = [&](std::uint64_t budget) {
      // Each call uses a fresh snapshot and budget, so charges from one run do not reduce the
      // next. The pair holds the error text, empty on success, and what is left of the budget.
      txn::ReadTxn snap = db.m->begin_read();
      snap.read_budget = std::make_shared<core::ReadBudget>(budget, 1000);
      auto r = scan_table(snap, db.t, nullptr, std::nullopt, AccessPath{AccessPath::FullScan{}}, nullptr, {});
      return std::pair(r.has_value() ? std::string() : r.error().text(), snap.read_budget->remaining());
    };
    // Measures the table's cost by running with a generous budget and subtracting the remainder,
    // so no encoded size is written into the test.
    const std::uint64_t total = 1'000'000 - scan_with(1'000'000).second;
    ASSERT_GT(total, 0u);
    EXPECT_EQ(scan_with(total), std::pair(std::string(), std::uint64_t{0}));
    auto [error, left] = scan_with(total - 1);
    EXPECT_EQ(error.find("storage error: read materialization budget exceeded: value is "), 0u) << error;
    // The amount named in the message must equal what the budget still holds after the failure,
    // which shows that the rejected value was not charged.
    EXPECT_NE(error.find(fmt::format("{} bytes remain", left)), std::string::npos) << error;
    // A small remainder shows that the scan got close to the end. Failing on the first value would
    // have left nearly the whole budget.
    EXPECT_LT(left, 100u);
  }
}

// A constant stored expression.
class ConstantExpr : public SchemaExpr {
 public:
  // Stands in for a column DEFAULT. eval ignores its context and returns the held value, so it
  // gives the same result for any row.
  explicit ConstantExpr(Value v) : v_(std::move(v)) {}
  bool contains_bound_column() const override { return false; }
  void collect_column_refs(std::vector<ColumnRef>&) const override {}
  ArithmeticShape arithmetic_shape() const override { return {}; }
  SqlResult<Value> eval(const EvalContext&) const override { return v_; }

 private:
  Value v_;
};

// Rows stored before a column was added read its DEFAULT, through the
// stored-bytes pre-filter and through the decode plan alike.
TEST_F(SelectDifferential, RowsOlderThanAnAddedColumn) {
  // old_h and h share the stored name "h". Rows 1 and 2 are written with one physical value, x,
  // and row 3 with two, x and z, so the table holds both record lengths.
  TableSchema old_h = make_table("h", {col("id", ValueKind::Integer, 0), col("x", ValueKind::Integer, 1)}, {0});
  ASSERT_TRUE(db.w->create_table("h").has_value());
  db.insert(old_h, {Value::integer(1), Value::integer(1)});
  db.insert(old_h, {Value::integer(2), Value::integer(2)});
  ColumnSpec z = col("z", ValueKind::Integer, 2);
  z.default_expr = std::make_shared<ConstantExpr>(Value::integer(7));
  TableSchema h = make_table("h", {col("id", ValueKind::Integer, 0), col("x", ValueKind::Integer, 1), z}, {0});
  // z is stored as 8 here, so this row must not match z = 7. It would show up if the default
  // replaced values that are present.
  db.insert(h, {Value::integer(3), Value::integer(3), Value::integer(8)});
  db.commit();
  txn::ReadTxn snap = db.m->begin_read();
  const ReadSource src{&snap, nullptr, nullptr};
  const std::string expected = "id|z\nInteger(1) Integer(7) \nInteger(2) Integer(7) \n";
  // If the absent z were read as NULL, rows 1 and 2 would disappear, since NULL = 7 is not true.
  EXPECT_EQ(render(run_planned(src, h, parse_select("SELECT id, z FROM h WHERE z = 7"))), expected);
  EXPECT_EQ(render(run_planned(src, h, parse_select("SELECT id, z FROM h WHERE z + 0 = 7 AND x > 0"))), expected);
  EXPECT_EQ(render(run_plain(snap, h, parse_select("SELECT id, z FROM h WHERE z = 7"))), expected);
}

// Rows decoded straight into the table, through the scratch row, after a
// rejected partial decode or in two parts all equal the general decoding of
// the same entry, whatever the previous entry left behind; a failed decode
// adds no row.
TEST(RowDecoder, EveryRouteGivesTheGeneralDecoding) {
  ColumnSpec y = col("y", ValueKind::Integer, 3);
  y.default_expr = std::make_shared<ConstantExpr>(Value::integer(5));
  const TableSchema table =
      make_table("s", {col("k", ValueKind::Integer, 0), col("x", ValueKind::Integer, 1), col("t", ValueKind::Text, 2), y},
                 {0});
  // x_only and rest split the columns without overlap. Together they must cover the whole row, or
  // the two-part route would emit a column that was never decoded for this entry.
  const std::vector<std::size_t> all{0, 1, 2, 3}, x_only{1}, rest{0, 2, 3};
  const DecodePlan full = build_scan_decode_plan(table, all);
  const DecodePlan filter = build_scan_decode_plan(table, x_only);
  const DecodePlan completion = build_scan_decode_plan(table, rest);

  struct Entry {
    std::int64_t key;
    std::vector<Value> stored;  // physical columns x, t, y; fewer for rows older than a column
  };
  const std::vector<Entry> entries = {
      {1, {Value::integer(10), Value::text("a text well beyond the inline capacity"), Value::integer(9)}},
      {2, {Value::integer(20)}},  // t is NULL, y reads its DEFAULT
      {3, {Value(), Value(), Value()}},
      {4, {Value::integer(-4), Value::text("x"), Value()}},
  };
  const ByteBuffer first_key = encode_key_values(std::vector<Value>{Value::integer(entries[0].key)});
  ByteBuffer first_value;
  ASSERT_TRUE(encode_row(entries[0].stored, first_value).has_value());
  // One decoder and one output table serve all routes, so values left over from an earlier entry
  // would appear as a mismatch.
  RowDecoder dec(table);
  RowTable out(4);
  for (int route = 0; route < 4; ++route) {
    for (std::size_t n = 0; n < entries.size(); ++n) {
      // Each route starts one entry later: route 0 goes through keys 1, 2, 3, 4 and route 1
      // through 2, 3, 4, 1. The entry that precedes a route's first decode therefore varies too.
      const Entry& e = entries[(n + static_cast<std::size_t>(route)) % entries.size()];
      const ByteBuffer key = encode_key_values(std::vector<Value>{Value::integer(e.key)});
      ByteBuffer value;
      ASSERT_TRUE(encode_row(e.stored, value).has_value());
      std::vector<Value> want(4);
      // The general decoder supplies the expected row, using the plan that covers all four
      // columns.
      ASSERT_TRUE(decode_logical_row(full, key, value, want, nullptr).has_value());
      switch (route) {
        // This route appends to out by itself; the other routes fill the decoder's scratch row and
        // need emit().
        case 0: ASSERT_TRUE(dec.decode_full_into(key, value, nullptr, out).has_value()); break;
        case 1:
          ASSERT_TRUE(dec.decode_full(key, value, nullptr).has_value());
          dec.emit(out);
          break;
        case 2:  // another row decoded and turned down first
          // Key 1 has a long text and y = 9. Neither may survive into key 2, whose t is NULL and
          // whose y is the default 5.
          ASSERT_TRUE(dec.decode_full(first_key, first_value, nullptr).has_value());
          ASSERT_TRUE(dec.decode_full(key, value, nullptr).has_value());
          dec.emit(out);
          break;
        case 3:
          // The filter plan decodes x alone, and complete_with adds k, t and y from the same key
          // and value. The row is complete, and may be emitted, only after both calls.
          ASSERT_TRUE(dec.decode_with(filter, key, value, nullptr).has_value());
          ASSERT_TRUE(dec.complete_with(completion, key, value, nullptr).has_value());
          dec.emit(out);
          break;
      }
      auto got = out.row(out.size() - 1);
      for (std::size_t c = 0; c < 4; ++c) {
        // A NULL is matched through is_null() on both sides and other values through ==.
        EXPECT_TRUE(got[c].is_null() ? want[c].is_null() : got[c] == want[c])
            << "route " << route << " key " << e.key << " column " << c << ": " << got[c].debug();
      }
    }
  }
  // A literal check beside the comparison with the general decoder: had both routes missed the
  // default in the same way, the loop above would still pass.
  EXPECT_EQ(out.row(1)[3].as_integer(), 5);  // route 0, key 2
  const std::size_t before = out.size();
  // This key is well formed, so the error has to come from the value bytes.
  const ByteBuffer key = encode_key_values(std::vector<Value>{Value::integer(9)});
  const std::vector<std::uint8_t> broken{0x09, 0x00};
  auto r = dec.decode_full_into(key, broken, nullptr, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "invalid value: truncated null bitmap");
  // The direct route writes into the table while decoding, so a failure must leave the row count
  // as it was.
  EXPECT_EQ(out.size(), before);
}

// A key of two columns, stored in key order (k2, k1) unlike the column order,
// decodes each key value into its own column.
TEST(RowDecoder, CompositeKeyValuesReachTheirColumns) {
  // The key order {2, 0} puts k2 before k1, and v is the one column stored in the value.
  const TableSchema table = make_table(
      "c", {col("k1", ValueKind::Integer, 0), col("v", ValueKind::Text, 1), col("k2", ValueKind::Text, 2)}, {2, 0});
  const DecodePlan full = build_scan_decode_plan(table, std::vector<std::size_t>{0, 1, 2});
  RowDecoder dec(table);
  RowTable out(3);
  const std::string long_key(40, 'k');
  // The keys cover a negative integer, a 40-character text and a text with a zero byte inside. The
  // last needs the explicit length 3, because a string_view made from the bare literal would stop
  // at the zero.
  const std::vector<std::vector<Value>> keys = {{Value::text("a"), Value::integer(-7)},
                                                {Value::text(long_key), Value::integer(1) },
                                                {Value::text(std::string_view("z\0z", 3)), Value::integer(0)}};
  for (const auto& k : keys) {
    const ByteBuffer key = encode_key_values(k);
    ByteBuffer value;
    ASSERT_TRUE(encode_row(std::vector<Value>{Value::text("v")}, value).has_value());
    std::vector<Value> want(3);
    ASSERT_TRUE(decode_logical_row(full, key, value, want, nullptr).has_value());
    ASSERT_TRUE(dec.decode_full_into(key, value, nullptr, out).has_value());
    auto got = out.row(out.size() - 1);
    // k is in key order (k2, k1), so k[1] belongs to column 0 and k[0] to column 2. This check
    // does not rely on the general decoder.
    EXPECT_TRUE(got[0] == k[1] && got[2] == k[0]) << got[0].debug() << " " << got[2].debug();
    for (std::size_t c = 0; c < 3; ++c) EXPECT_TRUE(got[c] == want[c]) << c << ": " << got[c].debug();
  }
  // A key cut short in its second value leaves no row behind.
  ByteBuffer cut = encode_key_values(keys[0]);
  // Removing the last byte damages k1, the second key value. k2 before it is intact, so decoding
  // fails after part of the row has been read.
  cut.pop_back();
  ByteBuffer value;
  // The value is a valid record with v NULL, which leaves the shortened key as the cause of the
  // failure.
  ASSERT_TRUE(encode_row(std::vector<Value>{Value()}, value).has_value());
  const std::size_t before = out.size();
  EXPECT_FALSE(dec.decode_full_into(cut, value, nullptr, out).has_value());
  EXPECT_EQ(out.size(), before);
}

// Without a FROM there is no scan; a single row goes through the select pipeline, so aliases and
// LIMIT apply as they do for a table.
TEST(SelectWithoutFrom, OneRowThroughThePipeline) {
  auto r = select_without_from(parse_select("SELECT 1 + 2 AS x, 'a'"), RowEvalEnv{});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->rows.size(), 1u);
  EXPECT_EQ(r->columns[0], "x");
  EXPECT_EQ(r->rows[0][0].as_integer(), 3);
  // LIMIT 0 must remove even that single row, and an empty result is a success, not an error.
  auto none = select_without_from(parse_select("SELECT 1 LIMIT 0"), RowEvalEnv{});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->rows.empty());
}

}  // namespace
}  // namespace quorvel::sql
