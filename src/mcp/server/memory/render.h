#pragma once
// How the memory tools show atoms and edges to a host: the atom and edge
// objects, the schema pieces that announce them, and the "memory://atom/{id}"
// resource links of results that hold atoms.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mcp/server/tool.h"
#include "mem/core/recall_types.h"
#include "mem/erase/verify.h"
#include "mem/write/edge_list.h"
#include "mem/write/edges.h"

namespace quorvel::mcp {

// The shortest decimal that reads back as the same 32-bit float, with ".0"
// on integral values (1 is written 1.0); a non-finite value is null.
JsonValue f32_json(float value);

// The twelve members of an atom, absent optionals as null.
JsonValue atom_to_json(const mem::AtomHit& hit);
JsonValue atom_hits_to_json(std::span<const mem::AtomHit> hits);
// {src, dst, kind, weight, evidence}, evidence null when absent.
JsonValue edges_to_json(std::span<const mem::MemoryEdge> edges);
// {src, dst, kind}: what the edge listing's "after" accepts back.
JsonValue edge_cursor_to_json(const mem::EdgeCursor& cursor);

JsonValue atom_schema();
JsonValue atom_list_schema();
JsonValue edge_schema();
JsonValue edge_cursor_schema();
// One integrity verdict as the recall tool's "attestation" member shows it.
JsonValue attestation_schema();
// {atomId, verdict, aadBound, keySlot, keyGen}, camelCase like the receipt of
// an erasure; absent slot and generation as null.
JsonValue attestation_json(const mem::AtomAttestation& attestation);
// {"type": ["integer", "null"]}.
JsonValue nullable_integer_schema();

// The link of an atom: uri "memory://atom/{id}", name "atom {id}", MIME type
// "application/json", no description.
ResourceLink atom_resource_link(std::int64_t id);
// One link per value that is an object whose "id" is an integer; other
// values are skipped.
std::vector<ResourceLink> atom_resource_links(std::span<const JsonValue> values);

}  // namespace quorvel::mcp
