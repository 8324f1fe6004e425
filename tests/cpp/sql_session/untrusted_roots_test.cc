// Older images of root pages put back into a file: the storage layer still
// opens it and its integrity check runs and reports it, but a SQL connection,
// which loads the catalog through those roots, cannot open. An image that
// authenticates is refused because the roots no longer hash to the Merkle
// root the commit slot records; that hash cannot tell which root was put
// back, so the refusal names none.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crypto/page_cipher.h"
#include "database/builder.h"
#include "database/database.h"
#include "page/page.h"
#include "sql/engine/engine.h"
#include "sql/session/connection.h"
#include "txn/integrity.h"
#include "txn/manager.h"

namespace quorvel::sql::session_test {
namespace {

namespace fs = std::filesystem;

std::vector<char> whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void overwrite_at(const std::string& path, std::uint64_t offset, const char* bytes, std::size_t n) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes, static_cast<std::streamsize>(n));
}

database::DatabaseBuilder untrusted_roots_builder(const std::string& path) {
  database::DatabaseBuilder b(path);
  b.argon2_profile = database::Argon2Profile::Iot;
  b.audit.enabled = false;
  b.passphrase("untrusted roots");
  return b;
}

TEST(UntrustedRoots, StorageOpensAndChecksTheFileButNoConnectionOpens) {
  register_sql_engine();
  std::string tmpl = (fs::temp_directory_path() / "qv-roots-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const std::string path = (dir / "db").string();

  std::vector<std::vector<char>> older;  // the file after each commit
  std::vector<core::PageId> roots;
  {
    auto core = untrusted_roots_builder(path).create();
    ASSERT_TRUE(core) << core.error().text();
    auto conn = Connection::open(*core);
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE((*conn)->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"));
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE((*conn)->execute(fmt::format("INSERT INTO t VALUES ({}, 'row {}')", i, i)));
      older.push_back(whole_file(path));
    }
    const io::CommitSlot slot = (*core)->manager()->committed_state();
    roots = {slot.root_page, slot.catalog_root};
    for (const auto& e : slot.named_tables) roots.push_back(e.root_page);
  }
  const std::vector<char> current = whole_file(path);

  int cases = 0, unanchored = 0;
  for (core::PageId root : roots) {
    if (root == core::kNoPage) continue;
    const std::uint64_t off = page::page_file_offset(root);
    for (const auto& image : older) {
      if (image.size() < off + crypto::kStoredPageSize ||
          std::equal(image.begin() + off, image.begin() + off + crypto::kStoredPageSize, current.begin() + off))
        continue;
      SCOPED_TRACE(fmt::format("an older image of root page {}", root));
      ++cases;
      overwrite_at(path, off, image.data() + off, crypto::kStoredPageSize);
      {
        auto core = untrusted_roots_builder(path).open();
        ASSERT_TRUE(core) << core.error().text();
        auto report = (*core)->integrity_check(nullptr, false);
        ASSERT_TRUE(report) << report.error().text();
        EXPECT_FALSE(report->is_ok());
        auto conn = Connection::open(*core);
        ASSERT_FALSE(conn.has_value());
        const std::string text = conn.error().text();
        if (text.find("the tree roots cannot be trusted: they do not match the Merkle root") != std::string::npos) {
          ++unanchored;
          // The slot's one hash over all the roots cannot say which of them was put back, so the
          // refusal names no page (the root read first is as likely an intact one).
          EXPECT_EQ(text.find("page:"), std::string::npos) << text;
        }
      }
      overwrite_at(path, off, current.data() + off, crypto::kStoredPageSize);
    }
  }
  EXPECT_GT(cases, 0);
  EXPECT_GT(unanchored, 0);  // the roots authenticate, but not against the slot's Merkle root
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace quorvel::sql::session_test
