// Reading audit segments back: single entries, the chain of one segment, the
// links between generations, and the display of entry details.
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "crypto/bytes_le.h"
#include "crypto/mac.h"
#include "database/audit.h"
#include "database/audit_internal.h"
#include "database/builder.h"

namespace quorvel::database {

using namespace audit_detail;
using crypto::get_u16;
using crypto::get_u32;
using crypto::get_u64;

namespace {

// Bytes read per step while searching for an entry. It must stay above 3, the overlap between
// steps, or the search would not advance.
constexpr std::uint64_t kWindow = 8192;

// Returns true when the sum wraps. Offsets and lengths come from file contents, so sums built on
// them are checked before use.
bool add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t* out) { return __builtin_add_overflow(a, b, out); }

}  // namespace

// Parses one entry and checks its form, not its MAC. An empty result means that no well-formed
// entry starts here; an error means that reading failed. Callers depend on the difference, since
// the first may be a torn tail. The stored length counts from the length field itself, so a value
// of 66 gives an entry of 70 bytes with its magic.
DbResult<std::optional<ReadAuditEntry>> read_audit_entry_at(int fd, std::uint64_t offset, std::uint64_t file_len) {
  using Out = std::optional<ReadAuditEntry>;
  std::uint64_t end8;
  if (add_overflows(offset, 8, &end8) || end8 > file_len) return Out();
  std::array<std::uint8_t, 8> head;
  auto got = pread_full(fd, offset, head);
  if (!got) return core::fail(got.error());
  if (!*got || get_u32(head.data()) != kAuditEntryMagic) return Out();
  const std::uint32_t len = get_u32(head.data() + 4);
  // The lower bound comes first so the subtraction cannot wrap. The upper bound keeps the detail
  // within its 16-bit length and limits the allocation below.
  if (len < kAuditEntryLengthBase || len - kAuditEntryLengthBase >= 65536) return Out();
  std::uint64_t end;
  // The whole entry must fit in the file before memory is set aside for it.
  if (add_overflows(offset, 4 + static_cast<std::uint64_t>(len), &end) || end > file_len) return Out();
  std::vector<std::uint8_t> rest(len - 4);
  got = pread_full(fd, offset + 8, rest);
  if (!got) return core::fail(got.error());
  if (!*got) return Out();
  const std::uint16_t event = get_u16(rest.data() + 16);
  const std::uint16_t dlen = get_u16(rest.data() + 18);
  if (event < 1 || event > 8) return Out();
  // The detail length is stored on its own and also implied by the entry length. They must agree,
  // or the slices below would not line up with the MAC.
  if (static_cast<std::uint32_t>(dlen) + kAuditEntryLengthBase != len) return Out();
  ReadAuditEntry e;
  e.timestamp_ns = get_u64(rest.data());
  e.sequence = get_u64(rest.data() + 8);
  e.event = event;
  e.detail.assign(rest.begin() + 20, rest.begin() + 20 + dlen);
  e.mac_input.reserve(24 + dlen);
  // The MAC input runs from the length field to the end of the detail, leaving out the magic and
  // the MAC itself. A 10-byte detail gives 4 + 20 + 10 = 34 bytes.
  e.mac_input.insert(e.mac_input.end(), head.begin() + 4, head.end());
  e.mac_input.insert(e.mac_input.end(), rest.begin(), rest.begin() + (len - 36));
  std::memcpy(e.mac.data(), rest.data() + (len - 36), 32);
  e.next_offset = end;
  return Out(std::move(e));
}

// Each MAC covers the previous chain value as well as the entry, and then becomes the chain value
// for the next one. Removing, changing or reordering an entry therefore makes a later check fail.
bool audit_entry_mac_ok(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 32> chain_value,
                        const ReadAuditEntry& entry) noexcept {
  const crypto::Tag32 mac = crypto::MacState(key).update(chain_value).update(entry.mac_input).finish();
  return crypto::ct_eq_32(mac, entry.mac);
}

// Returns the first offset in [from, limit) where the four magic bytes stand. That is only a
// candidate, because a detail may contain the same bytes; the caller has to parse it.
DbResult<std::optional<std::uint64_t>> find_next_entry_magic(int fd, std::uint64_t from, std::uint64_t limit) {
  using Out = std::optional<std::uint64_t>;
  std::vector<std::uint8_t> buf(kWindow);
  std::uint8_t magic[4];
  crypto::put_u32(magic, kAuditEntryMagic);
  for (;;) {
    std::uint64_t end4;
    if (add_overflows(from, 4, &end4) || end4 > limit) return Out();
    const std::uint64_t window = std::min<std::uint64_t>(kWindow, limit - from);
    if (window < 4) return Out();
    std::size_t got = 0;
    // pread may return fewer bytes than asked, so it repeats until the window is full or the file
    // ends.
    while (got < window) {
      const ssize_t n = ::pread(fd, buf.data() + got, window - got, static_cast<off_t>(from + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return core::fail(errno_error(errno));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got < 4) return Out();
    for (std::size_t i = 0; i + 4 <= got; ++i)
      if (std::memcmp(buf.data() + i, magic, 4) == 0) return Out(from + i);
    // Overlap by three bytes so a magic split across windows is still found.
    if (from + window + 1 > limit) return Out();
    // Starting at 100, the last position tested is 100 + 8188 = 8288 and the next window begins at
    // 100 + 8192 - 3 = 8289, so no position is skipped or tested twice.
    from = from + window - 3;
  }
}

// Walks one segment from its header and stops at the first break. Damage is reported through
// chain_valid and chain_break_at with a successful result; an error is returned only when reading
// fails. The links to other segments are left to verify_audit_history_segments.
DbResult<AuditChainReport> verify_audit_chain(int fd, std::uint64_t len, const AuditSegmentHeader& header,
                                              std::span<const std::uint8_t, 32> key) {
  AuditChainReport rep;
  rep.header = header;
  rep.header_entry_count = header.entry_count;
  rep.chain_tip = header.chain_start(key);
  // The chain value after header.entry_count entries, for the count tag.
  std::optional<AuditChainValue> tip_at_count;
  if (header.entry_count == 0) tip_at_count = rep.chain_tip;
  // Version 3: a count the tag does not vouch for, or one above the entries
  // found, means entries were cut from the tail (or the count was altered).
  auto check_count = [&]() {
    // Does nothing for headers without a sealed count, or when a break has already been recorded,
    // so the earlier break position is kept.
    if (!header.seals_count() || !rep.chain_valid) return;
    if (tip_at_count && crypto::ct_eq_32(header.count_tag_for(key, *tip_at_count), header.count_tag)) return;
    rep.chain_valid = false;
    // The missing entry would have followed the last one found, so that number is reported: 58
    // after 57, or 1 when nothing was found. At the maximum it stays put instead of wrapping to 0.
    rep.chain_break_at = rep.last_sequence ? (*rep.last_sequence == UINT64_MAX ? UINT64_MAX : *rep.last_sequence + 1)
                                           : std::uint64_t{1};
  };
  const std::uint64_t start = header.size();
  if (len < start + 1) {
    check_count();
    return rep;
  }

  auto broken = [&](std::uint64_t at) {
    rep.chain_valid = false;
    rep.chain_break_at = at;
  };
  std::uint64_t base = 0, count = 0, offset = start;
  // The first entry is handled apart because its sequence number is accepted as the base; a
  // rotated segment does not restart at 1. Later ones must be base + count: with base 41, the
  // entry after three others must be 44.
  auto first = read_audit_entry_at(fd, offset, len);
  if (!first) return core::fail(first.error());
  bool tail_scan = false;
  if (!*first) {
    tail_scan = true;
  } else if (!audit_entry_mac_ok(key, rep.chain_tip, **first)) {
    broken((*first)->sequence);
    return rep;
  } else {
    base = (*first)->sequence;
    count = 1;
    rep.chain_tip = (*first)->mac;
    offset = (*first)->next_offset;
    rep.entries_verified = 1;
    rep.first_sequence = base;
    rep.last_sequence = base;
    if (header.entry_count == 1) tip_at_count = rep.chain_tip;
  }
  while (!tail_scan && offset < len) {
    auto e = read_audit_entry_at(fd, offset, len);
    if (!e) return core::fail(e.error());
    if (!*e) {
      tail_scan = true;
      break;
    }
    // The MAC is checked before the sequence number, so a number that is wrong under a valid MAC
    // is recorded as a break of its own.
    if (!audit_entry_mac_ok(key, rep.chain_tip, **e)) {
      broken((*e)->sequence);
      return rep;
    }
    std::uint64_t expected;
    // The sequence has run past the largest 64-bit number, so no valid successor exists.
    if (add_overflows(base, count, &expected)) {
      broken((*e)->sequence);
      rep.last_sequence = UINT64_MAX;
      return rep;
    }
    if ((*e)->sequence != expected) {
      broken((*e)->sequence);
      return rep;
    }
    rep.chain_tip = (*e)->mac;
    count += 1;
    rep.entries_verified = count;
    rep.last_sequence = expected;
    offset = (*e)->next_offset;
    // Keeps the tip exactly where the header's count ends. Entries after that point still go
    // through the chain check but do not affect the count tag.
    if (count == header.entry_count) tip_at_count = rep.chain_tip;
  }
  if (!tail_scan) {
    check_count();
    return rep;
  }

  // Bytes that are no entry: a torn tail is tolerated, but a readable entry
  // after them means something was cut out of the middle.
  std::uint64_t from = offset + 1;
  for (;;) {
    auto at = find_next_entry_magic(fd, from, len);
    if (!at) return core::fail(at.error());
    if (!*at) {
      check_count();
      return rep;
    }
    auto e = read_audit_entry_at(fd, **at, len);
    if (!e) return core::fail(e.error());
    // Being well-formed is enough here. The MAC cannot be checked, since the chain value before
    // this entry is unknown.
    if (*e) {
      std::uint64_t next = 1;
      if (rep.last_sequence) next = *rep.last_sequence == UINT64_MAX ? UINT64_MAX : *rep.last_sequence + 1;
      broken(next);
      return rep;
    }
    // The magic turned up by chance or in a damaged entry, so the search goes on from the next
    // byte.
    from = **at + 1;
  }
}

// The size is read once, before the walk, so bytes appended afterwards are not looked at.
DbResult<AuditChainReport> verify_audit_segment(const std::string& path, std::span<const std::uint8_t, 32> key) {
  auto fd = open_regular(path, false);
  if (!fd) return core::fail(fd.error());
  auto size = file_size(fd->get());
  if (!size) return core::fail(size.error());
  auto header = read_segment_header(fd->get(), path);
  if (!header) return core::fail(header.error());
  return verify_audit_chain(fd->get(), *size, *header, key);
}

DbStatus remove_file_durably(const std::string& path) {
  auto present = exists_follow(path);
  if (!present) return core::fail(present.error());
  if (*present) {
    if (auto c = check_regular(path); !c) return c;
    if (auto r = remove_path(path); !r) return r;
  }
  // The directory is flushed even if the file was already gone, which makes an earlier removal
  // durable if it was not flushed at the time.
  return sync_dir_of(path);
}

// Verification refuses to run over a half-finished rotation or upgrade, where segments may sit
// under temporary names. It only looks; the repair belongs to the recovery functions.
DbStatus AuditLog::check_no_pending_recovery(const std::string& live) {
  auto work = exists_nofollow(work_dir_of(live));
  if (!work) return core::fail(work.error());
  if (*work)
    return core::fail(invalid_data("audit rotation recovery is pending; reopen the database before verification"));
  auto image = exists_nofollow(upgrade_image_of(live));
  if (!image) return core::fail(image.error());
  if (*image)
    return core::fail(invalid_data("audit upgrade recovery is pending; reopen the database before verification"));
  return {};
}

DbStatus AuditLog::recover_upgrade_image(const std::string& live) {
  const std::string image = upgrade_image_of(live);
  auto present = exists_nofollow(image);
  if (!present) return core::fail(present.error());
  if (!*present) return {};
  auto l = exists_nofollow(live);
  if (!l) return core::fail(l.error());
  // Without a live log the image might be the only data left, so it is kept and an error returned.
  if (!*l) return core::fail(invalid_data("audit upgrade image exists without a live audit log"));
  if (auto c = check_regular(image); !c) return c;
  if (auto c = check_regular(live); !c) return c;
  return remove_file_durably(image);
}

// ---------------------------------------------------------------------------
// History.

DbResult<OpenedAuditHistory> open_audit_history(const std::string& database_path) {
  const std::string live = audit_log_path_for(database_path);
  if (auto r = AuditLog::check_no_pending_recovery(live); !r) return core::fail(r.error());
  auto listing = list_audit_generations(live);
  if (!listing) return core::fail(listing.error());
  if (listing->generations.empty())
    return core::fail(invalid_data("audit history is missing; no live or retained generation remains"));
  OpenedAuditHistory out;
  // Passed on instead of failing, so that verification can still report on the segments that are
  // readable.
  out.malformed = listing->malformed;
  for (const auto& g : listing->generations) {
    auto fd = open_regular(g.path, false);
    if (!fd) return core::fail(fd.error());
    auto size = file_size(fd->get());
    if (!size) return core::fail(size.error());
    // Tested ahead of read_segment_header so that a short segment in the history is reported as
    // invalid data and not as an unexpected end of file.
    if (*size < kAuditHeaderSize) return core::fail(short_header(IoErrorKind::InvalidData, g.path));
    auto header = read_segment_header(fd->get(), g.path);
    if (!header) return core::fail(header.error());
    out.segments.push_back({g.path, g.number, std::move(*fd), *size, *header});
  }
  return out;
}

// Checks each segment on its own, then the links between them: numbering, seeds, sequence numbers
// and file id. Segments come newest first, so index j is the predecessor of j - 1. Breaks end up
// in the summaries, while read failures end the call.
DbResult<std::vector<AuditSegmentSummary>> verify_audit_history_segments(const OpenedAuditHistory& history,
                                                                         std::span<const std::uint8_t, 32> key,
                                                                         std::uint64_t expected_file_id) {
  const auto& segs = history.segments;
  std::vector<AuditChainReport> reps;
  reps.reserve(segs.size());
  for (const auto& s : segs) {
    auto r = verify_audit_chain(s.file.get(), s.size, s.header, key);
    if (!r) return core::fail(r.error());
    reps.push_back(std::move(*r));
  }
  // A break position found inside the segment is more exact, so it is kept; otherwise the first
  // sequence number stands in.
  auto mark = [&](std::size_t i) {
    reps[i].chain_valid = false;
    if (!reps[i].chain_break_at) reps[i].chain_break_at = reps[i].first_sequence;
  };
  const std::size_t n = segs.size();
  // A missing live file or a malformed listing belongs to no single segment, so it is charged to
  // the newest one.
  if (n > 0 && (segs[0].number != 0 || history.malformed)) mark(0);
  for (std::size_t j = 1; j < n; ++j) {
    // A gap is charged to the newer side: with numbers 0, 1, 3, segment 1 is marked. The seed
    // branch compares the newer header with the older tip, and only when both chains held, since a
    // broken chain has no dependable tip.
    if (segs[j - 1].number == UINT32_MAX || segs[j].number != segs[j - 1].number + 1) {
      mark(j - 1);
    } else if (reps[j - 1].chain_valid && reps[j].chain_valid && segs[j - 1].header.seeded() &&
               segs[j].header.seeded() && segs[j - 1].header.predecessor_seed != reps[j].chain_tip) {
      mark(j - 1);
    }
  }
  bool have_last = false;
  std::uint64_t last = 0;
  // Runs from oldest to newest, so that a segment ending at 57 must be followed by one starting at
  // 58. After a broken segment the comparison starts afresh, because its true end is unknown. A
  // segment without entries is skipped and the last number carried across it.
  for (std::size_t k = n; k-- > 0;) {
    AuditChainReport& r = reps[k];
    if (!r.chain_valid) {
      have_last = false;
      continue;
    }
    if (!r.first_sequence) continue;
    if (have_last && (last == UINT64_MAX || last + 1 != *r.first_sequence)) {
      r.chain_valid = false;
      if (!r.chain_break_at) r.chain_break_at = r.first_sequence;
      have_last = false;
      continue;
    }
    have_last = true;
    last = r.last_sequence.value_or(0);
  }
  // Done after the sequence walk, so a foreign file id does not interrupt the comparison of its
  // neighbours.
  for (std::size_t i = 0; i < n; ++i)
    if (segs[i].header.file_id != expected_file_id) mark(i);

  std::vector<AuditSegmentSummary> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back({segs[i].path, reps[i].chain_break_at, reps[i].entries_verified, reps[i].header_entry_count,
                   reps[i].chain_valid});
  return out;
}

// ---------------------------------------------------------------------------
// Details.

namespace {

// Strict check: refuses truncated sequences, stray continuation bytes, overlong forms, surrogates
// and values above 0x10FFFF. Here n is the number of continuation bytes and cp collects the code
// point.
bool valid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last byte needed is at i + n. In a 3-byte span, a lead at index 1 that needs two more
    // would reach index 3, so it is refused.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Each length has a smallest value it may encode. C0 AF decodes to 0x2F, which fits in one
    // byte, and is refused.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

// Decoding has no failure result: a detail whose size or contents do not fit its event is kept
// whole as Raw, and so is an unknown event.
AuditDetail AuditDetail::decode(std::uint16_t event, std::span<const std::uint8_t> d) {
  AuditDetail out;
  auto raw = [&]() {
    // Resets the object first, so no field set before the fallback can remain.
    out = AuditDetail{};
    out.kind = Kind::Raw;
    out.raw.assign(d.begin(), d.end());
    return out;
  };
  switch (event) {
    case 1:
      if (d.size() == 2 && d[0] <= 1 && d[1] <= 1) {
        out.kind = Kind::Created;
        out.legacy_chacha20_requested = d[0] == 1;
        out.kdf = d[1] == 0 ? Kdf::Argon2id : Kdf::Pbkdf2;
        return out;
      }
      return raw();
    case 2:
    case 3:
    case 4:
      if (d.empty()) {
        out.kind = Kind::Empty;
        return out;
      }
      return raw();
    case 5:
    case 6:
    case 7:
      // The text follows a 16-bit length that must match the rest exactly: a prefix of 5 needs 7
      // bytes in all. Testing for two bytes first keeps the subtraction from wrapping.
      if (d.size() >= 2 && get_u16(d.data()) == d.size() - 2 && valid_utf8(d.subspan(2))) {
        out.kind = Kind::Text;
        out.text.assign(reinterpret_cast<const char*>(d.data() + 2), d.size() - 2);
        return out;
      }
      return raw();
    case 8:
      if (d.size() == 4) {
        out.kind = Kind::Findings;
        out.findings = get_u32(d.data());
        return out;
      }
      return raw();
    default:
      return raw();
  }
}

std::string AuditDetail::display() const {
  const char* kdf_name = kdf == Kdf::Argon2id ? "Argon2id" : "PBKDF2-HMAC-SHA256";
  switch (kind) {
    case Kind::Empty: return {};
    case Kind::Created:
      // The recorded flag changes only the wording; both forms name AES-256-CTR as the cipher in
      // effect.
      if (legacy_chacha20_requested)
        return fmt::format("legacy ChaCha20 request recorded; effective AES-256-CTR, {}", kdf_name);
      return fmt::format("{}, {}", "AES-256-CTR", kdf_name);
    case Kind::Text: return text;
    case Kind::Findings:
      if (findings == 0) return "no errors";
      if (findings == 1) return "1 error";
      return fmt::format("{} errors", findings);
    // Shows just the size, since the bytes have no known meaning and may not be printable.
    case Kind::Raw: return fmt::format("{} undecoded bytes", raw.size());
  }
  return {};
}

}  // namespace quorvel::database
