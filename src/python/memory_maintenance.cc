// MemoryMaintenance: model-free counting, listing, verification, inventory
// and erasure over the stored memory data of a database, with the
// MemoryRegionInventory entries its inventory returns. It holds only the
// database: no engine, no attachment, no embedder.
#include "mem/erase/maintenance.h"

#include <fmt/format.h>

#include "python/memory.h"
#include "python/module_parts.h"
#include "python/py_util.h"
#include "python/values.h"

namespace nb = nanobind;

namespace quorvel::python {

namespace {

// Gives Python a handle on mem::MemoryMaintenance and runs its operations without an engine.
// open_memory_maintenance makes the handle from a shared database core; after that each method
// converts any arguments it takes, goes through call_maintenance, which checks the process stamp
// and releases the interpreter lock, and converts the result once the lock is back. Hits, receipts
// and attestations use the same conversion helpers as Memory, so both APIs return the same
// classes.
struct PyMemoryMaintenance {
  std::shared_ptr<const mem::MemoryMaintenance> handle;
  // Read in two places: call_maintenance refuses a call on it, and the destructor uses it to
  // decide how to let go of the handle.
  ProcessStamp made_in;

  explicit PyMemoryMaintenance(std::shared_ptr<const mem::MemoryMaintenance> h) noexcept : handle(std::move(h)) {}
  // Moving leaves the source's `handle` null, which the destructor has to accept:
  // open_memory_maintenance moves a temporary into the Python object and then destroys it.
  PyMemoryMaintenance(PyMemoryMaintenance&&) noexcept = default;
  PyMemoryMaintenance& operator=(PyMemoryMaintenance&&) noexcept = default;
  // The last reference may close the database, which flushes and takes its
  // locks: not with the interpreter lock held.
  ~PyMemoryMaintenance() {
    // Three cases return early. A moved-from object has nothing to release, a handle inherited
    // from another process is left to abandon_if_inherited, and a thread that does not hold the
    // interpreter lock has none to give up, so the member's own destructor drops the reference.
    if (!handle || abandon_if_inherited(made_in, handle) || PyGILState_Check() == 0) return;
    UnlockedInterpreter unlocked;
    // The reset must be explicit. Left to the member's destructor, the release would come after
    // `unlocked` had already taken the interpreter lock back.
    handle.reset();
  }
};

struct PyMemoryRegionInventory {
  mem::InventoryEntry entry;
};

// Runs one maintenance operation with the interpreter lock released, the
// handle kept alive by a reference of its own.
template <class F>
auto call_maintenance(const PyMemoryMaintenance& self, F&& fn) {
  // Comes before the handle is copied or used, so a refused call never reaches the database.
  self.made_in.check("this MemoryMaintenance");
  const std::shared_ptr<const mem::MemoryMaintenance> handle = self.handle;
  // `fn` runs without the interpreter lock and must not touch Python objects. It has to return a
  // result that call_released can test and unwrap, not a bare value.
  return call_released([&] { return fn(*handle); });
}

// The ids are all collected in C++ first; the list is begun only afterwards, since Python objects
// may be made only with the interpreter lock held.
nb::list maintenance_regions(const PyMemoryMaintenance& self) {
  std::vector<mem::RegionIdentity> ids = call_maintenance(self, [](const auto& m) { return m.regions(); });
  nb::list out;
  for (mem::RegionIdentity& id : ids) out.append(region_info_to_py(std::move(id)));
  return out;
}

nb::list inventory(const PyMemoryMaintenance& self) {
  std::vector<mem::InventoryEntry> entries = call_maintenance(self, [](const auto& m) { return m.inventory(); });
  nb::list out;
  for (mem::InventoryEntry& e : entries) out.append(nb::cast(PyMemoryRegionInventory{std::move(e)}));
  return out;
}

// Takes no kind, unlike Memory.count, so the number covers the region's atoms of every kind.
std::uint64_t count(const PyMemoryMaintenance& self, nb::handle region_obj) {
  const std::string region = str_arg(region_obj, "region");
  return call_maintenance(self, [&](const auto& m) { return m.count(region); });
}

nb::list fetch(const PyMemoryMaintenance& self, nb::handle region_obj, nb::handle kind_obj, nb::handle filter_obj,
               nb::handle limit_obj, nb::handle newest_obj, nb::handle after_obj) {
  const std::string region = str_arg(region_obj, "region");
  std::optional<std::string> kind;
  // None leaves `kind` unset, so the query names no kind; Memory.fetch always sets one.
  if (!kind_obj.is_none()) kind = str_arg(kind_obj, "kind");
  const mem::FetchQuery q = fetch_query_args(std::move(kind), filter_obj, limit_obj, newest_obj, after_obj);
  return hits_to_py(call_maintenance(self, [&](const auto& m) { return m.fetch(region, q); }));
}

nb::list fetch_by_ids(const PyMemoryMaintenance& self, nb::handle region_obj, nb::handle ids_obj) {
  const std::string region = str_arg(region_obj, "region");
  const std::vector<std::int64_t> ids = atom_ids_arg(ids_obj, "ids");
  // The results are optionals, so an id can come back without a hit.
  return optional_hits_to_py(call_maintenance(self, [&](const auto& m) { return m.fetch_by_ids(region, ids); }));
}

nb::list verify(const PyMemoryMaintenance& self, nb::handle region_obj, nb::handle ids_obj) {
  const std::string region = str_arg(region_obj, "region");
  const std::vector<std::int64_t> ids = atom_ids_arg(ids_obj, "ids");
  return attestations_to_py(call_maintenance(self, [&](const auto& m) { return m.verify(region, ids); }));
}

// Offers `force` but no cascade_dependents, so forgetting dependents along with an atom is
// possible only through Memory.forget.
nb::object forget(const PyMemoryMaintenance& self, nb::handle region_obj, nb::handle ids_obj, nb::handle force_obj) {
  const std::string region = str_arg(region_obj, "region");
  const std::vector<std::int64_t> ids = atom_ids_arg(ids_obj, "ids");
  const bool force = bool_arg(force_obj, "force");
  return erasure_receipt_to_py(call_maintenance(self, [&](const auto& m) { return m.forget(region, ids, force); }));
}

// Optional fields are written as Some(...) or None: three live atoms and no error give
// `live_atoms=Some(3), unavailable=None`.
std::string inventory_repr(const PyMemoryRegionInventory& i) {
  std::string out = "MemoryRegionInventory(region=";
  append_debug_quoted(out, i.entry.region.name);
  out += ", live_atoms=";
  out += i.entry.live_atoms ? fmt::format("Some({})", *i.entry.live_atoms) : std::string("None");
  out += ", unavailable=";
  if (i.entry.unavailable) {
    out += "Some(";
    append_debug_quoted(out, *i.entry.unavailable);
    out += ')';
  } else {
    out += "None";
  }
  out += ')';
  return out;
}

}  // namespace

nb::object memory_maintenance_type(nb::handle scope) {
  static ProcessLifeObject cls;
  if (cls.is_valid()) return cls;
  // No constructor is bound, so an instance comes only from open_memory_maintenance. In `fetch`,
  // everything after `kind` must be passed by keyword.
  cls = nb::class_<PyMemoryMaintenance>(scope, "MemoryMaintenance",
                                        "Model-free inventory, verification, and erasure over existing memory data.",
                                        nb::is_final())
            .def("regions", &maintenance_regions)
            .def("inventory", &inventory)
            .def("count", &count, any_arg("region"))
            .def("fetch", &fetch, any_arg("region"), any_arg("kind") = nb::none(), nb::kw_only(),
                 any_arg("payload_filter") = nb::none(), any_arg("limit") = 100, any_arg("newest") = false,
                 any_arg("after_id") = nb::none())
            .def("fetch_by_ids", &fetch_by_ids, any_arg("region"), any_arg("ids"))
            .def("verify", &verify, any_arg("region"), any_arg("ids"))
            .def("forget", &forget, any_arg("region"), any_arg("ids"), any_arg("force") = false);
  // The signature texts repeat the defaults bound above, such as limit=100, newest=False and
  // force=False. Change both together, or help() will show values the call does not use.
  document_methods(
      cls,
      {
          {"regions", "regions($self)\n--\n\nPersisted region inventory. A row can remain after its content key was "
                      "erased."},
          {"inventory", "inventory($self)\n--\n\nRegion metadata and counts from one key-lifecycle-guarded inventory "
                        "pass;\nunreadable rows carry an error."},
          {"count", "count($self, region)\n--\n\nCount every live, unexpired atom in a region."},
          {"fetch", "fetch($self, region, kind=None, *, payload_filter=None, limit=100, newest=False, "
                    "after_id=None)\n--\n\nDeterministic, non-semantic fetch without attaching an embedder."},
          {"fetch_by_ids", "fetch_by_ids($self, region, ids)\n--\n\nFetch requested atoms in input order without "
                           "loading an embedder."},
          {"verify", "verify($self, region, ids)\n--\n\nRe-authenticate requested atoms from stored bytes."},
          {"forget", "forget($self, region, ids, force=False)\n--\n\nForget atoms without loading the model that "
                     "produced their vectors."},
      });
  finish_class(cls);
  return cls;
}

nb::object memory_region_inventory_type(nb::handle scope) {
  static ProcessLifeObject cls;
  if (cls.is_valid()) return cls;
  using I = PyMemoryRegionInventory;
  // An entry without a count reads as None, so it cannot be mistaken for a region with 0 live
  // atoms. `region` is built anew on each access.
  cls = nb::class_<I>(scope, "MemoryRegionInventory",
                      "One region and its live-atom count from an inventory pass under one\nkey-lifecycle guard.",
                      nb::is_final())
            .def_prop_ro("region", [](const I& i) { return region_info_to_py(i.entry.region); })
            .def_prop_ro("live_atoms",
                         [](const I& i) { return i.entry.live_atoms ? nb::cast(*i.entry.live_atoms) : nb::none(); })
            .def_prop_ro("unavailable",
                         [](const I& i) { return i.entry.unavailable ? nb::cast(*i.entry.unavailable) : nb::none(); })
            .def("__repr__", &inventory_repr);
  finish_class(cls);
  return cls;
}

nb::object open_memory_maintenance(std::shared_ptr<database::DatabaseCore> core) {
  // `core` is moved into the open call, so this function keeps no reference to the database. If
  // opening fails, the error raises here and no Python object is made.
  mem::MemoryMaintenance opened =
      call_released([&] { return mem::MemoryMaintenance::open(std::move(core)); });
  // Held by shared_ptr so that a running call can own the handle alongside the Python object.
  return nb::cast(PyMemoryMaintenance(std::make_shared<const mem::MemoryMaintenance>(std::move(opened))));
}

}  // namespace quorvel::python
