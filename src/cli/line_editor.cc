#include "cli/line_editor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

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

struct TerminalSize {
  std::size_t cols = 80;
  std::size_t rows = 0;  // 0: not known
};

TerminalSize terminal_size(int fd) {
  winsize ws{};
  TerminalSize size;
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0) {
    if (ws.ws_col > 0) size.cols = ws.ws_col;
    size.rows = ws.ws_row;
  }
  return size;
}

// A cursor movement of `n` rows up (`code` 'A') or down ('B'); none for 0.
void move_rows(std::size_t n, char code, std::string& out) {
  if (n == 0) return;
  out += "\x1b[";
  out += std::to_string(n);
  out.push_back(code);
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

// Copies drawn text (without line feeds) to `out`, keeping in `open` the
// style sequences in force at its end.
void copy_styled(std::string_view shown, std::string& open, std::string& out) {
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const char c = shown[i];
    if (c == '\x1b' && i + 1 < shown.size() && shown[i + 1] == '[') {
      const std::size_t end = shown.find('m', i);
      if (end != std::string_view::npos) {
        const std::string_view seq = shown.substr(i, end + 1 - i);
        if (seq == "\x1b[0m" || seq == "\x1b[39m") open.clear();
        else open += seq;
        out += seq;
        i = end;
        continue;
      }
    }
    out.push_back(c);
  }
}

// A line feed as drawn: a new terminal line that starts with the
// continuation prompt. The prompt is drawn without styles, and the styles
// open across the line feed (a string spanning lines) are taken up again
// after it.
void continuation(std::string_view open, std::string& out) {
  if (!open.empty()) out += "\x1b[0m";
  out += "\r\n";
  out += kContinuationPrompt;
  out += open;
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
        case '\n': {
          const std::size_t unchanged = std::exchange(validated_, buf_.size());
          if (ed_.helper_ == nullptr || ed_.helper_->validate(buf_, unchanged) == Validity::Valid) {
            cursor_ = buf_.size();
            show_hint_ = false;
            refresh();
            return finish({ReadOutcome::Kind::Line, buf_});
          }
          insert("\n");
          break;
        }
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
            replace(p, cursor_ - p, {});
            cursor_ = p;
            refresh();
          }
          break;
        case 0x01: move_to(0); break;
        case 0x05: move_to(buf_.size()); break;
        case 0x02: left(); break;
        case 0x06: right(); break;
        case 0x0B:
          replace(cursor_, buf_.size() - cursor_, {});
          refresh();
          break;
        case 0x15:
          replace(0, cursor_, {});
          cursor_ = 0;
          refresh();
          break;
        case 0x17: delete_word_back(); break;
        case 0x0C:
          (void)write_all(ed_.out_fd_, "\x1b[H\x1b[2J");
          screen_cleared_ = true;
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
    replace(cursor_, 0, s);
    cursor_ += s.size();
    refresh();
  }
  bool at_empty_last_line() const noexcept {
    return cursor_ == buf_.size() && (buf_.empty() || buf_.back() == '\n');
  }
  void delete_at_cursor() {
    if (cursor_ >= buf_.size()) return;
    replace(cursor_, char_len_at(buf_, cursor_), {});
    refresh();
  }
  void delete_word_back() {
    std::size_t p = cursor_;
    while (p > 0 && buf_[p - 1] == ' ') --p;
    while (p > 0 && buf_[p - 1] != ' ' && buf_[p - 1] != '\n') --p;
    replace(p, cursor_ - p, {});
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
    } else if (hint_) {
      // At the end of the line the right arrow takes the hint shown.
      replace(buf_.size(), 0, hint_text(*hint_));
      move_to(buf_.size());
    }
  }
  void history_step(int dir) {
    const auto& h = ed_.history_;
    if (dir < 0 && history_at_ == 0) return;
    if (dir > 0 && history_at_ >= h.size()) return;
    if (history_at_ == h.size()) saved_line_ = buf_;
    history_at_ = static_cast<std::size_t>(static_cast<long>(history_at_) + dir);
    replace(0, buf_.size(), history_at_ == h.size() ? saved_line_ : h[history_at_]);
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
    // The candidate shown (or the word as typed) makes way for the next.
    const std::string_view word =
        choice_ == completion_.candidates.size()
            ? std::string_view(original_).substr(completion_.start, original_cursor_ - completion_.start)
            : std::string_view(completion_.candidates[choice_].replacement);
    replace(completion_.start, cursor_ - completion_.start, word);
    cursor_ = completion_.start + word.size();
    refresh();
  }
  void end_completion() { completing_ = false; }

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

  using Carry = ShellHelper::HighlightCarry;

  // One line of the input (a line feed ends each but the last), as drawn.
  struct Line {
    std::size_t start = 0;  // offset in the input
    std::size_t size = 0;   // bytes, its line feed not counted
    // What the text before it leaves open to the highlighting, and the
    // style sequences in force where it starts; then the same at its end.
    Carry carry_in = Carry::kStart;
    Carry carry_out = Carry::kStart;
    std::string open_in;
    std::string open_out;
    std::string drawn;          // its text as drawn, without the prompt before it
    std::size_t first_row = 0;  // the row its prompt is drawn on, the first prompt's being 0
    std::size_t rows = 0;       // rows below that one that its end is on
    std::size_t end_col = 0;    // the column after its end
  };
  // A change not drawn yet: at `pos`, `removed` bytes gave way to `inserted`.
  struct Edit {
    std::size_t pos;
    std::size_t removed;
    std::size_t inserted;
  };

  // Every change of the input goes through here, so that the next refresh
  // draws again only the lines from the first one it touched.
  void replace(std::size_t pos, std::size_t count, std::string_view text) {
    buf_.replace(pos, count, text);
    validated_ = std::min(validated_, pos);
    // A second change before a refresh: the whole input is read again.
    edit_ = edit_ ? Edit{0, described_size(), buf_.size()} : Edit{pos, count, text.size()};
  }
  // The size of the input that `lines_` describe.
  std::size_t described_size() const noexcept { return lines_.back().start + lines_.back().size; }
  bool highlighting() const noexcept { return ed_.color_ && ed_.helper_ != nullptr; }

  // The line that holds byte `pos` (a line's line feed is its own).
  std::size_t line_at(std::size_t pos) const {
    const auto it = std::upper_bound(lines_.begin(), lines_.end(), pos,
                                     [](std::size_t p, const Line& l) { return p < l.start; });
    return static_cast<std::size_t>(it - lines_.begin()) - 1;
  }
  // The line drawn on `row`.
  std::size_t line_on_row(std::size_t row) const {
    const auto it = std::upper_bound(lines_.begin(), lines_.end(), row,
                                     [](std::size_t r, const Line& l) { return r < l.first_row; });
    return static_cast<std::size_t>(it - lines_.begin()) - 1;
  }
  std::string_view prompt_of(std::size_t line) const {
    return line == 0 ? std::string_view(prompt_) : kContinuationPrompt;
  }

  // Line `j`'s highlighting and styles, after what line j - 1 leaves open.
  void style_line(std::size_t j) {
    Line& l = lines_[j];
    l.carry_in = l.carry_out = j == 0 ? Carry::kStart : lines_[j - 1].carry_out;
    l.open_in = l.open_out = j == 0 ? std::string() : lines_[j - 1].open_out;
    const std::string_view text = std::string_view(buf_).substr(l.start, l.size);
    l.drawn.clear();
    if (!highlighting()) {
      copy_styled(text, l.open_out, l.drawn);
      return;
    }
    std::string shown;
    ed_.helper_->highlight_piece(text, l.carry_out, shown);
    copy_styled(shown, l.open_out, l.drawn);
  }
  // The rows below the first that `text` after `prompt` ends on, and the
  // column after it.
  static void lay_out(Line& l, std::string_view prompt, std::string_view text, std::size_t cols) {
    std::size_t row = 0, col = 0;
    advance(prompt, cols, row, col);
    advance(text, cols, row, col);
    l.rows = row;
    l.end_col = col;
  }
  // Each line's first row after the one before's, from line `from`, until
  // one from `settled` on keeps its row (those after it keep theirs too).
  // Returns whether a line from `settled` on moved.
  static bool place_rows(std::vector<Line>& lines, std::size_t from, std::size_t settled) {
    for (std::size_t j = std::max<std::size_t>(from, 1); j < lines.size(); ++j) {
      const std::size_t row = lines[j - 1].first_row + lines[j - 1].rows + 1;
      if (j >= settled && lines[j].first_row == row) return false;
      if (j >= settled) {
        for (std::size_t i = j; i < lines.size(); ++i)
          lines[i].first_row = lines[i - 1].first_row + lines[i - 1].rows + 1;
        return true;
      }
      lines[j].first_row = row;
    }
    return false;
  }

  // The lines whose drawing a change touched: `first` to `last` (none when
  // `first` is past the end); `moved` when lines after them moved.
  struct Changed {
    std::size_t first;
    std::size_t last;
    bool moved;
  };

  // Brings the lines up to date with the change not drawn yet. The lines it
  // touched are highlighted and laid out again; after them only as many as
  // the change of what is left open reaches are highlighted again.
  Changed update_lines(std::size_t cols) {
    if (!edit_) return {lines_.size(), 0, false};
    const Edit e = *edit_;
    edit_.reset();
    const std::size_t k = line_at(e.pos);
    const std::size_t m = line_at(e.pos + e.removed);
    const std::size_t shift = e.inserted - e.removed;  // modulo 2^64, so a shrinking input's too
    const std::size_t to = lines_[m].start + lines_[m].size + shift;
    std::vector<Line> fresh;
    for (std::size_t at = lines_[k].start;;) {
      const std::size_t nl = buf_.find('\n', at);
      const std::size_t end = nl >= to ? to : nl;
      fresh.emplace_back();
      fresh.back().start = at;
      fresh.back().size = end - at;
      if (end == to) break;
      at = end + 1;
    }
    const std::size_t after = k + fresh.size();
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(k), lines_.begin() + static_cast<std::ptrdiff_t>(m + 1));
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(k), std::make_move_iterator(fresh.begin()),
                  std::make_move_iterator(fresh.end()));
    for (std::size_t j = after; j < lines_.size(); ++j) lines_[j].start += shift;
    for (std::size_t j = k; j < after; ++j) {
      style_line(j);
      lay_out(lines_[j], prompt_of(j), std::string_view(buf_).substr(lines_[j].start, lines_[j].size), cols);
    }
    std::size_t last = after - 1;
    for (std::size_t j = after; j < lines_.size(); ++j) {
      const Line& before = lines_[j - 1];
      if (lines_[j].carry_in == before.carry_out && lines_[j].open_in == before.open_out) break;
      style_line(j);
      last = j;
    }
    return {k, last, place_rows(lines_, k, after)};
  }

  // The hint shown after the input: the rest of history entry `entry` from
  // byte `from`.
  struct Hint {
    std::size_t entry;
    std::size_t from;
    bool operator==(const Hint&) const = default;
  };
  std::string_view hint_text(const Hint& h) const { return std::string_view(ed_.history_[h.entry]).substr(h.from); }

  // The hint after `edit`. Keys that added at the input's end what the hint
  // shown began with leave the rest of the same entry as the hint: the
  // entries the search met before it did not begin with the shorter input,
  // so they do not begin with this one.
  std::optional<Hint> hint_after(const std::optional<Edit>& edit) const {
    if (ed_.helper_ == nullptr || !show_hint_) return std::nullopt;
    if (hint_ && edit && edit->removed == 0 && edit->pos == hint_->from && cursor_ == buf_.size() &&
        edit->pos + edit->inserted == buf_.size()) {
      const std::string& entry = ed_.history_[hint_->entry];
      if (entry.compare(hint_->from, edit->inserted, buf_, edit->pos, edit->inserted) == 0) {
        if (entry.size() == buf_.size()) return std::nullopt;
        return Hint{hint_->entry, buf_.size()};
      }
    }
    const auto source = ed_.helper_->hint_source(buf_, cursor_, ed_.history_, history_at_);
    if (!source) return std::nullopt;
    return Hint{*source, buf_.size()};
  }

  // The hint's lines after its first line feed, drawn and laid out as the
  // input's lines are. The lines of a history entry, once drawn, serve
  // every hint it gives: a key that moves the hint's start past a line feed
  // only skips a line. Returns whether those lines or their rows changed.
  bool update_hint_lines(const std::optional<Hint>& hint, std::string_view open, std::size_t head_end_row,
                         std::size_t cols) {
    const std::size_t nl = hint ? ed_.history_[hint->entry].find('\n', hint->from) : std::string::npos;
    if (nl == std::string::npos) {
      // None shown; the lines stay for the next hint from the same entry.
      const bool had = hint_skip_ < hint_lines_.size();
      hint_skip_ = hint_lines_.size();
      return had;
    }
    const std::size_t start = nl + 1;
    std::size_t at = find_hint_line(hint->entry, start, open);
    const bool drawn = at < hint_lines_.size();
    if (!drawn) {
      // From the entry's second line, which the hints of most of its
      // prefixes share; its styles there may differ only if the entry
      // holds escape sequences.
      draw_hint_lines(hint->entry, ed_.history_[hint->entry].find('\n') + 1, open, cols);
      at = find_hint_line(hint->entry, start, open);
      if (at == hint_lines_.size()) {
        draw_hint_lines(hint->entry, start, open, cols);
        at = 0;
      }
    }
    const std::size_t origin = head_end_row + 1 - hint_lines_[at].first_row;
    const bool changed = !drawn || at != hint_skip_ || origin != hint_origin_;
    hint_skip_ = at;
    hint_origin_ = origin;
    return changed;
  }
  // The drawn line of the hint's entry `entry` that starts at `start` with
  // the styles `open` in force, or hint_lines_.size().
  std::size_t find_hint_line(std::size_t entry, std::size_t start, std::string_view open) const {
    if (hint_lines_.empty() || hint_entry_ != entry) return hint_lines_.size();
    const auto it = std::lower_bound(hint_lines_.begin(), hint_lines_.end(), start,
                                     [](const Line& l, std::size_t s) { return l.start < s; });
    if (it == hint_lines_.end() || it->start != start || it->open_in != open) return hint_lines_.size();
    return static_cast<std::size_t>(it - hint_lines_.begin());
  }
  void draw_hint_lines(std::size_t entry, std::size_t start, std::string_view open, std::size_t cols) {
    hint_lines_.clear();
    hint_skip_ = 0;
    hint_entry_ = entry;
    std::string carried(open);
    const std::string_view text = ed_.history_[entry];
    for (std::size_t at = start;;) {
      const std::size_t nl = text.find('\n', at);
      const std::string_view piece = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
      Line& l = hint_lines_.emplace_back();
      l.start = at;
      l.size = piece.size();
      l.open_in = carried;
      copy_styled(piece, carried, l.drawn);
      l.open_out = carried;
      lay_out(l, kContinuationPrompt, piece, cols);
      if (nl == std::string_view::npos) break;
      at = nl + 1;
    }
    place_rows(hint_lines_, 0, hint_lines_.size());
  }

  // The input's lines and then the hint's after its first line feed.
  std::size_t drawn_lines() const noexcept { return lines_.size() + hint_lines_.size() - hint_skip_; }
  const Line& drawn_line(std::size_t j) const {
    return j < lines_.size() ? lines_[j] : hint_lines_[hint_skip_ + j - lines_.size()];
  }
  // The line of those drawn on `row`.
  std::size_t drawn_line_on_row(std::size_t row) const {
    if (hint_skip_ == hint_lines_.size() || row < hint_origin_ + hint_lines_[hint_skip_].first_row)
      return line_on_row(row);
    const auto it = std::upper_bound(hint_lines_.begin() + static_cast<std::ptrdiff_t>(hint_skip_), hint_lines_.end(),
                                     row - hint_origin_, [](std::size_t r, const Line& l) { return r < l.first_row; });
    return lines_.size() + static_cast<std::size_t>(it - hint_lines_.begin()) - 1 - hint_skip_;
  }

  // Draws the lines from `from` to the end, from the start of the row
  // `from`'s prompt is on; the hint's first line (`hint_head`, as drawn)
  // follows the input.
  void draw_lines(std::size_t from, std::string_view hint_head, std::string& out) const {
    out += "\r\x1b[J";
    for (std::size_t j = from; j < drawn_lines(); ++j) {
      const Line& l = drawn_line(j);
      if (j == from) {
        out += prompt_of(j);
        out += l.open_in;
      } else {
        continuation(l.open_in, out);
      }
      out += l.drawn;
      if (j + 1 == lines_.size()) {
        if (highlighting()) out += ShellHelper::highlight_closing(lines_.back().carry_out);
        out += hint_head;
      }
    }
  }

  // Draws what changed since the last refresh. What the screen shows is
  // what drawing the whole input again from its first prompt would show:
  // rows above the first line that changed stay as they are. An input taller
  // than the screen shows its last rows, as drawing it whole does; rows above
  // the screen are not drawn again.
  void refresh() {
    const TerminalSize size = terminal_size(ed_.out_fd_);
    const std::size_t cols = size.cols;
    const std::size_t height = size.rows == 0 ? SIZE_MAX : size.rows;
    const bool whole = !drawn_ || screen_cleared_ || cols != cols_ || height != height_;
    if (whole) {
      lines_.assign(1, Line{});
      edit_ = Edit{0, 0, buf_.size()};
      hint_.reset();
      hint_lines_.clear();
      hint_skip_ = 0;
    }
    const std::optional<Edit> edit = edit_;
    Changed changed = update_lines(cols);
    const std::size_t last_line = lines_.size() - 1;
    const Line& last = lines_.back();
    std::size_t changed_end = changed.first < lines_.size()
                                  ? lines_[changed.last].first_row + lines_[changed.last].rows
                                  : 0;

    // The hint: its first line goes on after the input's last, the others
    // are drawn as lines of their own.
    const auto hint = hint_after(edit);
    std::string hint_head, head_open;
    std::size_t end_row = last.first_row + last.rows, end_col = last.end_col;
    if (hint) {
      const std::string_view text = hint_text(*hint);
      const std::string_view head = text.substr(0, text.find('\n'));
      copy_styled(head, head_open, hint_head);
      advance(head, cols, end_row, end_col);
    }
    if (hint != hint_) {
      changed.first = std::min(changed.first, last_line);
      changed.last = std::max(changed.last, last_line);
      changed_end = std::max(changed_end, end_row);
    }
    if (update_hint_lines(hint, head_open, end_row, cols)) {
      changed.first = std::min(changed.first, last_line);
      changed.moved = true;
    }
    if (hint_skip_ < hint_lines_.size()) {
      end_row = hint_origin_ + hint_lines_.back().first_row + hint_lines_.back().rows;
      end_col = hint_lines_.back().end_col;
    }
    const bool end_at_edge = end_col == cols;
    if (end_at_edge) ++end_row;

    const std::size_t cursor_line = line_at(cursor_);
    std::size_t cur_row = lines_[cursor_line].first_row, cur_col = 0;
    advance(prompt_of(cursor_line), cols, cur_row, cur_col);
    advance(std::string_view(buf_).substr(lines_[cursor_line].start, cursor_ - lines_[cursor_line].start), cols,
            cur_row, cur_col);
    if (cur_col == cols) {
      ++cur_row;
      cur_col = 0;
    }
    // Where the cursor shows: a row above the screen's top is shown on it.
    const std::size_t cur_shown = end_row >= height ? std::max(cur_row, end_row + 1 - height) : cur_row;

    std::string out;
    // Moves from the row the cursor shows on to `row`, both on the screen.
    const auto move_to_row = [&](std::size_t row) {
      if (row < shown_row_) move_rows(shown_row_ - row, 'A', out);
      else move_rows(row - shown_row_, 'B', out);
    };
    const bool tall = !whole && end_row_ >= height_ && end_row >= height;
    bool drawn = true;
    if (whole) {
      if (!screen_cleared_) move_rows(cur_row_, 'A', out);
      draw_lines(0, hint_head, out);
    } else if (changed.first < lines_.size() &&
               !(tall && end_row == end_row_ && !changed.moved && changed_end + height <= end_row)) {
      const std::size_t row = lines_[changed.first].first_row;
      if (end_row_ < height_ || (row + height_ > end_row_ && end_row >= end_row_)) {
        // The row is on the screen, and the input does not shrink above
        // the screen's bottom: from there on all is drawn as before.
        move_to_row(row);
        draw_lines(changed.first, hint_head, out);
      } else {
        // From the screen's top: the first line with a row on it.
        move_rows(shown_row_ + height_ - 1 - end_row_, 'A', out);
        draw_lines(end_row >= height ? drawn_line_on_row(end_row + 1 - height) : 0, hint_head, out);
      }
    } else if (cur_row == cur_row_ && cur_col == cur_col_) {
      // Nothing on the screen changed: every change was above its top.
      hint_ = hint;
      return;
    } else {
      // Only the cursor moves.
      move_to_row(cur_shown);
      drawn = false;
    }
    if (drawn) {
      if (end_at_edge) out += "\r\n";  // the terminal waits to wrap; make it wrap so rows count as computed
      move_rows(end_row - cur_row, 'A', out);
    }
    out += "\r";
    if (cur_col > 0) out += "\x1b[" + std::to_string(cur_col) + "C";
    drawn_ = true;
    screen_cleared_ = false;
    cols_ = cols;
    height_ = height;
    end_row_ = end_row;
    hint_ = hint;
    cur_row_ = cur_row;
    cur_col_ = cur_col;
    shown_row_ = cur_shown;
    (void)write_all(ed_.out_fd_, out);
  }

  LineEditor& ed_;
  std::string prompt_;
  std::string buf_;
  std::size_t cursor_ = 0;
  std::size_t history_at_;
  std::string saved_line_;
  bool show_hint_ = true;
  bool completing_ = false;
  Completion completion_;
  std::string original_;
  std::size_t original_cursor_ = 0;
  std::size_t choice_ = 0;
  // The input's first bytes that are those of the input last validated in
  // this read (none before the first).
  std::size_t validated_ = 0;

  // What the terminal shows: the input's lines as drawn, the change not
  // drawn yet, and the rows and columns from the first prompt's row.
  std::vector<Line> lines_ = std::vector<Line>(1);
  std::optional<Edit> edit_;
  bool drawn_ = false;
  bool screen_cleared_ = false;
  std::size_t cols_ = 0;
  std::size_t height_ = 0;
  std::size_t end_row_ = 0;    // the last row drawn on
  std::size_t cur_row_ = 0;    // the cursor's row and column
  std::size_t cur_col_ = 0;
  std::size_t shown_row_ = 0;  // the row the cursor shows on
  std::optional<Hint> hint_;
  // The lines after the first of history entry `hint_entry_` as drawn
  // (from one of them on); the hint shows those from `hint_skip_`, the rows
  // counted from `hint_origin_`.
  std::vector<Line> hint_lines_;
  std::size_t hint_entry_ = 0;
  std::size_t hint_skip_ = 0;
  std::size_t hint_origin_ = 0;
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
