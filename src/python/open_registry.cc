#include "python/open_registry.h"

#include <climits>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/fork_hold.h"
#include "python/py_util.h"

namespace quorvel::python {

namespace {

OpenDatabaseRegistry* g_registry = nullptr;

// The threads that held claims or waited for one are not in the child. The
// files open here are the parent's: the child's connect opens anew (and is
// refused, as another process), and their databases and memory engines are
// kept from closing in the child, which would write to the parent's files
// whichever object let go of them last.
void reset_registry_in_child() {
  static auto* inherited = new std::vector<std::shared_ptr<void>>();  // never freed
  try {
    for (auto& [path, entry] : g_registry->entries) {
      if (auto core = entry.core.lock()) inherited->push_back(std::move(core));
      if (auto memory = entry.memory.lock()) inherited->push_back(std::move(memory));
    }
  } catch (...) {
    std::abort();  // out of memory: better no child than one that writes the parent's file
  }
  g_registry->entries.clear();
  g_registry->claimed.clear();
  new (&g_registry->claim_released) std::condition_variable();
}

}  // namespace

OpenDatabaseRegistry& registry() {
  static OpenDatabaseRegistry* r = [] {
    g_registry = new OpenDatabaseRegistry();  // never destroyed: used until exit
    core::hold_across_fork(g_registry->mutex, &reset_registry_in_child);
    return g_registry;
  }();
  return *r;
}

FileClaim::FileClaim(std::string key) : key_(std::move(key)) {
  OpenDatabaseRegistry& reg = registry();
  std::unique_lock lock(reg.mutex);
  reg.claim_released.wait(lock, [&] { return !reg.claimed.contains(key_); });
  reg.claimed.insert(key_);
}

FileClaim::~FileClaim() {
  OpenDatabaseRegistry& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.claimed.erase(key_);
  reg.claim_released.notify_all();
}

std::string database_claim_key(const std::string& path) {
  if (auto canonical = canonical_database_path(path)) return *canonical;
  const std::size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (auto canonical = canonical_database_path(folder)) return *canonical + "/" + name;
  return path;
}

std::optional<std::string> canonical_database_path(const std::string& path) {
  if (path.empty()) return std::nullopt;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

std::shared_ptr<void> registered_memory_engine(const std::string& canonical) {
  OpenDatabaseRegistry& reg = registry();
  std::lock_guard lock(reg.mutex);
  const RegistryEntry* e = reg.lookup(canonical);
  return e != nullptr ? e->memory.lock() : nullptr;
}

std::shared_ptr<void> register_memory_engine(const std::string& canonical, const database::DatabaseCore* core,
                                             std::shared_ptr<void> engine) {
  OpenDatabaseRegistry& reg = registry();
  std::lock_guard lock(reg.mutex);
  RegistryEntry* e = reg.lookup(canonical);
  if (e == nullptr) return engine;
  if (auto live = e->memory.lock()) return live;
  if (e->core.lock().get() == core) e->memory = engine;
  return engine;
}

}  // namespace quorvel::python
