#pragma once
// File helpers shared by the audit log's sources.
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/db_error.h"
#include "database/audit.h"
#include "io/file_util.h"

namespace quorvel::database::audit_detail {

using core::IoError;
using core::IoErrorKind;

inline DbError io_err(const IoError& e) { return DbError::io(e); }
inline DbError invalid_data(std::string msg) { return DbError::io_message(IoErrorKind::InvalidData, std::move(msg)); }
inline DbError invalid_input(std::string msg) { return DbError::io_message(IoErrorKind::InvalidInput, std::move(msg)); }
inline DbError other_error(std::string msg) { return DbError::io_message(IoErrorKind::Other, std::move(msg)); }
DbError errno_error(int err);

// A segment cut short of its header (64 bytes, or 96 with the sealed count), named with its file.
inline DbError short_header(IoErrorKind kind, std::string_view path) {
  return DbError::io_message(kind, "audit file is shorter than its header").in_file("audit log", path);
}

// The text an error shows inside another message: the I/O error's own text
// for Io errors, the full text otherwise.
std::string inner_text(const DbError& e);

// Directory of a path ("." when it has none) and its final name.
std::string parent_of(const std::string& path);
std::string join_path(const std::string& dir, const std::string& name);

// stat (following links): true, false for not-found, or the error.
DbResult<bool> exists_follow(const std::string& path);
// lstat: true, false for not-found, or the error.
DbResult<bool> exists_nofollow(const std::string& path);

DbStatus sync_dir_of(const std::string& path);
// Flushes the directory itself (its "." entry).
DbStatus sync_dir(const std::string& dir);

DbResult<io::UniqueFd> open_regular(const std::string& path, bool writable);
// Opens as a regular file (no symlink) to prove what it is, then closes it.
DbStatus check_regular(const std::string& path);
DbStatus remove_path(const std::string& path);
DbStatus rename_path(const std::string& from, const std::string& to);

DbResult<std::uint64_t> seek_end(int fd);
DbStatus seek_to(int fd, std::uint64_t offset);
DbResult<std::uint64_t> file_size(int fd);
// Reads exactly buf.size() bytes at `offset`; false at end of file first.
DbResult<bool> pread_full(int fd, std::uint64_t offset, std::span<std::uint8_t> buf);
DbStatus full_sync(int fd);

// Reads and checks a segment header from an open file: a short file is an
// unexpected-end error, then InvalidMagic and UnsupportedVersion.
// `path` names the file in errors.
DbResult<AuditSegmentHeader> read_segment_header(int fd, const std::string& path);

// Rotation journal names inside the work directory.
inline std::string work_dir_of(const std::string& live) { return live + ".rotation-work"; }
inline std::string upgrade_image_of(const std::string& live) { return live + ".upgrade"; }
inline std::string generation_home(const std::string& live, std::uint32_t g) {
  return g == 0 ? live : live + "." + std::to_string(g);
}

// Removes a work directory that holds no journal record (a rotation that
// stopped before its prepared record was durable).
DbStatus clean_rotation_leftovers(const std::string& live);

// Shows as the fault's error text.
DbError injected_fault(std::string_view point);

}  // namespace quorvel::database::audit_detail
