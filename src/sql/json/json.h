#pragma once
// The engine's JSON reader and writer and the JSONB byte form. This is the
// header other layers include (SQL values, MCP, LLM clients, Python bridge).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/json/json_value.h"

namespace quorvel::sql {

// --- JSON text

// Parses one complete JSON text (RFC 8259). Numbers keep their text (only
// "-0" becomes "0"); a later duplicate key replaces an earlier one; nesting is
// limited to 127 levels. Failures: "invalid JSON: <message> at line L column C".
JsonResult<JsonValue> parse_json_text(std::string_view text, InterruptCheck& check);
JsonResult<JsonValue> parse_json_text(std::string_view text);
// The same with another nesting limit (levels of arrays and objects).
JsonResult<JsonValue> parse_json_text(std::string_view text, int max_depth);

// Compact (no whitespace) or pretty (two-space indent) text.
JsonResult<std::string> render_json_text(const JsonValue& tree, bool pretty, InterruptCheck& check);
std::string render_json_text(const JsonValue& tree, bool pretty = false);
// Compact text of at most `max_bytes` bytes into `out`; false, as soon as a
// write would pass the limit, when the text does not fit.
bool render_json_text(const JsonValue& tree, std::size_t max_bytes, std::string& out);
// Appends one JSON string literal.
void write_json_string(std::string& out, std::string_view text);
// The length of the compact text render_json_text gives a value (and of the
// literal write_json_string gives a string), and how many of its bytes are
// '"' or '\\', which writing that text again as a JSON string escapes.
// Nothing is allocated.
struct JsonTextMeasure {
  std::uint64_t bytes = 0;
  std::uint64_t quotes_and_backslashes = 0;
};
JsonTextMeasure measure_json_text(const JsonValue& tree);
JsonTextMeasure measure_json_string(std::string_view text);

// --- JSONB

enum class JsonbType : std::uint8_t {
  Null = 0,
  True = 1,
  False = 2,
  Integer = 3,
  Real = 4,
  String = 5,
  Array = 6,
  Object = 7,
};

struct JsonbHeader {
  std::uint8_t header_len = 1;  // 1, 2, 3, 5 or 9
  JsonbType type = JsonbType::Null;
  std::uint64_t payload_len = 0;
  std::uint64_t node_len() const noexcept { return header_len + payload_len; }
};

// Reads the header at the start of `bytes` and checks that the payload fits.
JsonResult<JsonbHeader> read_jsonb_header(std::span<const std::uint8_t> bytes);
// Whole length of the node at the start of `bytes`.
JsonResult<std::uint64_t> jsonb_node_span(std::span<const std::uint8_t> bytes);

// Decodes the node at `offset` within the first `end` bytes; moves `offset`
// past it.
JsonResult<JsonValue> decode_jsonb_node(std::span<const std::uint8_t> bytes, std::size_t end, std::size_t& offset,
                                        InterruptCheck& check);
// A whole JSONB value; the root must end at the last byte.
JsonResult<JsonValue> decode_jsonb(std::span<const std::uint8_t> bytes);

// Appends the tree's bytes to `out`. Fails for a number that is neither a
// 64-bit integer nor a finite double, and for nesting deeper than 127 levels.
JsonStatus encode_jsonb(const JsonValue& tree, std::vector<std::uint8_t>& out, InterruptCheck& check);
JsonStatus encode_jsonb_uninterruptible(const JsonValue& tree, std::vector<std::uint8_t>& out);
void write_jsonb_header(JsonbType type, std::uint64_t payload_len, std::vector<std::uint8_t>& out);

// Fails with "unsupported Unicode escape sequence \u0000" when a string or key
// holds the byte 0x00.
JsonStatus reject_nul_in_json_strings(const JsonValue& tree, InterruptCheck& check);

// --- numbers

// Shortest round-trip text of a finite double ("0.0", "100.0", "1e+16", "1e-6").
std::string json_number_text_from_double(double x);
// Reads text as a signed 64-bit decimal integer: optional sign, digits only.
bool json_text_to_i64(std::string_view text, std::int64_t& out) noexcept;
bool json_text_to_u64(std::string_view text, std::uint64_t& out) noexcept;
// Reads a number text as a correctly rounded double; false when it is not a
// number or overflows (an underflow reads as a signed zero).
bool json_text_to_double(std::string_view text, double& out) noexcept;

}  // namespace quorvel::sql
