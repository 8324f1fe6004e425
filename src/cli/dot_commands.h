#pragma once
// The dot-command table and its dispatcher.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "cli/settings.h"
#include "sql/session/connection.h"
#include "sql/values/schema.h"

namespace quorvel::database {
class DatabaseCore;
}

namespace quorvel::cli {

// Where dot-command messages go: standard output, or a buffer (the REPL's
// init file collects them and prints them at once).
class TextWriter {
 public:
  virtual ~TextWriter() = default;
  virtual std::expected<void, core::IoError> write(std::string_view text) = 0;
};

class FdWriter final : public TextWriter {
 public:
  explicit FdWriter(int fd) noexcept : fd_(fd) {}
  std::expected<void, core::IoError> write(std::string_view text) override { return write_all(fd_, text); }

 private:
  int fd_;
};

class BufferWriter final : public TextWriter {
 public:
  std::expected<void, core::IoError> write(std::string_view text) override {
    buffer.append(text);
    return {};
  }
  std::string buffer;
};

struct DotCommandInfo {
  std::string_view name;
  std::string_view args;
  std::string_view description;
};
extern const DotCommandInfo DOT_COMMANDS[27];

struct DotOutcome {
  enum class Kind { Ok, Failed, Quit, QuitFailed, Open };
  Kind kind = Kind::Ok;
  std::string path;  // Open only

  static DotOutcome ok() { return {}; }
  static DotOutcome failed() { return {Kind::Failed, {}}; }
  static DotOutcome of(bool ok) { return ok ? DotOutcome::ok() : failed(); }
  bool operator==(const DotOutcome&) const = default;
};

// Runs one dot-command line (trimmed, first character a dot).
DotOutcome run_dot_command(std::string_view line, const std::shared_ptr<database::DatabaseCore>& database,
                           sql::Connection& connection, ShellSettings& settings, TextWriter& out);

// Words split at runs of Unicode white space.
std::vector<std::string> split_words(std::string_view line);
// Unicode white space trimmed at both ends.
std::string_view trim_text(std::string_view text);

// CREATE TABLE text as .schema prints it (no trailing line feed).
std::string render_table_ddl(std::string_view name, const sql::TableSchema& schema);

}  // namespace quorvel::cli
