#pragma once
// What the MCP server is started with, and the checks it makes of them before
// it opens anything. Kept apart from the server so the command line can fill
// it without pulling in the transport.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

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

// The first refusal of an option, as one line of text.
std::expected<void, std::string> check_server_options(const McpServerOptions& options);

}  // namespace quorvel::mcp
