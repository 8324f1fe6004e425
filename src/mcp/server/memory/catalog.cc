// The memory tools and resource templates of the server.
#include "mcp/server/memory/catalog.h"

#include "mcp/server/memory/tools.h"

namespace quorvel::mcp {

// Builds the tool and resource template lists by appending one new object per entry. Push order is
// list order, so a tool added here belongs at its place in the sequence, not simply at the end.
// Each call constructs a separate set, owned through unique_ptr by the vector it returns; two
// calls share no objects, and destroying the vector destroys its tools or templates.
std::vector<std::unique_ptr<McpTool>> make_memory_tools() {
  std::vector<std::unique_ptr<McpTool>> tools;
  tools.push_back(std::make_unique<McpMemRecallTool>());
  tools.push_back(std::make_unique<McpMemFetchTool>());
  tools.push_back(std::make_unique<McpMemGetTool>());
  tools.push_back(std::make_unique<McpMemEdgesTool>());
  tools.push_back(std::make_unique<McpMemProfileTool>());
  tools.push_back(std::make_unique<McpMemSummarizeTool>());
  tools.push_back(std::make_unique<McpMemVerifyTool>());
  tools.push_back(std::make_unique<McpMemRememberTool>());
  tools.push_back(std::make_unique<McpMemRememberBatchTool>());
  tools.push_back(std::make_unique<McpMemUpdateTool>());
  tools.push_back(std::make_unique<McpMemLinkTool>());
  tools.push_back(std::make_unique<McpMemUnlinkTool>());
  tools.push_back(std::make_unique<McpMemEvolveTool>());
  tools.push_back(std::make_unique<McpMemEvictTool>());
  tools.push_back(std::make_unique<McpMemForgetTool>());
  return tools;
}

std::vector<std::unique_ptr<McpResourceTemplate>> make_memory_resource_templates() {
  std::vector<std::unique_ptr<McpResourceTemplate>> templates;
  templates.push_back(std::make_unique<AtomResourceTemplate>());
  return templates;
}

}  // namespace quorvel::mcp
