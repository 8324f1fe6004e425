#pragma once
// Graph records read straight from the JSONB bytes of stored payloads, for
// the readers of every atom of a kind on a plaintext region: no payload tree
// is built where the bytes are in the flat case, and anything else is
// decoded whole, so the result and the failure are those of the full decode.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/audit_record.h"
#include "ai/errors.h"
#include "ai/graph_records.h"
#include "mem/core/decode.h"
#include "mem/recall/fetch.h"
#include "sql/values/value.h"

namespace quorvel::ai {

// Each: none where the bytes leave the flat case or the reader of the
// decoded payload would refuse them (its message is then the one given).
std::optional<double> jsonb_payload_score(std::span<const std::uint8_t> bytes);
std::optional<Task> jsonb_task(std::span<const std::uint8_t> bytes);
std::optional<CoInstantiationCheck> jsonb_audit_check(std::span<const std::uint8_t> bytes);

// A record of a stored payload: `in_place(bytes)` for JSONB it reads,
// otherwise `decode(tree)` over the payload decoded whole (a payload that
// does not decode is the engine's error, as a read of the atom reports it).
template <class T, class InPlace, class Decode>
mem::MemResult<GraphResult<T>> stored_record(const sql::Value& payload, InPlace&& in_place, Decode&& decode) {
  if (payload.is(sql::ValueKind::Jsonb))
    if (std::optional<T> record = in_place(payload.as_bytes())) return GraphResult<T>(std::move(*record));
  auto tree = mem::decode_stored_payload(payload);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return decode(*tree);
}

// The records of the live atoms of `kind`, in id order, read as stored, with
// the failures of a read through decoded atoms in their order: a payload
// that does not decode at once, then more than `limit` atoms (read up to one
// more), then the first record `read(row)` refuses. `drop` sees the records
// read so far when the read fails. None where the region is sealed or a read
// budget is installed: the caller reads through decoded atoms then.
template <class T, class Read, class Drop>
GraphResult<std::optional<std::vector<T>>> read_stored_kind(mem::MemoryEngine& engine, std::string_view region,
                                                            std::string_view kind, std::uint64_t limit, Read&& read,
                                                            Drop&& drop) {
  std::vector<T> out;
  std::optional<BeliefGraphError> refused;
  std::uint64_t seen = 0;
  auto visited = mem::visit_stored_kind(engine, region, kind, limit + 1,
                                        [&](const mem::StoredKindRow& row) -> mem::MemStatus {
                                          if (++seen > limit || refused) return {};
                                          mem::MemResult<GraphResult<T>> record = read(row);
                                          if (!record) return std::unexpected(std::move(record.error()));
                                          if (!*record) {
                                            refused = std::move(*record).error();
                                            return {};
                                          }
                                          out.push_back(std::move(**record));
                                          return {};
                                        });
  auto fail = [&](BeliefGraphError e) -> GraphResult<std::optional<std::vector<T>>> {
    for (T& r : out) drop(r);
    return graph_fail(std::move(e));
  };
  if (!visited) return fail(BeliefGraphError::mem(std::move(visited.error())));
  if (!*visited) return std::nullopt;
  if (seen > limit) return fail(BeliefGraphError::graph_too_large(std::string(kind), limit));
  if (refused) return fail(std::move(*refused));
  return std::optional<std::vector<T>>(std::move(out));
}

}  // namespace quorvel::ai
