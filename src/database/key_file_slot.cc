/*
 * Reads, checks and rewrites the key file of a database and keeps an in-memory record that the
 * file has to match. Operations of an open database start from a load, which reads the image,
 * checks its fields and compares it with the held record; a key derived from the passphrase then
 * verifies that record and, where needed, unwraps the master key. A passphrase change replaces the
 * file first and the held record second, under one lock, so that later loads still match. Once a
 * new file is in place, a failed directory flush is reported apart from failures that stop the
 * operation.
 */
#include "database/key_file_slot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "crypto/keys.h"
#include "io/file_util.h"

namespace quorvel::database {
namespace {

using core::IoErrorKind;
using crypto::KeyFile;

std::unexpected<DbError> err(DbError::Kind k) { return core::fail(DbError(k)); }

// Decodes with the field checks an operation on the open database applies.
DbResult<KeyFile> decode_checked(const crypto::KeyFileImage& image) {
  const KeyFile r = KeyFile::parse(image);
  if (r.magic != crypto::kKeyFileMagic) return err(DbError::Kind::InvalidKeyFileMagic);
  if (r.version != crypto::kKeyFileVersion) return core::fail(DbError::unsupported_version(r.version));
  if (r.cipher_id > 1) return core::fail(DbError::unsupported_cipher(r.cipher_id));
  if (r.kdf_id > 1) return core::fail(DbError::unsupported_kdf(r.kdf_id));
  // Value 2 is refused: the second bit is accepted only together with the first, so 0, 1 and 3 are
  // the whole set.
  if (!(r.flags == 0 || r.flags == 1 || r.flags == 3)) return err(DbError::Kind::KeyFileIntegrity);
  if (r.reserved_byte > 1 || r.padding != std::array<std::uint8_t, 3>{}) return err(DbError::Kind::KeyFileIntegrity);
  return r;
}

// The salt is a parameter of its own, while the KDF choice and its three costs come from the
// record. A record copied for a new passphrase therefore keeps its costs.
DbResult<crypto::Key32> derive_record_kek(const KeyFile& r, crypto::Passphrase passphrase,
                                          std::span<const std::uint8_t, 16> salt) {
  return crypto::derive_kek(r.is_pbkdf2(), passphrase, salt, r.first_cost, r.second_cost, r.third_cost);
}

// Verifies the record under the passphrase and unwraps the master key.
DbResult<crypto::Key32> unlock_master(const KeyFile& r, crypto::Passphrase passphrase) {
  auto kek = derive_record_kek(r, passphrase, r.salt);
  if (!kek) return core::fail(kek.error());
  // Verification comes before unwrapping, so a key from a wrong passphrase ends here with the
  // error of the check and is not used on the wrapped key.
  if (auto ok = KeyFile::verify(r, *kek); !ok) return core::fail(ok.error());
  return KeyFile::unwrap_master_key(r, *kek);
}

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    std::size_t len = 0;
    // Bounds for the second byte; later bytes always use 80..BF. The lead bytes below narrow them:
    // E0 and F0 raise the low end to shut out overlong forms, ED lowers the high end to shut out
    // surrogates, and F4 lowers it to stop at U+10FFFF.
    std::uint32_t lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // Counts the bytes that fit so far, lead byte included; the loop stops at the first misfit or
    // at the end of the input. For E2 82 41 it reaches 2 of 3, so E2 82 becomes one replacement
    // and 41 is then read as a plain "A".
    std::size_t ok = len == 0 ? 0 : 1;
    for (std::size_t k = 1; ok == k && k < len && i + k < n; ++k) {
      const unsigned char d = p[i + k];
      if (d >= (k == 1 ? lo : 0x80) && d <= (k == 1 ? hi : 0xBF)) ++ok;
    }
    if (len != 0 && ok == len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += ok == 0 ? 1 : ok;  // a maximal invalid prefix becomes one replacement
    }
  }
  return out;
}

}  // namespace

std::string key_file_path_for(const std::string& database_path) {
  return database_path + std::string(kKeyFileSuffix);
}

DbResult<crypto::KeyFileImage> read_key_file(const std::string& path, mode_t* mode) {
  auto fd = io::open_regular_file(path, false);
  if (!fd && fd.error().os_errno == ENOENT) {
    return core::fail(DbError::io_message(IoErrorKind::NotFound, fmt::format("key file '{}' is missing", path)));
  }
  if (!fd) return core::fail_io(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return core::fail_io(core::io_error_from_errno(errno));
  // The size is checked on the open descriptor, not on the path, so it describes the same file
  // that is read below.
  if (static_cast<std::uint64_t>(st.st_size) != crypto::kKeyFileSize)
    return core::fail(DbError::io_message(IoErrorKind::InvalidData,
                                          fmt::format("{} has incorrect size: expected {} bytes, found {}", path,
                                                      crypto::kKeyFileSize, st.st_size)));
  crypto::KeyFileImage image{};
  if (auto r = io::read_exact_fd(fd->get(), image); !r) return core::fail_io(r.error());
  // One more byte is asked for after the full image: getting it means the file grew since the size
  // check, and end of file (n == 0) is the expected result.
  std::uint8_t extra = 0;
  for (;;) {
    const ssize_t n = ::read(fd->get(), &extra, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail_io(core::io_error_from_errno(errno));
    if (n == 1)
      return core::fail(DbError::io_message(IoErrorKind::InvalidData,
                                            fmt::format("{} changed size while it was being read", path)));
    break;
  }
  if (mode) *mode = st.st_mode & 07777;
  return image;
}

DbStatus refuse_orphan_side_file(const std::string& path, std::string_view label) {
  auto exists = io::path_try_exists(path);
  if (!exists) return core::fail_io(exists.error());
  if (!*exists) return {};
  return core::fail(DbError::io_message(
      IoErrorKind::AlreadyExists,
      fmt::format("{} already exists at {}, but its database does not. It belongs to a database that was deleted "
                  "without it; move it aside to create a new one here.",
                  label, path)));
}

DbStatus operation_outcome(const char* operation, const std::optional<core::IoError>& durability,
                           const DbStatus& audit) {
  // Audit failure alone, durability failure alone and both together give three different errors.
  // They all say that the operation itself was completed, so a caller must not take them as
  // "nothing happened".
  if (!durability) {
    if (audit) return {};
    return core::fail(DbError::audit_failure_after_operation(operation, audit.error()));
  }
  if (audit) return core::fail(DbError::durability_failure_after_operation(operation, *durability));
  return core::fail(DbError::durability_and_audit_failure_after_operation(operation, *durability, audit.error()));
}

DbResult<std::vector<std::uint8_t>> audit_path_detail(const std::string& path) {
  const std::string text = lossy_utf8(path);
  // The limit applies to the text after replacement, which can be longer than the path: one
  // invalid byte becomes three. 21845 such bytes give exactly 65535 and pass; one more is refused.
  if (text.size() > 65535)
    return core::fail(DbError::io_message(IoErrorKind::InvalidInput, "audit path detail exceeds 65535 bytes"));
  std::vector<std::uint8_t> out(2 + text.size());
  // The length is stored low byte first: 300 (0x012C) becomes 2C 01.
  out[0] = static_cast<std::uint8_t>(text.size());
  out[1] = static_cast<std::uint8_t>(text.size() >> 8);
  std::copy(text.begin(), text.end(), out.begin() + 2);
  return out;
}

bool any_commit_slot_matches(std::span<const io::CommitSlot> slots, std::span<const std::uint8_t, 32> key_check,
                             bool v1_required, std::span<const std::uint8_t, 32> slot_mac_key) {
  for (const io::CommitSlot& s : slots) {
    if (s.format == io::SlotFormat::Unrecognized || s.merkle_scheme == io::MerkleScheme::Unrecognized) continue;
    if (!io::CommitSlot::checksum_ok(s)) continue;
    if (!crypto::ct_eq_32(s.key_check, key_check)) continue;
    const bool v1_ok = s.format == io::SlotFormat::V1 && io::CommitSlot::verify_tag(s, slot_mac_key);
    // Without v1_required, a Legacy slot passes on its checksum and key check alone, but a V1 slot
    // still needs a valid tag. With it, Legacy slots don't count at all.
    if (v1_required ? v1_ok : (s.format == io::SlotFormat::Legacy || v1_ok)) return true;
  }
  return false;
}

// One failing slot is enough for false, Legacy slots included. An empty span gives true, so the
// caller has to supply the slots it wants tested.
bool all_commit_slots_authenticate(std::span<const io::CommitSlot> slots,
                                   std::span<const std::uint8_t, 32> slot_mac_key) {
  for (const io::CommitSlot& s : slots) {
    if (s.format != io::SlotFormat::V1 || s.merkle_scheme == io::MerkleScheme::Unrecognized ||
        !io::CommitSlot::checksum_ok(s) || !io::CommitSlot::verify_tag(s, slot_mac_key))
      return false;
  }
  return true;
}

DbResult<std::optional<core::IoError>> write_new_file_exclusive(const std::string& path,
                                                                std::span<const std::uint8_t> bytes) {
  int raw = -1;
  do {
    // O_EXCL makes the existence test and the creation one step, so a file that appears at the
    // same moment is reported as existing and not overwritten.
    raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, io::kSecretFileMode);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == EEXIST)
      return core::fail(DbError::io_message(
          IoErrorKind::AlreadyExists, fmt::format("{} already exists; it is never overwritten", path)));
    return core::fail_io(core::io_error_from_errno(errno));
  }
  io::UniqueFd fd(raw);
  // Write, flush and close run in this order, and each runs only if the one before succeeded. The
  // close result counts too, because a write error may first show up there.
  io::IoStatus r = io::write_all_fd(fd.get(), bytes);
  if (r) r = io::full_flush(fd.get());
  if (r) r = fd.close();
  if (!r) {
    fd.reset();
    ::unlink(path.c_str());
    (void)io::sync_parent_dir(path);
    return core::fail_io(r.error());
  }
  // From here the file is complete and stays, even if its directory entry could not be flushed;
  // that error is returned as a value, not as a failure.
  std::optional<core::IoError> durability;
  if (auto d = io::sync_parent_dir(path); !d) durability = d.error();
  return durability;
}

DbResult<KeyFileState> KeyFileSlot::load_locked(const std::string& path) const {
  KeyFileState st;
  auto image = read_key_file(path, &st.mode);
  if (!image) return core::fail(image.error());
  auto decoded = decode_checked(*image);
  if (!decoded) return core::fail(decoded.error());
  // Replaced or edited behind the open database: refused.
  const auto held = record_.serialize();
  if (!crypto::ct_eq(*image, held)) return err(DbError::Kind::KeyFileIntegrity);
  st.record = *decoded;
  return st;
}

DbResult<KeyFileState> KeyFileSlot::load(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return load_locked(path);
}

DbResult<std::optional<core::IoError>> KeyFileSlot::change_passphrase(const std::string& path,
                                                                      crypto::Passphrase old_passphrase,
                                                                      crypto::Passphrase new_passphrase) {
  // Held from the load to the update of record_, key derivation included. Two changes through this
  // slot can't both start from the same old record, and a load in between waits and doesn't see a
  // new file beside the old record.
  std::lock_guard lock(mutex_);
  auto st = load_locked(path);
  if (!st) return core::fail(st.error());
  auto master = unlock_master(st->record, old_passphrase);
  if (!master) return core::fail(master.error());
  KeyFile next = st->record;
  // A new passphrase gets a fresh salt, which must be set before the derivation below because the
  // record has to carry the salt its key was derived with.
  next.salt = crypto::random_bytes_16();
  auto new_kek = derive_record_kek(next, new_passphrase, next.salt);
  if (!new_kek) return core::fail(new_kek.error());
  next.wrapped_master_key = crypto::wrap_key32(*new_kek, *master);
  // The authentication value is renewed after the salt and the wrapped key are in place. A v1
  // record uses the slot's MAC key, which doesn't depend on the passphrase; other records are
  // resealed with the new key.
  if (next.is_v1()) {
    next = KeyFile::recompute_mac(next, mac_key_.span());
  } else {
    auto sealed = KeyFile::reseal_with_kek(next, *new_kek);
    if (!sealed) return core::fail(sealed.error());
    next = *sealed;
  }
  const auto image = next.serialize();
  auto replaced = io::atomic_write_file(path, image, st->mode);
  if (!replaced) return core::fail_io(replaced.error());
  // Updated only after the replacement succeeded. On an earlier failure the old record stays, and
  // on a durability error the new one is kept, since the new file is already there.
  record_ = next;
  return replaced->durability_error;
}

DbResult<crypto::KeyBackupImage> KeyFileSlot::build_key_backup(const std::string& path, crypto::Passphrase passphrase,
                                                               crypto::Passphrase backup_passphrase) const {
  // The lock is released when load returns; the slow derivations below work on a copy of the
  // record and don't block other users of the slot.
  auto st = load(path);
  if (!st) return core::fail(st.error());
  auto master = unlock_master(st->record, passphrase);
  if (!master) return core::fail(master.error());
  auto backup = crypto::KeyBackup::build(st->record, *master, backup_passphrase);
  if (!backup) return core::fail(backup.error());
  return backup->serialize();
}

DbResult<bool> KeyFileSlot::verify_passphrase(const std::string& path, std::uint64_t file_id,
                                              crypto::Passphrase passphrase) const {
  if (path.empty())
    return core::fail(
        DbError::io_message(IoErrorKind::Other, "an in-memory database has no key file to verify against"));
  auto st = load(path);
  if (!st) return core::fail(st.error());
  // A different file_id answers false before the costly key derivation.
  if (st->record.file_id != file_id) return false;
  auto kek = derive_record_kek(st->record, passphrase, st->record.salt);
  if (!kek) return core::fail(kek.error());
  // A failed check becomes a plain false, whereas errors from loading or derivation are passed on
  // as errors.
  return KeyFile::verify(st->record, *kek).has_value();
}

// Takes no lock: when `current` is shared, the caller has to guard it.
DbStatus replace_key_file(crypto::KeyFile& current, const std::string& path, const crypto::KeyFile& record) {
  mode_t mode = io::kSecretFileMode;
  struct stat st {};
  // An existing file passes its permission bits on to its replacement; if stat fails, the default
  // mode for secret files is used.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  auto replaced = io::atomic_write_file(path, record.serialize(), mode);
  if (!replaced) return core::fail_io(replaced.error());
  // Assigned before the durability check, so `current` matches the file in place even when this
  // function returns an error for the directory flush.
  current = record;
  if (replaced->durability_error)
    return core::fail(DbError::durability_failure_after_operation("authenticated format policy upgrade",
                                                                  *replaced->durability_error));
  return {};
}

}  // namespace quorvel::database
