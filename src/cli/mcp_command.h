#pragma once
// The MCP server's command line: the walk that builds its start-up options,
// the option checks the server makes before serving, and the entry that
// reports failures as "zezoruvud-oze: {message}" with exit code 1.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::cli {

enum class RegionMode : std::uint8_t { Encrypted, Plaintext };

struct McpServerOptions {
  std::string database_path;
  std::string region_name = "default";
  std::string embedder_name;
  // Features this build does not contain; the server refuses them when set.
  std::optional<std::string> reranker;
  std::optional<std::string> model_dir;
  std::optional<std::string> reranker_dir;
  std::optional<std::string> models_dir;
  std::uint32_t tool_rate_limit = 120;
  RegionMode region_mode = RegionMode::Encrypted;
  bool allow_protected_memory_erasure = false;
};

// The arguments without the program name; the message of the first failure.
std::expected<McpServerOptions, std::string> parse_mcp_arguments(const std::vector<std::string>& args);

// What the server checks of its options before it opens anything.
std::expected<void, std::string> check_mcp_server_options(const McpServerOptions& options);

using McpServerRunner = std::function<std::expected<void, std::string>(const McpServerOptions&)>;

// Until the server is built into the module: checks the options and refuses.
std::expected<void, std::string> mcp_server_not_built(const McpServerOptions& options);

// Parses, runs the server, prints a failure on standard error; 0 or 1.
int run_mcp_command(const std::vector<std::string>& args, const McpServerRunner& server);

}  // namespace quorvel::cli
