// The audit views the database handle offers: history verification and the
// count of entries found missing when the writer opened.
#include <gtest/gtest.h>

#include <fstream>

#include "database/audit.h"
#include "database/db_fixture.h"

namespace quorvel::database {
namespace {

using testing::builder_for;
using testing::TempDir;

DatabaseBuilder audited(const std::string& path) {
  auto b = builder_for(path);
  b.audit.enabled = true;
  return b;
}

TEST(CoreAudit, HistoryAndMissingEntriesFollowTheWriter) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto core = audited(path).create();
    ASSERT_TRUE(core) << core.error().text();
    ASSERT_TRUE((*core)->has_audit());
    auto history = (*core)->verify_audit_history();
    ASSERT_TRUE(history) << history.error().text();
    ASSERT_FALSE(history->empty());
    EXPECT_EQ((*core)->audit_entries_missing_at_open(), std::optional<std::uint64_t>(0));
  }
  {
    // Without a writer: no count, and verification says why it cannot run.
    auto core = testing::open_db(path);
    ASSERT_TRUE(core);
    EXPECT_FALSE(core->audit_entries_missing_at_open().has_value());
    auto history = core->verify_audit_history();
    ASSERT_FALSE(history);
    EXPECT_EQ(history.error().text(), "I/O error: audit logging is not enabled");
  }
}

// A retained generation cut inside its header (the 64-byte fixed part, or the
// sealed count of a version 3 header) stops history verification with the
// one text that names the file.
TEST(CoreAudit, HistoryRefusesASegmentCutInsideItsHeader) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto core = audited(path).create();
  ASSERT_TRUE(core) << core.error().text();
  const std::string live = audit_log_path_for(path);
  const std::string gen2 = live + ".2";
  for (std::size_t cut : {std::size_t{0}, std::size_t{40}, std::size_t{63}, std::size_t{64}, std::size_t{95}}) {
    {
      std::ifstream in(live, std::ios::binary);
      std::string bytes(cut, '\0');
      ASSERT_TRUE(in.read(bytes.data(), static_cast<std::streamsize>(cut)));
      std::ofstream(gen2, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(cut));
    }
    auto history = (*core)->verify_audit_history();
    ASSERT_FALSE(history) << cut;
    EXPECT_EQ(history.error().text(), "I/O error: audit file is shorter than its header (audit log '" + gen2 + "')")
        << cut;
  }
}

// A backup or compacted copy of an audited database starts its own log, so
// it opens (a missing log is refused) and its history verifies.
TEST(CoreAudit, CopiesStartTheirOwnLog) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto core = audited(path).create();
  ASSERT_TRUE(core) << core.error().text();
  ASSERT_TRUE((*core)->backup_to(dir.file("b.db")));
  ASSERT_TRUE((*core)->compact_to(dir.file("c.db")));
  core->reset();
  for (const char* name : {"b.db", "c.db"}) {
    auto copy = audited(dir.file(name)).open();
    ASSERT_TRUE(copy) << name << ": " << copy.error().text();
    auto history = (*copy)->verify_audit_history();
    ASSERT_TRUE(history) << history.error().text();
  }
}

}  // namespace
}  // namespace quorvel::database
