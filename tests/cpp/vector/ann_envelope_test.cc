/*
 * Encodes a sample ANN segment header, decodes it again, and checks that damaged copies are
 * refused with the expected text. The envelope ends in a hash of the bytes before it, so a test
 * that aims at a later check must recompute that hash after its edit.
 */
#include <gtest/gtest.h>

#include "crypto/blake3.h"
#include "vector/ann_envelope.h"

namespace quorvel::vector {
namespace {

AnnSegmentHeader sample_header() {
  AnnSegmentHeader h;
  h.config_fingerprint = default_config_fingerprint(AnnMetric::Cosine);
  h.dim = 3;
  h.metric = 2;
  h.row_count = 7;
  // A negative row id in its unsigned 64-bit form, to show that the top bits survive.
  h.largest_row_id = static_cast<std::uint64_t>(-5);
  h.root_page = 12;
  h.root_txn = 99;
  h.vector_column = 1;
  h.filter_columns = {2, 4};
  h.dictionaries = {{{4, 1}, {4, 2}}, {{7, 'x', 0}}};
  h.content_fingerprint[0] = 0xAB;
  h.body_digest[31] = 0xCD;
  h.chunk_count = 3;
  return h;
}

std::string detail(std::span<const std::uint8_t> bytes) {
  auto r = decode_ann_segment_header(bytes);
  return r ? "ok" : r.error().text();
}

// Replaces the self-hash after an edit of the bytes before it.
std::vector<std::uint8_t> rehash(std::vector<std::uint8_t> b) {
  // Needs at least 32 bytes, since the old hash is cut off first.
  b.resize(b.size() - 32);
  const auto d = crypto::blake3_hash(b);
  b.insert(b.end(), d.begin(), d.end());
  return b;
}

TEST(AnnEnvelope, HeaderRoundTrip) {
  const AnnSegmentHeader h = sample_header();
  const auto bytes = encode_ann_segment_envelope(h);
  auto back = decode_ann_segment_header(bytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->version, 4);
  EXPECT_EQ(back->config_fingerprint, h.config_fingerprint);
  EXPECT_EQ(back->largest_row_id, h.largest_row_id);
  EXPECT_EQ(back->filter_columns, h.filter_columns);
  EXPECT_EQ(back->dictionaries, h.dictionaries);
  EXPECT_EQ(back->content_fingerprint, h.content_fingerprint);
  EXPECT_EQ(back->body_digest, h.body_digest);
  EXPECT_EQ(back->chunk_count, 3u);
  EXPECT_EQ(back->writer_tag, "quorvel-sql 2.7.0");
  AnnSegmentHeader none;
  EXPECT_EQ(detail(encode_ann_segment_envelope(none)), "ok");
}

TEST(AnnEnvelope, DamagedHeadersAreRefused) {
  const std::string p = "invalid value: ANN segment header: ";
  const auto bytes = encode_ann_segment_envelope(sample_header());
  EXPECT_EQ(detail(std::span(bytes).first(31)), p + "truncated");
  // Flips one bit in every fifth byte. Byte 0 belongs to the magic and still gives the hash error,
  // so the hash is checked first.
  for (std::size_t i = 0; i < bytes.size(); i += 5) {
    auto bad = bytes;
    bad[i] ^= 1;
    EXPECT_EQ(detail(bad), p + "self-hash mismatch (corrupt)") << i;
  }
  auto magic = bytes;
  magic[0] = 'B';
  EXPECT_EQ(detail(rehash(magic)), p + "bad magic");
  // Rehashing leaves four zero bytes before the hash, too few for a header; this is reported as
  // truncation, not as bad magic.
  std::vector<std::uint8_t> short_one(36, 0);
  EXPECT_EQ(detail(rehash(short_one)), p + "truncated");
  auto trailing = bytes;
  trailing.insert(trailing.end() - 32, 0);
  EXPECT_EQ(detail(rehash(trailing)), p + "trailing bytes");

  // The second entry of the first dictionary: its code, then its key.
  auto h = sample_header();
  const auto base = encode_ann_segment_envelope(h);
  // The fields before the first dictionary take 96 bytes. Its 8-byte entry count follows, then the
  // first entry (8-byte key length, 2 key bytes, 4-byte code) and the second's key length and key,
  // which puts the second code at 128.
  const std::size_t first_dict = 7 + 2 + 32 + 2 + 1 + 8 * 4 + 4 + 4 + 8 + 4;
  const std::size_t second_code = first_dict + 8 + (8 + 2 + 4) + 8 + 2;
  auto codes = base;
  codes[second_code] = 2;
  EXPECT_EQ(detail(rehash(codes)), p + "dictionary codes are not canonical");
  // The encoder writes the duplicate without complaint and hashes it, so the decoder is what
  // refuses it.
  h.dictionaries[0][1] = h.dictionaries[0][0];
  EXPECT_EQ(detail(encode_ann_segment_envelope(h)), p + "dictionary contains duplicate keys");
  auto huge = base;
  huge[first_dict + 7] = 0x7F;  // entry count far beyond the header
  EXPECT_EQ(detail(rehash(huge)), p + "dictionary entry count exceeds the header");
}

TEST(AnnEnvelope, ChunkLayout) {
  EXPECT_EQ(ann_chunk_count(2 * kAnnChunkBytes), 2u);
  EXPECT_EQ(ann_chunk_count(2 * kAnnChunkBytes + 1), 3u);
  EXPECT_EQ(ann_chunk_count(3 * kAnnChunkBytes + 10), 4u);
  // 258 is 0x0102, stored big-endian, so byte order of the keys equals numeric order of the
  // chunks.
  EXPECT_EQ(ann_chunk_key(258), (std::array<std::uint8_t, 4>{0, 0, 1, 2}));
  EXPECT_EQ(ann_segment_tree_name("Docs"), "__annseg_Docs");
}

}  // namespace
}  // namespace quorvel::vector
