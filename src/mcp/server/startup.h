#pragma once
// Start-up of the MCP server: checks the options, takes the passphrase from
// QUORVEL_KEY, opens or creates the database, opens the memory engine, binds
// the one served region to the mock embedder and serves it over stdio.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "mcp/server/options.h"
#include "mcp/server/stdio.h"

namespace quorvel::mcp {

// Success, or one line of error text (never holding the passphrase).
std::expected<void, std::string> run_mcp_server(const McpServerOptions& options);
// The same over other descriptors and another catalog (tests).
std::expected<void, std::string> run_mcp_server(const McpServerOptions& options, StdioStreams streams,
                                                const McpCatalog& catalog);

}  // namespace quorvel::mcp
