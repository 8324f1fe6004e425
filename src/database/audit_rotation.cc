// Rotation of a full live segment into numbered generations, driven by a
// journal (prepared and committed records) so that a crash at any point is
// rolled back or completed by the next recovery.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "crypto/bytes_le.h"
#include "crypto/mac.h"
#include "database/audit.h"
#include "database/audit_internal.h"

namespace quorvel::database {

using namespace audit_detail;
using crypto::get_u32;
using crypto::get_u64;
using crypto::put_u32;
using crypto::put_u64;

namespace {

// Upper bound on a whole record, magic and MAC included. write_rotation_record stops at the same
// size, so a record it writes is not refused here for length.
constexpr std::uint64_t kMaxRecordSize = 16777216;
// Prepared and committed records share one layout and differ in these eight bytes. The MAC covers
// them, so a prepared record renamed to "committed" still fails in read_rotation_record.
constexpr char kPreparedMagic[8] = {'Q', 'V', 'A', 'R', 'O', 'T', '0', '1'};
constexpr char kCommittedMagic[8] = {'Q', 'V', 'A', 'R', 'O', 'T', 'C', '1'};

std::string work_entry(const std::string& live, std::string_view name) {
  return join_path(work_dir_of(live), std::string(name));
}
// A generation keeps its old number while it is staged: number 3 waits as "generation-3" and, if
// it is retained, leaves the work directory as number 4.
std::string staged_path(const std::string& live, std::uint32_t g) {
  return work_entry(live, fmt::format("generation-{}", g));
}

// {0, 1, 2} passes; an empty list, {1, 2} and {0, 2} fail. The UINT32_MAX test guards the
// addition, which would otherwise wrap to 0 and accept a following 0.
bool consecutive_from_zero(std::span<const std::uint32_t> numbers) {
  if (numbers.empty() || numbers[0] != 0) return false;
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i - 1] == UINT32_MAX || numbers[i] != numbers[i - 1] + 1) return false;
  }
  return true;
}

// Carries both causes, because after a failed rollback the segments may still be split between the
// live directory and the work directory.
DbError rollback_also_failed(const DbError& first, const DbError& second) {
  return other_error(fmt::format("audit rotation failed ({}); rollback also failed ({})", inner_text(first),
                                 inner_text(second)));
}

// Lets a hook stop the rotation at a named point. Fail acts like an ordinary error, so the caller
// cleans up or rolls back. Crash also sets *crashed, which tells the caller to leave the files
// exactly as they are, as a dead process would. *crashed is not cleared here, so callers start it
// at false.
DbStatus fault_at(const AuditFaultHook* hook, std::string_view point, bool* crashed) {
  if (hook == nullptr || !*hook) return {};
  switch ((*hook)(point)) {
    case AuditFault::None: return {};
    case AuditFault::Fail: return core::fail(injected_fault(point));
    case AuditFault::Crash:
      *crashed = true;
      return core::fail(injected_fault(point));
  }
  return {};
}

// Layout: magic at 0, version at 8, nonce at 12, timestamp at 20, retention at 28, generation
// count at 32, the numbers from 36, then a 32-byte HMAC over all that precedes it. Three
// generations give 36 + 12 + 32 = 80 bytes. read_rotation_record uses the same offsets, so the two
// must change together.
std::vector<std::uint8_t> encode_record(const char (&magic)[8], const RotationRecord& r,
                                        std::span<const std::uint8_t, 32> key) {
  const std::size_t n = r.generations.size();
  std::vector<std::uint8_t> out(36 + 4 * n + 32);
  std::memcpy(out.data(), magic, 8);
  put_u32(out.data() + 8, 1);
  put_u64(out.data() + 12, r.rotation_nonce);
  put_u64(out.data() + 20, r.timestamp_ns);
  put_u32(out.data() + 28, r.max_rotated_files);
  put_u32(out.data() + 32, static_cast<std::uint32_t>(n));
  for (std::size_t i = 0; i < n; ++i) put_u32(out.data() + 36 + 4 * i, r.generations[i]);
  const crypto::Tag32 mac = crypto::hmac_sha256(key, std::span(out.data(), 36 + 4 * n));
  std::memcpy(out.data() + 36 + 4 * n, mac.data(), 32);
  return out;
}

// Makes the record appear under its final name complete or not at all: it is written and flushed
// under a temporary name, renamed, and then the directory is flushed. Recovery decides by which
// record names exist, so a half-written file must not carry one of them.
DbStatus write_rotation_record(const std::string& path, const char (&magic)[8], const RotationRecord& r,
                               std::span<const std::uint8_t, 32> key) {
  // The count is stored in 32 bits, so a longer list would be cut by the cast in encode_record.
  if (r.generations.size() >= (1ull << 32))
    return core::fail(invalid_data("audit rotation generation list is too large"));
  // The largest body that passes is 16777184 bytes; with the 32-byte MAC that makes 16777216,
  // exactly kMaxRecordSize.
  if (36 + 4 * static_cast<std::uint64_t>(r.generations.size()) >= 16777185)
    return core::fail(invalid_data("audit rotation record is too large"));
  const auto bytes = encode_record(magic, r, key);
  const std::string tmp = path + ".tmp";
  // O_EXCL makes a leftover temporary file an error instead of reusing it. The cleanup paths list
  // the ".tmp" names for this reason.
  const int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, io::kSideFileMode);
  if (raw < 0) return core::fail(errno_error(errno));
  io::UniqueFd fd(raw);
  if (auto w = io::write_all_fd(fd.get(), bytes); !w) return core::fail(io_err(w.error()));
  // The data must be durable before the rename. Otherwise a power loss could leave the final name
  // on a file with missing contents.
  if (auto s = full_sync(fd.get()); !s) return s;
  if (auto c = fd.close(); !c) return core::fail(io_err(c.error()));
  if (auto m = rename_path(tmp, path); !m) return m;
  return sync_dir_of(path);
}

// Absent (nullopt) when the record file does not exist.
DbResult<std::optional<RotationRecord>> read_rotation_record(const std::string& path, const char (&magic)[8],
                                                             std::span<const std::uint8_t, 32> key) {
  auto fd = io::open_regular_file(path, false);
  if (!fd) {
    // Only a missing file counts as an absent record. Any other open error stops recovery, since
    // taking it for "no record" would choose the wrong branch in recover_rotation.
    if (fd.error().os_errno == ENOENT) return std::optional<RotationRecord>();
    return core::fail(io_err(fd.error()));
  }
  std::vector<std::uint8_t> bytes;
  std::uint8_t buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(errno_error(errno));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
    // Checked after each chunk, so an oversized file is dropped soon after the limit instead of
    // being read to its end.
    if (bytes.size() > kMaxRecordSize)
      return core::fail(invalid_data("audit rotation record is not a bounded regular file"));
  }
  // 68 is the fixed 36 bytes plus the 32-byte MAC, the size of a record with no generations. The
  // fixed offsets read below rely on this check.
  if (bytes.size() < 68) return core::fail(invalid_data("audit rotation record is truncated"));
  if (std::memcmp(bytes.data(), magic, 8) != 0)
    return core::fail(invalid_data("audit rotation record has invalid magic"));
  if (get_u32(bytes.data() + 8) != 1) return core::fail(invalid_data("audit rotation record has unknown version"));
  // Held in 64 bits so that 4 * n cannot wrap for any stored 32-bit count. The exact size match
  // then keeps the MAC and list reads inside the buffer: two generations require 76 bytes.
  const std::uint64_t n = get_u32(bytes.data() + 32);
  if (bytes.size() != 68 + 4 * n)
    return core::fail(invalid_data("audit rotation record has inconsistent generation count"));
  // The fields are handed to the caller only after this check, because recovery renames and
  // deletes files on their word.
  const crypto::Tag32 mac = crypto::hmac_sha256(key, std::span(bytes.data(), 36 + 4 * n));
  if (!crypto::ct_eq_32(mac, std::span<const std::uint8_t, 32>(bytes.data() + 36 + 4 * n, 32)))
    return core::fail(invalid_data("audit rotation record authentication failed"));
  RotationRecord r;
  r.rotation_nonce = get_u64(bytes.data() + 12);
  r.timestamp_ns = get_u64(bytes.data() + 20);
  r.max_rotated_files = get_u32(bytes.data() + 28);
  if (r.max_rotated_files == 0) return core::fail(invalid_data("audit rotation record has zero retention"));
  for (std::uint64_t i = 0; i < n; ++i) r.generations.push_back(get_u32(bytes.data() + 36 + 4 * i));
  // The rename and rollback loops build file names from this list and rely on it starting at the
  // live file, 0, without gaps.
  if (!consecutive_from_zero(r.generations))
    return core::fail(invalid_data("audit rotation record has an invalid generation list"));
  return std::optional<RotationRecord>(std::move(r));
}

DbResult<std::vector<std::string>> list_dir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return core::fail(errno_error(errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared before each call because the work in the loop body may change it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  // Saved before closedir, which may overwrite errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return core::fail(errno_error(err));
  // readdir gives no fixed order. Sorting makes results repeatable, including which leftover file
  // an error message names.
  std::sort(names.begin(), names.end());
  return names;
}

// Deletes the journal entries that may be present (each proven a regular file first).
DbStatus remove_journal_entries(const std::string& live, std::initializer_list<std::string_view> names) {
  // Missing names are skipped, so the same cleanup can run again after being interrupted. A name
  // that is present but fails check_regular stops the loop before it is removed.
  for (std::string_view name : names) {
    const std::string p = work_entry(live, name);
    auto present = exists_nofollow(p);
    if (!present) return core::fail(present.error());
    if (!*present) continue;
    if (auto r = check_regular(p); !r) return r;
    if (auto r = remove_path(p); !r) return r;
  }
  return {};
}

// The work directory must be empty; then it is removed and L's directory flushed.
DbStatus remove_empty_work_dir(const std::string& live) {
  const std::string dir = work_dir_of(live);
  auto names = list_dir(dir);
  if (!names) return core::fail(names.error());
  // rmdir would refuse a non-empty directory too, but looking first lets the error name the entry.
  // Unknown files are reported, not deleted.
  if (!names->empty())
    return core::fail(
        invalid_data(fmt::format("unexpected audit rotation artifact: {}", join_path(dir, names->front()))));
  if (::rmdir(dir.c_str()) != 0) return core::fail(errno_error(errno));
  return sync_dir_of(live);
}

// Carries a committed rotation to its end: checks that the files match the record, deletes expired
// generations, then takes the journal apart. Both rotate and recover_rotation call it, and
// recovery may enter after an earlier run stopped partway, so expired files and journal entries
// that are already gone are accepted.
DbStatus finish_committed_rotation(const std::string& live, const RotationRecord& r, const AuditFaultHook* hook,
                                   bool* crashed) {
  const std::uint32_t m = r.max_rotated_files;
  auto live_present = exists_nofollow(live);
  if (!live_present) return core::fail(live_present.error());
  auto new_present = exists_nofollow(work_entry(live, "new"));
  if (!new_present) return core::fail(new_present.error());
  // The committed record is written after "new" was renamed to the live path. A missing live file
  // or a remaining "new" contradicts that record, so nothing is deleted.
  if (!*live_present || *new_present)
    return core::fail(invalid_data("committed audit rotation is missing its live successor"));
  if (auto c = check_regular(live); !c) return c;

  auto listing = list_audit_generations(live);
  if (!listing)
    return core::fail(
        invalid_data(fmt::format("cannot inspect committed audit rotation: {}", inner_text(listing.error()))));
  // The fresh live file is 0 and each retained g now sits at g + 1. With generations {0, 1, 2} and
  // a retention of 2, the list is {0, 1, 2}: old 0 and 1 moved up and old 2 is due for deletion.
  std::vector<std::uint32_t> expected{0};
  for (std::uint32_t g : r.generations)
    if (g < m) expected.push_back(g + 1);
  std::vector<std::uint32_t> got;
  for (const auto& g : listing->generations) got.push_back(g.number);
  if (listing->malformed || got != expected)
    return core::fail(invalid_data("committed audit generations do not match the authenticated rotation record"));
  for (const auto& g : listing->generations)
    if (auto c = check_regular(g.path); !c) return c;
  // A retained generation still in staging would mean its rename did not happen. This is settled
  // before the loop below starts to delete.
  for (std::uint32_t g : r.generations) {
    if (g >= m) continue;
    auto staged = exists_nofollow(staged_path(live, g));
    if (!staged) return core::fail(staged.error());
    if (*staged) return core::fail(invalid_data(fmt::format("committed audit generation {} was not published", g)));
  }
  // Expired segments are destroyed only here, after the commit, because rollback still needs them
  // until then. One that is already missing was removed by an earlier run.
  for (std::uint32_t g : r.generations) {
    if (g < m) continue;
    const std::string p = staged_path(live, g);
    auto staged = exists_nofollow(p);
    if (!staged) return core::fail(staged.error());
    if (!*staged) continue;
    if (auto c = check_regular(p); !c) return c;
    if (auto d = remove_path(p); !d) return d;
  }
  if (auto f = fault_at(hook, "finish.expired", crashed); !f) return f;
  if (auto s = sync_dir_of(live); !s) return s;
  if (auto s = sync_dir(work_dir_of(live)); !s) return s;

  // "prepared" must go before "committed". If the committed record vanished first, a crash would
  // leave "prepared" alone, and recover_rotation would roll back a rotation whose expired
  // generations are already deleted. The flush below fixes that order on disk.
  if (auto d = remove_journal_entries(live, {"prepared", "prepared.tmp", "committed.tmp"}); !d) return d;
  if (auto s = sync_dir(work_dir_of(live)); !s) return s;
  if (auto f = fault_at(hook, "finish.prepared_removed", crashed); !f) return f;
  // Unknown files are caught while the committed record still exists, so the next recovery comes
  // back to this function and not to the branch for a directory without records.
  auto names = list_dir(work_dir_of(live));
  if (!names) return core::fail(names.error());
  for (const auto& n : *names)
    if (n != "committed")
      return core::fail(invalid_data(fmt::format("unexpected audit rotation artifact: {}", work_entry(live, n))));
  // Once this record is gone the work directory is empty. A crash before it is removed leaves a
  // case that clean_rotation_leftovers can finish.
  if (auto d = remove_journal_entries(live, {"committed"}); !d) return d;
  if (auto s = sync_dir(work_dir_of(live)); !s) return s;
  if (auto f = fault_at(hook, "finish.committed_removed", crashed); !f) return f;
  return remove_empty_work_dir(live);
}

// Puts the segments back under the names in the record. Whether "new" still sits in the work
// directory tells how far the renames got: if it does, the live name was not yet given away and
// each generation is either staged or at home; if not, the successor was published and that has to
// be undone first.
DbStatus roll_back_rotation(const std::string& live, const RotationRecord& r) {
  const std::uint32_t m = r.max_rotated_files;
  const std::string new_path = work_entry(live, "new");
  auto new_present = exists_nofollow(new_path);
  if (!new_present) return core::fail(new_present.error());
  if (*new_present) {
    // Going from the highest number down brings generation 0 back last, so the live name returns
    // after the older segments are in place.
    for (auto it = r.generations.rbegin(); it != r.generations.rend(); ++it) {
      const std::uint32_t g = *it;
      const std::string staged = staged_path(live, g), home = generation_home(live, g);
      auto s = exists_nofollow(staged);
      if (!s) return core::fail(s.error());
      auto h = exists_nofollow(home);
      if (!h) return core::fail(h.error());
      // Exactly one of the two names may exist. With both, a rename would overwrite a segment;
      // with neither, a segment is lost. Either case ends in the error below.
      if (*s && !*h) {
        if (auto c = check_regular(staged); !c) return c;
        if (auto mv = rename_path(staged, home); !mv) return mv;
      } else if (*h && !*s) {
        if (auto c = check_regular(home); !c) return c;
      } else {
        return core::fail(invalid_data(fmt::format("ambiguous audit rotation staging state for generation {}", g)));
      }
    }
  } else {
    for (auto it = r.generations.rbegin(); it != r.generations.rend(); ++it) {
      const std::uint32_t g = *it;
      // Generations at or above the retention limit were not published, so they are still in
      // staging.
      if (g >= m) continue;
      const std::string staged = staged_path(live, g);
      auto s = exists_nofollow(staged);
      if (!s) return core::fail(s.error());
      // Already in staging: either the rotation stopped before publishing it, or an earlier
      // rollback has moved it back.
      if (*s) continue;
      // Undoes the shift by one. With generations {0, 1} and a retention of 2, number 2 returns to
      // "generation-1" and number 1 to "generation-0", which frees the numbered names for the
      // restore loop.
      const std::string published = generation_home(live, g + 1);
      auto p = exists_nofollow(published);
      if (!p) return core::fail(p.error());
      if (!*p) return core::fail(invalid_data(fmt::format("missing published audit generation {}", g + 1)));
      if (auto c = check_regular(published); !c) return c;
      if (auto mv = rename_path(published, staged); !mv) return mv;
    }
    auto l = exists_nofollow(live);
    if (!l) return core::fail(l.error());
    if (!*l) return core::fail(invalid_data("published audit successor is missing during rollback"));
    if (auto c = check_regular(live); !c) return c;
    // Frees the live name for generation 0. It also brings "new" back, so a rollback interrupted
    // during the restore loop below resumes through the first branch.
    if (auto mv = rename_path(live, new_path); !mv) return mv;
    for (auto it = r.generations.rbegin(); it != r.generations.rend(); ++it) {
      const std::uint32_t g = *it;
      const std::string staged = staged_path(live, g), home = generation_home(live, g);
      auto s = exists_nofollow(staged);
      if (!s) return core::fail(s.error());
      auto h = exists_nofollow(home);
      if (!h) return core::fail(h.error());
      // The staged file must exist and its home must be free, as the rename would otherwise
      // replace whatever is there.
      if (!*s || *h) return core::fail(invalid_data(fmt::format("cannot restore audit generation {}", g)));
      if (auto c = check_regular(staged); !c) return c;
      if (auto mv = rename_path(staged, home); !mv) return mv;
    }
  }
  if (auto d = remove_journal_entries(live, {"new"}); !d) return d;
  if (auto s = sync_dir_of(live); !s) return s;
  if (auto s = sync_dir(work_dir_of(live)); !s) return s;
  if (auto d = remove_journal_entries(live, {"new", "prepared", "prepared.tmp", "committed", "committed.tmp"}); !d)
    return d;
  return remove_empty_work_dir(live);
}

}  // namespace

namespace audit_detail {

// Valid only while no segment has been renamed. The live file is checked first, so the prepared
// successor is not thrown away when the log itself is missing.
DbStatus clean_rotation_leftovers(const std::string& live) {
  auto l = exists_nofollow(live);
  if (!l) return core::fail(l.error());
  if (!*l) return core::fail(invalid_data("audit rotation work exists but the live log is missing"));
  if (auto c = check_regular(live); !c) return c;
  if (auto d = remove_journal_entries(live, {"new", "prepared", "prepared.tmp", "committed", "committed.tmp"}); !d)
    return d;
  return remove_empty_work_dir(live);
}

}  // namespace audit_detail

// True for numbers 0, 1, 2; false for 0, 2 (a gap) or 1, 2 (no live file). Rotation demands this,
// while reading history accepts less and reports the defect.
bool GenerationListing::well_formed() const noexcept {
  if (malformed || generations.empty() || generations[0].number != 0) return false;
  for (std::size_t i = 1; i < generations.size(); ++i) {
    const std::uint32_t prev = generations[i - 1].number;
    if (prev == UINT32_MAX || generations[i].number != prev + 1) return false;
  }
  return true;
}

// Finds the live file and its numbered siblings, sorted from newest (0) to oldest. Odd names or
// file types set the malformed flag instead of failing, so the caller decides: rotation refuses
// such a listing, and history verification marks its first segment.
DbResult<GenerationListing> list_audit_generations(const std::string& live) {
  const std::filesystem::path lp(live);
  const std::string file_name = lp.filename().string();
  if (file_name.empty() || file_name == "." || file_name == "..")
    return core::fail(invalid_data("audit log path has no file name"));
  const std::string dir = parent_of(live);

  GenerationListing out;
  auto present = exists_follow(live);
  if (!present) return core::fail(present.error());
  if (*present) out.generations.push_back({live, 0});

  auto names = list_dir(dir);
  if (!names) return core::fail(names.error());
  const std::string prefix = file_name + ".";
  for (const std::string& name : *names) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string_view digits(name.data() + prefix.size(), name.size() - prefix.size());
    // Names such as the rotation work directory and the upgrade image share the prefix but have no
    // all-digit suffix, so they are passed over without counting as malformed.
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::uint32_t value = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Suffix 0 is refused because 0 means the live file, which has no suffix. A number beyond 32
    // bits, such as 4294967296, fails in from_chars.
    if (ec != std::errc() || ptr != digits.data() + digits.size() || value == 0) {
      out.malformed = true;
      continue;
    }
    // Rejects leading zeros: "03" parses as 3 but prints as "3". generation_home would build a
    // different name and miss the file.
    if (std::to_string(value) != digits) {
      out.malformed = true;
      continue;
    }
    const std::string path = join_path(dir == "." && lp.parent_path().empty() ? std::string() : dir, name);
    struct stat st;
    // lstat does not follow links, so a symbolic link with a generation name is flagged like a
    // directory would be.
    if (::lstat(path.c_str(), &st) != 0) return core::fail(errno_error(errno));
    if (!S_ISREG(st.st_mode)) {
      out.malformed = true;
      continue;
    }
    out.generations.push_back({path, value});
  }
  // list_dir sorts by text, which puts "10" before "2"; this restores numeric order.
  std::stable_sort(out.generations.begin(), out.generations.end(),
                   [](const AuditGeneration& a, const AuditGeneration& b) { return a.number < b.number; });
  std::vector<AuditGeneration> dedup;
  for (auto& g : out.generations) {
    if (!dedup.empty() && dedup.back().number == g.number) {
      out.malformed = true;
      continue;
    }
    dedup.push_back(std::move(g));
  }
  out.generations = std::move(dedup);
  return out;
}

// Order matters throughout: flush the old segment, write the successor and the prepared record in
// the work directory, rename, write the committed record, switch the writer, then finish. A
// failure before the renames only needs the work directory cleaned; one during them needs a
// rollback. Once the writer has switched, an error returned from the last step no longer undoes
// the rotation, and recovery can complete it.
DbStatus AuditLog::rotate(AuditWriter& w) {
  const std::string& live = w.live_path;
  const AuditFaultHook* hook = &w.fault_hook;
  bool crashed = false;
  // The successor's seed may be taken from this segment's last chain value, so its entries must be
  // on disk first.
  if (auto s = full_sync(w.live_file.get()); !s) return s;

  // A seeded segment is followed by one of the current version, chained to
  // it through its seed; a legacy (version 1) log stays legacy.
  AuditSegmentHeader h;
  h.version = w.version >= 2 ? kAuditCurrentVersion : 1;
  h.file_id = w.file_id;
  h.created_at_ns = audit_now_ns();
  // verify_audit_history_segments later compares this seed with the chain tip it computes for the
  // older segment.
  if (h.seeded()) h.predecessor_seed = w.chain_tip;
  // Computed after the seed is set, since the start value is derived from the header. The new
  // segment has no entries, so this is also the value its count is sealed with and the writer's
  // next chain tip.
  const AuditChainValue start = h.chain_start(w.key.span());
  h.seal_count(w.key.span(), start);

  const std::string work = work_dir_of(live);
  // Fails if the directory already exists, so a rotation left unfinished blocks a new one until
  // recover_rotation has dealt with it.
  if (::mkdir(work.c_str(), 0777) != 0) return core::fail(errno_error(errno));
  if (auto s = sync_dir_of(live); !s) return s;
  if (auto f = fault_at(hook, "rotate.work_created", &crashed); !f) {
    if (!crashed) (void)clean_rotation_leftovers(live);
    return f;
  }
  {
    auto fd = write_new_segment_header(work_entry(live, "new"), h);
    DbStatus r = fd ? fault_at(hook, "rotate.new_written", &crashed) : DbStatus(core::fail(fd.error()));
    if (!r) {
      if (!crashed) (void)clean_rotation_leftovers(live);
      return r;
    }
  }

  auto listing = list_audit_generations(live);
  if (!listing) {
    if (auto c = clean_rotation_leftovers(live); !c)
      return core::fail(rollback_also_failed(listing.error(), c.error()));
    return core::fail(listing.error());
  }
  // The renames shift each number by one and the record reader demands 0, 1, 2 and so on. A gap is
  // refused here, before any segment moves.
  if (!listing->well_formed()) {
    (void)clean_rotation_leftovers(live);
    return core::fail(invalid_data("audit generations are missing, malformed, or non-contiguous"));
  }

  RotationRecord rec;
  // Recovery compares the nonce in both records, which shows whether they belong to the same
  // rotation.
  crypto::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&rec.rotation_nonce), 8));
  rec.timestamp_ns = audit_now_ns();
  rec.max_rotated_files = w.options.max_rotated_files;
  for (const auto& g : listing->generations) rec.generations.push_back(g.number);
  {
    DbStatus r = write_rotation_record(work_entry(live, "prepared"), kPreparedMagic, rec, w.key.span());
    if (r) r = fault_at(hook, "rotate.prepared", &crashed);
    if (!r) {
      // The prepared record may exist by now, but no segment has moved, so removing the work files
      // is enough.
      if (!crashed) (void)clean_rotation_leftovers(live);
      return r;
    }
  }

  // Renames; any failure from here rolls the layout back to the record.
  io::UniqueFd new_live;
  // Stages every generation before publishing any, so that no move to g + 1 lands on a segment
  // still in place. With numbers 0, 1, 2 and a retention of 2, all three are staged, "new" becomes
  // live, old 0 becomes 1 and old 1 becomes 2; old 2 stays staged until the finish step deletes
  // it.
  auto renames = [&]() -> DbStatus {
    for (std::uint32_t g : rec.generations) {
      if (auto mv = rename_path(generation_home(live, g), staged_path(live, g)); !mv) return mv;
      if (auto f = fault_at(hook, fmt::format("rotate.staged.{}", g), &crashed); !f) return f;
    }
    if (auto mv = rename_path(work_entry(live, "new"), live); !mv) return mv;
    if (auto f = fault_at(hook, "rotate.published", &crashed); !f) return f;
    for (std::uint32_t g : rec.generations) {
      if (g >= rec.max_rotated_files) continue;
      if (auto mv = rename_path(staged_path(live, g), generation_home(live, g + 1)); !mv) return mv;
      if (auto f = fault_at(hook, fmt::format("rotate.kept.{}", g), &crashed); !f) return f;
    }
    // Opened before the commit, so a failure to open the new file can still be rolled back.
    auto fd = open_regular(live, true);
    if (!fd) return core::fail(fd.error());
    new_live = std::move(*fd);
    if (auto s = seek_end(new_live.get()); !s) return core::fail(s.error());
    // The renames touch both directories, and both must be durable before the committed record is.
    // Recovery takes that record as proof that every rename happened.
    if (auto s = sync_dir_of(live); !s) return s;
    if (auto s = sync_dir(work); !s) return s;
    if (auto f = fault_at(hook, "rotate.synced", &crashed); !f) return f;
    if (auto r = write_rotation_record(work_entry(live, "committed"), kCommittedMagic, rec, w.key.span()); !r)
      return r;
    return fault_at(hook, "rotate.committed", &crashed);
  };
  if (auto r = renames(); !r) {
    // Closes the successor before the rollback moves and deletes it. The writer has not been
    // changed yet and still holds the old live file.
    new_live.reset();
    if (crashed) return r;
    if (auto rb = roll_back_rotation(live, rec); !rb) return core::fail(rollback_also_failed(r.error(), rb.error()));
    return r;
  }

  // From here on appends go to the new segment. The file, chain tip and entry count must change
  // together, or the next entry would be chained to the wrong value.
  w.live_file = std::move(new_live);
  w.chain_tip = start;
  w.segment_entries = 0;
  w.created_at_ns = h.created_at_ns;
  w.version = h.version;
  w.predecessor_seed = h.predecessor_seed;
  w.count_frozen = false;
  return finish_committed_rotation(live, rec, hook, &crashed);
}

// Decides from the records alone. No record means no segment moved, so the work directory is
// cleaned; "prepared" alone means roll back; "committed", with or without "prepared", means
// finish. Both are read and authenticated before anything is changed, so a damaged record stops
// recovery with the files untouched.
DbStatus AuditLog::recover_rotation(const std::string& live, std::span<const std::uint8_t, 32> key,
                                    const AuditFaultHook* hook) {
  const std::string work = work_dir_of(live);
  struct stat st;
  if (::lstat(work.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return core::fail(errno_error(errno));
  }
  if (!S_ISDIR(st.st_mode)) return core::fail(invalid_data("audit rotation work path is not a directory"));
  auto prepared = read_rotation_record(work_entry(live, "prepared"), kPreparedMagic, key);
  if (!prepared) return core::fail(prepared.error());
  auto committed = read_rotation_record(work_entry(live, "committed"), kCommittedMagic, key);
  if (!committed) return core::fail(committed.error());
  bool crashed = false;
  if (!*prepared && !*committed) return clean_rotation_leftovers(live);
  if (*prepared && !*committed) return roll_back_rotation(live, **prepared);
  if (*prepared && *committed) {
    // Both records of one rotation are written from the same RotationRecord, so any difference
    // means they do not belong together.
    const RotationRecord& a = **prepared;
    const RotationRecord& b = **committed;
    if (a.rotation_nonce != b.rotation_nonce || a.timestamp_ns != b.timestamp_ns ||
        a.max_rotated_files != b.max_rotated_files || a.generations != b.generations)
      return core::fail(invalid_data("audit rotation prepared and committed records disagree"));
  }
  return finish_committed_rotation(live, **committed, hook, &crashed);
}

}  // namespace quorvel::database
