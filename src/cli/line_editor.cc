#include "cli/line_editor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "cli/execute.h"
#include "cli/format.h"
#include "cli/settings.h"

namespace quorvel::cli {

namespace {

// Restores the terminal's modes when the read ends, whichever way it ends.
class RawMode {
 public:
  explicit RawMode(int fd) : fd_(fd) {
    if (::tcgetattr(fd, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_cflag |= CS8;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ok_ = ::tcsetattr(fd, TCSADRAIN, &raw) == 0;
  }
  ~RawMode() {
    if (ok_) ::tcsetattr(fd_, TCSADRAIN, &saved_);
  }
  bool ok() const noexcept { return ok_; }

 private:
  int fd_;
  termios saved_{};
  bool ok_ = false;
};

std::size_t terminal_columns(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// Byte length of the UTF-8 character that starts at `i`.
std::size_t char_len_at(std::string_view s, std::size_t i) {
  std::size_t j = i + 1;
  while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
  return j - i;
}

std::size_t prev_char_start(std::string_view s, std::size_t i) {
  if (i == 0) return 0;
  std::size_t j = i - 1;
  while (j > 0 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
  return j;
}

std::string escape_history(std::string_view entry) {
  std::string out;
  for (char c : entry) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out.push_back(c);
  }
  return out;
}

std::string unescape_history(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      const char n = line[++i];
      out.push_back(n == 'n' ? '\n' : n == 'r' ? '\r' : n);
    } else {
      out.push_back(line[i]);
    }
  }
  return out;
}

// The line as drawn: every line feed becomes a new terminal line that starts
// with the continuation prompt. The prompt is drawn without styles, and a
// style open across the line feed (a string spanning lines) is taken up again
// after it.
std::string with_continuation_prompts(std::string_view shown) {
  std::string out;
  std::string open_styles;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const char c = shown[i];
    if (c == '\x1b' && i + 1 < shown.size() && shown[i + 1] == '[') {
      const std::size_t end = shown.find('m', i);
      if (end != std::string_view::npos) {
        const std::string_view seq = shown.substr(i, end + 1 - i);
        if (seq == "\x1b[0m" || seq == "\x1b[39m") open_styles.clear();
        else open_styles += seq;
        out += seq;
        i = end;
        continue;
      }
    }
    if (c != '\n') {
      out.push_back(c);
      continue;
    }
    if (!open_styles.empty()) out += "\x1b[0m";
    out += "\r\n";
    out += kContinuationPrompt;
    out += open_styles;
  }
  return out;
}

bool supports_color() {
  if (std::getenv("NO_COLOR") != nullptr && *std::getenv("NO_COLOR") != '\0') return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

}  // namespace

// The state of one raw-mode read.
class LineEditor::Session {
 public:
  Session(LineEditor& ed, std::string_view prompt) : ed_(ed), prompt_(prompt), history_at_(ed.history_.size()) {}

  ReadOutcome run() {
    refresh();
    while (true) {
      char c = 0;
      const ssize_t n = ::read(ed_.in_fd_, &c, 1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return finish({ReadOutcome::Kind::Error, std::strerror(errno)});
      }
      if (n == 0) return finish({ReadOutcome::Kind::Eof, {}});
      const auto uc = static_cast<unsigned char>(c);
      if (uc == '\t') {
        tab();
        continue;
      }
      end_completion();
      switch (uc) {
        case '\r':
        case '\n':
          if (ed_.helper_ == nullptr || ed_.helper_->validate(buf_) == Validity::Valid) {
            cursor_ = buf_.size();
            show_hint_ = false;
            refresh();
            return finish({ReadOutcome::Kind::Line, buf_});
          }
          insert("\n");
          break;
        case 0x03: return finish({ReadOutcome::Kind::Interrupted, {}});
        case 0x04:
          // End of input on an empty line, the empty next line of a statement
          // still being typed included: that statement is dropped.
          if (at_empty_last_line()) return finish({ReadOutcome::Kind::Eof, {}});
          delete_at_cursor();
          break;
        case 0x7F:
        case 0x08:
          if (cursor_ > 0) {
            const std::size_t p = prev_char_start(buf_, cursor_);
            buf_.erase(p, cursor_ - p);
            cursor_ = p;
            refresh();
          }
          break;
        case 0x01: move_to(0); break;
        case 0x05: move_to(buf_.size()); break;
        case 0x02: left(); break;
        case 0x06: right(); break;
        case 0x0B:
          buf_.erase(cursor_);
          refresh();
          break;
        case 0x15:
          buf_.erase(0, cursor_);
          cursor_ = 0;
          refresh();
          break;
        case 0x17: delete_word_back(); break;
        case 0x0C:
          (void)write_all(ed_.out_fd_, "\x1b[H\x1b[2J");
          rows_above_ = 0;
          refresh();
          break;
        case 0x10: history_step(-1); break;
        case 0x0E: history_step(+1); break;
        case 0x1B: escape(); break;
        default:
          if (uc >= 0x20) {
            std::string ch(1, c);
            // The rest of a UTF-8 character.
            int more = uc >= 0xF0 ? 3 : uc >= 0xE0 ? 2 : uc >= 0xC0 ? 1 : 0;
            while (more-- > 0) {
              char d = 0;
              if (::read(ed_.in_fd_, &d, 1) != 1) break;
              ch.push_back(d);
            }
            insert(ch);
          }
          break;
      }
    }
  }

 private:
  ReadOutcome finish(ReadOutcome r) {
    (void)write_all(ed_.out_fd_, "\r\n");
    return r;
  }

  void insert(std::string_view s) {
    // Cut and appended: g++ 12 reports a false overlap (-Wrestrict) in an
    // insert into the middle of the line.
    std::string tail = buf_.substr(cursor_);
    buf_.resize(cursor_);
    buf_.append(s).append(tail);
    cursor_ += s.size();
    refresh();
  }
  bool at_empty_last_line() const noexcept {
    return cursor_ == buf_.size() && (buf_.empty() || buf_.back() == '\n');
  }
  void delete_at_cursor() {
    if (cursor_ >= buf_.size()) return;
    buf_.erase(cursor_, char_len_at(buf_, cursor_));
    refresh();
  }
  void delete_word_back() {
    std::size_t p = cursor_;
    while (p > 0 && buf_[p - 1] == ' ') --p;
    while (p > 0 && buf_[p - 1] != ' ' && buf_[p - 1] != '\n') --p;
    buf_.erase(p, cursor_ - p);
    cursor_ = p;
    refresh();
  }
  void move_to(std::size_t p) {
    cursor_ = p;
    refresh();
  }
  void left() {
    if (cursor_ > 0) move_to(prev_char_start(buf_, cursor_));
  }
  void right() {
    if (cursor_ < buf_.size()) {
      move_to(cursor_ + char_len_at(buf_, cursor_));
    } else if (auto h = current_hint()) {
      // At the end of the line the right arrow takes the hint.
      buf_ += *h;
      move_to(buf_.size());
    }
  }
  void history_step(int dir) {
    const auto& h = ed_.history_;
    if (dir < 0 && history_at_ == 0) return;
    if (dir > 0 && history_at_ >= h.size()) return;
    if (history_at_ == h.size()) saved_line_ = buf_;
    history_at_ = static_cast<std::size_t>(static_cast<long>(history_at_) + dir);
    buf_ = history_at_ == h.size() ? saved_line_ : h[history_at_];
    move_to(buf_.size());
  }
  void escape() {
    char seq[2];
    if (::read(ed_.in_fd_, &seq[0], 1) != 1) return;
    if (::read(ed_.in_fd_, &seq[1], 1) != 1) return;
    if (seq[0] == '[') {
      if (seq[1] >= '0' && seq[1] <= '9') {
        char tilde = 0;
        if (::read(ed_.in_fd_, &tilde, 1) != 1 || tilde != '~') return;
        if (seq[1] == '3') delete_at_cursor();
        else if (seq[1] == '1' || seq[1] == '7') move_to(0);
        else if (seq[1] == '4' || seq[1] == '8') move_to(buf_.size());
        return;
      }
      switch (seq[1]) {
        case 'A': history_step(-1); break;
        case 'B': history_step(+1); break;
        case 'C': right(); break;
        case 'D': left(); break;
        case 'H': move_to(0); break;
        case 'F': move_to(buf_.size()); break;
      }
    } else if (seq[0] == 'O') {
      if (seq[1] == 'H') move_to(0);
      else if (seq[1] == 'F') move_to(buf_.size());
    }
  }

  // Circular completion: each Tab puts the next candidate in place, then the
  // line as typed again.
  void tab() {
    if (ed_.helper_ == nullptr) return;
    if (!completing_) {
      Completion c = ed_.helper_->complete(buf_, cursor_);
      if (c.candidates.empty()) {
        (void)write_all(ed_.out_fd_, "\a");
        return;
      }
      completion_ = std::move(c);
      original_ = buf_;
      original_cursor_ = cursor_;
      completing_ = true;
      choice_ = 0;
    } else {
      choice_ = (choice_ + 1) % (completion_.candidates.size() + 1);
    }
    if (choice_ == completion_.candidates.size()) {
      buf_ = original_;
      cursor_ = original_cursor_;
    } else {
      const std::string& r = completion_.candidates[choice_].replacement;
      buf_ = original_.substr(0, completion_.start) + r + original_.substr(original_cursor_);
      cursor_ = completion_.start + r.size();
    }
    refresh();
  }
  void end_completion() { completing_ = false; }

  std::optional<std::string> current_hint() const {
    if (ed_.helper_ == nullptr || !show_hint_) return std::nullopt;
    return ed_.helper_->hint(buf_, cursor_, ed_.history_, history_at_);
  }

  // Row and column reached after writing `text` from (row, col); each line
  // after a line feed starts after the continuation prompt.
  static void advance(std::string_view text, std::size_t cols, std::size_t& row, std::size_t& col) {
    std::size_t i = 0;
    while (i < text.size()) {
      if (text[i] == '\n') {
        ++row;
        col = 0;
        advance(kContinuationPrompt, cols, row, col);
        ++i;
        continue;
      }
      const std::size_t len = char_len_at(text, i);
      const std::size_t w = display_width(text.substr(i, len));
      if (col + w > cols) {
        ++row;
        col = 0;
      }
      col += w;
      i += len;
    }
  }

  void refresh() {
    const std::size_t cols = terminal_columns(ed_.out_fd_);
    std::string out;
    if (rows_above_ > 0) out += "\x1b[" + std::to_string(rows_above_) + "A";
    out += "\r\x1b[J";
    out += prompt_;
    std::string shown = ed_.color_ && ed_.helper_ != nullptr ? ed_.helper_->highlight(buf_) : buf_;
    out += with_continuation_prompts(shown);
    const auto hint = current_hint();
    if (hint) out += with_continuation_prompts(*hint);
    std::size_t end_row = 0, end_col = 0;
    advance(prompt_, cols, end_row, end_col);
    std::size_t cur_row = end_row, cur_col = end_col;
    advance(buf_, cols, end_row, end_col);
    if (hint) advance(*hint, cols, end_row, end_col);
    if (end_col == cols) {
      // The terminal waits to wrap; make it wrap so rows count as computed.
      out += "\r\n";
      ++end_row;
      end_col = 0;
    }
    advance(std::string_view(buf_).substr(0, cursor_), cols, cur_row, cur_col);
    if (cur_col == cols) {
      ++cur_row;
      cur_col = 0;
    }
    if (end_row > cur_row) out += "\x1b[" + std::to_string(end_row - cur_row) + "A";
    out += "\r";
    if (cur_col > 0) out += "\x1b[" + std::to_string(cur_col) + "C";
    rows_above_ = cur_row;
    (void)write_all(ed_.out_fd_, out);
  }

  LineEditor& ed_;
  std::string prompt_;
  std::string buf_;
  std::size_t cursor_ = 0;
  std::size_t rows_above_ = 0;
  std::size_t history_at_;
  std::string saved_line_;
  bool show_hint_ = true;
  bool completing_ = false;
  Completion completion_;
  std::string original_;
  std::size_t original_cursor_ = 0;
  std::size_t choice_ = 0;
};

LineEditor::LineEditor(int in_fd, int out_fd, bool raw_capable, bool color)
    : in_fd_(in_fd), out_fd_(out_fd), raw_capable_(raw_capable), color_(color) {}

LineEditor::~LineEditor() = default;

std::expected<std::unique_ptr<LineEditor>, std::string> LineEditor::create(int in_fd, int out_fd) {
  bool raw = false;
  if (::isatty(in_fd) && ::isatty(out_fd)) {
    termios t{};
    if (::tcgetattr(in_fd, &t) != 0) return std::unexpected(std::string("failed to create editor: ") + std::strerror(errno));
    const char* term = std::getenv("TERM");
    raw = term == nullptr || std::strcmp(term, "dumb") != 0;
  }
  return std::unique_ptr<LineEditor>(new LineEditor(in_fd, out_fd, raw, raw && supports_color()));
}

ReadOutcome LineEditor::read_line(std::string_view prompt) {
  if (raw_capable_) {
    RawMode mode(in_fd_);
    if (mode.ok()) {
      Session s(*this, prompt);
      return s.run();
    }
  }
  return read_plain(prompt);
}

ReadOutcome LineEditor::read_plain(std::string_view prompt) {
  // Here the terminal's line discipline turns Ctrl-C into SIGINT (and drops
  // the line typed so far); the shell's handler, installed with SA_RESTART,
  // leaves a byte on its idle descriptor, waited for beside the input. One
  // heard before this prompt was not aimed at it.
  (void)take_idle_interrupt();
  (void)write_all(out_fd_, prompt);
  std::string input;
  std::size_t asked = 0;  // the input's bytes the validator has seen, unchanged since
  while (true) {
    std::size_t nl;
    while ((nl = pending_input_.find('\n')) == std::string::npos) {
      if (wait_for_input_or_interrupt()) {
        // A new line for the next prompt, as the editor draws it; what was
        // typed over several lines is dropped with the statement.
        pending_input_.clear();
        (void)write_all(out_fd_, "\n");
        return {ReadOutcome::Kind::Interrupted, {}};
      }
      char chunk[4096];
      const ssize_t n = ::read(in_fd_, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {ReadOutcome::Kind::Error, std::strerror(errno)};
      }
      if (n == 0) {
        // End of input on an empty line drops a statement still being typed
        // over several lines.
        if (pending_input_.empty()) return {ReadOutcome::Kind::Eof, {}};
        input += pending_input_;
        pending_input_.clear();
        return {ReadOutcome::Kind::Line, input};
      }
      pending_input_.append(chunk, static_cast<std::size_t>(n));
    }
    std::string line = pending_input_.substr(0, nl);
    pending_input_.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    input += line;
    if (helper_ == nullptr || helper_->validate(input, asked) == Validity::Valid)
      return {ReadOutcome::Kind::Line, input};
    asked = input.size();
    input.push_back('\n');
    (void)write_all(out_fd_, kContinuationPrompt);
  }
}

bool LineEditor::wait_for_input_or_interrupt() {
  const int interrupt_fd = idle_interrupt_fd();
  if (interrupt_fd < 0) return false;
  pollfd fds[2] = {{in_fd_, POLLIN, 0}, {interrupt_fd, POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;  // the read that follows reports what is wrong
    }
    if ((fds[1].revents & POLLIN) != 0 && take_idle_interrupt()) return true;
    if (fds[0].revents != 0) return false;
  }
}

void LineEditor::add_history(std::string_view entry) {
  if (!history_.empty() && history_.back() == entry) return;
  history_.emplace_back(entry);
  if (history_.size() > kMaxHistory) history_.erase(history_.begin());
}

bool LineEditor::load_history(const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) add_history(unescape_history(line));
  return true;
}

bool LineEditor::save_history(const std::string& path) const {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string text;
  for (const auto& e : history_) text += escape_history(e) + "\n";
  const bool ok = write_all(fd, text).has_value() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  ::chmod(path.c_str(), 0600);
  return true;
}

}  // namespace quorvel::cli
