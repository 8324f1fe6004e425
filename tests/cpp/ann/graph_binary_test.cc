/*
 * Exercises the compact adjacency form, the builder that produces it, the seeded generator and the
 * sign-bit codes. Graph checks come in layers: decoding judges offsets and neighbor range,
 * neighbor validation judges order and self-edges within a row, and the cell checks judge reach
 * and crossing edges. A graph that breaks a later layer still decodes, which is how the tests
 * build their bad inputs. Messages are compared whole, so rewording an error text fails here.
 */
#include <gtest/gtest.h>

#include "ann/binary.h"
#include "ann/graph.h"
#include "ann/rng.h"
#include "test_util.h"

namespace quorvel::ann {
namespace {

TEST(CsrGraphTest, DecodeRefusesEachMalformedShape) {
  // A graph of n nodes needs n + 1 offsets, node i owning the neighbors from offsets[i] up to
  // offsets[i + 1]. With {0, 2, 1, 2} node 1 would run from 2 back to 1. {0, 1, 1, 3} also has a
  // wrong final offset, yet node 2 is what gets reported, so the per-node check has to come first.
  struct Case {
    std::vector<std::uint32_t> offsets, neighbors;
    std::uint64_t n;
    const char* message;
  } cases[] = {
      {{1, 1, 1, 2}, {1, 0}, 3, "graph offsets must start at zero"},
      {{0, 2, 1, 2}, {1, 0}, 3, "graph offsets at node 1 are not monotone and within neighbor storage"},
      {{0, 1, 1, 3}, {1, 0}, 3, "graph offsets at node 2 are not monotone and within neighbor storage"},
      {{0, 1, 1, 1}, {1, 0}, 3, "graph final offset must equal neighbor count 2"},
      {{0, 1, 1, 2}, {1, 3}, 3, "graph contains out-of-range neighbor 3 for 3 nodes"},
      {{0, 1, 2}, {1, 0}, 3, "graph has 3 offsets; expected 4"},
  };
  for (auto& c : cases) {
    auto r = decode_csr_graph(c.offsets, c.neighbors, c.n);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), VexilError::Kind::InvalidFormat);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // One offset is also far too few for 2^32 nodes, but Overflow is expected, so the node count
  // must be judged before the offset count.
  auto big = decode_csr_graph({0}, {}, 4294967296ULL);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), VexilError::Kind::Overflow);
  EXPECT_TRUE(decode_csr_graph({0, 1, 1, 2}, {1, 0}, 3));
  auto empty = decode_csr_graph({0}, {}, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->node_count, 0u);
}

TEST(CsrGraphTest, NeighborValidation) {
  // Node 2 owns {1, 2, 5}, which is in range and so decodes; only the later check sees that 2
  // points at itself.
  auto g = decode_csr_graph({0, 0, 0, 3, 3, 3, 3}, {1, 2, 5}, 6);
  ASSERT_TRUE(g);
  auto r = validate_graph_neighbors(*g);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "graph contains a self-edge at point 2");
  g = decode_csr_graph({0, 2, 2}, {1, 1}, 2);
  ASSERT_TRUE(g);
  r = validate_graph_neighbors(*g);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "graph neighbors for point 0 must be strictly increasing");
  g = decode_csr_graph({0, 2, 2, 2, 2}, {3, 1}, 4);
  EXPECT_EQ(validate_graph_neighbors(*g).error().message(), "graph neighbors for point 0 must be strictly increasing");
  g = decode_csr_graph({0, 2, 3, 3, 3}, {1, 3, 0}, 4);
  EXPECT_TRUE(validate_graph_neighbors(*g));
  EXPECT_EQ(std::vector<std::uint32_t>(g->neighbors_within(0, 2, 3).begin(), g->neighbors_within(0, 2, 3).end()),
            std::vector<std::uint32_t>{3});
}

PartitionCell cell_of(std::vector<std::uint32_t> pts) {
  PartitionCell c;
  c.points = std::move(pts);
  return c;
}

TEST(CsrGraphTest, LocalGraphValidation) {
  // Cell 0 = {0,1,2}, medoid 1, only 1->0 and an edge 1->3 leaving the cell.
  auto g = decode_csr_graph({0, 0, 2, 2, 2}, {0, 3}, 4);
  ASSERT_TRUE(g);
  std::vector<PartitionCell> cells = {cell_of({0, 1, 2}), cell_of({3})};
  std::vector<std::uint32_t> medoids = {1, 3};
  // The walk starts at medoid 1 and finds 0. Nothing leads to 2, and 3 belongs to the other cell,
  // so the count is 2 of 3.
  auto r = validate_local_graphs(*g, cells, medoids, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "local graph reaches 2 of 3 points in partition cell 0");
  // Without the reachability check the same graph passes, edge 1->3 included; finding that edge is
  // left to check_local_graph_edges below.
  EXPECT_TRUE(validate_local_graphs(*g, cells, medoids, false));

  // IDs 4 and 6 leave a gap at 5. Cells must be unbroken ID ranges even when reachability is not
  // asked for.
  std::vector<PartitionCell> gap = {cell_of({0, 1, 2, 3}), cell_of({4, 6})};
  auto g7 = decode_csr_graph(std::vector<std::uint32_t>(8, 0), {}, 7);
  r = validate_local_graphs(*g7, gap, std::vector<std::uint32_t>{0, 4}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "partition cell 1 point IDs must form one contiguous range for local graph slicing");

  // A chain 1->0, 1->2 reaches the whole cell.
  auto ok = decode_csr_graph({0, 0, 2, 2, 2}, {0, 2}, 4);
  EXPECT_TRUE(validate_local_graphs(*ok, cells, medoids, true));

  std::vector<std::uint32_t> point_cell = {0, 0, 0, 1};
  auto cross = check_local_graph_edges(*g, point_cell);
  ASSERT_FALSE(cross);
  EXPECT_EQ(cross.error().message(), "local-only graph edge 1->3 crosses partition cells");
  EXPECT_TRUE(check_local_graph_edges(*ok, point_cell));
}

TEST(GraphBuilderTest, ConversionSortsDedupesAndChecksRange) {
  auto b = GraphBuilder::create(6);
  ASSERT_TRUE(b);
  // The builder stores pushes as they come, the second 5 included, which is why the row holds four
  // entries below. Sorting and removal of repeats happen on conversion.
  for (std::uint32_t t : {5u, 3u, 5u, 1u}) ASSERT_TRUE(b->push_edge(0, t));
  auto r = b->push_edge(6, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "graph node 6 is outside the builder's 6-node range");
  r = b->push_edge(0, 6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "graph node 6 is outside the builder's 6-node range");
  EXPECT_EQ(b->row(0).size(), 4u);  // refused pushes change nothing
  auto snap = b->snapshot();
  ASSERT_TRUE(snap);
  // Edge 2->1 is pushed twice after the snapshot. The snapshot must not show it, and the final
  // graph holds it once, between offsets 3 and 4 of node 2.
  ASSERT_TRUE(b->push_edge(2, 2 - 1));
  ASSERT_TRUE(b->push_edge(2, 1));
  EXPECT_EQ(snap->neighbors, (std::vector<std::uint32_t>{1, 3, 5}));  // later pushes not in the snapshot
  auto g = std::move(*b).into_csr();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->offsets, (std::vector<std::uint32_t>{0, 3, 3, 4, 4, 4, 4}));
  EXPECT_EQ(g->neighbors, (std::vector<std::uint32_t>{1, 3, 5, 1}));
  auto none = GraphBuilder::create(0);
  auto g0 = std::move(*none).into_csr();
  ASSERT_TRUE(g0);
  EXPECT_EQ(g0->offsets, std::vector<std::uint32_t>{0});
}

TEST(RngTest, SeedDerivationAndChaCha12Keystream) {
  EXPECT_EQ(splitmix_seed(0, 0, 0), 0xE220A8397B1DCDAFULL);
  // ChaCha with 12 rounds, zero key, zero nonce, block 0.
  ChaChaRng rng(std::array<std::uint8_t, 32>{});
  const std::uint32_t w0 = rng.next_u32(), w1 = rng.next_u32();
  EXPECT_EQ(w0, 0x6a9af49bu);
  EXPECT_EQ(w1, 0x53f95507u);
  auto a = ChaChaRng::from_seed(123), b = ChaChaRng::from_seed(123);
  for (int i = 0; i < 200; ++i) {
    const auto x = a.below_u64(7);
    EXPECT_EQ(x, b.below_u64(7));
    EXPECT_LT(x, 7u);
    EXPECT_LT(a.below_u32(3), 3u);
    // The value is unused, but b has to draw as often as a does; otherwise the two streams would
    // drift apart and the next comparison could fail.
    b.below_u32(3);
  }
}

TEST(BinaryCodesTest, EncodingShapes) {
  // Dimension 1: block size 1, bit set when sign*x >= 0.
  auto one = build_binary_signs(1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->block_size, 1u);
  EXPECT_EQ(one->code_words, 1u);
  // Zero sets the bit whichever sign was drawn, because -0.0f >= 0.0f is true.
  for (float x : {2.0f, -2.0f, 0.0f}) {
    std::uint64_t w = 0;
    ASSERT_TRUE(encode_sign_code(std::span<const float>(&x, 1), one->signs, 1, std::span<std::uint64_t>(&w, 1)));
    EXPECT_EQ(w, (one->signs[0] * x >= 0.0f) ? 1u : 0u) << x;
  }
  // The block is the largest power of two dividing the dimension: 384 = 3 * 128 and 768 = 3 * 256.
  EXPECT_EQ(build_binary_signs(384)->block_size, 128u);
  EXPECT_EQ(build_binary_signs(384)->code_words, 6u);
  EXPECT_EQ(build_binary_signs(768)->block_size, 256u);
  // Same dimension, same signs.
  auto s1 = draw_binary_signs(100), s2 = draw_binary_signs(100);
  EXPECT_EQ(*s1, *s2);

  // Dimension 65: two words, padding bits stay clear; a zero vector sets every bit.
  auto codes = BinaryCodes::build(std::vector<float>(65 * 2, 0.0f), 65);
  ASSERT_TRUE(codes);
  ASSERT_EQ(codes->words.size(), 4u);
  EXPECT_EQ(codes->words[0], ~std::uint64_t{0});
  EXPECT_EQ(codes->words[1], 1u);
  EXPECT_EQ(codes->hamming(1, codes->words.data()), 0u);

  // Walsh-Hadamard mixing on dimension 2: (s0*x0 + s1*x1, s0*x0 - s1*x1).
  auto two = build_binary_signs(2);
  const float v[2] = {1.0f, 3.0f};
  std::uint64_t w = 0;
  ASSERT_TRUE(encode_sign_code(v, two->signs, 2, std::span<std::uint64_t>(&w, 1)));
  // The signs are drawn, not pinned here, so the expected bits are worked out from them. With
  // signs 1 and -1, y0 = -2 and y1 = 4, which gives code 2.
  const double y0 = two->signs[0] * 1.0 + two->signs[1] * 3.0, y1 = two->signs[0] * 1.0 - two->signs[1] * 3.0;
  EXPECT_EQ(w, (y0 >= 0 ? 1u : 0u) | (y1 >= 0 ? 2u : 0u));

  auto bad = BinaryCodes::build(std::vector<float>(5, 0.0f), 2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "binary-code vector length 5 must be divisible by dimension 2");
}

TEST(BinaryCodesTest, DecodeRefusals) {
  auto signs = [](std::size_t d) { return *draw_binary_signs(d); };
  auto msg = [](VexilResult<BinaryCodes> r) { return r ? std::string("ok") : r.error().message(); };
  EXPECT_EQ(msg(decode_binary_codes({}, 6, signs(385), 1)), "binary code_words 6 must equal ceil(385/64) = 7");
  EXPECT_EQ(msg(decode_binary_codes({}, 1, {}, 1)), "binary-code dimension must be greater than zero");
  EXPECT_EQ(msg(decode_binary_codes(WipedVec<std::uint64_t>(3, 0), 2, signs(100), 4)),
            "binary code length 3 must be divisible by code_words 2");
  // 3 divides 384 but is no power of two; 256 is one but does not divide 384. A smaller block than
  // the builder would pick, such as 2, is accepted.
  EXPECT_EQ(msg(decode_binary_codes({}, 6, signs(384), 3)), "binary block size 3 must be a nonzero power of two dividing dimension 384");
  EXPECT_EQ(msg(decode_binary_codes({}, 6, signs(384), 256)),
            "binary block size 256 must be a nonzero power of two dividing dimension 384");
  EXPECT_EQ(msg(decode_binary_codes({}, 6, signs(384), 2)), "ok");
  auto s = signs(10);
  s[4] = 0.0f;
  EXPECT_EQ(msg(decode_binary_codes({}, 1, s, 2)), "binary sign for dimension 4 must be -1 or 1, got 0");
  s[4] = 2.0f;
  EXPECT_EQ(msg(decode_binary_codes({}, 1, s, 2)), "binary sign for dimension 4 must be -1 or 1, got 2");
  // Ten dimensions use bits 0 to 9, mask 0x3FF. 0x400 is bit 10 of the second code, a padding bit
  // that must be clear.
  EXPECT_EQ(msg(decode_binary_codes(WipedVec<std::uint64_t>{0x3FF, 0x400}, 1, signs(10), 2)),
            "binary code sets bits beyond the vector dimension");
  EXPECT_EQ(msg(decode_binary_codes(WipedVec<std::uint64_t>{0x3FF, 0x3FF}, 1, signs(10), 2)), "ok");
}

}  // namespace
}  // namespace quorvel::ann
