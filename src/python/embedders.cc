// MockEmbedder and MockReranker as Python classes, and the adapters that let
// the engine call Python embedder and reranker objects. The engine calls the
// adapters with the interpreter lock released and no engine lock held; each
// call takes the lock for its own duration only.
#include "python/embedders.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "python/arrays.h"
#include "python/cancel_token.h"
#include "python/errors.h"
#include "python/module_parts.h"
#include "python/py_util.h"
#include "sql/json/json_ops.h"
#include "sql/values/schema_objects.h"

namespace nb = nanobind;

namespace quorvel::python {

namespace {

using mem::EmbedError;
using mem::EmbedResult;
using mem::Embedding;
using mem::RegionMetric;

// The bool, overflow and out-of-range rejections in checked_dim share this text, so a caller sees
// one message whichever of them applied.
constexpr const char* kDimText = "embedder dim must be a positive integer no greater than 65535";

// Only the bytes A to Z change, without regard to the locale. The bytes of multi-byte UTF-8
// characters all lie above 'Z' or are negative as char, so they pass through intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A dim attribute or argument: Python's integer conversion (its own errors),
// then 1..65535 and not a bool.
std::uint64_t checked_dim(PyObject* obj) {
  // bool is a subclass of int in Python, so the integer conversion below would accept True as 1.
  // It has to be ruled out first.
  if (Py_IS_TYPE(obj, &PyBool_Type)) raise_value_error(kDimText);
  const ProgramRef index = program_index(obj);
  if (!index.is_valid()) throw nb::python_error();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // -1 is both a possible value and the failure marker, so only a pending exception makes it a
  // failure. A real -1 goes on to the range check.
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  // A Python integer too large for long long sets overflow without raising an exception. 2**70
  // therefore ends in the same ValueError as 0 or 65536, while 1 and 65535 pass.
  if (overflow != 0 || v < 1 || v > 65535) raise_value_error(kDimText);
  return static_cast<std::uint64_t>(v);
}

// Consumes the pending Python exception and keeps only its text. The null argument means an
// interruption is not told apart here; call_method is the place that does so.
EmbedError backend_from_exception() { return EmbedError::backend(take_exception_text(nullptr)); }

// The CancelToken handed to a Python method: the engine's own shared token
// when it is the one in force for the database on this thread (the usual
// case), so tripping either side is seen by the other; otherwise a token of
// its own carrying the engine flag's state at the time of the call.
nb::object token_for_python(const core::CancelToken* cancel, const std::weak_ptr<database::DatabaseCore>& db) {
  if (cancel == nullptr) return nb::none();
  core::CancelTokenPtr shared;
  // The adapter holds the database weakly. If the database is already gone, no shared token is
  // found and the separate token below is used.
  if (auto core = db.lock()) {
    core::CancelTokenPtr active = core->active_cancel_token();
    // Identity is compared, not state: only the very token the engine passed in may be shared,
    // since another call's token would cancel the wrong work.
    if (active.get() == cancel) shared = std::move(active);
  }
  if (!shared) {
    shared = std::make_shared<core::CancelToken>();
    // This copies the flag once. A cancellation that the engine signals after this point does not
    // reach the separate token.
    if (cancel->is_cancelled()) shared->cancel();
  }
  return cancel_token_to_py(std::move(shared));
}

nb::object texts_to_py_list(std::span<const std::string_view> texts) {
  // The list starts with empty slots that the loop fills in order. If a later string fails,
  // dropping the list frees the strings already stored and skips the slots still empty.
  nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list.is_valid()) throw nb::python_error();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // With "replace", bytes that are not valid UTF-8 become U+FFFD instead of raising
    // UnicodeDecodeError, so one bad byte in a stored text does not fail the whole batch.
    PyObject* s = PyUnicode_DecodeUTF8(texts[i].data(), static_cast<Py_ssize_t>(texts[i].size()), "replace");
    if (s == nullptr) throw nb::python_error();
    // The list takes over the reference to s, so there is no release here.
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), s);
  }
  return list;
}

// A str satisfies PySequence_Check, and its items would be one-character strings. Both converters
// therefore test for str before the general sequence test and answer with this text.
constexpr const char* kStrAsSequence = "TypeError: Can't extract `str` to `Vec`";

std::string not_a_sequence(PyObject* obj) {
  return fmt::format("TypeError: '{}' object cannot be converted to 'Sequence'", Py_TYPE(obj)->tp_name);
}

// The sequence's items in a list or tuple (it is one already, or its
// __iter__ runs); nothing when that raised.
ProgramRef fast_sequence(PyObject* obj) {
  return ProgramRef::steal(run_python_code([&] { return PySequence_Fast(obj, "expected a sequence"); }));
}

// One row of numbers as 32-bit floats: a float32 array is copied at once,
// anything else element by element through Python's float conversion.
EmbedResult<std::vector<float>> floats_from_py(PyObject* obj) {
  // The view is taken only for a one-dimensional array of 4-byte floats. Any other object falls
  // through to the sequence path, where each element goes through a Python float.
  if (auto a = ArrayView::of(obj, 1, ElemKind::Float, sizeof(float))) {
    std::vector<float> out(a->shape(0));
    for (std::uint64_t i = 0; i < out.size(); ++i) out[i] = a->at<float>(i);
    return out;
  }
  if (PyUnicode_Check(obj)) return std::unexpected(EmbedError::backend(kStrAsSequence));
  if (!PySequence_Check(obj)) return std::unexpected(EmbedError::backend(not_a_sequence(obj)));
  const ProgramRef fast = fast_sequence(obj);
  if (!fast.is_valid()) return std::unexpected(backend_from_exception());
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
  std::vector<float> out(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(fast.ptr(), i);
    // An exact float is read at once; anything else runs its __float__.
    const double d = PyFloat_CheckExact(item) ? PyFloat_AS_DOUBLE(item)
                                              : run_python_code([&] { return PyFloat_AsDouble(item); });
    // As with integers, -1.0 may be a real element, so the pending exception decides. The first
    // element that fails ends the conversion and the values read so far are dropped.
    if (d == -1.0 && PyErr_Occurred()) return std::unexpected(backend_from_exception());
    // Narrowing rounds to the nearest 32-bit value: the Python float 0.1 is stored as roughly
    // 0.100000001.
    out[static_cast<std::size_t>(i)] = static_cast<float>(d);
  }
  return out;
}

EmbedResult<std::vector<Embedding>> vectors_from_py(PyObject* result) {
  // A two-dimensional float32 array is read by row and column, one Embedding for each row. A shape
  // of (2, 3) gives two vectors of three numbers, and zero rows give an empty result.
  if (auto a = ArrayView::of(result, 2, ElemKind::Float, sizeof(float))) {
    std::vector<Embedding> out(a->shape(0));
    for (std::uint64_t r = 0; r < out.size(); ++r) {
      out[r].resize(a->shape(1));
      for (std::uint64_t c = 0; c < out[r].size(); ++c) out[r][c] = a->at<float>(r, c);
    }
    return out;
  }
  if (PyUnicode_Check(result)) return std::unexpected(EmbedError::backend(kStrAsSequence));
  if (!PySequence_Check(result)) return std::unexpected(EmbedError::backend(not_a_sequence(result)));
  const ProgramRef fast = fast_sequence(result);
  if (!fast.is_valid()) return std::unexpected(backend_from_exception());
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
  std::vector<Embedding> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Each row is converted on its own, so a list may mix float32 arrays with lists of numbers.
    // Rows of different lengths are accepted here; PyEmbedder::call compares them with the
    // declared dimension.
    auto row = floats_from_py(PySequence_Fast_GET_ITEM(fast.ptr(), i));
    if (!row) return std::unexpected(std::move(row.error()));
    out.push_back(std::move(*row));
  }
  return out;
}

// Runs `body` with the interpreter lock held; an escaping error becomes a
// backend error: nothing is thrown into the engine.
template <class T, class F>
EmbedResult<T> with_interpreter(F&& body) noexcept {
  // The second lambda serves a body that throws, as texts_to_py_list does when Python reports an
  // error. Failures the body returns as std::unexpected keep their own kind, which is how an
  // interruption stays distinct from a backend error.
  return call_with_interpreter<EmbedResult<T>>(std::forward<F>(body), [](std::string text) -> EmbedResult<T> {
    return std::unexpected(EmbedError::backend(std::move(text)));
  });
}

// Calls obj.<method>(*args); a raised InterruptedError is the Interrupted
// error, any other exception a backend error with its rendering.
EmbedResult<ProgramRef> call_method(PyObject* obj, const char* method, std::initializer_list<PyObject*> args) {
  // The method is looked up on every call and not kept from the time of registration, so replacing
  // it on the Python object takes effect at the next call.
  const ProgramRef fn = ProgramRef::steal(run_python_code([&] { return PyObject_GetAttrString(obj, method); }));
  ProgramRef out;
  if (fn.is_valid()) {
    // The array has room for three arguments, the most any caller passes: query, passages and
    // token for the reranker. A longer call needs a larger array, as the copy loop does not check.
    // The pointers are borrowed, and the caller's ProgramRef objects keep them alive during the
    // call.
    PyObject* argv[3];
    std::size_t n = 0;
    for (PyObject* a : args) argv[n++] = a;
    out = ProgramRef::steal(run_python_code([&] { return PyObject_Vectorcall(fn.ptr(), argv, n, nullptr); }));
  }
  // A failed attribute lookup and a failed call both arrive here with out empty and an exception
  // pending, so both are translated the same way.
  if (!out.is_valid()) {
    bool interrupted = false;
    std::string text = take_exception_text(&interrupted);
    if (interrupted) return std::unexpected(EmbedError::interrupted());
    return std::unexpected(EmbedError::backend(std::move(text)));
  }
  return out;
}

// Presents a Python object as an engine embedder. The dimension, metric and model id are read once
// by py_to_embedder and stored, so their getters need no interpreter lock and later changes to the
// Python attributes go unnoticed. Only the embedding calls enter Python, both through call().
class PyEmbedder final : public mem::Embedder {
 public:
  PyEmbedder(std::string model_id, nb::object obj, std::uint64_t dim, bool has_query, RegionMetric metric,
             std::weak_ptr<database::DatabaseCore> db)
      : model_id_(std::move(model_id)), obj_(obj.release().ptr()), dim_(dim), has_query_(has_query),
        metric_(metric), db_(std::move(db)) {}
  ~PyEmbedder() override { release_py_ref(obj_); }
  // obj_ is one owned reference held as a plain pointer. A copied adapter would release it a
  // second time, so copying is disabled.
  PyEmbedder(const PyEmbedder&) = delete;
  PyEmbedder& operator=(const PyEmbedder&) = delete;

  std::uint64_t dim() const override { return dim_; }
  RegionMetric metric() const override { return metric_; }
  std::string model_id() const override { return model_id_; }
  EmbedResult<std::vector<Embedding>> embed_with_cancel(std::span<const std::string_view> texts,
                                                        const core::CancelToken* cancel) const override {
    return call("embed_with_cancel", texts, cancel);
  }
  EmbedResult<std::vector<Embedding>> embed_queries_with_cancel(std::span<const std::string_view> texts,
                                                                const core::CancelToken* cancel) const override {
    // An object without a query-side method embeds queries with its text method. The name chosen
    // here also appears in the error messages, so they tell which method really ran.
    return call(has_query_ ? "embed_queries_with_cancel" : "embed_with_cancel", texts, cancel);
  }

 private:
  EmbedResult<std::vector<Embedding>> call(const char* method, std::span<const std::string_view> texts,
                                           const core::CancelToken* cancel) const {
    return with_interpreter<std::vector<Embedding>>([&]() -> EmbedResult<std::vector<Embedding>> {
      // What the program is handed it may keep or fill: released as its own.
      const ProgramRef token = token_for_python(cancel, db_);
      const ProgramRef list = texts_to_py_list(texts);
      auto result = call_method(obj_, method, {list.ptr(), token.ptr()});
      if (!result) return std::unexpected(std::move(result.error()));
      auto vectors = vectors_from_py(result->ptr());
      if (!vectors) return vectors;
      // Vectors belong to texts by position, so a result with too few or too many cannot be
      // matched up and is refused whole. An empty batch is still sent to Python and must come back
      // empty.
      if (vectors->size() != texts.size())
        return std::unexpected(
            EmbedError::backend(fmt::format("{} returned {} vectors for {} texts", method, vectors->size(), texts.size())));
      // With dim_ equal to 3, a row of four numbers yields "returned dim 4 != declared dim 3". An
      // empty row is refused too, because checked_dim never lets dim_ be 0. One bad row discards
      // the entire batch.
      for (const Embedding& v : *vectors)
        if (v.size() != dim_)
          return std::unexpected(
              EmbedError::backend(fmt::format("{} returned dim {} != declared dim {}", method, v.size(), dim_)));
      return vectors;
    });
  }

  std::string model_id_;
  // A strong reference, taken over in the constructor and given up in the destructor.
  PyObject* obj_;
  std::uint64_t dim_;
  bool has_query_;
  RegionMetric metric_;
  // Weak, so that a registered adapter does not by itself keep the database alive.
  std::weak_ptr<database::DatabaseCore> db_;
};

// Gives non-finite scores one fixed spelling for the error message. fmt would write NaN in lower
// case, and with a minus when its sign bit is set.
std::string score_text(float s) {
  if (std::isnan(s)) return "NaN";
  if (std::isinf(s)) return s < 0 ? "-inf" : "inf";
  return fmt::format("{}", s);
}

// The reranker counterpart of PyEmbedder, with the same ownership of the Python object and the
// same route through with_interpreter and call_method. A reranker declares no dimension, so its
// checks are on the number of scores and on their being finite.
class PyReranker final : public mem::Reranker {
 public:
  PyReranker(std::string model_id, nb::object obj, std::weak_ptr<database::DatabaseCore> db)
      : model_id_(std::move(model_id)), obj_(obj.release().ptr()), db_(std::move(db)) {}
  ~PyReranker() override { release_py_ref(obj_); }
  PyReranker(const PyReranker&) = delete;
  PyReranker& operator=(const PyReranker&) = delete;

  std::string model_id() const override { return model_id_; }
  EmbedResult<std::vector<float>> rerank_with_cancel(std::string_view query,
                                                     std::span<const std::string_view> passages,
                                                     const core::CancelToken* cancel) const override {
    return with_interpreter<std::vector<float>>([&]() -> EmbedResult<std::vector<float>> {
      const ProgramRef token = token_for_python(cancel, db_);
      const ProgramRef q =
          ProgramRef::steal(PyUnicode_DecodeUTF8(query.data(), static_cast<Py_ssize_t>(query.size()), "replace"));
      if (!q.is_valid()) throw nb::python_error();
      const ProgramRef list = texts_to_py_list(passages);
      auto result = call_method(obj_, "rerank_with_cancel", {q.ptr(), list.ptr(), token.ptr()});
      if (!result) return std::unexpected(std::move(result.error()));
      auto scores = floats_from_py(result->ptr());
      if (!scores) return scores;
      // Score i belongs to passage i, so the counts must agree before any score is used.
      if (scores->size() != passages.size())
        return std::unexpected(EmbedError::backend(
            fmt::format("rerank returned {} scores for {} passages", scores->size(), passages.size())));
      // NaN has no order relative to other numbers, so it cannot take part in a ranking, and
      // infinities are refused along with it. The test runs on the narrowed values: a Python float
      // such as 1e39, finite as a double, is beyond the 32-bit range and is stopped here. The
      // first offending index is reported.
      for (std::size_t i = 0; i < scores->size(); ++i)
        if (!std::isfinite((*scores)[i]))
          return std::unexpected(EmbedError::backend(
              fmt::format("rerank returned non-finite score {} at index {}", score_text((*scores)[i]), i)));
      return scores;
    });
  }

 private:
  std::string model_id_;
  PyObject* obj_;
  std::weak_ptr<database::DatabaseCore> db_;
};

// --- the mock classes

const core::CancelToken* cancel_token_arg(nb::handle obj) {
  if (obj.is_none()) return nullptr;
  if (!nb::isinstance<PyCancelToken>(obj)) argument_type_error("cancel_token", "a CancelToken or None");
  // The pointer is borrowed from the Python object, so it may be used only while the caller still
  // holds that argument. The mock calls use it within the one call and do not store it.
  return nb::inst_ptr<PyCancelToken>(obj)->token.get();
}

nb::list vectors_to_py(const std::vector<Embedding>& vectors) {
  nb::list out;
  for (const Embedding& v : vectors) {
    nb::list row;
    // Widening a float to a double is exact, so Python sees the stored value itself: 0.1 comes
    // back as 0.10000000149011612.
    for (float x : v) row.append(nb::float_(static_cast<double>(x)));
    out.append(std::move(row));
  }
  return out;
}

nb::list floats_to_py(const std::vector<float>& values) {
  nb::list out;
  for (float x : values) out.append(nb::float_(static_cast<double>(x)));
  return out;
}

// The views point into the strings of texts, which must outlive them and stay unchanged. Callers
// therefore keep the strings in a named local and never pass a temporary.
std::vector<std::string_view> views_of(const std::vector<std::string>& texts) {
  return std::vector<std::string_view>(texts.begin(), texts.end());
}

// Text-side and query-side methods of the Python mock all end here, with or without a token.
// Arguments are checked in order, texts before the token, and an engine error becomes a Python
// exception.
nb::list mock_embed(const PyMockEmbedder& self, nb::handle texts_obj, nb::handle token_obj) {
  const std::vector<std::string> texts = str_list_arg(texts_obj, "texts");
  const core::CancelToken* token = cancel_token_arg(token_obj);
  const std::vector<std::string_view> views = views_of(texts);
  auto r = self.native->embed_with_cancel(views, token);
  // raise() does not return, so the result is read only when it holds a value.
  if (!r) raise(embedder_error_to_pyerr(r.error()));
  return vectors_to_py(*r);
}

nb::list mock_rerank(nb::handle query_obj, nb::handle passages_obj, nb::handle token_obj) {
  const std::string query = str_arg(query_obj, "query");
  const std::vector<std::string> passages = str_list_arg(passages_obj, "passages");
  const core::CancelToken* token = cancel_token_arg(token_obj);
  const std::vector<std::string_view> views = views_of(passages);
  // The Python reranker object carries no state, so one constant native mock, built on the first
  // call, serves all of them.
  static const mem::MockReranker kMock;
  auto r = kMock.rerank_with_cancel(query, views, token);
  if (!r) raise(embedder_error_to_pyerr(r.error()));
  return floats_to_py(*r);
}

// Runs as the Python __init__. All checks come before the placement new, so a rejected argument
// leaves no half-built object in the storage nanobind provides. With several bad arguments the
// type of metric is reported first, then dim, then an unknown metric name.
void init_mock_embedder(PyMockEmbedder* self, nb::handle dim_obj, nb::handle metric_obj) {
  if (!PyUnicode_Check(metric_obj.ptr())) argument_type_error("metric", "str");
  const std::uint64_t dim = checked_dim(dim_obj.ptr());
  const RegionMetric metric = parse_embedding_metric(str_view_arg(metric_obj, "metric"));
  new (self) PyMockEmbedder{std::make_shared<const mem::MockEmbedder>(dim, metric)};
}

}  // namespace

RegionMetric parse_embedding_metric(std::string_view name) {
  const std::string low = ascii_lower(name);
  // Names are compared whole and are not trimmed: "COS" is accepted, " cosine" is not.
  if (low == "cosine" || low == "cos") return RegionMetric::Cosine;
  if (low == "l2" || low == "euclidean") return RegionMetric::L2;
  if (low == "inner" || low == "ip" || low == "dot" || low == "inner_product") return RegionMetric::Inner;
  // The message shows the lower-cased name, so "L3" is reported as 'l3'. The call has to throw, as
  // no metric is returned after it.
  raise_value_error(fmt::format("unknown embedding metric '{}' (cosine|l2|inner)", low));
}

mem::EmbedderPtr py_to_embedder(nb::handle obj, const std::shared_ptr<database::DatabaseCore>& db) {
  // The mock is unwrapped to its native record, so the engine runs it without entering Python. The
  // Python object and the engine then share one embedder.
  if (nb::isinstance<PyMockEmbedder>(obj)) return nb::inst_ptr<PyMockEmbedder>(obj)->native;
  const std::uint64_t dim = checked_dim(required_attr(obj, "dim").ptr());
  const ProgramRef metric_obj = required_attr(obj, "metric");
  if (!PyUnicode_Check(metric_obj.ptr())) argument_type_error("metric", "str");
  const RegionMetric metric = parse_embedding_metric(str_view_arg(metric_obj, "metric"));
  const ProgramRef model_obj = required_attr(obj, "model_id");
  if (!PyUnicode_Check(model_obj.ptr())) argument_type_error("model_id", "str");
  // model is a view into the text held by model_obj, which must stay alive until the name is
  // copied into the adapter at the end.
  const std::string_view model = sql::trim_white_space(str_view_arg(model_obj, "model_id"));
  // Both reserved names are compared after trimming and without regard to case, so " Default " is
  // refused just as "default" is. A name of blanks alone trims to empty and is refused as well.
  if (model.empty() || sql::ascii_equal_ignore_case(model, "unknown") ||
      sql::ascii_equal_ignore_case(model, "default"))
    raise_value_error("embedder model_id must be a nonblank string other than 'unknown' or 'default'");
  const std::optional<ProgramRef> query_method = probe_attr(obj, "embed_queries_with_cancel");
  const std::optional<ProgramRef> embed_method = probe_attr(obj, "embed_with_cancel");
  if (!embed_method || PyCallable_Check(embed_method->ptr()) == 0)
    raise_builtin(PyExc_TypeError, "embedder must provide a callable embed_with_cancel(texts, cancel_token) method");
  // The query method is optional, but one that is present must be callable. Otherwise the adapter
  // would choose it and fail at the first query instead of at registration.
  if (query_method && PyCallable_Check(query_method->ptr()) == 0)
    raise_builtin(PyExc_TypeError, "embedder embed_queries_with_cancel attribute must be callable");
  // The borrow adds a reference, which the adapter takes over and later releases. The shared
  // database pointer is stored as a weak one.
  return std::make_shared<const PyEmbedder>(std::string(model), nb::borrow(obj), dim, query_method.has_value(), metric,
                                            db);
}

mem::RerankerPtr py_to_reranker(nb::handle obj, const std::shared_ptr<database::DatabaseCore>& db) {
  // The Python mock has no fields to carry over, so a fresh native mock is equivalent to any
  // other.
  if (nb::isinstance<PyMockReranker>(obj)) return std::make_shared<const mem::MockReranker>();
  const ProgramRef model_obj = required_attr(obj, "model_id");
  if (!PyUnicode_Check(model_obj.ptr())) argument_type_error("model_id", "str");
  const std::string_view model = sql::trim_white_space(str_view_arg(model_obj, "model_id"));
  // Only a blank name is refused here; unlike for an embedder, 'unknown' and 'default' are
  // accepted.
  if (model.empty()) raise_value_error("reranker model_id must be a nonblank string");
  const std::optional<ProgramRef> method = probe_attr(obj, "rerank_with_cancel");
  if (!method || PyCallable_Check(method->ptr()) == 0)
    raise_builtin(PyExc_TypeError,
                  "reranker must provide a callable rerank_with_cancel(query, passages, cancel_token) method");
  return std::make_shared<const PyReranker>(std::string(model), nb::borrow(obj), db);
}

// The class is built on the first call and kept for the process. Later calls return that same
// object and ignore scope.
nb::object mock_embedder_type(nb::handle scope) {
  static ProcessLifeObject cls;
  if (cls.is_valid()) return cls;
  // The class is final, so a Python subclass cannot override the embedding methods. py_to_embedder
  // relies on that: it goes straight to the native record, and an override would be silently
  // skipped.
  cls = nb::class_<PyMockEmbedder>(scope, "MockEmbedder",
                                   "MockEmbedder(dim, metric=\"cosine\")\n--\n\nDeterministic hashed bag-of-words "
                                   "embedder (no models, no network); satisfies\nthe embedder protocol for tests and "
                                   "quickstarts.",
                                   nb::is_final())
            .def("__init__", &init_mock_embedder, any_arg("dim"), any_arg("metric") = "cosine")
            .def_prop_ro("dim", [](const PyMockEmbedder& e) { return e.native->dim(); })
            .def_prop_ro("metric",
                         [](const PyMockEmbedder& e) { return std::string(mem::region_metric_name(e.native->metric())); })
            .def_prop_ro("model_id", [](const PyMockEmbedder&) { return std::string(mem::MockEmbedder::kModelId); })
            .def(
                "embed", [](const PyMockEmbedder& e, nb::handle texts) { return mock_embed(e, texts, nb::none()); },
                any_arg("texts"))
            .def("embed_with_cancel", &mock_embed, any_arg("texts"), any_arg("cancel_token") = nb::none())
            .def(
                "embed_queries",
                [](const PyMockEmbedder& e, nb::handle texts) { return mock_embed(e, texts, nb::none()); },
                any_arg("texts"))
            .def("embed_queries_with_cancel", &mock_embed, any_arg("texts"), any_arg("cancel_token") = nb::none());
  // The "name($self, ...)\n--\n\n" form is what CPython parses into a text signature, so help()
  // and inspect can show parameters. The signatures are written by hand and must follow any change
  // to the definitions above.
  document_methods(cls, {
                            {"embed", "embed($self, texts)\n--\n\n"},
                            {"embed_with_cancel", "embed_with_cancel($self, texts, cancel_token=None)\n--\n\n"},
                            {"embed_queries", "embed_queries($self, texts)\n--\n\nQuery-side embedding (symmetric "
                                              "for the mock: equals `embed`)."},
                            {"embed_queries_with_cancel",
                             "embed_queries_with_cancel($self, texts, cancel_token=None)\n--\n\n"},
                        });
  finish_class(cls);
  return cls;
}

nb::object mock_reranker_type(nb::handle scope) {
  static ProcessLifeObject cls;
  if (cls.is_valid()) return cls;
  // Final for the same reason as the mock embedder: py_to_reranker replaces an instance with a
  // native mock, so overridden methods would never run.
  cls = nb::class_<PyMockReranker>(scope, "MockReranker",
                                   "MockReranker()\n--\n\nDeterministic hashed cross-encoder (no models, no network); "
                                   "for tests and\nquickstarts. Plugs into `Memory.set_reranker`.",
                                   nb::is_final())
            .def(nb::init<>())
            .def_prop_ro("model_id", [](const PyMockReranker&) { return std::string(mem::MockReranker::kModelId); })
            .def(
                "rerank",
                [](const PyMockReranker&, nb::handle q, nb::handle p) { return mock_rerank(q, p, nb::none()); },
                any_arg("query"), any_arg("passages"))
            .def(
                "rerank_with_cancel",
                [](const PyMockReranker&, nb::handle q, nb::handle p, nb::handle t) { return mock_rerank(q, p, t); },
                any_arg("query"), any_arg("passages"), any_arg("cancel_token") = nb::none());
  document_methods(cls, {
                            {"rerank", "rerank($self, query, passages)\n--\n\n"},
                            {"rerank_with_cancel", "rerank_with_cancel($self, query, passages, cancel_token=None)\n--\n\n"},
                        });
  finish_class(cls);
  return cls;
}

}  // namespace quorvel::python
