// Audit writer, open and single-segment verification.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "crypto/bytes_le.h"
#include "crypto/key_file.h"
#include "crypto/keys.h"
#include "crypto/mac.h"
#include "database/audit_fixture.h"

namespace quorvel::database::testing {
namespace {

namespace fs = std::filesystem;

// Success becomes an empty string, so comparing with an expected message fails cleanly when a call
// unexpectedly succeeds, without asking a successful result for its error.
std::string err_text(const core::DbStatus& r) { return r ? std::string() : r.error().text(); }

// A new log is version 3: entries start after the 96-byte header, the chain
// starts from a keyed value, and bytes 64..96 authenticate the count.
TEST_F(AuditTest, AppendsChainFromTheKeyedStartAndSealTheHeaderCount) {
  // The open records entry 1 and the loop adds three more, which gives the count and last sequence
  // of 4 expected below.
  auto log = open_log(1);
  ASSERT_TRUE(log);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(log->append(8, bytes_of("\x02\x00\x00\x00")).has_value());

  auto b = read_bytes(live());
  // The magic is the little-endian form of 0x41554454, so its bytes on disk read T, D, U, A.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), 4), "TDUA");
  EXPECT_EQ(crypto::get_u32(b.data() + 4), 3u);
  EXPECT_EQ(crypto::get_u64(b.data() + 24), 4u);  // header count follows every append
  // The first entry: sequence 1, chained from HMAC(key, label || zero seed).
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 96), 4), "RTNE");
  // The sequence sits 16 bytes into an entry, after the magic, the length and one eight-byte
  // field.
  EXPECT_EQ(crypto::get_u64(b.data() + 96 + 16), 1u);
  const std::string start_label = "qv audit chain start v3";
  // Header bytes 32..64 hold the segment's seed. Hashing it with the key and a label gives the
  // value that stands where a previous entry's mac would for the first entry.
  const auto start = crypto::MacState(key).update(start_label.data(), start_label.size()).update(b.data() + 32, 32).finish();
  // The mac covers the 24 bytes after the entry magic. This entry has no detail, so its mac
  // follows at once, at offset 28 within the entry.
  auto mac = crypto::MacState(key).update(start).update(b.data() + 100, 24).finish();
  EXPECT_TRUE(std::equal(mac.begin(), mac.end(), b.begin() + 96 + 28));
  // The count tag covers header bytes 0..64 and the last entry's mac.
  const std::string count_label = "qv audit entry count v3";
  // The count at byte 24 lies inside the 64 covered bytes, and the file's final 32 bytes are the
  // last mac. The tag therefore ties the count to one particular tail and must be renewed on each
  // append.
  const auto tag = crypto::MacState(key)
                       .update(count_label.data(), count_label.size())
                       .update(b.data(), 64)
                       .update(b.data() + b.size() - 32, 32)
                       .finish();
  EXPECT_TRUE(std::equal(tag.begin(), tag.end(), b.begin() + 64));

  auto rep = verify_live();
  EXPECT_TRUE(rep.chain_valid);
  EXPECT_EQ(rep.entries_verified, 4u);
  EXPECT_EQ(rep.first_sequence, 1u);
  EXPECT_EQ(rep.last_sequence, 4u);
}

// Checks that a refused append writes nothing and uses up no sequence number, so the same writer
// can carry on with a valid chain.
TEST_F(AuditTest, DetailLimitAndOverflowLeaveTheWriterReady) {
  auto log = open_log();
  ASSERT_TRUE(log);
  std::vector<std::uint8_t> big(65535, 'x');
  const auto before = fs::file_size(live());
  ASSERT_TRUE(log->append(6, big).has_value());
  // An entry adds 60 bytes around its detail: 65535 + 60 = 65595.
  EXPECT_EQ(fs::file_size(live()), before + 65595);
  // One more byte makes 65536, just past the limit.
  big.push_back('y');
  EXPECT_EQ(err_text(log->append(6, big)), "I/O error: audit entry detail exceeds 65535 bytes");

  // Puts the writer at the largest sequence, where the next number would wrap to zero. The
  // unchanged file size below shows the refusal comes before any byte is written.
  log->writer_for_testing()->last_sequence = UINT64_MAX;
  const auto size = fs::file_size(live());
  EXPECT_EQ(err_text(log->append(2, {})), "I/O error: audit sequence number overflow");
  EXPECT_EQ(fs::file_size(live()), size);
  // Restores the true position: the open wrote entry 1 and the large detail entry 2. The oversized
  // append took no number, so the next entry is 3 and the chain stays unbroken.
  log->writer_for_testing()->last_sequence = 2;
  EXPECT_TRUE(log->append(2, {}).has_value());
  EXPECT_TRUE(verify_live().chain_valid);
}

TEST_F(AuditTest, FailedWriteRollsBackAndNextAppendTakesTheSameSequence) {
  // Controls the hook after the log is open: 0 injects nothing, 1 fails the write, 2 fails the
  // write and its rollback. It is declared before the log because the hook keeps a reference to
  // it.
  int fail_next = 0;
  auto log = open_log(2, [&](std::string_view p) {
    if (p == "append.write" && fail_next >= 1) return AuditFault::Fail;
    if (p == "append.rollback" && fail_next == 2) return AuditFault::Fail;
    return AuditFault::None;
  });
  ASSERT_TRUE(log);
  const auto size = fs::file_size(live());
  fail_next = 1;
  EXPECT_FALSE(log->append(2, {}).has_value());
  // The rollback must restore the exact old length, or the next entry would follow leftover bytes
  // and break the chain.
  EXPECT_EQ(fs::file_size(live()), size);
  fail_next = 0;
  ASSERT_TRUE(log->append(2, {}).has_value());
  auto rep = verify_live();
  EXPECT_TRUE(rep.chain_valid);
  // The open took sequence 1 and the failed append gave its number back, so the retry is entry 2.
  EXPECT_EQ(rep.last_sequence, 2u);

  // A rollback that fails too leaves the writer unavailable.
  fail_next = 2;
  auto r = log->append(2, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "I/O error: audit append failed (injected fault at append.write); rollback also failed (injected fault "
            "at append.rollback)");
  // With injection off again, the next refusal can only come from the state the writer kept after
  // its failed rollback.
  fail_next = 0;
  EXPECT_EQ(err_text(log->append(2, {})),
            "I/O error: audit writer is unavailable after an incomplete append or rotation; reopen the database");
}

// Without a writer, appends succeed and leave no file, so callers need no special case. Asking for
// the history is an error instead, because there is nothing to verify.
TEST_F(AuditTest, NoWriterWhenDisabledOrInMemory) {
  config.enabled = false;
  config.max_rotated_files = 0;  // not checked without a writer
  auto log = AuditLog::open(inputs());
  ASSERT_TRUE(log.has_value());
  EXPECT_FALSE((*log)->has_writer());
  EXPECT_TRUE((*log)->append(2, {}).has_value());
  EXPECT_FALSE((*log)->entries_missing_at_open().has_value());
  EXPECT_EQ((*log)->verify_history(db(), kFileId).error().text(), "I/O error: audit logging is not enabled");
  EXPECT_FALSE(fs::exists(live()));

  config.enabled = true;
  AuditOpenInputs mem = inputs();
  // An empty database path means no writer even with auditing enabled. The rotation limit is still
  // 0 here, and the open succeeds regardless.
  mem.database_path.clear();
  auto in_memory = AuditLog::open(mem);
  ASSERT_TRUE(in_memory.has_value());
  EXPECT_FALSE((*in_memory)->has_writer());
}

TEST_F(AuditTest, CreatedLogWithoutAnEventIsDiscarded) {
  {
    // Creating the log puts its file on disk at once, but the file stays provisional until a first
    // event is recorded. Leaving this scope without one removes it.
    auto log = AuditLog::open(inputs());
    ASSERT_TRUE(log.has_value());
    EXPECT_TRUE(fs::exists(live()));
  }
  EXPECT_FALSE(fs::exists(live()));
  // The returned log is dropped immediately, yet the file remains because open_log() recorded an
  // event.
  open_log(1);
  EXPECT_TRUE(fs::exists(live()));
  // An existing log is never discarded.
  { auto log = AuditLog::open(inputs()); }
  EXPECT_TRUE(fs::exists(live()));
}

TEST_F(AuditTest, ReopenContinuesTheChainAndCutsOnlyATornEntry) {
  // Two opens, each closed straight away, leave two entries: 96 + 2 * 60 = 216 bytes.
  open_log(1);
  open_log(2);
  auto b = read_bytes(live());
  const auto clean_size = b.size();

  // A torn append: the magic and part of an entry.
  auto torn = b;
  // Six bytes are too few even for the magic and the length, so the open sees an append that was
  // cut short.
  torn.insert(torn.end(), {'R', 'T', 'N', 'E', 60, 0});
  write_bytes(live(), torn);
  auto log = open_log(2);
  ASSERT_TRUE(log);
  // The six torn bytes are gone and the new 60-byte entry starts where they did, taking sequence
  // 3.
  EXPECT_EQ(fs::file_size(live()), clean_size + 60);
  auto rep = verify_live();
  EXPECT_TRUE(rep.chain_valid);
  EXPECT_EQ(rep.last_sequence, 3u);
  // Closes the writer before the file is edited underneath it.
  log.reset();

  // Bytes that are no entry stay; the next entry follows them and the
  // verification reports the break.
  b = read_bytes(live());
  const auto size = b.size();
  // These bytes do not begin with the entry magic, so they cannot pass for an interrupted append
  // and the open leaves them as evidence.
  b.insert(b.end(), {'x', 'y', 'z', 'w', 'v'});
  write_bytes(live(), b);
  open_log(2);
  // Nothing was cut: the five foreign bytes remain and the new entry comes after them.
  EXPECT_EQ(fs::file_size(live()), size + 5 + 60);
  rep = verify_live();
  EXPECT_FALSE(rep.chain_valid);
  // Entries 1 to 3 still verify. Entry 4 was written behind the foreign bytes, so the break is
  // reported there.
  EXPECT_EQ(rep.chain_break_at, 4u);
  EXPECT_EQ(rep.entries_verified, 3u);
}

TEST_F(AuditTest, EntriesMissingAtOpenComesFromTheHeaderCount) {
  open_log(1);
  auto b = read_bytes(live());
  // Claims seven entries where the file holds one, so the open reports 7 - 1 = 6 missing. The
  // count tag is not renewed, and the open still succeeds and reports the difference.
  crypto::put_u64(b.data() + 24, 7);
  write_bytes(live(), b);
  auto log = AuditLog::open(inputs());
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ((*log)->entries_missing_at_open(), 6u);
}

TEST_F(AuditTest, OpenRefusesForeignOrDowngradedSegments) {
  // Version 1: neither the policy bit nor a V1-flagged data file.
  {
    // The last argument chooses the format: false creates a version 1 segment, true a version 3
    // one.
    auto w = AuditLog::create(live(), kFileId, key, config, 0, false);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->version, 1u);
    ASSERT_TRUE(AuditLog::append_locked(*w, 1, std::vector<std::uint8_t>{0, 1}).has_value());
    // Keeps the file when the writer goes out of scope, since the checks below open it from disk.
    w->discard_on_drop = false;
  }
  // The final true demands at least a version 2 header, so this version 1 log is refused. The
  // later calls pass false to get past that check and reach their own errors.
  EXPECT_EQ(AuditLog::open_live(live(), kFileId, key, config, true).error().text(),
            "I/O error: audit-log downgrade detected: this database requires a v2 audit header (audit log '" +
                live() + "')");
  auto foreign = AuditLog::open_live(live(), kFileId + 1, key, config, false);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_TRUE(foreign.error().is(DbError::Kind::KeyFileMismatch));
  EXPECT_EQ(foreign.error().text(), "key file does not match data file (file_id mismatch) (audit log '" + live() + "')");
  // The segment itself is acceptable here, so the error comes from the configuration alone.
  AuditConfig zero = config;
  zero.max_rotated_files = 0;
  EXPECT_EQ(AuditLog::open_live(live(), kFileId, key, zero, false).error().text(),
            "I/O error: audit max_rotated_files must be at least 1");
  auto b = read_bytes(live());
  // One flipped bit in the first byte is enough to spoil the magic.
  b[0] ^= 1;
  write_bytes(live(), b);
  EXPECT_TRUE(AuditLog::open_live(live(), kFileId, key, config, false).error().is(DbError::Kind::InvalidMagic));
}

// A damaged log fails the open with the error of its damage, naming the file
// it was read from.
TEST_F(AuditTest, OpenErrorsNameTheLogTheyRead) {
  // Each row pairs a way of damaging the log with the error kind and text it must produce. The
  // damage functions capture nothing, so they fit a plain function pointer and receive the path as
  // an argument.
  struct Case {
    const char* name;
    void (*damage)(const std::string& live);
    DbError::Kind kind;
    std::string text;  // before the file's name
  };
  const Case cases[] = {
      {"entry magic over the header",
       [](const std::string& live) {
         auto b = read_bytes(live);
         // Read as a little-endian number, R, T, N, E is 0x454E5452, the value the message reports
         // as found.
         std::memcpy(b.data(), "RTNE", 4);
         write_bytes(live, b);
       },
       DbError::Kind::InvalidMagic, "invalid magic number: expected 0x41554454, found 0x454E5452"},
      {"unknown version",
       [](const std::string& live) {
         auto b = read_bytes(live);
         crypto::put_u32(b.data() + 4, 9);
         write_bytes(live, b);
       },
       DbError::Kind::UnsupportedVersion, "unsupported format version: 9"},
      {"a directory in its place",
       [](const std::string& live) {
         // The file has to go first, because a directory cannot be created over it.
         fs::remove(live);
         fs::create_directory(live);
       },
       DbError::Kind::Io, "I/O error: Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row left behind, so each row damages a newly created log.
    fs::remove_all(live());
    // The log returned here is closed again before the damage is applied.
    ASSERT_TRUE(open_log());
    c.damage(live());
    auto log = AuditLog::open(inputs());
    ASSERT_FALSE(log.has_value());
    EXPECT_TRUE(log.error().is(c.kind));
    EXPECT_EQ(log.error().text(), c.text + " (audit log '" + live() + "')");
    EXPECT_EQ(log.error().debug().find(live()), std::string::npos);  // the debug form is the variant's own
  }
}

// A log the key file says this database keeps is never silently replaced;
// a cut-short header is named with its file.
TEST_F(AuditTest, MissingOrShortLogIsNamedNotRecreated) {
  crypto::KeyFile kf;
  kf.file_id = kFileId;
  kf.flags = crypto::kKeyFileFlagV1 | crypto::kKeyFileFlagAuditV2;
  AuditOpenInputs in = inputs();
  // The inputs hold a pointer, so the later change to kf.flags is seen through the same inputs
  // without rebuilding them.
  in.key_file = &kf;
  auto missing = AuditLog::open(in);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "I/O error: audit log '" + live() +
                                        "' is missing; this database keeps an audit log (its key file records it), "
                                        "so a new one is not created in its place");
  EXPECT_FALSE(fs::exists(live()));

  kf.flags = 0;  // no log recorded yet: one is created
  // This log gets no event and is discarded as soon as the result is dropped.
  ASSERT_TRUE(AuditLog::open(in).has_value());
  // Creates the log once more, this time with an event so that it stays on disk to be shortened.
  open_log();
  auto b = read_bytes(live());
  // Forty bytes end inside even the shorter 64-byte header, so there is no complete header to
  // decode.
  b.resize(40);
  write_bytes(live(), b);
  EXPECT_EQ(AuditLog::open_live(live(), kFileId, key, config, false).error().text(),
            "I/O error: audit file is shorter than its header (audit log '" + live() + "')");
}

TEST_F(AuditTest, UpgradeKeepsTheEntriesVerifiable) {
  // Starts from a version 1 segment, the format the upgrade converts.
  auto w = AuditLog::create(live(), kFileId, key, config, 0, false);
  ASSERT_TRUE(w.has_value());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(AuditLog::append_locked(*w, 2, {}).has_value());
  auto up = AuditLog::upgrade(*w);
  ASSERT_TRUE(up.has_value()) << up.error().text();
  // The result tells whether an upgrade took place: true here, false for the repeated call at the
  // end.
  EXPECT_TRUE(*up);
  // The open writer itself moves to version 2, so it can go on appending without a reopen.
  EXPECT_EQ(w->version, 2u);
  EXPECT_FALSE(fs::exists(live() + ".upgrade"));
  ASSERT_TRUE(AuditLog::append_locked(*w, 2, {}).has_value());
  auto b = read_bytes(live());
  EXPECT_EQ(crypto::get_u32(b.data() + 4), 2u);
  // The three entries from before the upgrade are included in the count: 3 + 1 = 4.
  EXPECT_EQ(crypto::get_u64(b.data() + 24), 4u);
  auto rep = verify_live();
  EXPECT_TRUE(rep.chain_valid);
  EXPECT_EQ(rep.entries_verified, 4u);
  EXPECT_FALSE(*AuditLog::upgrade(*w));  // already version 2
}

TEST_F(AuditTest, OpenOfAV1FlaggedDatabaseUpgradesTheLogAndRecordsThePolicy) {
  {
    // Leaves a version 1 log on disk, as a database would have it before the policy is recorded.
    auto w = AuditLog::create(live(), kFileId, key, config, 0, false);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(AuditLog::append_locked(*w, 1, std::vector<std::uint8_t>{0, 1}).has_value());
    w->discard_on_drop = false;
  }
  crypto::KeyFile kf;
  kf.file_id = kFileId;
  kf.flags = 0;
  const std::string key_path = db() + ".quorvel-keys";
  // The key file starts as 172 zero bytes, so the flags and the mac checked later must have been
  // written by the open.
  write_bytes(key_path, std::vector<std::uint8_t>(172, 0));
  std::array<std::uint8_t, 32> mac_key{};
  mac_key[0] = 9;

  AuditOpenInputs in = inputs();
  in.key_file_path = key_path;
  in.key_file = &kf;
  in.key_file_mac_key = std::span<const std::uint8_t, 32>(mac_key);
  in.database_v1_flagged = true;
  // Receives the changed key file when the open records the policy, and stays empty when there is
  // nothing to record.
  std::optional<crypto::KeyFile> updated;
  auto log = AuditLog::open(in, &updated);
  ASSERT_TRUE(log.has_value()) << log.error().text();
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->flags, 3);
  auto on_disk = crypto::KeyFile::parse(std::span<const std::uint8_t, 172>(read_bytes(key_path).data(), 172));
  // The flags went from 0 to 3 in the returned copy, and the file on disk must agree with it.
  EXPECT_EQ(on_disk.flags, 3);
  EXPECT_TRUE(crypto::KeyFile::verify_mac(on_disk, mac_key).has_value());
  EXPECT_EQ(crypto::get_u32(read_bytes(live()).data() + 4), 2u);
  ASSERT_TRUE((*log)->append_first_event(2, {}).has_value());
  // Resets the shared pointer inside the result, which closes the first log before the second
  // open.
  log->reset();

  // Opening again with the policy recorded changes nothing.
  in.key_file = &*updated;
  std::optional<crypto::KeyFile> again;
  auto log2 = AuditLog::open(in, &again);
  ASSERT_TRUE(log2.has_value());
  EXPECT_FALSE(again.has_value());
  EXPECT_TRUE(verify_live().chain_valid);
}

TEST_F(AuditTest, CreateChoosesTheVersionAndRefusesLeftovers) {
  {
    // No event is appended and discard_on_drop is left alone, so the file disappears with the
    // writer and the path is free for the next checks.
    auto w = AuditLog::create(live(), kFileId, key, config, 0, true);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->version, 3u);
  }
  EXPECT_FALSE(fs::exists(live()));
  write_bytes(live() + ".upgrade", {1});
  EXPECT_EQ(AuditLog::create(live(), kFileId, key, config, 0, false).error().text(),
            "I/O error: an incomplete audit upgrade exists beside the new audit path");
  // Removes the first leftover so that the next refusal can only be due to the rotated generation.
  fs::remove(live() + ".upgrade");
  // A generation without a live log means earlier history exists, and a new log beside it would
  // not continue that chain.
  write_bytes(live() + ".2", {1});
  EXPECT_EQ(AuditLog::create(live(), kFileId, key, config, 0, false).error().text(),
            "I/O error: cannot create a new audit log while retained or malformed rotated generations remain");
}

TEST_F(AuditTest, UpgradeImageIsRemovedAtOpenButStopsAnOpenWithoutLiveLog) {
  open_log(1);
  write_bytes(live() + ".upgrade", {1, 2, 3});
  // The check only reports the leftover image and leaves it in place; the open that follows
  // removes it.
  auto pending = AuditLog::check_no_pending_recovery(live());
  EXPECT_EQ(err_text(pending), "I/O error: audit upgrade recovery is pending; reopen the database before verification");
  open_log(2);
  EXPECT_FALSE(fs::exists(live() + ".upgrade"));

  // With the live log gone, the image is neither deleted nor put in its place: recovery stops with
  // an error.
  fs::remove(live());
  write_bytes(live() + ".upgrade", {1});
  EXPECT_EQ(err_text(AuditLog::recover_upgrade_image(live())),
            "I/O error: audit upgrade image exists without a live audit log");
}

}  // namespace
}  // namespace quorvel::database::testing
