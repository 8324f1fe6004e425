#pragma once
// Character and calendar tests shared by the path parser, its numbers and its
// date-time templates (ASCII only: the path language's keywords and fields are).
#include <cstdint>

namespace quorvel::jsonpath {

inline bool digit(char c) noexcept { return c >= '0' && c <= '9'; }
inline bool ascii_space(char c) noexcept { return c == ' ' || (c >= 9 && c <= 13); }
inline char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
inline bool leap(std::int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace quorvel::jsonpath
