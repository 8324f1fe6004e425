/*
 * Exercises the file helpers on real files in a temporary directory: atomic replacement, synced
 * writes, exclusive creation, copying and opening. Results are mostly checked through the
 * fixture's own small helpers, which use the standard library and plain system calls, so a mistake
 * in the tested code cannot hide itself. Besides contents, the tests watch permission bits, error
 * kinds and the number of directory entries, which would reveal a temporary file left behind.
 */
#include "io/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "temp_dir.h"

namespace quorvel::io {
namespace {

using core::IoErrorKind;

class FileUtil : public testing::TempDirTest {
 protected:
  std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
  std::string read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  mode_t mode_of(const std::string& p) {
    // lstat does not follow a symbolic link, so a link would report its own mode. The structure
    // starts zeroed: if the call fails, the result is 0, which matches none of the modes expected
    // here.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  std::size_t entries() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_), {}));
  }
};

TEST_F(FileUtil, AtomicWriteCreatesAndReplacesKeepingMode) {
  const std::string p = path("keys");
  auto r = atomic_write_file(p, bytes("first"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->durable());
  EXPECT_EQ(read(p), "first");
  EXPECT_EQ(mode_of(p), 0600u);  // key material: owner only

  // The umask belongs to the whole process. It is fixed at 022 so that a stricter inherited one
  // cannot alter the 0644 expected below, and is put back right after the write.
  const mode_t old = ::umask(022);
  ASSERT_TRUE(atomic_write_file(path("side"), bytes("x"), kSideFileMode));
  ::umask(old);
  EXPECT_EQ(mode_of(path("side")), 0644u);

  // 0640 differs from the 0600 that a new file gets, so finding it after the second write proves
  // that the mode was taken over from the replaced file.
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  ASSERT_TRUE(atomic_write_file(p, bytes("second, longer")));
  EXPECT_EQ(read(p), "second, longer");
  EXPECT_EQ(mode_of(p), 0640u);
  EXPECT_EQ(entries(), 2u);  // no temporary file left
}

TEST_F(FileUtil, AtomicWriteRefusesNonRegularTargetsAndCleansUp) {
  ASSERT_TRUE(std::filesystem::create_directory(path("d")));
  // The link's target is never created, so the refusal must come from the link itself and not from
  // what it points to.
  std::filesystem::create_symlink(path("target"), path("link"));
  for (const std::string name : {"d", "link"}) {
    auto r = atomic_write_file(path(name), bytes("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(r.error().text(), path(name) + " is not a regular file");
  }
  EXPECT_EQ(entries(), 2u);
}

TEST_F(FileUtil, AtomicWriteSkipsATakenTemporaryName) {
  const std::string p = path("f");
  const std::uint64_t n = atomic_write_next_counter();
  // Rebuilds the name that the next atomic write would try first: target, process id and counter.
  // If the naming scheme changes, this line must follow, or the collision no longer happens.
  const std::string taken = p + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(n);
  ASSERT_TRUE(write_whole_file_synced(taken, bytes("squatter")));
  ASSERT_TRUE(atomic_write_file(p, bytes("data")));
  EXPECT_EQ(read(taken), "squatter");
  EXPECT_EQ(read(p), "data");
  // The write finds n taken and uses n + 1, so the counter is at least n + 2 afterwards: from 5 it
  // moves to 7 or more.
  EXPECT_GE(atomic_write_next_counter(), n + 2);
}

TEST_F(FileUtil, SyncedWritesAppendsAndPatches) {
  const std::string p = path("store");
  ASSERT_TRUE(write_whole_file_synced(p, bytes("abc")));
  EXPECT_EQ(mode_of(p), 0600u);
  ASSERT_TRUE(append_file_synced(p, bytes("def")));
  EXPECT_EQ(read(p), "abcdef");
  ASSERT_TRUE(set_file_len_synced(p, 1024));
  std::array<std::uint8_t, 512> block;
  block.fill('z');
  // The block covers bytes 512 to 1023, the second half of the extended file, so the length stays
  // 1024.
  ASSERT_TRUE(write_block_at_synced(p, 512, block));
  const std::string s = read(p);
  ASSERT_EQ(s.size(), 1024u);
  EXPECT_EQ(s.substr(0, 6), "abcdef");
  EXPECT_EQ(s.substr(512), std::string(512, 'z'));
  // These helpers only open existing files.
  EXPECT_EQ(append_file_synced(path("missing"), bytes("x")).error().kind, IoErrorKind::NotFound);
}

TEST_F(FileUtil, KeyFileIsCreatedExclusivelyOwnerOnly) {
  const std::string p = path("db.quorvel-keys");
  std::array<std::uint8_t, 172> img;
  img.fill(7);
  ASSERT_TRUE(create_key_file_exclusive(p, img));
  EXPECT_EQ(mode_of(p), 0600u);
  auto fd = open_regular_file(p, false);
  ASSERT_TRUE(fd);
  std::array<std::uint8_t, 172> back{};
  ASSERT_TRUE(read_exact_fd(fd->get(), back));
  EXPECT_EQ(back, img);
  std::uint8_t more;
  // The first read consumed exactly 172 bytes. That not even one more can be read shows that the
  // file has no trailing data.
  EXPECT_EQ(read_exact_fd(fd->get(), std::span(&more, 1)).error().kind, IoErrorKind::UnexpectedEof);
  auto again = create_key_file_exclusive(p, img);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, IoErrorKind::AlreadyExists);
}

TEST_F(FileUtil, OpenRegularFileRefusesLinksPipesAndDirectories) {
  const std::string f = path("f");
  ASSERT_TRUE(write_whole_file_synced(f, bytes("x")));
  EXPECT_TRUE(open_regular_file(f, true));
  std::filesystem::create_symlink(f, path("link"));
  EXPECT_FALSE(open_regular_file(path("link"), false));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // Opening a pipe for reading normally waits for a writer, and there is none here, so a blocking
  // open would hang the test.
  auto fifo = open_regular_file(path("fifo"), false);  // must not block
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().text(), path("fifo") + " is not a regular file");
  EXPECT_FALSE(open_regular_file(dir_.string(), false));
}

TEST_F(FileUtil, CopyKeepsContentAndMode) {
  const std::string src = path("src");
  std::vector<std::uint8_t> big(20000);
  // The pattern repeats only after 256 bytes, so a block that is lost or copied to the wrong place
  // is likely to show up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
  ASSERT_TRUE(write_whole_file_synced(src, big));
  ASSERT_EQ(::chmod(src.c_str(), 0640), 0);
  ASSERT_TRUE(copy_file_synced(src, path("dst")));
  EXPECT_EQ(read(path("dst")), read(src));
  EXPECT_EQ(mode_of(path("dst")), 0640u);
  EXPECT_EQ(copy_file_synced(src, path("dst")).error().kind, IoErrorKind::AlreadyExists);
}

TEST_F(FileUtil, PathTryExistsAndParentSync) {
  std::filesystem::create_symlink(path("nowhere"), path("dangling"));
  // A dangling link counts as existing: the question is whether the name is taken, not whether its
  // target can be opened.
  EXPECT_EQ(path_try_exists(path("dangling")), true);
  EXPECT_EQ(path_try_exists(path("nothing")), false);
  ASSERT_TRUE(write_whole_file_synced(path("file"), bytes("x")));
  // A path below a regular file gives an error and not a plain false, so callers can tell "absent"
  // from "could not be determined".
  auto under_file = path_try_exists(path("file") + "/child");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().os_errno, ENOTDIR);

  EXPECT_TRUE(sync_parent_dir(path("anything")));
  EXPECT_TRUE(sync_parent_dir("bare-name"));  // the current directory
  EXPECT_FALSE(sync_parent_dir(path("no/such/dir/file")));
}

}  // namespace
}  // namespace quorvel::io
