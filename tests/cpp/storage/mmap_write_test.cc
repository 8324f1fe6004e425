// Batched page writes to a mapped file go through the descriptor: runs of
// adjacent pages longer than one vectored call, gaps between runs, and a
// batch reaching past the mapped length all read back through the mapping.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "io/page_io.h"
#include "io/temp_dir.h"

namespace quorvel::storage_test {
namespace {

class MmapWriteTest : public io::testing::TempDirTest {};

TEST_F(MmapWriteTest, BatchedRunsReadBackThroughTheMapping) {
  auto io = io::MmapIo::open(::open(path("db").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(io.has_value());
  std::vector<core::PageId> ids;
  for (core::PageId id = 3; id < 3 + 150; ++id) ids.push_back(id);  // past one call's run
  for (core::PageId id : {200u, 202u, 203u, 900u}) ids.push_back(id);  // gaps; 900 grows the mapping
  std::vector<std::vector<std::uint8_t>> bodies;
  std::vector<io::PageRefWrite> refs;
  for (core::PageId id : ids) {
    std::vector<std::uint8_t> b(io::kStoredPageSize);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(id * 31 + i);
    bodies.push_back(std::move(b));
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    refs.push_back({crypto::page_offset(ids[i]), io::StoredPageRef(bodies[i].data(), io::kStoredPageSize)});
  }
  ASSERT_TRUE((*io)->write_page_refs(refs).has_value());
  ASSERT_TRUE((*io)->sync().has_value());
  io::StoredPage back;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE((*io)->read_page(crypto::page_offset(ids[i]), back).has_value());
    ASSERT_TRUE(std::equal(back.begin(), back.end(), bodies[i].begin())) << "page " << ids[i];
  }
  // Untouched pages between the runs stay zero.
  ASSERT_TRUE((*io)->read_page(crypto::page_offset(201), back).has_value());
  EXPECT_EQ(back, io::StoredPage{});
}

}  // namespace
}  // namespace quorvel::storage_test
