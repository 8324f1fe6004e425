#pragma once
// The memory tools' argument readers, specs and answer pieces: what
// mem_recall and mem_remember make of the model's arguments before anything
// reaches the memory engine, the provenance grouping with its edge limit,
// and the JSON of one recalled atom. The tools' engine calls (recall,
// edges_touching, verify, remember) sit on top of these.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/graph_records.h"
#include "ai/tool.h"
#include "sql/json/json_value.h"

namespace quorvel::ai {

// The work limit of a recall's graph expansion asked for by the agent.
inline constexpr std::uint64_t kRecallGraphWorkLimit = 10'000;
// At most this many derived_from edges in one answer; one more is asked for
// so that an oversized answer is seen without reading every edge.
inline constexpr std::uint64_t kProvenanceEdgeLimit = 10'000;

llm::ToolSpec mem_recall_spec();
llm::ToolSpec mem_remember_spec();

struct MemRecallArgs {
  std::string query;
  std::uint64_t k = 5;
  // Replaces the narrative kinds when not empty.
  std::vector<std::string> kinds;
  std::optional<sql::JsonValue> payload_filter;
  std::uint64_t graph_depth = 0;
  // Edge kind names, each one of the eight; read only with a depth above 0.
  std::vector<std::string> graph_edge_kinds;
  bool provenance = false;
  bool attest = false;
};

ToolResult<MemRecallArgs> read_mem_recall_args(const sql::JsonValue& args);

struct MemRememberArgs {
  std::string text;
  std::string kind = "fact";
  sql::JsonValue payload;
  float importance = 0.0f;
  float confidence = 1.0f;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> expires_at;
  bool immutable = false;
};

// Refuses the kinds the agent's own readers trust (goals, tasks, statuses,
// candidates, verified artifacts, audit, self-model, traces, prompts): a
// model must not plant or forge them.
ToolResult<MemRememberArgs> read_mem_remember_args(const sql::JsonValue& args);
bool is_reserved_atom_kind(std::string_view kind) noexcept;

// The derived_from destinations of each hit, in hit order, from the edges
// (source, destination) as the engine lists them (at most one more than the
// limit). More than the limit fails the call.
ToolResult<std::vector<std::vector<AtomId>>> group_provenance(std::span<const AtomId> hits,
                                                              std::vector<std::pair<AtomId, AtomId>> edges);

// One recalled atom as the answer shows it (the fields of the engine's hit).
struct RecalledAtom {
  AtomId id = 0;
  std::string kind;
  std::string text;
  float importance = 0.0f;
  std::optional<float> relevance;
  std::optional<float> distance;
  std::optional<std::uint64_t> graph_depth;
  std::int64_t created_at = 0;
  bool immutable = false;
  sql::JsonValue payload;
};

struct AtomAttestationView {
  AtomId atom_id = 0;
  std::string verdict;  // "authentic", "tampered", "key_erased", "missing", "plaintext_unattested"
  bool aad_bound = false;
  std::optional<std::uint32_t> key_slot;
  std::optional<std::uint64_t> key_gen;
};

sql::JsonValue recalled_atom_json(RecalledAtom hit, const std::vector<AtomId>* derived_from,
                                  const AtomAttestationView* attestation);

}  // namespace quorvel::ai
