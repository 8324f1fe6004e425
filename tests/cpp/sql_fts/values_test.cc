/*
 * Pins the byte forms of tsvector and tsquery values and the limits their builders, encoders and
 * decoders enforce. Good values are built, encoded, decoded and rendered, while bad ones are
 * written byte by byte so that each error text is reached on purpose. The hand-written arrays
 * depend on the exact layout, so a format change has to be carried into them. Encoding and
 * decoding also have to stop when a cancel flag is set.
 */
#include <gtest/gtest.h>

#include "fts_test_util.h"

namespace quorvel::sql::fts::testing {
namespace {

// Takes the builder by value because finish consumes it; callers move theirs in and must not use
// it afterwards.
std::string render_builder(TsVectorBuilder b) {
  return show(std::move(b).finish(nullptr));
}

TEST(TsVectorBuilder, PositionsSortedCappedAndOverflowFlagged) {
  // Weights run from 0 for D, which is not printed, to 3 for A. The calls for cat leave (1,D),
  // (4,C) and (4,A): a position may repeat with another weight, but an equal pair may not.
  TsVectorBuilder b;
  ASSERT_TRUE(b.add_position("dog", 4, 3));
  ASSERT_TRUE(b.add_position("cat", 4, 3));
  ASSERT_TRUE(b.add_position("cat", 1, 0));
  ASSERT_TRUE(b.add_position("cat", 4, 3));  // repeated pair kept once
  ASSERT_TRUE(b.add_position("cat", 4, 1));  // same position, lower weight first
  ASSERT_TRUE(b.add_lexeme("ant"));
  ASSERT_TRUE(b.add_lexeme("cat"));          // existing entry unchanged
  ASSERT_TRUE(b.add_position("eel", 16383, 0));
  EXPECT_EQ(render_builder(std::move(b)), "'ant' 'cat':1,4C,4A 'dog':4A 'eel':16383");

  // Positions outside 1 to 16383 are not errors: the calls succeed, the lexemes are not stored,
  // and the overflow flag reports the loss.
  TsVectorBuilder over;
  ASSERT_TRUE(over.add_position("x", 0, 0));
  ASSERT_TRUE(over.add_position("y", 16384, 0));
  EXPECT_TRUE(over.overflow());
  const auto bytes = std::move(over).encode();
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{1, 0, 0, 0, 0}));  // nothing recorded, flag set

  // The smallest value is five bytes: the flag, then a four-byte entry count.
  EXPECT_EQ(TsVectorBuilder().encode(), (std::vector<std::uint8_t>{0, 0, 0, 0, 0}));
  EXPECT_EQ(render_builder(TsVectorBuilder()), "");
}

TEST(TsVectorBuilder, KeepsFirst255PositionsAndRefusesLongLexemes) {
  TsVectorBuilder b;
  // Adding downwards shows that the cap goes by order of arrival, not by position. The first 255
  // added are 300 down to 46, and they are sorted afterwards.
  for (int p = 300; p >= 1; --p) ASSERT_TRUE(b.add_position("w", static_cast<std::uint16_t>(p), 0));
  auto v = std::move(b).finish(nullptr);
  auto doc = decode_tsvector_entries(v->as_bytes());
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->entries[0].positions.size(), 255u);
  EXPECT_EQ(doc->entries[0].positions.front(), 46);  // 300..46 were added first
  EXPECT_EQ(doc->entries[0].positions.back(), 300);

  TsVectorBuilder big;
  EXPECT_EQ(error_of(big.add_lexeme(std::string(65536, 'a'))),
            "invalid value: FTS lexeme is 65536 bytes; the maximum is 65535");
  EXPECT_TRUE(big.add_lexeme(std::string(65535, 'a')));
}

TEST(TsVectorReader, RefusesTruncatedValues) {
  // After the flag and the little-endian count, an entry holds a two-byte length, its bytes, a
  // two-byte position count and two bytes per position. Each array stops inside one of these
  // parts.
  struct C {
    std::vector<std::uint8_t> bytes;
    const char* error;
  } cases[] = {
      {{}, "invalid value: empty tsvector"},
      {{0, 1, 0}, "invalid value: truncated tsvector header"},
      {{0, 1, 0, 0, 0, 3}, "invalid value: truncated tsvector lex"},
      {{0, 1, 0, 0, 0, 3, 0, 'c', 'a'}, "invalid value: truncated lex bytes"},
      {{0, 1, 0, 0, 0, 1, 0, 'c', 0}, "invalid value: truncated pos count"},
      {{0, 1, 0, 0, 0, 1, 0, 'c', 2, 0, 1, 0}, "invalid value: truncated positions"},
  };
  for (const auto& c : cases) {
    auto r = decode_tsvector_entries(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  // Bytes after the N-th entry are not examined.
  auto extra = raw_tsvector({{"a", {1}}});
  extra.push_back(0xFF);
  EXPECT_TRUE(decode_tsvector_entries(extra));
}

// The weight mask uses 8 for A, 4 for B, 2 for C and 1 for D. Zero means no weight filter and
// prints nothing.
TsQueryTree lex(const char* t, std::uint8_t w = 0, bool prefix = false) { return TsQueryNode::lexeme(t, w, prefix); }
TsQueryTree op(TsQueryNode::Kind k, TsQueryTree l, TsQueryTree r, std::uint16_t d = 0) {
  return TsQueryNode::binary(k, std::move(l), std::move(r), d);
}
using K = TsQueryNode::Kind;

TEST(TsQuery, RoundTripsAndRendersItsTextForm) {
  struct C {
    TsQueryTree tree;
    const char* text;
  };
  C cases[] = {
      {op(K::And, lex("cat"), op(K::Or, lex("dog"), lex("rat"))), "'cat' & ('dog' | 'rat')"},
      {lex("supern", 8 | 4, true), "'supern':*AB"},
      {lex("x", 1 | 2), "'x':CD"},
      {op(K::Phrase, lex("a"), lex("b"), 3), "'a' <3> 'b'"},
      {op(K::Phrase, op(K::Phrase, lex("a"), lex("b"), 1), lex("c"), 1), "'a' <-> 'b' <-> 'c'"},
      {TsQueryNode::negate(op(K::And, lex("a"), lex("b"))), "!'a' & 'b'"},
      {lex("o'brien"), "'o'brien'"},
  };
  for (auto& c : cases) {
    auto bytes = encode_tsquery(*c.tree);
    ASSERT_TRUE(bytes);
    auto back = decode_tsquery(*bytes);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(render_tsquery_text(**back), c.text);
    // Encoding the decoded tree again must give the same bytes, so the trip loses nothing that the
    // encoding holds.
    EXPECT_EQ(*encode_tsquery(**back), *bytes);
  }
  // Invalid UTF-8 in a lexeme renders with replacement characters.
  EXPECT_EQ(render_tsquery_text(*lex("a\xFF" "b")), "'a\xEF\xBF\xBD" "b'");
}

TEST(TsQuery, DecoderRefusesBadBytes) {
  const std::vector<std::uint8_t> good = *encode_tsquery(*lex("a"));
  auto trailing = good;
  trailing.push_back(0);
  // Tag 0 is a lexeme: two-byte length, bytes, then two more bytes, the last of which the fifth
  // case lacks. Tag 1 takes two operands, and its case supplies one. Unlike a tsvector, a tsquery
  // may have nothing after its end.
  struct C {
    std::vector<std::uint8_t> bytes;
    const char* error;
  } cases[] = {
      {{9}, "invalid value: unknown tsquery tag: 9"},
      {trailing, "invalid value: trailing tsquery bytes"},
      {{}, "invalid value: truncated tsquery"},
      {{1, 0, 1, 0, 'a', 0, 0}, "invalid value: truncated tsquery"},
      {{0, 1}, "invalid value: truncated tsquery lex"},
      {{0, 1, 0, 'a', 0}, "invalid value: truncated tsquery lex body"},
      {{4, 1}, "invalid value: truncated phrase distance"},
  };
  for (const auto& c : cases) {
    auto r = decode_tsquery(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(TsQuery, ComplexityLimits) {
  const std::string limit = "invalid value: tsquery exceeds the complexity limit (4096 nodes, depth 64)";
  auto nested_nots = [](int n) {
    // Tag 3 wraps one operand, so n of them around a lexeme are n + 1 levels deep: 63 reach the
    // limit of 64 and 64 pass it.
    std::vector<std::uint8_t> b(static_cast<std::size_t>(n), 3);
    b.insert(b.end(), {0, 1, 0, 'a', 0, 0});
    return b;
  };
  EXPECT_TRUE(decode_tsquery(nested_nots(63)));
  EXPECT_EQ(decode_tsquery(nested_nots(64)).error().text(), limit);

  // Balanced Or trees: 2048 leaves make 4095 nodes; one more And makes 4097.
  auto balanced = [](int leaves) {
    // Pairing level by level keeps the tree shallow, about 12 levels for 2048 leaves, so the node
    // limit is tested without touching the depth limit. At least one leaf is needed, because the
    // last tree left is returned.
    std::vector<TsQueryTree> t;
    for (int i = 0; i < leaves; ++i) t.push_back(lex("x"));
    while (t.size() > 1) {
      std::vector<TsQueryTree> next;
      for (std::size_t i = 0; i + 1 < t.size(); i += 2) next.push_back(op(K::Or, std::move(t[i]), std::move(t[i + 1])));
      if (t.size() % 2) next.push_back(std::move(t.back()));
      t = std::move(next);
    }
    return std::move(t[0]);
  };
  auto ok = balanced(2048);
  auto bytes = encode_tsquery(*ok);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(decode_tsquery(*bytes));
  auto too_big = op(K::And, balanced(2048), lex("y"));
  EXPECT_EQ(validate_tsquery(*too_big).error().text(), limit);
  EXPECT_EQ(encode_tsquery(*too_big).error().text(), limit);
  // A hand-made 4097-node payload is refused by the decoder too.
  std::vector<std::uint8_t> raw{1};
  // The encoder refuses this tree, so the payload is joined by hand: a two-operand tag, the 4095
  // encoded nodes, and one lexeme, 4097 in all.
  raw.insert(raw.end(), bytes->begin(), bytes->end());
  raw.insert(raw.end(), {0, 1, 0, 'y', 0, 0});
  EXPECT_EQ(decode_tsquery(raw).error().text(), limit);
}

TEST(Cancellation, SetFlagStopsEncodingAndDecoding) {
  core::CancelToken flag;
  flag.cancel();
  TsVectorBuilder b;
  ASSERT_TRUE(b.add_position("a", 1, 0));
  // Adding positions takes no flag, so the builder fills normally and the stop shows up when
  // encoding.
  EXPECT_TRUE(std::move(b).encode_interruptible(&flag).error().is_interrupted());
  const auto bytes = *encode_tsquery(*lex("a"));
  EXPECT_TRUE(decode_tsquery_interruptible(bytes, &flag).error().is_interrupted());
}

}  // namespace
}  // namespace quorvel::sql::fts::testing
