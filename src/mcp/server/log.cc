// Diagnostic lines of the MCP server.
#include "mcp/server/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace quorvel::mcp {

namespace {
std::atomic<int> g_fd{STDERR_FILENO};
}

int set_diagnostic_fd(int fd) noexcept { return g_fd.exchange(fd); }

void write_diagnostic(std::string_view text) {
  std::string line;
  line.reserve(kDiagnosticPrefix.size() + text.size() + 1);
  line.append(kDiagnosticPrefix).append(text).push_back('\n');
  const int fd = g_fd.load();
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report to
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace quorvel::mcp
