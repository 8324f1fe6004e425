// Patches: decoding checks in order, validation of plain and CRDT entries,
// round trips, and the send-and-acknowledge exchange over a transport.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "crypto/bytes_le.h"
#include "sync/patch.h"
#include "sync/sync_test_util.h"
#include "sync/wire.h"

namespace quorvel::sync {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A serialised patch written field by field.
struct PatchBytes {
  // The bytes built so far: the 18-byte header from the constructor, then whatever entry()
  // appends. Tests take a copy and damage it by hand.
  Bytes b;
  // Header offsets: magic at 0, version at 4, flags at 5, node id at 6, entry count at 14. The
  // count is written as given and not derived from the entries added, so a test can make the two
  // disagree.
  explicit PatchBytes(std::uint8_t flags = 0, std::uint32_t count = 0, std::uint64_t node = 0x0102030405060708) {
    b.resize(18);
    crypto::put_u32(b.data(), PATCH_MAGIC);
    b[4] = 2;
    b[5] = flags;
    // The node id is big-endian while the magic and the count around it are little-endian, so the
    // two helper families must not be swapped.
    put_u64_be(b.data() + 6, node);
    crypto::put_u32(b.data() + 14, count);
  }
  // Appends one entry: a 7-byte header, the optional metadata, then data_bytes filler bytes that
  // stand for key and value together. The declared lengths are not checked against data_bytes,
  // which lets a test promise more than it supplies. The metadata is written whenever it is
  // passed, whatever the flags say, so a well-formed CRDT entry needs both flag 1 and meta.
  // Returns itself for chaining.
  PatchBytes& entry(std::uint16_t key_len, std::uint32_t value_len, std::uint8_t kind, std::size_t data_bytes,
                    const Bytes& meta = {}) {
    const std::size_t at = b.size();
    // Pointers into b are taken after the resize, since growing the vector may move its storage.
    b.resize(at + 7);
    crypto::put_u16(b.data() + at, key_len);
    crypto::put_u32(b.data() + at + 2, value_len);
    b[at + 6] = kind;
    b.insert(b.end(), meta.begin(), meta.end());
    b.insert(b.end(), data_bytes, 'd');
    return *this;
  }
};

// The 20 bytes of metadata that follow a CRDT entry's header: time, counter and node, all
// big-endian. The casts keep the two's complement bits of negative times and counters.
Bytes meta_bytes(const CrdtMeta& m) {
  Bytes out(20);
  put_u64_be(out.data(), static_cast<std::uint64_t>(m.time));
  put_u32_be(out.data() + 8, static_cast<std::uint32_t>(m.counter));
  put_u64_be(out.data() + 12, m.node);
  return out;
}

TEST(PatchDecode, RefusesMalformedPayloadsInCheckOrder) {
  // A payload and the exact error it must give, arguments included, so a check that fires too
  // early or too late shows up as a different error.
  struct Case {
    const char* name;
    Bytes bytes;
    PatchError want;
  };
  Bytes magic_be = PatchBytes().b;
  // Read as a little-endian number, "SYNC" gives 0x434e5953, while the expected 0x53594e43 is
  // stored as "CNYS".
  magic_be[0] = 'S', magic_be[1] = 'Y', magic_be[2] = 'N', magic_be[3] = 'C';
  Bytes short_header = PatchBytes().b;
  short_header.pop_back();
  Bytes version = PatchBytes().b;
  version[4] = 1;
  // 32 bytes: the count fits two headers, but the first entry's key leaves
  // only 6 bytes for the second.
  Bytes second_cut = PatchBytes(0, 2).entry(1, 0, 0, 1).entry(0, 0, 0, 0).b;
  // The full patch is 18 + 8 + 7 = 33 bytes. At 32 the count check still passes, since (32 - 18) /
  // 7 = 2, so the cut is found when the second header is read.
  second_cut.pop_back();
  Bytes trailing = PatchBytes(0, 1).entry(1, 1, 0, 2).b;
  trailing.push_back(0);
  const CrdtMeta m{5, 1, 9};
  // Where the numbers come from: one plain entry needs at least 7 bytes and one CRDT entry 7 + 20
  // = 27, so the 7 bytes after the header have room for 1 plain entry or 0 CRDT entries. A key of
  // 2 and a value of 5 need 18 + 7 + 7 = 32 bytes, but 28 are there. The oversized key and value
  // carry no data at all, yet the size limit is what must be reported, so the limits come before
  // the check that the data is present.
  const Case cases[] = {
      {"17 bytes", short_header, PatchError::truncated(18, 17)},
      {"magic in big-endian order", magic_be, PatchError::invalid_magic(0x53594E43, 0x434e5953)},
      {"version", version, PatchError::unsupported_version(1)},
      {"flags", PatchBytes(2).b, PatchError::unsupported_flags(2)},
      {"count beyond the payload", PatchBytes(0, 2).entry(0, 0, 0, 0).b, PatchError::invalid_entry_count(2, 1)},
      {"CRDT count", PatchBytes(1, 1).entry(0, 0, 0, 0).b, PatchError::invalid_entry_count(1, 0)},
      {"kind", PatchBytes(0, 1).entry(0, 0, 2, 0).b, PatchError::invalid_entry_kind(2)},
      {"key 2049", PatchBytes(0, 1).entry(2049, 0, 0, 0).b,
       PatchError::invalid_entry(0, "key is 2049 bytes, maximum is 2048")},
      {"value over the sync limit", PatchBytes(0, 1).entry(0, 67106767, 0, 0).b,
       PatchError::invalid_entry(0, "value is 67106767 bytes, sync limit is 67106766")},
      {"value beyond the payload", PatchBytes(0, 1).entry(2, 5, 0, 3).b, PatchError::truncated(32, 28)},
      {"second header cut", second_cut, PatchError::truncated(33, 32)},
      {"trailing byte", trailing, PatchError::trailing_bytes(27, 28)},
      {"plain tombstone with a value", PatchBytes(0, 1).entry(1, 1, 1, 2).b,
       PatchError::invalid_entry(0, "physical tombstone carries a value")},
      {"CRDT value too short", PatchBytes(1, 1).entry(1, 3, 0, 4, meta_bytes(m)).b,
       PatchError::invalid_crdt_entry(0, "CRDT value too short: expected at least 24 bytes, got 3")},
  };
  for (const Case& c : cases) {
    auto r = decode_patch(c.bytes);
    // ASSERT ends the test here because error() may not be read from a result that holds a patch.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name << ": " << r.error().text() << " vs " << c.want.text();
  }
  EXPECT_EQ(decode_patch(magic_be).error().text(), "invalid patch magic: expected 0x53594e43, got 0x434e5953");
}

// The accepting side of the limits: a bare header, a key of exactly 2048 bytes, and the largest
// value.
TEST(PatchDecode, AcceptsTheLimits) {
  auto empty = decode_patch(PatchBytes().b);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
  // Eight different bytes, so a node id read in the wrong byte order would not compare equal.
  EXPECT_EQ(empty->node_id, 0x0102030405060708u);
  EXPECT_FALSE(empty->crdt);

  auto key = decode_patch(PatchBytes(0, 1).entry(2048, 0, 1, 2048).b);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->entries[0].key.size(), 2048u);
  EXPECT_EQ(key->entries[0].kind, PatchEntryKind::Tombstone);

  // The largest value one entry may carry.
  auto value = decode_patch(PatchBytes(0, 1).entry(1, SYNC_VALUE_LIMIT, 0, 1 + SYNC_VALUE_LIMIT).b);
  // 67106766 is the payload limit 67108859 less the 18-byte header, 27 bytes of CRDT entry header
  // and metadata, and a 2048-byte key. An entry of this value size therefore fits whatever its key
  // and mode.
  ASSERT_TRUE(value) << value.error().text();
  EXPECT_EQ(value->entries[0].value.size(), SYNC_VALUE_LIMIT);

  // The buffer is all zeros, so its magic is wrong too. The expected error shows that the total
  // size is checked first.
  auto too_big = decode_patch(Bytes(SYNC_PAYLOAD_LIMIT + 1));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), PatchError::too_large(67108860, 67108859));
}

// Puts the same kind and metadata in the entry's own fields and in the encoded record, as
// validation requires the two copies to agree.
PatchEntry crdt_entry(PatchEntryKind kind, CrdtMeta meta, Bytes data = {}) {
  return PatchEntry{meta, {'k'}, encode_crdt_value(kind, meta, data), kind};
}

// Validation works on a Patch in memory, so it meets states that decoding cannot produce, such as
// a CRDT entry without metadata.
TEST(PatchValidate, ChecksEveryEntryByMode) {
  const CrdtMeta m{-5, -1, 0xFFFFFFFFFFFFFFFF};
  struct Case {
    const char* name;
    Patch patch;
    // No value means the patch must be accepted.
    std::optional<PatchError> want;
  };
  auto crdt = [](PatchEntry e) { return Patch{{std::move(e)}, 1, true}; };
  auto plain = [](PatchEntry e) { return Patch{{std::move(e)}, 1, false}; };
  // Keeps the entry's own metadata at m and varies the kind and the record, so a mismatch comes
  // from the record's side.
  auto with_value = [&](PatchEntryKind kind, Bytes value) {
    return crdt(PatchEntry{m, {'k'}, std::move(value), kind});
  };
  Bytes put = encode_crdt_value(PatchEntryKind::Put, m, Bytes{'x'});
  Bytes tomb = encode_crdt_value(PatchEntryKind::Tombstone, m, {});
  // other_meta shares m's time and counter and differs in the node alone, so a comparison that
  // skipped the node would let it through.
  Bytes kind2 = put, padded = put, other_meta = encode_crdt_value(PatchEntryKind::Put, CrdtMeta{-5, -1, 1}, {});
  // Byte 0 of a record is its kind and bytes 1 to 3 are padding that must be zero.
  kind2[0] = 2;
  padded[2] = 1;
  Bytes tomb_trailing = tomb;
  tomb_trailing.push_back(0);

  const Case cases[] = {
      {"CRDT put", crdt(crdt_entry(PatchEntryKind::Put, m, {'v'})), std::nullopt},
      {"CRDT tombstone of 24 bytes", with_value(PatchEntryKind::Tombstone, tomb), std::nullopt},
      {"plain put and tombstone", Patch{{PatchEntry{{}, {'a'}, {'v'}, PatchEntryKind::Put},
                                         PatchEntry{{}, {'b'}, {}, PatchEntryKind::Tombstone}},
                                        0, false},
       std::nullopt},
      {"meta missing", crdt(PatchEntry{{}, {'k'}, put, PatchEntryKind::Put}),
       PatchError::invalid_crdt_entry(0, "metadata is missing")},
      {"short record", with_value(PatchEntryKind::Put, Bytes(23)),
       PatchError::invalid_crdt_entry(0, "CRDT value too short: expected at least 24 bytes, got 23")},
      {"record kind", with_value(PatchEntryKind::Put, kind2), PatchError::invalid_crdt_entry(0, "invalid CRDT entry kind: 2")},
      {"kind mismatch", with_value(PatchEntryKind::Tombstone, put),
       PatchError::invalid_crdt_entry(0, "wire kind Tombstone does not match encoded kind Put")},
      {"meta mismatch", with_value(PatchEntryKind::Put, other_meta),
       PatchError::invalid_crdt_entry(0, "wire metadata does not match encoded metadata")},
      {"padding", with_value(PatchEntryKind::Put, padded),
       PatchError::invalid_crdt_entry(0, "encoded padding is not canonical")},
      {"tombstone trailing data", with_value(PatchEntryKind::Tombstone, tomb_trailing),
       PatchError::invalid_crdt_entry(0, "encoded tombstone carries trailing data")},
      {"plain with meta", plain(PatchEntry{m, {'k'}, {}, PatchEntryKind::Put}),
       PatchError::invalid_entry(0, "non-CRDT patch carries CRDT metadata")},
      {"plain tombstone value", plain(PatchEntry{{}, {'k'}, {'v'}, PatchEntryKind::Tombstone}),
       PatchError::invalid_entry(0, "physical tombstone carries a value")},
      {"key", plain(PatchEntry{{}, Bytes(2049), {}, PatchEntryKind::Put}),
       PatchError::invalid_entry(0, "key is 2049 bytes, maximum is 2048")},
      {"value over the sync limit", plain(PatchEntry{{}, {'k'}, Bytes(SYNC_VALUE_LIMIT + 1), PatchEntryKind::Put}),
       PatchError::invalid_entry(0, "value is 67106767 bytes, sync limit is 67106766; streaming sync is required")},
      // Sizes are checked for every entry before any mode check.
      {"size before mode", Patch{{PatchEntry{{}, {'k'}, {'v'}, PatchEntryKind::Tombstone},
                                  PatchEntry{{}, Bytes(2049), {}, PatchEntryKind::Put}},
                                 0, false},
       PatchError::invalid_entry(1, "key is 2049 bytes, maximum is 2048")},
      {"count", Patch{std::vector<PatchEntry>(MAX_SYNC_ENTRIES + 1), 0, false},
       PatchError::invalid_entry_count(1'000'001, 1'000'000)},
  };
  for (const Case& c : cases) {
    auto r = validate_patch(c.patch);
    if (!c.want) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a valid result.
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.want) << c.name << ": " << r.error().text();
    }
  }
}

TEST(PatchCodec, RoundTripsPlainAndCrdtPatches) {
  // Covers an empty key, a key at the maximum and a value too long for a 16-bit length. The
  // encoded size is 18 + 10 + 7 + 102055 = 102090 bytes.
  const Patch plain{{PatchEntry{{}, {'a'}, {'1', '2'}, PatchEntryKind::Put},
                     PatchEntry{{}, {}, {}, PatchEntryKind::Tombstone},
                     PatchEntry{{}, Bytes(2048, 0xEE), Bytes(100000, 3), PatchEntryKind::Put}},
                    0xDEADBEEF00000001, false};
  // The extremes of each field, to catch a lost sign or a narrowed integer on the way through the
  // bytes.
  const CrdtMeta m1{INT64_MIN, INT32_MIN, 0}, m2{INT64_MAX, 7, UINT64_MAX};
  const Patch crdt{{crdt_entry(PatchEntryKind::Put, m1, {'v'}), crdt_entry(PatchEntryKind::Tombstone, m2)}, 77, true};
  for (const Patch& p : {plain, crdt}) {
    ASSERT_TRUE(validate_patch(p));
    // The caller supplies the encoded size, and the result must have exactly that length. For the
    // CRDT patch it is 18 + (27 + 1 + 25) + (27 + 1 + 24) = 123.
    auto bytes = encode_patch(p, patch_encoded_size(p));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), patch_encoded_size(p));
    auto back = decode_patch(*bytes);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, p);
  }
  // Header layout: "CNYS", version 2, flags, node id big-endian, count little-endian.
  auto bytes = encode_patch(crdt, patch_encoded_size(crdt));
  const Bytes header(bytes->begin(), bytes->begin() + 18);
  EXPECT_EQ(header, (Bytes{'C', 'N', 'Y', 'S', 2, 1, 0, 0, 0, 0, 0, 0, 0, 77, 2, 0, 0, 0}));
}

TEST(PatchCodec, CrdtRecordLayout) {
  const Bytes put = encode_crdt_value(PatchEntryKind::Put, CrdtMeta{0x0102030405060708, -2, 0x1112131415161718},
                                      Bytes{'x'});
  // Kind 0 for a put, three zero bytes, then time, counter and node big-endian; the counter -2
  // becomes FF FF FF FE. The data follows from byte 24.
  const Bytes want = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 0xFF, 0xFF, 0xFE,
                      0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 'x'};
  EXPECT_EQ(put, want);
  // A tombstone record is the bare 24 bytes whatever data is passed.
  const Bytes tomb = encode_crdt_value(PatchEntryKind::Tombstone, CrdtMeta{}, Bytes{'x', 'y'});
  EXPECT_EQ(tomb.size(), 24u);
  EXPECT_EQ(tomb[0], 1);
  // Metadata orders by time, then counter, then node. Time and counter compare as signed, so -1
  // comes before 0, while the node is unsigned: read as signed, all ones would be -1 and sort
  // below 1.
  EXPECT_LT((CrdtMeta{-1, 5, 5}), (CrdtMeta{0, 0, 0}));
  EXPECT_LT((CrdtMeta{0, -1, 9}), (CrdtMeta{0, 0, 0}));
  EXPECT_LT((CrdtMeta{0, 0, 1}), (CrdtMeta{0, 0, 0xFFFFFFFFFFFFFFFF}));
}

TEST(PatchCodec, FromDiffEntries) {
  std::vector<DiffEntry> diff = {DiffEntry{{'a'}, {'1'}, 0}, DiffEntry{{'b'}, Bytes(10, 2), 1},
                                 DiffEntry{{'c'}, {'z'}, 2}};
  // Value types 0 and 1 both become puts and 2 becomes a tombstone. The tombstone's 'z' has to be
  // dropped, or validate_patch would refuse the patch.
  const Patch p = patch_from_diff_entries(std::move(diff), 42);
  const Patch want{{PatchEntry{{}, {'a'}, {'1'}, PatchEntryKind::Put}, PatchEntry{{}, {'b'}, Bytes(10, 2), PatchEntryKind::Put},
                    PatchEntry{{}, {'c'}, {}, PatchEntryKind::Tombstone}},
                   42, false};
  EXPECT_EQ(p, want);
  EXPECT_TRUE(validate_patch(p));
}

TEST(PatchCodec, WriterBuildsTheMessageTheCodecWould) {
  const std::vector<DiffEntry> diff = {DiffEntry{{'a'}, {'1'}, 0}, DiffEntry{{'b'}, Bytes(70000, 2), 1},
                                       DiffEntry{{'c'}, {'z'}, 2}, DiffEntry{{}, {}, 0}};
  // Zero entries as well as all four, since an empty patch must still give a complete frame with a
  // count of 0.
  for (std::size_t n : {std::size_t{0}, diff.size()}) {
    const std::vector<DiffEntry> part(diff.begin(), diff.begin() + static_cast<std::ptrdiff_t>(n));
    PatchWriter writer(0x0102030405060708);
    for (const DiffEntry& e : part) ASSERT_TRUE(writer.put(e.key, e.value_type, e.value));
    EXPECT_EQ(writer.count(), n);
    auto frame = writer.finish();
    ASSERT_TRUE(frame);

    const Patch want = patch_from_diff_entries(part, 0x0102030405060708);
    auto payload = encode_patch(want, patch_encoded_size(want));
    ASSERT_TRUE(payload);
    auto message = encode_message(SyncMessage::PatchData{*payload});
    ASSERT_TRUE(message);
    // Byte equality with the two-step path, encode_patch and then encode_message, ties the writer
    // to the codec: a change to the layout in one must be made in the other.
    EXPECT_EQ(Bytes(frame->begin(), frame->end()), *message) << n;

    // Read back in place: the view's entries point into the frame.
    auto in_place = patch_payload(*frame);
    ASSERT_TRUE(in_place);
    auto view = decode_patch_view(*in_place);
    ASSERT_TRUE(view) << view.error().text();
    ASSERT_EQ(view->entries.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(Bytes(view->entries[i].key.begin(), view->entries[i].key.end()), want.entries[i].key);
      EXPECT_EQ(Bytes(view->entries[i].value.begin(), view->entries[i].value.end()), want.entries[i].value);
      // This holds for the last entry's empty key as well. The frame has to outlive the view,
      // which owns no bytes of its own.
      EXPECT_GE(view->entries[i].key.data(), frame->data());
    }
  }
  // Other kinds of frame are not read as a patch.
  auto done = encode_message(SyncMessage::Done{});
  EXPECT_FALSE(patch_payload(*done));
}

TEST(PatchSend, AcknowledgementAndPeerAnswers) {
  struct Case {
    const char* name;
    SyncMessage answer;
    // No value means send_patch must succeed and return the peer's acknowledgement.
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"ack", SyncMessage::PatchAck{5, 1, 2}, std::nullopt},
      {"error", SyncMessage::Error{"sync target changed after its table list was advertised"},
       "remote error: sync target changed after its table list was advertised"},
      {"other", SyncMessage::Done{}, "unexpected message: expected PatchAck, got Done"},
  };
  const Patch patch{{PatchEntry{{}, {'k'}, {'v'}, PatchEntryKind::Put}}, 9, false};
  for (const Case& c : cases) {
    auto p = testing::transport_pair(testing::key_of(20));
    ASSERT_TRUE(p.initiator);
    // The peer needs its own thread because send_patch waits for the answer. The lambda reports
    // through its return value, as gtest's ASSERT macros cannot be used in a function that returns
    // a value.
    auto peer = std::async(std::launch::async, [&] {
      auto got = p.responder->recv();
      if (!got || !got->is<SyncMessage::PatchData>()) return false;
      auto decoded = decode_patch(got->get_if<SyncMessage::PatchData>()->bytes);
      // The answer goes out only after the received patch has compared equal to the one sent.
      return decoded && *decoded == patch && p.responder->send(c.answer).has_value();
    });
    auto r = send_patch(*p.initiator, patch);
    EXPECT_TRUE(peer.get()) << c.name;
    if (!c.error) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, (SyncMessage::PatchAck{5, 1, 2}));
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), *c.error) << c.name;
    }
  }
}

TEST(PatchSend, RefusedPatchIsReportedToThePeer) {
  // Two values within the per-value limit whose sum passes the payload limit.
  const std::size_t half = SYNC_PAYLOAD_LIMIT / 2 + 1;
  const Patch big{{PatchEntry{{}, {'a'}, Bytes(half), PatchEntryKind::Put},
                   PatchEntry{{}, {'b'}, Bytes(half), PatchEntryKind::Put}},
                  1, false};
  const Patch bad{{PatchEntry{{}, {'a'}, {'v'}, PatchEntryKind::Tombstone}}, 1, false};
  // Pointers, so that the large patch is not copied into the table.
  const std::pair<const Patch*, std::string> cases[] = {
      {&big, "serialized patch is 67108894 bytes, sync payload limit is 67108859"},
      {&bad, "invalid patch entry 0: physical tombstone carries a value"},
  };
  for (const auto& [patch, text] : cases) {
    auto p = testing::transport_pair(testing::key_of(21));
    ASSERT_TRUE(p.initiator);
    // No thread plays the peer here: a refused patch must return without waiting for an
    // acknowledgement, or this call would hang.
    auto r = send_patch(*p.initiator, *patch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SyncError::Kind::Patch);
    // Locally the text gains the "patch error: " prefix, which the peer's copy must not carry.
    EXPECT_EQ(r.error().text(), "patch error: " + text);
    // The peer gets the bare text, and nothing else was sent before it.
    auto got = p.responder->recv();
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->is<SyncMessage::Error>()) << got->kind_name();
    EXPECT_EQ(got->get_if<SyncMessage::Error>()->message, text);
  }
}

TEST(PatchSend, ReportPatchErrorTellsThePeer) {
  auto p = testing::transport_pair(testing::key_of(22));
  ASSERT_TRUE(p.initiator);
  // The roles are turned round: the responder fails to decode and the initiator hears of it. Flags
  // 3 include the valid CRDT bit, so one unknown bit is enough for a refusal. The failure is both
  // sent to the peer and returned to the caller.
  auto r = report_patch_error(decode_patch(PatchBytes(3).b), *p.responder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "patch error: unsupported patch flags: 0x03");
  auto got = p.initiator->recv();
  ASSERT_TRUE(got && got->is<SyncMessage::Error>());
  EXPECT_EQ(got->get_if<SyncMessage::Error>()->message, "unsupported patch flags: 0x03");
  // A decode that succeeded passes through as a success.
  auto ok = report_patch_error(decode_patch(PatchBytes().b), *p.responder);
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace quorvel::sync
