#pragma once
// The command tool: runs one allowlisted program with a literal argument
// vector (no shell) in a fixed directory, with a time limit, a scrubbed
// environment and capped output, and answers its exit status and output.
// The child leads its own process group, which is killed whole when the call
// ends; the output pumps are joined before the call returns, so nothing the
// call started outlives it (a descendant that leaves the group escapes: this
// is no sandbox).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tool.h"

namespace quorvel::ai {

inline constexpr std::size_t kCommandOutputCap = 1'048'576;
// How long output is still collected after the program has ended.
inline constexpr std::chrono::milliseconds kCommandCollectWindow{2000};

// True when the name is no bare basename: empty, a path separator, "..",
// control or white-space characters, only dots, or a Windows script wrapper.
bool is_unsafe_program_name(std::string_view name);

// The child's environment built from `parent` (NAME=value entries): only the
// variables of the allowlist (PATH, HOME, USER, LOGNAME, LANG, LANGUAGE,
// LC_*, TZ, TERM, TMPDIR) pass, and of those none whose name looks like a
// credential.
std::vector<std::string> child_environment(const char* const* parent);

// The program found through PATH as a bare name: empty and relative PATH
// entries are skipped, so a file in the working directory never stands in for
// an allowed program. Nothing when no entry has it as an executable file.
std::optional<std::string> find_program(std::string_view name, std::string_view path_value);

class RunCommandTool final : public AgentTool {
 public:
  // `allowed` passes the program-name rule and holds no duplicates; `workdir`
  // is canonical (the registry sees to both).
  // Any time-out of 64 bits is kept as given; one too long for the clock
  // means no time limit.
  RunCommandTool(std::vector<std::string> allowed, std::string workdir, std::uint64_t timeout_ms,
                 std::size_t max_output_bytes = kCommandOutputCap)
      : allowed_(std::move(allowed)),
        workdir_(std::move(workdir)),
        timeout_ms_(timeout_ms),
        max_output_(max_output_bytes) {}
  RunCommandTool(std::vector<std::string> allowed, std::string workdir, std::chrono::milliseconds timeout,
                 std::size_t max_output_bytes = kCommandOutputCap)
      : RunCommandTool(std::move(allowed), std::move(workdir),
                       static_cast<std::uint64_t>(std::max<std::int64_t>(timeout.count(), 0)), max_output_bytes) {}

  llm::ToolSpec spec() const override;
  ToolPermissions permissions() const override;
  ToolResult<std::string> call(const sql::JsonValue& args) override;

 private:
  std::vector<std::string> allowed_;
  std::string workdir_;
  std::uint64_t timeout_ms_;
  std::size_t max_output_;
};

// The tool as a registration builds it: `workdir` canonicalised, every
// allowed entry a bare program name, duplicates dropped (first kept, order
// kept). Failures are Failed for run_command: "working dir {} is not
// resolvable: {}", "allowed program {} must be a bare basename".
ToolResult<AgentToolPtr> make_run_command_tool(const std::vector<std::string>& allowed, const std::string& workdir,
                                               std::uint64_t timeout_ms);

}  // namespace quorvel::ai
