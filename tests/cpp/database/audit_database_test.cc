// The audit log and the integrity check of a database opened through the builder.
#include <filesystem>

#include "database/audit.h"
#include "database/crash_disk.h"
#include "database/db_fixture.h"
#include "txn/integrity.h"

namespace quorvel::database::testing {
namespace {

// (sequence, event) of every entry, oldest segment first.
std::vector<std::pair<std::uint64_t, std::uint16_t>> entries(DatabaseCore& core) {
  std::vector<std::pair<std::uint64_t, std::uint16_t>> out;
  auto history = open_audit_history(core.path());
  EXPECT_TRUE(history.has_value());
  if (!history) return out;
  for (auto it = history->segments.rbegin(); it != history->segments.rend(); ++it) {
    std::uint64_t off = it->header.size();
    while (off < it->size) {
      auto e = read_audit_entry_at(it->file.get(), off, it->size);
      if (!e || !*e) break;
      out.emplace_back((*e)->sequence, (*e)->event);
      off = (*e)->next_offset;
    }
  }
  return out;
}

// Creating a database starts its log; opening it later never starts a
// fresh one in place of a deleted log.
TEST(AuditDatabase, DeletedLogIsAnErrorAtOpen) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto b = builder_for(path);
    b.audit.enabled = true;
    ASSERT_TRUE(std::move(b).create().has_value());
  }
  std::filesystem::remove(audit_log_path_for(path));
  auto b = builder_for(path);
  b.audit.enabled = true;
  auto opened = std::move(b).open();
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().text().find("audit log '" + audit_log_path_for(path) + "' is missing"), std::string::npos)
      << opened.error().text();
  EXPECT_FALSE(std::filesystem::exists(audit_log_path_for(path)));
}

TEST(AuditDatabase, OpenCloseAndIntegrityCheckAreRecorded) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto b = builder_for(path);
    b.audit.enabled = true;
    auto core = std::move(b).create();
    ASSERT_TRUE(core.has_value()) << core.error().text();
    put_rows(**core, "t", 0, 300);
  }
  auto b = builder_for(path);
  b.audit.enabled = true;
  auto opened = std::move(b).open();
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  DatabaseCore& core = **opened;

  // The check through the handle records itself once (unless asked not
  // to); the engine's check alone records nothing.
  auto serial = txn::integrity_check(*core.manager(), nullptr);
  auto parallel = core.integrity_check(nullptr);
  ASSERT_TRUE(serial.has_value()) << serial.error().text();
  ASSERT_TRUE(parallel.has_value()) << parallel.error().text();
  EXPECT_TRUE(serial->is_ok());
  EXPECT_EQ(serial->issues, parallel->issues);
  EXPECT_EQ(serial->pages_checked, parallel->pages_checked);
  EXPECT_GT(serial->pages_checked, 0u);
  ASSERT_TRUE(core.integrity_check(nullptr, /*record=*/false).has_value());

  const std::vector<std::pair<std::uint64_t, std::uint16_t>> expected = {{1, 1}, {2, 3}, {3, 2}, {4, 8}};
  EXPECT_EQ(entries(core), expected);
  {
    // A check whose event cannot be written returns no report.
    CrashDisk disk(dir.path(), 0, CrashImage::DropUnsynced, /*fail_only=*/true);
    auto failed = core.integrity_check(nullptr);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().text().find("integrity check"), std::string::npos) << failed.error().text();
  }
  EXPECT_EQ(entries(core), expected);
  auto summaries = core.audit().verify_history(core.path(), core.file_id());
  ASSERT_TRUE(summaries.has_value()) << summaries.error().text();
  ASSERT_EQ(summaries->size(), 1u);
  EXPECT_TRUE((*summaries)[0].chain_valid);
  EXPECT_EQ((*summaries)[0].entries_verified, 4u);
  EXPECT_EQ(core.audit().entries_missing_at_open(), 0u);
}

}  // namespace
}  // namespace quorvel::database::testing
