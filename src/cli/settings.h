#pragma once
// The shell's settings record and output modes, and the one way results
// reach the current output (the file chosen with .output, else standard
// output).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db_error.h"

namespace quorvel::cli {

enum class OutputMode : std::uint8_t { Box = 0, Table = 1, Csv = 2, Json = 3, Line = 4 };

// Exact lowercase names only ("box", "table", "csv", "json", "line").
std::optional<OutputMode> parse_output_mode(std::string_view name) noexcept;
const char* output_mode_name(OutputMode mode) noexcept;

// An output file opened by .output; closing it is the owner's release.
class OutputFile {
 public:
  OutputFile() = default;
  explicit OutputFile(int fd) noexcept : fd_(fd) {}
  OutputFile(OutputFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  OutputFile& operator=(OutputFile&& o) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();
  int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

// Creates or truncates `path` for writing (0666 before the umask).
std::expected<OutputFile, core::IoError> open_output_file(const std::string& path);

struct ShellSettings {
  std::string null_display = "NULL";
  std::vector<std::uint64_t> column_widths;
  std::vector<std::string> read_stack;
  std::optional<OutputFile> output;
  bool headers = true;
  bool timer = false;
  bool changes = false;
  bool color = false;
  OutputMode mode = OutputMode::Box;
};

// Writes all of `bytes` to the descriptor, retrying short writes and EINTR.
std::expected<void, core::IoError> write_all(int fd, std::string_view bytes);

// The text and one line feed, in one write, to the output file when one is
// open, else to standard output.
std::expected<void, core::IoError> write_output_line(const ShellSettings& settings, std::string_view text);

// One diagnostic line (a line feed is added) on standard error; failures are
// dropped, there being nowhere left to report them.
void print_error_line(std::string_view text);

}  // namespace quorvel::cli
