#pragma once
// The Python memory API: `Memory` over a shared MemoryEngine, and the result
// classes its methods hand back.
#include <nanobind/nanobind.h>

#include <memory>
#include <utility>

#include "mem/engine.h"
#include "python/errors.h"

namespace quorvel::python {

// One shared engine reference and nothing else: attachments, the reranker and
// caches live in the engine, so every Memory of a database sees the same.
struct PyMemory {
  mem::MemoryEnginePtr engine;

  explicit PyMemory(mem::MemoryEnginePtr e) noexcept : engine(std::move(e)) {}
  PyMemory(PyMemory&&) noexcept = default;
  PyMemory& operator=(PyMemory&&) noexcept = default;
  // The last reference may close the engine, which takes engine locks: that
  // happens without the interpreter lock.
  ~PyMemory();
};

nanobind::object memory_to_py(mem::MemoryEnginePtr engine);

// Runs one engine operation with the interpreter lock released and returns
// its value, or raises its error through the memory error classes.
template <class F>
auto call_engine(const PyMemory& self, F&& fn) {
  const mem::MemoryEnginePtr engine = self.engine;
  auto r = [&] {
    nanobind::gil_scoped_release unlocked;
    return fn(*engine);
  }();
  if (!r) raise(memory_error_to_pyerr(std::move(r.error())));
  if constexpr (!std::is_void_v<typename decltype(r)::value_type>) return std::move(*r);
}

// Result classes.
nanobind::object region_identity_to_py(mem::RegionIdentity id);

}  // namespace quorvel::python
