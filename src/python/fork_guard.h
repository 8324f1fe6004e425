#pragma once
// Engine objects in the child of a fork. One process holds a database file
// at a time. After os.fork() the child has a copy of every object the parent
// made, but the file behind it, its lock (one open file description, shared
// with the parent) and the engine state are the parent's: a write through the
// copy would interleave with the parent's own and corrupt the file, and a
// close would write to it (the audit record, a flush). So the child refuses
// every use of such an object, and dropping it there lets it go without
// running its close.
#include <sys/types.h>

#include <cstdlib>
#include <new>
#include <string>
#include <utility>

#include "python/py_util.h"

namespace quorvel::python {

// The process an engine object (Database, Memory, MemoryMaintenance, Agent,
// BeliefGraph) was made in; copies and moves keep it.
class ProcessStamp {
 public:
  bool inherited() const noexcept { return made_in_ != current_process_id(); }
  // ProgrammingError naming the object (`what`, e.g. "this Database") when
  // the calling process is not the one that made it.
  void check(const char* what) const {
    if (inherited()) refuse_inherited(what);
  }
  // The text of that refusal, in the calling process.
  std::string refusal(const char* what) const;

 private:
  [[noreturn]] void refuse_inherited(const char* what) const;
  pid_t made_in_ = current_process_id();
};

// In a process that did not make the object, lets `held` (a smart pointer)
// go without running its destructor and returns true; otherwise false, and
// the caller releases it as usual.
template <class T>
bool abandon_if_inherited(const ProcessStamp& stamp, T& held) noexcept {
  if (!stamp.inherited()) return false;
  if (held && new (std::nothrow) T(std::move(held)) == nullptr) std::abort();  // never freed
  return true;
}

}  // namespace quorvel::python
