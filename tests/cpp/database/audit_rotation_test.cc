// Rotation into generations, its journal, and recovery after a failure or a
// crash at every step.
#include <unistd.h>

#include <filesystem>
#include <set>

#include "crypto/bytes_le.h"
#include "database/audit_fixture.h"

namespace quorvel::database::testing {
namespace {

namespace fs = std::filesystem;

class AuditRotation : public AuditTest {
 protected:
  AuditRotation() {
    config.max_file_size = 64 + 3 * 60;  // three empty-detail entries fill a segment
    config.max_rotated_files = 3;
  }

  // Appends until the log holds `n` entries in total.
  void fill(AuditLog& log, std::uint64_t n) {
    while (log.writer_for_testing()->last_sequence < n) ASSERT_TRUE(log.append(2, {}).has_value());
  }

  // Every segment verifies and holds `kept` entries in all, the newest being n.
  void expect_whole_history(AuditLog& log, std::uint64_t n, std::optional<std::uint64_t> kept = std::nullopt) {
    auto segs = history(log);
    std::uint64_t total = 0;
    for (const auto& s : segs) {
      EXPECT_TRUE(s.chain_valid) << s.path << " breaks at " << s.chain_break_at.value_or(0);
      total += s.entries_verified;
    }
    EXPECT_EQ(total, kept.value_or(n));
    EXPECT_EQ(log.writer_for_testing()->last_sequence, n);
  }
};

TEST_F(AuditRotation, RotatesIntoGenerationsAndExpiresTheOldest) {
  auto log = open_log(1);
  ASSERT_TRUE(log);
  fill(*log, 12);  // live + three generations, all full
  ASSERT_TRUE(fs::exists(live() + ".3"));
  const auto gen2 = read_bytes(live() + ".2");
  const auto old_live = read_bytes(live());
  ASSERT_TRUE(log->append(2, {}).has_value());  // rotates first

  EXPECT_EQ(read_bytes(live() + ".1"), old_live);
  EXPECT_EQ(read_bytes(live() + ".3"), gen2);
  EXPECT_FALSE(fs::exists(live() + ".4"));
  EXPECT_FALSE(fs::exists(live() + ".rotation-work"));
  // The new segment is seeded with the old segment's chain tip.
  auto gen1 = verify_audit_segment(live() + ".1", key);
  ASSERT_TRUE(gen1.has_value());
  auto b = read_bytes(live());
  EXPECT_TRUE(std::equal(gen1->chain_tip.begin(), gen1->chain_tip.end(), b.begin() + 32));
  auto segs = history(*log);
  ASSERT_EQ(segs.size(), 4u);
  EXPECT_EQ(segs[0].path, live());
  expect_whole_history(*log, 13, 10);  // entries 1..3 expired
}

TEST_F(AuditRotation, ReopenAfterRotationResumesFromTheNewestGeneration) {
  config.max_file_size = 64 + 2 * 60;
  auto log = open_log(1);
  fill(*log, 2);
  log.reset();
  // An empty live segment after a rotation: the next open reads the sequence
  // from generation 1.
  {
    auto w = AuditLog::open_live(live(), kFileId, key, config, false);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(AuditLog::rotate(*w).has_value());
  }
  log = open_log(2);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->writer_for_testing()->last_sequence, 3u);
  expect_whole_history(*log, 3);
}

// Crash or fail at every numbered point of a rotation; the next open either
// rolls the layout back or completes it, and no entry is lost.
TEST_F(AuditRotation, InterruptedRotationIsRecoveredAtEveryStep) {
  std::vector<std::string> points;
  {
    auto log = open_log(1, [&](std::string_view p) {
      if (p.starts_with("rotate.") || p.starts_with("finish.")) points.emplace_back(p);
      return AuditFault::None;
    });
    fill(*log, 7);  // two rotations; the second moves generation 1 up
  }
  std::set<std::string> unique(points.begin(), points.end());
  ASSERT_GE(unique.size(), 12u);
  fs::remove_all(dir.path());
  fs::create_directories(dir.path());

  for (const std::string& point : unique) {
    for (AuditFault mode : {AuditFault::Fail, AuditFault::Crash}) {
      SCOPED_TRACE(point + (mode == AuditFault::Fail ? " fail" : " crash"));
      for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
      bool armed = false;
      auto log = open_log(1, [&](std::string_view p) {
        if (armed && p == point) {
          armed = false;
          return mode;
        }
        return AuditFault::None;
      });
      fill(*log, 6);  // live full, generation 1 present
      armed = true;
      EXPECT_FALSE(log->append(2, {}).has_value());
      EXPECT_FALSE(armed);  // the point was reached
      EXPECT_EQ(log->append(2, {}).error().text(),
                "I/O error: audit writer is unavailable after an incomplete append or rotation; reopen the database");
      log.reset();
      auto reopened = open_log(2);
      ASSERT_TRUE(reopened);
      EXPECT_FALSE(fs::exists(live() + ".rotation-work"));
      ASSERT_TRUE(reopened->append(2, {}).has_value());
      expect_whole_history(*reopened, 8);
    }
  }
}

TEST_F(AuditRotation, MalformedGenerationNamesStopTheRotation) {
  for (const std::string bad : {".0", ".007", ".99999999999"}) {
    SCOPED_TRACE(bad);
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    auto log = open_log(1);
    fill(*log, 3);
    write_bytes(live() + bad, {1});
    write_bytes(live() + ".abc", {1});  // ignored
    EXPECT_EQ(log->append(2, {}).error().text(),
              "I/O error: audit generations are missing, malformed, or non-contiguous");
    EXPECT_FALSE(fs::exists(live() + ".rotation-work"));
  }
  for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
  auto log = open_log(1);
  fill(*log, 3);
  ASSERT_EQ(::symlink(live().c_str(), (live() + ".2").c_str()), 0);
  EXPECT_EQ(log->append(2, {}).error().text(),
            "I/O error: audit generations are missing, malformed, or non-contiguous");
}

TEST_F(AuditRotation, RecoveryRefusesUnknownArtifactsAndForgedRecords) {
  auto log = open_log(1);
  fill(*log, 3);
  log.reset();
  const std::string work = live() + ".rotation-work";
  fs::create_directory(work);
  write_bytes(work + "/stray", {1});
  auto r = AuditLog::recover_rotation(live(), key);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "I/O error: unexpected audit rotation artifact: " + work + "/stray");
  EXPECT_EQ(AuditLog::check_no_pending_recovery(live()).error().text(),
            "I/O error: audit rotation recovery is pending; reopen the database before verification");

  // A prepared record under another key.
  fs::remove(work + "/stray");
  std::vector<std::uint8_t> rec(72, 0);
  std::memcpy(rec.data(), "QVAROT01", 8);
  crypto::put_u32(rec.data() + 8, 1);
  crypto::put_u32(rec.data() + 28, 3);
  crypto::put_u32(rec.data() + 32, 1);
  write_bytes(work + "/prepared", rec);
  r = AuditLog::recover_rotation(live(), key);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "I/O error: audit rotation record authentication failed");
  EXPECT_TRUE(fs::exists(work + "/prepared"));  // nothing deleted automatically
}

TEST_F(AuditRotation, SegmentWithoutEntriesIsNeverRotated) {
  config.max_file_size = 10;
  auto w = AuditLog::create(live(), kFileId, key, config, 0, true);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(AuditLog::append_locked(*w, 1, {}).has_value());
  EXPECT_FALSE(fs::exists(live() + ".1"));
  ASSERT_TRUE(AuditLog::append_locked(*w, 2, {}).has_value());
  EXPECT_TRUE(fs::exists(live() + ".1"));
}

}  // namespace
}  // namespace quorvel::database::testing
