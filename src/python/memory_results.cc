// The read-only result classes of the memory API.
#include <fmt/format.h>

#include "python/memory.h"
#include "python/module_parts.h"
#include "python/values.h"

namespace nb = nanobind;

namespace quorvel::python {

namespace {

struct PyRegionIdentity {
  mem::RegionIdentity id;
};

// The same record as the inventory of the model-free maintenance handle reports it.
struct PyMemoryRegionInfo {
  mem::RegionIdentity id;
};

std::string region_repr(const char* cls, const mem::RegionIdentity& id) {
  std::string out = cls;
  out += "(name=";
  append_debug_quoted(out, id.name);
  out += fmt::format(", dim={}, metric=", id.dim);
  append_debug_quoted(out, mem::region_metric_name(id.metric));
  out += fmt::format(", encrypted={}, model_id=", id.encrypted ? "true" : "false");
  append_debug_quoted(out, id.model_id);
  out += ')';
  return out;
}

template <class T>
nb::object region_record_type(nb::handle scope, const char* name, const char* doc) {
  nb::class_<T> cls(scope, name, doc, nb::is_final());
  cls.def_prop_ro("name", [](const T& r) { return r.id.name; })
      .def_prop_ro("dim", [](const T& r) { return r.id.dim; })
      .def_prop_ro("metric", [](const T& r) { return std::string(mem::region_metric_name(r.id.metric)); })
      .def_prop_ro("encrypted", [](const T& r) { return r.id.encrypted; })
      .def("__repr__", [name](const T& r) { return region_repr(name, r.id); });
  if constexpr (std::is_same_v<T, PyRegionIdentity>)
    cls.def_prop_ro("model_id", [](const T& r) { return r.id.model_id; }, "The model the region records.");
  else
    cls.def_prop_ro("model_id", [](const T& r) { return r.id.model_id; });
  finish_class(cls);
  return cls;
}

}  // namespace

nb::object region_identity_type(nb::handle scope) {
  static nb::object cls;
  if (!cls.is_valid())
    cls = region_record_type<PyRegionIdentity>(scope, "RegionIdentity",
                                               "What a region records about itself, read from its row.");
  return cls;
}

nb::object memory_region_info_type(nb::handle scope) {
  static nb::object cls;
  if (!cls.is_valid())
    cls = region_record_type<PyMemoryRegionInfo>(scope, "MemoryRegionInfo",
                                                 "Persisted region inventory returned by `MemoryMaintenance.regions`.");
  return cls;
}

nb::object remember_outcome_type(nb::handle scope) {
  static nb::object cls;
  if (cls.is_valid()) return cls;
  cls = nb::class_<mem::RememberOutcome>(scope, "RememberOutcome",
                                         "The stable result of an idempotent remember operation.", nb::is_final())
            .def_prop_ro("id", [](const mem::RememberOutcome& o) { return o.id; })
            .def_prop_ro("inserted", [](const mem::RememberOutcome& o) { return o.inserted; })
            .def("__repr__", [](const mem::RememberOutcome& o) {
              return fmt::format("RememberOutcome(id={}, inserted={})", o.id, o.inserted ? "true" : "false");
            });
  finish_class(cls);
  return cls;
}

nb::object remember_outcome_to_py(mem::RememberOutcome outcome) { return nb::cast(outcome); }

nb::object region_identity_to_py(mem::RegionIdentity id) { return nb::cast(PyRegionIdentity{std::move(id)}); }

}  // namespace quorvel::python
