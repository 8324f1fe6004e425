// BeliefGraph: the Python view of one region's belief graph. Every method
// converts its arguments with the interpreter lock held, then runs the graph
// or engine work with it released: an engine callback into Python (an
// embedder) needs the lock while the engine holds its own locks.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "ai/belief_graph.h"
#include "ai/graph_state.h"
#include "ai/json_fields.h"
#include "ai/trace.h"
#include "database/database.h"
#include "mem/core/decode.h"
#include "mem/core/engine.h"
#include "mem/core/registry.h"
#include "mem/core/statement.h"
#include "mem/erase/evict.h"
#include "mem/erase/forget.h"
#include "mem/recall/fetch.h"
#include "python/agent_args.h"
#include "python/agent_values.h"
#include "python/memory.h"
#include "python/module_parts.h"
#include "python/py_util.h"
#include "python/values.h"

namespace nb = nanobind;

namespace quorvel::python {

// What a Python BeliefGraph object holds: the graph and a stamp of the process it was made in. The
// graph is optional so that a move or the destructor can empty it at a chosen moment; the methods
// reach it through checked().
struct PyBeliefGraph {
  std::optional<ai::BeliefGraph> graph;
  ProcessStamp made_in;

  explicit PyBeliefGraph(ai::BeliefGraph g) : graph(std::move(g)) {}
  // Moving from an optional leaves it engaged, so the source is reset by hand. Otherwise its
  // destructor would find a graph there and go through the release path for an object that no
  // longer owns one.
  PyBeliefGraph(PyBeliefGraph&& o) noexcept : graph(std::move(o.graph)), made_in(o.made_in) { o.graph.reset(); }
  // The graph, for a call: refused in a forked child (fork_guard.h).
  const ai::BeliefGraph& checked() const {
    // The stamp is tested before the graph is touched. The dereference below needs a graph to be
    // present, so a moved-from object must not get here.
    made_in.check("this BeliefGraph");
    return *graph;
  }
  // The last graph of a region drops the region's shared state, and the last
  // engine reference closes the engine: neither waits on a lock while the
  // interpreter lock is held.
  ~PyBeliefGraph() {
    // The lock can be released just by a thread that holds it, hence the PyGILState_Check. When a
    // condition fails, the reset is skipped here and the optional's own destructor deals with
    // whatever is left.
    if (graph && !abandon_if_inherited(made_in, graph) && PyGILState_Check() != 0) {
      UnlockedInterpreter unlocked;
      graph.reset();
    }
  }
};

namespace {

using ai::AtomId;
using ai::GraphResult;


// Runs `fn(graph)` with the interpreter lock released and returns its value,
// or raises its error through the belief-graph classes.
template <class F>
auto call_graph(const PyBeliefGraph& self, F&& fn) {
  // Done while the lock is still held, because a refusal raises a Python exception.
  const ai::BeliefGraph& graph = self.checked();
  // The guard ends with this inner lambda, so the lock is held again before anything is raised or
  // converted. fn must return an expected-like result and must not touch Python objects.
  auto r = [&] {
    UnlockedInterpreter unlocked;
    return fn(graph);
  }();
  // Runs before the result is looked at, so whatever it raises takes precedence over the graph's
  // own error.
  raise_kept_exception();
  if (!r) raise(ai_error_to_pyerr(r.error()));
  // A void result has no value to move out, so the return is compiled for the other types alone.
  // For void the function simply ends.
  if constexpr (!std::is_void_v<typename decltype(r)::value_type>) return std::move(*r);
}

// Carries a memory-engine result over into the graph's error type, so that a lambda given to
// call_graph can return failures from both layers as one type.
template <class T>
GraphResult<T> from_mem(mem::MemResult<T> r) {
  if (!r) return std::unexpected(ai::BeliefGraphError::mem(std::move(r.error())));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

// Absence becomes None and not a reserved number, so an id of 0 would still come out as an int.
nb::object optional_id(const std::optional<AtomId>& id) { return id ? nb::object(nb::int_(*id)) : nb::none(); }

// Keeps the order of the entries. They are taken by value so that each task can be moved into its
// Python object, which needs the interpreter lock.
nb::list task_entries_to_py(std::vector<ai::TaskEntry> entries) {
  nb::list out;
  for (ai::TaskEntry& e : entries) out.append(nb::make_tuple(e.id, nb::cast(std::move(e.task))));
  return out;
}

// --- goals and tasks

void init_graph(PyBeliefGraph* self, nb::handle memory, nb::handle region_obj) {
  // The argument arrives as a bare handle, so its type is tested by hand; the reference cast on
  // the next line relies on that test.
  if (!nb::isinstance<PyMemory>(memory)) converting("memory", [] { argument_type_error("memory", "a Memory"); });
  mem::MemoryEnginePtr engine = nb::cast<const PyMemory&>(memory).engine();
  std::string region = text_param(region_obj, "region");
  // An optional lets the graph be built inside the unlocked scope and still be there after it,
  // without needing a default-constructed graph.
  std::optional<ai::BeliefGraph> graph;
  {
    UnlockedInterpreter unlocked;
    graph.emplace(std::move(engine), std::move(region));
  }
  // nanobind passes storage that holds no object yet, so the wrapper is constructed in place. This
  // comes after the conversions and the graph's construction, so a failure in those leaves no
  // half-made object behind.
  new (self) PyBeliefGraph(std::move(*graph));
  graph.reset();
}

std::int64_t add_goal(const PyBeliefGraph& self, nb::handle goal_obj) {
  // The Python object is turned into a C++ value of this call's own first. Other threads may
  // change the original once the lock is released, and the graph does not see that.
  const ai::Goal goal = goal_param(goal_obj, "goal");
  return call_graph(self, [&](const ai::BeliefGraph& g) { return g.add_goal(goal); });
}

nb::object get_goal(const PyBeliefGraph& self, nb::handle id_obj) {
  const AtomId id = i64_param(id_obj, "id");
  // Two kinds of missing result stay apart: a failed call raises inside call_graph, while an empty
  // optional comes back here and becomes None.
  std::optional<ai::Goal> goal = call_graph(self, [&](const ai::BeliefGraph& g) { return g.get_goal(id); });
  return goal ? nb::cast(std::move(*goal)) : nb::none();
}

void set_goal_status(const PyBeliefGraph& self, nb::handle goal_obj, nb::handle status_obj) {
  const AtomId goal_id = i64_param(goal_obj, "goal_id");
  const std::string text = text_param(status_obj, "status");
  // The text is parsed before the graph is called, so an unknown status raises ValueError and
  // writes nothing. The dereference in the lambda relies on raise_value_error not returning.
  auto status = ai::parse_goal_status(text);
  if (!status) raise_value_error(status.error());
  call_graph(self, [&](const ai::BeliefGraph& g) { return g.set_goal_status(goal_id, *status); });
}

nb::object get_goal_status(const PyBeliefGraph& self, nb::handle goal_obj) {
  const AtomId goal_id = i64_param(goal_obj, "goal_id");
  std::optional<ai::GoalStatus> status =
      call_graph(self, [&](const ai::BeliefGraph& g) { return g.get_goal_status(goal_id); });
  if (!status) return nb::none();
  // The temporary string supplies the terminating NUL that this constructor of nb::str reads up
  // to.
  return nb::str(std::string(ai::goal_status_text(*status)).c_str());
}

std::int64_t add_task(const PyBeliefGraph& self, nb::handle task_obj, nb::handle deps_obj, nb::handle goal_obj) {
  // Arguments are converted in the order of the parameters, so when several are bad the error is
  // about the first of them, and the graph is not called at all.
  const ai::Task task = task_param(task_obj, "task");
  const std::vector<AtomId> deps = i64_list_param(deps_obj, "deps");
  const AtomId goal_id = i64_param(goal_obj, "goal_id");
  return call_graph(self, [&](const ai::BeliefGraph& g) { return g.add_task(task, deps, goal_id); });
}

nb::object get_task(const PyBeliefGraph& self, nb::handle id_obj) {
  const AtomId id = i64_param(id_obj, "id");
  std::optional<ai::Task> task = call_graph(self, [&](const ai::BeliefGraph& g) { return g.get_task(id); });
  return task ? nb::cast(std::move(*task)) : nb::none();
}

void update_task(const PyBeliefGraph& self, nb::handle id_obj, nb::handle task_obj) {
  const AtomId id = i64_param(id_obj, "id");
  // The whole task is handed over. There is no merging with the stored one here, so a caller who
  // wants to change one field passes an object with the other fields filled in too.
  const ai::Task task = task_param(task_obj, "task");
  call_graph(self, [&](const ai::BeliefGraph& g) { return g.update_task(id, task); });
}

void set_task_status(const PyBeliefGraph& self, nb::handle id_obj, nb::handle status_obj) {
  const AtomId id = i64_param(id_obj, "id");
  const std::string text = text_param(status_obj, "status");
  // As in set_goal_status, bad text ends the call before the lock is released. Task and goal
  // statuses have separate parsers, so a word valid for one need not be valid for the other.
  auto status = ai::parse_task_status(text);
  if (!status) raise_value_error(status.error());
  call_graph(self, [&](const ai::BeliefGraph& g) { return g.set_task_status(id, *status); });
}

void record_task_failure(const PyBeliefGraph& self, nb::handle id_obj, nb::handle error_obj) {
  const AtomId id = i64_param(id_obj, "id");
  std::string error = text_param(error_obj, "error");
  // Moving the captured text is fine because call_graph runs the lambda once. A retry added there
  // would pass an emptied string the second time.
  call_graph(self, [&](const ai::BeliefGraph& g) { return g.record_task_failure(id, std::move(error)); });
}

nb::list tasks(const PyBeliefGraph& self) {
  // call_graph returns with the interpreter lock held again, which building the list needs.
  return task_entries_to_py(call_graph(self, [](const ai::BeliefGraph& g) { return g.tasks(); }));
}

nb::list next_unblocked_tasks(const PyBeliefGraph& self) {
  // Which tasks qualify, and in what order, is settled by the graph; the list is passed on as it
  // comes.
  return task_entries_to_py(call_graph(self, [](const ai::BeliefGraph& g) { return g.next_unblocked_tasks(); }));
}

// --- hypotheses, evidence, reflections and candidates

std::int64_t add_hypothesis(const PyBeliefGraph& self, nb::handle h_obj, nb::handle goal_obj) {
  // The labels given to the converters are the keyword names declared in belief_graph_type. Keep
  // the two in step, or an error would name an argument that callers do not know.
  const ai::Hypothesis h = hypothesis_param(h_obj, "hypothesis");
  const AtomId goal = i64_param(goal_obj, "refines_goal");
  return call_graph(self, [&](const ai::BeliefGraph& g) { return g.add_hypothesis(h, goal); });
}

std::int64_t add_evidence(const PyBeliefGraph& self, nb::handle e_obj, nb::handle supports_obj) {
  const ai::Evidence e = evidence_param(e_obj, "evidence");
  const AtomId supports = i64_param(supports_obj, "supports");
  // Locals are captured by reference here and in the other methods. That works because call_graph
  // finishes the lambda before it returns; it must not be stored or run later.
  return call_graph(self, [&](const ai::BeliefGraph& g) { return g.add_evidence(e, supports); });
}

std::int64_t add_reflection(const PyBeliefGraph& self, nb::handle r_obj, nb::handle about_obj) {
  const ai::Reflection r = reflection_param(r_obj, "reflection");
  const AtomId about = i64_param(about_obj, "about");
  return call_graph(self, [&](const ai::BeliefGraph& g) { return g.add_reflection(r, about); });
}

std::int64_t add_candidate(const PyBeliefGraph& self, nb::handle artifact_obj, nb::handle score_obj) {
  std::string artifact = text_param(artifact_obj, "artifact");
  const double score = f64_param(score_obj, "score");
  return call_graph(self, [&](const ai::BeliefGraph& g) { return g.add_candidate(std::move(artifact), score); });
}

nb::list top_scored(const PyBeliefGraph& self, nb::handle kinds_obj, nb::handle k_obj) {
  const std::vector<std::string> kinds = text_list_param(kinds_obj, "kinds");
  const std::uint64_t k = u64_param(k_obj, "k");
  std::vector<ai::ScoredAtom> top = call_graph(self, [&](const ai::BeliefGraph& g) { return g.top_scored(kinds, k); });
  nb::list out;
  // The order (id, text, score) is part of the Python interface. The text is passed with its
  // length, so embedded NULs survive.
  for (const ai::ScoredAtom& s : top) out.append(nb::make_tuple(s.id, nb::str(s.text.data(), s.text.size()), s.score));
  return out;
}

nb::list recall_relevant(const PyBeliefGraph& self, nb::handle query_obj, nb::handle k_obj) {
  std::string query = text_param(query_obj, "query");
  const std::uint64_t k = u64_param(k_obj, "k");
  // The recall context is fixed here, so Python callers choose just the query and k. A Python
  // embedder may be called during this work, which is why the lock has to be free.
  std::vector<mem::AtomHit> hits = call_graph(self, [&](const ai::BeliefGraph& g) {
    return g.recall_relevant(std::move(query), k, mem::RecallContext::narrative_default());
  });
  nb::list out;
  // Each hit is moved into its conversion, so the vector's elements must not be read after this
  // loop.
  for (mem::AtomHit& h : hits) out.append(atom_hit_to_py(std::move(h)));
  return out;
}

nb::list evidence_for_goal(const PyBeliefGraph& self, nb::handle goal_obj) {
  const AtomId goal = i64_param(goal_obj, "goal_id");
  // The pairs hold the source first and the content second, and go into the tuples in that order.
  // No evidence gives an empty list, not None.
  auto pairs = call_graph(self, [&](const ai::BeliefGraph& g) { return g.evidence_for_goal(goal); });
  nb::list out;
  for (const auto& [source, content] : pairs)
    out.append(nb::make_tuple(nb::str(source.data(), source.size()), nb::str(content.data(), content.size())));
  return out;
}

// --- audit chain and self-model chain

std::int64_t record_check(const PyBeliefGraph& self, nb::handle check_obj, nb::handle action_obj) {
  // The graph stamps its own copy; the caller's object keeps its fields.
  ai::CoInstantiationCheck check = check_param(check_obj, "check");
  const AtomId action = i64_param(action_obj, "action_atom");
  return call_graph(self, [&](const ai::BeliefGraph& g) {
    // This call takes the id unsigned, while the Python argument is signed. A negative value wraps
    // around: -1 becomes 18446744073709551615.
    return g.record_check(std::move(check), static_cast<std::uint64_t>(action));
  });
}

nb::object verify_chain(const PyBeliefGraph& self) {
  // Findings about the chain are part of the returned value. An exception from here means that the
  // check itself could not be carried out, so callers have to look at the result as well.
  return nb::cast(call_graph(self, [](const ai::BeliefGraph& g) { return g.load_and_verify_chain(); }));
}

nb::list export_audit_trail(const PyBeliefGraph& self) {
  std::vector<ai::CoInstantiationCheck> checks =
      call_graph(self, [](const ai::BeliefGraph& g) { return g.export_audit_trail(); });
  nb::list out;
  // The checks are this call's own copies, so they can be moved into Python objects; the order of
  // the trail is kept.
  for (ai::CoInstantiationCheck& c : checks) out.append(nb::cast(std::move(c)));
  return out;
}

bool has_provenance(const PyBeliefGraph& self, nb::handle action_obj, nb::handle goal_obj) {
  const AtomId action = i64_param(action_obj, "action_atom");
  const AtomId goal = i64_param(goal_obj, "goal_ref");
  // False is an answer, not a failure: errors from the graph raise in call_graph, so the two
  // cannot be mixed up.
  return call_graph(self, [&](const ai::BeliefGraph& g) { return g.has_provenance(action, goal); });
}

std::int64_t set_self_model(const PyBeliefGraph& self, nb::handle model_obj) {
  const ai::SelfModel model = self_model_param(model_obj, "self_model");
  return call_graph(self, [&](const ai::BeliefGraph& g) { return g.set_self_model(model); });
}

std::int64_t supersede_self_model(const PyBeliefGraph& self, nb::handle model_obj) {
  const ai::SelfModel model = self_model_param(model_obj, "self_model");
  return call_graph(self, [&](const ai::BeliefGraph& g) { return g.supersede_self_model(model); });
}

nb::object current_self_model_id(const PyBeliefGraph& self) {
  // None when the graph reports no self-model, so callers can tell that state from an error, which
  // raises.
  return optional_id(call_graph(self, [](const ai::BeliefGraph& g) { return g.current_self_model_id(); }));
}

nb::object current_self_model(const PyBeliefGraph& self) {
  std::optional<ai::SelfModel> model =
      call_graph(self, [](const ai::BeliefGraph& g) { return g.current_self_model(); });
  return model ? nb::cast(std::move(*model)) : nb::none();
}

void verify_self_model_chain(const PyBeliefGraph& self) {
  // The graph returns the chain's head on success, but Python gets None: the method's answer is
  // whether it raises. The return type is spelled out because the two return statements have
  // different types.
  call_graph(self, [](const ai::BeliefGraph& g) -> ai::GraphStatus {
    auto head = g.verify_self_model_chain();
    if (!head) return std::unexpected(std::move(head).error());
    return {};
  });
}

// --- verified artifacts

std::int64_t add_verified_artifact(const PyBeliefGraph& self, nb::handle candidate_obj, nb::handle kind_obj,
                                   nb::handle checker_id_obj, nb::handle checker_version_obj, nb::handle score_obj) {
  const AtomId candidate = i64_param(candidate_obj, "candidate_atom");
  const std::string kind_text = text_param(kind_obj, "kind");
  std::string checker_id = text_param(checker_id_obj, "checker_id");
  std::string checker_version = text_param(checker_version_obj, "checker_version");
  const double score = f64_param(score_obj, "score");
  // Parsed after every argument has been converted, so a wrong type in a later argument, such as
  // the score, is reported before an unknown kind is.
  auto kind = ai::parse_verified_kind(kind_text);
  if (!kind) raise_value_error(kind.error());
  return call_graph(self, [&](const ai::BeliefGraph& g) {
    return g.add_verified_artifact(candidate, *kind, std::move(checker_id), std::move(checker_version), score);
  });
}

// A missing key and a value that is not a string both give an empty string. A number 7 stored
// under the key is not turned into "7".
std::string payload_text(const sql::JsonValue& payload, std::string_view key) {
  const sql::JsonValue* v = ai::json_member(payload, key);
  return v != nullptr && v->kind() == sql::JsonValue::String ? v->as_string() : std::string();
}

nb::object export_verified_artifact(const PyBeliefGraph& self, nb::handle atom_obj) {
  const AtomId atom = i64_param(atom_obj, "atom");
  using Export = std::optional<VerifiedExport>;
  // The lambda has three outcomes: an error, which raises; an empty optional, which becomes None;
  // and a filled export. The fetch, the kind test and the payload reads all happen with the lock
  // released.
  Export out = call_graph(self, [&](const ai::BeliefGraph& g) -> GraphResult<Export> {
    auto hit = from_mem(mem::fetch_one(*g.engine(), g.region(), atom));
    if (!hit) return std::unexpected(std::move(hit).error());
    if (!*hit) return std::nullopt;
    mem::AtomHit& h = **hit;
    // An atom of any other kind is treated like an id that was not found. Exporting an ordinary
    // atom therefore gives None, not a partly filled record.
    if (h.kind != ai::verified_kind_atom_kind(ai::VerifiedKind::Construction) &&
        h.kind != ai::verified_kind_atom_kind(ai::VerifiedKind::Lemma))
      return std::nullopt;
    // The fields are set by position, so this list must follow the member order of VerifiedExport.
    // The kind may be moved out here because the test above has finished with it. A missing check
    // time becomes 0.
    return VerifiedExport{h.id,
                          std::move(h.kind),
                          std::move(h.text),
                          ai::payload_score(h.payload),
                          payload_text(h.payload, "checker_id"),
                          payload_text(h.payload, "checker_version"),
                          ai::json_signed(ai::json_member(h.payload, "checked_at_micros")).value_or(0)};
  });
  return out ? nb::cast(std::move(*out)) : nb::none();
}

// --- traces and eviction

std::int64_t record_llm_call(const PyBeliefGraph& self, nb::handle hash_obj, nb::handle model_obj,
                             nb::handle response_obj, nb::handle cost_obj, nb::handle prompt_obj) {
  std::string request_hash = text_param(hash_obj, "request_hash");
  std::string model_id = text_param(model_obj, "model_id");
  std::optional<double> cost;
  // None means that no cost is known and is passed on as an empty optional, apart from a cost of
  // 0.0.
  if (!cost_obj.is_none()) cost = f64_param(cost_obj, "cost_usd");
  // Walks Python objects, so it has to happen before the lock is released. None is not treated
  // specially here: it is converted like any other response.
  sql::JsonValue response = converting("response", [&] { return py_to_json_value(response_obj); });
  std::optional<sql::JsonValue> prompt;
  // None means that no prompt was given, so unlike the response, a prompt of None is never
  // converted to a JSON value.
  if (!prompt_obj.is_none()) prompt = converting("prompt", [&] { return py_to_json_value(prompt_obj); });
  const std::uint64_t id = call_graph(self, [&](const ai::BeliefGraph& g) {
    return g.record_llm_call(std::move(request_hash), std::move(model_id), std::move(response), cost,
                             std::move(prompt));
  });
  // The graph hands this id back unsigned; the cast gives Python the same signed type as the other
  // methods that return ids.
  return static_cast<std::int64_t>(id);
}

nb::list load_llm_traces(const PyBeliefGraph& self) {
  auto traces = call_graph(self, [](const ai::BeliefGraph& g) { return g.load_llm_traces(); });
  nb::list out;
  for (const auto& [hash, response] : traces)
    out.append(nb::make_tuple(nb::str(hash.data(), hash.size()), json_value_to_py(response)));
  return out;
}

nb::object llm_model_id(const PyBeliefGraph& self) {
  std::optional<std::string> id = call_graph(self, [](const ai::BeliefGraph& g) { return g.llm_model_id(); });
  return id ? nb::object(nb::str(id->data(), id->size())) : nb::none();
}

// Subtracts without wrapping around. Overflow needs operands of opposite sign, so the sign of b
// tells the direction: 0 minus the smallest value gives the largest, and the smallest value minus
// 1 stays the smallest.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

// Visitor with one overload for each eviction rule. It gathers the ids to erase in out, oldest
// first, and keeps a reference to the traces, so it must not outlive them. Each overload relies on
// the traces being sorted from oldest to newest.
struct VictimPicker {
  const std::vector<mem::AtomHit>& traces;  // oldest first
  std::int64_t now;
  std::vector<std::int64_t> out;

  void operator()(const TraceKeepLastN& r) {
    // The test comes first because the subtraction below is unsigned: 3 traces with n = 5 would
    // wrap. With 5 traces and n = 2, count is 3 and the three oldest go; n = 0 takes them all.
    if (traces.size() <= r.n) return;
    const std::size_t count = traces.size() - static_cast<std::size_t>(r.n);
    for (std::size_t i = 0; i < count; ++i) out.push_back(traces[i].id);
  }
  void operator()(const TraceByAge& r) {
    // With now = 1000 and an age of 300 the cutoff is 700: a trace from 699 goes, one from exactly
    // 700 stays. Saturating keeps an extreme age from wrapping the cutoff round to the other end.
    const std::int64_t cutoff = saturating_sub(now, r.older_than_micros);
    for (const mem::AtomHit& t : traces) {
      // A trace without a readable time counts as recorded at 0, so it goes whenever the cutoff is
      // positive.
      const std::int64_t at = ai::json_signed(ai::json_member(t.payload, "recorded_at_micros")).value_or(0);
      if (at < cutoff) out.push_back(t.id);
    }
  }
  void operator()(const TraceByTotalCost& r) {
    // Newest first: the first trace over the budget goes, and so does every
    // older one, whatever it cost.
    double total = 0.0;
    // Counts the newest traces that fit. With costs 1, 5, 1 from newest to oldest and a budget of
    // 3, the first fits, the second would make 6 and ends the loop: keep is 1 and the two oldest
    // are picked.
    std::size_t keep = 0;
    for (auto it = traces.rbegin(); it != traces.rend(); ++it, ++keep) {
      // A trace without a usable cost counts as free; it stays as long as the loop reaches it
      // within the budget.
      const double cost = ai::json_finite(ai::json_member(it->payload, "cost_usd")).value_or(0.0);
      // Written as a negated <= so that a NaN budget ends the loop at once and keeps nothing. A
      // plain > would be false for NaN and keep every trace.
      if (!(total + cost <= r.max_cost_usd)) break;
      total += cost;
    }
    // Walks from the oldest and stops where the kept tail begins. If all traces fit, keep equals
    // the size and nothing is picked.
    for (std::size_t i = 0; i + keep < traces.size(); ++i) out.push_back(traces[i].id);
  }
};

// The traces the rule picks, oldest first.
std::vector<std::int64_t> trace_victims(const std::vector<mem::AtomHit>& traces, const TraceEvictionRule& rule,
                                        std::int64_t now) {
  VictimPicker picker{traces, now, {}};
  // The picker is passed as a named object, so the ids land in this one and can be read after the
  // visit.
  std::visit(picker, rule);
  // out is a member and not a local variable, so without the explicit move it would be copied.
  return std::move(picker.out);
}

// Reads the region's traces, lets the rule pick ids, then erases those and returns the number of
// rows deleted. It runs with the interpreter lock released, so it must not touch Python objects.
GraphResult<std::uint64_t> evict_traces_in(const ai::BeliefGraph& g, const TraceEvictionRule& rule) {
  mem::MemoryEngine& engine = *g.engine();
  // The flag in force is tested once, just before the erase, and handed to
  // it; the read runs under an untripped token of its own, so that a tripped
  // flag with nothing to erase is no failure.
  const core::CancelTokenPtr cancel = engine.db()->active_cancel_token();
  auto traces = [&] {
    // This scope lasts until the lambda returns, so it covers the read and not the erase further
    // down.
    database::CancellationScope uninterrupted(*engine.db(), std::make_shared<core::CancelToken>());
    // One row more than the limit is asked for, so that a region exactly at the limit can be told
    // from one above it.
    return from_mem(mem::fetch_kind(engine, g.region(), ai::kLlmTraceKind, std::nullopt, ai::kTraceReadLimit + 1));
  }();
  if (!traces) return std::unexpected(std::move(traces).error());
  // A cut-off list would make the rules count wrongly, for example by keeping the last n of a
  // part. So nothing is erased when there are too many traces.
  if (traces->size() > ai::kTraceReadLimit)
    return std::unexpected(ai::BeliefGraphError::graph_too_large(std::string(ai::kLlmTraceKind), ai::kTraceReadLimit));
  // The rows go to the picker in the order fetch_kind returned them, and the rules depend on that
  // being oldest first. The clock is read once, so all traces are measured against the same
  // moment.
  const std::vector<std::int64_t> victims = trace_victims(*traces, rule, mem::now_micros());
  // Must stay ahead of the cancel test, or a tripped flag would fail a call that had nothing to
  // erase.
  if (victims.empty()) return 0;
  if (auto c = from_mem(mem::check_cancel(cancel.get())); !c) return std::unexpected(std::move(c).error());
  // The attach, the erase and the registry removal below all use this one folded name, so they
  // speak of the same region.
  const std::string folded = mem::fold_region_name(g.region());
  auto handle = from_mem(engine.attached_region(folded));
  if (!handle) return std::unexpected(std::move(handle).error());
  auto erased = mem::erase_atoms(engine, folded, *handle, victims, cancel.get());
  if (!erased) {
    // The region went away after it was attached, so its registry entry is dropped too. The
    // outcome of that removal is ignored: the caller gets the erase error, which is moved out just
    // after these tests have read it.
    if (erased.error().is(mem::MemError::Kind::RegionNotFound) ||
        erased.error().is(mem::MemError::Kind::RegionForgotten))
      (void)engine.registry().remove(folded, handle->region_id);
    return std::unexpected(ai::BeliefGraphError::mem(std::move(erased.error())));
  }
  return erased->rows_deleted;
}

std::uint64_t evict_traces(const PyBeliefGraph& self, nb::handle policy_obj) {
  // The rule is a value of this call's own, so the Python policy object can change or go away once
  // the lock is released.
  const TraceEvictionRule rule = trace_policy_param(policy_obj, "policy").rule;
  return call_graph(self, [&](const ai::BeliefGraph& g) { return evict_traces_in(g, rule); });
}

std::uint64_t evict_guarded(const PyBeliefGraph& self, nb::handle policy_obj, nb::handle force_obj) {
  // Tested by hand because the argument is a bare handle; the reference cast after it relies on
  // this.
  if (!nb::isinstance<PyEvictionPolicy>(policy_obj))
    converting("policy", [] { argument_type_error("policy", "an EvictionPolicy"); });
  // Copied while the lock is held, since the unlocked work below must not read from a Python-owned
  // object.
  const mem::EvictionPolicy policy = nb::cast<const PyEvictionPolicy&>(policy_obj).policy;
  const bool force = bool_param(force_obj, "force");
  return call_graph(self, [&](const ai::BeliefGraph& g) -> GraphResult<std::uint64_t> {
    mem::MemoryEngine& engine = *g.engine();
    // An unforced purge is refused as soon as one of the four kinds below has an atom in the
    // region. A region with none of them can be purged without force.
    if (std::holds_alternative<mem::EvictPurgeRegion>(policy) && !force) {
      // The chains and verified artifacts outlive any purge that is not forced.
      for (std::string_view kind : {"audit", "self_model", "verified_construction", "verified_lemma"}) {
        // One atom is enough to refuse, so just the last of the kind is fetched, and its content
        // is not used.
        auto last = from_mem(mem::fetch_last(engine, g.region(), kind));
        if (!last) return std::unexpected(std::move(last).error());
        if (*last) return std::unexpected(ai::BeliefGraphError::eviction_refused());
      }
    }
    // The other policies end here and leave the cached heads as they are; what follows is for a
    // purge, forced or not.
    if (!std::holds_alternative<mem::EvictPurgeRegion>(policy))
      return from_mem(mem::evict(engine, g.region(), policy));
    // A purge takes the chains with it: the cached heads would name erased
    // atoms, and a chain begun afresh would link to a record that is gone.
    // The region's audit head is dropped and every graph object's self-model
    // head made stale, under their locks, which come before the engine's.
    std::shared_ptr<ai::GraphRegionState> state = ai::region_state(engine, g.region());
    // Takes both mutexes together, without a risk of deadlock between them, and holds them across
    // the purge. Otherwise another graph could extend a chain from an old head between the erase
    // and the reset. The state is declared first, so it outlives the lock.
    std::scoped_lock heads(state->audit_mutex, state->self_model_mutex);
    auto removed = from_mem(mem::evict(engine, g.region(), policy));
    // The heads are dropped before the result is looked at, so this happens for a failed purge as
    // well as for a successful one.
    state->audit_head.reset();
    // Counting up, not setting a fixed value, lets every purge be told from the one before by a
    // graph that remembers the earlier number.
    state->self_model_epoch.fetch_add(1, std::memory_order_acq_rel);
    return removed;
  });
}

}  // namespace

// Creates the Python class on the first call and returns that same object afterwards, so the scope
// matters just the first time. Call it with the interpreter lock held, as it creates Python
// objects and fills a static.
nb::object belief_graph_type(nb::handle scope) {
  static ProcessLifeObject cls;
  if (cls.is_valid()) return cls;
  using B = PyBeliefGraph;
  // The bound functions take bare handles, so argument types are checked by their own converters
  // and not by nanobind's overload matching. The class is final, so the isinstance tests in this
  // code never meet a Python subclass.
  cls = nb::class_<B>(scope, "BeliefGraph",
                      "BeliefGraph(memory, region)\n--\n\nTyped Belief-and-Goal graph over one memory region.",
                      nb::is_final())
            .def("__init__", &init_graph, any_arg("memory"), any_arg("region"))
            .def("add_goal", &add_goal, any_arg("goal"))
            .def("get_goal", &get_goal, any_arg("id"))
            .def("set_goal_status", &set_goal_status, any_arg("goal_id"), any_arg("status"))
            .def("get_goal_status", &get_goal_status, any_arg("goal_id"))
            .def("add_task", &add_task, any_arg("task"), any_arg("deps"), any_arg("goal_id"))
            .def("get_task", &get_task, any_arg("id"))
            .def("update_task", &update_task, any_arg("id"), any_arg("task"))
            .def("set_task_status", &set_task_status, any_arg("id"), any_arg("status"))
            .def("record_task_failure", &record_task_failure, any_arg("id"), any_arg("error"))
            .def("tasks", &tasks)
            .def("next_unblocked_tasks", &next_unblocked_tasks)
            .def("add_hypothesis", &add_hypothesis, any_arg("hypothesis"), any_arg("refines_goal"))
            .def("add_evidence", &add_evidence, any_arg("evidence"), any_arg("supports"))
            .def("add_reflection", &add_reflection, any_arg("reflection"), any_arg("about"))
            .def("add_candidate", &add_candidate, any_arg("artifact"), any_arg("score"))
            .def("top_scored", &top_scored, any_arg("kinds"), any_arg("k"))
            .def("recall_relevant", &recall_relevant, any_arg("query"), any_arg("k"))
            .def("evidence_for_goal", &evidence_for_goal, any_arg("goal_id"))
            .def("record_check", &record_check, any_arg("check"), any_arg("action_atom"))
            .def("verify_chain", &verify_chain)
            .def("export_audit_trail", &export_audit_trail)
            .def("has_provenance", &has_provenance, any_arg("action_atom"), any_arg("goal_ref"))
            .def("set_self_model", &set_self_model, any_arg("self_model"))
            .def("supersede_self_model", &supersede_self_model, any_arg("self_model"))
            .def("current_self_model_id", &current_self_model_id)
            .def("current_self_model", &current_self_model)
            .def("verify_self_model_chain", &verify_self_model_chain)
            .def("add_verified_artifact", &add_verified_artifact, any_arg("candidate_atom"), any_arg("kind"),
                 any_arg("checker_id"), any_arg("checker_version"), any_arg("score"))
            .def("export_verified_artifact", &export_verified_artifact, any_arg("atom"))
            .def("record_llm_call", &record_llm_call, any_arg("request_hash"), any_arg("model_id"),
                 any_arg("response"), any_arg("cost_usd") = nb::none(), any_arg("prompt") = nb::none())
            .def("load_llm_traces", &load_llm_traces)
            .def("llm_model_id", &llm_model_id)
            .def("evict_traces", &evict_traces, any_arg("policy"))
            .def("evict_guarded", &evict_guarded, any_arg("policy"), any_arg("force") = false);
  // The text before the "--" line is what Python shows as the signature. It is written by hand, so
  // names and defaults must follow the definitions above: a changed default for force, say, has to
  // be changed in both places.
  document_methods(
      cls,
      {
          {"add_goal", "add_goal($self, goal)\n--\n\n"},
          {"get_goal", "get_goal($self, id)\n--\n\n"},
          {"set_goal_status", "set_goal_status($self, goal_id, status)\n--\n\n"},
          {"get_goal_status", "get_goal_status($self, goal_id)\n--\n\n"},
          {"add_task", "add_task($self, task, deps, goal_id)\n--\n\n"},
          {"get_task", "get_task($self, id)\n--\n\n"},
          {"update_task", "update_task($self, id, task)\n--\n\n"},
          {"set_task_status", "set_task_status($self, id, status)\n--\n\n"},
          {"record_task_failure", "record_task_failure($self, id, error)\n--\n\n"},
          {"tasks", "tasks($self)\n--\n\n"},
          {"next_unblocked_tasks",
           "next_unblocked_tasks($self)\n--\n\nPending tasks whose every dependency is `done` (a pure DAG walk)."},
          {"add_hypothesis", "add_hypothesis($self, hypothesis, refines_goal)\n--\n\n"},
          {"add_evidence", "add_evidence($self, evidence, supports)\n--\n\n"},
          {"add_reflection", "add_reflection($self, reflection, about)\n--\n\n"},
          {"add_candidate", "add_candidate($self, artifact, score)\n--\n\n"},
          {"top_scored",
           "top_scored($self, kinds, k)\n--\n\nTop `k` atoms across `kinds` by payload score, as `(id, text, score)`."},
          {"recall_relevant",
           "recall_relevant($self, query, k)\n--\n\nSemantically recall the `k` most relevant evidence/fact/reflection "
           "atoms."},
          {"evidence_for_goal",
           "evidence_for_goal($self, goal_id)\n--\n\n`(source, content)` evidence for tasks refining `goal_id` "
           "(excludes audit atoms)."},
          {"record_check",
           "record_check($self, check, action_atom)\n--\n\nRecord a co-instantiation check as an immutable, "
           "hash-linked audit atom."},
          {"verify_chain",
           "verify_chain($self)\n--\n\nReplay the audit chain, recomputing every hash; breaches are returned as data."},
          {"export_audit_trail", "export_audit_trail($self)\n--\n\n"},
          {"has_provenance",
           "has_provenance($self, action_atom, goal_ref)\n--\n\nTrue if `action_atom` is structurally anchored to the "
           "immutable `goal_ref`."},
          {"set_self_model",
           "set_self_model($self, self_model)\n--\n\nWrite the initial self-model (write-once; raises if one exists)."},
          {"supersede_self_model",
           "supersede_self_model($self, self_model)\n--\n\nAppend a new self-model version superseding the current "
           "head."},
          {"current_self_model_id", "current_self_model_id($self)\n--\n\n"},
          {"current_self_model", "current_self_model($self)\n--\n\n"},
          {"verify_self_model_chain", "verify_self_model_chain($self)\n--\n\n"},
          {"add_verified_artifact",
           "add_verified_artifact($self, candidate_atom, kind, checker_id, checker_version, score)\n--\n\nMint a "
           "checker-verified artifact. `kind` is `construction`|`lemma`; the\n`checker_id`/`checker_version` form the "
           "attestation stamped onto the atom."},
          {"export_verified_artifact", "export_verified_artifact($self, atom)\n--\n\n"},
          {"record_llm_call",
           "record_llm_call($self, request_hash, model_id, response, cost_usd=None, prompt=None)\n--\n\nRecord an LLM "
           "call as an immutable `llm_trace` atom (for deterministic replay)."},
          {"load_llm_traces",
           "load_llm_traces($self)\n--\n\nRecorded LLM calls as `(request_hash, response)` pairs, in id order."},
          {"llm_model_id", "llm_model_id($self)\n--\n\n"},
          {"evict_traces",
           "evict_traces($self, policy)\n--\n\nForce-delete `llm_trace` atoms by policy (never the audit/self-model)."},
          {"evict_guarded",
           "evict_guarded($self, policy, force=False)\n--\n\nEvict by policy; refuses `purge_region` unless "
           "`force=True` (it would\ndestroy the audit/self-model chain). Returns the number removed."},
      });
  // Comes last, once the methods and their texts are in place.
  finish_class(cls);
  return cls;
}

// Lets C++ code that already has an engine and a region make the Python object without going
// through __init__. As in init_graph, the graph is built with the lock released and wrapped with
// it held.
nb::object make_belief_graph(mem::MemoryEnginePtr engine, std::string region) {
  std::optional<ai::BeliefGraph> graph;
  {
    UnlockedInterpreter unlocked;
    graph.emplace(std::move(engine), std::move(region));
  }
  // The cast moves the temporary into a new instance that Python owns. The move constructor
  // empties the temporary, so its destructor has no graph to release.
  nb::object out = nb::cast(PyBeliefGraph(std::move(*graph)));
  graph.reset();
  return out;
}

// Gives null for an object of another type, without setting a Python error, but still raises for a
// graph refused by checked(). The pointer is borrowed: the caller must keep obj alive while using
// it.
const ai::BeliefGraph* belief_graph_of(nb::handle obj) {
  if (!nb::isinstance<PyBeliefGraph>(obj)) return nullptr;
  return &nb::inst_ptr<PyBeliefGraph>(obj)->checked();
}

// Lets a Python test raise a graph error by the name of its variant, and so see which exception
// class and text ai_error_to_pyerr gives it, without having to bring the graph into that state.
void add_belief_graph_test_hooks(nb::module_ m) {
  m.def("_raise_graph_error", [](const std::string& variant) {
    using E = ai::BeliefGraphError;
    // The names are what tests pass in; the ids, field names and limits are just sample values
    // that fill the messages. The table is built anew on each call.
    const std::pair<const char*, E> variants[] = {
        {"MalformedPayload", E::malformed_payload("goal", "missing string 'prompt'")},
        {"TaskNotFound", E::task_not_found(7)},
        {"GraphTooLarge", E::graph_too_large("task", 10000)},
        {"SelfModelExists", E::self_model_exists()},
        {"NoSelfModel", E::no_self_model()},
        {"SelfModelNotFound", E::self_model_not_found(7)},
        {"GoalNotFound", E::goal_not_found(7)},
        {"GoalMutable", E::goal_mutable(7)},
        {"SelfModelMutable", E::self_model_mutable(7)},
        {"SelfModelChainCorrupt", E::self_model_chain_corrupt()},
        {"SelfModelSuperseded", E::self_model_superseded(7)},
        {"EvictionRefused", E::eviction_refused()},
        {"NoTraces", E::no_traces()},
        {"CandidateNotFound", E::candidate_not_found(7)},
    };
    for (const auto& [name, error] : variants)
      if (variant == name) raise(ai_error_to_pyerr(error));
    // Reached just when no name matched, because a match raises and so leaves the loop.
    raise_value_error("unknown variant");
  });
}

}  // namespace quorvel::python
