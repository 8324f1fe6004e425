#pragma once
// The process-wide registry of open database files, keyed by canonical path:
// `connect` shares an open core through it, and `Database.memory` records
// the memory engine of a file in it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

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

struct OpenDatabaseRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, RegistryEntry> entries;

  RegistryEntry* lookup(const std::string& path) {
    auto it = entries.find(path);
    return it == entries.end() ? nullptr : &it->second;
  }
};

// The one registry of the process (never destroyed: used until exit).
OpenDatabaseRegistry& registry();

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
