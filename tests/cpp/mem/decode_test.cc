// Strict decoding of stored memory values: column decoders, region rows,
// region metadata and re-embedding marks, region key state read straight
// from the key store, and the clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crypto/keys.h"
#include "mem/core/decode.h"
#include "mem/seal_fixture.h"
#include "sql/json/json.h"

namespace quorvel::mem {
namespace {

using sql::Value;
using testing::error_text;

// Flattens a result into one string, so that a table can list values and failures in the same
// column. The renderer runs only on a value; a failure becomes "error: " followed by its text.
template <class T, class F>
std::string outcome(const MemResult<T>& r, F render) {
  return r ? render(*r) : "error: " + r.error().text();
}
std::string num(auto v) { return fmt::format("{}", v); }
// Works for optionals over any formattable type. An empty one prints "none", which keeps a missing
// slot apart from slot 0.
std::string opt(const auto& v) { return v ? fmt::format("{}", *v) : "none"; }

// An expected text ending in "*" matches by prefix.
void expect_outcome(const std::string& label, const std::string& got, const std::string& want) {
  // The star is cut off before comparing, so such a row fixes only the start of the text, for
  // example where the JSON parser words the rest. The empty check must come first, because back()
  // on an empty string is undefined; an empty expectation is compared exactly.
  if (!want.empty() && want.back() == '*')
    EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 1))) << label << ": " << got;
  else
    EXPECT_EQ(got, want) << label;
}

TEST(StoredValueDecoding, ColumnDecodersAcceptExactlyTheirKinds) {
  const Value blob = Value::blob(std::string_view("\x01\x02", 2));
  struct Case {
    const char* label;
    // The decoders return different types, so each row wraps its call and rendering in a closure
    // that yields a string. Some closures capture the local renderers and `blob` by reference,
    // which holds because the table is run inside this same function.
    std::function<std::string()> run;
    std::string want;
  };
  // Renders the parsed value again rather than echoing the input, so the outer spaces of the
  // stored text disappear while 2.0 stays distinct from 2.
  const auto json = [](const sql::JsonValue& v) { return sql::render_json_text(v); };
  const auto ots = [](const std::optional<std::int64_t>& v) { return opt(v); };
  const auto metric = [](RegionMetric m) { return std::string(region_metric_name(m)); };
  // Null is where the decoders differ. The plain integer decoder refuses it, the stored payload,
  // text, number and timestamp decoders turn it into JSON null, "", 0 and 0, the optional
  // timestamp keeps it as none, and the boolean refuses it. For f32, 1e39 is a finite double but
  // lies above the largest float, about 3.4e38, so the range check has to cover narrowing as well
  // as NaN.
  const Case cases[] = {
      {"i64 integer", [] { return outcome(value_as_i64(Value::integer(-5)), num<std::int64_t>); }, "-5"},
      {"i64 text", [] { return outcome(value_as_i64(Value::text("5")), num<std::int64_t>); },
       "error: expected integer, got Text(\"5\")"},
      {"i64 null", [] { return outcome(value_as_i64(Value::null()), num<std::int64_t>); },
       "error: expected integer, got Null"},
      {"text text", [] { return outcome(value_as_text(Value::text("ab")), [](auto s) { return std::string(s); }); },
       "ab"},
      {"text integer", [] { return outcome(value_as_text(Value::integer(1)), [](auto s) { return std::string(s); }); },
       "error: expected text, got Integer(1)"},
      {"payload null", [&] { return outcome(decode_stored_payload(Value::null()), json); }, "null"},
      {"payload object", [&] { return outcome(decode_stored_payload(Value::text(" {\"b\":[1,2.0]} ")), json); },
       "{\"b\":[1,2.0]}"},
      {"payload trailing garbage", [&] { return outcome(decode_stored_payload(Value::text("{} x")), json); },
       "error: stored payload is invalid JSON: invalid JSON: *"},
      {"payload integer", [&] { return outcome(decode_stored_payload(Value::integer(1)), json); },
       "error: stored payload has unexpected type: Integer(1)"},
      {"text null", [] { return outcome(decode_stored_text(Value::null()), [](auto s) { return "[" + s + "]"; }); },
       "[]"},
      {"text blob", [&] { return outcome(decode_stored_text(blob), [](auto s) { return s; }); },
       "error: stored text has unexpected type: Blob([1, 2])"},
      {"f32 null", [] { return outcome(decode_stored_f32(Value::null()), num<float>); }, "0"},
      {"f32 integer", [] { return outcome(decode_stored_f32(Value::integer(3)), num<float>); }, "3"},
      {"f32 real", [] { return outcome(decode_stored_f32(Value::real(0.5)), num<float>); }, "0.5"},
      {"f32 huge", [] { return outcome(decode_stored_f32(Value::real(1e300)), num<float>); },
       "error: stored number is outside the finite f32 range: 1000000000000000052504760255204420248704468*"},
      {"f32 beyond float", [] { return outcome(decode_stored_f32(Value::real(1e39)), num<float>); },
       "error: stored number is outside the finite f32 range: *"},
      {"f32 nan", [] { return outcome(decode_stored_f32(Value::real(std::nan(""))), num<float>); },
       "error: stored number is outside the finite f32 range: NaN"},
      {"f32 text", [] { return outcome(decode_stored_f32(Value::text("1")), num<float>); },
       "error: stored number has unexpected type: Text(\"1\")"},
      {"timestamp null", [] { return outcome(decode_stored_timestamp(Value::null()), num<std::int64_t>); }, "0"},
      {"timestamp timestamp", [] { return outcome(decode_stored_timestamp(Value::timestamp(7)), num<std::int64_t>); },
       "7"},
      {"timestamp integer", [] { return outcome(decode_stored_timestamp(Value::integer(8)), num<std::int64_t>); }, "8"},
      {"timestamp text", [] { return outcome(decode_stored_timestamp(Value::text("x")), num<std::int64_t>); },
       "error: stored timestamp has unexpected type: Text(\"x\")"},
      {"opt timestamp null", [&] { return outcome(decode_stored_opt_timestamp(Value::null()), ots); },
       "none"},
      {"opt timestamp integer", [&] { return outcome(decode_stored_opt_timestamp(Value::integer(9)), ots); },
       "9"},
      {"opt timestamp real", [&] { return outcome(decode_stored_opt_timestamp(Value::real(1.5)), ots); },
       "error: expected nullable stored timestamp, got Real(1.5)"},
      {"bool one", [] { return outcome(decode_stored_bool(Value::integer(1), "boolean"), num<bool>); }, "true"},
      {"bool zero", [] { return outcome(decode_stored_bool(Value::integer(0), "boolean"), num<bool>); }, "false"},
      {"bool two", [] { return outcome(decode_stored_bool(Value::integer(2), "boolean"), num<bool>); },
       "error: stored boolean must be INTEGER 0 or 1, got Integer(2)"},
      {"bool null", [] { return outcome(decode_stored_bool(Value::null(), "encrypted"), num<bool>); },
       "error: stored encrypted must be INTEGER 0 or 1, got Null"},
      {"metric l2", [&] { return outcome(parse_region_metric("l2"), metric); },
       "l2"},
      {"metric upper case", [&] { return outcome(parse_region_metric("Cosine"), metric); },
       "error: unknown stored metric 'Cosine'"},
  };
  for (const Case& c : cases) expect_outcome(c.label, c.run(), c.want);
}

// Prints the fields in a fixed order with single spaces, so an empty model id shows as two spaces
// in a row, as in "0 65535 inner  false none none".
std::string render_row(const RegionRow& r) {
  return fmt::format("{} {} {} {} {} {} {}", r.id, r.embedding_dim, region_metric_name(r.embedding_metric), r.model_id,
                     r.encrypted, opt(r.rsk_slot), opt(r.rsk_gen));
}

// Each failing row carries a single fault and is otherwise valid, so the message shows which
// column was refused. A new row should keep to this, or its result will depend on the order in
// which columns are checked.
TEST(StoredValueDecoding, RegionRowsCheckEveryColumnInOrder) {
  const auto I = [](std::int64_t v) { return Value::integer(v); };
  const auto T = [](const char* s) { return Value::text(s); };
  const Value N = Value::null();
  struct Case {
    std::vector<Value> row;
    std::string want;
  };
  // Columns are read by position: id, dimension, metric, model, encrypted, slot, generation. Fewer
  // than seven is an error, while an eighth is ignored. Dimension 65535 passes and 65536 fails;
  // slot 4294967295, the largest 32-bit unsigned value, passes and 4294967296 fails. Slot and
  // generation are nullable independently, even in an encrypted row: decoding accepts half a
  // binding, and the region key checks refuse it later if the slot is absent.
  const Case cases[] = {
      {{I(1), I(384), T("cosine"), T("m1"), I(1), I(3), I(9)}, "1 384 cosine m1 true 3 9"},
      {{I(0), I(65535), T("inner"), T(""), I(0), N, N}, "0 65535 inner  false none none"},
      {{I(2), I(4), T("l2"), T("m"), I(1), I(5), N, T("ignored")}, "2 4 l2 m true 5 none"},
      {{I(2), I(4), T("l2"), T("m"), I(1), N, I(0)}, "2 4 l2 m true none 0"},
      {{I(1), I(4), T("l2"), T("m"), I(1), I(3)}, "error: region row has 6 columns, expected 7"},
      {{T("1"), I(4), T("l2"), T("m"), I(1), N, N}, "error: expected integer, got Text(\"1\")"},
      {{I(-1), I(4), T("l2"), T("m"), I(1), N, N}, "error: stored region id -1 is out of range"},
      {{I(1), I(-1), T("l2"), T("m"), I(1), N, N}, "error: stored embedding_dim out of range"},
      {{I(1), I(65536), T("l2"), T("m"), I(1), N, N}, "error: stored embedding_dim out of range"},
      {{I(1), I(4), I(1), T("m"), I(1), N, N}, "error: expected text, got Integer(1)"},
      {{I(1), I(4), T("L2"), T("m"), I(1), N, N}, "error: unknown stored metric 'L2'"},
      {{I(1), I(4), T("l2"), N, I(1), N, N}, "error: expected text, got Null"},
      {{I(1), I(4), T("l2"), T("m"), I(2), N, N}, "error: stored encrypted must be INTEGER 0 or 1, got Integer(2)"},
      {{I(1), I(4), T("l2"), T("m"), I(1), I(4294967295), N}, "1 4 l2 m true 4294967295 none"},
      {{I(1), I(4), T("l2"), T("m"), I(1), I(4294967296), N}, "error: rsk_slot out of range"},
      {{I(1), I(4), T("l2"), T("m"), I(1), I(-1), N}, "error: rsk_slot out of range"},
      {{I(1), I(4), T("l2"), T("m"), I(1), T("3"), N}, "error: expected integer rsk_slot, got Text(\"3\")"},
      {{I(1), I(4), T("l2"), T("m"), I(1), N, I(-1)}, "error: key generation out of range"},
      {{I(1), I(4), T("l2"), T("m"), I(1), N, Value::real(1.5)},
       "error: expected integer key generation, got Real(1.5)"},
  };
  // The rows have no label, so the expected text also serves to identify a failing one.
  for (const Case& c : cases) EXPECT_EQ(outcome(decode_region_row(c.row), render_row), c.want) << c.want;
}

// An absent mark prints as "no mark", which keeps it apart from a mark that is present but
// invalid, since that arrives as an error and never reaches this renderer.
std::string render_mark(const std::optional<ReembedMark>& m) {
  if (!m) return "no mark";
  return fmt::format("{} {} {} {} {}", m->to_model, m->to_dim, m->to_metric, m->done_through,
                     m->phase == ReembedPhase::Repair ? "repair" : "vectors");
}

// A mark is all or nothing. Without any of its keys there is no mark, but a lone phase key already
// makes the other four mandatory. The keys are checked in the order model, dimension, metric,
// done_through, phase, and the first bad one is named: a row with dimension 0 also lacks a metric,
// yet the error names the dimension.
TEST(StoredValueDecoding, ReembedMarksAreReadStrictly) {
  // Holds the four leading keys without braces or a phase, so that `with` can append a phase, plus
  // any unrelated keys, and close the object.
  const std::string full =
      R"("reembed_to_model":"m2","reembed_to_dim":384,"reembed_to_metric":"cosine","reembed_done_through":17)";
  const auto with = [&](std::string extra) { return "{" + full + "," + extra + "}"; };
  // The 5 is the region id that the loop at the end passes to the parser; change both together.
  const auto bad = [](const char* key) {
    return fmt::format("error: memory region 5 has an incomplete or invalid re-embed mark ({})", key);
  };
  struct Case {
    std::optional<std::string> metadata;
    std::string want;
  };
  // The dimension must be written as a JSON integer from 1 to 65535. Thus 384.0 and 3e2 are
  // refused although they are whole numbers, and so is the string "384". The row with 65535 fails
  // only at its metric, which shows that the dimension was accepted. For done_through,
  // 9223372036854775807 is the largest signed 64-bit value and passes, while one more, or -1, is
  // refused. Metric and phase names are case-sensitive.
  const Case cases[] = {
      {std::nullopt, "no mark"},
      {"{}", "no mark"},
      {R"({"other":1})", "no mark"},
      {with(R"("reembed_phase":"vectors")"), "m2 384 cosine 17 vectors"},
      {with(R"("reembed_phase":"repair","x":[1])"), "m2 384 cosine 17 repair"},
      {R"({"reembed_phase":"repair"})", bad("reembed_to_model")},
      {R"({"reembed_to_model":"","reembed_phase":"repair"})", bad("reembed_to_model")},
      {R"({"reembed_to_model":"m","reembed_to_dim":0})", bad("reembed_to_dim")},
      {R"({"reembed_to_model":"m","reembed_to_dim":65536})", bad("reembed_to_dim")},
      {R"({"reembed_to_model":"m","reembed_to_dim":384.0})", bad("reembed_to_dim")},
      {R"({"reembed_to_model":"m","reembed_to_dim":3e2})", bad("reembed_to_dim")},
      {R"({"reembed_to_model":"m","reembed_to_dim":"384"})", bad("reembed_to_dim")},
      {R"({"reembed_to_model":"m","reembed_to_dim":65535,"reembed_to_metric":"COSINE"})", bad("reembed_to_metric")},
      {R"({"reembed_to_model":"m","reembed_to_dim":1,"reembed_to_metric":3})", bad("reembed_to_metric")},
      {R"({"reembed_to_model":"m","reembed_to_dim":1,"reembed_to_metric":"l2","reembed_done_through":-1})",
       bad("reembed_done_through")},
      {R"({"reembed_to_model":"m","reembed_to_dim":1,"reembed_to_metric":"l2",)"
       R"("reembed_done_through":9223372036854775808})",
       bad("reembed_done_through")},
      {R"({"reembed_to_model":"m","reembed_to_dim":1,"reembed_to_metric":"l2",)"
       R"("reembed_done_through":9223372036854775807,"reembed_phase":"repair"})",
       "m 1 l2 9223372036854775807 repair"},
      {with(R"("reembed_phase":"Repair")"), bad("reembed_phase")},
      {with(R"("reembed_phase":null)"), bad("reembed_phase")},
      {"[1]", "error: memory region metadata must be a JSON object"},
      {"{", "error: memory region metadata is malformed JSON: invalid JSON: *"},
  };
  for (const Case& c : cases)
    expect_outcome(c.metadata.value_or("<none>"), outcome(parse_reembed_mark(c.metadata, 5), render_mark), c.want);
}

// Brackets the result between a clock reading taken just before the call and 60,000,000
// microseconds, or 60 seconds, after it. That leaves room for a slow machine but still catches a
// wrong unit: milliseconds would fall below `before`, and nanoseconds far above the limit.
TEST(StoredValueDecoding, ClockReadsMicrosecondsSinceTheEpoch) {
  const std::int64_t before = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  const std::int64_t now = now_micros();
  EXPECT_GE(now, before);
  EXPECT_LT(now - before, 60'000'000);
}

// Region rows and metadata read through SQL, and region key state read
// straight from the region key store.
class RegionState : public testing::FileDatabase {
 protected:
  // Creates the regions table by hand, with no constraint on the metric, so a test can store a
  // metric name that the decoder must refuse. The table also has name and metadata columns that
  // are not among the seven a region row decodes.
  void SetUp() override {
    open(true);
    ok("CREATE TABLE memory_regions (id INTEGER PRIMARY KEY, name TEXT UNIQUE, embedding_dim INTEGER, "
       "embedding_metric TEXT, model_id TEXT, encrypted INTEGER, rsk_slot INTEGER, rsk_gen INTEGER, metadata JSONB)");
  }
  // Writes a live region key for `region_id`; returns (binding, region key).
  std::pair<RegionKeyBinding, crypto::Key32> live_key(std::int64_t region_id) {
    // The key is random and goes to the store only in wrapped form. The plain key is returned as
    // well, so that a test can compute the expected derived key by itself. No row is added to
    // memory_regions: the key checks work from the binding alone.
    crypto::Key32 key;
    crypto::random_bytes(key.span());
    const crypto::WrappedKey wrapped = crypto::wrap_key32(region_wrap_key().span(), key.span());
    auto at = core_->allocate_region_key(static_cast<std::uint64_t>(region_id), wrapped);
    EXPECT_TRUE(at) << error_text(at);
    // The store picks the slot and the generation, and the binding must carry exactly this pair to
    // count as live.
    return {RegionKeyBinding{region_id, true, at->first, at->second}, key};
  }
};

TEST_F(RegionState, RowsAndMetadataReadBackThroughSql) {
  ok("INSERT INTO memory_regions VALUES (4, 'notes', 3, 'l2', 'm1', 1, 7, 2, "
     "'{\"reembed_to_model\":\"m2\",\"reembed_to_dim\":8,\"reembed_to_metric\":\"inner\","
     "\"reembed_done_through\":0,\"reembed_phase\":\"vectors\"}')");
  ok("INSERT INTO memory_regions VALUES (5, 'plain', 3, 'cosine', 'm1', 0, NULL, NULL, NULL)");
  auto row = select_region_row_by_name(conn(), "notes");
  ASSERT_TRUE(row) << error_text(row);
  ASSERT_TRUE(*row);
  // Name and metadata are left out of the decoded row: (4, 'notes', 3, 'l2', 'm1', 1, 7, 2, ...)
  // renders as "4 3 l2 m1 true 7 2".
  EXPECT_EQ(render_row(**row), "4 3 l2 m1 true 7 2");
  // This lookup is case-sensitive. A name that does not match is a success holding no row, not an
  // error, so callers must test both the result and the optional inside it.
  auto none = select_region_row_by_name(conn(), "NOTES");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto meta = read_region_metadata(conn(), 4);
  ASSERT_TRUE(meta) << error_text(meta);
  EXPECT_EQ(outcome(parse_reembed_mark(*meta, 4), render_mark), "m2 8 inner 0 vectors");
  auto null_meta = read_region_metadata(conn(), 5);
  ASSERT_TRUE(null_meta);
  EXPECT_FALSE(*null_meta);
  // A missing region gives the same empty optional as a region whose metadata is NULL. A caller
  // that needs to tell them apart has to look up the row itself.
  auto missing = read_region_metadata(conn(), 99);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  // The bad value must surface as an error; an empty optional would make an unreadable region look
  // like one that does not exist.
  ok("UPDATE memory_regions SET embedding_metric = 'dot' WHERE id = 5");
  EXPECT_EQ(error_text(select_region_row_by_name(conn(), "plain")), "unknown stored metric 'dot'");
}

TEST_F(RegionState, OnlyTheLiveKeyOfTheBindingCounts) {
  auto [binding, key] = live_key(3);
  auto live = check_region_key_live_db(*core_, "notes", binding);
  ASSERT_TRUE(live) << error_text(live);
  EXPECT_EQ(live->region_id, 3u);

  auto wrap = region_atom_wrap_key_db(*core_, "notes", binding);
  ASSERT_TRUE(wrap) << error_text(wrap);
  // Comparing with a key derived from the original random bytes shows that the store unwrapped the
  // right region key, not merely that it returned some key.
  EXPECT_EQ(wrap->bytes, crypto::derive_atom_wrap_key(key.span()).bytes);

  const std::string forgotten = MemError::region_forgotten("notes").text();
  // Each variant changes one field of a binding that has just passed. The first names region 4
  // while the slot belongs to region 3, so a live slot alone is not enough: owner and generation
  // must match too.
  RegionKeyBinding other_owner = binding;
  other_owner.region_id = 4;
  RegionKeyBinding other_gen = binding;
  other_gen.rsk_gen = *binding.rsk_gen + 1;
  RegionKeyBinding plaintext = binding;
  plaintext.encrypted = false;
  RegionKeyBinding no_slot = binding;
  no_slot.rsk_slot.reset();
  // Both entry points must refuse all four variants with the same text, so deriving the wrap key
  // cannot be used to get past the liveness check.
  for (const auto& b : {other_owner, other_gen, plaintext, no_slot}) {
    EXPECT_EQ(error_text(check_region_key_live_db(*core_, "notes", b)), forgotten);
    EXPECT_EQ(error_text(region_atom_wrap_key_db(*core_, "notes", b)), forgotten);
  }

  // A slot beyond the store is a storage failure, not an erased key.
  RegionKeyBinding beyond = binding;
  beyond.rsk_slot = 100000;
  auto far = check_region_key_live_db(*core_, "notes", beyond);
  ASSERT_FALSE(far);
  // Checks the kind rather than the wording, because the kind is what keeps a storage failure
  // apart from a forgotten region.
  EXPECT_TRUE(far.error().is(MemError::Kind::Database)) << far.error().debug();

  // Without its side file the region reads as forgotten.
  std::filesystem::remove(core_->region_store_path());
  EXPECT_EQ(error_text(check_region_key_live_db(*core_, "notes", binding)), forgotten);
}

TEST_F(RegionState, InventoryKeyStateFollowsTheBatch) {
  auto [binding, key] = live_key(3);
  const std::string forgotten = MemError::region_forgotten("notes").text();
  // One row for each case the collector meets: encrypted with a live slot, plaintext, a row that
  // failed to decode, encrypted with a slot the store does not have, and encrypted without a slot.
  std::vector<MemResult<RegionRow>> rows;
  rows.push_back(RegionRow{3, 4, RegionMetric::L2, "m", true, binding.rsk_slot, binding.rsk_gen});
  rows.push_back(RegionRow{5, 4, RegionMetric::L2, "m", false, std::nullopt, std::nullopt});
  rows.push_back(fail_invalid("bad row"));
  rows.push_back(RegionRow{6, 4, RegionMetric::L2, "m", true, 4000, 1});
  rows.push_back(RegionRow{7, 4, RegionMetric::L2, "m", true, std::nullopt, 1});
  const auto slots = collect_encrypted_region_slots(rows);
  // Only decoded, encrypted rows with a slot contribute, in row order. The failed row is skipped
  // rather than failing the whole inventory.
  ASSERT_EQ(slots, (std::vector<std::uint32_t>{*binding.rsk_slot, 4000}));

  const RegionKeyBatch batch = read_region_key_batch(*core_, slots);
  // The batch still yields a map although slot 4000 cannot be read. That error is kept under its
  // own slot and surfaces only when region 6 is asked for, so one bad region does not hide the
  // others.
  ASSERT_TRUE(std::holds_alternative<RegionSlotMap>(batch));
  EXPECT_EQ(error_text(inventory_region_key_state("notes", binding, batch)), "ok");
  RegionKeyBinding other_gen = binding;
  // Relies on the store having given the live key a generation other than 0.
  other_gen.rsk_gen = 0;
  EXPECT_EQ(error_text(inventory_region_key_state("notes", other_gen, batch)), forgotten);
  RegionKeyBinding bad_slot{6, true, 4000, 1};
  EXPECT_EQ(error_text(inventory_region_key_state("notes", bad_slot, batch)),
            "region key store is corrupt: slot 4000 out of bounds");
  // A region without a slot was never part of the batch, so it has no entry to find; it reads as
  // forgotten, not as a store error.
  RegionKeyBinding no_slot{7, true, std::nullopt, 1};
  EXPECT_EQ(error_text(inventory_region_key_state("notes", no_slot, batch)), forgotten);

  // Without a map the reason decides the answer. A batch that was not read gives its own error and
  // a failed one passes its text through unchanged; neither may claim that the key was erased.
  // Only a missing store, checked at the end, reads as forgotten.
  EXPECT_EQ(error_text(inventory_region_key_state("notes", binding, RegionKeyBatch{RegionKeyBatchNotRead{}})),
            "region key inventory is unavailable for an encrypted region");
  EXPECT_EQ(error_text(inventory_region_key_state("notes", binding, RegionKeyBatch{RegionKeyBatchFailed{"boom"}})),
            "boom");

  // A slot listed twice keeps its last result.
  const std::uint32_t twice[] = {9, 9};
  // Results pair with slots by index. The error comes second, so it must replace the good view
  // already stored for slot 9, and the single entry left holds the error as a string.
  const core::DbResult<database::RegionSlotView> results[] = {database::RegionSlotView{},
                                                              core::fail(core::DbError::region_seal_tampered())};
  const RegionSlotMap map = build_region_slot_map(twice, results);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<std::string>(map.at(9)));

  std::filesystem::remove(core_->region_store_path());
  // Uses the same slots as before, so the missing file alone accounts for the different outcome.
  const RegionKeyBatch missing = read_region_key_batch(*core_, slots);
  EXPECT_TRUE(std::holds_alternative<RegionKeyBatchStoreMissing>(missing));
  EXPECT_EQ(error_text(inventory_region_key_state("notes", binding, missing)), forgotten);
}

}  // namespace
}  // namespace quorvel::mem
