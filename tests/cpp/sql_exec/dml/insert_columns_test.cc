// Which VIRTUAL generated columns an INSERT computes before storing a row
// and which only afterwards.
#include <gtest/gtest.h>

#include "sql/exec/dml/dml_columns.h"
#include "sql/parser/parse.h"
#include "sql_exec/insert_fixture.h"

namespace quorvel::sql::insert_test {
namespace {

using VK = ValueKind;
using Positions = std::vector<std::size_t>;

// Builds small in-memory schemas and compares the column positions that
// analyze_virtual_column_needs puts in before_store and after_store. Schemas start from base(),
// are edited as Parts where a case needs it, and pass through build(); no table is created and no
// row is stored. Expressions made by reads() yield NULL for any row, so only the column names they
// declare can affect a result. The last test skips the analysis and runs mark_referenced_columns
// on a parsed query.
SchemaExprPtr reads(std::vector<std::string> cols) {
  return fn_expr([](const EvalContext&) -> SqlResult<Value> { return Value(); }, std::move(cols));
}

// id, a, v (VIRTUAL), w (VIRTUAL).
TableSchema::Parts base() {
  TableSchema::Parts p;
  p.name = "t";
  p.columns = {column("id", VK::Integer, false), column("a", VK::Integer), column("v", VK::Integer),
               column("w", VK::Integer)};
  // Both VIRTUAL columns read only a, never each other, so a case that touches one of them expects
  // a single position.
  for (std::size_t i : {2, 3}) {
    p.columns[i].generated_kind = GeneratedKind::Virtual;
    p.columns[i].generated_sql = "a";
    p.columns[i].generated_expr = reads({"a"});
  }
  p.primary_key = {0};
  return p;
}

TableSchema build(TableSchema::Parts p) {
  // Numbering happens after the edits, so each position equals the column's index. The parts must
  // form a valid schema, because the result of create is dereferenced directly.
  for (std::size_t i = 0; i < p.columns.size(); ++i) p.columns[i].position = static_cast<std::uint16_t>(i);
  return *TableSchema::create(std::move(p));
}

// The statement is only parsed, never bound to the table, so its single value need not match the
// four columns.
std::optional<std::vector<ProjectionItem>> returning(const std::string& list) {
  auto st = parse_statement("INSERT INTO t VALUES (1) RETURNING " + list, false);
  EXPECT_TRUE(st.has_value()) << list;
  return std::get<Statement::Insert>(st->node).stmt.returning;
}

TriggerDef trigger(TriggerTiming timing, TriggerGranularity g, bool enabled = true) {
  TriggerDef t;
  t.name = "tr";
  t.table = "t";
  t.events = {TriggerEvent::insert()};
  t.timing = timing;
  t.granularity = g;
  t.enabled = enabled;
  return t;
}

TEST(InsertColumns, WhatReadsAVirtualColumnDecidesWhenItIsComputed) {
  struct Case {
    const char* name;
    std::function<void(TableSchema::Parts&)> edit;
    Positions before;
  };
  const Case cases[] = {
      {"nothing reads them", [](TableSchema::Parts&) {}, {}},
      {"NOT NULL", [](TableSchema::Parts& p) { p.columns[2].nullable = false; }, {2}},
      {"column CHECK",
       [](TableSchema::Parts& p) {
         p.columns[1].check_sql = "v > 0";
         // The upper-case V must still find column v: names match without regard to case.
         p.columns[1].check_expr = reads({"V"});
       },
       {2}},
      {"table CHECK", [](TableSchema::Parts& p) { p.check_constraints.push_back({reads({"w"}), "w > 0", {}}); }, {3}},
      {"plain index", [](TableSchema::Parts& p) { p.indexes = {btree_index("i", {3}, false)}; }, {3}},
      {"expression index",
       [](TableSchema::Parts& p) {
         IndexDef ix;
         ix.name = "e";
         // An expression key gives no column position, so v is found only through the names the
         // expression declares.
         ix.key_parts = {IndexKeyPart::expression_part(reads({"v"}), "v + 1")};
         p.indexes = {ix};
       },
       {2}},
      {"partial index predicate",
       [](TableSchema::Parts& p) {
         // The key is a (position 1), which is not VIRTUAL; w is reached through the predicate
         // alone.
         IndexDef ix = btree_index("p", {1}, false);
         ix.predicate_expr = reads({"w"});
         ix.predicate_sql = "w > 0";
         p.indexes = {ix};
       },
       {3}},
      {"foreign key column",
       [](TableSchema::Parts& p) {
         ForeignKeySchema fk;
         fk.columns = {2};
         fk.foreign_table = "other";
         fk.referred_columns = {"id"};
         p.foreign_keys = {fk};
       },
       {2}},
  };
  for (const Case& c : cases) {
    TableSchema::Parts p = base();
    c.edit(p);
    // With no triggers and no RETURNING, nothing reads a row after it is stored, so after_store
    // must be empty in every case.
    const VirtualColumnNeeds n = analyze_virtual_column_needs({}, build(std::move(p)), std::nullopt);
    EXPECT_EQ(n.before_store, c.before) << c.name;
    EXPECT_TRUE(n.after_store.empty()) << c.name;
  }
}

TEST(InsertColumns, TriggersAndReturning) {
  const TableSchema t = build(base());
  auto needs = [&](std::vector<TriggerDef> triggers, const char* ret) {
    return analyze_virtual_column_needs(triggers, t, ret ? returning(ret) : std::nullopt);
  };
  using T = TriggerTiming;
  using G = TriggerGranularity;
  // The trigger definition names no columns it reads, so an enabled BEFORE row trigger needs both
  // VIRTUAL columns. Disabled, per statement or on UPDATE, it needs none before storage.
  EXPECT_EQ(needs({trigger(T::Before, G::ForEachRow)}, nullptr).before_store, (Positions{2, 3}));
  EXPECT_TRUE(needs({trigger(T::Before, G::ForEachRow, false)}, nullptr).before_store.empty());
  EXPECT_TRUE(needs({trigger(T::Before, G::ForEachStatement)}, nullptr).before_store.empty());
  EXPECT_EQ(needs({trigger(T::After, G::ForEachStatement)}, nullptr).after_store, (Positions{2, 3}));
  TriggerDef on_update = trigger(T::Before, G::ForEachRow);
  on_update.events = {TriggerEvent::update()};
  EXPECT_TRUE(needs({on_update}, nullptr).before_store.empty());

  EXPECT_EQ(needs({}, "v").after_store, (Positions{2}));
  // An INSERT has no old row, so OLD references, in either letter case, require no computation.
  EXPECT_TRUE(needs({}, "OLD.v, old.w").after_store.empty());
  EXPECT_EQ(needs({}, "NEW.w").after_store, (Positions{3}));
  EXPECT_EQ(needs({}, "*").after_store, (Positions{2, 3}));
  EXPECT_TRUE(needs({}, "OLD.*").after_store.empty());
  // A before-store column is never listed again after storage.
  auto both = needs({trigger(T::Before, G::ForEachRow)}, "*");
  EXPECT_EQ(both.before_store, (Positions{2, 3}));
  EXPECT_TRUE(both.after_store.empty());
}

TEST(InsertColumns, ReferencesInsideSubqueriesCount) {
  TableSchema::Parts p = base();
  const TableSchema t = build(std::move(p));
  auto st = parse_statement("SELECT 1 WHERE EXISTS (SELECT 1 FROM other o WHERE o.w = 1) AND 2 IN (SELECT v FROM x)",
                            false);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  const auto& q = *std::get<Statement::Select>(st->node).query;
  const Expr& where = *std::get<Box<SelectStmt>>(q.body.node)->where_clause;
  // One flag per column of t, in position order; marking sets flags to 1.
  std::vector<std::uint8_t> flags(4, 0);
  mark_referenced_columns(where, t, flags);
  // Matching goes by column name, even where the name belongs to another table: o.w sets flag 3
  // and the v selected from x sets flag 2, while id and a stay 0.
  EXPECT_EQ(flags, (std::vector<std::uint8_t>{0, 0, 1, 1}));
}

}  // namespace
}  // namespace quorvel::sql::insert_test
