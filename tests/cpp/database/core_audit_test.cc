// The audit views the database handle offers: history verification and the
// count of entries found missing when the writer opened.
#include <gtest/gtest.h>

#include "database/db_fixture.h"

namespace quorvel::database {
namespace {

using testing::builder_for;
using testing::TempDir;

TEST(CoreAudit, HistoryAndMissingEntriesFollowTheWriter) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto b = builder_for(path);
    b.audit.enabled = true;
    auto core = std::move(b).create();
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

}  // namespace
}  // namespace quorvel::database
