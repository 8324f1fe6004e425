#pragma once
// One atom to remember, as the front ends hand it over, and the checks every
// write path makes on it before any transaction opens.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mem/core/error.h"
#include "sql/json/json_value.h"
#include "sql/values/value.h"

namespace quorvel::mem {

struct NewAtom {
  std::optional<std::int64_t> created_at;  // microseconds; absent: now
  std::optional<std::int64_t> expires_at;  // absent: never
  std::string kind;
  std::string text;
  std::optional<std::vector<float>> embedding;  // absent: the region's embedder runs
  sql::JsonValue payload;
  float score = 0.0f;  // importance
  float confidence = 1.0f;
  bool immutable = false;
};

// Score finite, then confidence finite, then confidence within 0..1.
MemStatus validate_atom_scores(float score, float confidence);

// The most bytes an atom's kind may hold. The kind is part of the keys of the
// region's kind index and of the idempotency records, and a key holds at
// most 2048 bytes: a longer kind would fail the write deep in the storage
// layer, after the embedding.
inline constexpr std::size_t kMaxAtomKindBytes = 1024;
// "kind must be at most 1024 bytes, not 3000", or none when the kind fits.
std::optional<std::string> atom_kind_size_problem(std::string_view kind);
// What every write path checks on an atom before anything is embedded: the
// kind's size, then its scores (validate_atom_scores).
MemStatus validate_new_atom(const NewAtom& atom);

// Where a checked vector came from: the region's embedder (or the store),
// or the caller, whose wrong length the message then blames.
enum class VectorOrigin : bool { Engine, Caller };

// A vector of the region's dimension with only finite components; `label`
// names the vector in the message ("passage").
// check_embedding_finite, then every component within the ANN engine's
// magnitude bound for the dimension (beyond it squared sums overflow): the
// vectors the engine can measure. Queries, passages and re-embedded vectors
// are checked so before either kind of region uses them, so both refuse the
// same vectors with the same text; an encrypted region's index could not
// hold a stored one beyond the bound, and would fail every recall after it.
MemStatus check_embedding_in_range(std::string_view region, std::uint16_t dim, std::span<const float> vector,
                                   std::string_view label, VectorOrigin origin = VectorOrigin::Engine);
// True when every component equals 0 (-0 included).
bool is_zero_vector(std::span<const float> vector) noexcept;

MemStatus check_embedding_finite(std::string_view region, std::uint16_t dim, std::span<const float> vector,
                                 std::string_view label, VectorOrigin origin = VectorOrigin::Engine);

// Ascending, duplicates removed.
std::vector<std::int64_t> sorted_unique_ids(std::span<const std::int64_t> ids);

// The compact JSON text stored for a payload or evidence document: no
// whitespace, members in key order, numbers as their own text.
std::string compact_json(const sql::JsonValue& value);

// "IN (...)" lists are built only from ids the engine renders itself.
std::string join_ids(std::span<const std::int64_t> ids);
// The items of an "IN (...)" list: a short list as parameters appended to
// `params` ("$3, $4"), so that the statement's text depends only on how many
// ids it holds and stays parsed; a long one written out by join_ids.
std::string id_list_items(std::span<const std::int64_t> ids, std::vector<sql::Value>& params);

}  // namespace quorvel::mem
