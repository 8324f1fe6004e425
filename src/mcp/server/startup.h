#pragma once
// Start-up of the MCP server: checks the options, takes the passphrase from
// QUORVEL_KEY, opens or creates the database, opens the memory engine, binds
// the one served region to the mock embedder and serves it over stdio.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "mcp/server/stdio.h"

namespace quorvel::mcp {

enum class RegionMode : std::uint8_t { Plaintext = 0, Encrypted = 1 };

struct McpServerOptions {
  std::string db_path;
  std::string region = "default";
  std::string embedder;
  std::optional<std::string> model_dir;
  std::optional<std::string> models_dir;
  std::optional<std::string> reranker;
  std::optional<std::string> reranker_dir;
  std::uint32_t tool_rate_limit = 120;
  RegionMode region_mode = RegionMode::Encrypted;
  bool allow_protected_memory_erasure = false;
};

inline constexpr std::uint64_t kStdioFrameLimit = 10485760;

// Success, or one line of error text (never holding the passphrase).
std::expected<void, std::string> run_mcp_server(const McpServerOptions& options);
// The same over other descriptors and another catalog (tests).
std::expected<void, std::string> run_mcp_server(const McpServerOptions& options, StdioStreams streams,
                                                const McpCatalog& catalog);

}  // namespace quorvel::mcp
