/*
 * Converts the belief graph's records to atoms and back, and applies the selection rules that work
 * on lists already read. Each encoder builds a JSON payload and hands it to atom() with the text,
 * scores and immutability for its kind. The decoders pull members out of a stored payload through
 * the small helpers and return at the first required member that is absent or unreadable. Both
 * directions use the same status name tables, so a written status reads back as the same value. No
 * state is kept between calls.
 */
#include "ai/graph_records.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "ai/json_fields.h"
#include "fmt/format.h"
#include "llm/completion.h"
#include "llm/json_read.h"
#include "sql/exec/sort/sort.h"
#include "sql/json/json.h"
#include "sql/values/schema_objects.h"

namespace quorvel::ai {

namespace {

using sql::JsonValue;

// Indexed by the enum's numeric value, so the order must follow TaskStatus: Done is 2 and entry 2
// is "done". These texts go into payloads, so rewording one would make stored tasks fail to
// decode.
constexpr std::string_view kTaskStatus[] = {"pending", "in_progress", "done", "failed"};
constexpr std::string_view kGoalStatus[] = {"active", "achieved", "abandoned"};
constexpr std::string_view kVerifiedKinds[] = {"verified_construction", "verified_lemma"};

// Exact, case-sensitive search whose matching index becomes the enum value, which works only for
// enums numbered from 0 without gaps. "failed" matches at i = 3 and gives TaskStatus::Failed.
template <class E, std::size_t N>
std::optional<E> from_text(const std::string_view (&names)[N], std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

JsonValue string_array(const std::vector<std::string>& items) {
  sql::JsonArray a;
  a.reserve(items.size());
  for (const std::string& s : items) a.push_back(llm::json_str(s));
  return JsonValue::array(std::move(a));
}

// An absent value is written as an explicit null, so the member is present in the payload either
// way.
JsonValue optional_string(const std::optional<std::string>& s) {
  return s ? llm::json_str(*s) : JsonValue::null();
}

std::unexpected<BeliefGraphError> malformed(std::string_view kind, std::string detail) {
  return graph_fail(BeliefGraphError::malformed_payload(std::string(kind), std::move(detail)));
}

GraphResult<std::string> required_string(const JsonValue& payload, std::string_view kind, std::string_view key) {
  const std::string* s = llm::json_string(json_member(payload, key));
  if (s == nullptr) return malformed(kind, fmt::format("missing string '{}'", key));
  return *s;
}

// The string elements of an array member, in order; anything else is empty.
std::vector<std::string> string_elements(const JsonValue& payload, std::string_view key) {
  std::vector<std::string> out;
  const JsonValue* v = json_member(payload, key);
  if (v == nullptr || v->kind() != JsonValue::Array) return out;
  // An element of another type is dropped without an error, so ["a", 3, "b"] reads as "a" and "b".
  for (const JsonValue& e : v->as_array())
    if (e.kind() == JsonValue::String) out.push_back(e.as_string());
  return out;
}

std::optional<std::string> string_or_none(const JsonValue& payload, std::string_view key) {
  const std::string* s = llm::json_string(json_member(payload, key));
  return s != nullptr ? std::optional<std::string>(*s) : std::nullopt;
}

RecordAtom atom(std::string_view kind, std::string text, JsonValue payload, float importance, float confidence,
                bool immutable) {
  return RecordAtom{std::string(kind), std::move(text), std::move(payload), importance, confidence, immutable};
}

// A score as the atom's importance. The engine stores only finite scores,
// so a score that does not narrow to a finite binary32 keeps its sign at the
// largest magnitude, and NaN counts as 0; the payload keeps the score itself.
float score_importance(double score) noexcept {
  if (std::isnan(score)) return 0.0f;
  const float narrowed = static_cast<float>(score);
  if (std::isfinite(narrowed)) return narrowed;
  // Binary32 ends near 3.4e38, so 1e39 becomes max() and -1e39 becomes lowest(). min() would be
  // wrong for the negative side, as it is the smallest positive normal value.
  return score > 0 ? std::numeric_limits<float>::max() : std::numeric_limits<float>::lowest();
}

}  // namespace

// The value indexes the table unchecked, so s must be a declared enumerator. The view refers to a
// string literal and stays valid for the whole program.
std::string_view task_status_text(TaskStatus s) noexcept { return kTaskStatus[static_cast<std::size_t>(s)]; }
std::optional<TaskStatus> task_status_from_text(std::string_view text) noexcept {
  return from_text<TaskStatus>(kTaskStatus, text);
}
std::string_view goal_status_text(GoalStatus s) noexcept { return kGoalStatus[static_cast<std::size_t>(s)]; }
std::optional<GoalStatus> goal_status_from_text(std::string_view text) noexcept {
  return from_text<GoalStatus>(kGoalStatus, text);
}
std::string_view verified_kind_atom_kind(VerifiedKind k) noexcept {
  return kVerifiedKinds[static_cast<std::size_t>(k)];
}

std::expected<TaskStatus, std::string> parse_task_status(std::string_view text) {
  std::string folded = sql::ascii_lowercase(text);
  // Accepts the spelling without an underscore, so "InProgress" works here. Stored payloads get no
  // such leniency, because decode_task calls task_status_from_text directly.
  if (folded == "inprogress") return TaskStatus::InProgress;
  if (std::optional<TaskStatus> s = task_status_from_text(folded)) return *s;
  return std::unexpected(fmt::format("unknown task status '{}' (pending|in_progress|done|failed)", folded));
}

std::expected<GoalStatus, std::string> parse_goal_status(std::string_view text) {
  std::string folded = sql::ascii_lowercase(text);
  if (std::optional<GoalStatus> s = goal_status_from_text(folded)) return *s;
  return std::unexpected(fmt::format("unknown goal status '{}' (active|achieved|abandoned)", folded));
}

// Callers use the short names, not the stored atom kinds: "Lemma" is accepted, while
// "verified_lemma" is refused.
std::expected<VerifiedKind, std::string> parse_verified_kind(std::string_view text) {
  std::string folded = sql::ascii_lowercase(text);
  if (folded == "construction") return VerifiedKind::Construction;
  if (folded == "lemma") return VerifiedKind::Lemma;
  return std::unexpected(fmt::format("unknown verified kind '{}' (construction|lemma)", folded));
}

RecordAtom goal_atom(const Goal& g) {
  JsonValue payload = llm::json_obj({{"prompt", llm::json_str(g.prompt)},
                                     {"acceptance_criteria", string_array(g.acceptance_criteria)},
                                     {"constraints", string_array(g.constraints)},
                                     {"target", optional_string(g.target)}});
  // The prompt is both the atom's text and a payload member, and decode_goal needs only the
  // payload. The atom is immutable, so a goal's status lives in a separate goal_status atom.
  return atom("goal", g.prompt, std::move(payload), 0.0f, 1.0f, true);
}

// Member names and the status text must stay in step with decode_task, which rejects a payload
// lacking a description or a known status.
JsonValue task_payload(const Task& t) {
  return llm::json_obj({{"description", llm::json_str(t.description)},
                        {"status", llm::json_str(task_status_text(t.status))},
                        {"attempts", json_u64(t.attempts)},
                        {"last_error", optional_string(t.last_error)}});
}

RecordAtom task_atom(const Task& t) { return atom("task", t.description, task_payload(t), 0.0f, 1.0f, false); }

RecordAtom hypothesis_atom(const Hypothesis& h) {
  JsonValue payload =
      llm::json_obj({{"summary", llm::json_str(h.summary)}, {"confidence", llm::float32_json(h.confidence)}});
  // The confidence also serves as the importance. It is passed on as given, with no clamping here.
  return atom("hypothesis", h.summary, std::move(payload), h.confidence, h.confidence, false);
}

RecordAtom evidence_atom(const Evidence& e) {
  JsonValue payload = llm::json_obj({{"source", llm::json_str(e.source)}, {"content", llm::json_str(e.content)}});
  return atom("evidence", e.content, std::move(payload), 0.0f, 1.0f, false);
}

RecordAtom reflection_atom(const Reflection& r) {
  JsonValue payload =
      llm::json_obj({{"insight", llm::json_str(r.insight)}, {"confidence", llm::float32_json(r.confidence)}});
  return atom("reflection", r.insight, std::move(payload), r.confidence, r.confidence, false);
}

RecordAtom candidate_atom(std::string artifact, double score) {
  // The artifact is kept only as the atom's text; the payload carries nothing but the score.
  return atom("candidate", std::move(artifact), llm::json_obj({{"score", json_f64(score)}}),
              score_importance(score), 1.0f, false);
}

RecordAtom verified_atom(VerifiedKind kind, std::string candidate_text, AtomId candidate, std::string checker_id,
                         std::string checker_version, double score, std::uint64_t checked_at_micros) {
  JsonValue payload = llm::json_obj({{"score", json_f64(score)},
                                     {"checker_id", llm::json_str(checker_id)},
                                     {"checker_version", llm::json_str(checker_version)},
                                     {"checked_at_micros", json_u64(checked_at_micros)},
                                     {"candidate", json_i64(candidate)}});
  // The construction or lemma distinction is held in the atom's kind alone, not in the payload.
  // Unlike the candidate it refers to, this atom is immutable.
  return atom(verified_kind_atom_kind(kind), std::move(candidate_text), std::move(payload), score_importance(score),
              1.0f, true);
}

JsonValue goal_status_payload(AtomId goal, GoalStatus status, std::uint64_t timestamp_micros) {
  return llm::json_obj({{"goal_ref", json_i64(goal)},
                        {"status", llm::json_str(goal_status_text(status))},
                        {"timestamp_micros", json_u64(timestamp_micros)}});
}

RecordAtom goal_status_atom(AtomId goal, GoalStatus status, std::uint64_t timestamp_micros) {
  return atom("goal_status", std::string(goal_status_text(status)), goal_status_payload(goal, status, timestamp_micros),
              0.0f, 1.0f, false);
}

RecordAtom self_model_atom(const SelfModel& m) {
  JsonValue payload = llm::json_obj(
      {{"identity", llm::json_str(m.identity)}, {"goal_ref", m.goal_ref ? json_i64(*m.goal_ref) : JsonValue::null()}});
  return atom("self_model", m.identity, std::move(payload), 0.0f, 1.0f, true);
}

// With versions 3, 7, 9 and superseded 3, 7 the head is 9. With only 3 superseded, both 7 and 9
// remain and the chain is reported corrupt.
GraphResult<std::optional<AtomId>> self_model_chain_head(std::span<const AtomId> versions,
                                                         std::span<const AtomId> superseded) {
  // Checked before looking for a head, since in a cut-off list the apparent head may be superseded
  // by a version that was not read.
  if (versions.size() > kSelfModelReadLimit)
    return graph_fail(BeliefGraphError::graph_too_large("self_model", kSelfModelReadLimit));
  if (versions.empty()) return std::nullopt;
  // As a set, the superseded ids may come in any order, repeat, or name atoms outside versions.
  std::unordered_set<AtomId> hidden(superseded.begin(), superseded.end());
  std::optional<AtomId> head;
  for (AtomId v : versions) {
    if (hidden.contains(v)) continue;
    if (head) return graph_fail(BeliefGraphError::self_model_chain_corrupt());
    head = v;
  }
  // Versions exist but all are superseded. Returning none here would look the same as a region
  // that has no self-model yet.
  if (!head) return graph_fail(BeliefGraphError::self_model_chain_corrupt());
  return head;
}

GraphResult<Goal> decode_goal(const JsonValue& payload) {
  // Only the prompt is required. Lists that are absent come back empty and an absent target comes
  // back as none.
  GraphResult<std::string> prompt = required_string(payload, "goal", "prompt");
  if (!prompt) return std::unexpected(std::move(prompt).error());
  return Goal{std::move(*prompt), string_elements(payload, "acceptance_criteria"),
              string_elements(payload, "constraints"), string_or_none(payload, "target")};
}

GraphResult<Task> decode_task(const JsonValue& payload) {
  GraphResult<std::string> description = required_string(payload, "task", "description");
  if (!description) return std::unexpected(std::move(description).error());
  GraphResult<std::string> status = required_string(payload, "task", "status");
  if (!status) return std::unexpected(std::move(status).error());
  std::optional<TaskStatus> parsed = task_status_from_text(*status);
  if (!parsed) return malformed("task", fmt::format("unknown status '{}'", *status));
  // Cut to the low 32 bits, as the count is stored unsigned and read as such.
  std::uint64_t attempts = json_unsigned(json_member(payload, "attempts")).value_or(0);
  // A stored count of 4294967297, which is 2^32 + 1, becomes 1. A count that cannot be read was
  // already taken as 0.
  return Task{std::move(*description), *parsed, static_cast<std::uint32_t>(attempts),
              string_or_none(payload, "last_error")};
}

GraphResult<GoalStatus> decode_goal_status(const JsonValue& payload) {
  // The reference is checked but not returned, so a status that names no goal is malformed even
  // when its status text is valid.
  if (!json_signed(json_member(payload, "goal_ref"))) return malformed("goal_status", "missing integer 'goal_ref'");
  GraphResult<std::string> status = required_string(payload, "goal_status", "status");
  if (!status) return std::unexpected(std::move(status).error());
  std::optional<GoalStatus> parsed = goal_status_from_text(*status);
  if (!parsed) return malformed("goal_status", fmt::format("unknown status '{}'", *status));
  return *parsed;
}

GraphResult<SelfModel> decode_self_model(const JsonValue& payload) {
  GraphResult<std::string> identity = required_string(payload, "self_model", "identity");
  if (!identity) return std::unexpected(std::move(identity).error());
  // Here goal_ref is optional: one that does not read as an integer gives none, not an error as in
  // decode_goal_status.
  return SelfModel{std::move(*identity), json_signed(json_member(payload, "goal_ref"))};
}

void note_task_failure(Task& task, std::string error) {
  task.status = TaskStatus::Failed;
  // At 4294967295 another increment would wrap to 0 and make the task look untried.
  if (task.attempts != UINT32_MAX) ++task.attempts;
  task.last_error = std::move(error);
}

double payload_score(const JsonValue& payload) noexcept {
  return json_finite(json_member(payload, "score")).value_or(0.0);
}

void rank_top_scored(std::vector<ScoredAtom>& entries, std::uint64_t k) {
  // Highest score first, ties in input order: the first k of a stable sort,
  // chosen on (score key, position) pairs so the texts move once.
  struct Ranked {
    // Comparing integer keys keeps the order strict even for NaN scores, where comparing doubles
    // directly would break what the sort requires.
    std::int64_t key;
    std::size_t at;
  };
  std::vector<Ranked> order(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) order[i] = {sql::float_total_order_key(entries[i].score), i};
  // Positions differ, so no two elements tie, which gives a stable result from a sort that is not
  // stable. Scores 2.0, 5.0, 2.0 with k = 2 keep positions 1 and 0.
  auto before = [](const Ranked& a, const Ranked& b) { return a.key != b.key ? a.key > b.key : a.at < b.at; };
  // The minimum is taken in 64 bits before narrowing, so a huge k keeps the whole list; k = 0
  // empties it.
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(k, entries.size()));
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(), before);
  std::vector<ScoredAtom> out;
  out.reserve(keep);
  // Each position occurs once in order, so no entry is moved from twice.
  for (std::size_t i = 0; i < keep; ++i) out.push_back(std::move(entries[order[i].at]));
  entries = std::move(out);
}

GraphResult<std::vector<TaskEntry>> ready_tasks(std::span<const TaskEntry> tasks, const DependencyLister& deps) {
  std::unordered_map<AtomId, TaskStatus> status;
  status.reserve(tasks.size());
  // Filled for the whole list before any task is judged, because a dependency may appear later in
  // the list than the task that needs it. If an id repeats, emplace keeps the first status.
  for (const TaskEntry& t : tasks) status.emplace(t.id, t.task.status);
  std::vector<TaskEntry> ready;
  for (const TaskEntry& t : tasks) {
    if (t.task.status != TaskStatus::Pending) continue;
    GraphResult<std::vector<AtomId>> d = deps(t.id);
    if (!d) return std::unexpected(std::move(d).error());
    // A task with no dependencies passes, as all_of is true for an empty range. A failed
    // dependency blocks just as a pending one does.
    bool unblocked = std::all_of(d->begin(), d->end(), [&](AtomId dep) {
      auto it = status.find(dep);
      return it != status.end() && it->second == TaskStatus::Done;
    });
    if (unblocked) ready.push_back(t);
  }
  return ready;
}

}  // namespace quorvel::ai
