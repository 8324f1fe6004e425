#pragma once
// What the line editor asks of the shell: completion candidates, a history
// hint, the highlighted line, and whether the input is complete.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/parser/tokenizer.h"

namespace quorvel::sql {
class Connection;
}

namespace quorvel::cli {

extern const std::string_view SQL_KEYWORDS[68];
extern const std::string_view DOT_COMMAND_NAMES[26];

struct Candidate {
  std::string display;
  std::string replacement;
};

struct Completion {
  std::size_t start = 0;
  std::vector<Candidate> candidates;
};

enum class Validity { Valid, Incomplete };

class ShellHelper {
 public:
  std::vector<std::string> table_names;
  std::vector<std::string> column_names;

  void refresh_names(sql::Connection& connection);
  Completion complete(std::string_view line, std::size_t cursor) const;
  // `history` oldest first; `from` is the entry the editor is positioned on
  // (history.size() when editing a new line).
  std::optional<std::string> hint(std::string_view line, std::size_t cursor, std::span<const std::string> history,
                                  std::size_t from) const;
  // The entry of `history` whose rest after the line is the hint, if there is a hint.
  std::optional<std::size_t> hint_source(std::string_view line, std::size_t cursor,
                                         std::span<const std::string> history, std::size_t from) const;
  std::string highlight(std::string_view line) const;
  // What the text before a point leaves open for the highlighting after it:
  // nothing read yet, code, a string not closed yet, or a dot-command.
  enum class HighlightCarry : std::uint8_t { kStart, kCode, kString, kDotCommand };
  // Appends `text` highlighted as it reads after text that left `carry`
  // open, and sets `carry` to what `text` leaves open; the styles it leaves
  // open are not closed. highlight(a + b) is the pieces a and b, in turn, and
  // the closing of what b leaves open. A piece that ends at a line feed is
  // highlighted as the whole text is, as no token but a string spans one.
  void highlight_piece(std::string_view text, HighlightCarry& carry, std::string& out) const;
  // The sequences that close the styles `carry` leaves open.
  static std::string_view highlight_closing(HighlightCarry carry) noexcept;
  // Whether the input is complete. The editor asks again at each line of a
  // statement typed over several; the text read before is not read again
  // while the input goes on from it. `unchanged`: the input's first bytes
  // known to be those of the input last asked about (0: compared here).
  Validity validate(std::string_view input, std::size_t unchanged = 0) const;

 private:
  // The text the last validation read (its input and a line feed, as the
  // next line comes after one) and the splitter that read it.
  mutable std::string validated_;
  mutable sql::StatementSplitter validator_;
};

}  // namespace quorvel::cli
