/*
 * Checks an atom's fields and vectors before they are stored, and prepares id lists for SQL text.
 * The checks return the first problem found, as an Invalid or DimensionMismatch error. The vector
 * checks build on each other: length, then finiteness, then magnitude. The id helpers are separate
 * from them and serve queries such as the one in require_live_atoms.
 */
#include "mem/core/new_atom.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ann/point.h"
#include "sql/json/json.h"

namespace quorvel::mem {

// Only confidence has a range: a score of -3 passes, while a confidence of 1.5 is refused.
MemStatus validate_atom_scores(float score, float confidence) {
  if (!std::isfinite(score)) return fail_invalid("atom importance must be finite");
  if (!std::isfinite(confidence)) return fail_invalid("atom confidence must be finite");
  if (!(confidence >= 0.0f && confidence <= 1.0f)) return fail_invalid("atom confidence must be between 0 and 1");
  return {};
}

// The limit counts bytes, not characters, so non-ASCII UTF-8 text reaches it sooner; 1024 bytes
// pass and 1025 don't.
std::optional<std::string> atom_kind_size_problem(std::string_view kind) {
  if (kind.size() <= kMaxAtomKindBytes) return std::nullopt;
  return fmt::format("kind must be at most {} bytes, not {}", kMaxAtomKindBytes, kind.size());
}

// Leaves the optional embedding alone; that is the job of the check_embedding functions, which
// need the region's dimension.
MemStatus validate_new_atom(const NewAtom& atom) {
  if (auto problem = atom_kind_size_problem(atom.kind)) return fail_invalid(std::move(*problem));
  return validate_atom_scores(atom.score, atom.confidence);
}

MemStatus check_embedding_finite(std::string_view region, std::uint16_t dim, std::span<const float> vector,
                                 std::string_view label, VectorOrigin origin) {
  if (vector.size() != dim)
    return mem_fail(
        MemError::dimension_mismatch(std::string(region), dim, vector.size(), origin == VectorOrigin::Caller));
  for (std::size_t i = 0; i < vector.size(); ++i)
    if (!std::isfinite(vector[i]))
      return fail_invalid(
          fmt::format("{} embedding for region '{}' has a non-finite component at index {}", label, region, i));
  return {};
}

MemStatus check_embedding_in_range(std::string_view region, std::uint16_t dim, std::span<const float> vector,
                                   std::string_view label, VectorOrigin origin) {
  if (auto f = check_embedding_finite(region, dim, vector, label, origin); !f) return f;
  if (vector.empty()) return {};
  const std::size_t at = ann::first_out_of_bound(vector, vector.size());
  // An index equal to the size means that no component is out of bound.
  if (at == vector.size()) return {};
  return fail_invalid(fmt::format(
      "{} embedding for region '{}' has a component out of range at index {}: its magnitude must be at most {} for "
      "dimension {}",
      label, region, at, ann::magnitude_bound(vector.size()), vector.size()));
}

// An empty vector counts as zero, and a NaN component makes the answer false.
bool is_zero_vector(std::span<const float> vector) noexcept {
  return std::all_of(vector.begin(), vector.end(), [](float x) { return x == 0.0f; });
}

std::vector<std::int64_t> sorted_unique_ids(std::span<const std::int64_t> ids) {
  std::vector<std::int64_t> out(ids.begin(), ids.end());
  // std::unique drops only neighbouring equals, so the sort must come first: 5, 2, 5 becomes 2, 5.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string compact_json(const sql::JsonValue& value) { return sql::render_json_text(value, false); }

// An empty list gives an empty string, so callers should deal with that case first, as
// require_live_atoms does.
std::string join_ids(std::span<const std::int64_t> ids) {
  std::string out;
  out.reserve(ids.size() * 8);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    fmt::format_to(std::back_inserter(out), "{}", ids[i]);
  }
  return out;
}

std::string id_list_items(std::span<const std::int64_t> ids, std::vector<sql::Value>& params) {
  // Past this many, one more text per length costs more than parsing.
  constexpr std::size_t kParameterIds = 16;
  // With 17 or more ids params is left untouched; 16 still go in as parameters.
  if (ids.size() > kParameterIds) return join_ids(ids);
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Pushed before the placeholder is written, because placeholders count from 1 and the new size
    // is then this id's number.
    params.push_back(sql::Value::integer(ids[i]));
    fmt::format_to(std::back_inserter(out), "{}${}", i ? ", " : "", params.size());
  }
  return out;
}

}  // namespace quorvel::mem
