#pragma once
// The file tools: read one UTF-8 file, write one file, list one directory,
// each confined to an ordered list of canonical root directories. A path is
// resolved on the real file system and must land inside a root; what was
// resolved is then opened beneath that root's handle without following any
// link, so a link swapped in after the check cannot lead outside.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "ai/tool.h"

namespace quorvel::ai {

// file_read refuses files larger than this.
inline constexpr std::uint64_t kFileReadCap = 1'048'576;

// The roots are canonical absolute directory paths (the registry
// canonicalises them); the first is the default directory.
class FileToolBase : public AgentTool {
 public:
  explicit FileToolBase(std::vector<std::string> roots) : roots_(std::move(roots)) {}
  const std::vector<std::string>& roots() const noexcept { return roots_; }

 protected:
  // The first root shown as text, or "an allowed directory".
  std::string describe_roots() const;
  std::vector<std::string> roots_;
};

class ListDirTool final : public FileToolBase {
 public:
  using FileToolBase::FileToolBase;
  llm::ToolSpec spec() const override;
  ToolPermissions permissions() const override;
  ToolResult<std::string> call(const sql::JsonValue& args) override;
};

class FileReadTool final : public FileToolBase {
 public:
  using FileToolBase::FileToolBase;
  llm::ToolSpec spec() const override;
  ToolPermissions permissions() const override;
  ToolResult<std::string> call(const sql::JsonValue& args) override;
};

// Writes go to a temporary file in the target's directory that is renamed
// over the target (keeping an existing file's mode): a failed write leaves
// the old content whole.
class FileWriteTool final : public FileToolBase {
 public:
  using FileToolBase::FileToolBase;
  llm::ToolSpec spec() const override;
  ToolPermissions permissions() const override;
  ToolResult<std::string> call(const sql::JsonValue& args) override;
};

// The real path of an existing path (links, "." and ".." resolved), or the
// errno of the failure.
std::expected<std::string, int> canonical_path(const std::string& path);

enum class FileToolKind : std::uint8_t { ListDir, FileRead, FileWrite };

// The tool as a registration builds it: every root canonicalised in the
// order given (duplicates kept). The first root that does not resolve fails
// with Failed for the tool: "allowed root {} is not resolvable: {}".
ToolResult<AgentToolPtr> make_file_tool(FileToolKind kind, const std::vector<std::string>& allowed);

}  // namespace quorvel::ai
