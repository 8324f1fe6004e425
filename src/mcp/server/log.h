#pragma once
// Diagnostics of the MCP server: one line each on standard error, prefixed
// "zezoruvud-oze: ". Standard output carries protocol frames only.
#include <string>
#include <string_view>

namespace quorvel::mcp {

inline constexpr std::string_view kDiagnosticPrefix = "zezoruvud-oze: ";

// `text` as one line: control characters (C0, DEL and C1), and the other
// characters that line readers take for a line break (U+2028, U+2029),
// written as escapes (\n, \r, \t, \u001b, \u009b), and bytes that are not
// UTF-8 as \xNN, so that text quoted from outside (a region name, a path,
// an engine error) cannot begin a line of its own or steer a terminal.
std::string one_line(std::string_view text);

// Writes prefix, one_line(text) and a newline in one write.
void write_diagnostic(std::string_view text);
// Where diagnostics go (standard error unless changed); returns the previous.
int set_diagnostic_fd(int fd) noexcept;

}  // namespace quorvel::mcp
