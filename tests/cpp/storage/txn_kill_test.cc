// A child process commits in a loop (sync mode Full) over a real file and is
// killed with SIGKILL at random moments. The page cache outlives the process,
// so this checks atomicity under process death: the file always opens, at a
// state no older than the last commit the child reported. Durability against
// lost writes is the crash matrix's job.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "txn_support.h"

namespace quorvel::storage_test {
namespace {

using txn::SyncMode;

core::DbResult<std::shared_ptr<txn::TxnManager>> open_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return core::fail(DbError::io_errno(errno));
  auto io = io::MmapIo::open(fd);
  if (!io) return core::fail(io.error());
  return txn::TxnManager::open(std::move(*io), kEncKey, kMacKey, kMacContext, 64, SyncMode::Full, true);
}

// Runs in the child: one key per commit, reporting each commit after it returned.
[[noreturn]] void child_loop(const std::string& path, int report_fd) {
  auto m = open_file(path);
  if (!m) _exit(3);
  std::uint64_t next = (*m)->committed_state().entry_count;
  for (;;) {
    auto w = (*m)->begin_write();
    if (!w || !*w) _exit(4);
    const std::string k = fmt::format("k{:08d}", next);
    const std::string v(200, 'v');
    auto& t = **w;
    buffer::TreePath path;
    auto leaf = buffer::BTree::locate_leaf_for_write(t.pages, **m, t.default_tree.root, bytes_of(k), path);
    if (!leaf) _exit(5);
    auto ins = buffer::BTree::insert_descend(t.default_tree, t.pages, t.allocator, t.write_id, bytes_of(k),
                                             page::ValueType::Inline, bytes_of(v), path, *leaf, std::nullopt);
    if (!ins) _exit(5);
    if (!txn::WriteTxn::commit(std::move(*w))) _exit(6);
    const std::uint32_t done = static_cast<std::uint32_t>(next);
    if (::write(report_fd, &done, 4) != 4) _exit(7);
    ++next;
  }
}

TEST(KillDuringCommits, EveryCommitIsAtomicUnderProcessDeath) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("quorvel-kill-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "db").string();
  {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto io = io::MmapIo::open(fd);
    ASSERT_TRUE(io.has_value());
    auto m = txn::TxnManager::create(std::move(*io), kEncKey, kMacKey, kMacContext, 1, kKeyCheck, 64, SyncMode::Full);
    ASSERT_TRUE(m.has_value()) << m.error().text();
  }
  std::mt19937 rng(12345);
  std::int64_t durable = -1;  // highest index any child reported
  int runs = 0;
  for (int iter = 0; iter < 200; ++iter) {
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipefd[0]);
      child_loop(path, pipefd[1]);
    }
    ::close(pipefd[1]);
    // Every tenth child is let finish one commit before its random delay: on
    // a slow machine (a sanitizer build, two busy cores) a child may never
    // get a commit through in 8 ms, and the check needs commits to land.
    if (iter % 10 == 9) {
      std::uint32_t first;
      if (::read(pipefd[0], &first, 4) == 4) durable = std::max<std::int64_t>(durable, first);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 8000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    std::uint32_t v;
    while (::read(pipefd[0], &v, 4) == 4) durable = std::max<std::int64_t>(durable, v);
    ::close(pipefd[0]);
    ++runs;

    auto m = open_file(path);
    ASSERT_TRUE(m.has_value()) << "iteration " << iter << ": " << m.error().text();
    auto r = (*m)->begin_read();
    auto rows = read_default(r);
    ASSERT_TRUE(rows.has_value()) << rows.error().text();
    ASSERT_GE(static_cast<std::int64_t>(rows->size()), durable + 1) << "iteration " << iter;
    // The keys are exactly a prefix: no commit is half there.
    std::int64_t i = 0;
    for (const auto& [k, val] : *rows) {
      ASSERT_EQ(k, fmt::format("k{:08d}", i));
      ++i;
    }
    EXPECT_EQ(r.committed().entry_count, rows->size());
  }
  EXPECT_EQ(runs, 200);
  EXPECT_GT(durable, 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvel::storage_test
