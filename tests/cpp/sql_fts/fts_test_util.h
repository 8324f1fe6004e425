/*
 * Gives the full-text tests two things: results as strings, so that a value and a failure are
 * checked by the same comparison, and TSVECTOR bytes written by hand, so that a test picks
 * positions, weights and flags without a tokenizer. RawEntry lists go through raw_tsvector, with
 * A, B and C making the weighted position words.
 */
#pragma once
// Helpers of the full-text tests: text forms of results and raw TSVECTOR bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/fts/register.h"
#include "sql/fts/values.h"
#include "sql/values/text_render.h"

namespace quorvel::sql::fts::testing {

// "<text form>" of a TSVECTOR/TSQUERY result, or "error: <display text>".
inline std::string show(const SqlResult<Value>& r) {
  register_full_text_values();
  if (!r) return "error: " + r.error().text();
  if (r->is(ValueKind::TsVector)) {
    auto t = format_tsvector_text(r->as_bytes(), nullptr);
    return t ? *t : "error: " + t.error().text();
  }
  if (r->is(ValueKind::TsQuery)) {
    auto t = format_tsquery_interruptible(r->as_bytes(), nullptr);
    return t ? *t : "error: " + t.error().text();
  }
  return r->debug();
}

inline std::string error_of(const SqlStatus& s) { return s ? std::string("ok") : s.error().text(); }

// Raw TSVECTOR bytes: flags, then (lexeme, position words) entries.
struct RawEntry {
  std::string lexeme;
  std::vector<std::uint16_t> positions;
};
// Numbers are written low byte first and entries stay in the order given: {{"cat", {5}}} gives 0,
// 1 0 0 0, 3 0, c a t, 1 0, 5 0.
inline std::vector<std::uint8_t> raw_tsvector(const std::vector<RawEntry>& entries, std::uint8_t flags = 0) {
  std::vector<std::uint8_t> out{flags};
  const auto n = static_cast<std::uint32_t>(entries.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  auto u16 = [&](std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  for (const auto& e : entries) {
    u16(static_cast<std::uint16_t>(e.lexeme.size()));
    out.insert(out.end(), e.lexeme.begin(), e.lexeme.end());
    u16(static_cast<std::uint16_t>(e.positions.size()));
    for (auto p : e.positions) u16(p);
  }
  return out;
}

// The weight fills the top two bits, so p must stay below 16384; A(3) is 0xC003, or 49155.
inline constexpr std::uint16_t A(std::uint16_t p) { return static_cast<std::uint16_t>(0xC000 | p); }
inline constexpr std::uint16_t B(std::uint16_t p) { return static_cast<std::uint16_t>(0x8000 | p); }
inline constexpr std::uint16_t C(std::uint16_t p) { return static_cast<std::uint16_t>(0x4000 | p); }

}  // namespace quorvel::sql::fts::testing
