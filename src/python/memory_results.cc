// The read-only result classes of the memory API.
#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "mem/migrate/reembed.h"
#include "python/memory.h"
#include "python/module_parts.h"
#include "python/py_util.h"
#include "python/values.h"

namespace nb = nanobind;

namespace quorvel::python {

namespace {

// Wraps the record in a type of its own. nanobind ties one Python class to one C++ type, so
// RegionIdentity and MemoryRegionInfo need two distinct structs even though they hold the same
// data.
struct PyRegionIdentity {
  mem::RegionIdentity id;
};

// The same record as the inventory of the model-free maintenance handle reports it.
struct PyMemoryRegionInfo {
  // Has to be called `id`, as in PyRegionIdentity, because region_record_type reads r.id for
  // either struct.
  mem::RegionIdentity id;
};

// `cls` is the Python class name to print, which lets both region classes share the layout.
// Booleans come out as lower-case true and false, not in Python's spelling.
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

// Builds the Python class for either wrapper struct. The __repr__ lambda captures the `name`
// pointer itself, not a copy of the text, so the string must live as long as the class does; both
// callers pass literals.
template <class T>
nb::object region_record_type(nb::handle scope, const char* name, const char* doc) {
  nb::class_<T> cls(scope, name, doc, nb::is_final());
  cls.def_prop_ro("name", [](const T& r) { return r.id.name; })
      .def_prop_ro("dim", [](const T& r) { return r.id.dim; })
      .def_prop_ro("metric", [](const T& r) { return std::string(mem::region_metric_name(r.id.metric)); })
      .def_prop_ro("encrypted", [](const T& r) { return r.id.encrypted; })
      .def("__repr__", [name](const T& r) { return region_repr(name, r.id); });
  // Both branches define the same property, and they differ only in whether it has a docstring.
  if constexpr (std::is_same_v<T, PyRegionIdentity>)
    cls.def_prop_ro("model_id", [](const T& r) { return r.id.model_id; }, "The model the region records.");
  else
    cls.def_prop_ro("model_id", [](const T& r) { return r.id.model_id; });
  finish_class(cls);
  return cls;
}

}  // namespace

nb::object region_identity_type(nb::handle scope) {
  // Filled on the first call and reused afterwards. This function has to run before
  // region_identity_to_py, because nb::cast can only convert a C++ type that already has a
  // registered class.
  static ProcessLifeObject cls;
  if (!cls.is_valid())
    cls = region_record_type<PyRegionIdentity>(scope, "RegionIdentity",
                                               "What a region records about itself, read from its row.");
  return cls;
}

nb::object memory_region_info_type(nb::handle scope) {
  static ProcessLifeObject cls;
  // A second call must not build the class again, as PyMemoryRegionInfo can be bound to one Python
  // class only. region_info_to_py depends on this registration.
  if (!cls.is_valid())
    cls = region_record_type<PyMemoryRegionInfo>(scope, "MemoryRegionInfo",
                                                 "Persisted region inventory returned by `MemoryMaintenance.regions`.");
  return cls;
}

// Binds the engine's report struct directly, with no wrapper. The properties have getters only, so
// Python code can't change a report.
nb::object reembed_report_type(nb::handle scope) {
  static ProcessLifeObject cls;
  if (cls.is_valid()) return cls;
  using R = mem::ReembedReport;
  cls = nb::class_<R>(scope, "ReembedReport",
                      "Report from `Memory.reembed_region`: what the migration did, and did not do.", nb::is_final())
            .def_prop_ro("atoms_migrated", [](const R& r) { return r.atoms_migrated; })
            .def_prop_ro("model_id", [](const R& r) { return r.model_id; })
            .def_prop_ro("ann_rebuilt", [](const R& r) { return r.ann_rebuilt; })
            .def_prop_ro("similarity_edges_rewoven", [](const R& r) { return r.similarity_edges_rewoven; })
            .def_prop_ro("similarity_edges_cleared", [](const R& r) { return r.similarity_edges_cleared; })
            .def("__repr__", [](const R& r) {
              std::string out = fmt::format("ReembedReport(atoms_migrated={}, model_id=", r.atoms_migrated);
              // The id is free text, so it is quoted and appended separately, while the counts and
              // the flag are formatted in place.
              append_debug_quoted(out, r.model_id);
              out += fmt::format(", ann_rebuilt={}, similarity_edges_rewoven={}, similarity_edges_cleared={})",
                                 r.ann_rebuilt ? "true" : "false", r.similarity_edges_rewoven,
                                 r.similarity_edges_cleared);
              return out;
            });
  finish_class(cls);
  return cls;
}

// Needs the class from reembed_report_type to be registered first. The report is taken by value
// and moved into the new Python object.
nb::object reembed_report_to_py(mem::ReembedReport report) { return nb::cast(std::move(report)); }

nb::object remember_outcome_type(nb::handle scope) {
  static ProcessLifeObject cls;
  if (cls.is_valid()) return cls;
  cls = nb::class_<mem::RememberOutcome>(scope, "RememberOutcome",
                                         "The stable result of an idempotent remember operation.", nb::is_final())
            .def_prop_ro("id", [](const mem::RememberOutcome& o) { return o.id; })
            .def_prop_ro("inserted", [](const mem::RememberOutcome& o) { return o.inserted; })
            .def("__repr__", [](const mem::RememberOutcome& o) {
              // For example RememberOutcome(id=7, inserted=true), with the flag in lower case as
              // in the other reprs.
              return fmt::format("RememberOutcome(id={}, inserted={})", o.id, o.inserted ? "true" : "false");
            });
  finish_class(cls);
  return cls;
}

namespace {

// The shortest decimal that reads back as the same 32-bit float, with at
// least one digit after the point, in exponent form below 1e-4 or from 1e16.
// The digits come from the shortest scientific form and are laid out here:
// a fixed-format conversion would print a large value's exact integer digits.
std::string shortest_f32(float v) {
  // NaN and the infinities have no exponent part, so they must leave before the search for 'e'
  // below.
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v < 0 ? "-inf" : "inf");
  // Far more than needed: the longest shortest-form floats, such as -1.17549435e-38, take 15
  // characters. The conversion therefore can't run out of room.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string s(buf, r.ptr);
  const std::size_t e = s.find('e');
  const bool neg = s[0] == '-';
  std::string digits;
  // Collects the significant digits without sign or point. For 0.15 the text is "1.5e-01", which
  // gives digits "15" and exp -1.
  for (std::size_t i = neg ? 1 : 0; i < e; ++i)
    if (s[i] != '.') digits += s[i];
  // std::stoi accepts the sign and the leading zero, so "+03" becomes 3 and "-01" becomes -1.
  const int exp = std::stoi(s.substr(e + 1));
  const float mag = std::fabs(v);
  std::string out = neg ? "-" : "";
  // Zero is below 1e-4 but must not take the exponent form. It goes on with digits "0" and exp 0
  // and prints as "0.0", or "-0.0" when the sign bit is set.
  if (mag != 0.0f && (mag < 1e-4f || mag >= 1e16f)) {
    out += digits.substr(0, 1);
    // The point is written only if a digit follows it, so 1e-5 prints as "1e-5" and 2.5e-7 as
    // "2.5e-7". std::to_string also drops the zero padding of the exponent.
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + "e" + std::to_string(exp);
  }
  // Values below 1 need -exp - 1 zeros after the point. For 0.015, exp is -2 and digits are "15",
  // so one zero goes in and the result is "0.015".
  if (exp < 0) return out + "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  const std::size_t int_len = static_cast<std::size_t>(exp) + 1;
  // All digits fall before the point, so the gap is filled with zeros. 1500 has digits "15" and
  // exp 3, hence int_len 4, two zeros and "1500.0".
  if (digits.size() <= int_len) return out + digits + std::string(int_len - digits.size(), '0') + ".0";
  // The point falls inside the digits: 12.5 has digits "125" and int_len 2, which gives "12."
  // followed by "5".
  return out + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

// Importance is rounded to four decimals, while relevance is printed so that it reads back
// exactly. A hit without a relevance shows None.
std::string atom_hit_repr(const mem::AtomHit& h) {
  std::string out = fmt::format("AtomHit(id={}, kind=", h.id);
  append_debug_quoted(out, h.kind);
  out += fmt::format(", importance={:.4f}, relevance=", h.importance);
  out += h.relevance ? shortest_f32(*h.relevance) : std::string("None");
  out += ')';
  return out;
}

template <class T>
nb::object optional_to_py(const std::optional<T>& v) {
  return v ? nb::cast(*v) : nb::none();
}

}  // namespace

// Binds mem::AtomHit directly and must run before atom_hit_to_py is used. The getters convert on
// each access: float fields are widened to double, unset optionals become None, and the payload is
// turned from JSON into Python objects at every read.
nb::object atom_hit_type(nb::handle scope) {
  static ProcessLifeObject cls;
  if (cls.is_valid()) return cls;
  using H = mem::AtomHit;
  cls = nb::class_<H>(scope, "AtomHit", "A fetched or recalled atom with explicit stored and query-time metadata.",
                      nb::is_final())
            .def_prop_ro("id", [](const H& h) { return h.id; })
            .def_prop_ro("kind", [](const H& h) { return h.kind; })
            .def_prop_ro("text", [](const H& h) { return h.text; })
            .def_prop_ro("importance", [](const H& h) { return static_cast<double>(h.importance); })
            .def_prop_ro("confidence", [](const H& h) { return static_cast<double>(h.confidence); })
            .def_prop_ro("relevance",
                         [](const H& h) { return h.relevance ? nb::cast(static_cast<double>(*h.relevance)) : nb::none(); })
            .def_prop_ro("distance",
                         [](const H& h) { return h.distance ? nb::cast(static_cast<double>(*h.distance)) : nb::none(); })
            .def_prop_ro("graph_depth", [](const H& h) { return optional_to_py(h.graph_depth); })
            .def_prop_ro("created_at", [](const H& h) { return h.created_at; })
            .def_prop_ro("expires_at", [](const H& h) { return optional_to_py(h.expires_at); })
            .def_prop_ro("immutable", [](const H& h) { return h.immutable; })
            .def_prop_ro("payload", [](const H& h) { return json_value_to_py(h.payload); })
            .def("__repr__", &atom_hit_repr);
  finish_class(cls);
  return cls;
}

nb::object atom_hit_to_py(mem::AtomHit hit) { return nb::cast(std::move(hit)); }

// Takes the vector by value so that each hit can be moved, strings and payload included, into its
// Python object. Order is kept, and an empty vector gives an empty list.
nb::list hits_to_py(std::vector<mem::AtomHit> hits) {
  nb::list out;
  for (mem::AtomHit& h : hits) out.append(atom_hit_to_py(std::move(h)));
  return out;
}

// Empty slots become None instead of being dropped, so the result has the same length and
// positions as the input.
nb::list optional_hits_to_py(std::vector<std::optional<mem::AtomHit>> hits) {
  nb::list out;
  for (std::optional<mem::AtomHit>& h : hits) out.append(h ? atom_hit_to_py(std::move(*h)) : nb::none());
  return out;
}

// The wrapper struct chosen here selects the Python class, in this case MemoryRegionInfo.
// region_identity_to_py wraps the same record in the other struct to get RegionIdentity.
nb::object region_info_to_py(mem::RegionIdentity id) { return nb::cast(PyMemoryRegionInfo{std::move(id)}); }

nb::object remember_outcome_to_py(mem::RememberOutcome outcome) { return nb::cast(outcome); }

nb::object region_identity_to_py(mem::RegionIdentity id) { return nb::cast(PyRegionIdentity{std::move(id)}); }

}  // namespace quorvel::python
