#pragma once
// The memory tools: mem_recall answers a query with ranked atoms of one
// region (optionally with their derived_from sources and integrity
// verdicts), mem_remember stores one atom. The argument readers, the
// provenance grouping and the answer rendering are plain functions; the
// tools run them around their engine calls.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/graph_records.h"
#include "ai/tool.h"
#include "mem/core/new_atom.h"
#include "mem/core/recall_types.h"
#include "sql/json/json_value.h"

namespace quorvel::mem {
class MemoryEngine;
struct AtomAttestation;
}  // namespace quorvel::mem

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

// One recalled atom as the answer shows it: the hit's fields without its
// confidence and expiry, plus "derived_from" and "attestation" when given.
sql::JsonValue recalled_atom_json(mem::AtomHit hit, const std::vector<AtomId>* derived_from,
                                  const mem::AtomAttestation* attestation);

// The narrative recall of the agent with what the arguments ask for.
mem::RecallQuery mem_recall_query(MemRecallArgs args);
mem::NewAtom mem_remember_atom(MemRememberArgs args);

// Both tools hold a shared reference to the engine and the region name as
// given; the region is looked up only when a call reaches the engine.
class MemRecallTool final : public AgentTool {
 public:
  MemRecallTool(std::shared_ptr<mem::MemoryEngine> engine, std::string region)
      : engine_(std::move(engine)), region_(std::move(region)) {}
  llm::ToolSpec spec() const override { return mem_recall_spec(); }
  ToolPermissions permissions() const override { return no_tool_permissions(); }
  ToolResult<std::string> call(const sql::JsonValue& args) override;

 private:
  std::shared_ptr<mem::MemoryEngine> engine_;
  std::string region_;
};

class MemRememberTool final : public AgentTool {
 public:
  MemRememberTool(std::shared_ptr<mem::MemoryEngine> engine, std::string region)
      : engine_(std::move(engine)), region_(std::move(region)) {}
  llm::ToolSpec spec() const override { return mem_remember_spec(); }
  ToolPermissions permissions() const override { return no_tool_permissions(); }
  ToolResult<std::string> call(const sql::JsonValue& args) override;

 private:
  std::shared_ptr<mem::MemoryEngine> engine_;
  std::string region_;
};

}  // namespace quorvel::ai
