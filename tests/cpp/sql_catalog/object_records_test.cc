// View, trigger and materialized-view records, table layout, and stored
// expression parsing.
#include <gtest/gtest.h>

#include "catalog_fixture.h"
#include "sql/catalog/stored_expr.h"
#include "sql/parser/parse.h"

namespace quorvel::sql::catalog_test {
namespace {

// A record an earlier build wrote ends before the last byte this build
// writes. Its text is read as written (a quoted dotted alias stays one
// name, whoever wrote it); an earlier view is told apart, as that build
// named its rows, and written back as it was read.
TEST(ObjectRecords, EarlierBuildsRecordsKeepTheirTextAndTheirRows) {
  // Both texts hold a quoted alias with a dot in it; the second also has an item list ending in
  // `*`. Each must come back character for character.
  for (const std::string sql : {R"(SELECT t.z AS "t.a" FROM t)", R"(SELECT l.id AS "l.a", * FROM l)"}) {
    SCOPED_TRACE(sql);
    auto bytes = encode_view_record(ViewDef{"v", sql, {}});
    ASSERT_OK(bytes);
    auto ours = decode_view_record(*bytes);
    ASSERT_OK(ours);
    EXPECT_EQ(ours->sql, sql);
    EXPECT_FALSE(ours->earlier_rows);
    // Removing the final byte is all it takes to make the record look like an earlier build's: the
    // decode still succeeds, and earlier_rows turns true.
    bytes->pop_back();
    auto earlier = decode_view_record(*bytes);
    ASSERT_OK(earlier);
    EXPECT_EQ(earlier->sql, sql);
    EXPECT_TRUE(earlier->earlier_rows);
    // earlier_rows has to survive the round trip: the encoder leaves the last byte off again, so
    // the result equals the shortened bytes. Were it added, an earlier view would be read as a
    // current one after its first rewrite.
    auto again = encode_view_record(*earlier);
    ASSERT_OK(again);
    EXPECT_EQ(*again, *bytes);
    auto m = encode_matview_record(MatviewDef{"m", sql, "m", 1, true});
    ASSERT_OK(m);
    // A materialized view's record also tolerates the missing last byte and still yields its query
    // text.
    m->pop_back();
    EXPECT_EQ(decode_matview_record(*m)->select_sql, sql);
  }
}

TEST(ObjectRecords, RoundTrip) {
  ViewDef v{"recent", "SELECT id FROM t WHERE id > 3", {"a", "b"}};
  auto vb = encode_view_record(v);
  ASSERT_OK(vb);
  auto vr = decode_view_record(*vb);
  ASSERT_OK(vr);
  EXPECT_EQ(vr->name, v.name);
  EXPECT_EQ(vr->sql, v.sql);
  EXPECT_EQ(vr->column_aliases, v.column_aliases);

  TriggerDef t = trigger("Audit", "Orders");
  // Update appears twice, once with a column list and once without, so the comparison below fails
  // if the list is dropped, if the two are merged or if the order changes.
  t.events = {TriggerEvent::insert(), TriggerEvent::update({"a", "b"}), TriggerEvent::remove(), TriggerEvent::update()};
  t.when_sql = "NEW.a > 1";
  // Only one of the two aliases is set, so a reader that mixed them up or filled in the absent one
  // would fail.
  t.referencing = TriggerReferencing{"new_rows", std::nullopt};
  // The value does not fit in 32 bits, so a timestamp narrowed on writing or reading would not
  // match.
  t.created_at_micros = 1'700'000'000'123'456;
  t.granularity = TriggerGranularity::ForEachStatement;
  t.enabled = false;
  t.timing = TriggerTiming::InsteadOf;
  auto tb = encode_trigger_record(t);
  ASSERT_OK(tb);
  auto tr = decode_trigger_record(*tb);
  ASSERT_OK(tr);
  EXPECT_EQ(tr->name, "Audit");
  EXPECT_EQ(tr->table, "Orders");
  EXPECT_EQ(tr->events, t.events);
  EXPECT_EQ(tr->when_sql, t.when_sql);
  EXPECT_EQ(tr->referencing, t.referencing);
  EXPECT_EQ(tr->body_sql, t.body_sql);
  EXPECT_EQ(tr->created_at_micros, t.created_at_micros);
  EXPECT_EQ(tr->granularity, t.granularity);
  EXPECT_EQ(tr->enabled, false);
  EXPECT_EQ(tr->timing, TriggerTiming::InsteadOf);

  // Empty aliases read back as absent; no REFERENCING, no WHEN.
  TriggerDef plain = trigger("p", "t");
  plain.referencing = TriggerReferencing{"", ""};
  auto pr = decode_trigger_record(*encode_trigger_record(plain));
  ASSERT_OK(pr);
  EXPECT_EQ(pr->referencing, (TriggerReferencing{std::nullopt, std::nullopt}));
  EXPECT_FALSE(pr->when_sql);

  // The name and the backing table differ only in case, which shows that each is stored separately
  // and neither is folded.
  MatviewDef m{"Totals", "SELECT sum(x) FROM t", "totals", 42, true};
  auto mr = decode_matview_record(*encode_matview_record(m));
  ASSERT_OK(mr);
  EXPECT_EQ(mr->name, "Totals");
  EXPECT_EQ(mr->select_sql, m.select_sql);
  EXPECT_EQ(mr->backing_table, "totals");
  EXPECT_EQ(mr->created_at_micros, 42);
  EXPECT_TRUE(mr->populated);
}

TEST(ObjectRecords, ReaderErrors) {
  // Returns "ok" on success, so a record that is wrongly accepted fails the comparison with a
  // readable value instead of reading an error that is not there.
  auto msg = [](const auto& r) { return r ? std::string("ok") : r.error().text(); };
  // An empty record is reported as a bad version, not as truncated, because the version byte is
  // the first thing read.
  EXPECT_EQ(msg(decode_view_record(Bytes().b)), "invalid value: invalid view definition version");
  EXPECT_EQ(msg(decode_view_record(Bytes().u8(2).b)), "invalid value: invalid view definition version");
  // The text's length prefix promises 10 bytes but only 3 follow, so the reader must compare the
  // length with what is left before taking the text.
  EXPECT_EQ(msg(decode_view_record(Bytes().u8(1).s16("v").u32(10).raw("abc").b)),
            "invalid value: truncated schema metadata");
  EXPECT_EQ(msg(decode_matview_record(Bytes().u8(3).b)), "invalid value: invalid matview definition version");
  // Name, query and backing table are complete here; the record runs out in the fixed-size fields
  // after them.
  EXPECT_EQ(msg(decode_matview_record(Bytes().u8(1).s16("m").s32("q").s16("b").u8(1).u32(0).b)),
            "invalid value: truncated schema metadata");
  EXPECT_EQ(msg(decode_trigger_record(Bytes().u8(0).b)), "invalid value: invalid trigger definition version");
  // The timing byte is checked before the (missing) rest of the record.
  EXPECT_EQ(msg(decode_trigger_record(Bytes().u8(1).s16("t").u8(3).b)), "invalid value: invalid trigger timing tag");
  // Version 1, name "t", timing 0 and a count of one event bring the reader to the event tag,
  // where 3 is refused.
  EXPECT_EQ(msg(decode_trigger_record(Bytes().u8(1).s16("t").u8(0).u16(1).u8(3).b)),
            "invalid value: invalid trigger event tag");
  // With a count of zero events the table name follows at once, so the byte after "tab" is the
  // granularity, and 2 is refused.
  EXPECT_EQ(msg(decode_trigger_record(Bytes().u8(1).s16("t").u8(0).u16(0).s16("tab").u8(2).b)),
            "invalid value: invalid trigger granularity tag");
  // A huge event count over a short record fails without reserving it.
  EXPECT_EQ(msg(decode_trigger_record(Bytes().u8(1).s16("t").u8(0).u16(0xFFFF).u8(0).b)),
            "invalid value: truncated schema metadata");
}

TEST(TableLayout, SlotsFollowPrimaryKeyAndDroppedPositions) {
  // The key keeps its declared order, column 2 before column 0. The other columns fill physical
  // slots in column order: slot 0 holds c1 and slot 1 holds c3.
  TableSchema t = int_table("t", 4, {2, 0});
  EXPECT_EQ(t.pk_indices(), (std::vector<std::size_t>{2, 0}));
  EXPECT_EQ(t.non_pk_indices(), (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(t.physical_to_column(), (std::vector<std::optional<std::uint16_t>>{1, 3}));

  auto parts = TableSchema(t).into_parts();
  // A dropped position stays as a hole that later columns step over. With slot 1 dropped, c1 stays
  // in slot 0 and c3 moves to slot 2, so physical_of(3) is 2. Column 0 belongs to the key and has
  // no slot.
  parts.dropped_physical_positions = {1};
  auto d = TableSchema::create(parts);
  ASSERT_OK(d);
  EXPECT_EQ(d->physical_to_column(), (std::vector<std::optional<std::uint16_t>>{1, std::nullopt, 3}));
  EXPECT_EQ(d->non_pk_physical_positions(), (std::vector<std::uint16_t>{0, 2}));
  EXPECT_EQ(d->physical_of(3), 2);
  EXPECT_EQ(d->physical_of(0), kNoPhysicalColumn);

  // Two stored columns plus one dropped position make slots 0 to 2, so 3 is out of range; {1, 1}
  // is refused because it repeats a position.
  for (auto dropped : {std::vector<std::uint16_t>{1, 1}, std::vector<std::uint16_t>{3}}) {
    parts.dropped_physical_positions = dropped;
    EXPECT_EQ(TableSchema::create(parts).error().text(), "invalid value: invalid dropped physical column positions");
  }

  // 65,535 columns are accepted; one more is refused.
  TableSchema::Parts wide;
  // The columns all share one name and position and are still accepted, so it is the count alone
  // that decides the refusal below.
  wide.columns.resize(65535, column("c", DataType(ValueKind::Integer), 0));
  EXPECT_TRUE(TableSchema::create(wide));
  wide.columns.emplace_back();
  EXPECT_EQ(TableSchema::create(std::move(wide)).error().text(), "invalid value: schema exceeds 65535 logical columns");
}

TEST(TableLayout, CopiesAndLookups) {
  TableSchema::Parts p = int_table("t", 2, {0}).into_parts();
  p.columns[1].name = "Amount";
  IndexDef ix;
  ix.name = "by_amount";
  ix.key_parts = {IndexKeyPart::column_part(1)};
  p.indexes = {ix};
  auto t = TableSchema::create(std::move(p));
  ASSERT_OK(t);
  ASSERT_TRUE(t->column_map().find("amount"));
  TableSchema copy = *t;  // the copy builds its own name map
  EXPECT_EQ(copy.column_map().find("AMOUNT"), std::optional<std::size_t>(1));
  // The maps must be distinct objects, so that a copy's lookups do not depend on the table it was
  // copied from.
  EXPECT_NE(&copy.column_map(), &t->column_map());
  // The pointer leads into the copy's own index list, so it is valid only as long as that copy is.
  // The name is matched without regard to case.
  EXPECT_EQ(copy.find_index("By_Amount"), &copy.indexes()[0]);
  EXPECT_EQ(copy.find_index("other"), nullptr);
  EXPECT_EQ(copy.find_column("AMOUNT"), std::optional<std::size_t>(1));
}

TEST(StoredExpr, ParserEntry) {
  auto text = [](std::string_view sql) {
    auto e = parse_expr_text(sql);
    return e ? std::string("ok") : e.error().text();
  };
  EXPECT_EQ(text("a + 1"), "ok");
  EXPECT_EQ(text("`a` + 1"), "ok");              // only the generic dialect takes backquotes
  EXPECT_EQ(text("a + 1 trailing words"), "ok");  // one expression; the rest is not examined
  // Sixty nested parentheses must end in an error, not in unbounded recursion; the ten tried below
  // are within the limit.
  std::string deep = std::string(60, '(') + "1" + std::string(60, ')');
  EXPECT_EQ(text(deep), "parse error: sql parser error: recursion limit exceeded");
  EXPECT_EQ(text(std::string(10, '(') + "1" + std::string(10, ')')), "ok");
  // Only the prefix is compared, so the parser's wording for the missing operand can change
  // without breaking this test.
  EXPECT_TRUE(text("1 +").starts_with("parse error: sql parser error: "));

  // Without a registered factory the stored expression keeps only its text.
  auto none = parse_stored_expr("a + 1");
  ASSERT_OK(none);
  EXPECT_EQ(*none, nullptr);
}

TEST(QueryBody, DataModifyingBodies) {
  // Builds one word for the main body, then one for each CTE in order: "main" or "cte" where the
  // body modifies data, "-" where it does not.
  auto modifying = [](std::string_view sql) {
    auto st = parse_statement(sql, false);
    EXPECT_TRUE(st) << sql << ": " << st.error().text();
    const auto* sel = st ? st->get_if<Statement::Select>() : nullptr;
    if (sel == nullptr) return std::string("not a select");
    std::string out = query_body_is_data_modifying(sel->query->body) ? "main" : "-";
    for (const CteDefinition& c : sel->query->ctes) out += query_body_is_data_modifying(c.body) ? " cte" : " -";
    return out;
  };
  EXPECT_EQ(modifying("SELECT 1 UNION SELECT 2"), "-");
  // The DELETE in b marks only b. The main SELECT that reads from it stays "-", so a caller that
  // wants to know whether the whole statement writes must check the CTEs too.
  EXPECT_EQ(modifying("WITH a AS (SELECT 1), b AS (DELETE FROM t RETURNING id) SELECT * FROM b"), "- - cte");
}

}  // namespace
}  // namespace quorvel::sql::catalog_test
