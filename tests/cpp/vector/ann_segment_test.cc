/*
 * Builds ANN indexes from generated rows and checks the build, the search and the byte encoding
 * used to store them. Rows reach AnnIndex::build as a list or through an AnnRowBuffer;
 * encode_ann_segment turns the index into bytes, decode_ann_segment checks them into a
 * DecodedSegment, and assemble_index_from_segment or into_index makes an index again from that and
 * a separate vector array. Several tests take equal encodings as proof of equal indexes, so the
 * encoding has to be deterministic. Refusals are compared by literal text, so rewording an error
 * means editing its test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "core/cancel.h"
#include "vector/ann_index.h"
#include "vector/segment.h"

namespace quorvel::vector {
namespace {

AnnRow row(std::uint64_t id, std::vector<float> v, std::vector<std::uint32_t> attrs = {}) {
  AnnRow r;
  r.row_id = id;
  r.vector.assign(v.begin(), v.end());
  r.attributes = std::move(attrs);
  return r;
}

// 60 points in 4 dimensions, ids 10, 13, 16, ... with one attribute of 3 values.
std::vector<AnnRow> sample_rows(bool descending = false) {
  std::vector<AnnRow> rows;
  for (std::uint32_t i = 0; i < 60; ++i) {
    const float x = static_cast<float>(i);
    // Row i has id 10 + 3i and attribute i % 3, so each of the three attribute values gets 20
    // rows.
    rows.push_back(row(10 + 3 * i, {x, std::sin(x), std::cos(x) * 2, x * 0.5f - 7}, {i % 3}));
  }
  if (descending) std::reverse(rows.begin(), rows.end());
  return rows;
}

AnnIndex sample_index(AnnMetric metric = AnnMetric::L2) {
  auto built = AnnIndex::build(sample_rows(), 1, metric, 4);
  EXPECT_TRUE(built.has_value());
  return std::move(*built);
}

std::string segment_text(const SegmentCodecError& e) {
  // `segment` is read only for the Segment kind; the fixed text makes a comparison fail legibly
  // for other kinds.
  return e.kind == SegmentCodecError::Kind::Segment ? e.segment->text() : "not a segment error";
}

TEST(AnnIndexBuild, RefusesBadInputWithTheFirstOffendingRow) {
  EXPECT_EQ(AnnIndex::build(std::vector<AnnRow>{}, 0, AnnMetric::L2, 2).error().text(), "ANN build requires at least one row");
  std::vector<AnnRow> rows;
  rows.push_back(row(5, {1, 2}, {0}));
  // Row 6 has too few elements and row 7 lacks its attribute. The error must name row 6, the
  // earlier of the two.
  rows.push_back(row(6, {1}, {0}));
  rows.push_back(row(7, {1, 2}, {}));
  EXPECT_EQ(AnnIndex::build(std::move(rows), 1, AnnMetric::L2, 2).error().text(),
            "ANN build vector dim mismatch: expected 2, got 1 for row_id 6");
  // The vector was moved from, so its content is unspecified until clear() empties it.
  rows.clear();
  rows.push_back(row(7, {1, 2}));
  rows.push_back(row(3, {1, 2}));
  rows.push_back(row(7, {3, 2}));
  EXPECT_EQ(AnnIndex::build(std::move(rows), 0, AnnMetric::L2, 2).error().text(),
            "ANN build contains duplicate row_id 7");
  rows.clear();
  // Flat index 1 in the expected text is row 0 times dimension 2 plus element 1. The Vexil kind
  // shows that this refusal comes from the engine underneath, unlike the dimension and duplicate
  // checks above.
  rows.push_back(row(1, {1, NAN}));
  auto e = AnnIndex::build(std::move(rows), 0, AnnMetric::L2, 2);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), AnnError::Kind::Vexil);
  EXPECT_TRUE(e.error().text().starts_with("VEXIL rejected the index: invalid input: vector value at flat index 1"));
}

TEST(AnnIndexBuild, InputOrderDoesNotMatter) {
  auto a = AnnIndex::build(sample_rows(false), 1, AnnMetric::L2, 4);
  auto b = AnnIndex::build(sample_rows(true), 1, AnnMetric::L2, 4);
  ASSERT_TRUE(a && b);
  // The largest id, 187, in either input order.
  EXPECT_EQ(a->snapshot_max(), 10 + 3 * 59);
  EXPECT_EQ(*encode_ann_segment(*a), *encode_ann_segment(*b));
}

// Rows gathered into a buffer build the index that the same rows build as a
// list, in either input order; 1,500 rows span several of its chunks.
TEST(AnnIndexBuild, GatheredRowsBuildTheSameIndex) {
  std::vector<AnnRow> rows;
  for (std::uint32_t i = 0; i < 1500; ++i) {
    const float x = static_cast<float>(i);
    rows.push_back(row(5 + 2 * i, {x, std::sin(x), std::cos(x) * 2}, {i % 7, i % 2}));
  }
  auto listed = AnnIndex::build(std::move(rows), 2, AnnMetric::Cosine, 3);
  ASSERT_TRUE(listed);
  const auto expected = encode_ann_segment(*listed);
  for (bool descending : {false, true}) {
    SCOPED_TRACE(descending);
    AnnRowBuffer buffer(2, 3);
    for (std::uint32_t k = 0; k < 1500; ++k) {
      // Descending input starts at i = 1499, id 3003, and ends at id 5, so the build has to bring
      // ids, vectors and attributes into the same order together.
      const std::uint32_t i = descending ? 1499 - k : k;
      const float x = static_cast<float>(i);
      const float v[] = {x, std::sin(x), std::cos(x) * 2};
      const std::uint32_t a[] = {i % 7, i % 2};
      buffer.add(5 + 2 * i, v, a);
    }
    auto gathered = AnnIndex::build(std::move(buffer), 2, AnnMetric::Cosine, 3);
    ASSERT_TRUE(gathered);
    EXPECT_EQ(*encode_ann_segment(*gathered), *expected);
  }
}

TEST(AnnIndexBuild, GatheredRowsRefuseAsListedRowsDo) {
  struct Row {
    std::uint64_t id;
    std::vector<float> v;
    std::vector<std::uint32_t> attrs;
  };
  struct Case {
    std::vector<Row> rows;
    std::string error;
  };
  // The second and third cases swap which defect comes first, so the reported error follows row
  // order and not the kind of check. The last two place the duplicate id apart and side by side,
  // so a comparison of neighbours in input order would miss one.
  const Case cases[] = {
      {{}, "ANN build requires at least one row"},
      {{{5, {1, 2}, {0}}, {6, {1}, {0}}, {7, {1, 2}, {}}}, "ANN build vector dim mismatch: expected 2, got 1 for row_id 6"},
      {{{5, {1, 2}, {0}}, {6, {1, 2}, {}}, {7, {1}, {0}}}, "ANN build attribute arity mismatch: expected 1, got 0 for row_id 6"},
      {{{7, {1, 2}, {0}}, {3, {1, 2}, {0}}, {7, {3, 2}, {1}}}, "ANN build contains duplicate row_id 7"},
      {{{3, {1, 2}, {0}}, {7, {1, 2}, {0}}, {7, {3, 2}, {1}}}, "ANN build contains duplicate row_id 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    AnnRowBuffer buffer(1, 2);
    // add() takes rows of the wrong shape without reporting anything; build() is where they are
    // refused. A malformed row still counts as a row for empty().
    for (const Row& r : c.rows) buffer.add(r.id, r.v, r.attrs);
    EXPECT_EQ(buffer.empty(), c.rows.empty());
    auto built = AnnIndex::build(std::move(buffer), 1, AnnMetric::L2, 2);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().text(), c.error);
  }
}

TEST(AnnIndexSearch, DistancesFiltersAndQueryChecks) {
  std::vector<AnnRow> rows;
  rows.push_back(row(1, {0, 0}));
  rows.push_back(row(2, {2, 0}));
  rows.push_back(row(3, {5, 5}));
  auto idx = AnnIndex::build(std::move(rows), 0, AnnMetric::L2, 2);
  ASSERT_TRUE(idx);
  auto hits = idx->search(std::vector<float>{0, 0}, 2, 8, {});
  ASSERT_TRUE(hits);
  // Row 3 lies about 7.07 away and is cut off by the limit of two.
  EXPECT_EQ(*hits, (AnnHits{{1, 0.0f}, {2, 2.0f}}));  // Euclidean, not squared
  // No attributes: one all-zero column that attribute 0 / code 0 matches.
  auto all = idx->search(std::vector<float>{0, 0}, 5, 8, ann::VexilFilter::create({{0, {0}}}));
  // Asking for five hits from three rows gives three, with no padding.
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  auto none = idx->search(std::vector<float>{0, 0}, 5, 8, ann::VexilFilter::create({{0, {9}}}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(idx->search(std::vector<float>{0, 0}, 0, 8, {})->empty());
  // The index was built with no attributes, yet the text counts one: the stand-by zero column
  // takes index 0, so 1 is the first index out of range.
  EXPECT_EQ(idx->search(std::vector<float>{0, 0}, 1, 8, ann::VexilFilter::create({{1, {0}}})).error().message(),
            "attribute index 1 is out of range for 1 attributes");
  auto wrong = idx->search(std::vector<float>{0, 0, 0}, 1, 8, {});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ann::VexilError::Kind::InvalidInput);
  EXPECT_EQ(wrong.error().message(), "query dimension 3 does not match index dimension 2");
}

TEST(AnnIndexSearch, CosineQueriesAreNormalised) {
  std::vector<AnnRow> rows;
  rows.push_back(row(1, {3, 4}));
  rows.push_back(row(2, {-4, 3}));
  auto idx = AnnIndex::build(std::move(rows), 0, AnnMetric::Cosine, 2);
  ASSERT_TRUE(idx);
  // (30, 40) and row 1's (3, 4) both normalise to (0.6, 0.8), giving distance 0. Row 2 is
  // perpendicular to the query, giving 1 - 0 = 1.
  auto hits = idx->search(std::vector<float>{30, 40}, 2, 8, {});
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].first, 1u);
  EXPECT_NEAR((*hits)[0].second, 0.0f, 1e-6);
  EXPECT_NEAR((*hits)[1].second, 1.0f, 1e-6);
}

TEST(AnnConfigFingerprint, EveryFieldCounts) {
  const auto base = default_config_fingerprint(AnnMetric::L2);
  EXPECT_NE(base, default_config_fingerprint(AnnMetric::Cosine));
  ann::VexilConfig c = default_ann_config(AnnMetric::L2);
  EXPECT_EQ(ann_config_fingerprint(c), base);
  c.seed ^= 1;
  EXPECT_NE(ann_config_fingerprint(c), base);
  // Starts again from the defaults, so that epsilon is the only field that differs; with the
  // changed seed left in, the check would pass whatever epsilon did.
  c = default_ann_config(AnnMetric::L2);
  c.epsilon = 0.25f;
  EXPECT_NE(ann_config_fingerprint(c), base);
}

TEST(AnnSegment, RoundTripRehydratesTheSameIndex) {
  for (AnnMetric m : {AnnMetric::L2, AnnMetric::InnerProduct, AnnMetric::Cosine}) {
    AnnIndex idx = sample_index(m);
    auto bytes = encode_ann_segment(idx);
    ASSERT_TRUE(bytes);
    auto decoded = decode_ann_segment(*bytes);
    ASSERT_TRUE(decoded) << segment_text(decoded.error());
    EXPECT_EQ(decoded->ids, idx.ids());
    EXPECT_EQ(decoded->n, 60u);
    // Copied before the call because `decoded` is moved in the same argument list, whose
    // evaluation order is unspecified.
    ann::WipedVec<float> vectors = decoded->vectors;
    auto back = assemble_index_from_segment(std::move(*decoded), std::move(vectors));
    ASSERT_TRUE(back) << back.error().text();
    // Equal bytes cover the whole stored state; the searches below then show that the rebuilt
    // index also answers alike, unfiltered and limited to attribute code 2.
    EXPECT_EQ(*encode_ann_segment(*back), *bytes);
    const std::vector<float> q{7.5f, 0.1f, -1.0f, -3.0f};
    for (const auto& filter : {ann::VexilFilter{}, ann::VexilFilter::create({{0, {2}}})})
      EXPECT_EQ(*back->search(q, 10, 16, filter), *idx.search(q, 10, 16, filter));
  }
}

// Encoded into a sink, the segment comes in pieces of about the size asked
// for and, joined, is the whole encoding byte for byte; a sink that refuses
// a piece ends the encoding.
TEST(AnnSegment, EncodingIntoASinkGivesTheSameBytesInPieces) {
  std::vector<AnnRow> rows;
  for (std::uint32_t i = 0; i < 3000; ++i) {
    const float x = static_cast<float>(i);
    rows.push_back(row(7 + i, {std::sin(x), std::cos(x), x * 0.01f, 1.0f}, {i % 5}));
  }
  auto idx = AnnIndex::build(std::move(rows), 1, AnnMetric::Cosine, 4);
  ASSERT_TRUE(idx) << idx.error().text();
  const auto whole = *encode_ann_segment(*idx);
  EXPECT_EQ(*encoded_ann_segment_size(*idx), whole.size());
  // The sizes run from the smallest request, through one that divides no power-of-two buffer
  // evenly, to one larger than the whole segment.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{4093}, std::size_t{65536}, whole.size() * 2}) {
    std::vector<std::uint8_t> joined;
    std::size_t pieces = 0, largest = 0;
    const SegmentSink sink = [&](std::span<const std::uint8_t> p) {
      joined.insert(joined.end(), p.begin(), p.end());
      ++pieces;
      largest = std::max(largest, p.size());
      return true;
    };
    ASSERT_TRUE(encode_ann_segment_to(*idx, piece, sink)) << piece;
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), whole.begin(), whole.end())) << piece;
    // A piece may exceed the requested size by up to 128 KiB, so a sink must not rely on `piece`
    // as a hard limit.
    EXPECT_LE(largest, std::max(piece, std::size_t{1}) + 2 * 65536) << piece;
    if (piece < whole.size() / 4) { EXPECT_GT(pieces, 3u) << piece; }
  }
  int calls = 0;
  // Accepts the first piece and refuses the second. The count of exactly 2 below shows that the
  // sink is not called again after a refusal, which is reported with the same kind as a
  // cancellation.
  const SegmentSink refusing = [&](std::span<const std::uint8_t>) { return ++calls < 2; };
  const auto refused = encode_ann_segment_to(*idx, 4096, refusing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SegmentCodecError::Kind::Interrupted);
  EXPECT_EQ(calls, 2);
}

TEST(AnnSegment, IntoIndexChecksSlotsAndNormalisesCosine) {
  AnnIndex idx = sample_index(AnnMetric::Cosine);
  auto decoded = decode_ann_segment(*encode_ann_segment(idx));
  ASSERT_TRUE(decoded);
  ann::WipedVec<float> raw = decoded->vectors;
  // The slot count is the caller's statement of how many vectors were filled in; 59 is refused
  // even though `raw` holds all 60.
  EXPECT_EQ(into_index(*decode_ann_segment(*encode_ann_segment(idx)), raw, 59).error().text(),
            "rehydration filled 59 of 60 vector slots");
  // Scaled vectors normalise back to the stored unit vectors.
  for (float& v : raw) v *= 3.0f;
  // Kept aside before `raw` is moved, so both functions get the same tripled vectors: into_index
  // normalises them and succeeds, while assemble_index_from_segment expects unit vectors and
  // refuses.
  ann::WipedVec<float> scaled = raw;
  auto again = into_index(std::move(*decoded), std::move(raw), 60);
  ASSERT_TRUE(again) << again.error().text();
  auto fresh = decode_ann_segment(*encode_ann_segment(idx));
  auto refused = assemble_index_from_segment(std::move(*fresh), std::move(scaled));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("cosine point 0 must be zero or unit-normalized"), std::string::npos) << refused.error().text();
}

TEST(AnnSegment, DamagedBytesAreErrorsNeverCrashes) {
  const auto bytes = *encode_ann_segment(sample_index());
  // Empty input is reported against the graph because that section comes first.
  EXPECT_EQ(segment_text(decode_ann_segment({}).error()), "segment truncated in graph");
  auto two = bytes;
  two[0] = 2;
  EXPECT_EQ(segment_text(decode_ann_segment(two).error()), "segment section tag mismatch: expected 1, got 2");
  auto longer = bytes;
  longer.push_back(0);
  EXPECT_EQ(segment_text(decode_ann_segment(longer).error()), "segment has trailing data in body");

  // Flipping a payload byte or a digest byte of each section names that section.
  const char* names[] = {"graph", "sq8", "binary", "tree", "ids", "attrs", "vectors"};
  // Offset of the current section. A section is a tag byte, an 8-byte little-endian payload
  // length, the payload and a 32-byte digest: with a 100-byte payload it covers 141 bytes, and the
  // two flipped positions are 9 and 140.
  std::size_t at = 0;
  for (const char* name : names) {
    std::uint64_t len = 0;
    for (int i = 0; i < 8; ++i) len |= static_cast<std::uint64_t>(bytes[at + 1 + i]) << (8 * i);
    for (std::size_t pos : {at + 9, at + 9 + len + 31}) {
      auto bad = bytes;
      bad[pos] ^= 0x40;
      EXPECT_EQ(segment_text(decode_ann_segment(bad).error()),
                std::string("segment section ") + name + " failed its BLAKE3 check (corrupt)");
    }
    at += 9 + len + 32;
  }
  // The seven sections account for the whole encoding, with nothing between or after them.
  EXPECT_EQ(at, bytes.size());

  // Every truncation fails cleanly.
  for (std::size_t cut = 0; cut < bytes.size(); cut += 7) {
    auto r = decode_ann_segment(std::span(bytes.data(), cut));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SegmentCodecError::Kind::Segment);
  }
}

TEST(AnnSegment, CancelledWorkStopsBeforeStarting) {
  core::CancelToken token;
  token.cancel();
  AnnIndex idx = sample_index();
  EXPECT_EQ(encode_ann_segment(idx, &token).error().kind, SegmentCodecError::Kind::Interrupted);
  // Encoded without the token, so the next call has valid bytes and only the cancellation can stop
  // it.
  auto bytes = *encode_ann_segment(idx);
  EXPECT_EQ(decode_ann_segment(bytes, &token).error().kind, SegmentCodecError::Kind::Interrupted);
}

TEST(AnnSegment, StructuralChecksOfAssembly) {
  AnnIndex idx = sample_index(AnnMetric::InnerProduct);
  const auto bytes = *encode_ann_segment(idx);
  // Decodes afresh for each change, so changes don't add up. The vectors are copied after `mutate`
  // runs; copied earlier, a change to d.vectors would not reach the assembly.
  auto assemble = [&](auto&& mutate) {
    auto d = *decode_ann_segment(bytes);
    mutate(d);
    ann::WipedVec<float> v = d.vectors;
    auto r = assemble_index_from_segment(std::move(d), std::move(v));
    return r ? std::string("ok") : r.error().text();
  };
  const std::string prefix = "VEXIL rejected the decoded segment: invalid format: ";
  // The untouched segment is accepted, which ties the refusals below to their changes.
  EXPECT_EQ(assemble([](DecodedSegment&) {}), "ok");
  EXPECT_EQ(assemble([](DecodedSegment& d) {
              // One edge inside the first cell.
              const auto& pts = d.partition.cells[0].points;
              ann::CsrGraph g;
              g.node_count = d.n;
              g.offsets.assign(d.n + 1, 0);
              // In this form the edges of node p are neighbors[offsets[p]] up to offsets[p + 1].
              // If pts[0] is 4, offsets 0 to 4 are 0 and 5 to 60 are 1, so node 4 alone has an
              // edge. The graph is well formed; it is refused because an index this small is
              // scanned.
              for (std::size_t i = pts[0] + 1; i <= d.n; ++i) g.offsets[i] = 1;
              g.neighbors = {pts[1]};
              d.graph = std::move(g);
            }),
            prefix + "an exact/scan-only index must not persist unused graph edges");
  // Three attribute values give three partition cells, each needing a medoid.
  EXPECT_EQ(assemble([](DecodedSegment& d) { d.medoids.pop_back(); }),
            prefix + "medoid count 2 must equal partition cell count 3");
  EXPECT_EQ(assemble([](DecodedSegment& d) { d.global_medoid = 1; }),
            prefix + "an index without global graph traversal must use deterministic global_medoid 0");
  EXPECT_EQ(assemble([](DecodedSegment& d) { d.vectors[0] += 1.0f; }), "ok");  // no SQ8 codes to disagree
  // Point 0 has attribute value 0; the flip makes it 1 while the partition still lists the point
  // in cell 0.
  EXPECT_EQ(assemble([](DecodedSegment& d) { d.attributes[0][0] ^= 1; }),
            prefix + "point 0 attribute 0 does not match partition cell 0");
}

// Above 20,000 points SQ8 codes are stored and must be exactly what the
// vectors give; lists longer than one copy step come back whole.
TEST(AnnSegment, FullIndexRoundTripAndSq8Agreement) {
  std::vector<AnnRow> rows;
  for (std::uint32_t i = 0; i < 25000; ++i) {
    const float x = static_cast<float>(i);
    rows.push_back(row(5 + 2 * i, {std::sin(x), std::cos(x * 0.7f), std::sin(x * 1.3f) * 3, 0.001f * x}));
  }
  auto idx = AnnIndex::build(std::move(rows), 0, AnnMetric::L2, 4);
  ASSERT_TRUE(idx) << idx.error().text();
  const auto bytes = *encode_ann_segment(*idx);
  auto assemble = [&](auto&& mutate) {
    auto d = *decode_ann_segment(bytes);
    mutate(d);
    ann::WipedVec<float> v = d.vectors;
    // Returns the result itself rather than its text, since the undamaged case goes on to search
    // the index.
    return assemble_index_from_segment(std::move(d), std::move(v));
  };
  auto back = assemble([](DecodedSegment&) {});
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*encode_ann_segment(*back), bytes);
  const std::vector<float> q{0.2f, -0.5f, 1.0f, 12.0f};
  EXPECT_EQ(*back->search(q, 10, 64, {}), *idx->search(q, 10, 64, {}));

  const std::string mismatch =
      "VEXIL rejected the decoded segment: invalid format: SQ8 codes or metadata do not match the persisted point store";
  // The first change alters a vector and leaves its codes; the other two alter the codes or their
  // metadata and leave the vectors. The last moves a minimum by a single float step, so the
  // comparison has to be exact, without a tolerance.
  const std::vector<std::pair<const char*, std::function<void(DecodedSegment&)>>> changes = {
      {"a vector component far below its range", [](DecodedSegment& d) { d.vectors[4 * 777] = -50.0f; }},
      {"a stored code", [](DecodedSegment& d) { d.sq8.codes[4 * 24999 + 3] ^= 1; }},
      {"a stored minimum", [](DecodedSegment& d) { d.sq8.mins[2] = std::nextafter(d.sq8.mins[2], -10.0f); }},
  };
  for (const auto& [what, change] : changes) {
    auto r = assemble(change);
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().text(), mismatch) << what;
  }
}

TEST(AnnSegment, AttributeCodesAndRowPositions) {
  using Cols = std::vector<std::vector<std::uint32_t>>;
  // The second argument gives the number of codes per column, so with 3 the valid codes are 0 to
  // 2.
  EXPECT_FALSE(*check_attribute_codes(Cols{{0, 3, 1}}, std::vector<std::uint64_t>{3}));
  EXPECT_TRUE(*check_attribute_codes(Cols{{0, 2, 1}}, std::vector<std::uint64_t>{3}));
  // Two counts for one column do not match, although the code itself is in range.
  EXPECT_FALSE(*check_attribute_codes(Cols{{0}}, std::vector<std::uint64_t>{1, 1}));
  // Without counts, a single column of zeros is accepted, the form an index without attributes
  // has; a second column is refused.
  EXPECT_TRUE(*check_attribute_codes(Cols{{0, 0}}, std::nullopt));
  EXPECT_FALSE(*check_attribute_codes(Cols{{0}, {0}}, std::nullopt));
  const std::vector<std::uint64_t> ids{10, 20, 10};
  auto map = row_position_map(ids);
  // Id 10 occurs at positions 0 and 2, and the later position wins.
  EXPECT_EQ(map.at(10), 2u);
  EXPECT_EQ(map.at(20), 1u);
}

}  // namespace
}  // namespace quorvel::vector
