/*
 * Converts bytes to padded base64 text and back, strictly. Encoding packs three bytes into a
 * 24-bit group and cuts it into four 6-bit indexes into the alphabet; decoding reverses this
 * through a lookup table built from that same alphabet at compile time. The decoder takes the
 * leading quads in a fast loop and leaves the last one to a separate step, where padding is
 * checked. Failures come back as text, mostly giving the byte's numeric value and its offset in
 * the input.
 */
#include "core/base64.h"

#include <fmt/format.h>

#include <array>

namespace quorvel::core {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

// Values 0 to 63 are symbols, so 0xFF cannot collide with one. '=' also maps to kInvalid, which is
// how padding inside an early quad gets rejected.
constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<std::uint8_t>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<std::uint8_t, 256> kTable = make_table();

std::string invalid_symbol(std::size_t offset, std::uint8_t b) {
  return fmt::format("Invalid symbol {}, offset {}.", b, offset);
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = in.size() - i;
  if (rest > 0) {
    // The missing low bytes stay zero: the single byte 0x4D gives indexes 19 and 16, hence "TQ==".
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : kPad;
    out += kPad;
  }
  return out;
}

// The caller must size `out` for the result, up to three bytes per quad, as writes are not checked
// against its length. On an error, earlier quads may already have been written. Empty text yields
// 0.
std::expected<std::size_t, std::string> base64_decode(std::string_view text, std::span<std::uint8_t> out) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t len = text.size();
  const std::size_t rem = len % 4;
  // A lone trailing byte that is no symbol (a newline, say) is named as such
  // rather than as a length problem.
  if (rem == 1 && in[len - 1] != kPad && kTable[in[len - 1]] == kInvalid)
    return std::unexpected(invalid_symbol(len - 1, in[len - 1]));

  // Every quad but the last is plain symbols; the last may carry padding.
  std::size_t body = len - rem;
  if (rem == 0 && body >= 4) body -= 4;
  std::size_t o = 0;
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const std::uint8_t m = kTable[in[i + j]];
      if (m == kInvalid) return std::unexpected(invalid_symbol(i + j, in[i + j]));
      v = (v << 6) | m;
    }
    out[o++] = static_cast<std::uint8_t>(v >> 16);
    out[o++] = static_cast<std::uint8_t>(v >> 8);
    out[o++] = static_cast<std::uint8_t>(v);
  }

  // The final 1..4 bytes.
  std::size_t morsels = 0, pads = 0, first_pad = 0;
  std::uint8_t last_symbol = 0;
  std::array<std::uint8_t, 4> m{};
  for (std::size_t k = 0; body + k < len; ++k) {
    const std::uint8_t b = in[body + k];
    if (b == kPad) {
      // Padding may only follow two or three symbols of the quad.
      if (k < 2) return std::unexpected(invalid_symbol(body + k, b));
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    // A symbol after padding is reported as the first '=', so "TQ=A" names offset 2.
    if (pads > 0) return std::unexpected(invalid_symbol(body + first_pad, kPad));
    last_symbol = b;
    const std::uint8_t v = kTable[b];
    if (v == kInvalid) return std::unexpected(invalid_symbol(body + k, b));
    m[morsels++] = v;
  }
  if (len > 0 && morsels < 2) return std::unexpected(fmt::format("Invalid input length: {}", body + morsels));
  // Padding is mandatory: "TQ" alone fails here.
  if ((pads + morsels) % 4 != 0) return std::unexpected(std::string("Invalid padding"));

  const std::size_t bytes = morsels * 6 / 8;
  const std::uint32_t v = (std::uint32_t{m[0]} << 26) | (std::uint32_t{m[1]} << 20) | (std::uint32_t{m[2]} << 14) |
                          (std::uint32_t{m[3]} << 8);
  // Bits of the last symbol beyond the decoded bytes must be zero, so that
  // every byte string has exactly one text form.
  const std::uint32_t mask = bytes == 0 ? ~0u : (~0u >> (bytes * 8));
  // "TQ==" leaves 0x4D000000 and passes; "TR==" leaves 0x4D100000, whose stray bit is refused.
  if ((v & mask) != 0) return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + morsels - 1));
  for (std::size_t k = 0; k < bytes; ++k) out[o++] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
  return o;
}

}  // namespace quorvel::core
