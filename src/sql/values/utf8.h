#pragma once
// UTF-8 validation for decoded keys and records, and escaping of invalid
// bytes for texts that must stay valid UTF-8 (error messages).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::sql {

bool is_valid_utf8(std::span<const std::uint8_t> s) noexcept;

// `s` with every byte that is not part of a valid UTF-8 sequence written as
// \xNN (two upper-case hex digits); valid text comes back unchanged.
std::string escape_invalid_utf8(std::string_view s);

// The length in bytes of the first `max_chars` characters of `s` (all of `s`
// when it has no more). Characters are counted by their lead bytes, so a cut
// of valid UTF-8 never splits a sequence. The one rule by which texts shown
// in errors are cut to a readable length.
std::size_t utf8_prefix_size(std::string_view s, std::size_t max_chars) noexcept;

}  // namespace quorvel::sql
