#pragma once
// Terminal services of the shell: the terminal test, a passphrase buffer
// that wipes itself, and the no-echo passphrase prompt.
#include <expected>
#include <string>
#include <string_view>

#include "core/db_error.h"

namespace quorvel::cli {

bool is_terminal(int fd) noexcept;

// A passphrase text, overwritten with zero bytes over its whole capacity
// before it is released or replaced.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) { assign(text); }
  SecretText(SecretText&& o) noexcept;
  SecretText& operator=(SecretText&& o) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe(); }

  void assign(std::string_view text);
  void push_back(char c);
  void pop_back() noexcept;
  void wipe() noexcept;
  std::string_view view() const noexcept { return text_; }
  bool empty() const noexcept { return text_.empty(); }

 private:
  // Growing would leave the old block unwiped: reserve and move by hand.
  std::string text_;
};

// Writes the prompt to the controlling terminal and reads one line from it
// with echo off; the terminal's modes are restored on every exit path. Ctrl-C
// and Ctrl-D on an empty line end the read with an error.
std::expected<SecretText, core::IoError> read_passphrase(std::string_view prompt);

// One line from descriptor `fd` (the trailing line feed and carriage return
// removed), for --passphrase-fd.
std::expected<SecretText, core::IoError> read_passphrase_fd(int fd);

}  // namespace quorvel::cli
