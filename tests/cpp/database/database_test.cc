// The builder and the shared core: options, create and open, locking, key
// material, transactions with cancellation, pins, key-file operations and
// copies.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "crypto/key_backup.h"
#include "database/db_fixture.h"

namespace quorvel::database {
namespace {

using core::DbError;
using core::IoErrorKind;
using testing::builder_for;
using testing::create_db;
using testing::get_row;
using testing::open_db;
using testing::put_rows;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
namespace fs = std::filesystem;

// Errors that carry no I/O part count as Other, so comparing the result with a specific kind such
// as AlreadyExists fails the expectation instead of reading an empty value.
IoErrorKind io_kind(const DbError& e) { return e.io_error() ? e.io_error()->kind : IoErrorKind::Other; }

// The zeroed struct makes a failed stat yield 0, which cannot pass for 0600. The mask drops the
// file type and the set-id bits: a regular file's 0100600 becomes 0600.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(DatabaseBuilder, OptionChecksComeFirstAndTouchNothing) {
  TempDir dir;
  const std::string path = dir.file("db");
  struct Case {
    std::uint64_t cache;
    bool audit;
    std::uint32_t rotated;
    bool passphrase;
    const char* text;
  };
  // Each row isolates one check and shows the order. The first also lacks a passphrase, yet the
  // cache message must win. The third sets max_rotated_files to 0 with auditing off and a cache of
  // 1, the smallest allowed, so only the missing passphrase is left to report.
  const Case cases[] = {
      {0, true, 3, false, "I/O error: cache_size must be at least 1 page"},
      {1, true, 0, true, "I/O error: audit max_rotated_files must be at least 1"},
      {1, false, 0, false, "passphrase is required"},  // disabled audit may keep 0
  };
  for (const Case& c : cases) {
    // create() and open() consume the builder, so each run fills a fresh one; both must give the
    // same text.
    for (bool create : {false, true}) {
      DatabaseBuilder b(path);
      b.cache_size = c.cache;
      b.audit.enabled = c.audit;
      b.audit.max_rotated_files = c.rotated;
      if (c.passphrase) b.passphrase("x");
      auto r = create ? std::move(b).create() : std::move(b).open();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
  // A cache this machine's memory cannot hold, up to the largest count.
  const std::string too_large = "I/O error: cache_size must be at most " + std::to_string(max_cache_pages()) +
                                " pages, the physical memory of this machine";
  // The first refused count is one above the limit. The largest 64-bit value would expose a check
  // that wraps while turning pages into bytes. A passphrase is set here so that the cache size is
  // the only fault.
  for (std::uint64_t cache : {max_cache_pages() + 1, std::numeric_limits<std::uint64_t>::max()}) {
    for (bool create : {false, true}) {
      DatabaseBuilder b(path);
      b.cache_size = cache;
      b.passphrase("x");
      auto r = create ? std::move(b).create() : std::move(b).open();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), too_large);
    }
  }
  // Ten refused runs came before this, six from the table and four from the cache loop, half of
  // them create(). None may leave even an empty data file or key file behind.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(DatabaseBuilder, CreateWriteReopenReadBack) {
  TempDir dir;
  const std::string path = dir.file("app.db");
  {
    // The inner scope drops the only reference held here, so the database is closed before open_db
    // below. Otherwise that open would be refused as locked, and the rows would not be shown to
    // come from disk.
    auto core = create_db(path);
    ASSERT_TRUE(core);
    EXPECT_EQ(mode_of(path + ".quorvel-keys"), 0600u);
    EXPECT_EQ(core->named_table_names()->size(), 0u);
    put_rows(*core, "t", 0, 300);
  }
  auto core = open_db(path);
  ASSERT_TRUE(core);
  // Expected values follow from put_rows: row i is 100 + i % 50 copies of the letter 'a' + i % 26.
  // Row 7 gives 107 times 'h'; row 299 gives 149 times 'n', as 299 % 26 is 13.
  EXPECT_EQ(get_row(*core, "t", "key7"), std::string(107, 'h'));
  EXPECT_EQ(get_row(*core, "t", "key299"), std::string(149, 'n'));
  EXPECT_EQ(*core->named_table_names(), std::vector<std::string>{"t"});
}

TEST(DatabaseBuilder, SecondOpenIsLockedUntilRelease) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto core = create_db(path);
  ASSERT_TRUE(core);
  // Held by this process: said so, not blamed on another process.
  auto second = builder_for(path).open();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(),
            "I/O error: database file is locked by this process: it is open here, possibly under another path");
  // Dropping the last reference closes the database, and the lock must be gone by the time reset()
  // returns, as the next open does not retry.
  core.reset();
  EXPECT_TRUE(open_db(path));
}

// An open that meets a database of this process closing over the same file
// (its release under way on another thread) waits for the close.
TEST(DatabaseBuilder, AnOpenWaitsForACloseUnderWayInThisProcess) {
  TempDir dir;
  const std::string path = dir.file("db");
  std::shared_ptr<DatabaseCore> core = create_db(path);
  ASSERT_TRUE(core);
  // Which thread wins is up to the scheduler, so the race is run twenty times. Each round starts
  // with core as the sole owner, handed on from the round before.
  for (int i = 0; i < 20; ++i) {
    // Moving core into the closure leaves this thread without a reference, so reset() on the other
    // thread runs the actual close. The lambda must be mutable, or the captured pointer would be
    // const and could not be reset.
    std::thread closing([held = std::move(core)]() mutable { held.reset(); });
    // Racing the release: the open comes before, during or after it.
    auto opened = builder_for(path).open();
    // After the join the old database is fully closed, so the retry below has nothing left to
    // collide with and must succeed.
    closing.join();
    if (!opened) {
      // Only an open that came before the release started may be refused.
      EXPECT_EQ(opened.error().text(),
                "I/O error: database file is locked by this process: it is open here, possibly under another path");
      opened = builder_for(path).open();
    }
    ASSERT_TRUE(opened) << opened.error().text();
    core = std::move(*opened);
  }
}

TEST(DatabaseBuilder, WrongKeysAreRefused) {
  TempDir dir;
  const std::string a = dir.file("a.db"), b = dir.file("b.db");
  ASSERT_TRUE(create_db(a));
  ASSERT_TRUE(create_db(b));

  auto wrong = builder_for(a, "wrong").open();
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(DbError::Kind::BadPassphrase));

  // The key file of another database.
  DatabaseBuilder foreign = builder_for(a);
  // Both databases were created with the same passphrase, so b's key file can be unlocked. The
  // refusal must come from the key file belonging to another database, and it has its own error
  // kind.
  foreign.key_file_path = b + ".quorvel-keys";
  auto mismatch = std::move(foreign).open();
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().is(DbError::Kind::KeyFileMismatch));

  const auto key = read_bytes(a + ".quorvel-keys");
  // One byte short and one byte over the expected 172. Each round starts from the intact copy in
  // key, so the size is the only thing wrong.
  for (std::size_t size : {171u, 173u}) {
    auto bytes = key;
    bytes.resize(size);
    write_bytes(a + ".quorvel-keys", bytes);
    auto r = builder_for(a).open();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), fmt::format("I/O error: {}.quorvel-keys has incorrect size: expected 172 bytes, "
                                            "found {}",
                                            a, size));
  }
  // The loop left a 173-byte key file in place; removing it turns the fault from a wrong size into
  // a missing file.
  std::filesystem::remove(a + ".quorvel-keys");
  auto missing = builder_for(a).open();
  ASSERT_FALSE(missing);
  // Where it was looked for, and how a database and its key file travel.
  EXPECT_EQ(missing.error().text(),
            fmt::format("I/O error: key file '{}.quorvel-keys' is missing; a database opens only with its key file, "
                        "which is looked for beside it, at the database's path with '.quorvel-keys' added: copy or "
                        "move the two together (a backup writes both)",
                        a));
  EXPECT_TRUE(missing.error().is(DbError::Kind::Io));
}

// A failed open or create, as a door tells it: the engine's text first (a
// caller matching it still does), then the path and what the user can do.
TEST(DatabaseBuilder, OpenFailuresSayTheWayOut) {
  TempDir dir;
  const std::string a = dir.file("a.db");
  ASSERT_TRUE(create_db(a));
  // Only the passphrase hint shows up in the texts expected below, where it opens the advice:
  // "type the passphrase this database was created with".
  const OpenHints hints{.create = "CREATE HINT", .open = "OPEN HINT", .passphrase = "type"};
  auto told = [&](DbError e, const std::string& path, bool creating) {
    return explain_path_error(std::move(e), path, creating, hints);
  };

  auto wrong = builder_for(a, "wrong").open();
  ASSERT_FALSE(wrong);
  const DbError bad = told(std::move(wrong.error()), a, false);
  EXPECT_TRUE(bad.is(DbError::Kind::BadPassphrase));
  EXPECT_EQ(bad.text(), "incorrect passphrase or wrong key file; type the passphrase this database was created with "
                        "(or last changed to), with its own key file beside it");

  // The error is built directly, so the wording is tested without a second process holding the
  // lock.
  const DbError locked = told(DbError::database_locked(), a, false);
  EXPECT_TRUE(locked.is(DbError::Kind::DatabaseLocked));
  EXPECT_EQ(locked.text(), fmt::format("database file is locked by another process; another process (a shell, an MCP "
                                       "server or a program) has '{}' open: close it there, then try again",
                                       a));

  // The folder "ro" is never made. The errno values are supplied by hand, so the path only feeds
  // the message, which for a failed open must also name the parent folder.
  const std::string in_dir = dir.file("ro/n.db");
  const std::string folder = dir.file("ro");
  struct Case {
    int err;
    bool creating;
    std::string text;
  } cases[] = {
      {EACCES, true,
       fmt::format("I/O error: cannot create a database at '{}': Permission denied (os error 13); create it in a "
                   "folder this user can write to",
                   in_dir)},
      {EROFS, true,
       fmt::format("I/O error: cannot create a database at '{}': Read-only file system (os error 30); create it in a "
                   "folder this user can write to",
                   in_dir)},
      {EACCES, false,
       fmt::format("I/O error: cannot open the database at '{}' for writing: Permission denied (os error 13); this "
                   "user must be able to write the database, its key file and side files, and the folder '{}' that "
                   "holds them",
                   in_dir, folder)},
  };
  for (const Case& c : cases) EXPECT_EQ(told(DbError::io_errno(c.err), in_dir, c.creating).text(), c.text);
  // Errors with nothing to add come back as they were.
  EXPECT_EQ(told(DbError::database_corrupted(), a, false).text(), "database file is corrupted");
  // EIO is neither a permission nor a read-only failure, so not even the path is added.
  EXPECT_EQ(told(DbError::io_errno(EIO), a, false).text(), "I/O error: Input/output error (os error 5)");
}

TEST(DatabaseBuilder, CreateRefusesLeftoversAndUndoesItself) {
  TempDir dir;
  const std::string path = dir.file("db");
  ASSERT_TRUE(create_db(path));
  // A refused create must leave the existing key file byte for byte as it was, because the
  // database opens only with it.
  const auto before = read_bytes(path + ".quorvel-keys");
  auto again = builder_for(path).create();
  ASSERT_FALSE(again);
  EXPECT_EQ(io_kind(again.error()), IoErrorKind::AlreadyExists);
  EXPECT_EQ(again.error().text(), fmt::format("I/O error: database already exists at {}", path));
  EXPECT_EQ(read_bytes(path + ".quorvel-keys"), before);

  struct Leftover {
    std::string suffix;
    std::string label;
  };
  // Each leftover sits alone in its own directory, so one message cannot hide another. Three
  // arbitrary bytes are enough, since finding the file is what stops the create.
  for (const Leftover& l : {Leftover{".quorvel-keys", "key file"}, Leftover{".quorvel-audit", "audit log"},
                            Leftover{".quorvel-regions", "region key store"},
                            Leftover{".quorvel-atomkeys", "atom key store"}}) {
    TempDir d2;
    const std::string p = d2.file("new.db");
    write_bytes(p + l.suffix, {1, 2, 3});
    auto r = builder_for(p).create();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              fmt::format("I/O error: {} already exists at {}{}, but its database does not. It belongs to a "
                          "database that was deleted without it; move it aside to create a new one here.",
                          l.label, p, l.suffix));
    // The refusal has to come before the data file is made, or the next attempt would report an
    // existing database instead.
    EXPECT_FALSE(fs::exists(p));
  }

  // A failure after the data file was made removes it again.
  DatabaseBuilder b = builder_for(dir.file("undo.db"));
  // The key file's parent directory does not exist, so the create fails when it comes to write the
  // key file.
  b.key_file_path = dir.file("no-such-dir/undo.key");
  auto failed = std::move(b).create();
  ASSERT_FALSE(failed);
  EXPECT_FALSE(fs::exists(dir.file("undo.db")));
}

TEST(DatabaseBuilder, RegionKeyMaterialOnlyWhenAsked) {
  TempDir dir;
  auto off = create_db(dir.file("a.db"));
  EXPECT_FALSE(off->has_region_keys());
  const crypto::WrappedKey w{};
  // builder_for leaves region_keys off by default, so the call must be refused with the kind that
  // names the disabled setting, not with a general I/O error.
  auto r = off->allocate_atom_key(1, w);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(DbError::Kind::RegionKeysDisabled));
}

}  // namespace
}  // namespace quorvel::database
