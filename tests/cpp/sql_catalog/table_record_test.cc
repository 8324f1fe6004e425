// Table records: round trips of every field, the fourteen record versions
// from hand-built bytes, the reader's error texts, and damaged records that
// must fail without touching memory they do not own.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "catalog_fixture.h"
#include "sql/catalog/stored_expr.h"

namespace quorvel::sql::catalog_test {
namespace {

// Quotes text that is present, so an empty string prints as '' and stays distinct from an absent
// one, which prints as a bare dash.
std::string opt(const std::optional<std::string>& s) { return s ? "'" + *s + "'" : "-"; }

// Every declared field of a table, for whole-definition comparisons.
std::string describe(const TableSchema& t) {
  // The result is compared as one string, so a mismatch shows both definitions in full. Parsed
  // expression pointers and column qualifiers are not rendered: the factory test checks the
  // pointers, and the qualifier test has its own name_fields.
  std::string out = fmt::format("{} strict={} pk=[{}] dropped=[{}]\n", t.name(), t.strict(),
                                fmt::join(t.primary_key(), ","), fmt::join(t.dropped_physical_positions(), ","));
  for (const ColumnSpec& c : t.columns()) {
    // Enums are printed as their integer codes, so the text expected in DocumentedExampleBytes
    // (gen=0, coll=0) depends on the numeric values of GeneratedKind and Collation.
    out += fmt::format("  col {} {} pos={} null={} def={} chk={} chkname={} gen={}:{} coll={}\n", c.name,
                       c.data_type.to_string(), c.position, c.nullable, opt(c.default_sql), opt(c.check_sql),
                       opt(c.check_name), static_cast<int>(c.generated_kind), opt(c.generated_sql),
                       static_cast<int>(c.key_collation));
  }
  for (const IndexDef& ix : t.indexes()) {
    out += fmt::format("  idx {} unique={} pred={} kind={}/{} ann=[{}] parts:", ix.name, ix.unique,
                       opt(ix.predicate_sql), static_cast<int>(ix.kind), ix.option, fmt::join(ix.ann_filter_cols, ","));
    for (const IndexKeyPart& k : ix.key_parts) {
      // An expression part is identified by its SQL text alone; its column and collation are not
      // shown.
      out += k.is_expression() ? fmt::format(" expr({})", k.sql)
                               : fmt::format(" col{}/{}", k.column, static_cast<int>(k.collation));
    }
    out += "\n";
  }
  for (const TableCheckConstraint& c : t.check_constraints()) out += fmt::format("  check {} {}\n", opt(c.name), c.sql);
  for (const ForeignKeySchema& fk : t.foreign_keys()) {
    out += fmt::format("  fk {} [{}] -> {}({}) def={}/{} del={} upd={}\n", opt(fk.name), fmt::join(fk.columns, ","),
                       fk.foreign_table, fmt::join(fk.referred_columns, ","), fk.deferrable, fk.initially_deferred,
                       static_cast<int>(fk.on_delete), static_cast<int>(fk.on_update));
  }
  return out;
}

// A stand-in for the expression layer: remembers the text it was built from.
struct TextExpr : SchemaExpr {
  // Holds the variant index of the parsed node as decimal text. The tests here only ask whether an
  // expression object exists, so the overrides below return empty defaults.
  std::string kind;
  bool contains_bound_column() const override { return false; }
  void collect_column_refs(std::vector<ColumnRef>&) const override {}
  ArithmeticShape arithmetic_shape() const override { return {}; }
  SqlResult<Value> eval(const EvalContext&) const override { return Value(); }
};
// Receives the already parsed expression, so a stored text that does not parse is a matter for the
// reader, not for this function.
SqlResult<SchemaExprPtr> text_expr_factory(Expr&& e) {
  auto p = std::make_shared<TextExpr>();
  p->kind = std::to_string(e.node.index());
  return SchemaExprPtr(p);
}

// The richest definition in these tests, shared by the round trip, the factory test and the damage
// sweep. A field left at its default here is not really exercised by them, so a new record field
// should get a value other than its default.
TableSchema full_table() {
  TableSchema::Parts p;
  p.name = "Orders";
  ColumnSpec id = column("id", DataType(ValueKind::Integer), 0);
  id.nullable = false;
  id.check_sql = "id > 0";
  id.check_name = "positive";
  ColumnSpec name = column("name", DataType(ValueKind::Text), 1);
  name.key_collation = Collation::NoCase;
  name.default_sql = "'anon'";
  // Together with id, which has a named CHECK and no DEFAULT, this covers a column carrying both a
  // DEFAULT and an unnamed CHECK.
  name.check_sql = "length(name) < 100";  // no constraint name
  ColumnSpec emb = column("emb", DataType::vector(3), 2);
  ColumnSpec total = column("total", DataType(ValueKind::Real), 3);
  total.generated_kind = GeneratedKind::Stored;
  total.generated_sql = "id * 2.5";
  ColumnSpec v = column("v", DataType(ValueKind::Interval), 4);
  // One stored and one virtual generated column, so both kinds pass through the record; this one
  // is also what makes has_virtual_columns() true after decoding.
  v.generated_kind = GeneratedKind::Virtual;
  v.generated_sql = "total + 1";
  v.key_collation = Collation::IntervalLength;
  p.columns = {id, name, emb, total, v};
  p.primary_key = {0};

  IndexDef by_name;
  by_name.name = "by_name";
  by_name.unique = true;
  // A column part beside an expression part in one index. The expression is given as text with a
  // null pointer, since the text is what the record carries.
  by_name.key_parts = {IndexKeyPart::column_part(1, Collation::NoCase),
                       IndexKeyPart::expression_part(nullptr, "lower(name)")};
  by_name.predicate_sql = "id > 10";
  IndexDef gin;
  gin.name = "g";
  gin.kind = IndexKind::Gin;
  // The meaning of option depends on the index kind: an operator class for GIN, a configuration
  // number for FTS, a metric for ANN. That is why each of the three kinds gets its own index here.
  gin.option = static_cast<std::uint8_t>(GinOpclass::JsonbPathOps);
  gin.key_parts = {IndexKeyPart::column_part(1)};
  IndexDef fts;
  fts.name = "f";
  fts.kind = IndexKind::Fts;
  fts.option = 1;
  fts.key_parts = {IndexKeyPart::column_part(1)};
  IndexDef ann;
  ann.name = "a";
  ann.kind = IndexKind::Ann;
  ann.option = static_cast<std::uint8_t>(AnnMetric::Cosine);
  ann.key_parts = {IndexKeyPart::column_part(2)};
  // Filter columns are kept apart from the key parts: the index key is column 2, while columns 0
  // and 1 are listed only here.
  ann.ann_filter_cols = {0, 1};
  p.indexes = {by_name, gin, fts, ann};

  p.check_constraints = {TableCheckConstraint{nullptr, "id <> 7", "not_seven"},
                         TableCheckConstraint{nullptr, "total >= 0", std::nullopt}};
  ForeignKeySchema fk;
  fk.columns = {1};
  fk.foreign_table = "Customers";
  fk.referred_columns = {"Name"};
  fk.name = "fk_customer";
  fk.deferrable = true;
  fk.initially_deferred = true;
  fk.on_delete = FkAction::Cascade;
  fk.on_update = FkAction::SetDefault;
  ForeignKeySchema fk2;
  fk2.columns = {0};
  fk2.foreign_table = "t";
  fk2.referred_columns = {"x"};
  // The second foreign key has no name, is not deferrable and leaves on_update at its default, so
  // the list mixes full and sparse entries.
  fk2.on_delete = FkAction::SetNull;
  p.foreign_keys = {fk, fk2};
  // Two entries, where legacy_record() has one, so the list is also tested beyond a single
  // element.
  p.dropped_physical_positions = {1, 5};
  p.strict = true;
  auto t = TableSchema::create(std::move(p));
  EXPECT_TRUE(t) << t.error().text();
  return std::move(*t);
}

TEST(TableRecord, EveryFieldRoundTrips) {
  const TableSchema t = full_table();
  auto bytes = encode_table_schema(t);
  ASSERT_OK(bytes);
  auto back = decode_table_schema(*bytes);
  ASSERT_OK(back);
  EXPECT_EQ(describe(*back), describe(t));
  // The physical mapping is not stored as such in describe()'s text, so it is compared separately.
  EXPECT_EQ(back->physical_to_column(), t.physical_to_column());
  EXPECT_TRUE(back->has_virtual_columns());
  // Written again, the decoded definition gives the same bytes.
  auto again = encode_table_schema(*back);
  // Equal bytes also cover whatever describe() leaves out, and show that decoding does not change
  // a definition in a way the writer would record differently.
  ASSERT_OK(again);
  EXPECT_EQ(*again, *bytes);
}

// A materialized view's columns keep their two fields: a name shown after a
// qualifier (`t0.a`) beside a name given whole that holds the same text
// ("t0.a") and one whose split is not known. An earlier build's record (the
// same bytes without the trailing qualifier sizes) leaves its dotted names
// to the catalog load.
TEST(TableRecord, ColumnQualifiersAreRecordedApartFromTheirNames) {
  // Renders the parts of a column name as [qualifier|name|role|split unknown], which keeps a
  // qualifier "t0" with name "a" distinguishable from a single name "t0.a".
  auto name_fields = [](const TableSchema& t) {
    std::string out;
    for (const ColumnSpec& c : t.columns()) {
      out += fmt::format("[{}|{}|{}|{}]", c.qualifier, c.name, static_cast<int>(c.qualifier_role),
                         c.name_split_unknown);
    }
    return out;
  };
  TableSchema::Parts p;
  p.name = "m";
  p.columns.push_back(column("id", DataType(ValueKind::Integer), 0));
  ColumnSpec shown = column("a", DataType(ValueKind::Integer), 1);
  shown.qualifier = "t0";
  shown.qualifier_role = QualifierRole::Shown;
  p.columns.push_back(std::move(shown));
  p.columns.push_back(column("t0.a", DataType(ValueKind::Integer), 2));
  ColumnSpec unknown = column("u.x", DataType(ValueKind::Text), 3);
  // Marks a dotted name for which nobody can say whether "u" is a qualifier. In the record it
  // becomes the size 0xFFFF checked below.
  unknown.name_split_unknown = true;
  p.columns.push_back(std::move(unknown));
  auto t = TableSchema::create(std::move(p));
  ASSERT_OK(t);
  auto bytes = encode_table_schema(*t);
  ASSERT_OK(bytes);
  auto back = decode_table_schema(*bytes);
  ASSERT_OK(back);
  EXPECT_EQ(name_fields(*back), "[|id|0|false][t0|a|2|false][|t0.a|0|false][|u.x|0|true]");
  // The fallback 99 is no valid position, so a failed lookup shows up as a plain mismatch instead
  // of reading a value that is not there.
  EXPECT_EQ(back->column_map().resolve("a").value_or(99), 1u);
  // The shown t0.a and the column named "t0.a" both answer to "t0.a".
  ASSERT_FALSE(back->column_map().resolve("t0.a").has_value());
  EXPECT_EQ(back->column_map().resolve("t0.a").error().kind(), SqlError::Kind::AmbiguousColumn);
  // DDL names a stored column by the text it is shown as (an index of a
  // matview's `t1.id` must not land on its `t0.id`).
  EXPECT_EQ(back->find_column("T0.A"), std::optional<std::size_t>(1));
  // The bare name "a" finds nothing because column 1 is shown as "t0.a". This differs from
  // column_map().resolve("a") above, which does accept the unqualified name.
  EXPECT_EQ(back->find_column("a"), std::nullopt);
  EXPECT_EQ(back->find_column("u.x"), std::optional<std::size_t>(3));

  // The sizes are the record's last bytes: a count, then (position, size).
  const std::vector<std::uint8_t> sizes = {2, 0, 1, 0, 2, 0, 3, 0, 0xFF, 0xFF};
  // Read as little-endian 16-bit numbers, the tail is 2 entries: position 1 with size 2, the
  // length of "t0", and position 3 with size 0xFFFF, split unknown. Columns 0 and 2 have no entry,
  // which is how "t0.a" at position 2 reads back as a name given whole.
  ASSERT_GT(bytes->size(), sizes.size());
  const std::vector<std::uint8_t> tail(bytes->end() - static_cast<std::ptrdiff_t>(sizes.size()), bytes->end());
  EXPECT_EQ(tail, sizes);
  const std::vector<std::uint8_t> older(bytes->begin(), bytes->end() - static_cast<std::ptrdiff_t>(sizes.size()));
  auto old = decode_table_schema(older);
  ASSERT_OK(old);
  // Without the sizes, columns 1 and 2 become indistinguishable, because the record stores the
  // shown column's name joined as "t0.a". Dotted names get role 3 instead of a guess, and "id",
  // having no dot, keeps role 0.
  EXPECT_EQ(name_fields(*old), "[|id|0|false][|t0.a|3|false][|t0.a|3|false][|u.x|3|false]");
}

TEST(TableRecord, StoredTextsAreParsedThroughTheRegisteredFactory) {
  auto bytes = encode_table_schema(full_table());
  ASSERT_OK(bytes);
  {
    // Relies on no factory being registered at this point, which is why a test that registers one
    // has to clear it again.
    auto plain = decode_table_schema(*bytes);
    ASSERT_OK(plain);
    EXPECT_EQ(plain->columns()[1].default_expr, nullptr);  // no expression layer: text only
  }
  register_schema_expr_factory(&text_expr_factory);
  auto back = decode_table_schema(*bytes);
  // Cleared before the assertion on the result, because a failing ASSERT leaves the test at once
  // and the factory would stay registered for the tests that run after it.
  register_schema_expr_factory(nullptr);
  ASSERT_OK(back);
  const auto& cols = back->columns();
  EXPECT_NE(cols[1].default_expr, nullptr);
  EXPECT_NE(cols[0].check_expr, nullptr);
  EXPECT_NE(cols[3].generated_expr, nullptr);
  EXPECT_NE(back->indexes()[0].predicate_expr, nullptr);
  // Key part 1 is lower(name); part 0 is a plain column and has no expression to build.
  EXPECT_NE(back->indexes()[0].key_parts[1].expr, nullptr);
  EXPECT_NE(back->check_constraints()[1].expr, nullptr);
}

TEST(TableRecord, DocumentedExampleBytes) {
  // Counted out: version 1, table name 3, column count 2, column 8 (name 4, type 1, nullable 1,
  // position 2), primary key 4, index count 2, column flags 1, checks 2, foreign keys 2, dropped
  // slots 2, generated kind 1, collation 1, strict 1, which makes 30. The sections kept per index
  // take no bytes, as there is no index.
  const Bytes rec = Bytes()
                        .u8(14)
                        .s16("t")
                        .u16(1)
                        .s16("id")
                        .u8(4)
                        .u8(0)
                        .u16(0)
                        .u16(1)
                        .u16(0)
                        .u16(0)
                        .u8(0)
                        .u16(0)
                        .u16(0)
                        .u16(0)
                        .u8(0)
                        .u8(0)
                        .u8(0);
  ASSERT_EQ(rec.b.size(), 30u);
  auto t = decode_table_schema(rec.span());
  ASSERT_OK(t);
  EXPECT_EQ(describe(*t), "t strict=false pk=[0] dropped=[]\n  col id INTEGER pos=0 null=false def=- chk=- chkname=- gen=0:- coll=0\n");
  auto enc = encode_table_schema(*t);
  ASSERT_OK(enc);
  // The size also shows that the writer adds no list of qualifier sizes when no column needs one.
  EXPECT_EQ(enc->size(), 30u);
  EXPECT_EQ(*enc, rec.b);
}

// A table record of version v as an older writer laid it out: columns id
// INTEGER NOT NULL, name TEXT, v VECTOR(4); primary key id; from version 2
// index ix on name, from version 12 also index ex over an expression.
std::vector<std::uint8_t> legacy_record(int v) {
  // Sections are appended in the order they have in the record, which is not the order of their
  // versions: the deferrability byte of version 11 stands before the collations of version 7. A
  // new section must go at its place in the layout, not at the end.
  Bytes b;
  b.u8(static_cast<std::uint8_t>(v)).s16("t").u16(3);
  b.s16("id").u8(4).u8(0).u16(0);
  b.s16("name").u8(2).u8(1).u16(1);
  // The vector type tag is followed by its dimension, 4, before the nullable flag, so this column
  // takes two bytes more than one of a plain type with the same name.
  b.s16("v").u8(15).u16(4).u8(1).u16(2);
  b.u16(1).u16(0);  // primary key
  // The expression index waits for version 12 because its text is stored in a section that earlier
  // versions do not have. The per-index sections below must write one entry for each index, hence
  // the repeated nidx checks.
  const int nidx = v >= 12 ? 2 : 1;
  if (v >= 2) {
    b.u16(static_cast<std::uint16_t>(nidx));
    b.s16("ix").u16(1).u16(1).u8(1);
    // Column number 0xFFFF marks an expression key part; the text follows much later, in the
    // version 12 section.
    if (nidx == 2) b.s16("ex").u16(1).u16(0xFFFF).u8(0);
  }
  if (v >= 3) {
    // The flag byte tells which texts follow: 1 for a DEFAULT, 2 for a CHECK with its name, 0 for
    // none.
    b.u8(2).s16("id > 0").s16("pos");  // id: CHECK named pos
    b.u8(1).s16("'x'");                // name: DEFAULT 'x'
    b.u8(0);                           // v
    b.u16(1).s16("").s16("name <> ''");
    b.u16(1).s16("fk1").u16(1).u16(1).s16("other").u16(1).s16("n");
  }
  if (v >= 4) b.u16(1).u16(1);  // dropped slot 1
  // One kind per column; only the virtual column v is followed by a text. Texts from here on have
  // a 32-bit length, while those of version 3 have a 16-bit one.
  if (v >= 5) b.u8(0).u8(0).u8(2).s32("id * 2");
  if (v >= 6) {
    b.u8(1).s32("id > 5");
    if (nidx == 2) b.u8(0);
    b.u8(2).u8(3);  // on_delete Cascade, on_update SetNull
  }
  // The value 3 sets both deferrable and initially deferred for the one foreign key.
  if (v >= 11) b.u8(3);
  if (v >= 7) {
    b.u8(0).u8(1).u8(0);
    // For each index a count of codes, then the codes themselves: ix gets 2, which is Rtrim, on
    // its single part.
    b.u16(1).u8(2);
    if (nidx == 2) b.u16(1).u8(0);
  }
  if (v >= 9) {
    b.u8(0);
    if (nidx == 2) b.u8(0);
  }
  if (v >= 10) b.u8(1);  // strict; optional before 14, left out of 7 to 9
  if (v >= 12) {
    b.u16(0);
    // One entry for index ex: key part 0, then its text. The zero before it says that ix has no
    // expression parts.
    b.u16(1).u16(0).s32("lower(name)");
  }
  if (v >= 14) {
    b.u16(0);
    b.u16(1).u16(2);
  }
  return b.b;
}

TEST(TableRecord, EveryLegacyVersionReads) {
  // Each expectation below is tied to the version that introduced the field, so older records are
  // also checked for the default that stands in for a missing section. Version 2, for example, has
  // an index but no predicate, and its collation reads as Binary.
  for (int v = 1; v <= 14; ++v) {
    SCOPED_TRACE(fmt::format("version {}", v));
    auto t = decode_table_schema(legacy_record(v));
    ASSERT_OK(t);
    const auto& c = t->columns();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[2].data_type, DataType::vector(4));
    EXPECT_FALSE(c[0].nullable);
    EXPECT_EQ(t->indexes().size(), v >= 12 ? 2u : v >= 2 ? 1u : 0u);
    EXPECT_EQ(c[1].default_sql.has_value(), v >= 3);
    EXPECT_EQ(c[0].check_name, v >= 3 ? std::optional<std::string>("pos") : std::nullopt);
    EXPECT_EQ(t->check_constraints().size(), v >= 3 ? 1u : 0u);
    if (v >= 3) {
      EXPECT_FALSE(t->check_constraints()[0].name);  // empty name reads as absent
    }
    EXPECT_EQ(t->foreign_keys().size(), v >= 3 ? 1u : 0u);
    EXPECT_EQ(t->dropped_physical_positions().size(), v >= 4 ? 1u : 0u);
    EXPECT_EQ(c[2].generated_kind, v >= 5 ? GeneratedKind::Virtual : GeneratedKind::None);
    if (v >= 2) {
      const IndexDef& ix = t->indexes()[0];
      EXPECT_TRUE(ix.unique);
      EXPECT_EQ(ix.predicate_sql.has_value(), v >= 6);
      EXPECT_EQ(ix.key_parts[0].collation, v >= 7 ? Collation::Rtrim : Collation::Binary);
      EXPECT_EQ(ix.kind, IndexKind::BTree);
    }
    if (v >= 3) {
      const ForeignKeySchema& fk = t->foreign_keys()[0];
      EXPECT_EQ(fk.on_delete, v >= 6 ? FkAction::Cascade : FkAction::NoAction);
      EXPECT_EQ(fk.on_update, v >= 6 ? FkAction::SetNull : FkAction::NoAction);
      // The two flags are joined because the version 11 byte sets both; before that version both
      // conditions cannot hold together.
      EXPECT_EQ(fk.deferrable && fk.initially_deferred, v >= 11);
    }
    EXPECT_EQ(c[1].key_collation, v >= 7 ? Collation::NoCase : Collation::Binary);
    EXPECT_EQ(t->strict(), v >= 10);
    if (v >= 12) {
      const IndexDef& ex = t->indexes()[1];
      ASSERT_TRUE(ex.key_parts[0].is_expression());
      EXPECT_EQ(ex.key_parts[0].sql, "lower(name)");
      // The list belongs to a B-tree index here, and the reader keeps it all the same, without
      // tying it to the ANN kind.
      EXPECT_EQ(ex.ann_filter_cols, v >= 14 ? std::vector<std::uint16_t>{2} : std::vector<std::uint16_t>{});
    }
  }
}

TEST(TableRecord, VersionBoundaries) {
  // Version 13 may end right after the index kinds; marked 14, the same bytes are short.
  Bytes v13;
  // With no indexes the record ends right after the column's generated kind and collation; the
  // strict byte is the first thing missing.
  v13.u8(13).s16("t").u16(1).s16("id").u8(4).u8(0).u16(0).u16(1).u16(0).u16(0);
  v13.u8(0).u16(0).u16(0).u16(0).u8(0).u8(0);
  auto t = decode_table_schema(v13.span());
  ASSERT_OK(t);
  EXPECT_FALSE(t->strict());
  // The version is the first byte, so this changes only which fields the reader demands. From
  // version 14 on the strict byte is required.
  v13.b[0] = 14;
  EXPECT_EQ(decode_table_schema(v13.span()).error().text(), "invalid value: truncated schema metadata");

  // Bytes after the last field are ignored.
  auto rec = legacy_record(14);
  // The extra bytes land where a list of qualifier sizes could stand, and the record must still
  // decode.
  rec.insert(rec.end(), {1, 2, 3});
  EXPECT_TRUE(decode_table_schema(rec));

  // A predicate flag other than 1 means no predicate; an expression-key entry
  // past the key parts is parsed and dropped; extra collation codes are read.
  Bytes b;
  b.u8(12).s16("t").u16(2).s16("id").u8(4).u8(0).u16(0).s16("a").u8(2).u8(1).u16(1).u16(1).u16(0);
  b.u16(1).s16("ix").u16(1).u16(1).u8(0);  // one index on a
  b.u8(0).u8(0).u16(0).u16(0);             // no defaults, checks, foreign keys
  b.u16(0);                                 // no dropped slots
  b.u8(0).u8(0);                            // not generated
  b.u8(2);                                  // predicate flag 2
  b.u8(0).u8(1);                            // collations
  b.u16(3).u8(1).u8(2).u8(3);               // three codes for one part
  b.u8(0);                                  // BTree
  b.u8(0);                                  // strict
  b.u16(1).u16(5).s32("a || 'x'");          // position 5: ignored
  auto t12 = decode_table_schema(b.span());
  ASSERT_OK(t12);
  const IndexDef& ix = t12->indexes()[0];
  EXPECT_FALSE(ix.predicate_sql);
  EXPECT_FALSE(ix.key_parts[0].is_expression());
  // The first of the three codes, 1 for NoCase, goes to the only key part; 2 and 3 have no part to
  // go to.
  EXPECT_EQ(ix.key_parts[0].collation, Collation::NoCase);

  // Names with invalid UTF-8 read with U+FFFD.
  Bytes bad;
  // Lengths count bytes, not characters: the table name is the 3 bytes t, 0xFF, u. In the column
  // name 0xC3 starts a sequence that "(" cannot continue, so only the 0xC3 is replaced and the "("
  // survives, as the expectations show.
  bad.u8(1).u16(3).raw("t\xFF").raw("u").u16(1).u16(2).raw("\xC3(").u8(4).u8(1).u16(0).u16(0);
  auto u = decode_table_schema(bad.span());
  ASSERT_OK(u);
  EXPECT_EQ(u->name(), "t\xEF\xBF\xBDu");
  EXPECT_EQ(u->columns()[0].name, "\xEF\xBF\xBD(");
}

TEST(TableRecord, ReaderErrors) {
  // Stops just before the data type of the only column, so a case can go on with a bad type tag or
  // too few bytes.
  auto head = [](int v) {
    Bytes b;
    b.u8(static_cast<std::uint8_t>(v)).s16("t").u16(1).s16("id");
    return b;
  };
  // Version 14 record of one INTEGER column "id" (primary key) and one index
  // "ix" on it, cut where the index kind begins.
  auto upto_kind = [] {
    Bytes b;
    b.u8(14).s16("t").u16(1).s16("id").u8(4).u8(0).u16(0).u16(1).u16(0);
    b.u16(1).s16("ix").u16(1).u16(0).u8(0);
    b.u8(0).u16(0).u16(0).u16(0).u8(0);  // sections 6 to 10
    b.u8(0);                              // section 11
    // One collation for the column, then one code for the single part of ix. The next byte a case
    // appends is therefore the index kind, followed by its option if it has one, the strict byte,
    // the expression keys and the ANN filter columns.
    b.u8(0).u16(1).u8(0);                       // sections 14, 15
    return b;
  };
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  // Each record is sound up to the point its name describes, so the error comes from that field
  // and not from an earlier one. "short expression key", for instance, gives an entry for part 0
  // but only two of the four length bytes, and "short ANN list" announces 2 columns and holds one.
  std::vector<Case> cases = {
      {"empty", {}, "invalid schema version"},
      {"version 0", {0, 0, 0, 0}, "invalid schema version"},
      {"version 15", {15, 0, 0, 0}, "invalid schema version"},
      {"two bytes", {14, 0}, "truncated schema metadata"},
      {"type 16", head(1).u8(16).u8(0).u16(0).u16(0).b, "unknown data type tag"},
      {"no room for nullable and position", head(1).u8(4).u8(0).u8(0).b, "truncated schema metadata"},
      {"generation 3",
       Bytes().u8(5).s16("t").u16(1).s16("a").u8(4).u8(1).u16(0).u16(0).u16(0).u8(0).u16(0).u16(0).u16(0).u8(3).s32("1").b,
       "unknown GENERATED kind tag"},
      {"collation 4", Bytes().u8(7).s16("t").u16(1).s16("a").u8(4).u8(1).u16(0).u16(0).u16(0).u8(0).u16(0).u16(0).u16(0).u8(0).u8(4).b,
       "unknown collation tag"},
      {"kind 4", upto_kind().u8(4).b, "unknown IndexKind tag"},
      {"gin at end", upto_kind().u8(1).b, "GIN index missing opclass tag"},
      {"fts at end", upto_kind().u8(2).b, "FTS index missing config_id"},
      {"ann at end", upto_kind().u8(3).b, "ANN index missing metric tag"},
      {"gin opclass 2", upto_kind().u8(1).u8(2).b, "unknown GIN opclass tag"},
      {"ann metric 3", upto_kind().u8(3).u8(3).b, "unknown ANN metric tag"},
      {"short expression key", upto_kind().u8(0).u8(0).u16(1).u16(0).u16(0).b, "truncated index expression key"},
      {"short expression text", upto_kind().u8(0).u8(0).u16(1).u16(0).u32(9).raw("ab").b,
       "truncated expression-key SQL"},
      {"short ANN list", upto_kind().u8(0).u8(0).u16(0).u16(2).u16(0).b, "truncated ANN filter columns"},
      {"bad CHECK",
       Bytes().u8(3).s16("t").u16(1).s16("a").u8(4).u8(1).u16(0).u16(0).u16(0).u8(2).s16("a >").s16("").u16(0).u16(0).b,
       "cannot parse CHECK expression: a >"},
      {"bad table CHECK",
       Bytes().u8(3).s16("t").u16(1).s16("a").u8(4).u8(1).u16(0).u16(0).u16(0).u8(0).u16(1).s16("").s16("(((").u16(0).b,
       "cannot parse CHECK expression: ((("},
      {"bad DEFAULT",
       Bytes().u8(3).s16("t").u16(1).s16("a").u8(4).u8(1).u16(0).u16(0).u16(0).u8(1).s16("1 +").u16(0).u16(0).b,
       "cannot parse DEFAULT expression: 1 +"},
  };
  // The assertion comes before the error is read, since error() is only meaningful on a failed
  // result. Expected texts leave out the common "invalid value: " prefix.
  for (const Case& c : cases) {
    auto t = decode_table_schema(c.bytes);
    ASSERT_FALSE(t) << c.name;
    EXPECT_EQ(t.error().text(), "invalid value: " + c.error) << c.name;
  }
}

TEST(TableRecord, DamagedRecordsFailNamingTheTable) {
  auto one_column = [](std::uint16_t pk, std::uint16_t position) {
    // The column's position precedes the primary key in the record, so the bytes take the two
    // parameters in the opposite order. These records parse completely; what fails is the
    // consistency of the numbers in them.
    return Bytes().u8(1).s16("t").u16(1).s16("a").u8(4).u8(0).u16(position).u16(1).u16(pk).b;
  };
  auto pk = decode_table_schema(one_column(3, 0));
  ASSERT_FALSE(pk);
  EXPECT_EQ(pk.error().text(), "invalid value: corrupt schema of table 't': the primary key refers to column 3 of 1");
  auto pos = decode_table_schema(one_column(0, 9));
  ASSERT_FALSE(pos);
  EXPECT_EQ(pos.error().text(), "invalid value: corrupt schema of table 't': column 'a' has position 9 of 1");
  // An index on a column that does not exist, and an expression marker
  // without its expression.
  auto idx = [](std::uint16_t col) {
    return Bytes().u8(2).s16("t").u16(1).s16("a").u8(4).u8(0).u16(0).u16(1).u16(0).u16(1).s16("ix").u16(1).u16(col).u8(0).b;
  };
  EXPECT_EQ(decode_table_schema(idx(1)).error().text(),
            "invalid value: corrupt schema of table 't': index 'ix' refers to column 1 of 1");
  // A version 2 record has no section for expression texts, so the marker can never be completed.
  EXPECT_EQ(decode_table_schema(idx(0xFFFF)).error().text(),
            "invalid value: corrupt schema of table 't': index 'ix' has an expression key part without its expression");
  auto fk = Bytes().u8(3).s16("t").u16(1).s16("a").u8(4).u8(0).u16(0).u16(1).u16(0).u16(0).u8(0).u16(0);
  // The foreign key section ends the record; in version 3 neither actions nor deferrability
  // follow.
  fk.u16(1).s16("f").u16(1).u16(4).s16("p").u16(1).s16("x");
  EXPECT_EQ(decode_table_schema(fk.span()).error().text(),
            "invalid value: corrupt schema of table 't': foreign key 'f' refers to column 4 of 1");

  // Every prefix and every single-byte change of a full record decodes or
  // fails cleanly.
  auto full = encode_table_schema(full_table());
  ASSERT_OK(full);
  // The full length is left out on purpose. That no shorter prefix decodes depends on full_table()
  // having no qualified or unknown-split column names: their sizes form an optional tail, and a
  // record cut right before it still reads.
  for (std::size_t n = 0; n < full->size(); ++n) {
    EXPECT_FALSE(decode_table_schema(std::span<const std::uint8_t>(full->data(), n))) << n;
  }
  for (std::size_t i = 0; i < full->size(); ++i) {
    // No outcome is expected, since some changes leave a valid record, or even the same byte. What
    // counts is that the reader returns in every case.
    for (std::uint8_t x : {0x00, 0x01, 0x7F, 0xFF}) {
      std::vector<std::uint8_t> bent = *full;
      bent[i] = x;
      auto t = decode_table_schema(bent);
      // Encoding walks through the decoded fields again, so a definition with bad contents would
      // show itself here. The result is dropped because an error is acceptable too.
      if (t) (void)encode_table_schema(*t);
    }
  }
}

TEST(TableRecord, WriterLimits) {
  TableSchema::Parts p;
  p.name = "t";
  // One byte more than a 16-bit length can express. Creating the schema succeeds; the limit
  // belongs to the record format, and the writer reports it instead of cutting the length down to
  // 0.
  p.columns = {column(std::string(65536, 'c'), DataType(ValueKind::Integer), 0)};
  auto t = TableSchema::create(p);
  ASSERT_OK(t);
  EXPECT_EQ(encode_table_schema(*t).error().text(),
            "invalid value: schema metadata field exceeds 65535 bytes or entries");
  ByteBuffer out;
  EXPECT_TRUE(write_catalog_text("abc", out));
  // Catalog texts carry a 32-bit little-endian length, here 3, so the 65535 limit of the 16-bit
  // fields does not come from this helper.
  EXPECT_EQ(out, (ByteBuffer{3, 0, 0, 0, 'a', 'b', 'c'}));
}

}  // namespace
}  // namespace quorvel::sql::catalog_test
