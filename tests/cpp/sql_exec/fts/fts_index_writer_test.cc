// Rows written into tables with full-text and GIN indexes get their posting
// entries through the registered writer.
#include <gtest/gtest.h>

#include "sql/exec/fts/fts_register.h"
#include "sql/json/json_sql.h"
#include "sql/values/seams.h"
#include "sql_exec/insert_fixture.h"

namespace quorvel::sql::insert_test {
namespace {

using VK = ValueKind;
using Row = std::vector<Value>;

std::string key_of(std::string_view token, std::int64_t id) {
  ByteBuffer k(token.begin(), token.end());
  k.push_back(0x1F);
  encode_key_value(Value::integer(id), k);
  return bytes(k);
}

// Registers the engine's writer; it stays, as the engine leaves it for
// every later test of the same process.
struct WriterScope {
  WriterScope() { register_full_text_support(); }
};

TEST(FtsIndexWriter, FullTextAndGinEntriesOfStoredRows) {
  WriterScope scope;
  register_json_support();
  InsertDb db;
  TableSchema::Parts p;
  p.name = "docs";
  p.columns = {column("id", VK::Integer, false), column("body", VK::Text), column("meta", VK::Jsonb)};
  p.primary_key = {0};
  IndexDef fts = btree_index("fts_body", {1}, false);
  fts.kind = IndexKind::Fts;
  fts.option = 1;  // english
  IndexDef gin = btree_index("gin_meta", {2}, false);
  gin.kind = IndexKind::Gin;
  p.indexes = {fts, gin};
  TableSchema t = db.create(std::move(p));

  auto meta = text_to_jsonb(R"({"a":1})");
  ASSERT_TRUE(meta.has_value());
  ASSERT_SQL_OK(write_table_row(db.t(), t, Row{Value::integer(7), Value::text("The cats chase cats"), *meta}));
  ASSERT_SQL_OK(write_table_row(db.t(), t, Row{Value::integer(8), Value(), Value()}));

  const Entries postings = db.entries("__idx_docs_fts_body");
  const Entries want = {{key_of("cat", 7), std::string("\x02\x00\x04\x00", 4)},
                        {key_of("chase", 7), std::string("\x03\x00", 2)}};
  EXPECT_EQ(postings, want);
  const Entries gin_entries = db.entries("__idx_docs_gin_meta");
  ASSERT_EQ(gin_entries.size(), 2u);  // member "a" and the pair a = 1
  for (const auto& [k, v] : gin_entries) EXPECT_TRUE(v.empty());

  auto bad = write_table_row(db.t(), t, Row{Value::integer(9), Value::text(std::string(70000, 'x')), Value()});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "invalid value: FTS lexeme is 70000 bytes; the maximum is 65535");
}

}  // namespace
}  // namespace quorvel::sql::insert_test
