/*
 * Runs SQL for the shell, finds where typed statements end, and turns Ctrl-C into a cancellation
 * or a wake-up. While an InterruptGuard is alive, SIGINT trips the token installed by the
 * innermost InterruptWatch, or writes to a pipe when none is installed. execute_and_print installs
 * such a token around the execution alone, then formats and writes the result. PendingStatement
 * gathers input line by line and maps offsets in it back to lines and columns.
 */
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

namespace quorvel::cli {

namespace {

// The token of the statement now running (or of the watch held meanwhile);
// the SIGINT handler trips it.
std::atomic<core::CancelToken*> g_running_token{nullptr};
// Ctrl-C heard while no token is installed writes a byte here, so a reader
// waiting for input wakes whichever thread the signal reached.
std::atomic<int> g_idle_write_fd{-1};
// Not atomic, unlike the write end, because the handler never touches it.
int g_idle_read_fd = -1;
struct sigaction g_saved_sigint {};
int g_guard_depth = 0;

// The handler reads and writes only these and the token's flag: atomics a
// signal handler may touch must be lock-free.
static_assert(decltype(g_running_token)::is_always_lock_free && decltype(g_idle_write_fd)::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);

extern "C" void on_sigint(int) {
  // A running statement takes the signal whole: nothing reaches the pipe, so the next prompt does
  // not see a stale interrupt.
  if (core::CancelToken* t = g_running_token.load(std::memory_order_acquire)) {
    t->cancel();
    return;
  }
  if (const int fd = g_idle_write_fd.load(std::memory_order_acquire); fd >= 0) {
    // The interrupted code may be about to read errno, which write can change.
    const int saved = errno;
    const char byte = 0;
    // A full pipe already says the same.
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    errno = saved;
  }
}

constexpr std::string_view kColoredLabel = "\x1b[1m\x1b[31mError:\x1b[39m\x1b[0m";

}  // namespace

// Watches nest: the exchange installs this token and keeps the outer one. previous_ uses token_,
// so token_ must be declared first in the class.
InterruptWatch::InterruptWatch()
    : token_(std::make_shared<core::CancelToken>()),
      previous_(g_running_token.exchange(token_.get(), std::memory_order_acq_rel)) {}

// Watches must end in reverse order of creation, or the handler would be left with an outdated
// token.
InterruptWatch::~InterruptWatch() { g_running_token.store(previous_, std::memory_order_release); }

bool InterruptWatch::interrupted() const noexcept { return token_->is_cancelled(); }

InterruptScope::InterruptScope(const database::DatabaseCore& db) : db_(db) {
  database::push_cancellation_scope(db_, watch_.token());
}

InterruptScope::~InterruptScope() { (void)database::pop_cancellation_scope(db_); }

InterruptGuard::InterruptGuard() {
  // Only the outermost guard installs the handler, so g_saved_sigint never holds on_sigint from a
  // nested guard.
  if (g_guard_depth++ > 0) return;
  // Made once and kept: a handler may still run on another thread after
  // the last guard put the previous one back.
  if (g_idle_read_fd < 0) {
    int fds[2];
    // Non-blocking at both ends: the handler cannot stall on a full pipe, and draining stops once
    // it is empty. On failure both descriptors stay -1 and idle interrupts go unheard.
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

// Drains the pipe, so several presses count as one interrupt.
bool take_idle_interrupt() noexcept {
  if (g_idle_read_fd < 0) return false;
  bool heard = false;
  char buf[64];
  while (::read(g_idle_read_fd, buf, sizeof buf) > 0) heard = true;
  return heard;
}

bool is_statement_complete(std::string_view text) { return sql::StatementSplitter::split(text, nullptr).complete; }

bool is_inside_text(std::string_view text) { return sql::StatementSplitter::split(text, nullptr).open; }

bool has_statement_text(std::string_view text) { return sql::StatementSplitter::split(text, nullptr).has_statement; }

std::vector<std::string_view> statement_texts(std::string_view text) {
  std::vector<sql::StatementSpan> spans;
  (void)sql::StatementSplitter::split(text, &spans);
  std::vector<std::string_view> out;
  out.reserve(spans.size());
  // The views point into the caller's text, which must outlive them.
  for (const sql::StatementSpan& s : spans) out.push_back(text.substr(s.begin, s.end - s.begin));
  return out;
}

sql::StatementSplitter::Ends PendingStatement::statements(std::vector<sql::StatementSpan>& out) const {
  out = ended_;
  sql::StatementSplitter::Ends ends = splitter_.ends(&out);
  if (ends.tail) out.push_back(*ends.tail);
  return ends;
}

// Tries the line without its '\r' on a copy of the splitter. If that ends inside open text, the
// '\r' belongs to the content and stays; otherwise it is dropped.
std::string_view PendingStatement::without_line_end_return(std::string_view line) const {
  if (line.empty() || line.back() != '\r') return line;
  sql::StatementSplitter joined = splitter_;
  joined.feed(line.substr(0, line.size() - 1));
  return joined.ends().open ? line : line.substr(0, line.size() - 1);
}

void PendingStatement::append_line(std::string_view line, std::size_t line_number) {
  // Taken before the append, as the line's start offset: "ab" then "cd" start at 0 and 3, counting
  // the added newline.
  const std::size_t from = text_.size();
  lines_.emplace_back(from, line_number);
  text_.append(line);
  text_.push_back('\n');
  splitter_.feed(std::string_view(text_).substr(from), &ended_);
}

std::size_t PendingStatement::line_at(std::size_t offset) const {
  // Finds the first line starting beyond the offset and steps back one. With starts 0 and 3,
  // offset 2 falls in the first line and 3 in the second.
  auto after = std::upper_bound(lines_.begin(), lines_.end(), offset,
                                [](std::size_t o, const auto& entry) { return o < entry.first; });
  return after == lines_.begin() ? 0 : std::prev(after)->second;
}

// Needs from <= to. UTF-8 continuation bytes are not counted, so a multibyte character is one
// column. For "ab\ncd", from 0 at column 1 to 4, the newline resets to column 1 at offset 3, and
// 'c' makes it 2.
std::size_t column_after(std::string_view text, std::size_t from, std::size_t column, std::size_t to) {
  const std::size_t nl = to == from ? std::string_view::npos : text.substr(from, to - from).rfind('\n');
  if (nl != std::string_view::npos) {
    from += nl + 1;
    column = 1;
  }
  for (char c : text.substr(from, to - from))
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++column;
  return column;
}

std::size_t PendingStatement::column_at(std::size_t offset) const {
  // The last answer is cached, so rising offsets scan only the new bytes; a smaller one starts
  // over.
  if (offset < column_offset_) column_offset_ = 0, column_ = 1;
  column_ = column_after(text_, column_offset_, column_, offset);
  column_offset_ = offset;
  return column_;
}

void PendingStatement::clear() {
  text_.clear();
  lines_.clear();
  splitter_ = sql::StatementSplitter();
  ended_.clear();
  column_offset_ = 0;
  column_ = 1;
}

std::string run_time_line(double seconds) { return fmt::format("Run Time: {:.3f}s", seconds); }

bool execute_and_print(sql::Connection& connection, std::string_view sql, const ShellSettings& settings,
                       bool colored, const ErrorPlace* place) {
  const auto start = std::chrono::steady_clock::now();
  // The lambda ends the scope before any output, so Ctrl-C while printing no longer trips this
  // statement's token.
  sql::SqlResult<sql::ExecutionResult> result = [&] {
    InterruptScope running(*connection.database());
    return connection.execute(sql);
  }();
  if (!result) {
    const std::string text = place != nullptr ? place->tell(result.error()) : result.error().text();
    print_error_line(fmt::format("{} {}", colored ? kColoredLabel : std::string_view("Error:"), text));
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
    // Measured after the result is written, so formatting and output count too.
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
