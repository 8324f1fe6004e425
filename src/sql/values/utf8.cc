/*
 * The validator and the escaper step through a byte string with one shared sequence decoder, so
 * the escaper escapes exactly the bytes at which the validator would stop. The decoder reports a
 * length, or 0 for a bad start, and never reads past the end. The prefix cutter does not use it
 * and tells characters apart by the top two bits of each byte.
 */
#include "sql/values/utf8.h"

namespace quorvel::sql {
namespace {

// Length of the valid UTF-8 sequence starting at p (p < end), 0 when the
// bytes there do not form one (overlong forms and surrogates included).
int valid_sequence_length(const std::uint8_t* p, const std::uint8_t* end) noexcept {
  const std::uint8_t c = *p;
  if (c < 0x80) return 1;
  int n;
  std::uint32_t cp;
  // C0 and C1 could only begin overlong forms, so the range starts at C2 and two-byte results need
  // no check below.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 2;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 3;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Refuses a sequence cut off by the end before p[k] is read: with n = 2, at least three bytes
  // must remain.
  if (end - p <= n) return 0;
  for (int k = 1; k <= n; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  // E0 80 80 decodes to 0 and fails as overlong; ED A0 80 decodes to 0xD800, a surrogate.
  if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n + 1;
}

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> s) noexcept {
  const std::uint8_t* p = s.data();
  const std::uint8_t* end = p + s.size();
  while (p < end) {
    // Skip ASCII eight bytes at a time when aligned runs allow.
    while (end - p >= 8) {
      std::uint64_t w;
      __builtin_memcpy(&w, p, 8);
      if ((w & 0x8080808080808080ull) != 0) break;
      p += 8;
    }
    if (p >= end) break;
    const int n = valid_sequence_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::string escape_invalid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto* end = p + s.size();
  std::string out;
  out.reserve(s.size());
  while (p < end) {
    const int n = valid_sequence_length(p, end);
    if (n > 0) {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
      p += n;
      continue;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "\\x";
    out.push_back(kHex[*p >> 4]);
    out.push_back(kHex[*p & 0xF]);
    // Only one byte is consumed, so decoding restarts at the next: E2 82 41 becomes \xE2\x82A.
    ++p;
  }
  return out;
}

std::size_t utf8_prefix_size(std::string_view s, std::size_t max_chars) noexcept {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // continuation byte
    // Tested at a lead byte, so the last counted character keeps its continuation bytes.
    if (chars == max_chars) return i;
    ++chars;
  }
  return s.size();
}

}  // namespace quorvel::sql
