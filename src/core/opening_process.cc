#include "core/opening_process.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

namespace quorvel::core {

namespace {

// 0 until first read (a static of another library may read it before this
// one's initialisers have run).
std::atomic<pid_t> g_process_id{0};

void renew_process_id_in_child() { g_process_id.store(::getpid(), std::memory_order_relaxed); }

// Registered when the library loads, before any fork of the program's.
const bool g_renewed_in_child = [] {
  if (::pthread_atfork(nullptr, nullptr, &renew_process_id_in_child) != 0) std::abort();
  return true;
}();

}  // namespace

pid_t process_id() noexcept {
  pid_t pid = g_process_id.load(std::memory_order_relaxed);
  if (pid == 0) [[unlikely]] {
    pid = ::getpid();
    g_process_id.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

DbStatus OpeningProcess::refuse_write() const {
  // The parent holds the file and its lock; the child may not write to it,
  // and, as any other process, cannot open it either.
  return fail(DbError::database_locked().with_note(
      fmt::format("process {} is a child forked from process {}, which opened this database, and cannot write to its "
                  "files: close the database in the parent before forking, or open another file in the child",
                  static_cast<long>(process_id()), static_cast<long>(opened_in_))));
}

}  // namespace quorvel::core
