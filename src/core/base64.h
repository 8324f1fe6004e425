#pragma once
// Standard Base64 (RFC 4648 alphabet with "+" and "/") with canonical "="
// padding. The decoder's error texts are part of the product's messages.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::core {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Upper bound of the decoded size of `text`.
inline std::size_t base64_decoded_capacity(std::size_t text_len) noexcept { return (text_len + 3) / 4 * 3; }

// Decodes into `out` (at least base64_decoded_capacity bytes) and returns the
// decoded length, or one of the texts "Invalid symbol {byte}, offset {i}.",
// "Invalid last symbol {byte}, offset {i}.", "Invalid input length: {n}" and
// "Invalid padding". Symbols are checked in order, so the first bad one is named.
std::expected<std::size_t, std::string> base64_decode(std::string_view text, std::span<std::uint8_t> out);

}  // namespace quorvel::core
