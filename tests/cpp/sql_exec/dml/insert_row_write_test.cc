// Writing new rows with their index entries: stored form, read-back,
// uniqueness at entry-write time, and that a refused row leaves every tree
// as it was.
#include <gtest/gtest.h>

#include "sql/exec/fts/fts_register.h"
#include "sql/exec/dml/row_write.h"
#include "sql/values/key_encoding.h"
#include "sql/values/row_record.h"
#include "sql_exec/insert_fixture.h"

namespace quorvel::sql::insert_test {
namespace {

using VK = ValueKind;
using Row = std::vector<Value>;

// id INTEGER PK, email TEXT (unique), city TEXT (indexed), v virtual, score REAL.
TableSchema people(InsertDb& db) {
  TableSchema::Parts p;
  p.name = "People";
  p.columns = {column("id", VK::Integer, false), column("email", VK::Text), column("city", VK::Text),
               column("v", VK::Integer), column("score", VK::Real)};
  p.columns[3].generated_kind = GeneratedKind::Virtual;
  p.columns[3].generated_sql = "id * 2";
  p.primary_key = {0};
  p.indexes = {btree_index("ux_email", {1}, true), btree_index("ix_city", {2}, false)};
  return db.create(std::move(p));
}

std::vector<Value> person(std::int64_t id, const char* email, const char* city, double score) {
  return {Value::integer(id), email ? Value::text(email) : Value(), Value::text(city), Value::integer(999),
          Value::real(score)};
}

TEST(InsertRowWrite, RowsAndIndexEntriesReadBack) {
  InsertDb db;
  TableSchema t = people(db);
  ASSERT_SQL_OK(write_table_row(db.t(), t, person(2, "b@x", "Oslo", 1.5)));
  ASSERT_SQL_OK(write_table_row(db.t(), t, person(1, "a@x", "Oslo", 2.5)));

  auto rows = db.rows(t);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], Value::integer(1));
  EXPECT_EQ(rows[0][1], Value::text("a@x"));
  EXPECT_EQ(rows[0][4], Value::real(2.5));
  EXPECT_EQ(rows[1][2], Value::text("Oslo"));

  // The stored record holds the physical slots only: the key column lives in
  // the key, the VIRTUAL column's slot is NULL.
  auto table = db.entries("People");
  const auto& [key, record] = *table.begin();
  EXPECT_EQ(key, bytes(encode_key_values(std::vector<Value>{Value::integer(1)})));
  ByteBuffer expected;
  ASSERT_SQL_OK(encode_row(std::vector<Value>{Value::text("a@x"), Value::text("Oslo"), Value(), Value::real(2.5)},
                           expected));
  EXPECT_EQ(record, bytes(expected));

  // Unique entry: key = the key column alone, value = the encoded primary key.
  auto unique = db.entries("__idx_People_ux_email");
  ASSERT_EQ(unique.size(), 2u);
  ByteBuffer k;
  encode_key_value(Value::text("a@x"), k);
  ASSERT_TRUE(unique.count(bytes(k)));
  EXPECT_EQ(unique[bytes(k)], bytes(encode_key_values(std::vector<Value>{Value::integer(1)})));
  // Non-unique entries: key column plus primary key, empty value; equal city values both kept.
  auto city = db.entries("__idx_People_ix_city");
  ASSERT_EQ(city.size(), 2u);
  for (const auto& [ck, cv] : city) EXPECT_TRUE(cv.empty());
}

TEST(InsertRowWrite, RefusedRowLeavesTableAndIndexesUnchanged) {
  InsertDb db;
  TableSchema t = people(db);
  ASSERT_SQL_OK(write_table_row(db.t(), t, person(1, "a@x", "Oslo", 1)));
  ASSERT_SQL_OK(write_table_row(db.t(), t, person(2, "b@x", "Rome", 1)));
  const auto before = db.snapshot(t);
  const auto mutations = db.t().mutation_count;

  // Same key: nothing written at all.
  auto dup = write_table_row(db.t(), t, person(1, "new@x", "Lima", 1));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().text(), "duplicate primary key");
  EXPECT_EQ(db.snapshot(t), before);

  // New key, taken email: the row and its earlier entries are taken out again,
  // and the other row's unique entry is not overwritten.
  auto clash = write_table_row(db.t(), t, person(3, "b@x", "Lima", 1));
  ASSERT_FALSE(clash.has_value());
  EXPECT_TRUE(clash.error().is(SqlError::Kind::UniqueViolation));
  EXPECT_EQ(clash.error().text(), "unique constraint violated on index 'ux_email'");
  EXPECT_EQ(db.snapshot(t), before);
  EXPECT_EQ(db.t().mutation_count, mutations);
}

TEST(InsertRowWrite, NullsNeverCollideInUniqueIndexes) {
  InsertDb db;
  TableSchema t = people(db);
  ASSERT_SQL_OK(write_table_row(db.t(), t, person(1, nullptr, "Oslo", 1)));
  ASSERT_SQL_OK(write_table_row(db.t(), t, person(2, nullptr, "Oslo", 1)));
  auto unique = db.entries("__idx_People_ux_email");
  ASSERT_EQ(unique.size(), 2u);
  for (const auto& [k, v] : unique) EXPECT_TRUE(v.empty());  // the key carries the primary key instead
}

TEST(InsertRowWrite, PartialUniqueIndexOnlyHoldsMatchingRows) {
  InsertDb db;
  TableSchema::Parts p;
  p.name = "t";
  p.columns = {column("id", VK::Integer, false), column("code", VK::Text), column("flag", VK::Integer)};
  p.primary_key = {0};
  IndexDef ix = btree_index("ux_code_active", {1}, true);
  // Matches when flag is non-NULL and not 0 / FALSE.
  ix.predicate_expr = fn_expr([](const EvalContext& c) -> SqlResult<Value> { return c.row[2]; }, {"flag"});
  ix.predicate_sql = "flag";
  p.indexes = {ix};
  TableSchema t = db.create(std::move(p));

  auto row = [](std::int64_t id, Value flag) { return std::vector<Value>{Value::integer(id), Value::text("c"), flag}; };
  for (std::int64_t id = 1; id <= 3; ++id) {
    Value off = id == 1 ? Value() : id == 2 ? Value::integer(0) : Value::boolean(false);
    ASSERT_SQL_OK(write_table_row(db.t(), t, row(id, off)));
  }
  EXPECT_TRUE(db.entries("__idx_t_ux_code_active").empty());
  ASSERT_SQL_OK(write_table_row(db.t(), t, row(4, Value::integer(7))));
  auto clash = write_table_row(db.t(), t, row(5, Value::boolean(true)));
  ASSERT_FALSE(clash.has_value());
  EXPECT_TRUE(clash.error().is(SqlError::Kind::UniqueViolation));
  EXPECT_EQ(db.rows(t).size(), 4u);
}

TEST(InsertRowWrite, CollatedPrimaryKeyClashIsDuplicateKey) {
  InsertDb db;
  TableSchema::Parts p;
  p.name = "users";
  p.columns = {column("name", VK::Text, false), column("n", VK::Integer)};
  p.columns[0].key_collation = Collation::NoCase;
  p.primary_key = {0};
  p.indexes = {btree_index("__pk_users", {0}, true)};
  p.indexes[0].key_parts[0].collation = Collation::NoCase;
  TableSchema t = db.create(std::move(p));
  ASSERT_SQL_OK(write_table_row(db.t(), t, Row{Value::text("Ann"), Value::integer(1)}));
  const auto before = db.snapshot(t);
  auto clash = write_table_row(db.t(), t, Row{Value::text("ANN"), Value::integer(2)});
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().text(), "duplicate primary key");
  EXPECT_EQ(db.snapshot(t), before);
}

TEST(InsertRowWrite, KeyLimitIs2048Bytes) {
  InsertDb db;
  TableSchema::Parts p;
  p.name = "k";
  p.columns = {column("s", VK::Text, false)};
  p.primary_key = {0};
  TableSchema t = db.create(std::move(p));
  ByteBuffer probe;
  encode_key_value(Value::text("x"), probe);
  const std::size_t overhead = probe.size() - 1;  // tag and terminator around the text
  std::string fits(2048 - overhead, 'x');
  ASSERT_SQL_OK(write_table_row(db.t(), t, Row{Value::text(fits)}));
  auto r = write_table_row(db.t(), t, Row{Value::text(fits + "y")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "key too large: encoded size 2049 exceeds limit 2048");
}

TEST(InsertRowWrite, InvertedIndexesNeverGetBTreeEntries) {
  InsertDb db;
  TableSchema::Parts p;
  p.name = "docs";
  p.columns = {column("id", VK::Integer, false), column("body", VK::Jsonb)};
  p.primary_key = {0};
  IndexDef gin = btree_index("gin_body", {1}, false);
  gin.kind = IndexKind::Gin;
  p.indexes = {gin};
  TableSchema t = db.create(std::move(p));
  // The writer is process-wide: taken out here, the engine's is put back at the end.
  struct EngineWriterBack {
    ~EngineWriterBack() { register_full_text_support(); }
  } writer_back;
  register_inverted_entry_writer(nullptr);
  // Without an inverted-entry writer the row is refused and taken out again.
  auto r = write_table_row(db.t(), t, Row{Value::integer(1), Value()});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(SqlError::Kind::Unsupported));
  EXPECT_TRUE(db.entries("docs").empty());

  static int calls;
  calls = 0;
  register_inverted_entry_writer([](txn::WriteTxn&, const TableSchema&, const IndexDef& ix, std::string_view tree,
                                    std::span<const Value>, std::span<const Value>) -> SqlStatus {
    EXPECT_EQ(ix.name, "gin_body");
    EXPECT_EQ(tree, "__idx_docs_gin_body");
    ++calls;
    return {};
  });
  ASSERT_SQL_OK(write_table_row(db.t(), t, Row{Value::integer(1), Value()}));
  register_inverted_entry_writer(nullptr);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(db.entries("__idx_docs_gin_body").empty());
}

TEST(InsertRowWrite, TemplateEncoding) {
  const std::vector<Value> base = {Value::integer(0), Value::text("fixed"), Value::integer(0)};
  RowTemplate tpl;
  ASSERT_SQL_OK(encode_row_into(base, tpl.image));
  // Header (2) + bitmap (1) + tag: the first payload starts at 4; the third after "fixed".
  tpl.slots = {{0, 4}, {2, 4 + 8 + 1 + 4 + 5 + 1}};

  ByteBuffer got, want;
  const std::vector<Value> row = {Value::integer(-5), Value::text("fixed"), Value::integer(1LL << 40)};
  ASSERT_SQL_OK(encode_row_from_template(tpl, row, got));
  ASSERT_SQL_OK(encode_row_into(row, want));
  EXPECT_EQ(got, want);

  const std::vector<Value> with_null = {Value(), Value::text("fixed"), Value::integer(3)};
  ASSERT_SQL_OK(encode_row_from_template(tpl, with_null, got));
  ASSERT_SQL_OK(encode_row_into(with_null, want));
  EXPECT_EQ(got, want);

  auto bad = encode_row_from_template(tpl, std::vector<Value>{Value::real(1), Value::text("fixed"), Value::integer(1)}, got);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "type mismatch: expected Integer, got REAL");

  std::vector<Value> wide(32768);
  auto too_wide = encode_row_from_template(tpl, wide, got);
  ASSERT_FALSE(too_wide.has_value());
  EXPECT_EQ(too_wide.error().text(), "invalid value: encoded row exceeds 32767 physical columns");
}

}  // namespace
}  // namespace quorvel::sql::insert_test
