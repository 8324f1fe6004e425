// Prepared single-table scan plans: which statements qualify, the decode
// plan chosen for each projection, key-point bindings, and the covering test.
#include "sql/exec/plan/planner.h"
#include "sql/exec/scan/prepared_scan.h"
#include "sql/parser/parse.h"
#include "sql/session/session_state.h"
#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

// Goes from SQL text to a plan without running the statement: build() parses and plans against the
// connection's current schema, decode() picks the decode plan out of the result, and the checks
// read its fields. Since the schema is read at each build(), a test can alter a table and see the
// effect in its next plan.
class PreparedScanTest : public SqlConnFixture {
 protected:
  PreparedScanTest() {
    ok("CREATE TABLE t (a INTEGER PRIMARY KEY, b INTEGER, c TEXT)");
    ok("CREATE TABLE n (k TEXT COLLATE NOCASE PRIMARY KEY, v INTEGER)");
    ok("CREATE TABLE w (id INTEGER PRIMARY KEY, d TEXT, x REAL, y DATE)");
  }
  // The parsed statement moves into stmt_ before planning, so the body given to the planner stays
  // alive after the call, until the next build() replaces it. The SELECT is looked up again in
  // stmt_ because `sel` was taken before the move. An empty result means that the statement does
  // not qualify.
  std::optional<PreparedScanPlan> build(std::string_view sql) {
    auto st = parse_statement(sql, false);
    EXPECT_TRUE(st) << sql;
    auto* sel = st->get_if<Statement::Select>();
    EXPECT_TRUE(sel && sel->query && sel->query->body.is_select()) << sql;
    stmt_ = std::move(*st);
    const auto& body = std::get<Box<SelectStmt>>(stmt_.get_if<Statement::Select>()->query->body.node);
    return build_prepared_scan_plan(conn_->session().schema(), *body);
  }
  // Both plan forms carry a decode plan. The reference points into `p`, so the plan has to outlive
  // it.
  const FilterDecodePlan& decode(const PreparedScanPlan& p) {
    if (auto* k = std::get_if<PreparedScanPlan::KeyLookup>(&p.node)) return k->decode;
    return std::get<PreparedScanPlan::FilteredScan>(p.node).decode;
  }
  Statement stmt_;
};

TEST_F(PreparedScanTest, QualifyingStatementsAndDecodePlans) {
  // No WHERE, grouping, inverted operators or a system relation: no plan.
  for (const char* sql : {"SELECT * FROM t", "SELECT * FROM t WHERE b = 1 ORDER BY b", "SELECT * FROM t WHERE b = 1 LIMIT 1",
                          "SELECT b FROM t WHERE b = 1 GROUP BY b", "SELECT upper(c) FROM t WHERE a = 1",
                          "SELECT * FROM pg_timezone_names WHERE name = 'UTC'"}) {
    // ORDER BY and LIMIT disqualify a statement too, and so does the call upper(c), although the
    // arithmetic in `a + 1` further down gets a plan.
    EXPECT_FALSE(build(sql)) << sql;
  }
  auto full = build("SELECT * FROM t WHERE b = 1");
  ASSERT_TRUE(full);
  auto* fr = std::get_if<FilterDecodePlan::FullRow>(&decode(*full).node);
  ASSERT_TRUE(fr);
  EXPECT_TRUE(fr->straight);

  auto with_key = build("SELECT b, a FROM t WHERE b = 1");
  ASSERT_TRUE(with_key);
  auto* cols = std::get_if<FilterDecodePlan::Columns>(&decode(*with_key).node);
  ASSERT_TRUE(cols);
  EXPECT_EQ(cols->kind, FilterDecodePlan::ColumnsKind::WithKey);
  EXPECT_FALSE(cols->key_first);
  // Only b is extracted from the record; a is the row key and comes from there. key_first is false
  // because b precedes a in the projection.
  ASSERT_EQ(cols->extraction.size(), 1u);
  ASSERT_TRUE(cols->recipe);
  EXPECT_EQ(cols->recipe->expected_header, 0x8002);
  EXPECT_EQ(cols->recipe->data_offset, 3u);
  EXPECT_EQ(cols->recipe->null_mask, std::vector<std::uint8_t>{0x01});

  auto key_first = build("SELECT a, b FROM t WHERE b = 1");
  EXPECT_TRUE(std::get<FilterDecodePlan::Columns>(decode(*key_first).node).key_first);

  // c follows one fixed-width position: its offset is 9 (tag and 8 bytes of b).
  auto stored = build("SELECT c FROM t WHERE b = 1");
  const auto& sc = std::get<FilterDecodePlan::Columns>(decode(*stored).node);
  EXPECT_EQ(sc.kind, FilterDecodePlan::ColumnsKind::StoredOnly);
  ASSERT_TRUE(sc.recipe);
  ASSERT_EQ(sc.recipe->columns.size(), 1u);
  // The offset counts from the start of the column data, not of the record: the tag and 8 bytes of
  // b make 9 without the 3 of data_offset. The start of c is known but its length is not, hence
  // `fixed` is false.
  EXPECT_EQ(sc.recipe->columns[0].offset, 9u);
  EXPECT_FALSE(sc.recipe->columns[0].fixed);
  // A variable-width position before the projected one: no recipe.
  auto after_text = build("SELECT x FROM w WHERE id > 1");
  EXPECT_FALSE(std::get<FilterDecodePlan::Columns>(decode(*after_text).node).recipe);

  auto repeated = build("SELECT a, a FROM t WHERE b = 1");
  // The key projected twice fits neither WithKey nor StoredOnly, so the general form takes it.
  EXPECT_EQ(std::get<FilterDecodePlan::Columns>(decode(*repeated).node).kind, FilterDecodePlan::ColumnsKind::General);
  auto exprs = build("SELECT a + 1 AS n, c FROM t WHERE b = 1");
  ASSERT_TRUE(exprs);
  EXPECT_TRUE(std::holds_alternative<FilterDecodePlan::Expressions>(decode(*exprs).node));
  EXPECT_EQ(std::get<PreparedScanPlan::FilteredScan>(exprs->node).output_names, (std::vector<std::string>{"n", "c"}));
  // Positions 0 and 2 serve the projection (a + 1, c), and 1 is there because the WHERE tests b.
  EXPECT_EQ(std::get<PreparedScanPlan::FilteredScan>(exprs->node).decode_list, (std::vector<std::size_t>{0, 1, 2}));

  ok("ALTER TABLE t DROP COLUMN b");
  auto dead = build("SELECT * FROM t WHERE a = 1");
  ASSERT_TRUE(dead);
  // With b dropped, `*` still decodes as a full row, but `straight` no longer holds.
  EXPECT_FALSE(std::get<FilterDecodePlan::FullRow>(decode(*dead).node).straight);
}

TEST_F(PreparedScanTest, KeyPointBindings) {
  auto p = build("SELECT * FROM t WHERE a = $1");
  ASSERT_TRUE(p);
  auto* k = std::get_if<PreparedScanPlan::KeyLookup>(&p->node);
  ASSERT_TRUE(k);
  ASSERT_EQ(k->keys.size(), 1u);
  // The source holds the parameter number as written, counted from one: $1 gives 1.
  EXPECT_EQ(std::get<std::uint64_t>(k->keys[0].source), 1u);
  auto lit = build("SELECT b FROM t WHERE 7 = a");
  ASSERT_TRUE(lit && std::holds_alternative<PreparedScanPlan::KeyLookup>(lit->node));
  for (const char* sql : {"SELECT * FROM t WHERE a = 1 AND a = 2", "SELECT * FROM t WHERE a = 1 OR a = 2",
                          "SELECT * FROM t WHERE a = 1 AND b = 2", "SELECT * FROM n WHERE k = 'x'"}) {
    auto q = build(sql);
    ASSERT_TRUE(q) << sql;
    // These statements still get a plan, but not a key lookup: two equalities on the key, an OR, a
    // further term beside the key, and a TEXT key.
    EXPECT_TRUE(std::holds_alternative<PreparedScanPlan::FilteredScan>(q->node)) << sql;
  }
}

TEST_F(PreparedScanTest, CoveringTest) {
  ok("CREATE TABLE c (id INTEGER PRIMARY KEY, a INTEGER, s TEXT COLLATE NOCASE, j JSONB)");
  ok("CREATE INDEX c_a ON c (a)");
  ok("CREATE INDEX c_as ON c (s, a)");
  ok("CREATE INDEX c_part ON c (a) WHERE a > 0");
  auto table = conn_->table_schema("c");
  ASSERT_TRUE(table);
  // Only the index name is filled in; the bounds keep their defaults, as these checks vary the
  // index and the needed columns alone.
  auto index_path = [](const char* name) {
    AccessPath::IndexScan s;
    s.index_name = name;
    return AccessPath{s};
  };
  const std::vector<std::size_t> id_a{0, 1};
  // The list holds table positions, here id and a. The definition of c_a names only a, so the
  // primary key counts as available from any entry of the index.
  EXPECT_TRUE(covering_index_columns(*table, index_path("c_a"), id_a));
  EXPECT_FALSE(covering_index_columns(*table, index_path("c_part"), id_a));
  // s is keyed under NOCASE: the index does not hold its value.
  EXPECT_FALSE(covering_index_columns(*table, index_path("c_as"), std::vector<std::size_t>{0, 2}));
  // The same index covers a: the NOCASE column s spoils it only when s itself is needed.
  EXPECT_TRUE(covering_index_columns(*table, index_path("c_as"), id_a));
  EXPECT_FALSE(covering_index_columns(*table, AccessPath{AccessPath::FullScan{}}, id_a));
}

}  // namespace
}  // namespace quorvel::sql
