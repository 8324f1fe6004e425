#pragma once
// UTF-8 validation for decoded keys and records, and escaping of invalid
// bytes for texts that must stay valid UTF-8 (error messages).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::sql {

bool is_valid_utf8(std::span<const std::uint8_t> s) noexcept;

// `s` with every byte that is not part of a valid UTF-8 sequence written as
// \xNN (two upper-case hex digits); valid text comes back unchanged.
std::string escape_invalid_utf8(std::string_view s);

}  // namespace quorvel::sql
