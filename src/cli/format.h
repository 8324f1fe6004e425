#pragma once
// Turning a statement's outcome into the text the shell prints, in the five
// output modes, and the pieces shared with .dump (value literals, widths).
#include <span>
#include <string>
#include <string_view>

#include "cli/settings.h"
#include "sql/json/json_value.h"
#include "sql/session/result.h"
#include "sql/values/value.h"

namespace quorvel::cli {

// The text to print for one outcome; empty means print nothing. Never ends
// in a line feed.
std::string format_result(const sql::ExecutionResult& result, const ShellSettings& settings);

// A value as box, table, csv and line modes show it.
std::string value_display_text(const sql::Value& value, std::string_view null_display);
// Shortest round-trip decimal text, never in exponent form, no forced
// fraction (3.0 gives "3", 1e20 gives twenty zeros after the 1).
std::string real_display_text(double x);
// A text as one CSV field, quoted only when it must be.
std::string csv_field(std::string_view text);
// A value as json mode writes it.
sql::JsonValue value_to_json(const sql::Value& value);

// Terminal display columns of a UTF-8 text (wide East Asian characters count
// two, combining marks and controls none).
std::size_t display_width(std::string_view text);

// The drawing characters of box and table mode, as the 19-character preset
// strings give them (see text_table.cc for the positions).
inline constexpr std::string_view kBoxPreset = "││──╞═╪╡┆╌┼├┤┬┴┌┐└┘";
inline constexpr std::string_view kTablePreset = "||--+==+|-+||++++++";

struct TableLayout {
  std::string_view preset;
  // Entry i, when not 0, fixes column i's total width (padding included).
  std::span<const std::uint64_t> fixed_widths;
  // 0: every column as wide as its content; otherwise the table is fitted to
  // this many terminal columns, wrapping cell content.
  std::size_t max_width = 0;
};

// Draws the header (when not empty) and the rows; no trailing line feed.
std::string render_text_table(std::span<const std::string> header, std::span<const std::vector<std::string>> rows,
                              const TableLayout& layout);

}  // namespace quorvel::cli
