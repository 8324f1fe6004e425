#include "cli/terminal.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "cli/settings.h"
#include "crypto/secure.h"

namespace quorvel::cli {

bool is_terminal(int fd) noexcept { return ::isatty(fd) == 1; }

SecretText::SecretText(SecretText&& o) noexcept : text_(std::move(o.text_)) { o.text_.clear(); }

SecretText& SecretText::operator=(SecretText&& o) noexcept {
  if (this != &o) {
    wipe();
    text_ = std::move(o.text_);
    o.text_.clear();
  }
  return *this;
}

void SecretText::assign(std::string_view text) {
  wipe();
  std::string fresh;
  fresh.reserve(text.size() < 64 ? 64 : text.size());
  fresh.assign(text);
  text_ = std::move(fresh);
}

void SecretText::push_back(char c) {
  if (text_.size() == text_.capacity()) {
    std::string bigger;
    bigger.reserve(text_.capacity() * 2 + 64);
    bigger.assign(text_);
    wipe();
    text_ = std::move(bigger);
  }
  text_.push_back(c);
}

void SecretText::pop_back() noexcept {
  if (text_.empty()) return;
  text_.back() = '\0';
  text_.pop_back();
}

void SecretText::wipe() noexcept {
  if (text_.capacity() > 0) crypto::zeroize_bytes(text_.data(), text_.capacity());
  text_.clear();
}

namespace {

// One byte from the descriptor, retried after a signal: 1, 0 at the end, -1.
ssize_t read_byte(int fd, char& c) {
  while (true) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n >= 0 || errno != EINTR) return n;
  }
}

class TtyModes {
 public:
  TtyModes(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  ~TtyModes() { ::tcsetattr(fd_, TCSAFLUSH, &saved_); }

 private:
  int fd_;
  termios saved_;
};

// The line-editing keys of a terminal's settings.
struct LineKeys {
  explicit LineKeys(const termios& t)
      : cc(t), utf8((t.c_iflag & IUTF8) != 0), word_erase((t.c_lflag & IEXTEN) != 0) {}

  // Whether `c` is the key of `slot`, or its usual value.
  bool is(char c, int slot, unsigned char usual) const {
    const auto b = static_cast<unsigned char>(c);
    return b == usual || (cc.c_cc[slot] != _POSIX_VDISABLE && b == cc.c_cc[slot]);
  }
  // The last character goes: a whole UTF-8 sequence when the terminal reads UTF-8.
  void erase_char(SecretText& line) const {
    while (utf8 && !line.empty() && (static_cast<unsigned char>(line.view().back()) & 0xC0) == 0x80) line.pop_back();
    line.pop_back();
  }
  // Blanks before the cursor, then the word before them.
  void erase_word(SecretText& line) const {
    auto blank = [&] { return line.view().back() == ' ' || line.view().back() == '\t'; };
    while (!line.empty() && blank()) line.pop_back();
    while (!line.empty() && !blank()) line.pop_back();
  }

  const termios& cc;
  bool utf8;
  bool word_erase;
};

}  // namespace

std::expected<SecretText, core::IoError> read_passphrase(std::string_view prompt) {
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(core::io_error_from_errno(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return std::unexpected(core::io_error_from_errno(errno));
  termios raw = saved;
  // No echo, and Ctrl-C read as a byte: the prompt itself ends on it, so no
  // signal can leave the terminal without echo.
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSAFLUSH, &raw) != 0) return std::unexpected(core::io_error_from_errno(errno));
  std::expected<SecretText, core::IoError> result;
  {
    TtyModes restore(fd, saved);
    // Shown only once echo is off and typed-ahead input is gone: what is
    // typed after the prompt appears is neither echoed nor discarded.
    if (auto w = write_all(fd, prompt); !w) return std::unexpected(w.error());
    // Echo and signals are off, so the keys a terminal's line discipline
    // would act on are acted on here, as it would: the erase and kill keys
    // edit the line, the end-of-file key ends an empty read and otherwise
    // hands over what was typed (which a line reader reads on from), the
    // interrupt key ends the prompt. The terminal's own settings say which
    // keys these are; the usual ones always work.
    const LineKeys keys(saved);
    SecretText line;
    while (true) {
      char c = 0;
      const ssize_t n = read_byte(fd, c);
      if (n < 0) {
        result = std::unexpected(core::io_error_from_errno(errno));
        break;
      }
      if (n == 0 || (keys.is(c, VEOF, 0x04) && line.empty())) {
        result = std::unexpected(core::io_error_from_string(core::IoErrorKind::UnexpectedEof, "end of input"));
        break;
      }
      if (keys.is(c, VINTR, 0x03)) {
        result = std::unexpected(core::io_error_from_string(core::IoErrorKind::Interrupted, "interrupted"));
        break;
      }
      if (c == '\r' || c == '\n') {
        result = std::move(line);
        break;
      }
      if (keys.is(c, VEOF, 0x04)) continue;
      if (keys.is(c, VERASE, 0x7F) || c == 0x08) {
        keys.erase_char(line);
      } else if (keys.is(c, VKILL, 0x15)) {
        line.wipe();
      } else if (keys.word_erase && keys.is(c, VWERASE, 0x17)) {
        keys.erase_word(line);
      } else {
        line.push_back(c);
      }
    }
  }
  (void)write_all(fd, "\n");
  return result;
}

std::expected<SecretText, core::IoError> read_passphrase_fd(int fd) {
  SecretText line;
  while (true) {
    char c = 0;
    const ssize_t n = read_byte(fd, c);
    if (n < 0) return std::unexpected(core::io_error_from_errno(errno));
    if (n == 0 || c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.view().back() == '\r') line.pop_back();
  return line;
}

}  // namespace quorvel::cli
