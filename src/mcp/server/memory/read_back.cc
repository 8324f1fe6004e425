// The per-item limits of what the server returns, on the write and read sides.
#include "mcp/server/memory/read_back.h"

#include <utility>
#include <vector>

#include "fmt/format.h"
#include "mcp/server/handler.h"
#include "mcp/server/memory/conventions.h"
#include "mem/core/read_limits.h"
#include "sql/json/json.h"

namespace quorvel::mcp {

namespace {

// The text once, and again escaped as a JSON string without its own quotes:
// each '"' and '\\' of the text gains a backslash (the text holds no control
// character, those being escaped already).
JsonTextSize text_size_of(const sql::JsonTextMeasure& m) { return {m.bytes, m.bytes + m.quotes_and_backslashes}; }

// A reply carries the item twice, as structured content and again as escaped text, so both sizes
// are added to a fixed reserve for the rest of the response. For an item whose text is {"a":1},
// that is 7 bytes once and 9 with its two quotes escaped, giving 16 plus the reserve.
std::uint64_t response_bytes(const JsonTextSize& s) { return s.once + s.twice + kReadBackReserve; }

constexpr std::string_view kAtomWayOut =
    "read it through the Python API, shrink its payload with mem_update or remove it with mem_forget";
// When the kind and text alone are too large, no payload makes the atom fit.
constexpr std::string_view kAtomTextWayOut = "read it through the Python API or remove it with mem_forget";
constexpr std::string_view kEdgeWayOut = "replace its evidence with mem_link or remove it with mem_unlink";

}  // namespace

JsonTextSize json_text_size(const JsonValue& value) { return text_size_of(sql::measure_json_text(value)); }

JsonTextSize json_string_text_size(std::string_view text) { return text_size_of(sql::measure_json_string(text)); }

// Gives two measures of one atom. The charge is computed from the raw lengths of kind and text
// plus the payload, for the read budget; the response is computed from their JSON forms, for the
// frame limit. Text full of quotes can therefore pass the first limit and still fail the second.
ReadBackSize atom_read_back_size(std::string_view kind, std::string_view text, const JsonValue& payload) {
  JsonTextSize s = json_text_size(payload);
  const JsonTextSize k = json_string_text_size(kind);
  const JsonTextSize t = json_string_text_size(text);
  s.once += k.once + t.once;
  s.twice += k.twice + t.twice;
  return {mem::read_charge(kind.size(), text.size(), payload), response_bytes(s)};
}

// Evidence has neither kind nor text, hence the two zeros in the charge.
ReadBackSize evidence_read_back_size(const JsonValue& evidence) {
  return {mem::read_charge(0, 0, evidence), response_bytes(json_text_size(evidence))};
}

std::uint64_t per_item_read_limit(const McpToolContext& context) noexcept {
  return request_budgets(context.frame_limit).per_item;
}

std::optional<McpToolFailure> check_read_back(const McpToolContext& context, std::string_view what,
                                              ReadBackSize size) {
  // The per-item limit is tested before the frame limit, so an item over both is reported against
  // the former. A size equal to a limit passes.
  const std::uint64_t per_item = per_item_read_limit(context);
  if (size.charge > per_item)
    return invalid(fmt::format("{} is {} bytes to read back, more than the {} bytes a read returns for one item",
                               what, size.charge, per_item));
  if (size.response > context.frame_limit)
    return invalid(fmt::format("{} needs a {}-byte response to be read back, more than the {}-byte frame limit",
                               what, size.response, context.frame_limit));
  return std::nullopt;
}

ReturnedItemsGate::ReturnedItemsGate(const McpToolContext& context, std::string_view fewer)
    : context_(context), fewer_(fewer), request_budget_(mem::current_read_budget(mem::ReadStack::Result)) {
  // Without a request budget nothing is pushed, and charge() then checks only the frame limit.
  if (!request_budget_) return;
  // Taken before any item is charged, so refusals can quote what the whole read had to give
  // alongside what is left of it.
  budget_total_ = request_budget_->remaining();
  const core::ReadBudgetPtr working = mem::current_read_budget(mem::ReadStack::Scan);
  // While the gate lives, the current result budget is replaced by one with the room of the scan
  // budget, or of the request's own budget if there is no scan budget. The request's budget stays
  // in request_budget_, and charge() draws on it item by item.
  const std::uint64_t room = working ? working->remaining() : request_budget_->remaining();
  mem::push_read_budget(mem::ReadStack::Result, std::make_shared<core::ReadBudget>(room, room));
  lifted_ = true;
}

// Pops only if the constructor pushed. The pop takes whatever is on top of the stack, so result
// budgets pushed during the gate's life must be popped before it ends.
ReturnedItemsGate::~ReturnedItemsGate() {
  if (lifted_) (void)mem::pop_read_budget(mem::ReadStack::Result);
}

// Draws on the request budget first and then adds to the response size; an item refused by the
// budget leaves the response total as it was.
std::optional<McpToolFailure> ReturnedItemsGate::charge(std::string_view what, ReadBackSize size) {
  if (request_budget_) {
    std::uint64_t remaining = 0;
    if (!request_budget_->try_charge(size.charge, &remaining))
      return McpToolFailure::refused(
          fmt::format("memory read limit exceeded: {} is {} bytes, more than the {} bytes left of the {} this read "
                      "returns; {}",
                      what, size.charge, remaining, budget_total_, fewer_));
  }
  // The reserve for the rest of the response counts once, not per item.
  return grow_response(what, size.response - kReadBackReserve, fewer_);
}

std::optional<McpToolFailure> ReturnedItemsGate::grow_response(std::string_view what, std::uint64_t bytes,
                                                               std::string_view way_out) {
  // The sum stops at UINT64_MAX instead of wrapping, since a wrapped total would look small and
  // pass the check below. The total is kept even when the item is refused, so later calls are
  // refused too.
  response_ = bytes > UINT64_MAX - response_ ? UINT64_MAX : response_ + bytes;
  if (response_ <= context_.frame_limit) return std::nullopt;
  return McpToolFailure::refused(
      fmt::format("{} takes this read's response past the {}-byte frame limit; {}", what, context_.frame_limit, way_out));
}

std::uint64_t ReturnedItemsGate::per_item() const noexcept {
  return request_budget_ ? request_budget_->max_value() : per_item_read_limit(context_);
}

std::optional<McpToolFailure> ReturnedItemsGate::admit_atoms(std::span<mem::AtomHit> hits) {
  // The explicit this is needed: the new variable is already in scope in its own initializer and
  // hides the method of the same name.
  const std::uint64_t per_item = this->per_item();
  std::optional<McpToolFailure> failure;
  for (const mem::AtomHit& h : hits) {
    const ReadBackSize size = atom_read_back_size(h.kind, h.text, h.payload);
    // Run only when a refusal is being written, as it measures the atom a second time. With the
    // payload taken as null, an atom still too large cannot be helped by a smaller payload, so
    // that advice is dropped.
    auto way_out = [&] {
      const ReadBackSize bare = atom_read_back_size(h.kind, h.text, JsonValue::null());
      return bare.charge > per_item || bare.response > context_.frame_limit ? kAtomTextWayOut : kAtomWayOut;
    };
    // An atom too large by itself is caught before the running totals, because asking for fewer
    // items would not help it.
    if (size.charge > per_item)
      failure = McpToolFailure::refused(
          fmt::format("atom {} is {} bytes, more than the {} bytes this server returns for one item; {}", h.id,
                      size.charge, per_item, way_out()));
    else if (size.response > context_.frame_limit)
      failure = McpToolFailure::refused(
          fmt::format("atom {} needs a {}-byte response, more than the {}-byte frame limit; {}", h.id,
                      size.response, context_.frame_limit, way_out()));
    else
      failure = charge(fmt::format("atom {}", h.id), size);
    if (failure) break;
  }
  // All or nothing: one refused atom wipes every hit in the span, including those already
  // admitted, so no content is left for the caller to return by mistake.
  if (failure)
    for (mem::AtomHit& h : hits) mem::wipe_hit(h);
  return failure;
}

std::optional<McpToolFailure> ReturnedItemsGate::admit_edges(std::span<const mem::MemoryEdge> edges) {
  const std::uint64_t per_item = this->per_item();
  for (const mem::MemoryEdge& e : edges) {
    // Edges without evidence cost nothing here, neither against the budget nor in the response
    // total.
    if (!e.evidence) continue;
    const ReadBackSize size = evidence_read_back_size(*e.evidence);
    const std::string edge = fmt::format("edge {}->{} ({})", e.src, e.dst, mem::edge_kind_str(e.kind));
    if (size.charge > per_item)
      return McpToolFailure::refused(
          fmt::format("{} has {} bytes of evidence, more than the {} bytes this server returns for one item; {}",
                      edge, size.charge, per_item, kEdgeWayOut));
    if (size.response > context_.frame_limit)
      return McpToolFailure::refused(
          fmt::format("{} needs a {}-byte response, more than the {}-byte frame limit; {}", edge, size.response,
                      context_.frame_limit, kEdgeWayOut));
    if (auto f = charge("the evidence of " + edge, size)) return f;
  }
  return std::nullopt;
}

std::optional<McpToolFailure> ReturnedItemsGate::admit_reply(const JsonValue& result,
                                                             std::span<const ResourceLink> links,
                                                             std::span<const mem::AtomHit> hits,
                                                             std::string_view sources_way_out) {
  // Measures the finished reply together with its envelope, so this is the last check and covers
  // parts that the per-item sums leave out.
  const std::uint64_t reply = context_.reply_envelope_bytes + structured_tool_result_bytes(result, links);
  if (reply <= context_.frame_limit) return std::nullopt;
  // Past the limit: name the first derived_from list that takes the reply
  // there, counting the lists in hit order after everything else.
  const JsonValue* listed = result.kind() == JsonValue::Object ? result.as_object().find("hits") : nullptr;
  const sql::JsonArray* objects =
      listed != nullptr && listed->kind() == JsonValue::Array ? &listed->as_array() : nullptr;
  // The member with its separators: ,"derived_from": in the structured
  // content and ,\"derived_from\": in the text.
  constexpr std::uint64_t kMemberBytes = 16 + 18;
  std::vector<std::pair<std::int64_t, std::uint64_t>> lists;
  std::uint64_t rest = reply;
  // Hits and result objects are paired by position, so both must be in the same order. The loop
  // ends with the shorter of the two.
  for (std::size_t i = 0; objects != nullptr && i < hits.size() && i < objects->size(); ++i) {
    const JsonValue& o = (*objects)[i];
    const JsonValue* sources = o.kind() == JsonValue::Object ? o.as_object().find("derived_from") : nullptr;
    if (sources == nullptr) continue;
    const JsonTextSize size = json_text_size(*sources);
    lists.emplace_back(hits[i].id, size.once + size.twice + kMemberBytes);
    // After the loop, rest is the size of the reply without any derived_from list.
    rest -= lists.back().second;
  }
  if (rest <= context_.frame_limit) {
    // Adds the lists back in hit order until the limit is passed. With a limit of 1000, a reply of
    // 1200 and lists of 300 and 250, rest starts at 650, reaches 950 and then 1200, so the second
    // atom is named.
    for (const auto& [id, bytes] : lists) {
      rest += bytes;
      if (rest > context_.frame_limit)
        return McpToolFailure::refused(
            fmt::format("the derived_from list of atom {} takes this read's response past the {}-byte frame limit; {}",
                        id, context_.frame_limit, sources_way_out));
    }
  }
  // Reached only when the reply is too large even without the lists. In the other case, adding all
  // of them back returns to the full size, which is past the limit, so the loop has already
  // returned.
  return McpToolFailure::refused(fmt::format("this read's response takes {} bytes, past the {}-byte frame limit; {}",
                                             reply, context_.frame_limit, fewer_));
}

}  // namespace quorvel::mcp
