#pragma once
// The belief graph's records and the atoms they are stored as: kind, text,
// payload, importance, confidence and immutability of each record, the
// readers of stored payloads, and the rankings the graph's queries apply to
// what they read.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/errors.h"
#include "sql/json/json_value.h"

namespace quorvel::ai {

// The memory engine's atom ids: positive 64-bit integers.
using AtomId = std::int64_t;

// Read limits of the graph's queries: a kind read with one more than its
// limit tells that it holds too many atoms.
inline constexpr std::uint64_t kTaskReadLimit = 10'000;
inline constexpr std::uint64_t kAuditReadLimit = 1'000'000;
inline constexpr std::uint64_t kTraceReadLimit = 1'000'000;
inline constexpr std::uint64_t kSelfModelReadLimit = 4'096;
inline constexpr std::uint64_t kTopScoredPerKind = 1'000'000;
inline constexpr std::uint64_t kEdgePageSize = 1'024;
// Ids named in one edge read of many atoms.
inline constexpr std::size_t kEdgeIdChunk = 256;

enum class TaskStatus : std::uint8_t { Pending, InProgress, Done, Failed };
enum class GoalStatus : std::uint8_t { Active, Achieved, Abandoned };
enum class VerifiedKind : std::uint8_t { Construction, Lemma };

// Stored texts: "pending", "in_progress", "done", "failed"; "active",
// "achieved", "abandoned". Stored texts are read back exactly.
std::string_view task_status_text(TaskStatus s) noexcept;
std::optional<TaskStatus> task_status_from_text(std::string_view text) noexcept;
std::string_view goal_status_text(GoalStatus s) noexcept;
std::optional<GoalStatus> goal_status_from_text(std::string_view text) noexcept;
// "verified_construction", "verified_lemma".
std::string_view verified_kind_atom_kind(VerifiedKind k) noexcept;

// Host-language text, ASCII letters folded to lower case; the error is the
// text of the ValueError the Python layer raises.
std::expected<TaskStatus, std::string> parse_task_status(std::string_view text);
std::expected<GoalStatus, std::string> parse_goal_status(std::string_view text);
std::expected<VerifiedKind, std::string> parse_verified_kind(std::string_view text);

struct Goal {
  std::string prompt;
  std::vector<std::string> acceptance_criteria;
  std::vector<std::string> constraints;
  std::optional<std::string> target;
  friend bool operator==(const Goal&, const Goal&) = default;
};

struct Task {
  std::string description;
  TaskStatus status = TaskStatus::Pending;
  std::uint32_t attempts = 0;
  std::optional<std::string> last_error;
  friend bool operator==(const Task&, const Task&) = default;
};

struct Hypothesis {
  std::string summary;
  float confidence = 1.0f;
};

struct Evidence {
  std::string source;
  std::string content;
};

struct Reflection {
  std::string insight;
  float confidence = 1.0f;
};

struct SelfModel {
  std::string identity;
  std::optional<AtomId> goal_ref;
  friend bool operator==(const SelfModel&, const SelfModel&) = default;
};

// What the graph hands the memory engine for one record; the engine embeds
// the text and stamps the creation time, and the atom never expires.
struct RecordAtom {
  std::string kind;
  std::string text;
  sql::JsonValue payload;
  float importance = 0.0f;
  float confidence = 1.0f;
  bool immutable = false;
};

RecordAtom goal_atom(const Goal& goal);
RecordAtom task_atom(const Task& task);
sql::JsonValue task_payload(const Task& task);
RecordAtom hypothesis_atom(const Hypothesis& h);
RecordAtom evidence_atom(const Evidence& e);
RecordAtom reflection_atom(const Reflection& r);
RecordAtom candidate_atom(std::string artifact, double score);
// `checked_at_micros` is the wall clock when written.
RecordAtom verified_atom(VerifiedKind kind, std::string candidate_text, AtomId candidate, std::string checker_id,
                         std::string checker_version, double score, std::uint64_t checked_at_micros);
// The payload also rewritten in place by later status changes; the atom's
// text stays the first status's.
sql::JsonValue goal_status_payload(AtomId goal, GoalStatus status, std::uint64_t timestamp_micros);
RecordAtom goal_status_atom(AtomId goal, GoalStatus status, std::uint64_t timestamp_micros);
RecordAtom self_model_atom(const SelfModel& self_model);

// The head of a self-model chain: among the "self_model" atoms read (lowest
// id first, at most one more than the read limit), the one no "supersedes"
// edge points at. None read: none. More than the limit: GraphTooLarge, as
// the chain could not be read whole. No head or several: SelfModelChainCorrupt.
GraphResult<std::optional<AtomId>> self_model_chain_head(std::span<const AtomId> versions,
                                                         std::span<const AtomId> superseded);

// Payload readers; the failures are MalformedPayload of the record's kind.
GraphResult<Goal> decode_goal(const sql::JsonValue& payload);
GraphResult<Task> decode_task(const sql::JsonValue& payload);
GraphResult<GoalStatus> decode_goal_status(const sql::JsonValue& payload);
GraphResult<SelfModel> decode_self_model(const sql::JsonValue& payload);

// A failure recorded on a task: status failed, one more attempt (saturating),
// the error as its last error.
void note_task_failure(Task& task, std::string error);

// The "score" member of a payload as a finite binary64; anything else is 0.0.
double payload_score(const sql::JsonValue& payload) noexcept;

struct ScoredAtom {
  AtomId id = 0;
  std::string text;
  double score = 0.0;
  friend bool operator==(const ScoredAtom&, const ScoredAtom&) = default;
};

// Highest score first by the IEEE total order (0.0 above -0.0), stable, cut
// to the first `k`.
void rank_top_scored(std::vector<ScoredAtom>& entries, std::uint64_t k);

struct TaskEntry {
  AtomId id = 0;
  Task task;
  friend bool operator==(const TaskEntry&, const TaskEntry&) = default;
};

// The destinations of a task's "depends_on" edges.
using DependencyLister = std::function<GraphResult<std::vector<AtomId>>(AtomId task)>;

// The pending tasks, in list order, every dependency of which is a task of the
// list that is done; a dependency that is not such a task blocks. Dependencies
// are listed only for pending tasks; the first listing error is returned.
GraphResult<std::vector<TaskEntry>> ready_tasks(std::span<const TaskEntry> tasks, const DependencyLister& deps);

}  // namespace quorvel::ai
