// Recall from Python: the RecallOptions class and Memory.recall, which turns
// its arguments into one RecallQuery that owns copies of every input, so no
// Python object is touched while the engine runs.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "mem/recall/mmr.h"
#include "mem/recall/recall.h"
#include "python/memory.h"
#include "python/module_parts.h"
#include "python/py_util.h"
#include "python/values.h"

namespace nb = nanobind;

namespace quorvel::python {

namespace {

// Immutable once built; recalls copy what they need out of it.
struct PyRecallOptions {
  std::optional<sql::JsonValue> payload_filter;
  // Left unset when the caller passes None. build_recall_query then keeps the weights that a fresh
  // RecallQuery starts with, while the other fields here are assigned to the query set or unset.
  std::optional<mem::FusionWeights> weights;
  std::optional<std::int64_t> as_of_micros;
  std::optional<mem::GraphExpand> graph_expand;
  bool include_superseded = false;
};

// Has to run before any PyTuple_GET_ITEM on the same object, because that macro checks neither the
// type nor the bounds. The size must match exactly, so a 3-item `weights` raises a ValueError,
// while a list of 4 fails earlier on its type.
void check_tuple_arg(nb::handle obj, const char* name, Py_ssize_t size) {
  if (!PyTuple_Check(obj.ptr())) argument_type_error(name, "a tuple");
  if (PyTuple_GET_SIZE(obj.ptr()) != size)
    raise_value_error(fmt::format("argument '{}': expected a tuple of {} items, got {}", name, size,
                                  PyTuple_GET_SIZE(obj.ptr())));
}

// Expects a tuple whose size check_tuple_arg has already checked.
float tuple_float(nb::handle tuple, Py_ssize_t i) {
  const double d = program_float(PyTuple_GET_ITEM(tuple.ptr(), i));
  // -1.0 is both a legal value and the error marker, so the Python error state decides. A weight
  // of -1.0 with no pending error passes through.
  if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return static_cast<float>(d);
}

// Everything is converted into a local first, so an exception on the way leaves `self`
// unconstructed. The order of the steps decides which of several bad arguments is reported:
// weights, as_of_micros, graph_expand, include_superseded, payload_filter, and last the edge kind
// names.
void init_recall_options(PyRecallOptions* self, nb::handle filter_obj, nb::handle weights_obj, nb::handle as_of_obj,
                         nb::handle graph_obj, nb::handle superseded_obj) {
  PyRecallOptions o;
  if (!weights_obj.is_none()) {
    check_tuple_arg(weights_obj, "weights", 4);
    mem::FusionWeights w;
    w.semantic = tuple_float(weights_obj, 0);
    w.keyword = tuple_float(weights_obj, 1);
    w.recency = tuple_float(weights_obj, 2);
    w.importance = tuple_float(weights_obj, 3);
    o.weights = w;
  }
  if (!as_of_obj.is_none()) o.as_of_micros = signed_arg(as_of_obj.ptr(), "as_of_micros");
  // Kept outside the `if` because the names are only looked up at the end. A misspelled kind is
  // thus reported after the types of all the other arguments have been checked.
  std::vector<std::string> kind_names;
  if (!graph_obj.is_none()) {
    check_tuple_arg(graph_obj, "graph_expand", 2);
    mem::GraphExpand g;
    g.depth = unsigned_arg(PyTuple_GET_ITEM(graph_obj.ptr(), 0), "graph_expand",
                           std::numeric_limits<std::uint64_t>::max());
    kind_names = str_list_arg(PyTuple_GET_ITEM(graph_obj.ptr(), 1), "graph_expand");
    o.graph_expand = std::move(g);
  }
  // Only a real bool is accepted. Truthy values such as 1 or "yes" raise instead of being
  // converted.
  if (!PyBool_Check(superseded_obj.ptr())) argument_type_error("include_superseded", "bool");
  // True is a singleton, so comparing the pointer is enough once the type is known.
  o.include_superseded = superseded_obj.ptr() == Py_True;
  if (!filter_obj.is_none()) o.payload_filter = py_to_json_value(filter_obj);
  // Names are checked (and folded) once here; the query carries them as the
  // engine spells them.
  if (o.graph_expand) {
    // edge_kind_arg lowers ASCII capitals and raises on an unknown name, so "Causes" and "causes"
    // end up as the same stored spelling. kind_names is filled only when graph_expand was given.
    for (const std::string& name : kind_names)
      o.graph_expand->edge_kinds.emplace_back(mem::edge_kind_str(edge_kind_arg(name)));
  }
  // nanobind passes `self` as raw, uninitialised storage, so the object must be constructed in
  // place. Assigning to it would treat garbage as live optionals.
  new (self) PyRecallOptions(std::move(o));
}

// "{name} contains non-finite values (NaN or inf)" before anything else,
// then text or embedding required; the query owns copies of everything.
mem::RecallQuery build_recall_query(std::optional<std::string> text, std::optional<std::vector<float>> embedding,
                                    std::uint64_t k, std::vector<std::string> kinds, const PyRecallOptions* options) {
  // An empty vector passes this loop and still counts as a given embedding in the next check,
  // since only the optional is tested there.
  if (embedding)
    for (float x : *embedding)
      if (!std::isfinite(x)) raise_value_error("embedding contains non-finite values (NaN or inf)");
  // Tests for presence, not content: an empty string satisfies it as well.
  if (!text && !embedding) raise_value_error("text= or embedding= is required");
  mem::RecallQuery q;
  q.text = std::move(text);
  q.embedding = std::move(embedding);
  q.k = k;
  q.kinds = std::move(kinds);
  if (options != nullptr) {
    // The query's weights are a plain value, not an optional, so they are overwritten only when
    // the options carry some.
    if (options->weights) q.weights = *options->weights;
    q.as_of_micros = options->as_of_micros;
    // Copied rather than moved, because the same RecallOptions object may be passed to further
    // recalls.
    q.payload_filter = options->payload_filter;
    q.graph_expand = options->graph_expand;
    q.include_superseded = options->include_superseded;
  }
  return q;
}

std::uint64_t count_arg(nb::handle obj, const char* name) { return unsigned_arg(obj.ptr(), name, kU64Max); }

float lambda_arg(nb::handle obj) { return static_cast<float>(float_arg(obj.ptr(), "lambda_mult")); }

// The text and embedding arguments, converted in that order.
struct QueryInputs {
  std::optional<std::string> text;
  std::optional<std::vector<float>> embedding;
};

// Shared by recall, recall_mmr and profile, so that all three report a bad text before a bad
// embedding, and both before a bad `k`. None leaves the field unset.
QueryInputs query_inputs_args(nb::handle text_obj, nb::handle embedding_obj) {
  QueryInputs in;
  if (!text_obj.is_none()) in.text = str_arg(text_obj, "text");
  if (!embedding_obj.is_none()) in.embedding = py_to_f32_vector(embedding_obj, "embedding");
  return in;
}

// The kinds and options arguments, then the query with `k` candidates.
mem::RecallQuery recall_query_args(QueryInputs in, std::uint64_t k, nb::handle kinds_obj, nb::handle options_obj) {
  // Stays empty when `kinds` is None.
  std::vector<std::string> kinds;
  if (!kinds_obj.is_none()) kinds = str_list_arg(kinds_obj, "kinds");
  const PyRecallOptions* options = nullptr;
  if (!options_obj.is_none()) {
    // nb::inst_ptr does not check the type, so this test has to come first. Without it a foreign
    // object would be read as a PyRecallOptions.
    if (!nb::isinstance<PyRecallOptions>(options_obj)) {
      PyErr_Format(PyExc_TypeError, "argument 'options': '%.200s' object cannot be converted to 'RecallOptions'",
                   Py_TYPE(options_obj.ptr())->tp_name);
      throw nb::python_error();
    }
    // Points into the Python object and owns nothing. That holds because the caller keeps
    // options_obj alive and the pointer is last used in build_recall_query, before the engine is
    // called.
    options = nb::inst_ptr<PyRecallOptions>(options_obj);
  }
  return build_recall_query(std::move(in.text), std::move(in.embedding), k, std::move(kinds), options);
}

}  // namespace

nb::list memory_recall(const PyMemory& self, nb::handle region_obj, nb::handle text_obj, nb::handle embedding_obj,
                       nb::handle k_obj, nb::handle kinds_obj, nb::handle options_obj) {
  const std::string region = str_arg(region_obj, "region");
  QueryInputs in = query_inputs_args(text_obj, embedding_obj);
  const std::uint64_t k = count_arg(k_obj, "k");
  mem::RecallQuery query = recall_query_args(std::move(in), k, kinds_obj, options_obj);
  // The callback moves the query out, so it is meant to run once. The hits become Python objects
  // only after call_engine has returned.
  return hits_to_py(call_engine(self, [&](mem::MemoryEngine& e) { return mem::recall(e, region, std::move(query)); }));
}

nb::list memory_recall_mmr(const PyMemory& self, nb::handle region_obj, nb::handle text_obj, nb::handle embedding_obj,
                           nb::handle k_obj, nb::handle fetch_k_obj, nb::handle lambda_obj, nb::handle kinds_obj,
                           nb::handle options_obj) {
  const std::string region = str_arg(region_obj, "region");
  QueryInputs in = query_inputs_args(text_obj, embedding_obj);
  const std::uint64_t k = count_arg(k_obj, "k");
  const std::uint64_t fetch_k = count_arg(fetch_k_obj, "fetch_k");
  const float lambda_mult = lambda_arg(lambda_obj);
  // The query asks for fetch_k candidates, not k. With k=5 and fetch_k=20, query.k is 20 and only
  // MmrParams carries the 5.
  mem::RecallQuery query = recall_query_args(std::move(in), fetch_k, kinds_obj, options_obj);
  return hits_to_py(call_engine(self, [&](mem::MemoryEngine& e) {
    return mem::recall_mmr(e, region, std::move(query), fetch_k, mem::MmrParams{k, lambda_mult});
  }));
}

// Converts region, k, fetch_k and lambda in the same order as memory_recall_mmr, but takes no text
// or embedding. It hands back no value, so a caller learns of a problem only through an exception.
void memory_preflight_mmr(const PyMemory& self, nb::handle region_obj, nb::handle k_obj, nb::handle fetch_k_obj,
                          nb::handle lambda_obj) {
  const std::string region = str_arg(region_obj, "region");
  const std::uint64_t k = count_arg(k_obj, "k");
  const std::uint64_t fetch_k = count_arg(fetch_k_obj, "fetch_k");
  const float lambda_mult = lambda_arg(lambda_obj);
  call_engine(self, [&](mem::MemoryEngine& e) { return mem::preflight_mmr(e, region, k, fetch_k, lambda_mult); });
}

nb::dict memory_profile(const PyMemory& self, nb::handle region_obj, nb::handle text_obj, nb::handle embedding_obj,
                        nb::handle k_obj, nb::handle kinds_obj, nb::handle options_obj, nb::handle edge_limit_obj) {
  const std::string region = str_arg(region_obj, "region");
  QueryInputs in = query_inputs_args(text_obj, embedding_obj);
  const std::uint64_t k = count_arg(k_obj, "k");
  mem::RecallQuery query = recall_query_args(std::move(in), k, kinds_obj, options_obj);
  // Converted after the query, so a bad `kinds` or `options` is reported ahead of a bad
  // edge_limit.
  const std::uint64_t edge_limit = count_arg(edge_limit_obj, "edge_limit");
  mem::RecallProfile profile = call_engine(
      self, [&](mem::MemoryEngine& e) { return mem::profile(e, region, std::move(query), edge_limit); });
  // The profile is plain C++ data at this point. The Python containers are built from it after the
  // engine call, with edges in the order the profile lists them.
  nb::dict out;
  out["atoms"] = hits_to_py(std::move(profile.atoms));
  nb::list edges;
  for (const mem::MemoryEdge& edge : profile.edges) edges.append(edge_to_py(edge));
  out["edges"] = std::move(edges);
  out["edges_truncated"] = profile.edges_truncated;
  return out;
}

// The class is created on the first call and kept in a function static. Later calls return that
// same object and ignore their `scope`.
nb::object recall_options_type(nb::handle scope) {
  static ProcessLifeObject cls;
  if (cls.is_valid()) return cls;
  cls = nb::class_<PyRecallOptions>(
            scope, "RecallOptions",
            "RecallOptions(*, payload_filter=None, weights=None, as_of_micros=None, graph_expand=None, "
            "include_superseded=False)\n--\n\nAdvanced `recall` modifiers (all optional): `payload_filter`, "
            "fusion\n`weights`, `as_of_micros` recency anchor, and `graph_expand`.",
            nb::is_final())
            .def("__init__", &init_recall_options, nb::kw_only(), any_arg("payload_filter") = nb::none(),
                 any_arg("weights") = nb::none(), any_arg("as_of_micros") = nb::none(),
                 any_arg("graph_expand") = nb::none(), any_arg("include_superseded") = false);
  finish_class(cls);
  return cls;
}

}  // namespace quorvel::python
