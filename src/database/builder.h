#pragma once
// The one door through which a file database is opened or created: a path,
// a passphrase and the open options in, the shared DatabaseCore out.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/db_error.h"
#include "crypto/kdf.h"
#include "crypto/key_file.h"
#include "crypto/secure.h"
#include "database/audit.h"
#include "io/file_util.h"
#include "io/page_io.h"
#include "txn/manager.h"

namespace quorvel::database {

class DatabaseCore;

using txn::SyncMode;

enum class Kdf : std::uint8_t { Argon2id = 0, Pbkdf2 = 1 };
enum class Argon2Profile : std::uint8_t { Iot = 0, Desktop = 1, Server = 2 };

struct Argon2Params {
  std::uint32_t memory_kib;
  std::uint32_t time_cost;
  std::uint32_t parallelism;
};
Argon2Params argon2_params(Argon2Profile profile) noexcept;

// Bytes wiped before they are freed.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBuffer(SecretBuffer&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  SecretBuffer& operator=(SecretBuffer&& o) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer() { wipe(); }
  void wipe() noexcept;
  std::span<const std::uint8_t> span() const noexcept { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// The region key-encryption key and the key stores' MAC key (64 bytes).
struct RegionKeyMaterial {
  crypto::Key32 region_kek;
  crypto::Key32 store_mac_key;
};

// What unlocking or creating a key file yields; every key wipes itself.
struct KeyMaterial {
  crypto::KeyFileImage key_file_image{};
  crypto::KeyFile key_file;
  crypto::Key32 page_encryption_key;
  crypto::Key32 page_mac_key;
  crypto::Key32 audit_key;
  std::uint32_t page_mac_context = 1;
  std::uint16_t format_flags = 0;
  // Only for databases opened or created with region keys.
  std::optional<RegionKeyMaterial> region_keys;
};

// HMAC-SHA256(page MAC key, page encryption key): binds the key file to the data file.
std::array<std::uint8_t, 32> compute_key_check(const KeyMaterial& km) noexcept;

class DatabaseBuilder {
 public:
  std::string path;
  std::optional<std::string> key_file_path;
  AuditConfig audit;
  std::uint64_t cache_size = 256;
  // Bytes the page digests remembered for read checks may take (about 28
  // per page read); beyond them they are forgotten and learned again.
  std::size_t digest_budget = txn::TxnManager::kDefaultDigestBudget;
  std::uint32_t pbkdf2_iterations = 600'000;
  Kdf kdf = Kdf::Argon2id;
  bool region_keys = false;
  bool secure_delete = false;
  Argon2Profile argon2_profile = Argon2Profile::Desktop;
  // Stored Argon2 memory costs above this are refused at open before any
  // allocation; raise it only to open a key file written with a larger cost.
  std::uint32_t argon2_open_limit_kib = crypto::kArgon2DefaultOpenLimitKiB;
  SyncMode sync_mode = SyncMode::Full;

  DatabaseBuilder() = default;
  explicit DatabaseBuilder(std::string p) : path(std::move(p)) {}

  // Sets the passphrase, wiping the previous one.
  DatabaseBuilder& passphrase(std::span<const std::uint8_t> bytes);
  DatabaseBuilder& passphrase(std::string_view text) { return passphrase(crypto::passphrase_bytes(text)); }
  bool has_passphrase() const noexcept { return passphrase_.has_value(); }

  // Both consume the builder (the passphrase is wiped when they return).
  core::DbResult<std::shared_ptr<DatabaseCore>> open() &&;
  core::DbResult<std::shared_ptr<DatabaseCore>> create() &&;

  core::DbResult<KeyMaterial> create_key_material(crypto::Passphrase passphrase, std::uint64_t file_id) const;
  static core::DbResult<KeyMaterial> unlock_key_material(bool region_keys, std::uint32_t argon2_open_limit_kib,
                                                         const std::string& key_file_path,
                                                         std::span<const std::uint8_t, crypto::kKeyFileSize> image,
                                                         crypto::Passphrase passphrase, std::uint64_t file_id);

 private:
  core::DbStatus check_options() const;
  std::optional<SecretBuffer> passphrase_;
};

// The largest page cache this machine's memory can hold: its physical memory
// in pages (at least 1).
std::uint64_t max_cache_pages() noexcept;
// A cache size of at least 1 page and at most max_cache_pages(): an I/O error
// of kind invalid input naming the bound otherwise.
core::DbStatus check_cache_size(std::uint64_t pages);

// `key_file_path` when set, else the data path with ".quorvel-keys" appended.
std::string resolve_key_file_path(const DatabaseBuilder& builder);

// A key file that is not there, with where it was looked for and how a
// database and its key file travel together; other errors unchanged.
core::DbError explain_missing_key_file(core::DbError error, const DatabaseBuilder& b);

// What a door (the shell, connect, the MCP server) tells its user to do
// when the open or create of a database file fails; empty where it has
// nothing to say.
struct OpenHints {
  std::string_view create = {};      // how the door creates a missing database
  std::string_view open = {};        // how it opens one that exists
  std::string_view passphrase = {};  // how it is given the passphrase, before "the passphrase ..."
};

// An open's (or, with `creating`, a create's) failure at `path` told with the
// way out of the caller's door. For want of the file or its folder: "no
// database at '{}': the file does not exist; " followed by `hints.create`,
// or "...: the folder '{}' does not exist", an I/O error of kind NotFound. A
// create where a database already is: the builder's "database already
// exists at {}" followed by "; " and `hints.open`, kind AlreadyExists. A
// file or folder this user may not write: the path and what must be
// writable, kind PermissionDenied. A wrong passphrase and a file another
// process holds keep their kind and text, followed by what to do. Any other
// error comes back unchanged.
core::DbError explain_path_error(core::DbError error, const std::string& path, bool creating,
                                 const OpenHints& hints);

// The files one create (or copy) attempt made; while armed, releasing it
// removes them again, last first, flushing each parent directory.
class CreatedFiles {
 public:
  CreatedFiles() = default;
  CreatedFiles(const CreatedFiles&) = delete;
  CreatedFiles& operator=(const CreatedFiles&) = delete;
  ~CreatedFiles();
  void push(const std::string& path) { paths_.push_back(path); }
  void disarm() noexcept { armed_ = false; }

 private:
  std::vector<std::string> paths_;
  bool armed_ = true;
};

// The memory-mapped page backend of the file at `path`, whose lock `locked`
// holds; releasing the backend closes both, the lock last.
core::DbResult<std::unique_ptr<io::PageIo>> map_data_file(const std::string& path, io::UniqueFd locked);

// Opens `path` for reading and writing (created new, mode 0666, when
// `create_new`; an existing file is then AlreadyExists).
core::DbResult<io::UniqueFd> open_data_file(const std::string& path, bool create_new);

}  // namespace quorvel::database
