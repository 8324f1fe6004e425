// Memory's write methods and edges: atom dicts, remember, remember_batch,
// payload updates, link, unlink, fetch_edges and evolve.
#include <fmt/format.h>

#include <limits>

#include "mem/recall/recall.h"
#include "mem/similarity/similarity.h"
#include "mem/write/edge_list.h"
#include "mem/write/edges.h"
#include "mem/write/keyed.h"
#include "mem/write/payload_update.h"
#include "mem/write/remember.h"
#include "python/arrays.h"
#include "python/memory.h"
#include "python/module_parts.h"
#include "python/py_util.h"
#include "python/values.h"

namespace nb = nanobind;

namespace quorvel::python {

namespace {

// Expects a real dict, which callers ensure with check_dict_arg. A missing key raises ValueError
// and a value of the wrong type raises TypeError, so "kind": None is a type error and not a
// missing key.
std::string required_dict_text(nb::handle dict, const char* key) {
  // Returns a borrowed reference, which is why nothing is released here, and null when the key is
  // absent.
  PyObject* v = PyDict_GetItemString(dict.ptr(), key);
  if (v == nullptr) raise_value_error(fmt::format("atom dict missing '{}'", key));
  if (!PyUnicode_Check(v)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyString'", Py_TYPE(v)->tp_name);
    throw nb::python_error();
  }
  return str_arg(v, key);
}

// `absent` is returned only when the lookup finds nothing. A value that is found but can't be
// converted raises instead of falling back to the default.
float dict_float(nb::handle dict, const char* key, float absent) {
  auto v = py_dict_get_str(dict, key);
  if (!v) return absent;
  const double d = program_float(v->ptr());
  if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return static_cast<float>(d);
}

// An unset result leaves the atom's optional timestamp unset, which keeps "not given" apart from
// 0.
std::optional<std::int64_t> dict_i64(nb::handle dict, const char* key) {
  auto v = py_dict_get_str(dict, key);
  if (!v) return std::nullopt;
  const ProgramRef index = program_index(v->ptr());
  if (!index.is_valid()) throw nb::python_error();
  const long long n = PyLong_AsLongLong(index.ptr());
  // PyLong_AsLongLong returns -1 with an error set when the value doesn't fit 64 signed bits. A
  // genuine -1 has no error set and is returned.
  if (n == -1 && PyErr_Occurred()) throw nb::python_error();
  return n;
}

}  // namespace

// Tries a one-dimensional float32 array first and copies its elements directly, without a Python
// object for each one. Whatever the view does not accept is read as a general sequence, item by
// item. Both ways return a vector that is independent of the Python object.
std::vector<float> py_to_f32_vector(nb::handle obj, const char* name) {
  if (auto a = ArrayView::of(obj.ptr(), 1, ElemKind::Float, sizeof(float))) {
    std::vector<float> out(a->shape(0));
    for (std::uint64_t i = 0; i < out.size(); ++i) out[i] = a->at<float>(i);
    return out;
  }
  std::vector<float> out;
  for (nb::handle item : sequence_items(obj, name)) {
    // Each item is read as a double and then narrowed to 32 bits, so 0.1 is stored as the nearest
    // float.
    const double d = program_float(item.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    out.push_back(static_cast<float>(d));
  }
  return out;
}

// The caller must have checked that `dict` is a dict. Fields are read in a fixed order, so with
// several bad entries the first one in that order is reported, starting with kind and text. Only
// the keys named here are looked up; others are ignored without an error.
mem::NewAtom atom_dict_to_new_atom(nb::handle dict) {
  mem::NewAtom atom;
  atom.kind = required_dict_text(dict, "kind");
  atom.text = required_dict_text(dict, "text");
  if (auto p = py_dict_get_str(dict, "payload")) atom.payload = py_to_json_value(*p);
  // The Python key is "importance" but the atom's field is `score`. An absent importance counts as
  // 0, whereas an absent confidence counts as 1.
  atom.score = dict_float(dict, "importance", 0.0f);
  atom.confidence = dict_float(dict, "confidence", 1.0f);
  atom.created_at = dict_i64(dict, "created_at");
  atom.expires_at = dict_i64(dict, "expires_at");
  if (auto v = py_dict_get_str(dict, "immutable")) {
    // Strict like include_superseded in RecallOptions: 0 and 1 are refused, since they are ints
    // and not bools.
    if (!PyBool_Check(v->ptr())) {
      PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyBool'", Py_TYPE(v->ptr())->tp_name);
      throw nb::python_error();
    }
    atom.immutable = v->ptr() == Py_True;
  }
  if (auto v = py_dict_get_str(dict, "embedding")) {
    // A str is itself a sequence of one-character strings, so it is refused here with a message of
    // its own before the general conversion gets to see it.
    if (PyUnicode_Check(v->ptr())) {
      PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
      throw nb::python_error();
    }
    atom.embedding = py_to_f32_vector(*v, "embedding");
  }
  return atom;
}

// `name` is the argument as the Python caller knows it. The batch functions pass the name of the
// whole sequence for each item. Subclasses of dict are accepted.
void check_dict_arg(nb::handle obj, const char* name) {
  if (!PyDict_Check(obj.ptr())) argument_type_error(name, "a dict");
}

// Also used by RecallOptions for the kinds in graph_expand, so links and recalls accept the same
// spellings.
mem::EdgeKind edge_kind_arg(std::string_view text) {
  std::string low(text);
  // Folds only A to Z, independent of the locale, and leaves other bytes alone, so UTF-8 text
  // stays intact. "Depends_On" becomes "depends_on", and an error message quotes the folded text.
  for (char& c : low)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto kind = mem::parse_edge_kind(low);
  if (!kind)
    raise_value_error(fmt::format(
        "unknown edge kind '{}' (causes|contradicts|refines|precedes|supersedes|derived_from|depends_on|similar_to)",
        low));
  return *kind;
}

std::int64_t memory_remember(const PyMemory& self, nb::handle region_obj, nb::handle atom_obj) {
  const std::string region = str_arg(region_obj, "region");
  check_dict_arg(atom_obj, "atom");
  // The atom is complete before the engine is called, so the callback works on C++ values only and
  // a bad dict raises before anything is written.
  const mem::NewAtom atom = atom_dict_to_new_atom(atom_obj);
  return call_engine(self, [&](mem::MemoryEngine& e) { return mem::remember(e, region, atom, {}, nullptr); });
}

nb::list memory_remember_batch(const PyMemory& self, nb::handle region_obj, nb::handle atoms_obj) {
  const std::string region = str_arg(region_obj, "region");
  const std::vector<ProgramRef> items = sequence_items(atoms_obj, "atoms");
  // A separate pass before any conversion: a non-dict at the end of the list is reported ahead of
  // a missing key in the first dict.
  for (nb::handle item : items) check_dict_arg(item, "atoms");
  std::vector<mem::NewAtom> atoms;
  atoms.reserve(items.size());
  // The first dict that fails ends the whole call. Since the engine has not been called yet, none
  // of the batch is stored.
  for (nb::handle item : items) atoms.push_back(atom_dict_to_new_atom(item));
  const std::vector<std::int64_t> ids =
      call_engine(self, [&](mem::MemoryEngine& e) { return mem::remember_batch(e, region, atoms); });
  nb::list out;
  for (std::int64_t id : ids) out.append(id);
  return out;
}

namespace {

// (atom dict, key) tuples, all checked for their Python types before any
// dict is read; the first failing dict ends the reading.
std::vector<mem::KeyedAtom> keyed_entries_arg(nb::handle entries_obj) {
  const std::vector<ProgramRef> items = sequence_items(entries_obj, "entries");
  for (nb::handle item : items) {
    // The type test must stand first, because PyTuple_GET_SIZE may only be applied to a tuple. The
    // `||` skips it for anything else.
    if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2)
      argument_type_error("entries", "a sequence of (atom, key) 2-tuples");
    check_dict_arg(PyTuple_GET_ITEM(item.ptr(), 0), "entries");
    if (!PyUnicode_Check(PyTuple_GET_ITEM(item.ptr(), 1))) argument_type_error("entries", "a sequence of (dict, str)");
  }
  std::vector<mem::KeyedAtom> out;
  out.reserve(items.size());
  // Safe to index directly since the loop above has checked every item. Braced initialisers are
  // evaluated left to right, so an entry's dict is read before its key.
  for (nb::handle item : items)
    out.push_back(mem::KeyedAtom{atom_dict_to_new_atom(PyTuple_GET_ITEM(item.ptr(), 0)),
                                 str_arg(PyTuple_GET_ITEM(item.ptr(), 1), "entries")});
  return out;
}

}  // namespace

nb::object memory_remember_if_absent_keyed(const PyMemory& self, nb::handle region_obj, nb::handle atom_obj,
                                           nb::handle key_obj) {
  const std::string region = str_arg(region_obj, "region");
  check_dict_arg(atom_obj, "atom");
  // Converted before the dict is read, so a bad key is reported ahead of a missing "kind" or
  // "text".
  const std::string key = str_arg(key_obj, "key");
  const mem::NewAtom atom = atom_dict_to_new_atom(atom_obj);
  // Hands back the full outcome, so the caller can tell from `inserted` whether this call stored
  // the atom.
  return remember_outcome_to_py(call_engine(
      self, [&](mem::MemoryEngine& e) { return mem::remember_if_absent_keyed(e, region, atom, {}, nullptr, key); }));
}

nb::list memory_remember_if_absent_keyed_batch(const PyMemory& self, nb::handle region_obj, nb::handle entries_obj) {
  const std::string region = str_arg(region_obj, "region");
  // Type errors in any entry surface here, before the engine sees the batch.
  const std::vector<mem::KeyedAtom> entries = keyed_entries_arg(entries_obj);
  const std::vector<mem::RememberOutcome> outcomes = call_engine(
      self, [&](mem::MemoryEngine& e) { return mem::remember_if_absent_keyed_batch(e, region, entries); });
  nb::list out;
  for (const mem::RememberOutcome& o : outcomes) out.append(remember_outcome_to_py(o));
  return out;
}

// Takes the same arguments as memory_remember_if_absent_keyed, but returns only the id; the
// outcome's `inserted` flag is not passed on.
std::int64_t memory_remember_replacing_keyed(const PyMemory& self, nb::handle region_obj, nb::handle atom_obj,
                                             nb::handle key_obj) {
  const std::string region = str_arg(region_obj, "region");
  check_dict_arg(atom_obj, "atom");
  const std::string key = str_arg(key_obj, "key");
  const mem::NewAtom atom = atom_dict_to_new_atom(atom_obj);
  return call_engine(self, [&](mem::MemoryEngine& e) { return mem::remember_replacing_keyed(e, region, atom, key); })
      .id;
}

nb::list memory_remember_replacing_keyed_batch(const PyMemory& self, nb::handle region_obj,
                                               nb::handle entries_obj) {
  const std::string region = str_arg(region_obj, "region");
  const std::vector<mem::KeyedAtom> entries = keyed_entries_arg(entries_obj);
  const std::vector<mem::RememberOutcome> outcomes = call_engine(
      self, [&](mem::MemoryEngine& e) { return mem::remember_replacing_keyed_batch(e, region, entries); });
  nb::list out;
  // Plain ids, unlike the if_absent batch, which returns RememberOutcome objects. They follow the
  // order of the engine's outcomes.
  for (const mem::RememberOutcome& o : outcomes) out.append(o.id);
  return out;
}

void memory_link(const PyMemory& self, nb::handle region_obj, nb::handle src_obj, nb::handle dst_obj,
                 nb::handle kind_obj, nb::handle weight_obj) {
  const std::string region = str_arg(region_obj, "region");
  const std::int64_t src = signed_arg(src_obj.ptr(), "src");
  const std::int64_t dst = signed_arg(dst_obj.ptr(), "dst");
  const std::string kind_text = str_arg(kind_obj, "kind");
  const float weight = static_cast<float>(float_arg(weight_obj.ptr(), "weight"));
  // The text was converted in argument order, but the name is looked up only after the weight. A
  // weight of the wrong type is therefore reported before an unknown kind.
  const mem::EdgeKind kind = edge_kind_arg(kind_text);
  call_engine(self, [&](mem::MemoryEngine& e) { return mem::link(e, region, src, dst, weight, kind, nullptr); });
}

bool memory_unlink(const PyMemory& self, nb::handle region_obj, nb::handle src_obj, nb::handle dst_obj,
                   nb::handle kind_obj) {
  const std::string region = str_arg(region_obj, "region");
  const std::int64_t src = signed_arg(src_obj.ptr(), "src");
  const std::int64_t dst = signed_arg(dst_obj.ptr(), "dst");
  const std::string kind_text = str_arg(kind_obj, "kind");
  const mem::EdgeKind kind = edge_kind_arg(kind_text);
  // The engine's bool is returned as it is. src and dst are passed in the order given, and the
  // kind is part of what identifies the edge to remove.
  return call_engine(self, [&](mem::MemoryEngine& e) { return mem::unlink(e, region, src, dst, kind); });
}

nb::list memory_fetch_edges(const PyMemory& self, nb::handle region_obj, nb::handle src_obj, nb::handle dst_obj,
                            nb::handle kind_obj, nb::handle limit_obj) {
  const std::string region = str_arg(region_obj, "region");
  mem::EdgeQuery q;
  // None leaves the filter unset, so that end of the edge is not restricted. An id, including 0,
  // sets a filter for that one atom.
  if (!src_obj.is_none()) q.src = mem::AtomIdFilter::one(signed_arg(src_obj.ptr(), "src"));
  if (!dst_obj.is_none()) q.dst = mem::AtomIdFilter::one(signed_arg(dst_obj.ptr(), "dst"));
  std::optional<std::string> kind_text;
  if (!kind_obj.is_none()) kind_text = str_arg(kind_obj, "kind");
  q.limit = unsigned_arg(limit_obj.ptr(), "limit", std::numeric_limits<std::uint64_t>::max());
  // Looked up after the limit has been converted, for the same order of errors as in memory_link:
  // types first, then the kind's name.
  if (kind_text) q.kind = edge_kind_arg(*kind_text);
  nb::list out;
  // Zero asks for nothing, so the engine is not called. The return comes after the argument
  // checks, so limit=0 with an unknown kind still raises.
  if (q.limit == 0) return out;
  // Python may pass any unsigned 64-bit limit, but the query's limit has to fit a signed one.
  // 9223372036854775807 passes and one more raises, through the same mapping that turns a MemError
  // into a Python exception.
  if (q.limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    raise(memory_error_to_pyerr(mem::MemError::invalid("edge fetch limit out of range")));
  std::vector<mem::MemoryEdge> edges =
      call_engine(self, [&](mem::MemoryEngine& e) { return mem::list_edges(e, region, q); });
  for (const mem::MemoryEdge& edge : edges) out.append(edge_to_py(edge));
  return out;
}

// Shared by memory_fetch_edges and memory_profile, so edges look alike in both results. The dict
// has all five keys for every edge, with evidence set to None when there is none.
nb::dict edge_to_py(const mem::MemoryEdge& edge) {
  nb::dict d;
  d["src"] = edge.src;
  d["dst"] = edge.dst;
  const std::string_view kind = mem::edge_kind_str(edge.kind);
  // Built from pointer and length, because a string_view does not promise a terminating zero.
  d["kind"] = nb::str(kind.data(), kind.size());
  // Widening is exact but shows the float's rounding: a weight stored from 0.1 reads as
  // 0.10000000149011612.
  d["weight"] = static_cast<double>(edge.weight);
  d["evidence"] = edge.evidence ? json_value_to_py(*edge.evidence) : nb::none();
  return d;
}

bool memory_update_atom_payload(const PyMemory& self, nb::handle region_obj, nb::handle id_obj,
                                nb::handle payload_obj) {
  const std::string region = str_arg(region_obj, "region");
  const std::int64_t id = signed_arg(id_obj.ptr(), "atom_id");
  // None has no special meaning here, unlike in RecallOptions: it goes through the JSON conversion
  // like any other value. A payload that can't be converted raises before the engine is called.
  const sql::JsonValue payload = py_to_json_value(payload_obj);
  return call_engine(self,
                     [&](mem::MemoryEngine& e) { return mem::update_atom_payload(e, region, id, payload); });
}

// All arguments are converted before the engine call, and the outcome struct is copied field by
// field into a plain dict afterwards.
nb::dict memory_evolve(const PyMemory& self, nb::handle region_obj, nb::handle id_obj, nb::handle neighbors_obj,
                       nb::handle max_distance_obj) {
  const std::string region = str_arg(region_obj, "region");
  const std::int64_t id = signed_arg(id_obj.ptr(), "atom_id");
  const std::uint64_t neighbors =
      unsigned_arg(neighbors_obj.ptr(), "neighbors", std::numeric_limits<std::uint64_t>::max());
  // Narrowed to 32 bits, so the engine compares with the nearest float rather than with the Python
  // double.
  const float max_distance = static_cast<float>(float_arg(max_distance_obj.ptr(), "max_distance"));
  const mem::EvolveOutcome outcome = call_engine(self, [&](mem::MemoryEngine& e) {
    return mem::evolve(e, region, id, neighbors, max_distance);
  });
  nb::dict out;
  out["links_added"] = outcome.links_added;
  out["importance"] = static_cast<double>(outcome.importance);
  return out;
}

}  // namespace quorvel::python
