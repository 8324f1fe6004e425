#pragma once
// The Python memory API: `Memory` over a shared MemoryEngine, and the result
// classes its methods hand back.
#include <nanobind/nanobind.h>

#include <memory>
#include <string_view>
#include <vector>
#include <utility>

#include "mem/edges.h"
#include "mem/evict.h"
#include "mem/engine.h"
#include "mem/keyed.h"
#include "mem/recall_types.h"
#include "mem/new_atom.h"
#include "python/errors.h"

namespace quorvel::vector {
struct AnnPersistManifest;
}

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

// The Python EvictionPolicy: one engine policy.
struct PyEvictionPolicy {
  mem::EvictionPolicy policy;
};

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
nanobind::object remember_outcome_to_py(mem::RememberOutcome outcome);
// The Python AtomHit takes the hit over whole.
nanobind::object atom_hit_to_py(mem::AtomHit hit);

// A recall-index segment manifest as the dict both persist methods return.
nanobind::dict segment_manifest_to_dict(const vector::AnnPersistManifest& m);

// Conversions shared by the methods.
// A sequence of numbers (not a str; a float32 array is copied at once).
std::vector<float> py_to_f32_vector(nanobind::handle obj, const char* name);
// An atom dict read key by key; the first failing key raises.
mem::NewAtom atom_dict_to_new_atom(nanobind::handle dict);
void check_dict_arg(nanobind::handle obj, const char* name);
// An edge kind name after ASCII lower-casing, else ValueError.
mem::EdgeKind edge_kind_arg(std::string_view text);

// Method bodies, bound by the class in the order of its method table.
std::int64_t memory_remember(const PyMemory& self, nanobind::handle region, nanobind::handle atom);
nanobind::object memory_remember_if_absent_keyed(const PyMemory& self, nanobind::handle region, nanobind::handle atom,
                                                 nanobind::handle key);
nanobind::list memory_remember_if_absent_keyed_batch(const PyMemory& self, nanobind::handle region,
                                                     nanobind::handle entries);
std::int64_t memory_remember_replacing_keyed(const PyMemory& self, nanobind::handle region, nanobind::handle atom,
                                             nanobind::handle key);
nanobind::list memory_remember_replacing_keyed_batch(const PyMemory& self, nanobind::handle region,
                                                     nanobind::handle entries);
nanobind::list memory_remember_batch(const PyMemory& self, nanobind::handle region, nanobind::handle atoms);
void memory_link(const PyMemory& self, nanobind::handle region, nanobind::handle src, nanobind::handle dst,
                 nanobind::handle kind, nanobind::handle weight);
bool memory_unlink(const PyMemory& self, nanobind::handle region, nanobind::handle src, nanobind::handle dst,
                   nanobind::handle kind);
nanobind::list memory_fetch(const PyMemory& self, nanobind::handle region, nanobind::handle kind,
                            nanobind::handle payload_filter, nanobind::handle limit, nanobind::handle newest,
                            nanobind::handle after_id);
nanobind::object memory_fetch_one(const PyMemory& self, nanobind::handle region, nanobind::handle atom_id);
nanobind::list memory_fetch_by_ids(const PyMemory& self, nanobind::handle region, nanobind::handle ids);
nanobind::object memory_fetch_last(const PyMemory& self, nanobind::handle region, nanobind::handle kind);
nanobind::list memory_recall(const PyMemory& self, nanobind::handle region, nanobind::handle text,
                             nanobind::handle embedding, nanobind::handle k, nanobind::handle kinds,
                             nanobind::handle options);
std::uint64_t memory_count(const PyMemory& self, nanobind::handle region, nanobind::handle kind);
bool memory_update_atom_payload(const PyMemory& self, nanobind::handle region, nanobind::handle atom_id,
                                nanobind::handle payload);
nanobind::dict memory_evolve(const PyMemory& self, nanobind::handle region, nanobind::handle atom_id,
                             nanobind::handle neighbors, nanobind::handle max_distance);
nanobind::dict memory_summarize(const PyMemory& self, nanobind::handle region, nanobind::handle since_micros,
                                nanobind::handle after_kind, nanobind::handle limit);
nanobind::object memory_forget(const PyMemory& self, nanobind::handle region, nanobind::handle ids,
                               nanobind::handle force, nanobind::handle cascade_dependents);
nanobind::list memory_verify(const PyMemory& self, nanobind::handle region, nanobind::handle ids);
void memory_drop_region(const PyMemory& self, nanobind::handle name);
std::uint64_t memory_evict(const PyMemory& self, nanobind::handle region, nanobind::handle policy);
nanobind::dict memory_persist_ann_index(const PyMemory& self, nanobind::handle region);
nanobind::object memory_ann_cache_status(const PyMemory& self, nanobind::handle region);
nanobind::list memory_fetch_edges(const PyMemory& self, nanobind::handle region, nanobind::handle src,
                                  nanobind::handle dst, nanobind::handle kind, nanobind::handle limit);

}  // namespace quorvel::python
