#pragma once
// The agent tool interface: what a tool tells the model about itself, what it
// may touch, its one call, the registry that finds tools by name, and the
// readers every tool uses for its JSON arguments.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/errors.h"
#include "llm/completion.h"
#include "sql/json/json_value.h"

namespace quorvel::ai {

struct NetworkPermission {
  std::vector<std::string> allow_domains;
  friend bool operator==(const NetworkPermission&, const NetworkPermission&) = default;
};

// Directory roots a tool may read below and write below.
struct FilesystemPermission {
  std::vector<std::string> read;
  std::vector<std::string> write;
  friend bool operator==(const FilesystemPermission&, const FilesystemPermission&) = default;
};

struct ExecPermission {
  std::vector<std::string> programs;
  std::string working_dir;
  std::uint64_t timeout_ms = 0;
  friend bool operator==(const ExecPermission&, const ExecPermission&) = default;
};

struct ToolPermissions {
  std::optional<NetworkPermission> network;
  std::optional<FilesystemPermission> filesystem;
  std::optional<ExecPermission> exec;
  friend bool operator==(const ToolPermissions&, const ToolPermissions&) = default;
};

inline ToolPermissions no_tool_permissions() { return {}; }

class ToolError {
 public:
  enum class Kind : std::uint8_t { UnknownTool, BadArguments, Failed };

  static ToolError unknown_tool(std::string name) { return ToolError(Kind::UnknownTool, std::move(name), {}); }
  static ToolError bad_arguments(std::string tool, std::string detail) {
    return ToolError(Kind::BadArguments, std::move(tool), std::move(detail));
  }
  static ToolError failed(std::string tool, std::string detail) {
    return ToolError(Kind::Failed, std::move(tool), std::move(detail));
  }

  Kind kind() const noexcept { return kind_; }
  // The tool's name (the unknown name for UnknownTool).
  const std::string& tool() const noexcept { return tool_; }
  const std::string& detail() const noexcept { return detail_; }

  // "unknown tool: {}", "bad arguments for {}: {}", "tool {} failed: {}".
  std::string text() const;
  // Failed is an operational error; the other two are the caller's mistakes.
  ErrorClass error_class() const noexcept {
    return kind_ == Kind::Failed ? ErrorClass::Operational : ErrorClass::Programming;
  }

  friend bool operator==(const ToolError&, const ToolError&) = default;

 private:
  ToolError(Kind k, std::string tool, std::string detail) : kind_(k), tool_(std::move(tool)), detail_(std::move(detail)) {}
  Kind kind_;
  std::string tool_;
  std::string detail_;
};

template <class T>
using ToolResult = std::expected<T, ToolError>;

inline std::unexpected<ToolError> tool_fail(ToolError e) { return std::unexpected(std::move(e)); }
inline std::unexpected<ToolError> tool_bad_arguments(std::string_view tool, std::string detail) {
  return tool_fail(ToolError::bad_arguments(std::string(tool), std::move(detail)));
}

// One tool. `spec` and `permissions` give fresh records on every call; `call`
// runs the tool once on the model's arguments (as a rule an object), which it
// never changes. Tools may be called from any thread, one call at a time.
class AgentTool {
 public:
  virtual ~AgentTool() = default;
  virtual llm::ToolSpec spec() const = 0;
  virtual ToolPermissions permissions() const = 0;
  virtual ToolResult<std::string> call(const sql::JsonValue& args) = 0;
  // False for a tool whose permissions its author did not declare (a host
  // language tool): nothing shows it cannot write, so read-only rounds refuse it.
  virtual bool declares_permissions() const noexcept { return true; }
};

using AgentToolPtr = std::unique_ptr<AgentTool>;

// The tools of one agent by name. Iteration follows registration order; a
// replaced tool keeps its place, so the order depends only on the names and
// the order they were registered in.
class AgentToolRegistry {
 public:
  AgentToolRegistry() = default;
  AgentToolRegistry(AgentToolRegistry&&) noexcept = default;
  AgentToolRegistry& operator=(AgentToolRegistry&&) noexcept = default;

  // Keys the tool by its spec's name; a tool already there is released.
  void register_tool(AgentToolPtr tool);
  std::vector<std::string> names() const;
  bool contains(std::string_view name) const noexcept;
  // The tool of that name, or null.
  const AgentTool* tool(std::string_view name) const noexcept { return find(name); }
  std::vector<llm::ToolSpec> specs() const;
  std::optional<ToolPermissions> permissions(std::string_view name) const;
  // The tool's declares_permissions; false for an unknown name.
  bool declares_permissions(std::string_view name) const noexcept;
  ToolResult<std::string> call(std::string_view name, const sql::JsonValue& args);

  std::size_t size() const noexcept { return tools_.size(); }
  bool empty() const noexcept { return tools_.empty(); }

 private:
  AgentTool* find(std::string_view name) const noexcept;
  std::vector<std::pair<std::string, AgentToolPtr>> tools_;
};

// Argument readers. `args` other than an object has every key absent; a key
// holding null is present and fails the type test. Failures are BadArguments
// of `tool` naming the key.
ToolResult<std::string> require_string_arg(const sql::JsonValue& args, std::string_view key, std::string_view tool);
// A number written as an unsigned decimal integer (5, not 5.0 or 5e0).
ToolResult<std::uint64_t> optional_u64_arg(const sql::JsonValue& args, std::string_view key, std::string_view tool,
                                           std::uint64_t fallback);
ToolResult<std::vector<std::string>> optional_string_list_arg(const sql::JsonValue& args, std::string_view key,
                                                              std::string_view tool);
ToolResult<bool> optional_bool_arg(const sql::JsonValue& args, std::string_view key, std::string_view tool);
// A finite number that stays finite as a 32-bit float, narrowed to it.
ToolResult<std::optional<float>> optional_number_arg(const sql::JsonValue& args, std::string_view key,
                                                     std::string_view tool);
// A number written as a decimal integer with an optional "-", in 64 signed bits.
ToolResult<std::optional<std::int64_t>> optional_i64_arg(const sql::JsonValue& args, std::string_view key,
                                                         std::string_view tool);

// Texts shown to the model or in errors: a byte string as UTF-8, every
// invalid sequence replaced by U+FFFD.
std::string display_text(std::string_view bytes);

// Text a tool error quotes that came from the model (an argument, a tool
// name) or from code the tool does not control (an engine error, a Python
// tool's exception): its first kToolErrorQuoteChars characters, then "..."
// and the full length, so that one huge argument cannot become a huge error
// and, through the run, a huge evidence atom.
inline constexpr std::size_t kToolErrorQuoteChars = 300;
// display_text of the kept part: "AAAA... (8000000 bytes)".
std::string bounded_display_text(std::string_view bytes);
// quoted of the kept part, the length after the closing quote: "\"AAAA\"... (8000000 bytes)".
std::string bounded_quoted(std::string_view text);
// `["a", "b"]`: each entry double-quoted with backslash escapes, ", " between.
std::string quoted_list(const std::vector<std::string>& items);
std::string quoted(std::string_view text);

}  // namespace quorvel::ai
