#pragma once
// The memory tools and resource templates the server offers, in registry order.
#include <memory>
#include <vector>

#include "mcp/server/tool.h"

namespace quorvel::mcp {

// The tools in their fixed order: mem_recall, mem_fetch, mem_get, mem_edges,
// mem_profile, mem_summarize, mem_verify, mem_remember, mem_remember_batch,
// mem_update, mem_link, mem_unlink, mem_evolve, mem_evict, mem_forget. Each
// joins the list once the engine operation it calls exists.
std::vector<std::unique_ptr<McpTool>> make_memory_tools();
// The memory atom template "memory://atom/{id}".
std::vector<std::unique_ptr<McpResourceTemplate>> make_memory_resource_templates();

}  // namespace quorvel::mcp
