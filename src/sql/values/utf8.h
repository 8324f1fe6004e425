#pragma once
// UTF-8 validation for decoded keys and records.
#include <cstdint>
#include <span>

namespace quorvel::sql {

bool is_valid_utf8(std::span<const std::uint8_t> s) noexcept;

}  // namespace quorvel::sql
