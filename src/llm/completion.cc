/*
 * Turns a completion request into one canonical JSON text and hashes that text behind a prefix.
 * canonical_request_json appends the members to a single string, passing messages and tool calls
 * to the put_ helpers, and completion_request_hash feeds the result to BLAKE3. Object keys are
 * spelled out in the literals in byte order, so the order of the append calls is part of the
 * format: moving one changes the hash of the same request. The name tables and the float formatter
 * supply the enum and temperature texts.
 */
#include "llm/completion.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "crypto/blake3.h"
#include "sql/json/json.h"

namespace quorvel::llm {

namespace {

// Both tables are indexed by the numeric value of their enum, so their order must match the
// enumerators. The reverse lookups loop to the literal counts 4 and 6, which have to grow together
// with the tables.
constexpr std::string_view kEffortNames[] = {"low", "medium", "high", "max"};
constexpr std::string_view kFinishNames[] = {"stop", "length", "tool_use", "refusal", "content_filter", "error"};

void put_json(std::string& out, const JsonValue& v) { out += sql::render_json_text(v, false); }

void put_call(std::string& out, const ToolCall& c) {
  out += "{\"arguments\":";
  put_json(out, c.arguments);
  out += ",\"id\":";
  sql::write_json_string(out, c.id);
  out += ",\"name\":";
  sql::write_json_string(out, c.name);
  out += '}';
}

// Writes only the fields that belong to the message's kind. A leftover call_id on a User message,
// for example, changes neither the text nor the hash.
void put_message(std::string& out, const ChatMessage& m) {
  switch (m.kind) {
    case ChatMessage::Kind::System:
    case ChatMessage::Kind::User:
      out += "{\"content\":";
      sql::write_json_string(out, m.content);
      out += m.kind == ChatMessage::Kind::System ? ",\"role\":\"system\"}" : ",\"role\":\"user\"}";
      return;
    // The tool_calls array is written even when it is empty, so an assistant message has the same
    // three members with or without calls.
    case ChatMessage::Kind::Assistant: {
      out += "{\"content\":";
      sql::write_json_string(out, m.content);
      out += ",\"role\":\"assistant\",\"tool_calls\":[";
      bool first = true;
      for (const ToolCall& c : m.tool_calls) {
        if (!first) out += ',';
        first = false;
        put_call(out, c);
      }
      out += "]}";
      return;
    }
    case ChatMessage::Kind::Tool:
      out += "{\"call_id\":";
      sql::write_json_string(out, m.call_id);
      out += ",\"content\":";
      sql::write_json_string(out, m.content);
      out += m.is_error ? ",\"is_error\":true" : ",\"is_error\":false";
      out += ",\"role\":\"tool\"}";
      return;
  }
}

}  // namespace

std::string_view effort_name(Effort e) noexcept { return kEffortNames[static_cast<int>(e)]; }

// The match is exact and case-sensitive: "high" gives High, "High" gives nothing.
std::optional<Effort> effort_from_name(std::string_view name) noexcept {
  for (int i = 0; i < 4; ++i)
    if (kEffortNames[i] == name) return static_cast<Effort>(i);
  return std::nullopt;
}

std::string_view finish_reason_name(FinishReason r) noexcept { return kFinishNames[static_cast<int>(r)]; }

std::optional<FinishReason> finish_reason_from_name(std::string_view name) noexcept {
  for (int i = 0; i < 6; ++i)
    if (kFinishNames[i] == name) return static_cast<FinishReason>(i);
  return std::nullopt;
}

std::optional<std::string> float32_number_text(float x) {
  if (!std::isfinite(x)) return std::nullopt;
  // The shortest round-trip digits come in scientific form ("d.ddde+XX");
  // they are then placed positionally. (The fixed form of the library would
  // print large values exactly, 1e12 as 999999995904.)
  char buf[32];
  // 32 bytes are ample: a sign, at most nine digits, a point and an exponent such as "e-38" take
  // 15 characters.
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string s;
  // The sign is set aside so that the placement below sees digits only. Negative zero keeps it and
  // becomes "-0.0", so it hashes differently from 0.0 although the two compare equal.
  if (sci.front() == '-') {
    s += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  // from_chars accepts a minus sign but no plus sign, so "e+" is skipped whole while "e-" loses
  // only its "e".
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // The value is 0.digits × 10^(exp + 1): the point goes after exp + 1 digits.
  int point = exp + 1;
  // No digit stands before the point. 0.00015 arrives as "1.5e-04": digits "15", exp -4, point -3,
  // so three zeros go between "0." and "15".
  if (point <= 0) {
    s += "0.";
    s.append(static_cast<std::size_t>(-point), '0');
    s += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // All digits stand before the point. 1e12 has the digit "1" and point 13, so twelve zeros and
    // ".0" follow.
    s += digits;
    s.append(static_cast<std::size_t>(point) - digits.size(), '0');
    s += ".0";
  } else {
    // The point falls among the digits: 12.5 arrives as "1.25e+01", giving digits "125" and point
    // 2.
    s.append(digits, 0, static_cast<std::size_t>(point));
    s += '.';
    s.append(digits, static_cast<std::size_t>(point));
  }
  return s;
}

JsonValue float32_json(float x) {
  auto text = float32_number_text(x);
  return text ? JsonValue::number(std::move(*text)) : JsonValue::null();
}

std::string canonical_request_json(const CompletionRequest& r) {
  std::string out;
  out.reserve(256);
  out += "{\"effort\":";
  // An unset option is written as null instead of being left out, so each request has the same
  // members.
  if (r.effort) {
    out += '"';
    out += effort_name(*r.effort);
    out += '"';
  } else {
    out += "null";
  }
  out += ",\"max_tokens\":";
  out += r.max_tokens ? std::to_string(*r.max_tokens) : std::string("null");
  out += ",\"messages\":[";
  for (std::size_t i = 0; i < r.messages.size(); ++i) {
    if (i) out += ',';
    put_message(out, r.messages[i]);
  }
  out += "],\"output_schema\":";
  if (r.output_schema)
    put_json(out, *r.output_schema);
  else
    out += "null";
  out += ",\"seed\":";
  out += r.seed ? std::to_string(*r.seed) : std::string("null");
  out += ",\"stop\":[";
  for (std::size_t i = 0; i < r.stop.size(); ++i) {
    if (i) out += ',';
    sql::write_json_string(out, r.stop[i]);
  }
  out += "],\"temperature\":";
  // A NaN or infinite temperature reads like an unset one, because both end as null.
  std::optional<std::string> temp = r.temperature ? float32_number_text(*r.temperature) : std::nullopt;
  out += temp ? *temp : std::string("null");
  out += ",\"tool_choice\":";
  switch (r.tool_choice.kind) {
    case ToolChoice::Kind::Auto: out += "\"auto\""; break;
    case ToolChoice::Kind::Any: out += "\"any\""; break;
    case ToolChoice::Kind::Tool:
      out += "{\"name\":";
      sql::write_json_string(out, r.tool_choice.name);
      out += ",\"type\":\"tool\"}";
      break;
  }
  // Tools in byte order of their names; equal names keep the request's order,
  // so two requests offering the same tools in another order read the same.
  std::vector<const ToolSpec*> tools;
  tools.reserve(r.tools.size());
  // Sorting pointers leaves the request untouched and copies no schemas; they stay valid because
  // r.tools does not change during the call.
  for (const ToolSpec& t : r.tools) tools.push_back(&t);
  std::stable_sort(tools.begin(), tools.end(), [](const ToolSpec* a, const ToolSpec* b) { return a->name < b->name; });
  out += ",\"tools\":[";
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (i) out += ',';
    out += "{\"description\":";
    sql::write_json_string(out, tools[i]->description);
    out += ",\"input_schema\":";
    put_json(out, tools[i]->input_schema);
    out += ",\"name\":";
    sql::write_json_string(out, tools[i]->name);
    out += '}';
  }
  out += "]}";
  return out;
}

std::string completion_request_hash(std::string_view prefix, const CompletionRequest& request) {
  std::string text = canonical_request_json(request);
  crypto::Blake3Hasher h;
  h.update(prefix.data(), prefix.size());
  // The zero byte marks the end of the prefix. As long as the prefix holds no zero byte itself, no
  // other pair of prefix and text feeds the same bytes to the hash.
  const std::uint8_t zero = 0;
  h.update(&zero, 1);
  h.update(text.data(), text.size());
  crypto::Blake3Digest d = h.finalize();
  return lower_hex(d.data(), d.size());
}

std::string lower_hex(const std::uint8_t* bytes, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    // The high four bits come first, so the byte 0x0A becomes "0a".
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return out;
}

}  // namespace quorvel::llm
