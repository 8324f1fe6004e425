// Chain verification of one segment, of the whole history, and entry display.
#include <filesystem>

#include "crypto/bytes_le.h"
#include "crypto/mac.h"
#include "database/audit_fixture.h"

namespace quorvel::database::testing {
namespace {

namespace fs = std::filesystem;

class AuditVerify : public AuditTest {
 protected:
  // A live segment holding entries 1..5, the third with a 4-byte detail.
  void make_log() {
    auto log = open_log(1);
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->append(2, {}).has_value());
    ASSERT_TRUE(log->append(8, bytes_of(std::string("\x03\x00\x00\x00", 4))).has_value());
    ASSERT_TRUE(log->append(3, {}).has_value());
    ASSERT_TRUE(log->append(2, {}).has_value());
  }
};

TEST_F(AuditVerify, AlteredRemovedOrReorderedEntriesBreakAtTheRightPlace) {
  make_log();
  const auto clean = read_bytes(live());
  const auto off = entry_offsets(live());
  ASSERT_EQ(off.size(), 5u);
  auto entry = [&](std::size_t i) {
    const std::uint64_t end = i + 1 < off.size() ? off[i + 1] : clean.size();
    return std::vector<std::uint8_t>(clean.begin() + off[i], clean.begin() + end);
  };
  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>()> make;
    std::uint64_t break_at;
    std::uint64_t verified;
  };
  const Case cases[] = {
      {"detail byte flipped",
       [&] {
         auto b = clean;
         b[off[2] + 28] ^= 0x40;
         return b;
       },
       3, 2},
      {"sequence altered",
       [&] {
         auto b = clean;
         b[off[3] + 16] ^= 1;
         return b;
       },
       5, 3},  // the MAC fails at the altered entry, which now claims 5
      {"mac altered",
       [&] {
         auto b = clean;
         b[off[1] + 59] ^= 1;
         return b;
       },
       2, 1},
      {"entry removed",
       [&] {
         std::vector<std::uint8_t> b(clean.begin(), clean.begin() + off[1]);
         for (std::size_t i = 2; i < 5; ++i) {
           auto e = entry(i);
           b.insert(b.end(), e.begin(), e.end());
         }
         return b;
       },
       3, 1},
      {"neighbours swapped",
       [&] {
         std::vector<std::uint8_t> b(clean.begin(), clean.begin() + off[1]);
         for (std::size_t i : {2, 1, 3, 4}) {
           auto e = entry(i);
           b.insert(b.end(), e.begin(), e.end());
         }
         return b;
       },
       3, 1},
      {"garbage before a whole entry",
       [&] {
         std::vector<std::uint8_t> b(clean.begin(), clean.begin() + off[4]);
         b.insert(b.end(), {'R', 'T', 'N', 'E', 1, 2, 3, 4, 5, 6, 7, 8, 9});
         auto e = entry(4);
         b.insert(b.end(), e.begin(), e.end());
         return b;
       },
       5, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(live(), c.make());
    auto rep = verify_live();
    EXPECT_FALSE(rep.chain_valid);
    EXPECT_EQ(rep.chain_break_at, c.break_at);
    EXPECT_EQ(rep.entries_verified, c.verified);
  }
}

TEST_F(AuditVerify, TornTailsAndBareHeadersVerify) {
  // The header as it stands before the last append: a crash during that
  // append leaves this header with a prefix of the new entry.
  auto opened = AuditLog::open(inputs());
  ASSERT_TRUE(opened.has_value());
  std::shared_ptr<AuditLog> log = *opened;
  const auto bare = read_bytes(live());
  ASSERT_EQ(bare.size(), 96u);
  ASSERT_TRUE(log->append_first_event(1, {}).has_value());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(log->append(2, {}).has_value());
  const auto before = read_bytes(live());
  ASSERT_TRUE(log->append(2, {}).has_value());
  log.reset();
  const auto clean = read_bytes(live());
  const auto off = entry_offsets(live());
  ASSERT_EQ(off.size(), 5u);
  auto torn = [&](std::uint64_t cut) {
    std::vector<std::uint8_t> b(clean.begin(), clean.begin() + cut);
    std::copy(before.begin(), before.begin() + 96, b.begin());
    return b;
  };
  // Any prefix of the last entry, down to part of its magic, is a torn append.
  for (std::uint64_t cut = off[4] + 1; cut < clean.size(); cut += 7) {
    write_bytes(live(), torn(cut));
    auto rep = verify_live();
    EXPECT_TRUE(rep.chain_valid) << cut;
    EXPECT_EQ(rep.entries_verified, 4u) << cut;
  }
  // An event code outside 1..8 is not an entry.
  auto b = torn(clean.size());
  b[off[4] + 24] = 9;
  write_bytes(live(), b);
  EXPECT_TRUE(verify_live().chain_valid);

  // The header of a new log, before its first entry.
  write_bytes(live(), bare);
  auto rep = verify_live();
  EXPECT_TRUE(rep.chain_valid);
  EXPECT_EQ(rep.entries_verified, 0u);
  EXPECT_FALSE(rep.first_sequence.has_value());
  EXPECT_EQ(rep.chain_tip, rep.header.chain_start(key));
}

// Whole entries cut from the end of a closed log, with or without the
// header count lowered to match, are reported; reopening the log and
// appending to it does not erase the finding.
TEST_F(AuditVerify, EntriesCutFromTheTailAreReported) {
  make_log();
  const auto clean = read_bytes(live());
  const auto off = entry_offsets(live());
  ASSERT_EQ(off.size(), 5u);
  for (std::size_t keep : {4u, 2u, 0u}) {
    for (bool lower_count : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "keep " << keep << " lower " << lower_count);
      std::vector<std::uint8_t> b(clean.begin(), clean.begin() + (keep == 0 ? 96 : off[keep]));
      if (lower_count) crypto::put_u64(b.data() + 24, keep);
      write_bytes(live(), b);
      auto rep = verify_live();
      EXPECT_FALSE(rep.chain_valid);
      EXPECT_EQ(rep.chain_break_at, keep + 1);
      EXPECT_EQ(rep.entries_verified, keep);

      auto reopened = AuditLog::open(inputs());
      ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
      EXPECT_EQ((*reopened)->entries_missing_at_open(), lower_count ? 0u : 5 - keep);
      ASSERT_TRUE((*reopened)->append_first_event(2, {}).has_value());
      ASSERT_TRUE((*reopened)->append(3, {}).has_value());
      EXPECT_FALSE(verify_live().chain_valid);
      auto segs = history(**reopened);
      ASSERT_EQ(segs.size(), 1u);
      EXPECT_FALSE(segs[0].chain_valid);
    }
  }
  // The untouched log verifies, and its count keeps following appends.
  write_bytes(live(), clean);
  auto log = open_log(2);
  ASSERT_TRUE(log);
  auto rep = verify_live();
  EXPECT_TRUE(rep.chain_valid);
  EXPECT_EQ(rep.entries_verified, 6u);
}

TEST_F(AuditVerify, HistoryLinksGenerations) {
  config.max_file_size = 96 + 2 * 60;
  config.max_rotated_files = 5;
  auto log = open_log(1);
  while (log->writer_for_testing()->last_sequence < 8) ASSERT_TRUE(log->append(2, {}).has_value());
  // Live: 7..8, gen1: 5..6, gen2: 3..4, gen3: 1..2.
  auto segs = history(*log);
  ASSERT_EQ(segs.size(), 4u);
  for (const auto& s : segs) EXPECT_TRUE(s.chain_valid);
  EXPECT_EQ(segs[1].path, live() + ".1");

  // Generation 2 lost its last entry: its sealed count reports it.
  const auto gen2 = read_bytes(live() + ".2");
  write_bytes(live() + ".2", std::vector<std::uint8_t>(gen2.begin(), gen2.end() - 60));
  segs = history(*log);
  EXPECT_FALSE(segs[2].chain_valid);
  EXPECT_EQ(segs[2].chain_break_at, 4u);
  write_bytes(live() + ".2", gen2);

  // A missing generation breaks the newer neighbour.
  fs::rename(live() + ".2", dir.file("gen2"));
  segs = history(*log);
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_FALSE(segs[1].chain_valid);
  EXPECT_EQ(segs[1].chain_break_at, 5u);
  EXPECT_TRUE(segs[2].chain_valid);
  fs::rename(dir.file("gen2"), live() + ".2");

  // Another database's file id.
  auto foreign = log->verify_history(db(), kFileId + 1);
  ASSERT_TRUE(foreign.has_value());
  for (const auto& s : *foreign) EXPECT_FALSE(s.chain_valid);
  EXPECT_EQ((*foreign)[0].chain_break_at, 7u);

  // Without the live segment the first summary is broken.
  const auto live_bytes = read_bytes(live());
  fs::remove(live());
  segs = history(*log);
  EXPECT_EQ(segs[0].path, live() + ".1");
  EXPECT_FALSE(segs[0].chain_valid);
  write_bytes(live(), live_bytes);
}

// A version 2 segment as older builds wrote it: 64-byte header, entries
// chained from its seed, an unauthenticated count.
std::vector<std::uint8_t> version2_segment(std::span<const std::uint8_t, 32> key, std::uint64_t file_id, int entries) {
  std::vector<std::uint8_t> b(64);
  b[0] = 'T', b[1] = 'D', b[2] = 'U', b[3] = 'A';
  crypto::put_u32(b.data() + 4, 2);
  crypto::put_u64(b.data() + 8, file_id);
  crypto::put_u64(b.data() + 16, 1000);
  crypto::put_u64(b.data() + 24, static_cast<std::uint64_t>(entries));
  std::array<std::uint8_t, 32> chain{};
  for (int i = 1; i <= entries; ++i) {
    std::uint8_t body[24] = {};
    crypto::put_u32(body, 56);
    crypto::put_u64(body + 4, 2000 + i);
    crypto::put_u64(body + 12, static_cast<std::uint64_t>(i));
    body[20] = 2;
    const auto mac = crypto::MacState(key).update(chain).update(body, 24).finish();
    b.insert(b.end(), {'R', 'T', 'N', 'E'});
    b.insert(b.end(), body, body + 24);
    b.insert(b.end(), mac.begin(), mac.end());
    std::copy(mac.begin(), mac.end(), chain.begin());
  }
  return b;
}

// Old segments verify as before; a log that has one keeps appending to it,
// and its rotation starts a version 3 segment seeded from its tip.
TEST_F(AuditVerify, Version2SegmentsStillVerifyAndRotateIntoVersion3) {
  write_bytes(live(), version2_segment(key, kFileId, 3));
  auto rep = verify_live();
  EXPECT_TRUE(rep.chain_valid);
  EXPECT_EQ(rep.entries_verified, 3u);

  config.max_file_size = 64 + 5 * 60;
  auto log = open_log(2);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->writer_for_testing()->version, 2u);
  ASSERT_TRUE(log->append(2, {}).has_value());
  auto b = read_bytes(live());
  EXPECT_EQ(crypto::get_u64(b.data() + 24), 5u);
  EXPECT_EQ(verify_live().entries_verified, 5u);

  ASSERT_TRUE(log->append(3, {}).has_value());  // rotates first
  EXPECT_EQ(log->writer_for_testing()->version, 3u);
  auto segs = history(*log);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_TRUE(segs[0].chain_valid);
  EXPECT_TRUE(segs[1].chain_valid);
  EXPECT_EQ(segs[0].entries_verified, 1u);
  EXPECT_EQ(segs[1].entries_verified, 5u);

  // A version 3 segment rewritten as version 2 (to shed its count tag) no
  // longer verifies: its chain starts from a value only the key gives.
  const auto v3 = read_bytes(live());
  std::vector<std::uint8_t> relabelled(v3.begin(), v3.begin() + 64);
  crypto::put_u32(relabelled.data() + 4, 2);
  relabelled.insert(relabelled.end(), v3.begin() + 96, v3.end());
  write_bytes(live(), relabelled);
  rep = verify_live();
  EXPECT_FALSE(rep.chain_valid);
  EXPECT_EQ(rep.chain_break_at, 6u);
}

TEST_F(AuditVerify, DetailsDecodeForDisplay) {
  struct Case {
    std::uint16_t event;
    std::vector<std::uint8_t> bytes;
    AuditDetail::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {1, {0, 1}, AuditDetail::Kind::Created, "AES-256-CTR, PBKDF2-HMAC-SHA256"},
      {1, {1, 0}, AuditDetail::Kind::Created, "legacy ChaCha20 request recorded; effective AES-256-CTR, Argon2id"},
      {1, {2, 0}, AuditDetail::Kind::Raw, "2 undecoded bytes"},
      {2, {}, AuditDetail::Kind::Empty, ""},
      {3, {0}, AuditDetail::Kind::Raw, "1 undecoded bytes"},
      {6, {3, 0, 'a', '/', 'b'}, AuditDetail::Kind::Text, "a/b"},
      {5, {4, 0, 'a', '/', 'b'}, AuditDetail::Kind::Raw, "5 undecoded bytes"},
      {7, {2, 0, 0xC3, 0x28}, AuditDetail::Kind::Raw, "4 undecoded bytes"},
      {5, {}, AuditDetail::Kind::Raw, "0 undecoded bytes"},
      {8, {0, 0, 0, 0}, AuditDetail::Kind::Findings, "no errors"},
      {8, {1, 0, 0, 0}, AuditDetail::Kind::Findings, "1 error"},
      {8, {2, 0, 0, 0}, AuditDetail::Kind::Findings, "2 errors"},
      {8, {2, 0, 0}, AuditDetail::Kind::Raw, "3 undecoded bytes"},
  };
  for (const Case& c : cases) {
    auto d = AuditDetail::decode(c.event, c.bytes);
    EXPECT_EQ(d.kind, c.kind) << c.text;
    EXPECT_EQ(d.display(), c.text);
  }
  EXPECT_EQ(audit_event_display_name(8), "Integrity check performed");
}

}  // namespace
}  // namespace quorvel::database::testing
