/*
 * Runs a search in rounds: ask the operator for candidate artifacts, score them with the checker,
 * store the accepted ones, send rejected ones back for repair, then cross-check and mint at the
 * end of the round. DiscoveryRun holds the state of one search; its usage record, cell bests and
 * report carry over between rounds. Budget gates stand before a round, before each scoring and
 * after each operator call, and a breach becomes the termination named in the report, while other
 * failures end the run as an error. Agent::run_discovery checks the setup first, because
 * DiscoveryRun dereferences the verifier and operator without a test.
 */
#include "ai/discovery.h"

#include <cmath>
#include <cstdio>
#include <deque>
#include <unordered_map>

#include <fmt/format.h>

#include "ai/json_fields.h"
#include "ai/trace.h"
#include "llm/json_read.h"
#include "sql/json/json.h"

namespace quorvel::ai {

namespace {

using sql::JsonValue;

constexpr std::size_t kReplyHeadScalars = 200;

void progress_line(const std::string& line) {
  std::string out = "[discovery] " + line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// The first `n` Unicode scalar values of a text shown as UTF-8.
std::string scalar_head(std::string_view bytes, std::size_t n) {
  // Bytes of the form 10xxxxxx continue a character and are not counted. For n = 2 and "aéb", the
  // third character starts at byte 3, so the first three bytes, "aé", are returned.
  std::string text = display_text(bytes);
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen++ == n) return text.substr(0, i);
  }
  return text;
}

// An accepted candidate waiting for the end of its round. It is already stored in the graph as
// candidate_atom, which the mint refers back to.
struct PendingMint {
  std::string text;
  std::string cell;
  AtomId candidate_atom = 0;
  double score = 0.0;
  bool terminal = false;
};

// A repaired artifact gets one repair fewer than the one it came from. With max_repairs 2, a
// proposed candidate has 2, its repairs have 1 and theirs 0; a candidate rejected at 0 is dropped,
// so chains of repairs end.
struct QueuedCandidate {
  sql::JsonValue artifact;
  std::uint32_t repairs_left = 0;
};

// What the barren-round message needs from the last model reply, copied out before the call list
// is moved away to be traced.
struct LastReply {
  std::string head;
  llm::FinishReason finish = llm::FinishReason::Stop;
  std::size_t tool_calls = 0;
};

class DiscoveryRun {
 public:
  // The agent's verifier and operator must be non-null, and agent and goal are kept by reference,
  // so both must outlive the run.
  DiscoveryRun(Agent& agent, const DiscoveryGoal& goal, Attestation attestation, PromptProvenance system)
      : agent_(agent),
        goal_(goal),
        attestation_(std::move(attestation)),
        system_(std::move(system)),
        verifier_ptr_(agent.config.verifier),
        op_ptr_(agent.config.proposal_operator),
        verifier_(*verifier_ptr_),
        op_(*op_ptr_) {
    // Scoring proposes nothing: the gate before each candidate leaves the
    // proposals cap to the gate at the start of a round.
    scoring_budget_ = agent.budget;
    scoring_budget_.max_proposals = std::numeric_limits<std::uint32_t>::max();
  }

  // Good for one call only, since finish moves the report out of the object.
  RunResult<DiscoveryReport> run() {
    for (;;) {
      auto ended = round();
      if (!ended) return std::unexpected(std::move(ended).error());
      if (*ended) return finish(**ended);
    }
  }

 private:
  using RoundEnd = RunResult<std::optional<Termination>>;

  // Gives a termination when the run is over, none to go on with another round, and an error when
  // the run failed. On the path that goes on, mint_pending has emptied the batch, so a round
  // starts with no pending mints.
  RoundEnd round() {
    refresh_wall_secs(usage_, started_);
    if (BudgetStatus gate = check_run_budget(usage_, agent_.budget); !gate)
      return Termination::from_breach(gate.error());

    const std::string kinds[] = {"verified_construction", "verified_lemma", "candidate"};
    auto top = agent_.graph.top_scored(kinds, goal_.archive_width);
    if (!top) return run_fail(std::move(top).error());
    std::vector<Elite> elites;
    elites.reserve(top->size());
    for (ScoredAtom& a : *top) {
      auto artifact = sql::parse_json_text(a.text);
      // A stored text that does not parse still yields an elite, with a null artifact, so its atom
      // id and score are kept.
      elites.push_back(Elite{artifact ? std::move(*artifact) : JsonValue::null(), static_cast<std::uint64_t>(a.id),
                             a.score});
    }

    // Counted before the operator runs, so the usage copy handed to the Completer includes this
    // proposal.
    const std::uint32_t round_no = ++usage_.proposals;
    const ProposalContext context{goal_.goal, elites, system_};
    auto calls = std::make_shared<LlmCallList>();
    ProposeResult<std::vector<Candidate>> proposed = [&] {
      // The Completer counts on its own copy of the usage. The run's usage_ learns of these calls
      // only when persist_and_gate adds them from the shared list, so they are counted once.
      Completer completer(agent_.budget, usage_, started_, agent_.llm, calls);
      return op_.propose(context, completer);
    }();

    std::optional<LastReply> last;
    if (!calls->empty() && calls->back().outcome) {
      const llm::CompletionResponse& r = *calls->back().outcome;
      last = LastReply{scalar_head(r.content, kReplyHeadScalars), r.finish_reason, r.tool_calls.size()};
    }
    // This comes before the operator's own result is examined. The calls of a failed proposal are
    // therefore still traced, and a budget breach ends the run as a termination instead of as a
    // proposer error.
    if (auto gate = persist_and_gate(std::move(*calls)); !gate) return std::unexpected(std::move(gate).error());
    else if (*gate) return **gate;

    std::vector<Candidate> candidates;
    std::optional<std::string> transient;
    if (proposed) {
      candidates = std::move(*proposed);
    } else {
      const llm::LlmClientError* client = proposed.error().llm();
      if (client == nullptr || !is_transient_llm_error(*client))
        return run_fail(AgentRunError::agent(fmt::format("proposer: {}", proposed.error().text())));
      transient = client->text();
    }

    if (candidates.empty()) {
      if (transient)
        progress_line(fmt::format("round {}: proposer LLM unreachable (transient: {}); idle round, continuing",
                                  round_no, *transient));
      else if (last)
        progress_line(fmt::format("barren round {}: 0 candidates (finish={}, tool_calls={}, text head: {})", round_no,
                                  finish_reason_trace_name(last->finish), last->tool_calls, quoted(last->head)));
      else
        progress_line(fmt::format("barren round {}: operator yielded 0 candidates without an LLM reply", round_no));
      // A barren round goes on to the idle count below, so repeated outages also end the run once
      // max_idle_rounds is reached.
      ++report_.barren_rounds;
    }

    std::deque<QueuedCandidate> queue;
    for (Candidate& c : candidates) queue.push_back(QueuedCandidate{std::move(c.artifact), agent_.config.max_repairs});
    bool progress = false;
    std::optional<Termination> remembered;

    while (!queue.empty()) {
      QueuedCandidate candidate = std::move(queue.front());
      queue.pop_front();

      refresh_wall_secs(usage_, started_);
      // On a breach, the mints gathered so far still get their cross-check; the rest of the queue
      // is dropped.
      if (BudgetStatus gate = check_run_budget(usage_, scoring_budget_); !gate) {
        if (auto minted = mint_pending(); !minted) return std::unexpected(std::move(minted).error());
        return Termination::from_breach(gate.error());
      }

      ++usage_.checker_calls;
      // This one rendering is scored, stored and later cross-checked, so all three steps work on
      // the same text.
      std::string text = sql::render_json_text(candidate.artifact);
      auto scored = verifier_.score(CheckInput{CheckKind::Rank, goal_.goal, {}, {{"candidate", text}}});
      if (!scored) return run_fail(AgentRunError::agent(fmt::format("verifier: {}", scored.error().text())));
      const CheckScore& s = *scored;

      // Valid and accepted are separate tests. A score of 3 that is not satisfied counts as valid
      // and still goes to repair; a satisfied score of -2 is accepted and stored, yet is not
      // counted as valid.
      if (std::isfinite(s.score) && s.score > 0.0) {
        ++report_.valid_candidates;
        if (s.score > report_.best_valid_score) report_.best_valid_score = s.score;
      } else if (!report_.sample_reject_reason) {
        report_.sample_reject_reason = s.reason;
      }

      if (std::isfinite(s.score) && s.satisfied) {
        auto atom = agent_.graph.add_candidate(text, s.score);
        if (!atom) return run_fail(std::move(atom).error());
        if (s.score > report_.best_score) {
          report_.best_score = s.score;
          report_.best_artifact = candidate.artifact;
          progress = true;
        }
        // A first filter only: cells_ changes during minting, so several candidates for one cell
        // can wait together, and mint_pending tests each again.
        if (s.score > cell_best(s.cell))
          pending_.push_back(PendingMint{std::move(text), s.cell, *atom, s.score, s.terminal});
        continue;
      }

      if (candidate.repairs_left == 0) continue;
      auto repair_calls = std::make_shared<LlmCallList>();
      ProposeResult<std::vector<Candidate>> repaired = [&] {
        Completer completer(agent_.budget, usage_, started_, agent_.llm, repair_calls);
        return op_.repair(context, RejectedCandidate{s.reason, candidate.artifact}, completer);
      }();
      auto gate = persist_and_gate(std::move(*repair_calls));
      if (!gate) return std::unexpected(std::move(gate).error());
      // Leaving the loop gives up the rest of the queue and this repair's result, but the pending
      // mints below are still handled before the remembered termination is returned.
      if (*gate) {
        remembered = **gate;
        break;
      }
      if (repaired) {
        for (Candidate& c : *repaired)
          queue.push_back(QueuedCandidate{std::move(c.artifact), candidate.repairs_left - 1});
        continue;
      }
      // A transient failure costs only this candidate, and the loop moves on to the next one.
      const llm::LlmClientError* client = repaired.error().llm();
      if (client == nullptr || !is_transient_llm_error(*client))
        return run_fail(AgentRunError::agent(fmt::format("repair: {}", repaired.error().text())));
    }

    refresh_wall_secs(usage_, started_);
    auto terminal = mint_pending();
    if (!terminal) return std::unexpected(std::move(terminal).error());
    // The budget termination takes precedence over a terminal mint made in the same round.
    if (remembered) return *remembered;
    if (*terminal) return Termination::success();

    // Progress means a new best score, not a mint. With max_idle_rounds 5, five rounds in a row
    // without one end the run. best_score is finite only if some candidate was accepted, which
    // decides between success and incomplete.
    idle_ = progress ? 0 : idle_ + 1;
    progress_line(fmt::format("round {}: valid {}, minted {}, best {:.3f}, idle {}/{}", round_no,
                              report_.valid_candidates, report_.minted.size(), report_.best_score, idle_,
                              goal_.max_idle_rounds));
    if (!progress && idle_ >= goal_.max_idle_rounds)
      return std::isfinite(report_.best_score) ? Termination::success() : Termination::incomplete();
    return std::optional<Termination>();
  }

  // Writes a call list's traces (adding their usage), then applies the call
  // gate: its termination when it fires.
  RoundEnd persist_and_gate(LlmCallList calls) {
    RunAccounting accounting{usage_, started_, agent_.graph.trace_writer()};
    if (RunStatus written = persist_llm_traces(accounting, std::move(calls), system_); !written)
      return std::unexpected(std::move(written).error());
    refresh_wall_secs(usage_, started_);
    if (BudgetStatus gate = check_call_budget(usage_, agent_.budget); !gate)
      return Termination::from_breach(gate.error());
    return std::optional<Termination>();
  }

  double cell_best(const std::string& cell) const {
    auto it = cells_.find(cell);
    return it != cells_.end() ? it->second : goal_.baseline_score;
  }

  // The round's mint batch: one cross-check call for all pending mints, then
  // each mint in order against its cell's best as minting moves it.
  RunResult<bool> mint_pending() {
    if (pending_.empty()) return false;
    std::vector<PendingMint> batch = std::move(pending_);
    // A moved-from vector has unspecified contents, so clearing it makes sure the next round
    // starts empty.
    pending_.clear();
    std::vector<CheckInput> inputs;
    inputs.reserve(batch.size());
    for (const PendingMint& m : batch)
      inputs.push_back(CheckInput{CheckKind::Rank, goal_.goal, {}, {{"candidate", m.text}}});
    auto verdicts = verifier_.cross_check_all(inputs);
    if (!verdicts) return run_fail(AgentRunError::agent(fmt::format("cross-check: {}", verdicts.error().text())));
    // Verdicts are matched to mints by index alone, so a list of another length cannot be used.
    if (verdicts->size() != batch.size())
      return run_fail(AgentRunError::agent("cross-check batch verdict count mismatch"));

    bool terminal = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const PendingMint& m = batch[i];
      // With baseline 0, scores 5 then 3 in one cell mint only the 5, as 3 no longer beats the
      // cell; in the order 3 then 5, both are minted. Once max_mints is reached, the rest are
      // skipped without counting as failures.
      if (!(m.score > cell_best(m.cell)) || report_.minted.size() >= goal_.max_mints) continue;
      if (!(*verdicts)[i]) {
        ++report_.cross_check_failures;
        continue;
      }
      // Raised only after a passed cross-check, so a candidate that failed does not block a lower
      // one in the same cell.
      cells_[m.cell] = m.score;
      auto atom = agent_.graph.add_verified_artifact(m.candidate_atom, goal_.kind, attestation_.checker_id,
                                                     attestation_.checker_version, m.score);
      if (!atom) return run_fail(std::move(atom).error());
      report_.minted.push_back(*atom);
      progress_line(fmt::format("minted {} (score {:.3f}): {}", *atom, m.score, mint_display_text(m.text)));
      if (m.terminal) terminal = true;
      if (!verified_ || m.score > verified_->first) verified_.emplace(m.score, *atom);
    }
    return terminal;
  }

  // Only for the progress line: shows the artifact's statement field when it is a string, and
  // otherwise the whole text.
  static std::string mint_display_text(const std::string& text) {
    auto parsed = sql::parse_json_text(text);
    if (parsed)
      if (const std::string* statement = llm::json_string(json_member(*parsed, "statement"))) return *statement;
    return text;
  }

  // The chain is verified after the run's last writes. An invalid chain is reported through
  // chain_valid and does not turn the result into an error.
  RunResult<DiscoveryReport> finish(const Termination& termination) {
    auto chain = agent_.graph.load_and_verify_chain();
    if (!chain) return run_fail(std::move(chain).error());
    report_.proposals = usage_.proposals;
    report_.checker_calls = usage_.checker_calls;
    report_.terminated_by = termination;
    report_.budget_exceeded = termination.cap();
    report_.chain_valid = chain->valid;
    if (verified_) report_.verified = verified_->second;
    return std::move(report_);
  }

  Agent& agent_;
  const DiscoveryGoal& goal_;
  const Attestation attestation_;
  const PromptProvenance system_;
  // Held for the run, whatever happens to the configuration meanwhile.
  VerifierPtr verifier_ptr_;
  ProposalOperatorPtr op_ptr_;
  // These references are bound through the two pointers above, so they must stay declared after
  // them: members are initialised in declaration order.
  Verifier& verifier_;
  ProposalOperator& op_;
  AgentBudget scoring_budget_;
  UsageRecord usage_;
  RunInstant started_ = RunClock::now();
  DiscoveryReport report_;
  std::unordered_map<std::string, double> cells_;
  std::vector<PendingMint> pending_;
  std::uint32_t idle_ = 0;
  std::optional<std::pair<double, AtomId>> verified_;
};

}  // namespace

// Decides for proposals and repairs alike: 429 and 503 are transient, while 401 or 404 fails the
// run.
bool is_transient_llm_error(const llm::LlmClientError& e) noexcept {
  if (e.kind() == llm::LlmClientError::Kind::Transport) return true;
  return e.kind() == llm::LlmClientError::Kind::Http && (e.status() == 429 || (e.status() >= 500 && e.status() <= 599));
}

RunResult<DiscoveryReport> Agent::run_discovery(const DiscoveryGoal& goal) {
  if (!config.proposal_operator) return run_fail(AgentRunError::agent("run_discovery requires a proposal_operator"));
  if (!config.verifier) return run_fail(AgentRunError::agent("run_discovery requires a verifier"));
  // Read once and kept for the whole run, because its checker id and version are recorded with
  // each mint.
  std::optional<Attestation> attestation = config.verifier->attestation();
  if (!attestation)
    return run_fail(
        AgentRunError::agent("run_discovery verifier must be a deterministic checker (attestation is None)"));
  PromptProvenance system = config.prompt_library->resolve(PromptId::Proposer);
  return DiscoveryRun(*this, goal, std::move(*attestation), std::move(system)).run();
}

}  // namespace quorvel::ai
