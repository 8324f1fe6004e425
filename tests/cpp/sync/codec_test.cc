// Replication error texts and the message codec: every decode check in
// order, the encoder's limits, and round trips of all sixteen messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/bytes_le.h"
#include "sync/message.h"
#include "sync/sync_error.h"

namespace quorvel::sync {
namespace {

using Bytes = std::vector<std::uint8_t>;
using PE = ProtocolError;

// Builds tag, little-endian payload length and payload with no checks, so a test can make frames
// the encoder would refuse. frame(8, {0}) gives 8, 1, 0, 0, 0, 0.
Bytes frame(std::uint8_t tag, const Bytes& payload) {
  Bytes b(5 + payload.size());
  b[0] = tag;
  crypto::put_u32(b.data() + 1, static_cast<std::uint32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), b.begin() + 5);
  return b;
}

// Little-endian fields appended in order.
struct Le {
  Bytes b;
  // Each call returns the object itself, so fields chain. Wider fields are split into narrower
  // ones, low part first: u16(2049) is 0x0801 and appends 0x01, then 0x08.
  Le& u8(std::uint8_t v) { return b.push_back(v), *this; }
  Le& u16(std::uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
  Le& u32(std::uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  Le& fill(std::size_t n, std::uint8_t v = 0) { return b.insert(b.end(), n, v), *this; }
};

// Bytes count up from the seed and wrap at 256, so a hash that is shifted, cut or swapped with
// another seed's shows up in a comparison.
RootHash hash_of(std::uint8_t seed) {
  RootHash h;
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(seed + i);
  return h;
}

TEST(SyncErrorText, EveryVariantRendersItsText) {
  struct Case {
    std::string got, want;
  };
  // Texts are compared in full. Magic numbers print as eight hex digits and flags as two, padded
  // with zeros, so 0x10 becomes 0x00000010 and 2 becomes 0x02. A SyncError puts its own prefix
  // before the text of the error it wraps.
  const Case cases[] = {
      {PE::truncated("message header", 5, 3).text(), "message header: expected at least 5 bytes, got 3"},
      {PE::unknown_message_type(12).text(), "unknown message type: 12"},
      {PE::count_exceeds_present("DigestRequest", 5, 3).text(), "DigestRequest: count 5 exceeds the 3 entries present"},
      {PE::reserve_failed("serialized message", 9).text(), "serialized message: unable to reserve capacity for 9 items"},
      {PE::length_overflow("message").text(), "message: length arithmetic overflow"},
      {PE::length_mismatch("DigestRequest", 8, 9).text(), "DigestRequest: expected exactly 8 bytes, got 9"},
      {PE::invalid_page_type(5).text(), "invalid page type in page digest: 5"},
      {PE::invalid_value_type(3).text(), "invalid value type in diff entry: 3"},
      {PE::message_too_large(67108865, 67108864).text(), "sync message is 67108865 bytes, maximum is 67108864"},
      {PE::value_too_large(67106767, 67106766).text(),
       "sync value is 67106767 bytes, maximum is 67106766; streaming sync is required"},
      {PE::invalid_length("TableSyncEnd name", 0, 2048).text(), "TableSyncEnd name length 0 is invalid; maximum is 2048"},
      {PE::invalid_bool("TableListRequest crdt_aware", 2).text(), "TableListRequest crdt_aware: invalid boolean byte 2"},
      {PatchError::invalid_magic(0x53594E43, 0x434e5953).text(),
       "invalid patch magic: expected 0x53594e43, got 0x434e5953"},
      {PatchError::invalid_magic(0x53594E43, 0x10).text(), "invalid patch magic: expected 0x53594e43, got 0x00000010"},
      {PatchError::unsupported_version(3).text(), "unsupported patch version: 3"},
      {PatchError::truncated(18, 17).text(), "patch data truncated: expected at least 18 bytes, got 17"},
      {PatchError::invalid_entry_kind(2).text(), "invalid entry kind: 2"},
      {PatchError::unsupported_flags(2).text(), "unsupported patch flags: 0x02"},
      {PatchError::unsupported_flags(0xab).text(), "unsupported patch flags: 0xab"},
      {PatchError::invalid_entry_count(2, 1).text(), "invalid patch entry count 2: maximum is 1"},
      {PatchError::reserve_failed(7).text(), "unable to reserve storage for 7 patch entries"},
      {PatchError::invalid_entry(4, "physical tombstone carries a value").text(),
       "invalid patch entry 4: physical tombstone carries a value"},
      {PatchError::invalid_crdt_entry(0, "metadata is missing").text(), "invalid CRDT patch entry 0: metadata is missing"},
      {PatchError::too_large(67108860, 67108859).text(),
       "serialized patch is 67108860 bytes, sync payload limit is 67108859"},
      {PatchError::trailing_bytes(30, 31).text(), "patch has 31 bytes, but entries end at 30"},
      {SyncError::io(core::io_error_from_string(core::IoErrorKind::UnexpectedEof, "failed to fill whole buffer")).text(),
       "transport I/O error: failed to fill whole buffer"},
      {SyncError::protocol(PE::unknown_message_type(1)).text(), "protocol error: unknown message type: 1"},
      {SyncError::unexpected_message("TableSyncEnd", "Done").text(),
       "unexpected message: expected TableSyncEnd, got Done"},
      {SyncError::remote("sync target changed").text(), "remote error: sync target changed"},
      {SyncError::closed().text(), "transport closed"},
      {SyncError::database(core::DbError::database_corrupted()).text(), "database error: database file is corrupted"},
      {SyncError::patch(PatchError::unsupported_version(1)).text(), "patch error: unsupported patch version: 1"},
      {SyncError::handshake("decrypt error").text(), "handshake failed: decrypt error"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SyncErrorText, ConversionsToTheStorageError) {
  const auto eof = core::io_error_from_string(core::IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  // The shell's form: transport I/O stays an I/O error, the rest is a sync error.
  const core::DbError io = db_error_from_sync_error(SyncError::io(eof));
  EXPECT_TRUE(io.is(core::DbError::Kind::Io));
  // The transport prefix is gone here: the inner I/O error is passed on and the storage error adds
  // its own prefix.
  EXPECT_EQ(io.text(), "I/O error: failed to fill whole buffer");
  // Here the full sync text is kept behind a second prefix, so the result starts with sync error:
  // remote error:.
  const core::DbError remote = db_error_from_sync_error(SyncError::remote("table sync end does not match"));
  EXPECT_TRUE(remote.is(core::DbError::Kind::Sync));
  EXPECT_EQ(remote.text(), "sync error: remote error: table sync end does not match");

  // The diff's form: any SyncError becomes an I/O error holding its full text.
  const core::DbError diff = sync_error_to_db_error(SyncError::closed());
  ASSERT_TRUE(diff.is(core::DbError::Kind::Io));
  EXPECT_EQ(diff.io_error()->kind, core::IoErrorKind::Other);
  EXPECT_EQ(diff.text(), "I/O error: transport closed");
  EXPECT_EQ(sync_error_to_db_error(SyncError::protocol(PE::unknown_message_type(0))).text(),
            "I/O error: protocol error: unknown message type: 0");
  EXPECT_EQ(db_error_text(core::DbError::database_corrupted()), "database file is corrupted");
}

// want is a whole ProtocolError, so the variant and the numbers in it must match, not just the
// fact of a refusal.
struct DecodeCase {
  const char* name;
  Bytes bytes;
  ProtocolError want;
};

// Several frames break more than one rule, and the expected error shows which check comes first.
// Reordering the decoder's checks can fail this test even if the same frames stay refused.
TEST(SyncCodec, DecodeRefusesMalformedFramesInCheckOrder) {
  Le too_big;
  // With the 5-byte header this claims 67108860 + 5 = 67108865 bytes, one over the limit. The
  // payload is missing as well, so the size limit has to be checked first.
  too_big.u8(8).u32(67108860);
  Le at_limit;
  // 67108859 + 5 is exactly the limit, so the size passes and the missing payload is reported.
  at_limit.u8(6).u32(67108859);
  Le digest_1014;  // one digest whose child count is over the cap
  // After the count, a digest is page id (4 bytes), type (2), hash (28), child count (4) and then
  // 4 bytes a child. No children follow here, so the cap of 1013 must be tested before the number
  // present.
  digest_1014.u32(1).u32(7).u16(2).fill(28).u32(1014);
  Le digest_short_children;
  digest_short_children.u32(1).u32(7).u16(1).fill(28).u32(3).u32(1).u32(2);
  Le digest_bad_type = Le().u32(1).u32(7).u16(5).fill(28).u32(0);
  Le digest_type0 = Le().u32(1).u32(7).u16(0).fill(28).u32(0);
  // One childless digest ends at 4 + 38 = 42 bytes; the extra u16 makes the payload 44.
  Le digest_trailing = Le().u32(1).u32(7).u16(2).fill(28).u32(0).u16(0);
  // An entry opens with key length (2 bytes), value length (4) and value type (1), ahead of the
  // key and value bytes.
  Le entry_type3 = Le().u32(1).u16(0).u32(0).u8(3);
  // The key bytes are missing too, so an overlong length must be refused before the payload is
  // measured against it.
  Le entry_key = Le().u32(1).u16(2049).u32(0).u8(0);
  // Needed are 4 bytes for the count, 7 for the entry's fixed part, 2 for the key and 5 for the
  // value, 18 in all; 4 + 7 + 3 = 14 are there.
  Le entry_data = Le().u32(1).u16(2).u32(5).u8(0).fill(3, 'x');
  Le table_empty_name = Le().u32(1).u16(0).fill(32);
  // The total needed is 4 + 2 + 4 + 32 = 42 bytes, against 38 present.
  Le table_short = Le().u32(1).u16(4).fill(32, 'n');  // name of 4 bytes leaves 28 of the 32 root bytes

  // Frame-level errors count the header, so a length of 24 needs 29 bytes, while errors inside a
  // message count payload bytes. The number of entries present is worked out from the smallest
  // size one can have: 75 bytes hold one 38-byte digest, so a count of 2 is refused, and 12 bytes
  // of ids hold three. The refused tags lie around and between the ones in use, 2 to 11 and 16 to
  // 21.
  const DecodeCase cases[] = {
      {"header", {8, 0, 0}, PE::truncated("message header", 5, 3)},
      {"over limit", too_big.b, PE::message_too_large(67108865, 67108864)},
      {"at limit, payload missing", at_limit.b, PE::truncated("message payload", 67108864, 5)},
      {"payload short", {7, 24, 0, 0, 0, 1}, PE::truncated("message payload", 29, 6)},
      {"frame long", {8, 0, 0, 0, 0, 0}, PE::length_mismatch("message frame", 5, 6)},
      {"tag 0", frame(0, {}), PE::unknown_message_type(0)},
      {"tag 1", frame(1, {}), PE::unknown_message_type(1)},
      {"tag 12", frame(12, {}), PE::unknown_message_type(12)},
      {"tag 13", frame(13, {}), PE::unknown_message_type(13)},
      {"tag 14", frame(14, {}), PE::unknown_message_type(14)},
      {"tag 15", frame(15, {}), PE::unknown_message_type(15)},
      {"tag 22", frame(22, {}), PE::unknown_message_type(22)},
      {"Done long", frame(8, {0}), PE::length_mismatch("Done", 0, 1)},
      {"PullRequest long", frame(10, {0}), PE::length_mismatch("PullRequest", 0, 1)},
      {"PatchAck short", frame(7, Bytes(23)), PE::truncated("PatchAck", 24, 23)},
      {"PullResponse long", frame(11, Bytes(33)), PE::length_mismatch("PullResponse", 32, 33)},
      {"Hello short", frame(16, Bytes(40)), PE::truncated("Hello", 41, 40)},
      {"HelloAck long", frame(17, Bytes(43)), PE::length_mismatch("HelloAck", 42, 43)},
      {"TableListRequest empty", frame(18, {}), PE::truncated("TableListRequest", 1, 0)},
      {"TableListRequest bool", frame(18, {2}), PE::invalid_bool("TableListRequest crdt_aware", 2)},
      {"Hello bool", frame(16, Le().fill(40).u8(7).b), PE::invalid_bool("Hello crdt_aware", 7)},
      {"HelloAck in_sync", frame(17, Le().fill(40).u8(2).u8(0).b), PE::invalid_bool("HelloAck in_sync", 2)},
      {"HelloAck crdt", frame(17, Le().fill(40).u8(1).u8(9).b), PE::invalid_bool("HelloAck crdt_aware", 9)},
      {"DigestRequest no count", frame(2, {1, 0, 0}), PE::truncated("DigestRequest", 4, 3)},
      {"DigestRequest count", frame(2, Le().u32(5).u32(1).u32(2).u32(3).b),
       PE::count_exceeds_present("DigestRequest", 5, 3)},
      {"DigestRequest trailing", frame(2, Le().u32(1).u32(9).u8(0).b), PE::length_mismatch("DigestRequest", 8, 9)},
      {"EntriesRequest count", frame(4, Le().u32(0xFFFFFFFF).b), PE::count_exceeds_present("EntriesRequest", 0xFFFFFFFF, 0)},
      {"DigestResponse count", frame(3, Le().u32(2).fill(38 + 37).b), PE::count_exceeds_present("DigestResponse", 2, 1)},
      {"PageDigest type 5", frame(3, digest_bad_type.b), PE::invalid_page_type(5)},
      {"PageDigest type 0", frame(3, digest_type0.b), PE::invalid_page_type(0)},
      {"PageDigest children cap", frame(3, digest_1014.b), PE::count_exceeds_present("PageDigest children", 1014, 1013)},
      {"PageDigest children present", frame(3, digest_short_children.b),
       PE::count_exceeds_present("PageDigest children", 3, 2)},
      {"DigestResponse trailing", frame(3, digest_trailing.b), PE::length_mismatch("DigestResponse", 42, 44)},
      {"DiffEntry type", frame(5, entry_type3.b), PE::invalid_value_type(3)},
      {"DiffEntry key", frame(5, entry_key.b), PE::invalid_length("DiffEntry key", 2049, 2048)},
      {"DiffEntry data", frame(5, entry_data.b), PE::truncated("DiffEntry data", 18, 14)},
      {"TableInfo empty name", frame(19, table_empty_name.b), PE::invalid_length("TableInfo name", 0, 2048)},
      {"TableInfo short", frame(19, table_short.b), PE::truncated("TableInfo", 42, 38)},
      {"Error no length", frame(9, {1, 0, 0}), PE::truncated("Error", 4, 3)},
      {"Error short text", frame(9, Le().u32(5).fill(3, 'a').b), PE::truncated("Error", 9, 7)},
      {"Error long text", frame(9, Le().u32(1).fill(2, 'a').b), PE::length_mismatch("Error", 5, 6)},
      {"TableSyncBegin short", frame(20, {1}), PE::truncated("TableSyncBegin", 2, 1)},
      {"TableSyncBegin name", frame(20, Le().u16(2049).b), PE::invalid_length("TableSyncBegin name", 2049, 2048)},
      {"TableSyncBegin no root", frame(20, Le().u16(1).u8('t').fill(31).b), PE::truncated("TableSyncBegin", 35, 34)},
      {"TableSyncEnd empty name", frame(21, Le().u16(0).b), PE::invalid_length("TableSyncEnd name", 0, 2048)},
      {"TableSyncEnd long", frame(21, Le().u16(1).u8('t').u8(0).b), PE::length_mismatch("TableSyncEnd", 3, 4)},
  };
  for (const DecodeCase& c : cases) {
    auto r = decode_message(c.bytes);
    // Stops here on an accepted frame, because error() below needs a failed result.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name << ": " << r.error().text() << " vs " << c.want.text();
  }
}

TEST(SyncCodec, DecodeAcceptsEdgeValues) {
  // An empty key with a deletion, and a lossy Error text.
  auto e = decode_message(frame(5, Le().u32(1).u16(0).u32(0).u8(2).b));
  ASSERT_TRUE(e) << e.error().text();
  // Value type 2 is a deletion. Its key may be empty, whereas an empty table name is refused.
  EXPECT_EQ(e->get_if<SyncMessage::EntriesResponse>()->entries, (std::vector<DiffEntry>{DiffEntry{{}, {}, 2}}));

  // 0xFF cannot start a UTF-8 sequence, and 0xC3 starts a two-byte one that b does not continue.
  // Each becomes U+FFFD, and b itself survives.
  auto err = decode_message(frame(9, Le().u32(4).u8('a').u8(0xFF).u8(0xC3).u8('b').b));
  ASSERT_TRUE(err);
  // The literal is split before b, because b is a hex digit and would otherwise be read as part of
  // the escape in front of it.
  EXPECT_EQ(err->get_if<SyncMessage::Error>()->message, "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");

  // PatchData carries its payload unchecked.
  auto p = decode_message(frame(6, {1, 2, 3}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->get_if<SyncMessage::PatchData>()->bytes, (Bytes{1, 2, 3}));
}

TEST(SyncCodec, EncodeRefusesWhatThePeerWouldRefuse) {
  struct Case {
    const char* name;
    SyncMessage msg;
    ProtocolError want;
  };
  SyncMessage::DigestResponse many_children{{PageDigest{1, 1, {}, std::vector<std::uint32_t>(1014, 3)}}};
  // Both id lists share the label page request. A million and one ids would take about 4 MB, far
  // below the frame limit, so this is a cap on the count in its own right. The other errors are
  // the ones the decoder gives for the same faults.
  const Case cases[] = {
      {"ids", SyncMessage::DigestRequest{std::vector<std::uint32_t>(1'000'001)},
       PE::count_exceeds_present("page request", 1'000'001, 1'000'000)},
      {"entry ids", SyncMessage::EntriesRequest{std::vector<std::uint32_t>(1'000'001)},
       PE::count_exceeds_present("page request", 1'000'001, 1'000'000)},
      {"children", many_children, PE::count_exceeds_present("PageDigest children", 1014, 1013)},
      {"value type", SyncMessage::EntriesResponse{{DiffEntry{{1}, {}, 3}}}, PE::invalid_value_type(3)},
      {"key", SyncMessage::EntriesResponse{{DiffEntry{Bytes(2049), {}, 0}}},
       PE::invalid_length("DiffEntry key", 2049, 2048)},
      {"table name", SyncMessage::TableListResponse{{TableInfo{"", 1, {}}}}, PE::invalid_length("TableInfo name", 0, 2048)},
      {"begin name", SyncMessage::TableSyncBegin{std::string(2049, 'n'), 1, {}},
       PE::invalid_length("TableSyncBegin name", 2049, 2048)},
      {"end name", SyncMessage::TableSyncEnd{""}, PE::invalid_length("TableSyncEnd name", 0, 2048)},
  };
  for (const Case& c : cases) {
    auto r = encode_message(c.msg);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name << ": " << r.error().text();
  }
}

TEST(SyncCodec, EncodeSizeLimits) {
  // A value one byte over the per-value limit; a PatchData one byte over the frame limit.
  auto value = encode_message(SyncMessage::EntriesResponse{{DiffEntry{{1}, Bytes(SYNC_VALUE_LIMIT + 1), 0}}});
  // The frame would be 67106767 + 17 = 67106784 bytes, inside the frame limit, so it is the value
  // limit that refuses it.
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error(), PE::value_too_large(67106767, 67106766));

  auto patch = encode_message(SyncMessage::PatchData{Bytes(SYNC_PAYLOAD_LIMIT + 1)});
  ASSERT_FALSE(patch);
  EXPECT_EQ(patch.error(), PE::message_too_large(67108865, 67108864));
  auto fits = encode_message(SyncMessage::PatchData{Bytes(SYNC_PAYLOAD_LIMIT)});
  ASSERT_TRUE(fits);
  // The largest payload plus the 5-byte header fills the frame limit exactly, so the limit itself
  // is allowed.
  EXPECT_EQ(fits->size(), SYNC_MESSAGE_LIMIT);
}

TEST(SyncCodec, WireLayoutOfFixedFields) {
  // Node ids big-endian, everything else little-endian.
  auto hello = encode_message(SyncMessage::Hello{0x0102030405060708, 0x0A0B0C0D, hash_of(0x40), true});
  ASSERT_TRUE(hello);
  // The payload is 8 + 4 + 28 + 1 = 41 bytes. The node id keeps its reading order, 1 to 8, while
  // 0x0A0B0C0D comes out reversed.
  Bytes want = {16, 41, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0x0D, 0x0C, 0x0B, 0x0A};
  for (std::uint8_t i = 0; i < 28; ++i) want.push_back(0x40 + i);
  want.push_back(1);
  EXPECT_EQ(*hello, want);

  auto begin = encode_message(SyncMessage::TableSyncBegin{"ab", 0xFFFFFFFF, RootHash{}});
  ASSERT_TRUE(begin);
  // Payload length 36 is 2 for the name length, 2 for the name, 4 for the page and 28 for the
  // hash. The resize below adds the hash's 28 zero bytes to the 13 written here.
  Bytes want_begin = {20, 36, 0, 0, 0, 2, 0, 'a', 'b', 0xFF, 0xFF, 0xFF, 0xFF};
  want_begin.resize(41, 0);
  EXPECT_EQ(*begin, want_begin);

  auto ack = encode_message(SyncMessage::HelloAck{1, 2, {}, true, false});
  ASSERT_TRUE(ack);
  // The flags follow the 5-byte header and 8 + 4 + 28 = 40 bytes of other fields. They differ here
  // so that a swap would show.
  EXPECT_EQ((*ack)[5 + 40], 1);  // in_sync
  EXPECT_EQ((*ack)[5 + 41], 0);  // crdt_aware

  // Sizes include the header, so PatchAck is 5 + 24 = 29. A number that has to change here means
  // the wire format has changed.
  const std::pair<SyncMessage, std::size_t> sizes[] = {
      {SyncMessage::Hello{}, 46},     {SyncMessage::HelloAck{}, 47},         {SyncMessage::PatchAck{}, 29},
      {SyncMessage::PullResponse{}, 37}, {SyncMessage::TableListRequest{}, 6}, {SyncMessage::Done{}, 5},
      {SyncMessage::PullRequest{}, 5},
  };
  for (const auto& [msg, size] : sizes) EXPECT_EQ(encode_message(msg)->size(), size) << msg.kind_name();
}

TEST(SyncCodec, EveryMessageRoundTrips) {
  // Listed in the order of the message variant, which the index check below relies on; a new
  // message has to go in at its own index. Many values sit at edges: page 0xFFFFFFFF, an empty id
  // list, a 2048-byte key, names that are not UTF-8 or hold a zero byte. The name with the zero
  // byte needs its explicit length, as a plain literal would end at n.
  const SyncMessage messages[] = {
      SyncMessage::Hello{0xFEDCBA9876543210, 17, hash_of(1), true},
      SyncMessage::HelloAck{42, 0xFFFFFFFF, hash_of(2), true, false},
      SyncMessage::DigestRequest{{1, 2, 0xFFFFFFFE}},
      SyncMessage::DigestResponse{{PageDigest{3, 1, hash_of(3), {4, 5, 6}}, PageDigest{4, 2, hash_of(4), {}}}},
      SyncMessage::EntriesRequest{{}},
      SyncMessage::EntriesResponse{{DiffEntry{{'k'}, {'v', 'w'}, 0}, DiffEntry{Bytes(2048, 7), Bytes(70000, 9), 1},
                                    DiffEntry{{}, {}, 2}}},
      SyncMessage::PatchData{{'C', 'N', 'Y', 'S', 2}},
      SyncMessage::PatchAck{1, 2, 0xFFFFFFFFFFFFFFFF},
      SyncMessage::Done{},
      SyncMessage::Error{"all-table sync does not support reserved table '__x'"},
      SyncMessage::PullRequest{},
      SyncMessage::PullResponse{9, hash_of(9)},
      SyncMessage::TableListRequest{true},
      SyncMessage::TableListResponse{{TableInfo{"a", 1, hash_of(5)}, TableInfo{std::string(2048, '\xFF'), 2, {}}}},
      SyncMessage::TableSyncBegin{std::string("n\0x", 3), 7, hash_of(6)},
      SyncMessage::TableSyncEnd{"n"},
  };
  for (std::size_t i = 0; i < std::size(messages); ++i) {
    const SyncMessage& m = messages[i];
    EXPECT_EQ(m.body.index(), i);
    auto bytes = encode_message(m);
    ASSERT_TRUE(bytes) << m.kind_name();
    EXPECT_EQ((*bytes)[0], m.tag());
    EXPECT_EQ(crypto::get_u32(bytes->data() + 1), bytes->size() - 5);
    auto back = decode_message(*bytes);
    ASSERT_TRUE(back) << m.kind_name() << ": " << back.error().text();
    // Table names must survive byte for byte, unlike the Error text, which decodes lossily.
    EXPECT_TRUE(*back == m) << m.kind_name();
  }
  // Compares the characters; EXPECT_EQ on two C strings would compare addresses.
  EXPECT_STREQ(SyncMessage(SyncMessage::TableListResponse{}).kind_name(), "TableListResponse");
}

}  // namespace
}  // namespace quorvel::sync
