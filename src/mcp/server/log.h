#pragma once
// Diagnostics of the MCP server: one line each on standard error, prefixed
// "zezoruvud-oze: ". Standard output carries protocol frames only.
#include <string_view>

namespace quorvel::mcp {

inline constexpr std::string_view kDiagnosticPrefix = "zezoruvud-oze: ";

// Writes prefix, text and a newline in one write.
void write_diagnostic(std::string_view text);
// Where diagnostics go (standard error unless changed); returns the previous.
int set_diagnostic_fd(int fd) noexcept;

}  // namespace quorvel::mcp
