// Memory's destructive and attesting methods: forget, verify, drop_region and
// evict, with their result classes ErasureReceipt, SlotErasure and
// AtomAttestation and the EvictionPolicy argument class.
#include <fmt/format.h>

#include "mem/erase/evict.h"
#include "mem/erase/forget.h"
#include "mem/erase/region_drop.h"
#include "mem/erase/verify.h"
#include "python/memory.h"
#include "python/module_parts.h"
#include "python/py_util.h"
#include "python/values.h"

namespace nb = nanobind;

namespace quorvel::python {

namespace {

// Turns Python arguments into plain C++ values, runs the erasing or verifying operation through
// call_engine, and wraps what comes back in Python classes. Receipts, slots, attestations and
// policies reach Python through nb::cast, so the matching `_type` function must have registered
// the class before the first such value is made. An eviction policy travels both ways: a static
// factory stores an engine policy in a Python object, and memory_evict copies it out again.
struct PyErasureReceipt {
  mem::ErasureReceipt receipt;
};

// Works in two steps, an integer object from program_index and then its signed 64-bit value. A
// Python error in either step is thrown inside `converting`, which is given the argument's name.
std::int64_t policy_i64(nb::handle obj, const char* name) {
  return converting(name, [&] {
    const ProgramRef index = program_index(obj.ptr());
    if (!index.is_valid()) throw nb::python_error();
    const long long n = PyLong_AsLongLong(index.ptr());
    // -1 is both a legal value and the error mark of PyLong_AsLongLong, so only the pending error
    // tells them apart: -1 itself passes, while 2**63 leaves an OverflowError set and throws.
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    return static_cast<std::int64_t>(n);
  });
}

float policy_f32(nb::handle obj, const char* name) {
  return converting(name, [&] {
    const double d = program_float(obj.ptr());
    // The same ambiguity as in policy_i64: -1.0 is a failure only when a Python error is pending.
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return static_cast<float>(d);
  });
}

// Taking mem::EvictionPolicy by value lets each factory pass its own policy struct, which converts
// to the common type on the call.
nb::object policy_to_py(mem::EvictionPolicy policy) { return nb::cast(PyEvictionPolicy{std::move(policy)}); }

}  // namespace

// Order and duplicates are kept: [7, 3, 7] gives three ids. The methods call this before their
// engine call, so one bad item stops the whole request before any atom is touched.
std::vector<std::int64_t> atom_ids_arg(nb::handle obj, const char* name) {
  std::vector<std::int64_t> ids;
  for (nb::handle item : sequence_items(obj, name)) ids.push_back(signed_arg(item.ptr(), name));
  return ids;
}

// Truth values are not enough: 1, 0 and None are refused, so `force=1` cannot pass for True.
bool bool_arg(nb::handle obj, const char* name) {
  if (!PyBool_Check(obj.ptr())) argument_type_error(name, "a bool");
  // Identity is a full test here, because Python has just one True object and bool cannot be
  // subclassed.
  return obj.ptr() == Py_True;
}

nb::object erasure_receipt_to_py(mem::ErasureReceipt receipt) {
  return nb::cast(PyErasureReceipt{std::move(receipt)});
}

// nb::cast copies from a const reference, so the Python objects do not depend on the vector after
// the return.
nb::list attestations_to_py(const std::vector<mem::AtomAttestation>& attestations) {
  nb::list out;
  for (const mem::AtomAttestation& a : attestations) out.append(nb::cast(a));
  return out;
}

// Only the first call uses `scope`. It creates the class there and keeps it in the static, and
// later calls return that same object whatever scope they pass, so the C++ type is registered
// once.
nb::object erasure_receipt_type(nb::handle scope) {
  static ProcessLifeObject cls;
  if (cls.is_valid()) return cls;
  using R = PyErasureReceipt;
  cls = nb::class_<R>(scope, "ErasureReceipt", "Receipt from `Memory.forget`: what was (cryptographically) erased.",
                      nb::is_final())
            .def_prop_ro("cryptographic_erasure", [](const R& r) { return r.receipt.cryptographic_erasure; })
            .def_prop_ro("rows_deleted", [](const R& r) { return r.receipt.rows_deleted; })
            .def_prop_ro("erased_count", [](const R& r) { return r.receipt.erased_count; })
            .def_prop_ro("immutable_skipped",
                         [](const R& r) {
                           // A new list is built on each access, so changing it from Python leaves
                           // the receipt as it was.
                           nb::list out;
                           for (std::int64_t id : r.receipt.immutable_skipped) out.append(id);
                           return out;
                         })
            .def_prop_ro("algorithm", [](const R& r) { return r.receipt.algorithm; })
            .def_prop_ro("readback_confirmed", [](const R& r) { return r.receipt.readback_confirmed; })
            .def_prop_ro("scope_caveat", [](const R& r) { return r.receipt.scope_caveat; })
            .def_prop_ro(
                "slots_erased",
                [](const R& r) {
                  // The entries are copies too and can outlive the receipt. Reading this property
                  // needs slot_erasure_type to have run, even though the receipt class itself does
                  // not refer to it.
                  nb::list out;
                  for (const mem::SlotErasure& s : r.receipt.slots_erased) out.append(nb::cast(s));
                  return out;
                },
                "Per-atom proof of key destruction (slot Live -> Tombstone at a new gen).")
            .def_prop_ro("wrapped_key_size", [](const R& r) { return r.receipt.wrapped_key_size; })
            .def_prop_ro("fsync", [](const R& r) { return r.receipt.fsync; })
            .def("__repr__", [](const R& r) {
              // Prints lower-case `true` and `false`, not Python's spelling, so the text cannot be
              // evaluated as a Python expression.
              return fmt::format("ErasureReceipt(cryptographic_erasure={}, erased_count={}, rows_deleted={})",
                                 r.receipt.cryptographic_erasure ? "true" : "false", r.receipt.erased_count,
                                 r.receipt.rows_deleted);
            });
  finish_class(cls);
  return cls;
}

nb::object slot_erasure_type(nb::handle scope) {
  static ProcessLifeObject cls;
  if (cls.is_valid()) return cls;
  using S = mem::SlotErasure;
  // Binds the engine struct directly, without a wrapper like PyErasureReceipt, so nb::cast of a
  // mem::SlotErasure yields this class.
  cls = nb::class_<S>(scope, "SlotErasure",
                      "One atom's key slot proven destroyed (Live -> Tombstone) by `Memory.forget`.", nb::is_final())
            .def_prop_ro("slot", [](const S& s) { return s.slot; })
            .def_prop_ro("atom_id", [](const S& s) { return s.atom_id; })
            .def_prop_ro("old_gen", [](const S& s) { return s.old_gen; })
            .def_prop_ro("new_gen", [](const S& s) { return s.new_gen; })
            .def("__repr__", [](const S& s) {
              return fmt::format("SlotErasure(slot={}, atom_id={}, old_gen={}, new_gen={})", s.slot, s.atom_id,
                                 s.old_gen, s.new_gen);
            });
  finish_class(cls);
  return cls;
}

nb::object atom_attestation_type(nb::handle scope) {
  static ProcessLifeObject cls;
  if (cls.is_valid()) return cls;
  using A = mem::AtomAttestation;
  // The verdict is handed out as text. An unset key_slot or key_gen reads as None, which keeps it
  // apart from a slot or generation numbered 0.
  cls = nb::class_<A>(scope, "AtomAttestation", "One atom's integrity verdict from `Memory.verify`.", nb::is_final())
            .def_prop_ro("atom_id", [](const A& a) { return a.atom_id; })
            .def_prop_ro("verdict", [](const A& a) { return std::string(mem::attestation_verdict_text(a.verdict)); })
            .def_prop_ro("aad_bound", [](const A& a) { return a.aad_bound; })
            .def_prop_ro("key_slot",
                         [](const A& a) { return a.key_slot ? nb::object(nb::int_(*a.key_slot)) : nb::none(); })
            .def_prop_ro("key_gen",
                         [](const A& a) { return a.key_gen ? nb::object(nb::int_(*a.key_gen)) : nb::none(); })
            .def("__repr__", [](const A& a) {
              return fmt::format("AtomAttestation(atom_id={}, verdict={})", a.atom_id,
                                 mem::attestation_verdict_text(a.verdict));
            });
  finish_class(cls);
  return cls;
}

nb::object eviction_policy_type(nb::handle scope) {
  static ProcessLifeObject cls;
  if (cls.is_valid()) return cls;
  // No constructor is bound, so Python code gets a policy only from the static factories below,
  // and each object holds exactly one kind of policy.
  cls = nb::class_<PyEvictionPolicy>(scope, "EvictionPolicy", "A selective-forgetting policy for `Memory.evict`.",
                                     nb::is_final())
            .def_static(
                "stale",
                [](nb::handle age) {
                  // Stores the age as given, not a cutoff time: no clock is read when the policy
                  // is made.
                  return policy_to_py(mem::EvictStale{policy_i64(age, "older_than_micros")});
                },
                any_arg("older_than_micros"))
            .def_static(
                "lru",
                [](nb::handle keep) { return policy_to_py(mem::EvictLru{policy_f32(keep, "keep_fraction")}); },
                any_arg("keep_fraction"))
            .def_static("expired", [] { return policy_to_py(mem::EvictExpired{}); })
            .def_static(
                "low_importance",
                [](nb::handle importance, nb::handle confidence) {
                  // Converted first, so when both thresholds are bad the error is about the
                  // importance.
                  const float i = policy_f32(importance, "importance_threshold");
                  const float c = policy_f32(confidence, "confidence_threshold");
                  return policy_to_py(mem::EvictLowImportance{i, c});
                },
                any_arg("importance_threshold"), any_arg("confidence_threshold"))
            .def_static("purge_region", [] { return policy_to_py(mem::EvictPurgeRegion{}); })
            .def_static(
                "predicate_match",
                [](nb::handle predicate) {
                  // Converted when the policy is made, so a predicate that cannot become JSON
                  // raises here and not later in Memory.evict.
                  return policy_to_py(mem::EvictPredicateMatch{py_to_json_value(predicate)});
                },
                any_arg("predicate"));
  // These are static methods, so their signature lines carry no `$self`, unlike the table of
  // MemoryMaintenance.
  document_methods(
      cls, {
               {"stale", "stale(older_than_micros)\n--\n\nNever-accessed atoms older than `older_than_micros`.", true},
               {"lru", "lru(keep_fraction)\n--\n\nKeep the top `keep_fraction` (0.0..=1.0) by recency; drop the rest.",
                true},
               {"expired", "expired()\n--\n\nAtoms whose `expires_at` TTL has lapsed.", true},
               {"low_importance",
                "low_importance(importance_threshold, confidence_threshold)\n--\n\nAtoms below both thresholds.", true},
               {"purge_region", "purge_region()\n--\n\nWipe the whole region (including immutable atoms).", true},
               {"predicate_match",
                "predicate_match(predicate)\n--\n\nAtoms whose payload contains `predicate` (JSONB containment).", true},
           });
  finish_class(cls);
  return cls;
}

// All four arguments are converted before the engine is called, so a bad flag after a good id list
// raises with nothing erased.
nb::object memory_forget(const PyMemory& self, nb::handle region_obj, nb::handle ids_obj, nb::handle force_obj,
                         nb::handle cascade_obj) {
  const std::string region = str_arg(region_obj, "region");
  const std::vector<std::int64_t> ids = atom_ids_arg(ids_obj, "ids");
  const bool force = bool_arg(force_obj, "force");
  const bool cascade = bool_arg(cascade_obj, "cascade_dependents");
  return erasure_receipt_to_py(call_engine(self, [&](mem::MemoryEngine& e) {
    // Both functions get the same region, ids and force; `cascade` only selects which one runs.
    // The captures by reference are sound because call_engine returns before these locals go.
    return cascade ? mem::forget_cascade(e, region, ids, force) : mem::forget(e, region, ids, force);
  }));
}

// A poor verdict on an atom is a value in the list, while a failure of the call itself raises.
nb::list memory_verify(const PyMemory& self, nb::handle region_obj, nb::handle ids_obj) {
  const std::string region = str_arg(region_obj, "region");
  const std::vector<std::int64_t> ids = atom_ids_arg(ids_obj, "ids");
  return attestations_to_py(call_engine(self, [&](mem::MemoryEngine& e) { return mem::verify(e, region, ids); }));
}

void memory_drop_region(const PyMemory& self, nb::handle name_obj) {
  const std::string name = converting("name", [&] { return str_arg(name_obj, "name"); });
  // Only failure is reported: an error raises, and success returns None to Python.
  call_engine(self, [&](mem::MemoryEngine& e) { return mem::drop_region(e, name); });
}

std::uint64_t memory_evict(const PyMemory& self, nb::handle region_obj, nb::handle policy_obj) {
  const std::string region = converting("region", [&] { return str_arg(region_obj, "region"); });
  // Tested before the cast, so a wrong object is refused by argument name and not by a failed
  // cast.
  if (!nb::isinstance<PyEvictionPolicy>(policy_obj)) argument_type_error("policy", "an EvictionPolicy");
  // A copy: the engine never touches the Python object.
  const mem::EvictionPolicy policy = nb::cast<const PyEvictionPolicy&>(policy_obj).policy;
  return call_engine(self, [&](mem::MemoryEngine& e) { return mem::evict(e, region, policy); });
}

}  // namespace quorvel::python
