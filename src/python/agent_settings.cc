// AgentConfig, AgentBudget, LlmProposer, PromptLibrary, DiscoveryGoal, and
// the Python proposal operator with its Completer. Every setter converts all
// its arguments before it stores anything, so a failure changes nothing.
#include "python/agent_settings.h"

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ai/json_fields.h"
#include "ai/llm_proposer.h"
#include "mem/write/edges.h"
#include "mem/recall/fetch.h"
#include "python/agent_args.h"
#include "python/agent_tools.h"
#include "python/agent_values.h"
#include "python/llm_client.h"
#include "python/errors.h"
#include "python/llm_dicts.h"
#include "python/memory.h"
#include "python/module_parts.h"
#include "python/py_util.h"
#include "python/values.h"

namespace nb = nanobind;

namespace quorvel::python {

namespace {

// ---- AgentConfig

void set_graph_expand(PyAgentConfig& self, nb::handle depth_obj, nb::handle kinds_obj) {
  // Both arguments are converted into locals first; the config is written only by the last
  // statement.
  const std::uint64_t depth = u64_param(depth_obj, "depth");
  std::vector<std::string> names = text_list_param(kinds_obj, "edge_kinds");
  // A round trip through the edge kind, so the stored names have the spelling of
  // mem::edge_kind_str.
  for (std::string& name : names) name = std::string(mem::edge_kind_str(edge_kind_arg(name)));
  self.config.recall_context.graph_expand = mem::GraphExpand{depth, std::move(names), 10'000};
}

void set_weights(PyAgentConfig& self, nb::handle semantic, nb::handle keyword, nb::handle recency,
                 nb::handle importance) {
  // Positional: the order semantic, keyword, recency, importance must match the fields of
  // FusionWeights. Python doubles are narrowed to float.
  const mem::FusionWeights w{static_cast<float>(f64_param(semantic, "semantic")),
                             static_cast<float>(f64_param(keyword, "keyword")),
                             static_cast<float>(f64_param(recency, "recency")),
                             static_cast<float>(f64_param(importance, "importance"))};
  self.config.recall_context.weights = w;
}

// The built-in proposer is turned into a C++ operator from its settings as they are now, with the
// default schema filling in for an absent one. Any other object goes to py_to_proposal_operator.
void set_proposal_operator(PyAgentConfig& self, nb::handle obj) {
  if (nb::isinstance<PyLlmProposer>(obj)) {
    const PyLlmProposer& p = *nb::inst_ptr<PyLlmProposer>(obj);
    self.config.proposal_operator = std::make_shared<ai::LlmProposer>(
        p.temperature, p.max_tokens, p.artifact_schema.value_or(ai::LlmProposer::default_artifact_schema()),
        p.plain_json);
    return;
  }
  // `propose` is not looked up here. An object without it is accepted and fails when a search
  // first calls the operator.
  self.config.proposal_operator = py_to_proposal_operator(obj);
}

void set_prompt_library(PyAgentConfig& self, nb::handle obj) {
  if (!nb::isinstance<PyPromptLibrary>(obj))
    converting("library", [] { argument_type_error("library", "a PromptLibrary"); });
  // Copies the library, so a later `set` on the Python PromptLibrary does not reach this config;
  // it has to be passed in again. It goes to `prompts`, from which the Agent constructor makes its
  // own copy.
  self.prompts = nb::inst_ptr<PyPromptLibrary>(obj)->library;
}

// Defines a read-write property for the one field given as template argument. The setter's
// conversion throws before the assignment, so `cfg.max_repairs = -1` raises OverflowError and
// keeps the old value.
template <std::uint32_t ai::AgentConfig::*Field>
void bind_u32(nb::class_<PyAgentConfig>& cls, const char* name) {
  cls.def_prop_rw(
      name, [](const PyAgentConfig& c) { return c.config.*Field; },
      [](PyAgentConfig& c, nb::handle v) { c.config.*Field = u32_param(v, "value"); }, any_arg("value"));
}

// ---- AgentBudget

void init_budget(PyAgentBudget* self, nb::handle steps, nb::handle tokens, nb::handle wall, nb::handle cost,
                 nb::handle proposals, nb::handle checker_calls) {
  // Starts from the engine's defaults, and None leaves a field as it is. So `max_steps=None` means
  // the default cap, not no cap, while 0 is stored as 0.
  ai::AgentBudget b;
  if (!steps.is_none()) b.max_steps = u32_param(steps, "max_steps");
  if (!tokens.is_none()) b.max_tokens = u64_param(tokens, "max_tokens");
  if (!wall.is_none()) b.max_wall_secs = u64_param(wall, "max_wall_secs");
  if (!cost.is_none()) b.max_cost_usd = f64_param(cost, "max_cost_usd");
  if (!proposals.is_none()) b.max_proposals = u32_param(proposals, "max_proposals");
  if (!checker_calls.is_none()) b.max_checker_calls = u32_param(checker_calls, "max_checker_calls");
  // `self` is raw storage until this line, so a failed conversion above leaves nothing to destroy.
  new (self) PyAgentBudget{b};
}

// ---- LlmProposer

void init_proposer(PyLlmProposer* self, nb::handle temperature, nb::handle max_tokens, nb::handle schema,
                   nb::handle plain_json) {
  // Filled as a local and moved into `self` at the end, for the same reason as in init_budget.
  PyLlmProposer p;
  p.temperature = static_cast<float>(f64_param(temperature, "temperature"));
  if (!max_tokens.is_none()) p.max_tokens = u32_param(max_tokens, "max_tokens");
  // Only None leaves the schema absent. An empty dict counts as given and replaces the default
  // schema.
  if (!schema.is_none()) p.artifact_schema = py_to_json_value(schema);
  p.plain_json = bool_or_numpy_param(plain_json, "plain_json");
  new (self) PyLlmProposer(std::move(p));
}

// ---- PromptLibrary

ai::PromptId parse_prompt_id(const std::string& text) {
  std::optional<ai::PromptId> id = ai::prompt_id_from_name(text);
  if (!id)
    raise_value_error(fmt::format(
        "unknown prompt id '{}' (planner|execute|reflect|constraint_critic|acceptance_critic|proposer)", text));
  return *id;
}

void prompt_set(PyPromptLibrary& self, nb::handle id_obj, nb::handle version_obj, nb::handle text_obj) {
  const std::string id_text = text_param(id_obj, "id");
  const std::uint32_t version = u32_param(version_obj, "version");
  std::string text = text_param(text_obj, "text");
  // The id is looked up only after all three arguments have converted: an unknown id together with
  // a non-integer version reports the version. The lookup throws before set_override runs, so the
  // library stays unchanged.
  self.library.set_override(parse_prompt_id(id_text), version, std::move(text));
}

// Builds a new library from the region's `prompt` atoms. Atoms that do not describe a known prompt
// are skipped, not reported; only a failed fetch raises.
nb::object prompt_from_region(nb::handle memory, nb::handle region_obj) {
  if (!nb::isinstance<PyMemory>(memory)) converting("memory", [] { argument_type_error("memory", "a Memory"); });
  mem::MemoryEnginePtr engine = nb::inst_ptr<PyMemory>(memory)->engine();
  const std::string region = text_param(region_obj, "region");
  // The fetch goes through the engine without the interpreter lock, using only the engine pointer
  // and the copied region string. The lock is back before the error is raised.
  auto atoms = [&] {
    UnlockedInterpreter unlocked;
    return mem::fetch_kind(*engine, region, "prompt", std::nullopt, 1024);
  }();
  if (!atoms) raise(memory_error_to_pyerr(std::move(atoms).error()));
  ai::PromptLibrary library;
  for (const mem::AtomHit& atom : *atoms) {
    const sql::JsonValue* name = ai::json_member(atom.payload, "name");
    // A payload without a string `name` cannot be matched to a prompt.
    if (name == nullptr || name->kind() != sql::JsonValue::String) continue;
    std::optional<ai::PromptId> id = ai::prompt_id_from_name(name->as_string());
    // Lets a region hold prompts under names this build does not know.
    if (!id) continue;
    // A missing version, or one that is not an unsigned number, counts as 0, so any atom with a
    // higher version beats it.
    const std::uint32_t version =
        static_cast<std::uint32_t>(ai::json_unsigned(ai::json_member(atom.payload, "version")).value_or(0));
    auto held = library.overrides().find(*id);
    // Strictly greater, so on a tie the later atom replaces the earlier. Versions 2, 5, 3 for one
    // name leave 5 in place; two atoms at version 5 leave the one fetched last.
    if (held != library.overrides().end() && held->second.version > version) continue;
    library.set_override(*id, version, atom.text);
  }
  return nb::cast(PyPromptLibrary{std::move(library)});
}

// ---- DiscoveryGoal

void init_discovery_goal(PyDiscoveryGoal* self, nb::handle goal_obj, nb::handle kind_obj, nb::handle baseline,
                         nb::handle width, nb::handle idle, nb::handle mints) {
  // Collected in a local and moved into `self` once everything is valid.
  ai::DiscoveryGoal g;
  g.goal = goal_param(goal_obj, "goal");
  const std::string kind = text_param(kind_obj, "kind");
  g.baseline_score = f64_param(baseline, "baseline_score");
  g.archive_width = u64_param(width, "archive_width");
  g.max_idle_rounds = u32_param(idle, "max_idle_rounds");
  g.max_mints = u32_param(mints, "max_mints");
  // Parsed after the other arguments have converted, so a wrong type anywhere is reported ahead of
  // an unknown kind, which is a ValueError.
  auto parsed = ai::parse_verified_kind(kind);
  if (!parsed) raise_value_error(parsed.error());
  g.kind = *parsed;
  new (self) PyDiscoveryGoal{std::move(g)};
}

// ---- Completer and the Python proposal operator

// What a Completer object and the operator call that made it share: the
// operator clears the channel when its call ends.
struct CompleterSlot {
  // Borrowed from the running propose call; null once that call has ended.
  ai::Completer* channel = nullptr;
  // Identity of the thread that ran the propose call.
  std::uint64_t owner = 0;
  // Set while a completion is in progress on this channel.
  bool busy = false;
};

// Shares the slot, so an object Python keeps after the call still points at valid memory and finds
// a null channel there.
struct PyCompleter {
  std::shared_ptr<CompleterSlot> slot;
};

// Runs one completion through the operator call's channel. The checks go from thread to reentry to
// lifetime, and each raises before the channel is used.
nb::dict completer_complete(PyCompleter& self, nb::handle request_obj) {
  CompleterSlot& slot = *self.slot;
  // Checked first: the other slot fields have no lock of their own and rely on being used by the
  // owner thread alone.
  if (slot.owner != current_thread_identity())
    raise_builtin(PyExc_RuntimeError, "Completer is bound to the thread that created it");
  // The same thread can get here again when Python code reached from a completion calls this
  // Completer. The nested call is refused and the outer one goes on.
  if (slot.busy) raise_builtin(PyExc_RuntimeError, "Already borrowed");
  // Clears the flag on every way out, exceptions included; otherwise one failed completion would
  // block the rest of the propose call.
  struct Busy {
    CompleterSlot& s;
    explicit Busy(CompleterSlot& slot) : s(slot) { s.busy = true; }
    ~Busy() { s.busy = false; }
  } busy(slot);
  if (slot.channel == nullptr)
    raise(exception_for_kind(ExceptionKind::Programming,
                             "completer is valid only during propose(); it cannot be used afterward"));
  // Converted with `busy` already set, so Python code run by the conversion cannot start a second
  // completion.
  const llm::CompletionRequest request = completion_request_from_py(request_obj);
  ai::CompleterResult r = slot.channel->complete(request);
  if (!r) {
    // LLM failures surface as the Llm kind; every other kind of ProposeError surfaces as the Agent
    // kind.
    const ai::ProposeError e = ai::ProposeError::from_completer(std::move(r).error());
    raise(exception_for_kind(e.kind() == ai::ProposeError::Kind::Llm ? ExceptionKind::Llm : ExceptionKind::Agent,
                             e.text()));
  }
  return completion_response_to_py(*r);
}

// The `ctx` argument of `propose`: new dicts and lists made from the context. Python code may keep
// or edit them without changing the elites the search holds.
nb::dict propose_context(const ai::ProposalContext& context) {
  nb::dict d;
  d["goal"] = goal_to_py_dict(context.goal);
  nb::list elites;
  for (const ai::Elite& e : context.elites) {
    nb::dict item;
    item["atom"] = e.atom;
    item["artifact"] = json_value_to_py(e.artifact);
    item["score"] = e.score;
    elites.append(item);
  }
  d["elites"] = elites;
  d["system"] = nb::str(context.system.text.data(), context.system.text.size());
  return d;
}

// Lets a Python object serve as the proposal operator of a search that runs without the
// interpreter lock. Each propose call takes the lock, hands the object a context and a short-lived
// Completer, and turns the returned sequence into candidates.
class PyProposalOperator final : public ai::ProposalOperator {
 public:
  // Takes over the reference held by `obj` without changing its count.
  explicit PyProposalOperator(nb::object obj) : obj_(obj.release().ptr()) {}
  // The last owner may let go on a thread without the interpreter lock, where dropping a reference
  // directly is not allowed, so the release is queued.
  ~PyProposalOperator() override { release_py_ref_queued(obj_); }
  // Two copies would each release the same single reference.
  PyProposalOperator(const PyProposalOperator&) = delete;
  PyProposalOperator& operator=(const PyProposalOperator&) = delete;

  ai::ProposeResult<std::vector<ai::Candidate>> propose(const ai::ProposalContext& context,
                                                         ai::Completer& llm) override {
    using R = ai::ProposeResult<std::vector<ai::Candidate>>;
    // The first lambda does the work under the lock. The second turns a failure's text into a
    // ProposeError, so Python errors reach the search as ordinary results.
    return call_with_interpreter<R>(
        [&]() -> R {
          const ProgramRef ctx = propose_context(context);
          // The owner is the thread making this call, which is also the one `propose` runs on; a
          // helper thread started there cannot use the Completer.
          auto slot = std::make_shared<CompleterSlot>(CompleterSlot{&llm, current_thread_identity(), false});
          // Needs the Completer class registered through completer_type before the first propose.
          const ProgramRef completer = nb::cast(PyCompleter{slot});
          ProgramRef result;
          {
            // The channel lives only for this call, whatever Python keeps.
            struct Clear {
              CompleterSlot& s;
              ~Clear() { s.channel = nullptr; }
            } clear{*slot};
            // Looked up on each call, so a `propose` replaced on the object takes effect at the
            // next round. The lookup can itself run Python code, such as a property.
            const ProgramRef fn =
                ProgramRef::steal(run_python_code([&] { return PyObject_GetAttrString(obj_, "propose"); }));
            if (!fn.is_valid()) throw nb::python_error();
            result = ProgramRef::steal(run_python_code(
                [&] { return PyObject_CallFunctionObjArgs(fn.ptr(), ctx.ptr(), completer.ptr(), nullptr); }));
            if (!result.is_valid()) throw nb::python_error();
          }
          // A str is a sequence too, and without this test "abc" would become three candidates.
          // Generators also fail, because they do not support indexing; the operator must return a
          // list or another real sequence.
          if (PyUnicode_Check(result.ptr()) || !PySequence_Check(result.ptr()) || PyDict_Check(result.ptr()))
            raise_value_error("propose() must return a list of candidate artifacts");
          std::vector<ai::Candidate> out;
          // The channel is already cleared here. A sequence that computes its items on access
          // cannot call the Completer from there.
          for (nb::handle item : sequence_items(result, "propose() result"))
            out.push_back(ai::Candidate{"python-proposed", py_to_json_value(item)});
          return out;
        },
        [](std::string text) -> R { return std::unexpected(ai::ProposeError::failed(std::move(text))); });
  }

  // A Python operator has no repair step.
  ai::ProposeResult<std::vector<ai::Candidate>> repair(const ai::ProposalContext&, const ai::RejectedCandidate&,
                                                        ai::Completer&) override {
    // An empty list is a success with no candidates, not an error.
    return std::vector<ai::Candidate>{};
  }

 private:
  // An owned reference kept as a raw pointer: the destructor of nb::object would drop it on the
  // spot, which needs the lock.
  PyObject* obj_;
};

}  // namespace

// Adds a reference of its own, so the caller must hold the interpreter lock and keeps its own
// reference.
ai::ProposalOperatorPtr py_to_proposal_operator(nb::handle obj) {
  return std::make_shared<PyProposalOperator>(nb::borrow(obj));
}

nb::object agent_config_type(nb::handle scope) {
  static ProcessLifeObject cls;
  if (cls.is_valid()) return cls;
  using C = PyAgentConfig;
  // Kept in a typed local because bind_u32 needs the nb::class_ type; `cls` is only a generic
  // object.
  nb::class_<C> c(scope, "AgentConfig",
                  "AgentConfig()\n--\n\nAgent tuning plus the optional verifier, discovery proposal operator, and\n"
                  "prompt overrides. Defaults mirror the engine's `AgentConfig::default`.",
                  nb::is_final());
  c.def(nb::init<>());
  bind_u32<&ai::AgentConfig::drift_bound>(c, "drift_bound");
  bind_u32<&ai::AgentConfig::max_replans>(c, "max_replans");
  bind_u32<&ai::AgentConfig::max_tool_attempts>(c, "max_tool_attempts");
  bind_u32<&ai::AgentConfig::max_react_steps>(c, "max_react_steps");
  bind_u32<&ai::AgentConfig::max_repairs>(c, "max_repairs");
  // Setters take raw handles so that conversion errors name the argument. `temperature` is stored
  // as float and read back as double: setting 0.7 reads back as 0.699999988079071.
  c.def_prop_rw(
       "recall_context_k", [](const C& s) { return s.config.recall_context_k; },
       [](C& s, nb::handle v) { s.config.recall_context_k = u64_param(v, "value"); }, any_arg("value"))
      .def_prop_rw(
          "seed",
          [](const C& s) -> nb::object { return s.config.seed ? nb::object(nb::int_(*s.config.seed)) : nb::none(); },
          [](C& s, nb::handle v) {
            // None removes the seed, while 0 is a seed like any other. The value is wrapped in an
            // optional so that both branches have a common type.
            s.config.seed = v.is_none() ? std::nullopt : std::optional<std::uint64_t>(u64_param(v, "value"));
          },
          any_arg("value"))
      .def_prop_rw(
          "temperature", [](const C& s) { return static_cast<double>(s.config.temperature); },
          [](C& s, nb::handle v) { s.config.temperature = static_cast<float>(f64_param(v, "value")); },
          any_arg("value"))
      .def("set_verifier", [](C& s, nb::handle v) { s.config.verifier = py_to_verifier(v); }, any_arg("verifier"))
      .def("set_proposal_operator", &set_proposal_operator, any_arg("proposer"))
      .def("set_prompt_library", &set_prompt_library, any_arg("library"))
      .def("set_recall_context_weights", &set_weights, any_arg("semantic"), any_arg("keyword"), any_arg("recency"),
           any_arg("importance"))
      .def("set_recall_context_graph_expand", &set_graph_expand, any_arg("depth"), any_arg("edge_kinds"))
      .def("clear_recall_context_graph_expand", [](C& s) { s.config.recall_context.graph_expand.reset(); })
      .def(
          "set_recall_context_kinds",
          [](C& s, nb::handle kinds) { s.config.recall_context.kinds = text_list_param(kinds, "kinds"); },
          any_arg("kinds"))
      .def(
          "set_recall_context_as_of",
          [](C& s, nb::handle micros) {
            // Signed, so moments before the epoch are accepted. Calling the method with no
            // argument clears an earlier setting.
            s.config.recall_context.as_of_micros =
                micros.is_none() ? std::nullopt : std::optional<std::int64_t>(i64_param(micros, "micros"));
          },
          any_arg("micros") = nb::none())
      .def(
          "set_recall_context_payload_filter",
          [](C& s, nb::handle filter) {
            // None removes the filter and so cannot itself be used as one; an empty dict is stored
            // as a filter.
            s.config.recall_context.payload_filter =
                filter.is_none() ? std::nullopt : std::optional<sql::JsonValue>(py_to_json_value(filter));
          },
          any_arg("payload_filter") = nb::none());
  // Stored only after every binding above has succeeded, so an exception on the way does not leave
  // a partly built type cached.
  cls = c;
  document_methods(
      cls,
      {
          {"set_verifier",
           "set_verifier($self, verifier)\n--\n\nSet the deterministic verifier (a Python object implementing the "
           "verifier\nprotocol). A verifier with `checker_id`/`checker_version` may mint."},
          {"set_proposal_operator",
           "set_proposal_operator($self, proposer)\n--\n\nSet the discovery proposal operator: a built-in "
           "`LlmProposer`, or a Python\nobject with `propose(ctx, llm) -> list` (required by `run_discovery`)."},
          {"set_prompt_library", "set_prompt_library($self, library)\n--\n\nOverride the loop's prompts."},
          {"set_recall_context_weights",
           "set_recall_context_weights($self, semantic, keyword, recency, importance)\n--\n\nConfigure the always-on "
           "recall fusion weights used to inject context per subtask."},
          {"set_recall_context_graph_expand",
           "set_recall_context_graph_expand($self, depth, edge_kinds)\n--\n\nConfigure graph expansion for always-on "
           "context recall."},
          {"clear_recall_context_graph_expand",
           "clear_recall_context_graph_expand($self)\n--\n\nDisable graph expansion for always-on context recall."},
          {"set_recall_context_kinds",
           "set_recall_context_kinds($self, kinds)\n--\n\nRestrict always-on context recall to these atom kinds "
           "(empty = no filter)."},
          {"set_recall_context_as_of",
           "set_recall_context_as_of($self, micros=None)\n--\n\nGrade always-on context recall as of this microsecond "
           "timestamp (None = now)."},
          {"set_recall_context_payload_filter",
           "set_recall_context_payload_filter($self, payload_filter=None)\n--\n\nRestrict always-on context recall to "
           "atoms matching a JSONB filter (None = no filter)."},
      });
  finish_class(cls);
  return cls;
}

nb::object agent_budget_type(nb::handle scope) {
  static ProcessLifeObject cls;
  if (cls.is_valid()) return cls;
  using B = PyAgentBudget;
  // All caps are keyword-only and read-only afterwards. Another budget means another object.
  cls = nb::class_<B>(scope, "AgentBudget",
                      "AgentBudget(*, max_steps=None, max_tokens=None, max_wall_secs=None, max_cost_usd=None, "
                      "max_proposals=None, max_checker_calls=None)\n--\n\nHard caps that abort a run (checked at every "
                      "transition). Unset fields keep\ntheir defaults (50 steps / 1M tokens / 600s; cost uncapped).",
                      nb::is_final())
            .def("__init__", &init_budget, nb::kw_only(), any_arg("max_steps") = nb::none(),
                 any_arg("max_tokens") = nb::none(), any_arg("max_wall_secs") = nb::none(),
                 any_arg("max_cost_usd") = nb::none(), any_arg("max_proposals") = nb::none(),
                 any_arg("max_checker_calls") = nb::none())
            .def_prop_ro("max_steps", [](const B& b) { return b.budget.max_steps; })
            .def_prop_ro("max_tokens", [](const B& b) { return b.budget.max_tokens; })
            .def_prop_ro("max_wall_secs", [](const B& b) { return b.budget.max_wall_secs; })
            .def_prop_ro("max_cost_usd",
                         [](const B& b) -> nb::object {
                           // None means the cost is uncapped; a cap of 0.0 is reported as 0.0.
                           return b.budget.max_cost_usd ? nb::object(nb::float_(*b.budget.max_cost_usd)) : nb::none();
                         })
            .def_prop_ro("max_proposals", [](const B& b) { return b.budget.max_proposals; })
            .def_prop_ro("max_checker_calls", [](const B& b) { return b.budget.max_checker_calls; });
  finish_class(cls);
  return cls;
}

nb::object llm_proposer_type(nb::handle scope) {
  static ProcessLifeObject cls;
  if (cls.is_valid()) return cls;
  // The defaults 0.9 and false pass through init_proposer like values given by the caller. No
  // properties are exposed, so a proposer stays as built.
  cls = nb::class_<PyLlmProposer>(scope, "LlmProposer",
                                  "LlmProposer(*, temperature=0.9, max_tokens=None, artifact_schema=None, "
                                  "plain_json=False)\n--\n\nThe built-in LLM proposal operator for discovery: it asks "
                                  "the agent's LLM for\ncandidate artifacts. Configure sampling and the artifact JSON "
                                  "schema.",
                                  nb::is_final())
            .def("__init__", &init_proposer, nb::kw_only(), any_arg("temperature") = 0.9,
                 any_arg("max_tokens") = nb::none(), any_arg("artifact_schema") = nb::none(),
                 any_arg("plain_json") = false);
  finish_class(cls);
  return cls;
}

nb::object completer_type(nb::handle scope) {
  static ProcessLifeObject cls;
  if (cls.is_valid()) return cls;
  // Has no constructor on purpose of its lifetime: an instance is made only by a propose call,
  // which also supplies its channel.
  cls = nb::class_<PyCompleter>(scope, "Completer",
                                "LLM channel for a Python proposal operator; valid only during one `propose`\ncall. "
                                "The bridge clears it after, so a stashed handle raises (no untracked calls).",
                                nb::is_final())
            .def("complete", &completer_complete, any_arg("request"));
  document_methods(cls, {{"complete",
                          "complete($self, request)\n--\n\nRun one completion. `request` is a dict "
                          "(messages/tools/...); returns a dict\n(content/tool_calls/usage/finish_reason)."}});
  finish_class(cls);
  return cls;
}

nb::object prompt_library_type(nb::handle scope) {
  static ProcessLifeObject cls;
  if (cls.is_valid()) return cls;
  using P = PyPromptLibrary;
  // `resolve` and `set` go through the same id parser; `resolve` returns the text as a new str.
  // `from_region` is static and returns a separate library instead of adding to an existing one.
  cls = nb::class_<P>(scope, "PromptLibrary",
                      "PromptLibrary()\n--\n\nVersioned overrides for the loop's LLM prompts; unset ids use the "
                      "shipped defaults.",
                      nb::is_final())
            .def(nb::init<>())
            .def("set", &prompt_set, any_arg("id"), any_arg("version"), any_arg("text"))
            .def(
                "resolve",
                [](const P& p, nb::handle id) { return p.library.resolve(parse_prompt_id(text_param(id, "id"))).text; },
                any_arg("id"))
            .def_static("from_region", &prompt_from_region, any_arg("memory"), any_arg("region"));
  document_methods(
      cls,
      {
          {"set",
           "set($self, id, version, text)\n--\n\nOverride a prompt. `id`: planner|execute|reflect|constraint_critic|\n"
           "acceptance_critic|proposer. `version` should not regress the shipped default."},
          {"resolve",
           "resolve($self, id)\n--\n\nThe resolved prompt text for an id (override or shipped default)."},
          {"from_region",
           "from_region(memory, region)\n--\n\nLoad prompt overrides from `prompt`-kind atoms in `region` of "
           "`memory`\n(payload `{name, version}`); unknown names ignored, highest version wins.",
           true},
      });
  finish_class(cls);
  return cls;
}

nb::object discovery_goal_type(nb::handle scope) {
  static ProcessLifeObject cls;
  if (cls.is_valid()) return cls;
  using D = PyDiscoveryGoal;
  // Defaults here are converted by init_discovery_goal just like explicit values, so
  // "construction" must remain a name that parse_verified_kind accepts.
  cls = nb::class_<D>(scope, "DiscoveryGoal",
                      "DiscoveryGoal(goal, *, kind=\"construction\", baseline_score=0.0, archive_width=16, "
                      "max_idle_rounds=5, max_mints=100)\n--\n\nConfigures a discovery search: a goal seed, the kind "
                      "to mint, and the\nbaseline/convergence bounds.",
                      nb::is_final())
            .def("__init__", &init_discovery_goal, any_arg("goal"), nb::kw_only(), any_arg("kind") = "construction",
                 any_arg("baseline_score") = 0.0, any_arg("archive_width") = 16, any_arg("max_idle_rounds") = 5,
                 any_arg("max_mints") = 100)
            .def_prop_ro("goal", [](const D& d) { return nb::cast(ai::Goal(d.goal.goal)); })
            .def_prop_ro("kind",
                         [](const D& d) {
                           // Whatever is not Lemma reads as "construction", so a further kind
                           // added to the enum needs its own branch here.
                           return std::string(d.goal.kind == ai::VerifiedKind::Lemma ? "lemma" : "construction");
                         })
            .def_prop_ro("baseline_score", [](const D& d) { return d.goal.baseline_score; })
            .def_prop_ro("archive_width", [](const D& d) { return d.goal.archive_width; })
            .def_prop_ro("max_idle_rounds", [](const D& d) { return d.goal.max_idle_rounds; })
            .def_prop_ro("max_mints", [](const D& d) { return d.goal.max_mints; });
  finish_class(cls);
  return cls;
}

void add_agent_test_hooks(nb::module_ m) {
  // Runs propose of the Python operator over `llm` as discovery would, with a
  // fresh default budget: [(origin, artifact)] or the failure's text.
  m.def("_proposal_operator_run", [](nb::handle op, nb::handle llm_obj, const std::string& system) -> nb::object {
    // Both Python arguments are wrapped while the lock is still held; the unlocked block then
    // works with the C++ pointers.
    ai::ProposalOperatorPtr oper = py_to_proposal_operator(op);
    llm::LlmClientPtr client = llm_client_param(llm_obj);
    // The lock is released as in a real search, so the operator's own taking of the lock is
    // exercised as well.
    auto r = [&] {
      UnlockedInterpreter unlocked;
      ai::Completer channel(ai::AgentBudget{}, ai::UsageRecord{}, ai::RunClock::now(), client,
                            std::make_shared<ai::LlmCallList>());
      const ai::Goal goal{"find", {"found"}, {}, std::nullopt};
      // One fixed elite: the operator sees `ctx["elites"]` as `[{"atom": 3, "artifact": {},
      // "score": 0.5}]`.
      const std::vector<ai::Elite> elites{ai::Elite{sql::JsonValue::object(), 3, 0.5}};
      ai::PromptProvenance prompt;
      prompt.text = system;
      auto out = oper->propose(ai::ProposalContext{goal, elites, prompt}, channel);
      // Drops the operator and this function's client reference while still unlocked, so their
      // release runs without the lock held.
      oper.reset();
      client.reset();
      return out;
    }();
    // A failure comes back as a str and a success as a list, so a test can tell them apart by type
    // without catching anything.
    if (!r) return nb::str(r.error().text().c_str());
    nb::list out;
    for (const ai::Candidate& c : *r) out.append(nb::make_tuple(c.source, json_value_to_py(c.artifact)));
    return out;
  });
}

}  // namespace quorvel::python
