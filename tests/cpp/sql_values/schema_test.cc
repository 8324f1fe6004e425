// Table definition records, decode plans with DEFAULT and VIRTUAL columns,
// and secondary-index entries, over a small stand-in expression tree.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "sql/values/decode_plan.h"
#include "sql/values/index_entry.h"
#include "sql/values/key_encoding.h"
#include "sql/values/row_record.h"
#include "sql/values/table_record.h"

namespace quorvel::sql {
namespace {

using testing::to_hex;

// Stand-in expressions: literals, columns, +, *, lower(), and a node bound to
// a runtime row position. Counts how often the general evaluator runs.
struct FakeExpr : SchemaExpr {
  // The op decides which fields below count: Lit reads lit, Col reads col, Add and Mul read l and
  // r, and Lower reads l alone. Bound uses none of them and fails when evaluated.
  enum Op { Lit, Col, Add, Mul, Lower, Bound } op;
  Value lit;
  std::string col;
  std::shared_ptr<const FakeExpr> l, r;
  // Shared by all nodes and raised once per node visited, not once per expression: a * 2 + 1 adds
  // 5. A test sets it to 0 before the call it measures.
  inline static int evals = 0;

  bool contains_bound_column() const override {
    return op == Bound || (l && l->contains_bound_column()) || (r && r->contains_bound_column());
  }
  // Walks left before right and keeps duplicates, so a + b yields a, then b.
  void collect_column_refs(std::vector<ColumnRef>& out) const override {
    if (op == Col) out.push_back({"", col});
    if (l) l->collect_column_refs(out);
    if (r) r->collect_column_refs(out);
  }
  // Recognises three shapes: a column times an integer literal, that product plus an integer
  // literal, and the sum of two columns. So a * 2 + 1 gives column1 a, multiplier 2 and addend 1.
  // The addend must stand on the right; 1 + a * 2 keeps the default kind and has to be evaluated
  // node by node.
  ArithmeticShape arithmetic_shape() const override {
    ArithmeticShape s;
    // Writes to s only after every check has passed, so a failed match leaves the shape as it was
    // for the next attempt.
    auto scaled = [](const FakeExpr& e, ArithmeticShape& s) {
      if (e.op != Mul) return false;
      const FakeExpr *c = e.l.get(), *k = e.r.get();
      // Puts the column in c whichever way round the product was written, so 2 * a matches like a
      // * 2. With two literals, c is still a literal after the swap and the next line refuses it.
      if (c->op == Lit) std::swap(c, k);
      if (c->op != Col || k->op != Lit || !k->lit.is(ValueKind::Integer)) return false;
      s.column1 = c->col;
      s.multiplier = k->lit.as_integer();
      return true;
    };
    if (scaled(*this, s)) {
      s.kind = ArithmeticShape::Kind::Scaled;
    } else if (op == Add && scaled(*l, s) && r->op == Lit && r->lit.is(ValueKind::Integer)) {
      s.kind = ArithmeticShape::Kind::ScaledPlus;
      s.addend = r->lit.as_integer();
    } else if (op == Add && l->op == Col && r->op == Col) {
      s.kind = ArithmeticShape::Kind::Sum;
      s.column1 = l->col;
      s.column2 = r->col;
    }
    return s;
  }
  // Add and Mul compute in double and return REAL even for two integers. Converting to the
  // column's type is left to the caller, and integer overflow is not detected here.
  SqlResult<Value> eval(const EvalContext& ctx) const override {
    ++evals;
    switch (op) {
      case Lit: return lit;
      case Col: {
        // A missing column map, an unknown name and an index past the end of the row all end in
        // the same column_not_found error.
        auto i = ctx.columns ? ctx.columns->find(col) : std::nullopt;
        if (!i || *i >= ctx.row.size()) return sql_fail(SqlError::column_not_found(col));
        return ctx.row[*i];
      }
      case Lower: {
        auto v = l->eval(ctx);
        // An error or a NULL from the operand is passed on as it is, before as_text is asked for.
        if (!v || v->is_null()) return v;
        std::string s(v->as_text());
        // tolower is undefined for negative values other than EOF, and a plain char above 0x7F may
        // be negative, hence the cast.
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return Value::text(s);
      }
      case Bound: return fail_invalid("bound");
      default: {
        // Both sides run before either is checked, so evals counts both even when the left one
        // fails. If both fail, the left error is returned.
        auto a = l->eval(ctx), b = r->eval(ctx);
        if (!a) return a;
        if (!b) return b;
        // Must come before num, which would otherwise call as_real on a NULL.
        if (a->is_null() || b->is_null()) return Value();
        auto num = [](const Value& v) { return v.is(ValueKind::Integer) ? static_cast<double>(v.as_integer()) : v.as_real(); };
        return Value::real(op == Add ? num(*a) + num(*b) : num(*a) * num(*b));
      }
    }
  }
};
using E = std::shared_ptr<const FakeExpr>;
// The node is filled in while the pointer is still to a non-const FakeExpr; once returned as E it
// can only be read.
E lit(Value v) { auto e = std::make_shared<FakeExpr>(); e->op = FakeExpr::Lit; e->lit = std::move(v); return e; }
E col(std::string n) { auto e = std::make_shared<FakeExpr>(); e->op = FakeExpr::Col; e->col = std::move(n); return e; }
E bin(FakeExpr::Op op, E a, E b) { auto e = std::make_shared<FakeExpr>(); e->op = op; e->l = a; e->r = b; return e; }
E lower(E a) { auto e = std::make_shared<FakeExpr>(); e->op = FakeExpr::Lower; e->l = a; return e; }
E bound() { auto e = std::make_shared<FakeExpr>(); e->op = FakeExpr::Bound; return e; }

// Fields not set here keep their defaults. That leaves the column nullable, so tests that need NOT
// NULL clear the flag themselves.
ColumnSpec column(std::string name, DataType t, std::uint16_t pos) {
  ColumnSpec c;
  c.name = std::move(name);
  c.data_type = t;
  c.position = pos;
  return c;
}

TEST(TableRecord, SingleKeyColumnTable) {
  TableSchema::Parts p;
  p.name = "t";
  ColumnSpec id = column("id", DataType(ValueKind::Integer), 0);
  id.nullable = false;
  p.columns = {id};
  p.primary_key = {0};
  auto t = TableSchema::create(p);
  ASSERT_TRUE(t);
  auto rec = encode_table_schema(*t);
  ASSERT_TRUE(rec);
  // Names are stored behind a two-byte length, low byte first: 01 00 74 is "t" and 02 00 69 64 is
  // "id". The 04 after it is the same tag an integer has in a row record.
  EXPECT_EQ(to_hex(*rec), "0E 01 00 74 01 00 02 00 69 64 04 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(rec->size(), 30u);
}

TEST(TableRecord, SectionsAndLimits) {
  TableSchema::Parts p;
  p.name = "v";
  ColumnSpec k = column("k", DataType(ValueKind::Integer), 0);
  ColumnSpec e = column("e", DataType::vector(3), 1);
  e.default_sql = "x";
  e.default_expr = lit(Value());
  ColumnSpec g = column("g", DataType(ValueKind::Text), 2);
  g.generated_kind = GeneratedKind::Virtual;
  // Longer than 65535 bytes and still accepted, unlike the DEFAULT text further down, so the two
  // texts do not share a length limit.
  g.generated_sql = std::string(70000, 'a');  // long text: accepted
  g.generated_expr = col("k");
  g.key_collation = Collation::NoCase;
  p.columns = {k, e, g};
  p.primary_key = {0};
  IndexDef ix;
  ix.name = "i";
  ix.key_parts = {IndexKeyPart::column_part(2, Collation::NoCase), IndexKeyPart::expression_part(lower(col("g")), "lower(g)")};
  ix.kind = IndexKind::Gin;
  ix.option = 7;
  ix.predicate_sql = "k > 0";
  p.indexes = {ix};
  ForeignKeySchema fk;
  fk.columns = {1};
  fk.foreign_table = "r";
  fk.referred_columns = {"x"};
  fk.deferrable = true;
  fk.initially_deferred = true;
  fk.on_delete = FkAction::Cascade;
  p.foreign_keys = {fk};
  p.strict = true;
  auto t = TableSchema::create(p);
  ASSERT_TRUE(t);
  auto rec = encode_table_schema(*t);
  ASSERT_TRUE(rec) << rec.error().text();
  const std::string h = to_hex(*rec);
  // Searched for anywhere in the record, so the check does not depend on the offset of the
  // column's entry.
  EXPECT_NE(h.find("01 00 65 0F 03 00 01 01 00"), std::string::npos);  // e: VECTOR(3), nullable, position 1
  EXPECT_EQ(rec->back(), 0);                                           // no ANN filter columns

  // A DEFAULT text over the u16 limit is refused.
  p.columns[1].default_sql = std::string(65536, 'd');
  auto too_long = encode_table_schema(*TableSchema::create(p));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text(), "invalid value: schema metadata field exceeds 65535 bytes or entries");
  // Put back so that the next refusal can only come from the bound predicate.
  p.columns[1].default_sql = "x";

  // Expressions bound to runtime row positions cannot be stored.
  p.indexes[0].predicate_expr = bound();
  auto b = encode_table_schema(*TableSchema::create(p));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "invalid value: runtime-bound columns cannot be stored in schema definitions");
}

TEST(TableRecord, LayoutChecks) {
  // Returns "ok" or the first error. Schema creation judges the dropped positions, and the layout
  // check then judges the number of columns. The key column id takes no physical slot, so the
  // slots are the non-key columns plus the dropped ones.
  auto layout = [](std::size_t non_pk, std::vector<std::uint16_t> dropped) {
    TableSchema::Parts p;
    p.name = "t";
    p.columns.push_back(column("id", DataType(ValueKind::Integer), 0));
    p.primary_key = {0};
    for (std::size_t i = 0; i < non_pk; ++i) p.columns.push_back(column("c", DataType(ValueKind::Integer), 0));
    p.dropped_physical_positions = std::move(dropped);
    auto t = TableSchema::create(std::move(p));
    if (!t) return t.error().text();
    auto rows = check_physical_column_layout(*t);  // the row codec's extra limit
    return rows ? std::string("ok") : rows.error().text();
  };
  // Naming the same dropped slot twice is refused.
  EXPECT_EQ(layout(3, {2, 2}), "invalid value: invalid dropped physical column positions");
  // Three columns and one dropped slot make four slots, 0 to 3, so position 4 lies outside.
  EXPECT_EQ(layout(3, {4}), "invalid value: invalid dropped physical column positions");  // equals the count
  // With two dropped slots there are five, 0 to 4, so 4 is now in range and the live columns take
  // 1, 2 and 3.
  EXPECT_EQ(layout(3, {0, 4}), "ok");
  // The row's column count has 15 bits for the number, since its top bit marks the layout, which
  // makes 32767 the largest. The table that passes below has 32768 columns in all, because id is
  // not counted.
  EXPECT_EQ(layout(32768, {}), "invalid value: encoded row exceeds 32767 physical columns");
  EXPECT_EQ(layout(32767, {}), "ok");
}

// Table (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c INTEGER DEFAULT 7
// NOT NULL, g VIRTUAL AS (a * 2 + 1), s VIRTUAL AS (a + b) NOT NULL) with a
// dropped slot between a and b.
struct Fixture {
  TableSchema table;
  // The caller chooses c's DEFAULT, whether c may be NULL, and g's expression; the rest is fixed.
  // A null c_default means that c has no DEFAULT at all.
  static TableSchema make(E c_default, bool c_nullable, E g_expr) {
    TableSchema::Parts p;
    p.name = "t";
    p.columns = {column("id", DataType(ValueKind::Integer), 0), column("a", DataType(ValueKind::Integer), 1),
                 column("b", DataType(ValueKind::Integer), 2), column("c", DataType(ValueKind::Integer), 3),
                 column("g", DataType(ValueKind::Integer), 4), column("s", DataType(ValueKind::Integer), 5)};
    p.primary_key = {0};
    p.columns[3].default_expr = c_default;
    p.columns[3].nullable = c_nullable;
    p.columns[4].generated_kind = GeneratedKind::Virtual;
    p.columns[4].generated_expr = g_expr;
    p.columns[5].generated_kind = GeneratedKind::Virtual;
    p.columns[5].generated_expr = bin(FakeExpr::Add, col("a"), col("b"));
    // The operands a and b stay nullable, so a NULL in either one makes s break its own NOT NULL.
    p.columns[5].nullable = false;
    p.dropped_physical_positions = {1};
    return *TableSchema::create(std::move(p));
  }
};

ByteBuffer pk(std::int64_t id) { return encode_key_values(std::vector<Value>{Value::integer(id)}); }
// Three entries fill slots 0 to 2, with NULL in the dropped slot 1, so c's slot 3 lies past the
// end of the record. The values are encoded by their own kind, which lets a test store a REAL in
// the INTEGER column a.
ByteBuffer old_row(Value a, Value b) {  // written before c was added: a, dropped, b
  ByteBuffer out;
  EXPECT_TRUE(encode_row(std::vector<Value>{a, Value(), b}, out));
  return out;
}

TEST(DecodePlan, LayoutDefaultsAndVirtualColumns) {
  TableSchema t = Fixture::make(lit(Value::integer(7)), false,
                                bin(FakeExpr::Add, bin(FakeExpr::Mul, col("a"), lit(Value::integer(2))), lit(Value::integer(1))));
  EXPECT_EQ(t.physical_of(1), 0);
  EXPECT_EQ(t.physical_of(2), 2);  // slot 1 is dropped
  EXPECT_EQ(t.physical_of(3), 3);

  const std::size_t all[] = {0, 1, 2, 3, 4, 5};
  DecodePlan plan = build_scan_decode_plan(t, all);
  std::vector<Value> row;
  FakeExpr::evals = 0;
  ASSERT_TRUE(decode_row_reusing_buffer(plan, pk(9), old_row(Value::integer(4), Value::integer(5)), row, nullptr));
  EXPECT_EQ(row[0].as_integer(), 9);
  EXPECT_EQ(row[3].as_integer(), 7);  // DEFAULT for the missing column
  EXPECT_EQ(row[4].as_integer(), 9);  // 4 * 2 + 1
  EXPECT_EQ(row[5].as_integer(), 9);  // 4 + 5
  // The literal 7 is a single node. Evaluating g would have added 5 and s another 3, so a count of
  // 1 shows that both were computed from their arithmetic shape.
  EXPECT_EQ(FakeExpr::evals, 1);      // only the DEFAULT went through the evaluator

  // Asking only for s brings in a and b.
  const std::size_t only_s[] = {5};
  DecodePlan ps = build_scan_decode_plan(t, only_s);
  // The entries are logical column positions, not physical slots: b is 2 in both numberings, but a
  // is 1 here and sits in slot 0.
  EXPECT_EQ(ps.needed, (std::vector<std::size_t>{1, 2, 5}));

  // Overflow in the fast path; a REAL operand goes through the evaluator and is converted.
  auto r = decode_row_reusing_buffer(plan, pk(1), old_row(Value::integer(INT64_MAX), Value::integer(0)), row, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "integer overflow");
  const std::size_t g_only[] = {4};
  DecodePlan pg = build_scan_decode_plan(t, g_only);
  // The NULL in b does no harm, because g needs only a.
  ASSERT_TRUE(decode_row_reusing_buffer(pg, pk(1), old_row(Value::real(1.5), Value()), row, nullptr));
  EXPECT_EQ(row[4].debug(), "Integer(4)");  // 1.5 * 2 + 1 = 4.0 converted to INTEGER

  // A VIRTUAL NOT NULL column yielding NULL names its logical position.
  auto n = decode_row_reusing_buffer(plan, pk(1), old_row(Value::integer(1), Value()), row, nullptr);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "invalid value: VIRTUAL generated column at position 5 produced NULL but is NOT NULL");
}

TEST(DecodePlan, DefaultsAndBufferReuse) {
  // A NULL DEFAULT for a NOT NULL column missing from an old row.
  TableSchema t = Fixture::make(lit(Value()), false, col("a"));
  const std::size_t c_only[] = {3};
  DecodePlan plan = build_scan_decode_plan(t, c_only);
  std::vector<Value> row;
  // The record ends before c, so the DEFAULT is used, and its NULL has to pass the same NOT NULL
  // rule as any other value.
  auto r = decode_row_reusing_buffer(plan, pk(1), old_row(Value::integer(1), Value::integer(2)), row, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "NOT NULL constraint failed: c");

  // Without a DEFAULT the column reads NULL; slots outside the plan are kept.
  TableSchema t2 = Fixture::make(nullptr, true, col("a"));
  DecodePlan p2 = build_scan_decode_plan(t2, c_only);
  // Filled beforehand, one entry per table column, so that a write outside the plan would be
  // noticed.
  std::vector<Value> buf(6, Value::text("kept"));
  ASSERT_TRUE(decode_row_reusing_buffer(p2, pk(1), old_row(Value::integer(1), Value::integer(2)), buf, nullptr));
  EXPECT_TRUE(buf[3].is_null());
  EXPECT_EQ(buf[1].as_text(), "kept");

  // Only key columns of a two-column key: the record is never read.
  TableSchema::Parts p;
  p.name = "k2";
  p.columns = {column("x", DataType(ValueKind::Integer), 0), column("y", DataType(ValueKind::Text), 1),
               column("z", DataType(ValueKind::Integer), 2)};
  // The key order is y, then x, the reverse of the table order. The key below is therefore encoded
  // as "q", 3, while the decoded row has x = 3 in slot 0 and "q" in slot 1.
  p.primary_key = {1, 0};
  TableSchema t3 = *TableSchema::create(p);
  const std::size_t keys[] = {0, 1};
  DecodePlan p3 = build_scan_decode_plan(t3, keys);
  std::vector<Value> out;
  ASSERT_TRUE(decode_row_reusing_buffer(p3, encode_key_values(std::vector<Value>{Value::text("q"), Value::integer(3)}),
                                        std::span<const std::uint8_t>(), out, nullptr));
  EXPECT_EQ(out[0].as_integer(), 3);
  EXPECT_EQ(out[1].as_text(), "q");

  // Cancellation stops DEFAULT filling.
  core::CancelToken flag;
  // Cancelled before decoding starts. The DEFAULT itself is a valid 7, so the interruption is the
  // only reason to fail.
  flag.cancel();
  TableSchema t4 = Fixture::make(lit(Value::integer(7)), false, col("a"));
  DecodePlan p4 = build_scan_decode_plan(t4, c_only);
  auto cancelled = decode_row_reusing_buffer(p4, pk(1), old_row(Value(), Value()), row, &flag);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_interrupted());
}

TEST(IndexEntry, KeysAndValues) {
  // Returns the entry as "key | value" in hex, with nothing after the bar when the value is empty.
  // Column a is declared TEXT, yet integers are passed for it too: the key bytes follow the
  // value's own kind.
  auto key_of = [](const IndexDef& ix, std::vector<Value> row, std::vector<Value> pkv) {
    ByteBuffer out;
    EvalContext ctx;
    ColumnSpec cs[] = {column("id", DataType(ValueKind::Integer), 0), column("a", DataType(ValueKind::Text), 1)};
    ColumnMap m = ColumnMap::build(cs);
    ctx.columns = &m;
    auto r = encode_index_key(ix, row, pkv, out, ctx);
    EXPECT_TRUE(r);
    return to_hex(out) + " | " + to_hex(index_entry_value(ix, row, pkv));
  };
  IndexDef u;
  u.unique = true;
  u.key_parts = {IndexKeyPart::column_part(1)};
  // A unique index keeps the primary key out of the key and in the value. Rows 1 and 2 both have a
  // = 5 and so get the same key 04 81 05, which is how a duplicate shows.
  EXPECT_EQ(key_of(u, {Value::integer(1), Value::integer(5)}, {Value::integer(1)}), "04 81 05 | 04 81 01");
  EXPECT_EQ(key_of(u, {Value::integer(2), Value::integer(5)}, {Value::integer(2)}), "04 81 05 | 04 81 02");
  // With a NULL in the indexed column, the primary key moves into the key and the value is empty,
  // so several rows with NULL do not collide.
  EXPECT_EQ(key_of(u, {Value::integer(3), Value()}, {Value::integer(3)}), "00 04 81 03 | ");
  IndexDef plain = u;
  plain.unique = false;
  // Without uniqueness the primary key always ends the key, which keeps rows with equal values
  // apart.
  EXPECT_EQ(key_of(plain, {Value::integer(1), Value::integer(7)}, {Value::integer(1)}), "04 81 07 04 81 01 | ");
  IndexDef nocase = u;
  nocase.key_parts[0].collation = Collation::NoCase;
  // Both calls use the same primary key, so the results can only differ if the two spellings were
  // not folded together.
  EXPECT_EQ(key_of(nocase, {Value::integer(1), Value::text("Bob")}, {Value::integer(1)}),
            key_of(nocase, {Value::integer(1), Value::text("BOB")}, {Value::integer(1)}));
  IndexDef expr = u;
  expr.key_parts = {IndexKeyPart::expression_part(lower(col("a")), "lower(a)")};
  EXPECT_EQ(key_of(expr, {Value::integer(1), Value::text("AB")}, {Value::integer(1)}), "02 61 62 00 | 04 81 01");
  // The key gets the primary key appended as for a NULL column, but the value keeps it as well.
  // index_entry_value is given the row and no evaluation context, so it does not see that the
  // expression came out NULL.
  EXPECT_EQ(key_of(expr, {Value::integer(1), Value()}, {Value::integer(1)}), "00 04 81 01 | 04 81 01");
}

TEST(IndexEntry, PartialIndexBuild) {
  TableSchema::Parts p;
  p.name = "t";
  p.columns = {column("id", DataType(ValueKind::Integer), 0), column("flag", DataType(ValueKind::Text), 1),
               column("a", DataType(ValueKind::Integer), 2)};
  p.primary_key = {0};
  IndexDef ix;
  ix.key_parts = {IndexKeyPart::column_part(2)};
  // The predicate is the bare column, so whether a row is indexed depends on how its flag value
  // reads as a condition.
  ix.predicate_expr = col("flag");
  ix.predicate_sql = "flag";
  p.indexes = {ix};
  TableSchema t = *TableSchema::create(p);
  IndexBuildContext ctx = IndexBuildContext::make(t, t.indexes()[0], nullptr);
  IndexEntryBatch batch;
  std::vector<Value> row, pkb;
  // NULL, false and 0 leave the row out, while "yes" and 2 let it in, so only rows 3 and 4 reach
  // the batch.
  const Value flags[] = {Value(), Value::boolean(false), Value::integer(0), Value::text("yes"), Value::integer(2)};
  for (std::size_t i = 0; i < 5; ++i) {
    ByteBuffer rec;
    // The record holds flag and a only; id is carried by the key.
    ASSERT_TRUE(encode_row(std::vector<Value>{flags[i], Value::integer(static_cast<std::int64_t>(i))}, rec));
    ASSERT_TRUE(build_index_row_entry(ctx, pk(static_cast<std::int64_t>(i)), rec, row, pkb, batch));
  }
  ASSERT_EQ(batch.btree.size(), 2u);
  // Row 3 has a = 3 and id = 3, so the same three bytes appear twice: the indexed value, then the
  // primary key.
  EXPECT_EQ(to_hex(batch.btree[0].first), "04 81 03 04 81 03");

  core::CancelToken flag;
  flag.cancel();
  IndexBuildContext stopped = IndexBuildContext::make(t, t.indexes()[0], &flag);
  ByteBuffer rec;
  // This row satisfies the predicate and would be indexed, so the error can only come from the
  // cancelled token.
  ASSERT_TRUE(encode_row(std::vector<Value>{Value::text("yes"), Value::integer(1)}, rec));
  auto r = build_index_row_entry(stopped, pk(1), rec, row, pkb, batch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "storage error: the operation was cancelled");
}

}  // namespace
}  // namespace quorvel::sql
