/*
 * Supports typing at the shell prompt: completing words, hinting from history, colouring the line
 * and telling whether the input can run yet. refresh_names must run before complete can offer
 * tables and columns, and again after the schema changes, since complete reads only the stored
 * lists. highlight_piece colours text in pieces and hands its state on through a HighlightCarry
 * owned by the caller. validate remembers the text it has read, so input that only grows is not
 * read from the start each time.
 */
#include "cli/helper.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "cli/dot_commands.h"
#include "cli/execute.h"
#include "sql/session/connection.h"
#include "sql/values/schema_objects.h"

namespace quorvel::cli {

// Entries must be upper case, since is_keyword and complete raise the typed word to upper case
// before comparing. Keyword candidates come out in this order. The size is written out and has to
// change with the list.
const std::string_view SQL_KEYWORDS[68] = {
    "SELECT", "FROM",    "WHERE",  "INSERT", "INTO",     "VALUES",   "UPDATE",  "SET",    "DELETE",  "CREATE",
    "TABLE",  "DROP",    "ALTER",  "INDEX",  "PRIMARY",  "KEY",      "NOT",     "NULL",   "INTEGER", "TEXT",
    "REAL",   "BLOB",    "BOOLEAN", "AND",   "OR",       "IN",       "EXISTS",  "BETWEEN", "LIKE",   "IS",
    "ORDER",  "BY",      "ASC",    "DESC",   "LIMIT",    "OFFSET",   "GROUP",   "HAVING", "DISTINCT", "AS",
    "ON",     "JOIN",    "INNER",  "LEFT",   "RIGHT",    "CROSS",    "OUTER",   "BEGIN",  "COMMIT",  "ROLLBACK",
    "COUNT",  "SUM",     "AVG",    "MIN",    "MAX",      "CASE",     "WHEN",    "THEN",   "ELSE",    "END",
    "COALESCE", "NULLIF", "CAST",  "EXPLAIN", "TRUE",    "FALSE",    "IF",      "UNIQUE"};

// Lower case with the leading dot, because complete lowercases what was typed, dot included, and
// compares it by prefix.
const std::string_view DOT_COMMAND_NAMES[26] = {
    ".help",   ".quit",  ".exit",    ".tables", ".schema", ".indexes", ".mode", ".headers", ".nullvalue",
    ".timer",  ".changes", ".stats", ".backup", ".compact", ".verify", ".audit", ".rekey",  ".dump",
    ".read",   ".open",  ".output",  ".width",  ".sync",   ".listen",  ".keygen", ".nodeid"};

namespace {

// Decides which characters continue a word. ASCII is settled by ranges without asking ICU; beyond
// it, alphabetic characters and the three number categories count, so names in other scripts stay
// whole.
bool is_word_char(UChar32 c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto cat = u_charType(c);
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

// The narrower test for the start of a word: digits are left out, so highlight_piece can colour
// them as numbers.
bool is_letter(UChar32 c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
}

std::string ascii_upper(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

// Reads the UTF-8 character at byte i and sets next to the byte after it; i must lie before the
// end of s. Ill-formed bytes give a negative value but still move next forward, so loops over a
// line always end. Callers test for c >= 0 before classifying.
UChar32 char_at(std::string_view s, std::size_t i, std::size_t& next) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  auto at = static_cast<std::int32_t>(i);
  UChar32 c;
  U8_NEXT(p, at, static_cast<std::int32_t>(s.size()), c);
  next = static_cast<std::size_t>(at);
  return c;
}

bool is_keyword(std::string_view word) {
  const std::string up = ascii_upper(word);
  return std::find(std::begin(SQL_KEYWORDS), std::end(SQL_KEYWORDS), up) != std::end(SQL_KEYWORDS);
}

}  // namespace

// Rebuilds both lists from the connection. Column names are pooled over all tables without regard
// to which table is in use, and a name shared by several tables is kept once. The comparison is
// exact, so Id and id both stay.
void ShellHelper::refresh_names(sql::Connection& connection) {
  table_names = connection.tables();
  std::sort(table_names.begin(), table_names.end());
  column_names.clear();
  for (const auto& t : table_names) {
    auto schema = connection.table_schema(t);
    // A table whose schema can't be had is left out of the columns only; its own name is still
    // offered.
    if (!schema) continue;
    for (const auto& c : schema->columns())
      if (std::find(column_names.begin(), column_names.end(), c.name) == column_names.end())
        column_names.push_back(c.name);
  }
  std::sort(column_names.begin(), column_names.end());
}

Completion ShellHelper::complete(std::string_view line, std::size_t cursor) const {
  Completion out;
  // Also makes line.front() below valid, since a cursor above 0 and within the line means the line
  // isn't empty.
  if (cursor == 0 || cursor > line.size()) return out;
  if (line.front() == '.') {
    // Everything up to the cursor is compared, not just the last word. No command name holds a
    // blank, so once an argument is being typed nothing matches and no candidates are given.
    const std::string typed = sql::ascii_lowercase(line.substr(0, cursor));
    for (auto name : DOT_COMMAND_NAMES)
      if (name.starts_with(typed)) out.candidates.push_back({std::string(name), std::string(name)});
    return out;
  }
  // The word: the longest run of word characters ending at the cursor.
  std::size_t start = cursor;
  {
    std::size_t i = 0, word_start = 0;
    bool in_word = false;
    // Scans forward from the line's start because UTF-8 is decoded forward here. In "SELECT na"
    // with the cursor at 9, the blank ends the first word and word_start becomes 7. A cursor just
    // after a blank leaves in_word false, and nothing is offered.
    while (i < cursor) {
      std::size_t next;
      const UChar32 c = char_at(line, i, next);
      const bool w = c >= 0 && is_word_char(c);
      if (w && !in_word) word_start = i;
      in_word = w;
      i = next;
    }
    start = in_word ? word_start : cursor;
  }
  if (start == cursor) return out;
  out.start = start;
  const std::string_view word = line.substr(start, cursor - start);
  std::size_t next;
  const UChar32 first = char_at(word, 0, next);
  // The case of the first typed letter picks the case of the inserted keyword: "sel" inserts
  // "select", while "Sel" inserts "SELECT". The other string of the candidate stays upper case
  // either way.
  const bool lower_first = (first >= 'a' && first <= 'z') || (first >= 0x80 && u_islower(first));
  const std::string upper = ascii_upper(word);
  for (auto kw : SQL_KEYWORDS)
    if (kw.starts_with(upper))
      out.candidates.push_back({std::string(kw), lower_first ? sql::ascii_lowercase(kw) : std::string(kw)});
  const std::string lower = sql::ascii_lowercase(word);
  for (const auto& t : table_names)
    if (sql::ascii_lowercase(t).starts_with(lower)) out.candidates.push_back({t, t});
  // A column is dropped when an earlier candidate would insert exactly the same text, such as a
  // table of that name. After typing "k", a column named key gives way to the keyword; after "K"
  // the keyword inserts "KEY", so both are listed.
  for (const auto& c : column_names) {
    if (!sql::ascii_lowercase(c).starts_with(lower)) continue;
    const bool taken = std::any_of(out.candidates.begin(), out.candidates.end(),
                                   [&](const Candidate& k) { return k.replacement == c; });
    if (!taken) out.candidates.push_back({c, c});
  }
  return out;
}

// Gives the rest of the entry that hint_source found: for "SEL" and the entry "SELECT 1;" it is
// "ECT 1;". It is never empty, because an entry equal to the line is refused there.
std::optional<std::string> ShellHelper::hint(std::string_view line, std::size_t cursor,
                                             std::span<const std::string> history, std::size_t from) const {
  const auto source = hint_source(line, cursor, history, from);
  if (!source) return std::nullopt;
  return history[*source].substr(line.size());
}

std::optional<std::size_t> ShellHelper::hint_source(std::string_view line, std::size_t cursor,
                                                    std::span<const std::string> history, std::size_t from) const {
  // A hint continues the line, so it makes sense only with the cursor at the very end.
  if (line.empty() || cursor != line.size()) return std::nullopt;
  // Pulls from back to the last entry when it lies past the end. The test for size 0 comes first
  // because 0 - 1 would wrap to a huge index.
  std::size_t i = std::min(from, history.size() == 0 ? 0 : history.size() - 1);
  if (history.empty()) return std::nullopt;
  // Walks from entry i down to entry 0. The test reads k before lowering it, so the unsigned index
  // stops after 0 instead of wrapping.
  for (std::size_t k = i + 1; k-- > 0;) {
    const std::string& entry = history[k];
    if (entry.starts_with(line)) {
      // The nearest match decides. If it equals the line there is no hint, even when an older
      // entry would continue it.
      if (entry.size() == line.size()) return std::nullopt;
      return k;
    }
  }
  return std::nullopt;
}

std::string ShellHelper::highlight(std::string_view line) const {
  std::string out;
  HighlightCarry carry = HighlightCarry::kStart;
  highlight_piece(line, carry, out);
  out += highlight_closing(carry);
  return out;
}

// Ends the style a piece may leave open: the colour of an unfinished string, or the colour and
// bold of a dot-command. Code needs nothing, since keywords and numbers close their own styles.
std::string_view ShellHelper::highlight_closing(HighlightCarry carry) noexcept {
  switch (carry) {
    case HighlightCarry::kString: return "\x1b[39m";
    case HighlightCarry::kDotCommand: return "\x1b[39m\x1b[0m";
    default: return {};
  }
}

// Pieces of one text must come in order with the same carry, and the caller adds highlight_closing
// after the last. Only strings and dot-commands carry over, so a keyword cut between two pieces is
// looked up as two separate words. Escapes are only inserted: each input byte is copied once and
// in order, ill-formed ones included.
void ShellHelper::highlight_piece(std::string_view line, HighlightCarry& carry, std::string& out) const {
  if (carry == HighlightCarry::kStart) {
    // The first character decides: a dot-command is styled whole.
    carry = !line.empty() && line.front() == '.' ? HighlightCarry::kDotCommand : HighlightCarry::kCode;
    if (carry == HighlightCarry::kDotCommand) out += "\x1b[1m\x1b[33m";
  }
  if (carry == HighlightCarry::kDotCommand) {
    out += line;
    return;
  }
  std::size_t i = 0;
  if (carry == HighlightCarry::kString) {
    // The rest of a string begun before: its opening style is in force.
    const std::size_t quote = line.find('\'');
    if (quote == std::string_view::npos) {
      out += line;
      return;
    }
    out += line.substr(0, quote + 1);
    out += "\x1b[39m";
    carry = HighlightCarry::kCode;
    i = quote + 1;
  }
  while (i < line.size()) {
    const char ch = line[i];
    if (ch == '\'') {
      // A doubled quote needs no special case: 'it''s' is read as 'it' followed directly by 's',
      // and both get the same colour.
      const std::size_t quote = line.find('\'', i + 1);
      out += "\x1b[32m";
      if (quote == std::string_view::npos) {
        out += line.substr(i);
        carry = HighlightCarry::kString;
        return;
      }
      out += line.substr(i, quote + 1 - i);
      out += "\x1b[39m";
      i = quote + 1;
      continue;
    }
    // Digits inside a name don't get here, because the word branch below takes t1 whole. Dots are
    // taken freely, so 1.2.3 is coloured as one number.
    if (ch >= '0' && ch <= '9') {
      std::size_t end = i;
      while (end < line.size() && ((line[end] >= '0' && line[end] <= '9') || line[end] == '.')) ++end;
      out += "\x1b[36m";
      out += line.substr(i, end - i);
      out += "\x1b[39m";
      i = end;
      continue;
    }
    std::size_t next;
    const UChar32 c = char_at(line, i, next);
    if (c >= 0 && (is_letter(c) || c == '_')) {
      std::size_t end = next;
      while (end < line.size()) {
        std::size_t after;
        const UChar32 d = char_at(line, end, after);
        if (d < 0 || !is_word_char(d)) break;
        end = after;
      }
      const std::string_view word = line.substr(i, end - i);
      if (is_keyword(word)) {
        out += "\x1b[1m\x1b[34m";
        out += word;
        out += "\x1b[39m\x1b[0m";
      } else {
        out += word;
      }
      i = end;
      continue;
    }
    out += line.substr(i, next - i);
    i = next;
  }
}

// Tells whether the input can run or needs another line. Blank input and dot-commands never wait
// for a semicolon. Though const, it updates validated_ and validator_, so calls on one helper must
// not overlap.
Validity ShellHelper::validate(std::string_view input, std::size_t unchanged) const {
  const std::string_view t = trim_text(input);
  if (t.empty() || t.front() == '.') return Validity::Valid;
  // A line feed after the input changes nothing of what its end says, and
  // settles its last word, so nothing waits to be read again.
  const std::size_t same = std::min(unchanged, validated_.size());
  // The kept state serves only input that begins with everything already fed; otherwise reading
  // starts over. The length is tested first so that both substr calls stay in range. After "SELECT
  // 1" the kept text is nine bytes with its line feed: "SELECT 1\nFROM t" goes on from there,
  // while "SELECT 12" starts again.
  if (validated_.size() > input.size() ||
      input.substr(same, validated_.size() - same) != std::string_view(validated_).substr(same)) {
    validated_.clear();
    validator_ = sql::StatementSplitter();
  }
  const std::string_view more = input.substr(validated_.size());
  validator_.feed(more);
  validator_.feed("\n");
  // validated_ must mirror exactly what validator_ was fed, the added line feed included, or the
  // next call would continue from the wrong place.
  validated_.append(more);
  validated_.push_back('\n');
  return validator_.ends().complete ? Validity::Valid : Validity::Incomplete;
}

}  // namespace quorvel::cli
