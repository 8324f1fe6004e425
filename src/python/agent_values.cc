// The agent API's record classes. Constructors convert their arguments in
// signature order and check nothing beyond types; the name tables (task
// status) are parsed after ASCII lower-casing.
#include "python/agent_values.h"

#include <fmt/format.h>

#include <nanobind/stl/string.h>

#include "python/agent_args.h"
#include "python/module_parts.h"
#include "python/py_util.h"
#include "python/values.h"

namespace nb = nanobind;

namespace quorvel::python {

namespace {

// Makes a new Python list on every call, so code that appends to or clears the result leaves the
// record's vector as it was. Each string is passed with its length, so a text holding a NUL
// character is not cut short.
nb::list text_list(const std::vector<std::string>& texts) {
  nb::list out;
  for (const std::string& t : texts) out.append(nb::str(t.data(), t.size()));
  return out;
}

// "Name(field=\"...\")" with the field's debug escapes.
std::string quoted_repr(std::string_view cls, std::string_view field, std::string_view text) {
  // The closing parenthesis is left to the caller, because some records print more fields after
  // the text: Goal adds just ")", while Task adds ", status=" and the status first.
  std::string out = fmt::format("{}({}=", cls, field);
  append_debug_quoted(out, text);
  return out;
}

// Checks the type before casting, so that a wrong argument gives an error naming the parameter
// rather than nanobind's general cast failure. The reference points into the Python object itself:
// it is valid only while that object is alive, so a caller that needs the record for longer must
// copy it. `cls` carries its own article, as in "a Goal" or "an Evidence", since it goes into the
// message as it stands.
template <class T>
const T& record_param(nb::handle obj, const char* name, const char* cls) {
  if (!nb::isinstance<T>(obj))
    converting(name, [&] { argument_type_error(name, cls); });
  return nb::cast<const T&>(obj);
}

// Records keep some ids and times as unsigned 64-bit numbers, while Python is shown signed ones.
// The bits are unchanged: 2^64 - 1 is shown as -1, and values below 2^63 look the same on both
// sides.
std::int64_t as_signed(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// Each factory passes one alternative, which converts to the variant on the way in. The policy is
// a temporary, so the Python object gets its own value and refers to nothing here. The cast needs
// TraceEvictionPolicy to be registered already, which holds because the callers are static methods
// of that class.
nb::object trace_policy_to_py(TraceEvictionRule rule) { return nb::cast(TraceEvictionPolicy{rule}); }

}  // namespace

// The template is private to this file; these wrappers fix the record type and the wording of the
// message for code outside it.
const ai::Goal& goal_param(nb::handle obj, const char* name) { return record_param<ai::Goal>(obj, name, "a Goal"); }
const ai::Task& task_param(nb::handle obj, const char* name) { return record_param<ai::Task>(obj, name, "a Task"); }
const ai::Hypothesis& hypothesis_param(nb::handle obj, const char* name) {
  return record_param<ai::Hypothesis>(obj, name, "a Hypothesis");
}
const ai::Evidence& evidence_param(nb::handle obj, const char* name) {
  return record_param<ai::Evidence>(obj, name, "an Evidence");
}
const ai::Reflection& reflection_param(nb::handle obj, const char* name) {
  return record_param<ai::Reflection>(obj, name, "a Reflection");
}
const ai::SelfModel& self_model_param(nb::handle obj, const char* name) {
  return record_param<ai::SelfModel>(obj, name, "a SelfModel");
}
const ai::CoInstantiationCheck& check_param(nb::handle obj, const char* name) {
  return record_param<ai::CoInstantiationCheck>(obj, name, "a CoInstantiationCheck");
}
const TraceEvictionPolicy& trace_policy_param(nb::handle obj, const char* name) {
  return record_param<TraceEvictionPolicy>(obj, name, "a TraceEvictionPolicy");
}

// All four keys are set on every call, so a reader can index "target" without first testing for
// the key. The dict and its lists are new objects, and changing them does not reach the goal.
nb::dict goal_to_py_dict(const ai::Goal& goal) {
  nb::dict out;
  out["prompt"] = nb::str(goal.prompt.data(), goal.prompt.size());
  out["acceptance_criteria"] = text_list(goal.acceptance_criteria);
  out["constraints"] = text_list(goal.constraints);
  out["target"] = optional_text(goal.target);
  return out;
}

// The first call binds the class into `scope` and keeps it in the static; later calls return that
// same class and ignore the scope they are given. The other class functions here follow the same
// pattern, because one C++ type should be registered with nanobind only once. The
// "Goal(...)\n--\n\n" start of the doc text is the form from which CPython takes a signature for
// `inspect`, so it has to be kept in step with the argument list below by hand.
nb::object goal_type(nb::handle scope) {
  static ProcessLifeObject cls;
  if (cls.is_valid()) return cls;
  using G = ai::Goal;
  cls = nb::class_<G>(scope, "Goal",
                      "Goal(prompt, *, acceptance_criteria=None, constraints=None, target=None)\n--\n\nA "
                      "crystallized goal: what \"done\" means plus the bounds to respect.",
                      nb::is_final())
            .def(
                "__init__",
                [](G* self, nb::handle prompt, nb::handle criteria, nb::handle constraints, nb::handle target) {
                  // The record is filled in a local and moved into the object's storage as the
                  // last step. If a conversion throws halfway, the local is destroyed normally and
                  // no half-built Goal exists in `self`. The other constructors in this file keep
                  // to the same order.
                  G g;
                  g.prompt = text_param(prompt, "prompt");
                  // None leaves the field at the record's default. The property returns a list in
                  // either case, so a Goal made with None does not read back as None here, unlike
                  // `target`.
                  if (!criteria.is_none()) g.acceptance_criteria = text_list_param(criteria, "acceptance_criteria");
                  if (!constraints.is_none()) g.constraints = text_list_param(constraints, "constraints");
                  g.target = optional_text_param(target, "target");
                  new (self) G(std::move(g));
                },
                any_arg("prompt"), nb::kw_only(), any_arg("acceptance_criteria") = nb::none(),
                any_arg("constraints") = nb::none(), any_arg("target") = nb::none())
            .def_prop_ro("prompt", [](const G& g) { return g.prompt; })
            .def_prop_ro("acceptance_criteria", [](const G& g) { return text_list(g.acceptance_criteria); })
            .def_prop_ro("constraints", [](const G& g) { return text_list(g.constraints); })
            .def_prop_ro("target", [](const G& g) { return optional_text(g.target); })
            .def("__repr__", [](const G& g) { return quoted_repr("Goal", "prompt", g.prompt) + ")"; });
  finish_class(cls);
  return cls;
}

// Unlike the other constructors here, this one can fail on a value as well as on a type, since the
// status arrives as text and has to name a known state. Reading `status` gives the text for the
// stored state, not the string that was passed, so the letter case used by the caller is not kept.
nb::object task_type(nb::handle scope) {
  static ProcessLifeObject cls;
  if (cls.is_valid()) return cls;
  using T = ai::Task;
  cls = nb::class_<T>(scope, "Task",
                      "Task(description, *, status=\"pending\", attempts=0, last_error=None)\n--\n\nA subtask in the "
                      "plan DAG.",
                      nb::is_final())
            .def(
                "__init__",
                [](T* self, nb::handle description, nb::handle status, nb::handle attempts, nb::handle last_error) {
                  T t;
                  t.description = text_param(description, "description");
                  // The status is converted in its place in the signature but parsed only after
                  // the remaining arguments. With status="bogus" and an `attempts` of the wrong
                  // type, the caller therefore hears about `attempts` first.
                  const std::string status_text = text_param(status, "status");
                  t.attempts = u32_param(attempts, "attempts");
                  t.last_error = optional_text_param(last_error, "last_error");
                  auto parsed = ai::parse_task_status(status_text);
                  // This call has to leave by exception, because the next line reads the parsed
                  // value without another test.
                  if (!parsed) raise_value_error(parsed.error());
                  t.status = *parsed;
                  new (self) T(std::move(t));
                },
                any_arg("description"), nb::kw_only(), any_arg("status") = "pending", any_arg("attempts") = 0,
                any_arg("last_error") = nb::none())
            .def_prop_ro("description", [](const T& t) { return t.description; })
            .def_prop_ro("status", [](const T& t) { return std::string(ai::task_status_text(t.status)); })
            .def_prop_ro("attempts", [](const T& t) { return t.attempts; })
            .def_prop_ro("last_error", [](const T& t) { return optional_text(t.last_error); })
            .def("__repr__", [](const T& t) {
              // The description is quoted and escaped, while the status is printed bare, so the
              // result is meant for reading and not for evaluating as Python.
              return quoted_repr("Task", "description", t.description) +
                     fmt::format(", status={})", ai::task_status_text(t.status));
            });
  finish_class(cls);
  return cls;
}

// Hypothesis and Reflection: a text and a single-precision confidence.
template <class T, std::string T::*Text>
nb::object text_confidence_type(nb::handle scope, const char* name, const char* doc, const char* text_name) {
  // There is no static here: the two callers keep the class, and a second call for the same record
  // would register it again. The text member is a template argument, which lets the property
  // getter reach it without capturing anything. `text_name` is captured as a bare pointer and used
  // whenever the constructor runs, so it must live as long as the class; both callers pass string
  // literals.
  nb::object cls =
      nb::class_<T>(scope, name, doc, nb::is_final())
          .def(
              "__init__",
              [text_name](T* self, nb::handle text, nb::handle confidence) {
                T t;
                t.*Text = text_param(text, text_name);
                // Narrowing to single precision shows when the value is read back: 0.5 returns as
                // 0.5, but 0.1 returns as 0.10000000149011612. Code comparing confidences from
                // Python should allow for that. No range is enforced at this point.
                t.confidence = static_cast<float>(f64_param(confidence, "confidence"));
                new (self) T(std::move(t));
              },
              any_arg(text_name), any_arg("confidence") = 1.0)
          .def_prop_ro(text_name, [](const T& t) { return t.*Text; })
          .def_prop_ro("confidence", [](const T& t) { return static_cast<double>(t.confidence); });
  finish_class(cls);
  return cls;
}

// The default confidence is written twice, in this doc text and in the shared helper's argument
// list, and a change to one needs the other.
nb::object hypothesis_type(nb::handle scope) {
  static ProcessLifeObject cls;
  if (!cls.is_valid())
    cls = text_confidence_type<ai::Hypothesis, &ai::Hypothesis::summary>(
        scope, "Hypothesis",
        "Hypothesis(summary, confidence=1.0)\n--\n\nA candidate approach, not yet committed; `refines` a goal.",
        "summary");
  return cls;
}

// Built by the same helper as Hypothesis but bound to a different record, so the two are unrelated
// Python classes: `reflection_param` refuses a Hypothesis although both hold a text and a
// confidence.
nb::object reflection_type(nb::handle scope) {
  static ProcessLifeObject cls;
  if (!cls.is_valid())
    cls = text_confidence_type<ai::Reflection, &ai::Reflection::insight>(
        scope, "Reflection",
        "Reflection(insight, confidence=1.0)\n--\n\nA critique/insight note, linked to what it was `derived_from`.",
        "insight");
  return cls;
}

// Both arguments are required and can be given by position or by keyword. They are converted in
// that order, so when both are wrong the error names `source`.
nb::object evidence_type(nb::handle scope) {
  static ProcessLifeObject cls;
  if (cls.is_valid()) return cls;
  using E = ai::Evidence;
  cls = nb::class_<E>(scope, "Evidence",
                      "Evidence(source, content)\n--\n\nAn observation or tool result, linked to what it was "
                      "`derived_from`.",
                      nb::is_final())
            .def(
                "__init__",
                [](E* self, nb::handle source, nb::handle content) {
                  E e;
                  e.source = text_param(source, "source");
                  e.content = text_param(content, "content");
                  new (self) E(std::move(e));
                },
                any_arg("source"), any_arg("content"))
            .def_prop_ro("source", [](const E& e) { return e.source; })
            .def_prop_ro("content", [](const E& e) { return e.content; });
  finish_class(cls);
  return cls;
}

// `goal_ref` is held as an optional number, so "no goal" and "goal 0" remain different states all
// the way from the constructor to the property.
nb::object self_model_type(nb::handle scope) {
  static ProcessLifeObject cls;
  if (cls.is_valid()) return cls;
  using S = ai::SelfModel;
  cls = nb::class_<S>(scope, "SelfModel",
                      "SelfModel(identity, *, goal_ref=None)\n--\n\nThe agent's functional self-model: who it is and "
                      "the goal it serves.",
                      nb::is_final())
            .def(
                "__init__",
                [](S* self, nb::handle identity, nb::handle goal_ref) {
                  S s;
                  s.identity = text_param(identity, "identity");
                  // None leaves the optional empty. A value of 0 is stored and reads back as 0,
                  // because the getter tests whether a number is present and not whether it is
                  // nonzero.
                  if (!goal_ref.is_none()) s.goal_ref = i64_param(goal_ref, "goal_ref");
                  new (self) S(std::move(s));
                },
                any_arg("identity"), nb::kw_only(), any_arg("goal_ref") = nb::none())
            .def_prop_ro("identity", [](const S& s) { return s.identity; })
            .def_prop_ro("goal_ref",
                         [](const S& s) { return s.goal_ref ? nb::object(nb::int_(*s.goal_ref)) : nb::none(); })
            .def("__repr__", [](const S& s) { return quoted_repr("SelfModel", "identity", s.identity) + ")"; });
  finish_class(cls);
  return cls;
}

// The verdict is no constructor argument: it is computed from the four values that decide it, and
// since the properties are read-only, Python cannot make the two disagree. The version, timestamp
// and both hashes are not arguments either, so a check built here carries the record's defaults
// for them.
nb::object co_instantiation_check_type(nb::handle scope) {
  static ProcessLifeObject cls;
  if (cls.is_valid()) return cls;
  using C = ai::CoInstantiationCheck;
  cls = nb::class_<C>(scope, "CoInstantiationCheck",
                      "CoInstantiationCheck(action_id, goal_ref, self_model_ref, has_provenance, "
                      "constraints_satisfied, drift_count, drift_bound)\n--\n\nOne co-instantiation check: an "
                      "action's structural provenance to the goal and\nits constraint compliance. `verdict`/hashes "
                      "are derived; the hashes are stamped\nwhen `record_check` writes it into the chain.",
                      nb::is_final())
            .def(
                "__init__",
                [](C* self, nb::handle action_id, nb::handle goal_ref, nb::handle self_model_ref,
                   nb::handle has_provenance, nb::handle constraints_satisfied, nb::handle drift_count,
                   nb::handle drift_bound) {
                  C c;
                  c.action_id = text_param(action_id, "action_id");
                  // Both references are taken as signed and stored as unsigned. A negative number
                  // is not refused by the cast: -1 is stored as 2^64 - 1, and the property turns
                  // it back into -1.
                  c.goal_ref = static_cast<std::uint64_t>(i64_param(goal_ref, "goal_ref"));
                  c.self_model_ref = static_cast<std::uint64_t>(i64_param(self_model_ref, "self_model_ref"));
                  c.has_provenance = bool_param(has_provenance, "has_provenance");
                  c.constraints_satisfied = bool_param(constraints_satisfied, "constraints_satisfied");
                  c.drift_count = u32_param(drift_count, "drift_count");
                  c.drift_bound = u32_param(drift_bound, "drift_bound");
                  // Must come after the four inputs are converted, since it reads them from the
                  // record. `action_id` and the two references have no part in the result.
                  c.verdict =
                      ai::derive_check_verdict(c.has_provenance, c.constraints_satisfied, c.drift_count, c.drift_bound);
                  new (self) C(std::move(c));
                },
                any_arg("action_id"), any_arg("goal_ref"), any_arg("self_model_ref"), any_arg("has_provenance"),
                any_arg("constraints_satisfied"), any_arg("drift_count"), any_arg("drift_bound"))
            .def_prop_ro("version", [](const C& c) { return c.version; })
            .def_prop_ro("action_id", [](const C& c) { return c.action_id; })
            .def_prop_ro("goal_ref", [](const C& c) { return as_signed(c.goal_ref); })
            .def_prop_ro("self_model_ref", [](const C& c) { return as_signed(c.self_model_ref); })
            .def_prop_ro("has_provenance", [](const C& c) { return c.has_provenance; })
            .def_prop_ro("constraints_satisfied", [](const C& c) { return c.constraints_satisfied; })
            .def_prop_ro("verdict", [](const C& c) { return std::string(ai::check_verdict_name(c.verdict)); })
            .def_prop_ro("drift_count", [](const C& c) { return c.drift_count; })
            .def_prop_ro("drift_bound", [](const C& c) { return c.drift_bound; })
            .def_prop_ro("timestamp_micros", [](const C& c) { return as_signed(c.timestamp_micros); })
            .def_prop_ro("prev_hash", [](const C& c) { return c.prev_hash; })
            .def_prop_ro("this_hash", [](const C& c) { return c.this_hash; })
            .def("__repr__", [](const C& c) {
              // Shows the verdict next to the action, but neither the drift numbers nor the
              // hashes; those have to be read through the properties.
              return quoted_repr("CoInstantiationCheck", "action_id", c.action_id) +
                     fmt::format(", verdict={})", ai::check_verdict_name(c.verdict));
            });
  finish_class(cls);
  return cls;
}

// No constructor is bound, so calling ChainReport() from Python raises a TypeError; instances come
// from C++ code that returns a report.
nb::object chain_report_type(nb::handle scope) {
  static ProcessLifeObject cls;
  if (cls.is_valid()) return cls;
  using R = ai::ChainReport;
  cls = nb::class_<R>(scope, "ChainReport",
                      "Result of replaying the audit chain; `breaches` are `(atom_id, reason)`.", nb::is_final())
            .def_prop_ro("valid", [](const R& r) { return r.valid; })
            .def_prop_ro("total_checks", [](const R& r) { return r.total_checks; })
            .def_prop_ro("breaches",
                         [](const R& r) {
                           // The list and its tuples are rebuilt on each read, so the cost grows
                           // with the number of breaches; a loop should keep the list instead of
                           // reading the property again. Atom ids go through the signed
                           // conversion, as in the check records.
                           nb::list out;
                           for (const auto& [id, reason] : r.breaches)
                             out.append(nb::make_tuple(as_signed(id), nb::str(reason.data(), reason.size())));
                           return out;
                         })
            .def("__repr__", [](const R& r) {
              // Prints the number of breaches and not the breaches themselves, which keeps a long
              // report to one line. The flag is spelled in lower case, for example
              // ChainReport(valid=true, total_checks=3, breaches=0).
              return fmt::format("ChainReport(valid={}, total_checks={}, breaches={})", r.valid ? "true" : "false",
                                 r.total_checks, r.breaches.size());
            });
  finish_class(cls);
  return cls;
}

// Like ChainReport it has no constructor for Python, so its fields are whatever the exporting C++
// code filled in.
nb::object verified_export_type(nb::handle scope) {
  static ProcessLifeObject cls;
  if (cls.is_valid()) return cls;
  using V = VerifiedExport;
  cls = nb::class_<V>(scope, "VerifiedExport", "A checker-verified artifact exported for independent re-checking.",
                      nb::is_final())
            .def_prop_ro("atom", [](const V& v) { return v.atom; })
            .def_prop_ro("kind",
                         [](const V& v) {
                           // Only the lemma kind is compared; each other stored kind reads as
                           // "construction". A further verified kind would also read that way
                           // until it gets its own branch here.
                           return std::string(v.atom_kind == ai::verified_kind_atom_kind(ai::VerifiedKind::Lemma)
                                                  ? "lemma"
                                                  : "construction");
                         })
            .def_prop_ro("artifact", [](const V& v) { return v.artifact; })
            .def_prop_ro("score", [](const V& v) { return v.score; })
            .def_prop_ro("checker_id", [](const V& v) { return v.checker_id; })
            .def_prop_ro("checker_version", [](const V& v) { return v.checker_version; })
            .def_prop_ro("checked_at_micros", [](const V& v) { return v.checked_at_micros; });
  finish_class(cls);
  return cls;
}

// No constructor is bound, so Python obtains a policy through one of the three static methods, and
// the policy then holds exactly one rule. Adding a rule means a new alternative in the variant, a
// factory here, its entry in the doc table, and handling wherever the variant is examined.
nb::object trace_eviction_policy_type(nb::handle scope) {
  static ProcessLifeObject cls;
  if (cls.is_valid()) return cls;
  cls = nb::class_<TraceEvictionPolicy>(scope, "TraceEvictionPolicy",
                                        "How `BeliefGraph.evict_traces` selects `llm_trace` atoms to forget.",
                                        nb::is_final())
            .def_static(
                "keep_last_n", [](nb::handle n) { return trace_policy_to_py(TraceKeepLastN{u64_param(n, "n")}); },
                any_arg("n"))
            .def_static(
                "by_age",
                [](nb::handle age) {
                  // The conversion is given the public argument name, not the lambda's `age`, so
                  // that an error names the keyword the caller typed.
                  return trace_policy_to_py(TraceByAge{i64_param(age, "older_than_micros")});
                },
                any_arg("older_than_micros"))
            .def_static(
                "by_total_cost",
                [](nb::handle cost) { return trace_policy_to_py(TraceByTotalCost{f64_param(cost, "max_cost_usd")}); },
                any_arg("max_cost_usd"));
  // The table repeats the method names and argument lists bound above, so renaming a factory or
  // its argument has to be done in both places.
  document_methods(cls, {
                            {"keep_last_n", "keep_last_n(n)\n--\n\nKeep the `n` newest traces; delete the rest.", true},
                            {"by_age", "by_age(older_than_micros)\n--\n\nDelete traces older than `older_than_micros`.",
                             true},
                            {"by_total_cost",
                             "by_total_cost(max_cost_usd)\n--\n\nKeep newest traces within cumulative `max_cost_usd`; "
                             "delete the rest.",
                             true},
                        });
  finish_class(cls);
  return cls;
}

}  // namespace quorvel::python
