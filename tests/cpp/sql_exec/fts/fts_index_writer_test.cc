// Rows written into tables with full-text and GIN indexes get their posting
// entries through the registered writer.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sql/exec/fts/fts_register.h"
#include "sql/fts/functions.h"
#include "sql/fts/tokenizer.h"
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

// Words enough to pass the last position a TSVECTOR stores: the words past
// it share one saturated position.
std::string saturating_text() {
  std::string text;
  for (int i = 0; i < 8200; ++i) text += "cat and ";
  return text + "tail tails the tail";
}

// The key-ordered writer of index builds stores exactly the entries the
// row-by-row writer stores, whatever the order the rows come in and however
// often its memory bound makes it write out: lexemes that prefix others,
// repeated words, stop words, text that normalises (ligatures, accents, case),
// saturated positions, weights, stripped values, overlong lexemes, NULLs, GIN
// keys.
TEST(FtsIndexWriter, KeyOrderedBuildStoresTheRowByRowEntries) {
  WriterScope scope;
  register_json_support();
  const std::string overlong(1100, 'q');
  const char* texts[] = {"cat cats catalog cat", "ca cat c", "the cats of the catalog", "",
                         "x y z x y z x x x x x x x x x x x",  // x's positions do not fit a posting
                         "The \xEF\xAC\x81sh CAF\xC3\x89 caf\xC3\xA9 Cats running", "a an the of running runs"};
  std::vector<std::pair<ByteBuffer, Value>> text_rows, tsv_rows, json_rows;
  for (std::int64_t id = 40; id >= 1; --id) {  // descending: every lexeme's rows come out of order
    ByteBuffer key;
    encode_key_value(Value::integer(id), key);
    std::string text = texts[id % 7];
    if (id == 7) text += " " + overlong;
    auto tsv = fts::text_to_tsvector(FtsConfig::Simple, text, nullptr);
    ASSERT_TRUE(tsv.has_value());
    tsv_rows.emplace_back(key, *tsv);
    if (id == 11) text = saturating_text();
    text_rows.emplace_back(key, id == 13 ? Value() : Value::text(text));
    auto json = text_to_jsonb(fmt::format(R"({{"id":{},"tags":["a","{}"]}})", id % 3, texts[id % 5]));
    ASSERT_TRUE(json.has_value());
    json_rows.emplace_back(key, *json);
  }
  auto plain = fts::text_to_tsvector(FtsConfig::Simple, "cat dog cat", nullptr);
  ASSERT_TRUE(plain.has_value());
  auto weighted = fts::setweight_all(plain->as_bytes(), 2, nullptr);
  ASSERT_TRUE(weighted.has_value());
  const Value strip_args[] = {*plain};
  auto stripped = fts::eval_strip(strip_args, nullptr);
  ASSERT_TRUE(stripped.has_value());
  for (std::int64_t id : {100, 101}) {
    ByteBuffer key;
    encode_key_value(Value::integer(id), key);
    tsv_rows.emplace_back(key, id == 100 ? *weighted : *stripped);
  }

  struct Case {
    const char* name;
    IndexKind kind;
    std::uint8_t option;
    const std::vector<std::pair<ByteBuffer, Value>>* rows;
  };
  const Case cases[] = {{"text_simple", IndexKind::Fts, 0, &text_rows},
                        {"text_english", IndexKind::Fts, 1, &text_rows},
                        {"tsvector", IndexKind::Fts, 0, &tsv_rows},
                        {"gin", IndexKind::Gin, 0, &json_rows}};
  for (const Case& c : cases) {
    for (std::size_t bound : {std::size_t{64}, SortedPostingWriter::kDefaultGatherBytes}) {
      InsertDb db;
      IndexDef index = btree_index(c.name, {1}, false);
      index.kind = c.kind;
      index.option = c.option;
      ASSERT_TRUE(db.t().create_table("by_row").has_value());
      ASSERT_TRUE(db.t().create_table("sorted").has_value());
      SortedPostingWriter writer(db.t(), index, "sorted", bound);
      for (const auto& [key, value] : *c.rows) {
        ASSERT_SQL_OK(write_inverted_value_entries(db.t(), index, "by_row", key, value));
        ASSERT_SQL_OK(writer.add(key, value));
      }
      if (bound > 64) {
        EXPECT_TRUE(db.entries("sorted").empty()) << "entries are gathered until finish";
      }
      ASSERT_SQL_OK(writer.finish());
      const Entries want = db.entries("by_row");
      EXPECT_GT(want.size(), 20u) << c.name;
      EXPECT_EQ(db.entries("sorted"), want) << c.name << " bound " << bound;
    }
  }
}

// A batch of rows gives the same entries as row by row; of two failing rows
// the first one's error, with nothing written; a set flag stops it.
TEST(FtsIndexWriter, BatchesMatchRowByRowAndReportTheFirstFailure) {
  WriterScope scope;
  IndexDef index = btree_index("body", {1}, false);
  index.kind = IndexKind::Fts;
  index.option = 1;  // english
  std::vector<std::pair<ByteBuffer, Value>> rows;
  for (std::int64_t id = 1; id <= 9000; ++id) {
    ByteBuffer key;
    encode_key_value(Value::integer(id), key);
    rows.emplace_back(key, Value::text(fmt::format("doc {} cats {} running w{}", id, id % 17, id % 101)));
  }
  // Positions too many for a posting's own bytes, in rows of two batches.
  std::string cats;
  for (int i = 0; i < 12; ++i) cats += "cats ";
  rows[77].second = Value::text(cats + std::string(300, 'x'));
  rows[4500].second = Value::text(cats + "dogs " + cats);
  rows[1500].second = Value::text("The \xEF\xAC\x81sh and CAF\xC3\x89 " + std::string(1100, 'q') + " caf\xC3\xA9");
  rows[3000].second = Value::text(saturating_text());
  InsertDb db;
  ASSERT_TRUE(db.t().create_table("by_row").has_value());
  for (const auto& [key, value] : rows) ASSERT_SQL_OK(write_inverted_value_entries(db.t(), index, "by_row", key, value));
  // Also with a bound that makes the writer write out between the batches
  // it merges.
  for (std::size_t bound : {SortedPostingWriter::kDefaultGatherBytes, std::size_t{1} << 16}) {
    const std::string tree = "batch" + std::to_string(bound);
    ASSERT_TRUE(db.t().create_table(tree).has_value());
    SortedPostingWriter writer(db.t(), index, tree, bound);
    ASSERT_SQL_OK(writer.add_rows(rows, nullptr));
    ASSERT_SQL_OK(writer.finish());
    EXPECT_EQ(db.entries(tree), db.entries("by_row")) << bound;
  }
  // Rows added one by one before and after a batch, and a batch too small
  // for the pool, keep their place among the batch's rows.
  for (std::size_t bound : {SortedPostingWriter::kDefaultGatherBytes, std::size_t{1} << 16}) {
    const std::string tree = "mixed" + std::to_string(bound);
    ASSERT_TRUE(db.t().create_table(tree).has_value());
    SortedPostingWriter writer(db.t(), index, tree, bound);
    const std::span<const std::pair<ByteBuffer, Value>> all(rows);
    for (const auto& [key, value] : all.first(100)) ASSERT_SQL_OK(writer.add(key, value));
    ASSERT_SQL_OK(writer.add_rows(all.subspan(100, 8000), nullptr));
    ASSERT_SQL_OK(writer.add_rows(all.subspan(8100, 50), nullptr));
    for (const auto& [key, value] : all.subspan(8150)) ASSERT_SQL_OK(writer.add(key, value));
    ASSERT_SQL_OK(writer.finish());
    EXPECT_EQ(db.entries(tree), db.entries("by_row")) << bound;
  }

  rows[6000].second = Value::real(1.5);
  rows[5000].second = Value::integer(3);
  ASSERT_TRUE(db.t().create_table("failed").has_value());
  SortedPostingWriter failing(db.t(), index, "failed");
  auto r = failing.add_rows(rows, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "unsupported: FTS index requires TEXT or TSVECTOR, got INTEGER");
  EXPECT_TRUE(db.entries("failed").empty());
  rows[4000].second = Value::text("fine words then " + std::string(70000, 'x'));
  auto too_long = SortedPostingWriter(db.t(), index, "failed").add_rows(rows, nullptr);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().text(), "invalid value: FTS lexeme is 70000 bytes; the maximum is 65535");
  EXPECT_TRUE(db.entries("failed").empty());

  core::CancelToken cancel;
  cancel.cancel();
  auto c = SortedPostingWriter(db.t(), index, "failed").add_rows(rows, &cancel);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().is_interrupted());
}

}  // namespace
}  // namespace quorvel::sql::insert_test
