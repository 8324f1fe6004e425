/*
 * Gives audit tests a temporary directory, a fixed key and an adjustable configuration, then
 * builds open inputs and verification calls from them. A test sets config first, since inputs()
 * reads it when called, and then opens the log through open_log() or directly. The verification
 * helpers read the files back under the same key, so bytes a test has altered on disk are checked
 * against the original chain.
 */
#pragma once
// A database path in a fresh directory and helpers to open its audit log.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "database/audit.h"
#include "database/temp_dir.h"

namespace quorvel::database::testing {

// The span borrows the string's bytes, so a temporary argument lasts only for the call it is
// written in. A string built with an explicit length keeps embedded zero bytes.
inline std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class AuditTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kFileId = 0x1122334455667788ull;

  AuditTest() {
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  }

  std::string db() const { return dir.file("db"); }
  std::string live() const { return audit_log_path_for(db()); }

  AuditOpenInputs inputs() const {
    // Version 2 segments: the data file uses authenticated commit slots.
    AuditOpenInputs in{.database_path = db(),
                       .config = config,
                       .audit_key = key,
                       .file_id = kFileId,
                       .key_file_path = {},
                       .key_file = nullptr,
                       .key_file_mac_key = std::nullopt,
                       .database_v1_flagged = true,
                       .fault_hook = {}};
    return in;
  }

  // Opens (or creates) the log and records `event` as the open's first event.
  std::shared_ptr<AuditLog> open_log(std::uint16_t event = 2, AuditFaultHook hook = {}) {
    // A failed open returns null, so callers assert on the pointer before using it. Ignoring the
    // result closes the log at the end of the statement.
    AuditOpenInputs in = inputs();
    in.fault_hook = std::move(hook);
    auto log = AuditLog::open(in);
    EXPECT_TRUE(log.has_value()) << (log ? "" : log.error().text());
    if (!log) return nullptr;
    auto r = (*log)->append_first_event(event, {});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return *log;
  }

  AuditChainReport verify_live() {
    auto r = verify_audit_segment(live(), key);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : AuditChainReport{};
  }

  std::vector<AuditSegmentSummary> history(AuditLog& log) {
    auto r = log.verify_history(db(), kFileId);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : std::vector<AuditSegmentSummary>{};
  }

  // Byte offsets of the entries of a segment, in file order.
  std::vector<std::uint64_t> entry_offsets(const std::string& path) {
    std::vector<std::uint8_t> b = read_bytes(path);
    std::vector<std::uint64_t> out;
    if (b.size() < kAuditHeaderSize) return out;
    // The decoded header supplies its own length, because entries start at byte 64 or 96 depending
    // on the version.
    std::uint64_t off = AuditSegmentHeader::decode(std::span<const std::uint8_t, kAuditHeaderSize>(b.data(), kAuditHeaderSize)).size();
    while (off + 8 <= b.size()) {
      out.push_back(off);
      // The little-endian length excludes the four magic bytes: an entry without detail stores 56
      // and occupies 60.
      const std::uint32_t len = b[off + 4] | (b[off + 5] << 8) | (b[off + 6] << 16) | (b[off + 7] << 24);
      off += 4 + len;
    }
    return out;
  }

  TempDir dir;
  std::array<std::uint8_t, 32> key{};
  AuditConfig config;
};

}  // namespace quorvel::database::testing
