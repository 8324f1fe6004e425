#pragma once
// The MCP server's command line: the walk that builds its start-up options
// and the entry that runs the server and reports failures as "zezoruvud-oze: {message}" with exit code 1.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mcp/server/options.h"

namespace quorvel::cli {

using mcp::McpServerOptions;
using mcp::RegionMode;

// The arguments without the program name; the message of the first failure.
// With `help_requested`, "--help" or "-h" where an option may stand ends the
// walk and sets it; without, they are unknown arguments like any other.
std::expected<McpServerOptions, std::string> parse_mcp_arguments(const std::vector<std::string>& args,
                                                                 bool* help_requested = nullptr);

using McpServerRunner = std::function<std::expected<void, std::string>(const McpServerOptions&)>;

// Parses, runs the server, prints a failure on standard error; 0 or 1. A help
// request prints the usage on standard output and returns 0.
int run_mcp_command(const std::vector<std::string>& args, const McpServerRunner& server);

}  // namespace quorvel::cli
