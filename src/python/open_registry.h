#pragma once
// The process-wide registry of open database files, keyed by canonical path:
// `connect` shares an open core through it, and `Database.memory` records
// the memory engine of a file in it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "crypto/blake3.h"
#include "database/database.h"

namespace quorvel::python {

struct RegistryEntry {
  std::weak_ptr<database::DatabaseCore> core;
  std::weak_ptr<void> memory;
  std::weak_ptr<void> handle_marker;
  std::uint64_t owner_thread = 0;
  crypto::Blake3Digest key_file_digest{};
  crypto::Blake3Digest passphrase_fingerprint{};
};

// `mutex` guards single operations on the maps, never a file's opening or
// its key derivation: those run under a claim on the file (FileClaim), so
// connects to different files run side by side and two connects of one file
// (two creating it, or one creating what the other would open) one after
// the other. The module holds `mutex` across fork(), and a child starts with
// no claim: the threads that held them are not in it.
struct OpenDatabaseRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, RegistryEntry> entries;
  std::unordered_set<std::string> claimed;
  std::condition_variable claim_released;

  RegistryEntry* lookup(const std::string& path) {
    auto it = entries.find(path);
    return it == entries.end() ? nullptr : &it->second;
  }
};

// The one registry of the process (never destroyed: used until exit).
OpenDatabaseRegistry& registry();

// The one claim on a database file (its canonical path, or for a file not
// there yet its folder's canonical path and its name) for a scope; waits
// while another thread holds it.
class FileClaim {
 public:
  explicit FileClaim(std::string key);
  ~FileClaim();
  FileClaim(const FileClaim&) = delete;
  FileClaim& operator=(const FileClaim&) = delete;

 private:
  std::string key_;
};

// The key FileClaim takes for a path (empty for an in-memory database).
std::string database_claim_key(const std::string& path);

// The canonical absolute form of a path (symbolic links resolved), if it
// resolves; never for an in-memory database.
std::optional<std::string> canonical_database_path(const std::string& path);
// The memory engine recorded for the path while one is alive.
std::shared_ptr<void> registered_memory_engine(const std::string& canonical);
// Records `engine` for the path and returns it, unless a live engine was
// recorded meanwhile (that one comes back instead). Only an entry over `core`
// takes it; no entry is created.
std::shared_ptr<void> register_memory_engine(const std::string& canonical, const database::DatabaseCore* core,
                                             std::shared_ptr<void> engine);

}  // namespace quorvel::python
