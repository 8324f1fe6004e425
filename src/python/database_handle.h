#pragma once
// The Database handle: a thread-pinned reference to one SharedConnection.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nanobind/nanobind.h>

#include "database/database.h"
#include "python/fork_guard.h"
#include "python/sql_session.h"

namespace quorvel::python {

// What all Database handles of one thread share for one open file (an
// in-memory database gets one per handle). Members are released bottom-up:
// the core reference first, then the connection, then the marker.
struct SharedConnection {
  std::shared_ptr<void> handle_marker;
  std::mutex mutex;  // around `connection`
  std::unique_ptr<SqlSession> connection;
  std::shared_ptr<database::DatabaseCore> core;
};

struct PyDatabase {
  std::uint64_t owner_thread = 0;
  ProcessStamp made_in;
  // Released after `shared` (the reverse of C++ member order).
  std::shared_ptr<void> engine_slot;
  std::shared_ptr<SharedConnection> shared;
  // Calls in progress on this object (read and changed with the interpreter lock).
  int borrows = 0;

  PyDatabase() = default;
  PyDatabase(PyDatabase&&) noexcept = default;
  PyDatabase& operator=(PyDatabase&&) noexcept = default;
  // Releasing the last handle of a connection rolls back and may wait for
  // engine locks: that happens without the interpreter lock.
  ~PyDatabase() { release(); }
  void release() noexcept;
};

nanobind::object database_to_py(PyDatabase value);

}  // namespace quorvel::python
