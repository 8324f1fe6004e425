/*
 * Turns one statement's outcome into the text to print. format_result decides whether there is
 * anything to show, then hands a row set to the formatter of the chosen mode. Table, box, csv and
 * line output take their cells from value_display_text; json output builds a tree with
 * value_to_json, which goes back to value_display_text for kinds JSON has no form for, such as
 * dates. Nothing here is kept between calls: the settings and the result are only read, and the
 * text is built up in a local string.
 */
#include "cli/format.h"

#include <unistd.h>
#include <sys/ioctl.h>

#include <charconv>
#include <cmath>
#include <unordered_set>

#include "sql/json/json.h"
#include "sql/values/text_render.h"

namespace quorvel::cli {

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Two digits per byte, the high half first, so the byte 0x4F gives "4F" and leading zeros stay. No
// bytes give an empty string.
std::string hex_upper(std::span<const std::uint8_t> bytes) {
  std::string s;
  s.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    s.push_back(kHexUpper[b >> 4]);
    s.push_back(kHexUpper[b & 15]);
  }
  return s;
}

// JSON numbers can't spell NaN or an infinity, so these become null to keep the output parseable.
sql::JsonValue real_to_json(double x) {
  if (!std::isfinite(x)) return sql::JsonValue::null();
  return sql::JsonValue::number(sql::json_number_text_from_double(x));
}

// Counts characters by skipping UTF-8 continuation bytes (10xxxxxx): "é" is two bytes, C3 A9, and
// counts one. It doesn't look at display width, so a wide character also counts one.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Terminal columns of standard output, or 0 when it is not a terminal.
std::size_t stdout_terminal_width() {
  if (!::isatty(STDOUT_FILENO)) return 0;
  winsize ws{};
  // A failed query and a reported width of 0 both count as no terminal. The 0 reaches TableLayout
  // as max_width, where it means no fitting, rather than a table squeezed into no columns.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return 0;
  return ws.ws_col;
}

std::string format_table(const sql::QueryResult& q, const ShellSettings& settings) {
  // Stays empty when headers are off, which render_text_table takes as no header to draw.
  std::vector<std::string> header;
  if (settings.headers) header = q.columns;
  std::vector<std::vector<std::string>> rows;
  rows.reserve(q.rows.size());
  for (auto row : q.rows) {
    std::vector<std::string> cells;
    cells.reserve(row.size());
    for (const sql::Value& v : row) cells.push_back(value_display_text(v, settings.null_display));
    rows.push_back(std::move(cells));
  }
  // The layout only views the preset and settings.column_widths, so it must not outlive this
  // call's settings.
  TableLayout layout{settings.mode == OutputMode::Box ? kBoxPreset : kTablePreset, settings.column_widths,
                     stdout_terminal_width()};
  std::string text = render_text_table(header, rows, layout);
  const std::size_t n = q.rows.size();
  // The drawn table has no line feed at its end, so one is put before the count. One row gives "(1
  // row)"; none gives "(0 rows)".
  text += "\n(" + std::to_string(n) + (n == 1 ? " row)" : " rows)");
  return text;
}

std::string format_csv(const sql::QueryResult& q, const ShellSettings& settings) {
  std::string out;
  if (settings.headers && !q.columns.empty()) {
    for (std::size_t i = 0; i < q.columns.size(); ++i) {
      if (i > 0) out.push_back(',');
      out += csv_field(q.columns[i]);
    }
    out.push_back('\n');
  }
  for (auto row : q.rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out.push_back(',');
      out += csv_field(value_display_text(row[i], settings.null_display));
    }
    out.push_back('\n');
  }
  // Takes off just the line feed that the last record added. One inside a field can't be hit here,
  // since csv_field quotes such a field and a closing quote follows it.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The member names of json mode, one per value position, in column order.
// A name that an earlier column already took gets the first free suffix
// "_2", "_3", ... that no column is named, so every value keeps a member and
// the names stay unique for JSON readers that keep only one of a repeated key.
std::vector<std::string> json_member_names(const sql::QueryResult& q) {
  std::size_t width = q.columns.size();
  // A row may hold more values than there are column names. The widest row sets the length, so
  // format_json can index the names by any value position of any row.
  for (auto row : q.rows) width = std::max(width, row.size());
  std::unordered_set<std::string> given(q.columns.begin(), q.columns.end());
  if (width > q.columns.size()) given.insert("?");
  std::unordered_set<std::string> taken;
  std::vector<std::string> names;
  names.reserve(width);
  for (std::size_t j = 0; j < width; ++j) {
    std::string name = j < q.columns.size() ? q.columns[j] : std::string("?");
    if (taken.contains(name)) {
      std::string base = std::move(name);
      // Looking at the given names as well as the taken ones keeps a suffix from stealing a later
      // column's own name. For columns a, a, a_2 the second column skips a_2 and becomes a_3, and
      // the third keeps a_2. Both sets are finite, so a free number turns up.
      for (std::size_t n = 2;; ++n) {
        name = base + "_" + std::to_string(n);
        if (!taken.contains(name) && !given.contains(name)) break;
      }
    }
    taken.insert(name);
    names.push_back(std::move(name));
  }
  return names;
}

// An array of objects, one per row, members in column order, in the JSON
// writer's pretty layout (two blanks per level).
std::string format_json(const sql::QueryResult& q) {
  if (q.rows.empty()) return "[]";
  const std::vector<std::string> names = json_member_names(q);
  std::string out = "[";
  bool first_row = true;
  for (auto row : q.rows) {
    out += first_row ? "\n  " : ",\n  ";
    first_row = false;
    // A row without values is written as "{}" here, since the general path would leave a line
    // break between the braces.
    if (row.size() == 0) {
      out += "{}";
      continue;
    }
    out += '{';
    for (std::size_t j = 0; j < row.size(); ++j) {
      out += j == 0 ? "\n    " : ",\n    ";
      out += sql::render_json_text(sql::JsonValue::string(names[j]));
      out += ": ";
      // A nested value's own lines move in by the member's depth.
      const std::string value = sql::render_json_text(value_to_json(row[j]), true);
      // Inside JSON strings a line feed is written as an escape, so a raw one in the rendered
      // value is layout and can take the extra four blanks without changing data.
      for (char c : value) {
        out.push_back(c);
        if (c == '\n') out += "    ";
      }
    }
    out += "\n  }";
  }
  out += "\n]";
  return out;
}

std::string format_line(const sql::QueryResult& q, const ShellSettings& settings) {
  std::size_t w = 0;
  for (const auto& c : q.columns) w = std::max(w, c.size());
  std::string out;
  bool first = true;
  for (auto row : q.rows) {
    // Each value's line already ends in a line feed, so this second one leaves a blank line
    // between rows.
    if (!first) out.push_back('\n');
    first = false;
    for (std::size_t j = 0; j < row.size(); ++j) {
      std::string_view name = j < q.columns.size() ? std::string_view(q.columns[j]) : std::string_view("?");
      const std::size_t chars = char_count(name);
      if (chars < w) out.append(w - chars, ' ');
      out += name;
      out += " = ";
      out += value_display_text(row[j], settings.null_display);
      out.push_back('\n');
    }
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

// NaN and the infinities are named by hand to fix their spelling. In fixed form the longest
// doubles are the tiny ones: -5e-324 takes 327 characters (sign, "0.", 323 zeros and a digit), so
// the buffer has room and the error code of to_chars needs no check. Shrinking the buffer would
// end that.
std::string real_display_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// The null text is used for a top-level Null only. The switch has no default, so a compiler that
// warns about unhandled enumerators can point at it when a kind is added; a value outside the list
// gives an empty text.
std::string value_display_text(const sql::Value& v, std::string_view null_display) {
  using K = sql::ValueKind;
  switch (v.kind()) {
    case K::Null: return std::string(null_display);
    case K::Integer: return std::to_string(v.as_integer());
    case K::Real: return real_display_text(v.as_real());
    case K::Text:
    case K::Json: return std::string(v.as_text());
    case K::Blob: return "X'" + hex_upper(v.as_bytes()) + "'";
    case K::Boolean: return v.as_boolean() ? "true" : "false";
    case K::Time: return sql::format_time(v.as_time());
    case K::Date: return sql::format_date(v.as_date());
    case K::Timestamp: return sql::format_timestamp(v.as_timestamp());
    case K::Interval: {
      auto iv = v.as_interval();
      return sql::format_interval(iv.months, iv.days, iv.micros);
    }
    case K::Jsonb: {
      // Bytes that can't be formatted show as an empty cell, so one bad value doesn't stop the
      // whole result.
      auto t = sql::format_jsonb_value(v.as_bytes());
      return t ? std::move(*t) : std::string();
    }
    case K::TsVector: return sql::format_tsvector_value(v.as_bytes());
    case K::TsQuery: return sql::format_tsquery_value(v.as_bytes());
    case K::Array:
    case K::Vector: {
      std::string s;
      sql::format_value_literal(v, s);
      return s;
    }
  }
  return {};
}

// A field is quoted when it holds a comma, a quote or a line break character, and quotes inside
// are doubled: a"b becomes "a""b". An empty text stays unquoted, so it looks the same as a null
// shown with an empty null text.
std::string csv_field(std::string_view text) {
  if (text.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

sql::JsonValue value_to_json(const sql::Value& v) {
  using K = sql::ValueKind;
  using sql::JsonValue;
  switch (v.kind()) {
    case K::Null: return JsonValue::null();
    // The number is passed on as decimal text, so this step doesn't round a large integer such as
    // 9007199254740993 the way a double would.
    case K::Integer: return JsonValue::number(std::to_string(v.as_integer()));
    case K::Real: return real_to_json(v.as_real());
    case K::Text: return JsonValue::string(std::string(v.as_text()));
    // Wrapped in an object so that a reader can tell bytes from a text: the byte 0x4F becomes
    // {"$blob": "4F"}.
    case K::Blob: {
      sql::JsonObject o;
      o.put("$blob", JsonValue::string(hex_upper(v.as_bytes())));
      return JsonValue::object(std::move(o));
    }
    case K::Boolean: return JsonValue::boolean(v.as_boolean());
    case K::Time:
    case K::Date:
    case K::Timestamp:
    case K::Interval:
    case K::TsVector:
    case K::TsQuery: return JsonValue::string(value_display_text(v, ""));
    case K::Json: {
      // Parsed again so that the value nests as real JSON instead of as one quoted string. Text
      // that doesn't parse is kept as a string, so nothing is lost.
      auto parsed = sql::parse_json_text(v.as_text());
      return parsed ? std::move(*parsed) : JsonValue::string(std::string(v.as_text()));
    }
    case K::Jsonb: {
      // Unlike Json there is no source text to fall back on, so bytes that don't decode become
      // null.
      auto decoded = sql::decode_jsonb(v.as_bytes());
      return decoded ? std::move(*decoded) : JsonValue::null();
    }
    case K::Array: {
      sql::JsonArray a;
      // Elements go through this same function, so nested arrays, blobs and nulls inside an array
      // follow the rules above.
      for (const sql::Value& e : v.as_array()) a.push_back(value_to_json(e));
      return JsonValue::array(std::move(a));
    }
    case K::Vector: {
      sql::JsonArray a;
      // Widening a float to a double is exact, but it can bring out more digits: 0.1f becomes
      // about 0.10000000149011612. A non-finite element becomes null and keeps its place in the
      // array.
      for (float f : v.as_vector()) a.push_back(real_to_json(static_cast<double>(f)));
      return JsonValue::array(std::move(a));
    }
  }
  return JsonValue::null();
}

// An empty return tells the caller to print nothing, as for a row count with changes switched off.
std::string format_result(const sql::ExecutionResult& result, const ShellSettings& settings) {
  if (result.is_rows_affected())
    return settings.changes ? std::to_string(result.affected()) + " row(s) affected" : std::string();
  if (!result.is_rows()) return {};
  const sql::QueryResult& q = result.query();
  // Only a result with neither columns nor rows is silent. With columns but no rows the mode still
  // answers, for example with "(0 rows)" in table mode or "[]" in json mode.
  if (q.columns.empty() && q.rows.empty()) return {};
  switch (settings.mode) {
    case OutputMode::Box:
    case OutputMode::Table: return format_table(q, settings);
    case OutputMode::Csv: return format_csv(q, settings);
    case OutputMode::Json: return format_json(q);
    case OutputMode::Line: return format_line(q, settings);
  }
  return {};
}

}  // namespace quorvel::cli
