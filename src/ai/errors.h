#pragma once
// The two error enumerations of the agent runtime: `BeliefGraphError` (the
// belief graph and its records, chains and traces) and `AgentRunError` (a
// run), with their texts and the Python exception class of each variant.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ai/budget.h"
#include "llm/client.h"
#include "mem/core/error.h"

namespace quorvel::ai {

using mem::MemError;

// The Python exception class a variant is raised as. `FromMemory`: the class
// the memory layer gives the wrapped memory error.
enum class ErrorClass : std::uint8_t { FromMemory, Programming, Integrity, Operational, Agent, Llm };

class BeliefGraphError {
 public:
  enum class Kind : std::uint8_t {
    Mem,
    MalformedPayload,
    TaskNotFound,
    GraphTooLarge,
    SelfModelExists,
    NoSelfModel,
    SelfModelNotFound,
    GoalNotFound,
    GoalMutable,
    SelfModelMutable,
    SelfModelChainCorrupt,
    SelfModelSuperseded,
    EvictionRefused,
    NoTraces,
    CandidateNotFound,
  };

  static BeliefGraphError mem(MemError e) {
    BeliefGraphError g(Kind::Mem);
    g.mem_ = std::move(e);
    return g;
  }
  static BeliefGraphError malformed_payload(std::string kind, std::string detail) {
    BeliefGraphError g(Kind::MalformedPayload);
    g.record_kind_ = std::move(kind);
    g.detail_ = std::move(detail);
    return g;
  }
  static BeliefGraphError task_not_found(std::uint64_t id) { return with_number(Kind::TaskNotFound, id); }
  static BeliefGraphError graph_too_large(std::string kind, std::uint64_t limit) {
    BeliefGraphError g = with_number(Kind::GraphTooLarge, limit);
    g.record_kind_ = std::move(kind);
    return g;
  }
  static BeliefGraphError self_model_exists() { return BeliefGraphError(Kind::SelfModelExists); }
  static BeliefGraphError no_self_model() { return BeliefGraphError(Kind::NoSelfModel); }
  static BeliefGraphError self_model_not_found(std::uint64_t id) { return with_number(Kind::SelfModelNotFound, id); }
  static BeliefGraphError goal_not_found(std::uint64_t id) { return with_number(Kind::GoalNotFound, id); }
  static BeliefGraphError goal_mutable(std::uint64_t id) { return with_number(Kind::GoalMutable, id); }
  static BeliefGraphError self_model_mutable(std::uint64_t id) { return with_number(Kind::SelfModelMutable, id); }
  static BeliefGraphError self_model_chain_corrupt() { return BeliefGraphError(Kind::SelfModelChainCorrupt); }
  static BeliefGraphError self_model_superseded(std::uint64_t id) {
    return with_number(Kind::SelfModelSuperseded, id);
  }
  static BeliefGraphError eviction_refused() { return BeliefGraphError(Kind::EvictionRefused); }
  static BeliefGraphError no_traces() { return BeliefGraphError(Kind::NoTraces); }
  static BeliefGraphError candidate_not_found(std::uint64_t id) { return with_number(Kind::CandidateNotFound, id); }

  Kind kind() const noexcept { return kind_; }
  // Mem only.
  const MemError* mem_error() const noexcept { return mem_ ? &*mem_ : nullptr; }
  // The record kind of MalformedPayload and GraphTooLarge.
  const std::string& record_kind() const noexcept { return record_kind_; }
  const std::string& detail() const noexcept { return detail_; }
  // The atom id of the id variants; the limit of GraphTooLarge.
  std::uint64_t number() const noexcept { return number_; }

  std::string text() const;
  ErrorClass error_class() const noexcept;

  // Memory errors compare by variant and text.
  friend bool operator==(const BeliefGraphError& a, const BeliefGraphError& b);

 private:
  explicit BeliefGraphError(Kind k) : kind_(k) {}
  static BeliefGraphError with_number(Kind k, std::uint64_t n) {
    BeliefGraphError g(k);
    g.number_ = n;
    return g;
  }
  Kind kind_;
  std::optional<MemError> mem_;
  std::string record_kind_;
  std::string detail_;
  std::uint64_t number_ = 0;
};

template <class T>
using GraphResult = std::expected<T, BeliefGraphError>;
using GraphStatus = std::expected<void, BeliefGraphError>;

inline std::unexpected<BeliefGraphError> graph_fail(BeliefGraphError e) { return std::unexpected(std::move(e)); }

// The payload of a failed trace write: what is needed to recover the batch.
struct TracePersistFailure {
  BeliefGraphError storage_error;
  UsageRecord usage;
  std::uint64_t confirmed = 0;
  std::vector<RetainedLlmCall> retained;
};

class AgentRunError {
 public:
  enum class Kind : std::uint8_t { Graph, TracePersistFailed, Llm, Budget, Agent };

  // The conversions of the layers below.
  AgentRunError(BeliefGraphError e) : v_(std::in_place_index<0>, std::move(e)) {}  // NOLINT: implicit by design
  AgentRunError(MemError e) : AgentRunError(BeliefGraphError::mem(std::move(e))) {}  // NOLINT
  AgentRunError(llm::LlmClientError e) : v_(std::in_place_index<2>, std::move(e)) {}  // NOLINT
  AgentRunError(BudgetBreach b) : v_(std::in_place_index<3>, b) {}                     // NOLINT

  static AgentRunError trace_persist_failed(TracePersistFailure f) {
    return AgentRunError(Payload(std::in_place_index<1>, std::move(f)));
  }
  static AgentRunError agent(std::string text) {
    return AgentRunError(Payload(std::in_place_index<4>, std::move(text)));
  }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  const BeliefGraphError* graph() const noexcept { return std::get_if<0>(&v_); }
  const TracePersistFailure* trace_persist_failure() const noexcept { return std::get_if<1>(&v_); }
  const llm::LlmClientError* llm() const noexcept { return std::get_if<2>(&v_); }
  const BudgetBreach* budget() const noexcept { return std::get_if<3>(&v_); }
  // The text of Agent, without its "agent: " prefix.
  const std::string* agent_text() const noexcept { return std::get_if<4>(&v_); }

  std::string text() const;
  // Graph gives the class of its graph error.
  ErrorClass error_class() const noexcept;

 private:
  using Payload = std::variant<BeliefGraphError, TracePersistFailure, llm::LlmClientError, BudgetBreach, std::string>;
  explicit AgentRunError(Payload p) : v_(std::move(p)) {}
  Payload v_;
};

template <class T>
using RunResult = std::expected<T, AgentRunError>;
using RunStatus = std::expected<void, AgentRunError>;

// The error side of an agent run's result.
template <class E>
std::unexpected<AgentRunError> run_fail(E e) {
  return std::unexpected(AgentRunError(std::move(e)));
}

}  // namespace quorvel::ai
