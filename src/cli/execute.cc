#include "cli/execute.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

#include "cli/dot_commands.h"
#include "cli/format.h"
#include "database/database.h"
#include "fmt/format.h"
#include "sql/parser/parse.h"

namespace quorvel::cli {

namespace {

// The token of the statement now running (or of the watch held meanwhile);
// the SIGINT handler trips it.
std::atomic<core::CancelToken*> g_running_token{nullptr};
// Ctrl-C heard while no token is installed writes a byte here, so a reader
// waiting for input wakes whichever thread the signal reached.
std::atomic<int> g_idle_write_fd{-1};
int g_idle_read_fd = -1;
struct sigaction g_saved_sigint {};
int g_guard_depth = 0;

// The handler reads and writes only these and the token's flag: atomics a
// signal handler may touch must be lock-free.
static_assert(decltype(g_running_token)::is_always_lock_free && decltype(g_idle_write_fd)::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);

extern "C" void on_sigint(int) {
  if (core::CancelToken* t = g_running_token.load(std::memory_order_acquire)) {
    t->cancel();
    return;
  }
  if (const int fd = g_idle_write_fd.load(std::memory_order_acquire); fd >= 0) {
    const int saved = errno;
    const char byte = 0;
    // A full pipe already says the same.
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    errno = saved;
  }
}

constexpr std::string_view kColoredLabel = "\x1b[1m\x1b[31mError:\x1b[39m\x1b[0m";

}  // namespace

InterruptWatch::InterruptWatch()
    : token_(std::make_shared<core::CancelToken>()),
      previous_(g_running_token.exchange(token_.get(), std::memory_order_acq_rel)) {}

InterruptWatch::~InterruptWatch() { g_running_token.store(previous_, std::memory_order_release); }

bool InterruptWatch::interrupted() const noexcept { return token_->is_cancelled(); }

InterruptScope::InterruptScope(const database::DatabaseCore& db) : db_(db) {
  database::push_cancellation_scope(db_, watch_.token());
}

InterruptScope::~InterruptScope() { (void)database::pop_cancellation_scope(db_); }

InterruptGuard::InterruptGuard() {
  if (g_guard_depth++ > 0) return;
  // Made once and kept: a handler may still run on another thread after
  // the last guard put the previous one back.
  if (g_idle_read_fd < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      g_idle_read_fd = fds[0];
      g_idle_write_fd.store(fds[1], std::memory_order_release);
    }
  }
  (void)take_idle_interrupt();
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &g_saved_sigint);
}

InterruptGuard::~InterruptGuard() {
  if (--g_guard_depth > 0) return;
  ::sigaction(SIGINT, &g_saved_sigint, nullptr);
}

int idle_interrupt_fd() noexcept { return g_guard_depth > 0 ? g_idle_read_fd : -1; }

bool take_idle_interrupt() noexcept {
  if (g_idle_read_fd < 0) return false;
  bool heard = false;
  char buf[64];
  while (::read(g_idle_read_fd, buf, sizeof buf) > 0) heard = true;
  return heard;
}

bool is_statement_complete(std::string_view text) { return sql::split_script_ends(text).ends_at_boundary; }

bool is_inside_text(std::string_view text) { return sql::split_script_ends(text).open_at_end; }

bool has_statement_text(std::string_view text) { return sql::split_script_ends(text).has_statement; }

std::string_view PendingStatement::without_line_end_return(std::string_view line) const {
  if (line.empty() || line.back() != '\r') return line;
  sql::ScriptScanner joined = scanner_;
  joined.feed(line.substr(0, line.size() - 1));
  return joined.ends().open_at_end ? line : line.substr(0, line.size() - 1);
}

void PendingStatement::append_line(std::string_view line, std::size_t line_number) {
  const std::size_t from = text_.size();
  lines_.emplace_back(from, line_number);
  text_.append(line);
  text_.push_back('\n');
  scanner_.feed(std::string_view(text_).substr(from));
}

std::size_t PendingStatement::line_at(std::size_t offset) const {
  auto after = std::upper_bound(lines_.begin(), lines_.end(), offset,
                                [](std::size_t o, const auto& entry) { return o < entry.first; });
  return after == lines_.begin() ? 0 : std::prev(after)->second;
}

void PendingStatement::clear() {
  text_.clear();
  lines_.clear();
  scanner_ = sql::ScriptScanner();
}

std::vector<std::string_view> statement_pieces(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view piece : sql::split_script(text))
    if (has_statement_text(piece)) out.push_back(trim_text(piece));
  return out;
}

std::string run_time_line(double seconds) { return fmt::format("Run Time: {:.3f}s", seconds); }

bool execute_and_print(sql::Connection& connection, std::string_view sql, const ShellSettings& settings,
                       bool colored, std::string_view where) {
  const auto start = std::chrono::steady_clock::now();
  sql::SqlResult<sql::ExecutionResult> result = [&] {
    InterruptScope running(*connection.database());
    return connection.execute(sql);
  }();
  if (!result) {
    if (colored)
      print_error_line(fmt::format("{} {}{}", kColoredLabel, where, result.error().text()));
    else
      print_error_line(fmt::format("Error: {}{}", where, result.error().text()));
    return false;
  }
  const std::string text = format_result(*result, settings);
  if (!text.empty()) {
    if (auto w = write_output_line(settings, text); !w) {
      print_error_line("Error writing output: " + w.error().text());
      return false;
    }
  }
  if (settings.timer) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const double secs = std::max(0.0, std::chrono::duration<double>(elapsed).count());
    if (auto w = write_output_line(settings, run_time_line(secs)); !w) {
      print_error_line("Error writing output: " + w.error().text());
      return false;
    }
  }
  return true;
}

}  // namespace quorvel::cli
