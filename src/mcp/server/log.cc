// Diagnostic lines of the MCP server.
#include "mcp/server/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>

#include "fmt/format.h"
#include "sql/values/utf8.h"

namespace quorvel::mcp {

namespace {
std::atomic<int> g_fd{STDERR_FILENO};
}

std::string one_line(std::string_view raw) {
  // Bytes that are not UTF-8 (a file name can hold any) first become \xNN,
  // so the line is valid UTF-8 and no stray byte reads as a C1 control.
  const std::string text = sql::escape_invalid_utf8(raw);
  std::string out;
  out.reserve(text.size());
  auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = byte(i);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
    } else if (c == 0xC2 && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F) {
      // The C1 controls U+0080..U+009F: U+0085 breaks lines, U+009B starts
      // a terminal control sequence.
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", byte(i + 1));
      i += 1;
    } else if (c == 0xE2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) {
      out += byte(i + 2) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

int set_diagnostic_fd(int fd) noexcept { return g_fd.exchange(fd); }

void write_diagnostic(std::string_view text) {
  std::string line(kDiagnosticPrefix);
  line.append(one_line(text)).push_back('\n');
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
