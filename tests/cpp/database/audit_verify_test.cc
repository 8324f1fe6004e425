// Chain verification of one segment, of the whole history, and entry display.
#include <filesystem>

#include "crypto/bytes_le.h"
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
  make_log();
  const auto clean = read_bytes(live());
  const auto off = entry_offsets(live());
  // Any prefix of the last entry, down to part of its magic, is a torn append.
  for (std::uint64_t cut = off[4] + 1; cut < clean.size(); cut += 7) {
    write_bytes(live(), std::vector<std::uint8_t>(clean.begin(), clean.begin() + cut));
    auto rep = verify_live();
    EXPECT_TRUE(rep.chain_valid) << cut;
    EXPECT_EQ(rep.entries_verified, 4u) << cut;
  }
  // An event code outside 1..8 is not an entry.
  auto b = clean;
  b[off[4] + 24] = 9;
  write_bytes(live(), b);
  EXPECT_TRUE(verify_live().chain_valid);

  write_bytes(live(), std::vector<std::uint8_t>(clean.begin(), clean.begin() + 64));
  auto rep = verify_live();
  EXPECT_TRUE(rep.chain_valid);
  EXPECT_EQ(rep.entries_verified, 0u);
  EXPECT_FALSE(rep.first_sequence.has_value());
  EXPECT_EQ(rep.chain_tip, AuditChainValue{});
}

TEST_F(AuditVerify, HistoryLinksGenerations) {
  config.max_file_size = 64 + 2 * 60;
  config.max_rotated_files = 5;
  auto log = open_log(1);
  while (log->writer_for_testing()->last_sequence < 8) ASSERT_TRUE(log->append(2, {}).has_value());
  // Live: 7..8, gen1: 5..6, gen2: 3..4, gen3: 1..2.
  auto segs = history(*log);
  ASSERT_EQ(segs.size(), 4u);
  for (const auto& s : segs) EXPECT_TRUE(s.chain_valid);
  EXPECT_EQ(segs[1].path, live() + ".1");

  // Generation 2 lost its last entry: generation 1 no longer links to it.
  const auto gen2 = read_bytes(live() + ".2");
  write_bytes(live() + ".2", std::vector<std::uint8_t>(gen2.begin(), gen2.end() - 60));
  segs = history(*log);
  EXPECT_TRUE(segs[2].chain_valid);
  EXPECT_FALSE(segs[1].chain_valid);
  EXPECT_EQ(segs[1].chain_break_at, 5u);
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
