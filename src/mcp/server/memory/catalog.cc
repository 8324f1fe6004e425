// The memory tools and resource templates of the server.
#include "mcp/server/memory/catalog.h"

namespace quorvel::mcp {

std::vector<std::unique_ptr<McpTool>> make_memory_tools() { return {}; }

std::vector<std::unique_ptr<McpResourceTemplate>> make_memory_resource_templates() { return {}; }

}  // namespace quorvel::mcp
