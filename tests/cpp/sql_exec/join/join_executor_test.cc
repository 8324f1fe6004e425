// The join hash table, the cross-type probe and one join step over rows
// built here: what hashes alike, which probes take the slow path, candidate
// order, projections, the integer-key paths and cancellation.
#include <gtest/gtest.h>

#include "sql/engine/engine.h"
#include "sql/exec/join/join_driver.h"
#include "sql/exec/join/join_executor.h"
#include "sql/exec/select/from_source.h"
#include "sql/exec/select/select_lateral.h"

namespace quorvel::sql {
namespace {

// Builds the small tables that the tests hand straight to the join code, with no SQL or storage in
// between. The hash table is probed directly or through a whole join step, and the merge and map
// joins are called by name, so a wrong row can be traced to one stage. Rows are listed as
// literals, and their index is the position that the candidate lists report.
RowTable table_of(std::size_t width, std::vector<std::vector<Value>> rows) {
  RowTable t(width);
  for (auto& r : rows) t.append_row(r);
  return t;
}

// Joins column 0 to column 0 with the left operand written first. pairs and collations run in
// parallel, so each pushed pair needs its collation pushed too.
EquiJoinKeys one_key(Collation c = Collation::Binary) {
  EquiJoinKeys k;
  k.pairs.push_back({0, 0, true});
  k.collations.push_back(c);
  return k;
}

// Looks up one probe value the way a join does: the fast lookup first, and the slow one only if
// the first asks for it. Positions are copied out before scratch goes out of scope. slow, if
// given, reports which way was taken.
std::vector<std::uint64_t> candidates(JoinHashTable& t, const RowTable& right, const Value& probe,
                                      const EquiJoinKeys& keys, bool* slow = nullptr) {
  InterruptCheck check(nullptr);
  std::vector<Value> row{probe};
  JoinCandidates c = lookup_join_candidates(t, row, keys);
  if (slow) *slow = c.needs_slow_path;
  if (!c.needs_slow_path) return {c.positions.begin(), c.positions.end()};
  std::vector<std::uint64_t> scratch;
  auto s = lookup_join_candidates_slow(t, row, keys, JoinBuildSource{&right, std::nullopt}, check, scratch);
  // EXPECT rather than ASSERT, because a fatal GoogleTest assertion cannot be used in a function
  // that returns a value.
  EXPECT_TRUE(s.has_value());
  return s ? std::vector<std::uint64_t>(s->begin(), s->end()) : std::vector<std::uint64_t>{};
}

class JoinExecutor : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so the registration runs again for every
  // test in the process.
  JoinExecutor() { register_sql_engine(); }
};

TEST_F(JoinExecutor, WhatHashesAlike) {
  // candidate says whether the lookup may offer the build row for this probe under the given
  // collation.
  struct Case {
    Value build, probe;
    Collation collation;
    bool candidate;
  };
  // Values that compare equal must land in the same place: 1 and 1.0, -0.0 and 0, one month and
  // thirty days. If one of these hashed differently the join would silently lose rows. NULL is
  // left out even against NULL.
  const Case cases[] = {
      {Value::text("abc"), Value::text("ABC"), Collation::NoCase, true},
      {Value::text("abc"), Value::text("ABC"), Collation::Binary, false},
      {Value::text("abc   "), Value::text("abc"), Collation::Rtrim, true},
      {Value::integer(1), Value::real(1.0), Collation::Binary, true},
      {Value::real(-0.0), Value::integer(0), Collation::Binary, true},
      {Value::interval(1, 0, 0), Value::interval(0, 30, 0), Collation::Binary, true},
      {Value::null(), Value::null(), Collation::Binary, false},
  };
  for (const Case& c : cases) {
    RowTable right = table_of(1, {{c.build}});
    InterruptCheck check(nullptr);
    auto t = build_join_hash_table(JoinBuildSource{&right, std::nullopt}, one_key(c.collation), check);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(!candidates(*t, right, c.probe, one_key(c.collation)).empty(), c.candidate)
        << c.build.debug() << " / " << c.probe.debug();
  }
}

TEST_F(JoinExecutor, CrossTypeProbesTakeTheSlowPath) {
  const std::int32_t jan5 = 19727;  // 2024-01-05
  // One day in microseconds. A date's day number times this is its midnight as a TIMESTAMP, so row
  // 1 below equals rows 0 and 4. The type is 64-bit because the product does not fit in 32 bits.
  const std::int64_t day = 86'400'000'000LL;
  // Mixed DATE and TIMESTAMP keys: no single signature, so the column indexes answer.
  RowTable mixed = table_of(1, {{Value::date(jan5)},
                                {Value::timestamp(jan5 * day)},
                                {Value::null()},
                                {Value::date(jan5 + 1)},
                                {Value::date(jan5)}});
  InterruptCheck check(nullptr);
  auto t = build_join_hash_table(JoinBuildSource{&mixed, std::nullopt}, one_key(), check);
  ASSERT_TRUE(t.has_value());
  bool slow = false;
  // Position 2 is NULL and position 3 is the next day, so neither is offered.
  EXPECT_EQ(candidates(*t, mixed, Value::date(jan5), one_key(), &slow), (std::vector<std::uint64_t>{0, 1, 4}));
  EXPECT_TRUE(slow);
  // As a DATE and as a TIMESTAMP; merged ascending, each row once.
  EXPECT_EQ(candidates(*t, mixed, Value::text("2024-01-05"), one_key()), (std::vector<std::uint64_t>{0, 1, 4}));
  // A text that is no date gives an empty list, not an error, so one bad value does not fail the
  // whole join.
  EXPECT_TRUE(candidates(*t, mixed, Value::text("no date"), one_key()).empty());

  // One signature: the typed index converts the build keys.
  RowTable dates = table_of(1, {{Value::date(jan5 + 1)}, {Value::date(jan5)}, {Value::date(jan5)}});
  auto d = build_join_hash_table(JoinBuildSource{&dates, std::nullopt}, one_key(), check);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(candidates(*d, dates, Value::text("2024-01-05"), one_key()), (std::vector<std::uint64_t>{1, 2}));
  // Checked after a text probe has been made, since it is the slow lookup that fills the typed
  // index on the table.
  EXPECT_TRUE(d->typed_initialised && d->typed);
  // This text has the shape of a date, but there is no month 13, so it must match nothing instead
  // of rolling over into a later date.
  EXPECT_TRUE(candidates(*d, dates, Value::text("2024-13-45"), one_key()).empty());

  // A TEXT probe against TEXT or REAL keys needs no conversion.
  for (Value v : {Value::text("x"), Value::real(2.5)}) {
    RowTable plain = table_of(1, {{v}});
    auto p = build_join_hash_table(JoinBuildSource{&plain, std::nullopt}, one_key(), check);
    ASSERT_TRUE(p.has_value());
    // The returned positions are ignored; only the path taken matters here.
    candidates(*p, plain, Value::text("x"), one_key(), &slow);
    EXPECT_FALSE(slow);
  }
}

TEST_F(JoinExecutor, ProjectionsResidualTermsAndTheIntegerPaths) {
  std::vector<ColumnSpec> combined(4);
  const char* names[] = {"l.id", "l.x", "r.lid", "r.t"};
  // The combined row lists the two left columns first and then the right ones, so right column c
  // stands at position 2 + c.
  for (std::size_t i = 0; i < 4; ++i) {
    combined[i].name = names[i];
    combined[i].position = static_cast<std::uint16_t>(i);
  }
  // Returns a fresh table on each call, because every join below is given its own left rows.
  auto left = [] {
    return table_of(2, {{Value::integer(1), Value::text("l1")},
                        {Value::integer(2), Value::text("l2")},
                        {Value::integer(3), Value::text("l3")}});
  };
  RowTable right = table_of(2, {{Value::integer(3), Value::text("r1")},
                                {Value::integer(1), Value::text("r2")},
                                {Value::integer(1), Value::text("r3")},
                                {Value::null(), Value::text("r4")}});
  auto render = [](const RowTable& t) {
    std::string s;
    for (std::size_t i = 0; i < t.size(); ++i) {
      for (const Value& v : t.row(i)) s += v.debug() + " ";
      s += "\n";
    }
    return s;
  };
  core::CancelToken token;
  JoinClause clause;
  // Picks l.x and r.t. Combined position 3 lies past the left width of 2 and becomes right column
  // 3 - 2 = 1.
  const JoinProjection proj = split_columns_by_join_side(std::vector<std::size_t>{1, 3}, 2);
  for (JoinKind kind : {JoinKind::Inner, JoinKind::Left}) {
    clause.join_type = kind;
    // With no ON expression nothing is left over, so all_consumed starts out true; the key pair is
    // then added by hand.
    EquiJoinKeys keys = extract_equi_join_keys(nullptr, combined, 2);
    keys.pairs.push_back({0, 0, true});
    keys.collations.push_back(Collation::Binary);
    JoinStepInput in;
    in.clause = &clause;
    in.combined = combined;
    // States that the left rows ascend by column 0, which the ids 1, 2, 3 fulfil. The right keys
    // 3, 1, 1, NULL are not sorted.
    in.left_ordered_key = 0;
    in.projection = &proj;
    in.keys = &keys;
    in.cancel = &token;
    auto r = execute_join(left(), right, in);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(render(*r), kind == JoinKind::Inner
                              ? "Text(\"l1\") Text(\"r2\") \nText(\"l1\") Text(\"r3\") \nText(\"l3\") Text(\"r1\") \n"
                              : "Text(\"l1\") Text(\"r2\") \nText(\"l1\") Text(\"r3\") \nText(\"l2\") Null \n"
                                "Text(\"l3\") Text(\"r1\") \n");
    // With a residual term the projection is dropped: full rows.
    keys.all_consumed = false;
    // The step input points at keys, so the changed flag takes effect without setting the input up
    // again.
    auto full = execute_join(left(), right, in);
    ASSERT_TRUE(full.has_value());
    // A leftover term may read a column the projection would have removed, so all 2 + 2 columns
    // must still be there.
    EXPECT_EQ(full->width(), 4u);
  }
  // Cancelled before the join starts: the call must give an interrupted error, not a short result
  // that looks complete.
  token.cancel();
  clause.join_type = JoinKind::Inner;
  EquiJoinKeys keys = one_key();
  JoinStepInput in;
  in.clause = &clause;
  in.combined = combined;
  in.keys = &keys;
  in.cancel = &token;
  auto r = execute_join(left(), right, in);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_interrupted());
}

TEST_F(JoinExecutor, IntegerKeySortIsStableAndCancellable) {
  std::vector<IntegerKeyPair> pairs;
  // 7919 leaves 19 when divided by 50, so the keys run 0, 19, 38, 7 and so on. All 50 keys occur,
  // each 60 times, which gives the sort many ties to keep in order.
  for (std::uint64_t i = 0; i < 3000; ++i) pairs.push_back({static_cast<std::int64_t>((i * 7919) % 50), i});
  InterruptCheck none(nullptr);
  // Sorts a copy, so that the cancelled run below still starts from unsorted pairs.
  auto sorted = pairs;
  ASSERT_TRUE(sort_integer_key_pairs(sorted, none).has_value());
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    // Key and position together must strictly increase. That proves the order and the stability at
    // once, and also rules out a pair that was written twice.
    ASSERT_TRUE(sorted[i - 1].key < sorted[i].key ||
                (sorted[i - 1].key == sorted[i].key && sorted[i - 1].position < sorted[i].position));
  }
  core::CancelToken token;
  token.cancel();
  InterruptCheck check(&token);
  auto s = sort_integer_key_pairs(pairs, check);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().is_interrupted());
}

TEST_F(JoinExecutor, EquiKeyExtraction) {
  std::vector<ColumnSpec> cols(4);
  const char* sources[] = {"a", "a", "b", "b"};
  const char* names[] = {"x", "w", "y", "z"};
  for (std::size_t i = 0; i < 4; ++i) {
    cols[i].name = names[i];
    cols[i].qualifier = sources[i];  // a join row's columns under their source
    cols[i].qualifier_role = QualifierRole::Source;
    // Only b.z is NOCASE, so the collation found for the second pair shows which operand it was
    // taken from.
    cols[i].key_collation = i == 3 ? Collation::NoCase : Collation::Binary;
  }
  // a.x = b.y AND b.z = w: two pairs, the second written right-first.
  Expr::BinaryOp eq1{Box<Expr>(Expr(Expr::QualifiedColumn{"a", "x"})), BinaryOpKind::Eq,
                     Box<Expr>(Expr(Expr::QualifiedColumn{"b", "y"}))};
  // The bare w has no qualifier and is found in a alone, at combined position 1.
  Expr::BinaryOp eq2{Box<Expr>(Expr(Expr::QualifiedColumn{"b", "z"})), BinaryOpKind::Eq,
                     Box<Expr>(Expr(Expr::Column{"w"}))};
  const Expr on(Expr::BinaryOp{Box<Expr>(Expr(std::move(eq1))), BinaryOpKind::And, Box<Expr>(Expr(std::move(eq2)))});
  EquiJoinKeys k = extract_equi_join_keys(&on, cols, 2);
  ASSERT_EQ(k.pairs.size(), 2u);
  EXPECT_TRUE(k.all_consumed);
  EXPECT_EQ(k.pairs[1].left, 1u);
  // Right positions count from the start of the right side: b.z is combined column 3, minus the
  // left width 2.
  EXPECT_EQ(k.pairs[1].right, 1u);
  EXPECT_FALSE(k.pairs[1].left_written_first);
  // b.z is written first, so its collation applies even though it is the right table's column.
  EXPECT_EQ(k.collations[1], Collation::NoCase);
  // Same-side equalities are no keys.
  const Expr same(Expr::BinaryOp{Box<Expr>(Expr(Expr::QualifiedColumn{"a", "x"})), BinaryOpKind::Eq,
                                 Box<Expr>(Expr(Expr::QualifiedColumn{"a", "w"}))});
  EquiJoinKeys none = extract_equi_join_keys(&same, cols, 2);
  EXPECT_TRUE(none.pairs.empty());
  // The equality still has to be checked for each row, so it must be reported as left over and not
  // just dropped.
  EXPECT_FALSE(none.all_consumed);
  EXPECT_TRUE(extract_equi_join_keys(nullptr, cols, 2).all_consumed);
}

TEST_F(JoinExecutor, SourceScopesNameSourcesOnce) {
  std::vector<ColumnSpec> cols(2);
  cols[0].name = "ID";
  cols[1].name = "v";
  cols[1].key_collation = Collation::NoCase;
  // The first source has an alias that differs from its table name, the second has the same text
  // twice. Both sources share the column names, so a bare id is ambiguous.
  const ScopeInputItem aliased[] = {{"O", "Orders", cols}, {"u", "u", cols}};
  SourceScope s = build_source_scope(aliased);
  ASSERT_EQ(s.entries.size(), 2u);
  // An aliased source answers to its alias and its table name, both folded to lower case.
  EXPECT_EQ(s.entries[0].qualifiers, (std::vector<std::string>{"o", "orders"}));
  EXPECT_EQ(s.entries[1].qualifiers, (std::vector<std::string>{"u"}));
  // Slots number the columns of all sources in a row, so u starts after the two columns of the
  // first source.
  EXPECT_EQ(s.entries[1].first_slot, 2u);
  const ScopeInputItem self[] = {{"a", "t", cols}, {"b", "t", cols}};
  SourceScope t = build_source_scope(self);
  // Both sources come from table t, so that name would not tell them apart and is left out of each
  // list.
  EXPECT_EQ(t.entries[0].qualifiers, (std::vector<std::string>{"a"}));
  EXPECT_EQ(t.entries[1].qualifiers, (std::vector<std::string>{"b"}));
  // Bare names: first match, or ambiguous; qualified names: the qualifier's source only.
  auto v = find_outer_qualified_column(s, "ORDERS", "V");
  // The result has two layers: the outer one fails on an error, the inner one is empty when
  // nothing was found.
  ASSERT_TRUE(v.has_value() && v->has_value());
  EXPECT_EQ((*v)->slot, 1u);
  EXPECT_EQ((*v)->collation, Collation::NoCase);
  EXPECT_FALSE(find_outer_column(s, "id").has_value());
  EXPECT_EQ(find_outer_qualified_column(s, "u", "nope").error().text(), "column 'u.nope' not found");
  auto none = find_outer_qualified_column(s, "x", "id");
  // An unknown qualifier is not an error but an empty result, unlike a known qualifier with a
  // missing column.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace quorvel::sql

namespace quorvel::sql {
namespace {

// Puts a space after every value, the last one included, so expected strings need that space
// before each newline.
std::string render_rows(const RowTable& t) {
  std::string s;
  for (std::size_t i = 0; i < t.size(); ++i) {
    for (const Value& v : t.row(i)) s += v.debug() + " ";
    s += "\n";
  }
  return s;
}

// Runs the merge join and the map join on the same input and requires the same rows in the same
// order, first with unsorted right keys and then with sorted ones.
TEST_F(JoinExecutor, MergeJoinAgreesWithTheIntegerMap) {
  std::vector<ColumnSpec> combined(4);
  JoinClause clause;
  clause.join_type = JoinKind::Inner;
  EquiJoinKeys keys = one_key();
  JoinStepInput in;
  in.clause = &clause;
  in.combined = combined;
  in.keys = &keys;
  // Ascending left keys with a repeat and a NULL; right keys out of order,
  // tied, NULL, and without a partner.
  auto left = [] {
    return table_of(2, {{Value::null(), Value::text("l0")},
                        {Value::integer(1), Value::text("l1")},
                        {Value::integer(3), Value::text("l3")},
                        {Value::integer(3), Value::text("l3b")},
                        {Value::integer(5), Value::text("l5")}});
  };
  const RowTable unordered = table_of(2, {{Value::integer(3), Value::text("r1")},
                                          {Value::integer(1), Value::text("r2")},
                                          {Value::null(), Value::text("r3")},
                                          {Value::integer(3), Value::text("r4")},
                                          {Value::integer(9), Value::text("r5")}});
  const RowTable ordered = table_of(2, {{Value::integer(1), Value::text("r1")},
                                        {Value::integer(3), Value::text("r2")},
                                        {Value::integer(3), Value::text("r3")},
                                        {Value::integer(4), Value::text("r4")}});
  for (const RowTable* right : {&unordered, &ordered}) {
    InterruptCheck check(nullptr);
    // Each join gets its own left table, as neither can be assumed to leave its input unchanged
    // when it succeeds.
    RowTable l1 = left(), l2 = left();
    auto merged = execute_merge_join(l1, *right, in, check);
    ASSERT_TRUE(merged.has_value());
    ASSERT_TRUE(std::holds_alternative<RowTable>(*merged));
    auto map = build_integer_key_map(*right, 0, check);
    ASSERT_TRUE(map.has_value() && std::holds_alternative<IntegerKeyMap>(*map));
    auto hashed = execute_integer_map_join(l2, *right, in, std::get<IntegerKeyMap>(*map), check);
    ASSERT_TRUE(hashed.has_value());
    EXPECT_EQ(render_rows(std::get<RowTable>(*merged)), render_rows(*hashed));
    // Key 1 matches once, and key 3 has two rows on each side, so both right tables give 1 + 2 x 2
    // = 5 rows. The count also keeps two empty results from passing as equal.
    EXPECT_EQ(std::get<RowTable>(*merged).size(), 5u);
  }
  // A TEXT right key declines both integer paths, leaving the rows untouched.
  const RowTable text = table_of(2, {{Value::integer(1), Value::text("r1")}, {Value::text("3"), Value::text("r2")}});
  InterruptCheck check(nullptr);
  RowTable l = left();
  // Declining is a successful result holding JoinDeclined, so it can be told apart from a failure.
  // The TEXT key is in the second row, after a usable integer.
  auto merged = execute_merge_join(l, text, in, check);
  ASSERT_TRUE(merged.has_value());
  EXPECT_TRUE(std::holds_alternative<JoinDeclined>(*merged));
  // Another join method can take over only if the left rows are all still there.
  EXPECT_EQ(l.size(), 5u);
  auto map = build_integer_key_map(text, 0, check);
  ASSERT_TRUE(map.has_value());
  EXPECT_TRUE(std::holds_alternative<JoinDeclined>(*map));
}

TEST_F(JoinExecutor, SharedHashTablesAreNotWrittenBySlowProbes) {
  // A DATE probe against TEXT build keys needs the slow path's extra indexes.
  RowTable right = table_of(1, {{Value::text("2024-01-05")}, {Value::text("x")}});
  InterruptCheck check(nullptr);
  auto t = build_join_hash_table(JoinBuildSource{&right, std::nullopt}, one_key(), check);
  ASSERT_TRUE(t.has_value());
  std::vector<ColumnSpec> combined(2);
  JoinClause clause;
  clause.join_type = JoinKind::Left;
  const EquiJoinKeys keys = one_key();
  JoinStepInput in;
  in.clause = &clause;
  in.combined = combined;
  in.keys = &keys;
  RowTable left = table_of(1, {{Value::date(19727)}, {Value::date(19728)}});
  // The table is passed as const, so whatever indexes the DATE probes need must be kept outside
  // it.
  const JoinHashTable& shared = *t;
  auto r = execute_hash_join_shared(left, right, in, shared, check);
  ASSERT_TRUE(r.has_value());
  // Day 19727 is 2024-01-05 and finds the text key; the next day has no partner and is filled with
  // NULL.
  EXPECT_EQ(render_rows(*r), "Date(19727) Text(\"2024-01-05\") \nDate(19728) Null \n");
  // A slow lookup on a table of its own sets this flag, as the cross-type test shows. Here it must
  // stay unset even though a slow probe has run.
  EXPECT_FALSE(shared.typed_initialised);
  EXPECT_FALSE(shared.column_indexes.has_value());
}

// The scope covers only the sources to the left, and the joined source is passed separately. The
// columns k and K differ in case and collation, so the cases show both name folding and the choice
// of collation.
TEST_F(JoinExecutor, OnEqualityKeysAgainstTheJoinedSource) {
  std::vector<ColumnSpec> left_cols(2), right_cols(2);
  left_cols[0].name = "k";
  left_cols[0].key_collation = Collation::NoCase;
  left_cols[1].name = "x";
  right_cols[0].name = "K";
  right_cols[0].key_collation = Collation::Rtrim;
  right_cols[1].name = "y";
  const ScopeInputItem items[] = {{"l", "l", left_cols}};
  const SourceScope scope = build_source_scope(items);
  JoinSource right;
  right.qualifier = "r";
  right.columns = right_cols;
  // A null qualifier builds a bare column name.
  auto col = [](const char* q, const char* c) {
    return q ? Expr(Expr::QualifiedColumn{q, c}) : Expr(Expr::Column{c});
  };
  // Also builds the + and < expressions below, so the operator is a parameter that defaults to
  // equality.
  auto eq = [](Expr a, Expr b, BinaryOpKind op = BinaryOpKind::Eq) {
    return Expr(Expr::BinaryOp{Box<Expr>(std::move(a)), op, Box<Expr>(std::move(b))});
  };
  // An empty slot means that no key is expected; the last two fields are then not compared.
  struct Case {
    Expr on;
    std::optional<std::size_t> slot;
    std::size_t right_column;
    Collation collation;
  };
  // The rejected forms are a bare k that makes both operands right-hand columns, an addition
  // around the key, a comparison other than equality, and two left columns.
  Case cases[] = {
      // The collation of the operand written first.
      {eq(col("r", "k"), col("l", "k")), 0, 0, Collation::Rtrim},
      {eq(col("L", "K"), col("R", "k")), 0, 0, Collation::NoCase},
      {eq(col(nullptr, "x"), col(nullptr, "y")), 1, 1, Collation::Binary},
      // A bare name the joined source has is its column, not the left one.
      {eq(col(nullptr, "k"), col("r", "y")), std::nullopt, 0, Collation::Binary},
      {eq(col("l", "k"), eq(col("r", "k"), Expr(Expr::Literal{Value::integer(1)}), BinaryOpKind::Add)), std::nullopt,
       0, Collation::Binary},
      {eq(col("l", "k"), col("r", "k"), BinaryOpKind::Lt), std::nullopt, 0, Collation::Binary},
      {eq(col("l", "x"), col("l", "k")), std::nullopt, 0, Collation::Binary},
  };
  for (const Case& c : cases) {
    const auto key = join_equi_key(c.on, scope, right);
    // Stops at a mismatch, because the lines after it read both the key and the expected slot.
    ASSERT_EQ(key.has_value(), c.slot.has_value()) << c.on.to_sql();
    if (!key) continue;
    EXPECT_EQ(key->left_slot, *c.slot) << c.on.to_sql();
    EXPECT_EQ(key->right_column, c.right_column) << c.on.to_sql();
    EXPECT_EQ(key->collation, c.collation) << c.on.to_sql();
  }
}

}  // namespace
}  // namespace quorvel::sql
