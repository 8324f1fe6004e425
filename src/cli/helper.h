#pragma once
// What the line editor asks of the shell: completion candidates, a history
// hint, the highlighted line, and whether the input is complete.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
  std::string highlight(std::string_view line) const;
  Validity validate(std::string_view input) const;
};

}  // namespace quorvel::cli
