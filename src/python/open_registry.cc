#include "python/open_registry.h"

#include <climits>
#include <cstdlib>

namespace quorvel::python {

OpenDatabaseRegistry& registry() {
  static OpenDatabaseRegistry* r = new OpenDatabaseRegistry();  // never destroyed: used until exit
  return *r;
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
