#include "cli/execute.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "cli/dot_commands.h"
#include "cli/format.h"
#include "database/database.h"
#include "fmt/format.h"
#include "sql/parser/parse.h"

namespace quorvel::cli {

namespace {

// The token of the statement now running; the SIGINT handler trips it.
std::atomic<core::CancelToken*> g_running_token{nullptr};
struct sigaction g_saved_sigint {};
int g_guard_depth = 0;

extern "C" void on_sigint(int) {
  if (core::CancelToken* t = g_running_token.load(std::memory_order_acquire)) t->cancel();
}

constexpr std::string_view kColoredLabel = "\x1b[1m\x1b[31mError:\x1b[39m\x1b[0m";

}  // namespace

InterruptScope::InterruptScope(const database::DatabaseCore& db)
    : db_(db), token_(std::make_shared<core::CancelToken>()) {
  database::push_cancellation_scope(db_, token_);
  g_running_token.store(token_.get(), std::memory_order_release);
}

InterruptScope::~InterruptScope() {
  g_running_token.store(nullptr, std::memory_order_release);
  (void)database::pop_cancellation_scope(db_);
}

bool InterruptScope::interrupted() const noexcept { return token_->is_cancelled(); }

InterruptGuard::InterruptGuard() {
  if (g_guard_depth++ > 0) return;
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

bool is_statement_complete(std::string_view text) { return sql::split_script_ends(text).ends_at_boundary; }

bool is_inside_text(std::string_view text) { return sql::split_script_ends(text).open_at_end; }

bool has_statement_text(std::string_view text) { return sql::split_script_ends(text).has_statement; }

std::string_view PendingStatement::without_line_end_return(std::string_view line) const {
  if (line.empty() || line.back() != '\r') return line;
  sql::ScriptScanner joined = scanner_;
  joined.feed(line.substr(0, line.size() - 1));
  return joined.ends().open_at_end ? line : line.substr(0, line.size() - 1);
}

void PendingStatement::append_line(std::string_view line) {
  const std::size_t from = text_.size();
  text_.append(line);
  text_.push_back('\n');
  scanner_.feed(std::string_view(text_).substr(from));
}

void PendingStatement::clear() {
  text_.clear();
  scanner_ = sql::ScriptScanner();
}

std::vector<std::string_view> statement_pieces(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view piece : sql::split_script(text))
    if (has_statement_text(piece)) out.push_back(trim_text(piece));
  return out;
}

std::string run_time_line(double seconds) { return fmt::format("Run Time: {:.3f}s", seconds); }

namespace {

// The offset of the first byte of `piece` that is neither blank nor comment.
std::size_t statement_start(std::string_view piece) {
  std::size_t i = 0;
  while (i < piece.size()) {
    const char c = piece[i];
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      ++i;
    } else if (piece.substr(i).starts_with("--")) {
      i = std::min(piece.find('\n', i), piece.size());
    } else if (piece.substr(i).starts_with("/*")) {
      const std::size_t end = piece.find("*/", i + 2);
      i = end == std::string_view::npos ? piece.size() : end + 2;
    } else {
      break;
    }
  }
  return i;
}

}  // namespace

std::string ScriptLines::label(std::string_view piece) {
  piece.remove_prefix(statement_start(piece));
  if (piece.data() >= pending_.data() + counted_ && piece.data() <= pending_.data() + pending_.size()) {
    const auto offset = static_cast<std::size_t>(piece.data() - pending_.data());
    const auto skipped = pending_.substr(counted_, offset - counted_);
    line_ += static_cast<std::size_t>(std::count(skipped.begin(), skipped.end(), '\n'));
    counted_ = offset;
  }
  return fmt::format("near line {}: ", line_);
}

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
