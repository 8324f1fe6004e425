// The audit log against crash images (unflushed writes lost, or the last one
// torn) and a database creation whose first audit event fails.
#include <filesystem>

#include "database/audit_fixture.h"
#include "database/crash_disk.h"
#include "database/db_fixture.h"

namespace quorvel::database::testing {
namespace {

// Creating a log and recording its first event, crashed anywhere: the log
// opens (or is created) afterwards, its chain verifies, and an event that
// was reported recorded is there.
TEST_F(AuditTest, CreationSurvivesCrashImages) {
  for_each_crash(
      dir.path(), [] {},
      [&] {
        auto log = AuditLog::open(inputs());
        return log && (*log)->append_first_event(1, {}).has_value();
      },
      [&](bool ok) {
        auto log = AuditLog::open(inputs());
        ASSERT_TRUE(log.has_value()) << log.error().text();
        ASSERT_TRUE((*log)->append_first_event(2, {}));
        log->reset();
        const AuditChainReport r = verify_live();
        EXPECT_TRUE(r.chain_valid);
        EXPECT_EQ(r.entries_verified, ok ? 2u : 1u);
      });
}

// An append crashed anywhere leaves the earlier entries and a verifying
// chain; a reported append is durable.
TEST_F(AuditTest, AppendSurvivesCrashImages) {
  for_each_crash(
      dir.path(),
      [&] {
        auto log = open_log(1);
        ASSERT_TRUE(log);
        ASSERT_TRUE(log->append(4, bytes_of("abc")));
      },
      [&] {
        auto log = AuditLog::open(inputs());
        return log && (*log)->append(5, bytes_of("detail")).has_value();
      },
      [&](bool ok) {
        const AuditChainReport r = verify_live();
        EXPECT_TRUE(r.chain_valid);
        EXPECT_EQ(r.last_sequence, ok ? 3u : 2u);
        EXPECT_NE(open_log(2), nullptr);
      });
}

// Creating a database whose I/O fails at any single write or flush leaves
// nothing behind that refuses the next creation at the same path.
TEST(AuditDatabaseCreate, FailedCreationLeavesNoLog) {
  TempDir dir;
  const std::string path = dir.file("db");
  for (int point = 0;; ++point) {
    ASSERT_LT(point, 64);
    auto b = builder_for(path);
    b.audit.enabled = true;
    bool hit = false;
    {
      CrashDisk disk(dir.path(), point, CrashImage::DropUnsynced, /*fail_only=*/true);
      auto core = std::move(b).create();
      hit = disk.hit();
      if (core) {
        core->reset();
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove_all(e.path());
      }
    }
    SCOPED_TRACE(::testing::Message() << "failed I/O " << point);
    EXPECT_FALSE(std::filesystem::exists(audit_log_path_for(path)) && !std::filesystem::exists(path))
        << "audit log left without its database";
    auto again = builder_for(path);
    again.audit.enabled = true;
    if (!std::filesystem::exists(path)) {
      auto core = std::move(again).create();
      ASSERT_TRUE(core.has_value()) << core.error().text();
      core->reset();
    }
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove_all(e.path());
    if (!hit) break;
  }
}

}  // namespace
}  // namespace quorvel::database::testing
