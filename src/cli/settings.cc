/*
 * Converts output modes to and from their names, owns the descriptor of an output file, and writes
 * result and diagnostic lines. write_output_line builds the whole line, then hands it to write_all
 * with either the output file's descriptor or standard output. print_error_line takes the same
 * path to standard error.
 */
#include "cli/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace quorvel::cli {

namespace {
// Indexed by OutputMode's numeric value, so the order must match the enum: "csv" sits at 2 because
// Csv is 2.
constexpr const char* kModeNames[] = {"box", "table", "csv", "json", "line"};
// Standard output is shared with whatever else the process prints: one line
// goes out whole under this lock.
std::mutex g_stdout_mutex;
}  // namespace

std::optional<OutputMode> parse_output_mode(std::string_view name) noexcept {
  for (int i = 0; i < 5; ++i)
    if (name == kModeNames[i]) return static_cast<OutputMode>(i);
  return std::nullopt;
}

const char* output_mode_name(OutputMode mode) noexcept { return kModeNames[static_cast<int>(mode)]; }

OutputFile& OutputFile::operator=(OutputFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    // Leaves the source without a descriptor, so its destructor does not close the one just taken
    // over.
    o.fd_ = -1;
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<OutputFile, core::IoError> open_output_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(core::io_error_from_errno(errno));
  return OutputFile(fd);
}

std::expected<void, core::IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::io_error_from_errno(errno));
    }
    // An error here, because retrying a write that takes nothing could loop forever.
    if (n == 0) return std::unexpected(core::io_error_from_string(core::IoErrorKind::WriteZero, "failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, core::IoError> write_output_line(const ShellSettings& settings, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  if (settings.output) return write_all(settings.output->fd(), line);
  std::lock_guard lock(g_stdout_mutex);
  return write_all(STDOUT_FILENO, line);
}

void print_error_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  (void)write_all(STDERR_FILENO, line);
}

}  // namespace quorvel::cli
