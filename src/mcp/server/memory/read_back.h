#pragma once
// What this server can hand back for one atom or edge, and the two sides
// that keep to it: the writing tools refuse an item no read could return,
// and the reading tools admit what the engine returned item by item, so an
// item stored another way (through Python) that is too large fails only the
// reads that return it, with an error that names it.
//
// One item must pass two limits: its read charge (kind, text and payload,
// as the engine's read budgets count them) within the per-item limit of
// half the frame limit, and the response of a read that returns it alone
// within the frame limit. A tools/call response carries the result twice,
// as structured content and as the text of a JSON string, so JSON escaping
// counts twice: a control character costs 6 bytes, then 7.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/cancel.h"
#include "mcp/server/tool.h"
#include "mem/core/recall_types.h"
#include "mem/write/edges.h"

namespace quorvel::mcp {

// The bytes a JSON value takes written as compact JSON (`once`), and the
// bytes that text takes again escaped inside a JSON string (`twice`,
// without the string's own quotes).
struct JsonTextSize {
  std::uint64_t once = 0;
  std::uint64_t twice = 0;
};
JsonTextSize json_text_size(const JsonValue& value);
JsonTextSize json_string_text_size(std::string_view text);

// Room in the response of a read of one item for everything but the item's
// kind, text, payload or evidence: the other members of the atom or edge
// object (numbers at their longest), the result's wrapper and resource
// link, the JSON-RPC envelope with the longest id and the modern metadata.
inline constexpr std::uint64_t kReadBackReserve = 4096;

// What one item costs a read: its read charge and the response that
// returns it alone.
struct ReadBackSize {
  std::uint64_t charge = 0;
  std::uint64_t response = 0;
};
ReadBackSize atom_read_back_size(std::string_view kind, std::string_view text, const JsonValue& payload);
ReadBackSize evidence_read_back_size(const JsonValue& evidence);

// The per-item read limit of a request under the context's frame limit.
std::uint64_t per_item_read_limit(const McpToolContext& context) noexcept;

// The writing tools' check: an InvalidArguments failure naming `what`
// ("atom", "evidence"), its size and the limit it passes.
std::optional<McpToolFailure> check_read_back(const McpToolContext& context, std::string_view what,
                                              ReadBackSize size);

// Runs a read with the request's result budget lifted (to what the working
// budget has left, item by item as well), so the engine hands back whatever
// it found; `admit_*` then charge each returned item to the request's own
// result budget in order, and count its share of the response. An item over
// either limit alone fails the read with a Refused failure naming it and
// the way out (a smaller payload, removal); items that each fit but together
// pass the budget or the frame limit fail naming the first item that does
// not fit and the caller's way to ask for fewer. The refused items' texts
// are wiped.
class ReturnedItemsGate {
 public:
  // `fewer`: how the caller's client asks for fewer items ("ask for fewer
  // ids", "... with a lower limit"), kept by reference.
  ReturnedItemsGate(const McpToolContext& context, std::string_view fewer = "ask for fewer items");
  ~ReturnedItemsGate();
  ReturnedItemsGate(const ReturnedItemsGate&) = delete;
  ReturnedItemsGate& operator=(const ReturnedItemsGate&) = delete;

  std::optional<McpToolFailure> admit_atoms(std::span<mem::AtomHit> hits);
  std::optional<McpToolFailure> admit_atom(mem::AtomHit& hit) { return admit_atoms(std::span(&hit, 1)); }
  std::optional<McpToolFailure> admit_edges(std::span<const mem::MemoryEdge> edges);
  // The reply that `result` makes with `links`, counted exactly (the
  // envelope the handler put in the context, the result as structured
  // content and as text, the links). Past the frame limit it fails naming
  // the first "derived_from" list that takes it there (`hits[i]` rendered
  // as the result's "hits"[i]) with `sources_way_out`, or else the reply's
  // size with the way to ask for fewer.
  std::optional<McpToolFailure> admit_reply(const JsonValue& result, std::span<const ResourceLink> links,
                                            std::span<const mem::AtomHit> hits, std::string_view sources_way_out);

 private:
  // Charges one item admitted alone; `what` names it ("atom 7").
  std::optional<McpToolFailure> charge(std::string_view what, ReadBackSize size);
  // Adds to the response; a failure naming `what` when it passes the frame limit.
  std::optional<McpToolFailure> grow_response(std::string_view what, std::uint64_t bytes, std::string_view way_out);
  // The request's per-item limit (derived from the frame limit when the
  // caller installed no budget).
  std::uint64_t per_item() const noexcept;

  const McpToolContext& context_;
  std::string_view fewer_;
  core::ReadBudgetPtr request_budget_;
  std::uint64_t budget_total_ = 0;
  // The response's size as the one-item rule counts it: the items' kinds,
  // texts, payloads and evidence once and again escaped, and the reserve
  // for the rest once.
  std::uint64_t response_ = kReadBackReserve;
  bool lifted_ = false;
};

}  // namespace quorvel::mcp
