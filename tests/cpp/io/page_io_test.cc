/*
 * Runs the page I/O backends through reads, writes, growth, truncation and locking. Several tests
 * repeat the same steps on a memory-mapped file and on MemoryIo, so both must agree on bounds,
 * error texts and resulting lengths. The mapped file also gets tests of its own for reopening, for
 * growth that the system refuses and for readers running during growth. The growth policy of
 * ensure_file_len is checked apart from these, against a fake that only records the requested
 * length.
 */
#include "io/page_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "io/file_util.h"
#include "temp_dir.h"

namespace quorvel::io {
namespace {

using core::IoErrorKind;
using Kind = core::DbError::Kind;
constexpr std::uint64_t kMiB = 1 << 20;

class PageIoTest : public testing::TempDirTest {
 protected:
  int open_fd(const std::string& name) { return ::open(path(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }
  std::unique_ptr<MmapIo> open_mmap(const std::string& name) {
    auto r = MmapIo::open(open_fd(name));
    // EXPECT is used because ASSERT needs a function that returns void. A failed open is recorded
    // and gives nullptr.
    EXPECT_TRUE(r);
    return r ? std::move(*r) : nullptr;
  }
  std::uint64_t size_on_disk(const std::string& name) { return std::filesystem::file_size(path(name)); }
};

// Only for statuses whose error carries an I/O error, as io_error() is dereferenced without a
// check. An unexpected success turns into "ok" and so shows up as a text mismatch.
std::string io_text(const core::DbStatus& r) { return r ? std::string("ok") : r.error().io_error()->message; }

TEST_F(PageIoTest, EmptyFileIsExtendedToOneMibOfZeros) {
  auto io = open_mmap("db");
  EXPECT_EQ(size_on_disk("db"), kMiB);
  EXPECT_EQ(*io->len(), kMiB);
  // Filled with ones first, so the zeros found below must come from the read.
  std::vector<std::uint8_t> buf(kMiB, 1);
  ASSERT_TRUE(io->read_at(0, buf));
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST_F(PageIoTest, ReadBoundsAndRangeErrorsOnBothBackends) {
  MemoryIo mem;
  ASSERT_TRUE(mem.set_len(kMiB));
  auto file = open_mmap("db");
  struct Backend {
    PageIo* io;
    const char* eof;
  } backends[] = {{file.get(), "read past end of mapping"}, {&mem, "read past end of memory"}};
  auto page = std::make_unique<StoredPage>();
  for (const auto& b : backends) {
    // The last offset at which a whole page still fits. One byte further, the page would end at 1
    // MiB + 1.
    const std::uint64_t at_end = kMiB - kStoredPageSize;
    EXPECT_TRUE(b.io->read_page(at_end, *page));
    auto past = b.io->read_page(at_end + 1, *page);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().io_error()->kind, IoErrorKind::UnexpectedEof);
    EXPECT_EQ(io_text(past), b.eof);
    std::uint8_t one = 0;
    // The range limit applies to the end of an access. One byte at kMaxIoEnd ends one past the
    // limit and is invalid input, whereas one byte at kMaxIoEnd - 1 ends exactly on it and merely
    // fails as a read past the end.
    auto range = b.io->read_at(kMaxIoEnd, std::span(&one, 1));
    EXPECT_EQ(io_text(range), "I/O range exceeds the addressable byte range");
    EXPECT_EQ(range.error().io_error()->kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(io_text(b.io->write_at(~0ull - 1, std::span(&one, 1))), "I/O range exceeds the addressable byte range");
    EXPECT_EQ(io_text(b.io->read_at(kMaxIoEnd - 1, std::span(&one, 1))), b.eof);
  }
}

TEST_F(PageIoTest, WritesGrowTheSpaceAndReadBack) {
  MemoryIo mem;
  auto file = open_mmap("db");
  auto page = std::make_unique<StoredPage>();
  for (std::size_t i = 0; i < kStoredPageSize; ++i) (*page)[i] = static_cast<std::uint8_t>(i);
  for (PageIo* io : {static_cast<PageIo*>(file.get()), static_cast<PageIo*>(&mem)}) {
    const std::uint64_t off = crypto::page_offset(200);  // beyond 1 MiB
    ASSERT_TRUE(io->write_page(off, *page));
    // A write beyond the end makes room by itself; ensure_file_len need not be called first.
    EXPECT_GE(*io->len(), off + kStoredPageSize);
    auto back = std::make_unique<StoredPage>();
    ASSERT_TRUE(io->read_page(off, *back));
    EXPECT_EQ(*back, *page);
    ASSERT_TRUE(io->sync());
  }
  // Memory: the gap is zero-filled and the length is exactly the write's end.
  EXPECT_EQ(*mem.len(), crypto::page_offset(201));
  std::uint8_t b = 1;
  ASSERT_TRUE(mem.read_at(100, std::span(&b, 1)));
  EXPECT_EQ(b, 0);
  // The file, too, ends exactly where page 200 ends. Growing in larger steps is the work of
  // ensure_file_len, not of write_page.
  EXPECT_EQ(size_on_disk("db"), crypto::page_offset(201));
}

TEST_F(PageIoTest, BatchesAndSlotThenByteWrites) {
  MemoryIo mem;
  auto file = open_mmap("db");
  std::vector<PageWrite> batch(3);
  auto shared = std::make_unique<StoredPage>();
  shared->fill(9);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    batch[i].offset = crypto::page_offset(static_cast<core::PageId>(300 + i));
    // Pages 300, 301 and 302 are filled with 1, 2 and 3, which is why page 302 must read back as 3
    // below.
    batch[i].page.fill(static_cast<std::uint8_t>(i + 1));
  }
  const PageRefWrite refs[] = {{crypto::page_offset(400), *shared}};
  for (PageIo* io : {static_cast<PageIo*>(file.get()), static_cast<PageIo*>(&mem)}) {
    ASSERT_TRUE(io->write_pages_and_sync(batch));
    ASSERT_TRUE(io->write_page_refs(refs));
    auto back = std::make_unique<StoredPage>();
    ASSERT_TRUE(io->read_page(crypto::page_offset(302), *back));
    EXPECT_EQ((*back)[0], 3);
    ASSERT_TRUE(io->read_page(crypto::page_offset(400), *back));
    EXPECT_EQ(*back, *shared);

    const std::uint64_t far = 20 * kMiB;
    const std::uint8_t slot[4] = {1, 2, 3, 4};
    // The arguments name the single byte first (offset, value) and then the slot (offset, data).
    // The byte at far + 100 is the highest one written, so the length becomes far + 101.
    ASSERT_TRUE(io->write_at_then_byte(far + 100, 0x5A, 32, slot));
    EXPECT_EQ(*io->len(), far + 101);
    std::uint8_t got[4], byte = 0;
    ASSERT_TRUE(io->read_at(32, got));
    ASSERT_TRUE(io->read_at(far + 100, std::span(&byte, 1)));
    EXPECT_EQ(got[3], 4);
    EXPECT_EQ(byte, 0x5A);

    // This page would end at kMaxIoEnd + 1, the smallest overrun possible.
    PageWrite bad{kMaxIoEnd - kStoredPageSize + 1, {}};
    EXPECT_EQ(io_text(io->write_pages(std::span(&bad, 1))), "I/O range exceeds the addressable byte range");
  }
}

TEST_F(PageIoTest, SetLenTruncatesAndExtendsAndSurvivesReopen) {
  {
    auto io = open_mmap("db");
    const std::uint8_t data[3] = {7, 8, 9};
    ASSERT_TRUE(io->write_at(10, data));
    ASSERT_TRUE(io->set_len(3 * kMiB));
    EXPECT_EQ(size_on_disk("db"), 3 * kMiB);
    // Cuts inside the data: byte 10 remains and bytes 11 and 12 go, so the two-byte read at 10
    // below has to fail.
    ASSERT_TRUE(io->set_len(11));
    EXPECT_EQ(io->logical_len(), 11u);
    std::uint8_t two[2];
    EXPECT_FALSE(io->read_at(10, two));
    ASSERT_TRUE(io->set_len(0));
    EXPECT_EQ(io->logical_len(), 0u);
    EXPECT_TRUE(io->sync());  // nothing mapped: flushes the descriptor
    // Writes again from length 0, so the space has to be set up anew. The check after reopening
    // sees this write, as the earlier bytes were truncated away.
    ASSERT_TRUE(io->write_at(10, data));
    ASSERT_TRUE(io->sync());
  }
  auto io = open_mmap("db");
  std::uint8_t got[3];
  ASSERT_TRUE(io->read_at(10, got));
  EXPECT_EQ(got[2], 9);
}

// A file that cannot grow (here: over the file-size limit) gives an Io error
// and keeps its bytes mapped; it never faults on a later access.
TEST_F(PageIoTest, FailedGrowthIsAnErrorAndKeepsTheData) {
  const std::string name = "db";
  // The size limit and the ignored signal affect a whole process, so they are set in a child. The
  // child reports through its exit code, a different number for each failed step, and leaves with
  // _exit to avoid running the test program's exit handlers.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 2 MiB leaves room for the initial 1 MiB but not for the growth below. With SIGXFSZ ignored,
    // exceeding the limit makes the call fail instead of killing the child.
    const rlimit lim{2 * kMiB, 2 * kMiB};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto io = MmapIo::open(::open(path(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!io) ::_exit(1);
    const std::uint8_t v[1] = {0x77};
    if (!(*io)->write_at(500, v)) ::_exit(2);
    auto grown = ensure_file_len(**io, 4 * kMiB);
    if (grown || grown.error().kind() != Kind::Io) ::_exit(3);
    std::uint8_t back[1] = {0};
    if (!(*io)->read_at(500, back) || back[0] != 0x77) ::_exit(4);
    // A write at 3 MiB needs the same refused growth and must return an error too, not touch
    // memory beyond the file.
    if ((*io)->write_at(3 * kMiB, v)) ::_exit(5);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // An access to mapped memory without file behind it would end the child by a signal, which this
  // check tells apart from an ordinary failed step.
  ASSERT_TRUE(WIFEXITED(status)) << "child died from signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PageIoTest, ConcurrentReadersAndGrowingWriter) {
  auto io = open_mmap("db");
  auto page = std::make_unique<StoredPage>();
  page->fill(0xAB);
  ASSERT_TRUE(io->write_page(crypto::page_offset(0), *page));
  std::atomic<bool> stop{false}, bad{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      auto buf = std::make_unique<StoredPage>();
      while (!stop) {
        // Page 0 is written before the readers start and is not written again, so a failed read or
        // another byte value can only stem from the growth going on in the main thread.
        if (!io->read_page(crypto::page_offset(0), *buf) || (*buf)[100] != 0xAB) bad = true;
      }
    });
  for (core::PageId p = 1; p < 600; ++p) {
    ASSERT_TRUE(ensure_file_len(*io, crypto::page_offset(p)));
    ASSERT_TRUE(io->write_page(crypto::page_offset(p), *page));
  }
  // Must come before the joins, because the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_FALSE(bad);
}

// Records the growth decisions without touching a disk.
struct FakeLenIo final : PageIo {
  std::uint64_t length;
  std::optional<std::uint64_t> set_to;
  explicit FakeLenIo(std::uint64_t l) : length(l) {}
  core::DbStatus read_at(std::uint64_t, std::span<std::uint8_t>) override { return {}; }
  core::DbStatus write_at(std::uint64_t, std::span<const std::uint8_t>) override { return {}; }
  core::DbStatus sync() override { return {}; }
  core::DbResult<std::uint64_t> len() override { return length; }
  core::DbStatus set_len(std::uint64_t l) override {
    set_to = l;
    return {};
  }
  core::DbStatus write_pages(std::span<const PageWrite>) override { return {}; }
  core::DbStatus write_page_refs(std::span<const PageRefWrite>) override { return {}; }
  core::DbStatus write_at_then_byte(std::uint64_t, std::uint8_t, std::uint64_t, std::span<const std::uint8_t>) override {
    return {};
  }
};

TEST(EnsureFileLen, GrowthSteps) {
  const std::uint64_t G = 1024 * kMiB;
  // The step grows with the file: 1 MiB at lengths of 1 and 3 MiB, 4 MiB at 10, 16 MiB at 100, and
  // a hundredth of the length at 2 GiB, which is 21474836 bytes. In the last case a 1 MiB step
  // would reach only 2 MiB, short of the page's end at 5 MiB, so that end is used.
  struct Case {
    std::uint64_t current, page_end;
    std::optional<std::uint64_t> expect;
  } cases[] = {
      {3 * kMiB, 3 * kMiB + 10, 4 * kMiB},
      {kMiB, kMiB + 1, 2 * kMiB},
      {10 * kMiB, 10 * kMiB + 1, 14 * kMiB},
      {100 * kMiB, 100 * kMiB + 1, 116 * kMiB},
      {2 * G, 2 * G + 1, 2 * G + 2 * G / 100},
      {2 * kMiB, 2 * kMiB, std::nullopt},                 // already long enough
      {kMiB, 5 * kMiB, 5 * kMiB},                         // a far page sets the length to its end
  };
  for (const auto& c : cases) {
    FakeLenIo io(c.current);
    // ensure_file_len takes the offset where a page starts, so the page size is subtracted from
    // the end given in the table.
    ASSERT_TRUE(ensure_file_len(io, c.page_end - kStoredPageSize));
    EXPECT_EQ(io.set_to, c.expect) << c.current << " " << c.page_end;
  }
}

TEST_F(PageIoTest, SecondExclusiveLockIsDatabaseLocked) {
  // Two separate opens of one file. The lock belongs to the open file and not to the process, so
  // the second attempt conflicts even within this test.
  const int a = open_fd("db"), b = open_fd("db");
  ASSERT_TRUE(lock_file_exclusive(a));
  auto r = lock_file_exclusive(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::DatabaseLocked);
  ::close(a);  // closing the holder releases the lock
  EXPECT_TRUE(lock_file_exclusive(b));
  ::close(b);
  // An invalid descriptor is reported as an I/O error, so callers do not mistake it for a database
  // in use.
  EXPECT_EQ(lock_file_exclusive(-1).error().kind(), Kind::Io);
}

}  // namespace
}  // namespace quorvel::io
