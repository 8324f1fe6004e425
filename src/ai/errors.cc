/*
 * Turns the agent runtime's errors into message text and into the class a Python caller sees.
 * AgentRunError passes both questions down when it wraps a graph error, and the text question also
 * for client and budget errors. A graph error's fields are shared between its kinds, so the kind
 * decides which of them mean something.
 */
#include "ai/errors.h"

#include "fmt/format.h"

namespace quorvel::ai {

// Each case reads only the fields its factory filled. With limit 1000 and record kind "goal",
// GraphTooLarge gives "belief graph exceeds 1000 goal atoms".
std::string BeliefGraphError::text() const {
  switch (kind_) {
    case Kind::Mem: return mem_ ? mem_->text() : std::string();
    case Kind::MalformedPayload: return fmt::format("malformed {} payload: {}", record_kind_, detail_);
    case Kind::TaskNotFound: return fmt::format("task {} not found", number_);
    case Kind::GraphTooLarge: return fmt::format("belief graph exceeds {} {} atoms", number_, record_kind_);
    case Kind::SelfModelExists: return "a self-model already exists; it is write-once (use supersede_self_model)";
    case Kind::NoSelfModel: return "no self-model exists to supersede; call set_self_model first";
    case Kind::SelfModelNotFound: return fmt::format("self-model {} not found", number_);
    case Kind::GoalNotFound: return fmt::format("goal {} not found", number_);
    case Kind::GoalMutable:
      return fmt::format("goal {} is mutable; co-instantiation anchors must be immutable", number_);
    case Kind::SelfModelMutable:
      return fmt::format("self-model {} is mutable; co-instantiation anchors must be immutable", number_);
    case Kind::SelfModelChainCorrupt: return "self-model version chain is not single-headed (corruption)";
    case Kind::SelfModelSuperseded: return fmt::format("self-model {} is already superseded; cannot branch", number_);
    case Kind::EvictionRefused:
      return "eviction refused: PurgeRegion would destroy the audit/self-model chain (pass force=true)";
    case Kind::NoTraces: return "no llm_trace atoms recorded to replay";
    case Kind::CandidateNotFound: return fmt::format("candidate atom {} not found", number_);
  }
  return {};
}

bool operator==(const BeliefGraphError& a, const BeliefGraphError& b) {
  if (a.kind_ != b.kind_ || a.record_kind_ != b.record_kind_ || a.detail_ != b.detail_ || a.number_ != b.number_)
    return false;
  // Past this test both sides hold a memory error or neither does, so checking one is enough
  // before dereferencing both.
  if (a.mem_.has_value() != b.mem_.has_value()) return false;
  return !a.mem_ || (a.mem_->variant_index() == b.mem_->variant_index() && a.mem_->text() == b.mem_->text());
}

ErrorClass BeliefGraphError::error_class() const noexcept {
  switch (kind_) {
    case Kind::Mem: return ErrorClass::FromMemory;
    case Kind::GraphTooLarge: return ErrorClass::Operational;
    case Kind::SelfModelChainCorrupt: return ErrorClass::Integrity;
    // A kind added without its own case is classed as Programming.
    default: return ErrorClass::Programming;
  }
}

// kind() is the variant's index cast to the enum, so the order of Kind, the alternatives of
// Payload and the indices used here must agree.
std::string AgentRunError::text() const {
  switch (kind()) {
    case Kind::Graph: return std::get<0>(v_).text();
    case Kind::TracePersistFailed: {
      const TracePersistFailure& f = std::get<1>(v_);
      // Shows counts only, such as "(3 confirmed; 2 retained)"; the storage error's text has to be
      // read through trace_persist_failure().
      return fmt::format("failed to persist LLM traces ({} confirmed; {} retained)", f.confirmed, f.retained.size());
    }
    case Kind::Llm: return std::get<2>(v_).text();
    case Kind::Budget: return std::get<3>(v_).text();
    case Kind::Agent: return "agent: " + std::get<4>(v_);
  }
  return {};
}

ErrorClass AgentRunError::error_class() const noexcept {
  switch (kind()) {
    case Kind::Graph: return std::get<0>(v_).error_class();
    case Kind::Llm: return ErrorClass::Llm;
    // Covers TracePersistFailed and Budget too: a trace failure does not take the class of the
    // storage error it carries.
    default: return ErrorClass::Agent;
  }
}

}  // namespace quorvel::ai
