#pragma once
// The Python memory API: `Memory` over a shared MemoryEngine, and the result
// classes its methods hand back.
#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

#include "mem/write/edges.h"
#include "mem/erase/evict.h"
#include "mem/core/engine.h"
#include "mem/recall/fetch.h"
#include "mem/erase/forget.h"
#include "mem/erase/verify.h"
#include "mem/write/keyed.h"
#include "mem/core/recall_types.h"
#include "mem/core/new_atom.h"
#include "python/errors.h"
#include "python/fork_guard.h"
#include "python/py_util.h"

namespace quorvel::mem {
struct ReembedReport;
}

namespace quorvel::vector {
struct AnnPersistManifest;
}

namespace quorvel::python {

// One shared engine reference and nothing else: attachments, the reranker and
// caches live in the engine, so every Memory of a database sees the same.
struct PyMemory {
  mem::MemoryEnginePtr engine_;
  ProcessStamp made_in;

  explicit PyMemory(mem::MemoryEnginePtr e) noexcept : engine_(std::move(e)) {}
  // The engine, for a call: refused in a forked child (fork_guard.h).
  const mem::MemoryEnginePtr& engine() const {
    made_in.check("this Memory");
    return engine_;
  }
  PyMemory(PyMemory&&) noexcept = default;
  PyMemory& operator=(PyMemory&&) noexcept = default;
  // The last reference may close the engine, which takes engine locks: that
  // happens without the interpreter lock.
  ~PyMemory();
};

nanobind::object memory_to_py(mem::MemoryEnginePtr engine);
// Checks the memory schema (interpreter lock released) and hands out the
// model-free maintenance handle over `core`.
nanobind::object open_memory_maintenance(std::shared_ptr<database::DatabaseCore> core);

// Runs `fn()` with the interpreter lock released and returns its value, or
// raises its MemError through the memory error classes.
template <class F>
auto call_released(F&& fn) {
  auto r = [&] {
    UnlockedInterpreter unlocked;
    return fn();
  }();
  raise_kept_exception();
  if (!r) raise(memory_error_to_pyerr(std::move(r.error())));
  if constexpr (!std::is_void_v<typename decltype(r)::value_type>) return std::move(*r);
}

// The Python EvictionPolicy: one engine policy.
struct PyEvictionPolicy {
  mem::EvictionPolicy policy;
};

// Runs one engine operation with the interpreter lock released and returns
// its value, or raises its error through the memory error classes.
template <class F>
auto call_engine(const PyMemory& self, F&& fn) {
  const mem::MemoryEnginePtr engine = self.engine();
  return call_released([&] { return fn(*engine); });
}

// Result classes.
nanobind::object region_identity_to_py(mem::RegionIdentity id);
nanobind::object remember_outcome_to_py(mem::RememberOutcome outcome);
// The Python AtomHit takes the hit over whole.
nanobind::object atom_hit_to_py(mem::AtomHit hit);
nanobind::list hits_to_py(std::vector<mem::AtomHit> hits);
nanobind::list optional_hits_to_py(std::vector<std::optional<mem::AtomHit>> hits);
nanobind::object region_info_to_py(mem::RegionIdentity id);
nanobind::object erasure_receipt_to_py(mem::ErasureReceipt receipt);
nanobind::list attestations_to_py(const std::vector<mem::AtomAttestation>& attestations);
// An edge as `{src, dst, kind, weight, evidence}`.
nanobind::dict edge_to_py(const mem::MemoryEdge& edge);
nanobind::object reembed_report_to_py(mem::ReembedReport report);

// Conversions shared by the methods.
// A sequence of numbers (not a str; a float32 array is copied at once).
std::vector<float> py_to_f32_vector(nanobind::handle obj, const char* name);
// An atom dict read key by key; the first failing key raises.
mem::NewAtom atom_dict_to_new_atom(nanobind::handle dict);
void check_dict_arg(nanobind::handle obj, const char* name);
// A sequence of signed 64-bit ids (a str is refused), named `name`.
std::vector<std::int64_t> atom_ids_arg(nanobind::handle obj, const char* name);
bool bool_arg(nanobind::handle obj, const char* name);
// The listing arguments shared by Memory.fetch and MemoryMaintenance.fetch,
// converted in the order limit, newest, after_id, payload_filter.
mem::FetchQuery fetch_query_args(std::optional<std::string> kind, nanobind::handle payload_filter,
                                 nanobind::handle limit, nanobind::handle newest, nanobind::handle after_id);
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
nanobind::list memory_recall_mmr(const PyMemory& self, nanobind::handle region, nanobind::handle text,
                                 nanobind::handle embedding, nanobind::handle k, nanobind::handle fetch_k,
                                 nanobind::handle lambda_mult, nanobind::handle kinds, nanobind::handle options);
void memory_preflight_mmr(const PyMemory& self, nanobind::handle region, nanobind::handle k,
                          nanobind::handle fetch_k, nanobind::handle lambda_mult);
nanobind::dict memory_profile(const PyMemory& self, nanobind::handle region, nanobind::handle text,
                              nanobind::handle embedding, nanobind::handle k, nanobind::handle kinds,
                              nanobind::handle options, nanobind::handle edge_limit);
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
