// Foreign keys on the parent side: which keys reference a table, which child
// index serves a key, change detection, the rows that reference a key, and
// the end-of-batch re-check.
#include <gtest/gtest.h>

#include <cmath>

#include "sql/catalog/schema_cache.h"
#include "sql/exec/dml/dml_fk.h"
#include "sql_exec/insert_fixture.h"

namespace quorvel::sql::insert_test {
namespace {

using VK = ValueKind;
using Row = std::vector<Value>;

// Pairs child column positions with parent column names by index: cols[i] refers to refs[i]. The
// constraint name keeps its default, so a test that expects a name in an error sets it itself.
ForeignKeySchema key(std::vector<std::uint16_t> cols, std::string parent, std::vector<std::string> refs) {
  ForeignKeySchema fk;
  fk.columns = std::move(cols);
  fk.foreign_table = std::move(parent);
  fk.referred_columns = std::move(refs);
  return fk;
}

TEST(InsertFk, ChildrenOfATable) {
  SchemaCache schema;
  // Takes the parts by value and sets each position to the column's index in the vector, because
  // primary keys, foreign keys and indexes name columns by that number.
  auto put = [&](TableSchema::Parts p) {
    for (std::size_t i = 0; i < p.columns.size(); ++i) p.columns[i].position = static_cast<std::uint16_t>(i);
    schema.put_table(*TableSchema::create(std::move(p)));
  };
  TableSchema::Parts parent;
  parent.name = "P";
  parent.columns = {column("id", VK::Integer, false), column("up", VK::Integer)};
  parent.primary_key = {0};
  parent.foreign_keys = {key({1}, "P", {"id"})};  // self-referencing
  put(parent);
  TableSchema::Parts child;
  child.name = "c";
  child.columns = {column("id", VK::Integer, false), column("a", VK::Integer), column("b", VK::Integer)};
  child.primary_key = {0};
  // Two keys lead to "P" and the third to "p". With the self-reference of "P" that makes three
  // matches; ignoring letter case in table names would give four.
  child.foreign_keys = {key({1}, "P", {"id"}), key({2}, "P", {"id"}), key({2}, "p", {"id"})};
  put(child);

  // A table that nothing references gives an empty list, not an error.
  EXPECT_TRUE(foreign_keys_referencing(schema, "c").empty());
  auto kids = foreign_keys_referencing(schema, "P");  // names match byte for byte: "p" is another table
  ASSERT_EQ(kids.size(), 3u);
  std::vector<std::pair<std::string, std::uint16_t>> got;
  // The two keys of "c" arrive as separate entries under one table name, so the first key column
  // is kept to tell them apart.
  for (const auto& [name, fk] : kids) got.emplace_back(name, fk->columns[0]);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint16_t>>{{"P", 1}, {"c", 1}, {"c", 2}}));
}

// Offers a key on columns (1, 2) a set of indexes that each miss one condition, then adds one that
// meets them all. A backing index has to cover every row and hold exactly the key's columns, in
// the key's order.
TEST(InsertFk, ChildBackingIndexRule) {
  TableSchema::Parts p;
  p.name = "c";
  p.columns = {column("id", VK::Integer, false), column("a", VK::Text), column("b", VK::Integer)};
  p.primary_key = {0};
  // Right columns, but rows outside the predicate have no entry, so a search here could miss a
  // referencing row.
  IndexDef partial = btree_index("partial", {1, 2}, false);
  partial.predicate_sql = "a > 0";
  IndexDef gin = btree_index("gin", {1, 2}, false);
  gin.kind = IndexKind::Gin;
  // The second part is the right column; the first is an expression, which does not count as
  // column 1 although its text is "a".
  IndexDef expr;
  expr.name = "expr";
  expr.key_parts = {IndexKeyPart::expression_part(fn_expr([](const EvalContext&) -> SqlResult<Value> { return Value(); }), "a"),
                    IndexKeyPart::column_part(2)};
  // "reversed" has the right columns in the wrong order. "longer" starts with the key's columns
  // and is still refused for its extra part.
  p.indexes = {partial, gin, btree_index("reversed", {2, 1}, false), expr, btree_index("longer", {1, 2, 0}, false)};
  for (std::size_t i = 0; i < p.columns.size(); ++i) p.columns[i].position = static_cast<std::uint16_t>(i);
  const ForeignKeySchema fk = key({1, 2}, "parent", {"x", "y"});
  // One collation for each key column, in key order, as the parent side compares them.
  const std::vector<Collation> binary = {Collation::Binary, Collation::Binary};
  const std::vector<Collation> nocase = {Collation::NoCase, Collation::Binary};

  TableSchema none = *TableSchema::create(p);
  EXPECT_EQ(find_child_backing_index(none, fk, binary), nullptr);

  // Added last, so the lookup has to pass over all the refused candidates before it reaches this
  // one.
  p.indexes.push_back(btree_index("plain", {1, 2}, false));
  TableSchema with_plain = *TableSchema::create(p);
  ASSERT_NE(find_child_backing_index(with_plain, fk, binary), nullptr);
  EXPECT_EQ(find_child_backing_index(with_plain, fk, binary)->name, "plain");
  EXPECT_EQ(find_child_backing_index(with_plain, fk, nocase), nullptr);  // a NOCASE parent needs a NOCASE index

  // Only the first part changes, which matches the nocase list: NoCase for column 1, Binary for
  // column 2.
  p.indexes.back().key_parts[0].collation = Collation::NoCase;
  TableSchema with_nocase = *TableSchema::create(p);
  EXPECT_NE(find_child_backing_index(with_nocase, fk, nocase), nullptr);
  EXPECT_NE(find_child_backing_index(with_nocase, fk, binary), nullptr);  // BINARY accepts any part collation
}

// value_identical is stricter than SQL equality: the type and the sign of a zero count, also
// inside arrays, while NaN is identical to itself. referenced_key_changed is looser for text,
// where the parent column's collation decides.
TEST(InsertFk, ChangeDetection) {
  EXPECT_FALSE(value_identical(Value::integer(1), Value::real(1.0)));
  EXPECT_FALSE(value_identical(Value::real(0.0), Value::real(-0.0)));
  EXPECT_TRUE(value_identical(Value::real(std::nan("")), Value::real(std::nan(""))));
  EXPECT_FALSE(value_identical(Value::array(Row{Value::real(0.0)}), Value::array(Row{Value::real(-0.0)})));
  EXPECT_TRUE(value_identical(Value::text("a"), Value::text("a")));

  TableSchema::Parts p;
  p.name = "parent";
  p.columns = {column("id", VK::Integer, false), column("name", VK::Text), column("tag", VK::Text),
               column("r", VK::Real)};
  p.columns[1].key_collation = Collation::NoCase;
  p.columns[2].key_collation = Collation::Rtrim;
  p.primary_key = {0};
  for (std::size_t i = 0; i < p.columns.size(); ++i) p.columns[i].position = static_cast<std::uint16_t>(i);
  const TableSchema parent = *TableSchema::create(std::move(p));
  // "NAME" finds the column "name", so column names ignore letter case, unlike table names. The 1
  // is a child position: by_tag and by_r carry it too, yet compare parent columns 2 and 3.
  const ForeignKeySchema by_name = key({1}, "parent", {"NAME"});
  const ForeignKeySchema by_tag = key({1}, "parent", {"tag"});
  const ForeignKeySchema by_r = key({1}, "parent", {"r"});
  const Row old = {Value::integer(1), Value::text("Ann"), Value::text("x"), Value::real(0.0)};
  // A missing old row means an insertion, a missing new row a deletion. The spans point into the
  // parameters o and n, which live until the call returns.
  auto changed = [&](const ForeignKeySchema& fk, std::optional<Row> o, std::optional<Row> n) {
    auto r = referenced_key_changed(parent, fk,
                                    o ? std::optional<std::span<const Value>>(*o) : std::nullopt,
                                    n ? std::optional<std::span<const Value>>(*n) : std::nullopt);
    EXPECT_TRUE(r.has_value());
    // Tests for a result before reading it, so an error is recorded as a failure and comes back as
    // false.
    return r && *r;
  };
  Row n = old;
  n[1] = Value::text("ANN");
  n[2] = Value::text("x  ");
  EXPECT_FALSE(changed(by_name, old, n));  // letter case under NOCASE
  EXPECT_FALSE(changed(by_tag, old, n));   // trailing spaces under RTRIM
  // 0.0 and -0.0 are equal as numbers, but the stricter identity rule applies here, so the sign
  // flip counts as a change.
  n[3] = Value::real(-0.0);
  EXPECT_TRUE(changed(by_r, old, n));
  EXPECT_TRUE(changed(by_name, std::nullopt, n));  // an insertion
  EXPECT_TRUE(changed(by_name, old, std::nullopt));  // a deletion
  // No child row can reference a NULL key, so removing such a parent is no change that needs
  // checking.
  Row null_key = old;
  null_key[1] = Value();
  EXPECT_FALSE(changed(by_name, null_key, std::nullopt));
  // An unknown parent column is an error and is not passed off as an unchanged key.
  auto missing = referenced_key_changed(parent, key({1}, "parent", {"nope"}), old, n);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "column 'nope' not found");
}

// Parents 1 'abc' and 2 'xyz' with children 10 'ABC', 11 'abc' and 12 'xyz'. Child 10 differs from
// its parent in letter case, so only a NOCASE comparison connects them.
struct ParentChild : ::testing::Test {
  InsertDb db;
  SchemaCache schema;
  const TableSchema* parent = nullptr;
  const TableSchema* child = nullptr;
  ForeignKeySchema fk;

  // parent (code TEXT NOCASE PK-like unique), child (id, pcode NOCASE-indexed).
  void SetUp() override {
    TableSchema::Parts p;
    p.name = "parent";
    p.columns = {column("id", VK::Integer, false), column("code", VK::Text)};
    p.columns[1].key_collation = Collation::NoCase;
    p.primary_key = {0};
    p.indexes = {btree_index("ux_code", {1}, true)};
    p.indexes[0].key_parts[0].collation = Collation::NoCase;
    schema.put_table(db.create(std::move(p)));
    fk = key({1}, "parent", {"code"});
    // Violation messages end in this name.
    fk.name = "child_code_fk";
    TableSchema::Parts c;
    c.name = "child";
    c.columns = {column("id", VK::Integer, false), column("pcode", VK::Text)};
    c.primary_key = {0};
    c.foreign_keys = {fk};
    c.indexes = {btree_index("ix_pcode", {1}, false)};
    // Has to agree with the parent column's collation, or the index could not serve the key.
    c.indexes[0].key_parts[0].collation = Collation::NoCase;
    schema.put_table(db.create(std::move(c)));
    parent = schema.get_table("parent");
    child = schema.get_table("child");
    for (const Row& r : {Row{Value::integer(1), Value::text("abc")}, Row{Value::integer(2), Value::text("xyz")}})
      ASSERT_SQL_OK(write_table_row(db.t(), *parent, r));
    for (const Row& r : {Row{Value::integer(10), Value::text("ABC")}, Row{Value::integer(11), Value::text("abc")},
                         Row{Value::integer(12), Value::text("xyz")}})
      ASSERT_SQL_OK(write_table_row(db.t(), *child, r));
  }
};

TEST_F(ParentChild, ReferencingRowsAreFoundUnderTheKeyCollation) {
  const std::vector<Collation> nocase = {Collation::NoCase};
  ByteBuffer old_key;
  encode_key_value(Value::text("abc"), old_key);
  KeyCollector entries;
  // Works in two steps: the child index yields the entries that match the old key, then
  // fetch_keyed_rows reads the rows they lead to.
  ASSERT_SQL_OK(collect_referencing_entries(db.t(), *child, child->indexes()[0], nocase, old_key, entries));
  auto rows = fetch_keyed_rows(db.t(), *child, entries);
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  std::vector<std::int64_t> ids;
  for (const KeyedRow& r : *rows) ids.push_back(r.values[0].as_integer());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{10, 11}));
}

TEST_F(ParentChild, EnforceRechecksTheRowsThatStillReference) {
  // Describes a parent key that was changed or removed: the position of "code" in the parent, its
  // collation and the encoded old value. The child and key are pointers into the cached schema,
  // not copies.
  auto check_for = [&](const char* code) {
    DeferredFkCheck c;
    c.referenced_columns = {1};
    c.collations = {Collation::NoCase};
    encode_key_value(Value::text(code), c.old_key);
    c.child = child;
    c.fk = &child->foreign_keys()[0];
    return c;
  };
  // Parents still there: every referencing row passes.
  ASSERT_SQL_OK(enforce_foreign_keys(db.t(), schema, {check_for("abc"), check_for("xyz")}));
  // The parent of 'xyz' removed (row and unique entry): its child fails.
  ByteBuffer pk, code;
  encode_key_value(Value::integer(2), pk);
  // These deletes go straight to the trees, so row and index entry are removed one by one. The
  // unique entry is stored under the collated form of the text and is only found under that.
  encode_key_value_collated(Value::text("xyz"), Collation::NoCase, code);
  ASSERT_TRUE(db.t().delete_key("parent", pk).has_value());
  ASSERT_TRUE(db.t().delete_key("__idx_parent_ux_code", code).has_value());
  // The check for 'abc' still passes; child 12 fails the one for 'xyz'.
  auto r = enforce_foreign_keys(db.t(), schema, {check_for("abc"), check_for("xyz")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "FOREIGN KEY constraint violated: child_code_fk");

  // A key that no child index can serve.
  DeferredFkCheck c = check_for("abc");
  // ix_pcode is a NOCASE index, so it cannot answer for an RTRIM key. The check then fails with an
  // error and does not let the rows pass unchecked.
  c.collations = {Collation::Rtrim};
  auto unserved = enforce_foreign_keys(db.t(), schema, {c});
  ASSERT_FALSE(unserved.has_value());
  EXPECT_EQ(unserved.error().text(), "FOREIGN KEY constraint violated: no index backs the foreign key on 'child'");
}

TEST_F(ParentChild, InsertChecksThroughTheCollatedUniqueIndex) {
  ByteBuffer buf;
  // 'XYZ' is accepted because parent 2 holds 'xyz', equal under NOCASE. The row is only checked,
  // not written.
  ASSERT_SQL_OK(check_row_foreign_key(db.t(), schema, *child, child->foreign_keys()[0],
                                      Row{Value::integer(20), Value::text("XYZ")}, buf));
  auto r = check_row_foreign_key(db.t(), schema, *child, child->foreign_keys()[0],
                                 Row{Value::integer(21), Value::text("nope")}, buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "FOREIGN KEY constraint violated: child_code_fk");
}

}  // namespace
}  // namespace quorvel::sql::insert_test
