/*
 * Turns SQL text into engine statements in stages: a pre-parser takes REFRESH and REINDEX, a scan
 * strips trailing WITH NO DATA clauses, the general parser runs with up to two dialects, and its
 * result is converted and has its qualifiers resolved. A script is cut into pieces first, and each
 * piece runs through the stages up to conversion. Flags found by the scan are matched to
 * materialized views by order of appearance, so both sides must keep script order. Pieces and
 * names are mostly views into the text they came from, which has to outlive them.
 */
#include "sql/parser/parse.h"

#include <algorithm>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "sql/parser/convert.h"
#include "sql/parser/parser.h"
#include "sql/values/casts.h"
#include "sql/values/schema_objects.h"

namespace quorvel::sql {

std::expected<std::vector<ast::Statement>, ParserError> parse_engine_dialect(
    std::string_view sql, std::optional<TextPosition>* trigger_body) {
  // A null pointer selects the overload that throws the position away; otherwise parse_sql clears
  // the caller's optional before it reads, so no earlier value survives.
  if (trigger_body == nullptr) return Parser::parse_sql(quorvel_dialect(), sql);
  return Parser::parse_sql(quorvel_dialect(), sql, *trigger_body);
}

std::expected<std::vector<ast::Statement>, ParserError> parse_fallback_dialect(
    std::string_view sql, std::optional<TextPosition>* trigger_body) {
  if (trigger_body == nullptr) return Parser::parse_sql(generic_dialect(), sql);
  return Parser::parse_sql(generic_dialect(), sql, *trigger_body);
}

std::expected<std::vector<ast::Statement>, ParserError> parse_with_fallback(std::string_view sql) {
  auto first = parse_engine_dialect(sql);
  if (first) return first;
  // The second attempt starts from the text again, because parse_sql tokenizes with the dialect it
  // is given.
  auto second = parse_fallback_dialect(sql);
  if (second) return second;
  return first;
}

SqlError parser_error_to_sql_error(const ParserError& e) {
  return SqlError::parse(fmt::format("sql parser error: {}", e.message));
}

std::vector<std::string_view> split_script(std::string_view sql) {
  std::vector<std::size_t> cuts;
  (void)StatementSplitter::split(sql, nullptr, &cuts);
  // The end of the text serves as a last cut, so a script without a final semicolon still yields
  // its last statement.
  cuts.push_back(sql.size());
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t cut : cuts) {
    // The piece is a view into `sql`; placed_in_script depends on that to find its offset by
    // pointer difference.
    const std::string_view piece = sql.substr(start, cut - start);
    // "SELECT 1; ;" has cuts at 8, 10 and 11: the first piece is "SELECT 1", the second a single
    // space and the third empty, so one piece is kept. Starting at cut + 1 leaves the semicolon
    // out.
    if (!trim_unicode_whitespace(piece).empty()) pieces.push_back(piece);
    start = cut + 1;
  }
  return pieces;
}

SqlResult<Statement> parse_statement(std::string_view sql, bool lenient) {
  // An engaged optional settles the matter, whether it holds a statement or an error; nullopt
  // sends the text on to the general parser.
  if (auto pre = preparse_statement(sql)) return std::move(*pre);
  auto [text, flags] = prescan_matview_no_data(sql);
  auto parsed = parse_with_fallback(text);
  if (!parsed) return std::unexpected(parser_error_to_sql_error(parsed.error()));
  // A text of semicolons or comments alone parses without error into an empty list, so it has to
  // be refused here.
  if (parsed->empty()) return std::unexpected(SqlError::parse("empty SQL"));
  if (parsed->size() > 1) return std::unexpected(SqlError::unsupported("multiple statements"));
  auto st = convert_statement(std::move((*parsed)[0]));
  if (!st) return st;
  // One statement is left at this point, so the first flag is its own. The flag says the clause
  // was removed, hence the negation; without flags, with_data keeps what the conversion gave it.
  if (auto* mv = st->get_if<Statement::CreateMaterializedView>(); mv && !flags.empty())
    mv->stmt->with_data = !flags[0];
  if (auto r = resolve_qualifiers(*st, lenient); !r) return std::unexpected(r.error());
  return st;
}

SqlResult<Statement> statement_from_parsed(ast::Statement&& parsed, bool lenient) {
  auto st = convert_statement(std::move(parsed));
  if (!st) return st;
  if (auto r = resolve_qualifiers(*st, lenient); !r) return std::unexpected(r.error());
  return st;
}

namespace {

// A parser's error for `piece` of `script`, its place counted from the
// script's start rather than the piece's.
ParserError placed_in_script(ParserError error, std::string_view script, std::string_view piece) {
  const std::optional<TextPosition> at = message_position(error.message);
  if (!at) return error;
  // `piece` must be a view into `script`, as the difference of the two pointers is taken for its
  // offset.
  const std::string_view before = script.substr(0, static_cast<std::size_t>(piece.data() - script.data()));
  const std::size_t line_start = before.rfind('\n') + 1;  // 0 when there is none
  // Bytes of the form 10xxxxxx continue a character and are not counted, so a two-byte letter
  // moves the column by one.
  std::size_t column = 1;
  for (char c : before.substr(line_start))
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++column;
  const auto lines = static_cast<std::size_t>(std::ranges::count(before, '\n'));
  error.message = with_message_position(
      error.message, {lines + at->line, at->line == 1 ? column + at->column - 1 : at->column});
  return error;
}

SqlResult<std::vector<Statement>> parse_script_in(std::string_view sql, bool lenient, bool trigger_rows) {
  auto [text, flags] = prescan_matview_no_data(sql);
  // The pieces point into `text`, so that string must stay alive and unchanged until the last
  // error position has been worked out.
  std::vector<std::string_view> pieces = split_script(text);
  if (pieces.empty()) return std::unexpected(SqlError::parse("empty SQL"));
  std::vector<Statement> out;
  for (std::string_view piece : pieces) {
    // Two layers: the optional tells whether the piece was a REFRESH or REINDEX, the result inside
    // it whether that could be read.
    if (auto pre = preparse_statement(piece)) {
      if (!*pre) return std::unexpected(pre->error());
      out.push_back(std::move(**pre));
      continue;
    }
    auto parsed = parse_with_fallback(piece);
    if (!parsed) return std::unexpected(parser_error_to_sql_error(placed_in_script(parsed.error(), text, piece)));
    for (ast::Statement& p : *parsed) {
      auto st = convert_statement(std::move(p));
      if (!st) return std::unexpected(st.error());
      out.push_back(std::move(*st));
    }
  }
  if (out.empty()) return std::unexpected(SqlError::parse("empty SQL"));
  // The scan pushed its flags in text order and `out` keeps the same order, so one running index
  // pairs them. With flags {false, true} the first view gets with_data = true and the second
  // false.
  std::size_t next_flag = 0;
  for (Statement& st : out) {
    if (auto* mv = st.get_if<Statement::CreateMaterializedView>()) {
      if (next_flag < flags.size()) mv->stmt->with_data = !flags[next_flag++];
    }
  }
  // Resolving in a pass of its own means that a syntax or conversion error anywhere in the script
  // is reported ahead of a qualifier error in an earlier statement.
  for (Statement& st : out)
    if (auto r = resolve_qualifiers(st, lenient, trigger_rows); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace

SqlResult<std::vector<Statement>> parse_script(std::string_view sql, bool lenient) {
  return parse_script_in(sql, lenient, false);
}

SqlResult<std::vector<Statement>> parse_trigger_body(std::string_view sql) { return parse_script_in(sql, true, true); }

// ------------------------------------------------------------ pre-parser

namespace {

// Decodes the UTF-8 form at `i` by its lead byte, overlong or not; a lead
// byte without its continuation bytes reads as U+FFFD on its own.
char32_t decode_unchecked_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  // The bound is tested before the byte is read, so a sequence cut off by the end of the text
  // falls through to the one-byte case.
  auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (b < 0x80) {
    len = 1;
    return b;
  }
  if ((b & 0xE0) == 0xC0 && cont(1)) {
    len = 2;
    // The bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9.
    return ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
  }
  if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    len = 3;
    return ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
  }
  if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    len = 4;
    return ((b & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
  }
  len = 1;
  return 0xFFFD;
}

// Decodes one UTF-8 character at `i`; a byte that starts no valid character
// (an overlong form, a surrogate) reads as U+FFFD on its own.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const char32_t c = decode_unchecked_at(s, i, len);
  // The form must be the shortest for its value: C0 AF decodes to 0x2F with length 2, fails c >=
  // 0x80, and so C0 alone reads as U+FFFD.
  const bool shortest = len == 1 || (len == 2 && c >= 0x80) || (len == 3 && c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) ||
                        (len == 4 && c >= 0x10000 && c <= 0x10FFFF);
  if (shortest) return c;
  // The length is at least 1 on each path; the loops that step through text by it rely on this to
  // move forward.
  len = 1;
  return 0xFFFD;
}

bool is_unicode_ws(char32_t c) {
  // U+FFFD is not in the list, so a malformed byte counts as text and stops the trimming.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the Unicode whitespace character at `i`, 0 when there is none.
std::size_t ws_len_at(std::string_view s, std::size_t i) {
  std::size_t len;
  char32_t c = decode_at(s, i, len);
  return is_unicode_ws(c) ? len : 0;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t l = ws_len_at(s, i);
    if (!l) break;
    i += l;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  // Walk forward so multi-byte whitespace at the end is recognised.
  std::size_t i = 0, keep = 0;
  // `keep` ends up just past the last character that is not white space; text of white space alone
  // leaves it at 0 and gives an empty view.
  while (i < s.size()) {
    std::size_t len;
    char32_t c = decode_at(s, i, len);
    i += len;
    if (!is_unicode_ws(c)) keep = i;
  }
  return s.substr(0, keep);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string_view strip_trailing_semicolons(std::string_view s) {
  while (!s.empty() && s.back() == ';') s.remove_suffix(1);
  return s;
}

bool is_ascii_ws(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// What follows a REFRESH MATERIALIZED VIEW name must be nothing but
// semicolons: another statement is "multiple statements", anything else a
// parser error. Nothing written is silently dropped. `rest` lies at byte
// `offset` of `sql`; errors name the token and its place as written there.
std::optional<SqlError> check_refresh_tail(std::string_view sql, std::size_t offset) {
  std::string_view rest = sql.substr(offset);
  // Line and column of `offset`, both counted from 1, found by walking the text before it.
  std::uint32_t line = 1, col = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (sql[i] == '\n') {
      ++line;
      col = 1;
    } else if ((static_cast<unsigned char>(sql[i]) & 0xC0) != 0x80) {
      ++col;
    }
  }
  auto toks = tokenize(rest, quorvel_dialect());
  if (!toks) return parser_error_to_sql_error(toks.error());
  bool semicolon = false;
  for (const Token& t : *toks) {
    if (t.kind == TokKind::Eof) break;
    if (t.kind == TokKind::Semicolon) {
      semicolon = true;
      continue;
    }
    // "... VIEW v; x" is refused as several statements, while in "... VIEW v x" the stray word
    // itself is reported.
    if (semicolon) return SqlError::unsupported("multiple statements");
    // Token positions count from `rest`, so only its first line needs the columns before it:
    // column 2 after a start at column 30 is 30 + 2 - 1 = 31.
    std::uint32_t at_col = t.line == 1 ? t.col + col - 1 : t.col;
    return parser_error_to_sql_error(ParserError{fmt::format("Expected: end of statement, found: {} {}", token_to_string(t),
                                                             position_text({t.line + line - 1, at_col}))});
  }
  return std::nullopt;
}

std::optional<SqlResult<Statement>> preparse_refresh(std::string_view sql) {
  std::string_view t = trim(strip_trailing_semicolons(trim(sql)));
  std::string low = ascii_lowercase_string(t);
  constexpr std::string_view kPrefix = "refresh materialized view";
  // The prefix is 25 characters long. A text of just that length passes this test and then fails
  // for want of a name.
  if (low.size() <= 24 || low.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  auto fail = [] { return SqlResult<Statement>(std::unexpected(SqlError::parse("REFRESH MATERIALIZED VIEW requires a name"))); };
  std::string_view rest = trim_start(std::string_view(low).substr(kPrefix.size()));
  if (rest.empty()) return fail();
  bool concurrently = false;
  // The word is the option only when white space and more text follow; on its own it is read as
  // the view's name.
  if (rest.size() > 12 && rest.substr(0, 12) == "concurrently" && ws_len_at(rest, 12) > 0) {
    concurrently = true;
    rest = trim_start(rest.substr(12));
  }
  // The name: the first run of non-whitespace characters, ending early at a
  // semicolon outside double quotes.
  std::size_t i = 0;
  bool in_quotes = false;
  while (i < rest.size()) {
    // White space inside double quotes belongs to the name. A doubled quote flips the state twice
    // and so leaves it unchanged.
    if (!in_quotes && ws_len_at(rest, i)) break;
    if (rest[i] == '"') in_quotes = !in_quotes;
    if (!in_quotes && rest[i] == ';' && i > 0) break;
    std::size_t len;
    decode_at(rest, i, len);
    i += len;
  }
  std::string_view name = rest.substr(0, i);
  // The tail as written: `low` is a same-length copy of `t`, a view into `sql`.
  const std::size_t tail_offset = static_cast<std::size_t>(t.data() - sql.data()) +
                                  static_cast<std::size_t>(rest.data() - low.data()) + i;
  // A quoted name reads as the parser reads one (a doubled quote is one
  // quote inside it), so that a name written by quote_identifier is found.
  std::string read_name;
  if (name.starts_with('"')) {
    // The tokenizer's reading is used only when it gives one quoted word with nothing but
    // semicolons after it; otherwise read_name stays empty and the stripping below applies.
    auto toks = tokenize(name, quorvel_dialect());
    if (toks && !toks->empty() && (*toks)[0].kind == TokKind::Word && (*toks)[0].quote &&
        std::all_of(toks->begin() + 1, toks->end(),
                    [](const Token& k) { return k.kind == TokKind::Semicolon || k.kind == TokKind::Eof; }))
      read_name = (*toks)[0].text;
  }
  if (read_name.empty()) {
    while (!name.empty() && (name.front() == ';' || name.front() == '"')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ';' || name.back() == '"')) name.remove_suffix(1);
    read_name = name;
  }
  if (read_name.empty()) return fail();
  // Checked after the name, so a missing name is reported before anything wrong in the tail.
  if (auto err = check_refresh_tail(sql, tail_offset)) return SqlResult<Statement>(std::unexpected(std::move(*err)));
  return SqlResult<Statement>(Statement::RefreshMaterializedView{RefreshMatviewStmt{std::move(read_name), concurrently}});
}

std::optional<SqlResult<Statement>> preparse_reindex(std::string_view sql) {
  std::string_view t = strip_trailing_semicolons(trim(sql));
  if (t.size() < 7 || !ascii_equal_ignore_case(t.substr(0, 7), "reindex")) return std::nullopt;
  // A seventh position that continues the word, as in REINDEXER or REINDEX_LOG, means the text is
  // not a REINDEX and belongs to the general parser. Characters outside ASCII are decoded first
  // and count when they are letters or numbers.
  if (t.size() > 7) {
    unsigned char c = static_cast<unsigned char>(t[7]);
    if (c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return std::nullopt;
    if (c >= 0x80) {
      std::size_t len;
      char32_t cp = decode_at(t, 7, len);
      auto u = static_cast<UChar32>(cp);
      int type = u_charType(u);
      if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER ||
          type == U_OTHER_NUMBER)
        return std::nullopt;
    }
  }
  using R = SqlResult<Statement>;
  auto unsupported = [] { return R(std::unexpected(SqlError::unsupported("REINDEX [DATABASE] or REINDEX [TABLE | INDEX] name"))); };
  auto toks = tokenize(t, quorvel_dialect());
  if (!toks) return R(std::unexpected(parser_error_to_sql_error(toks.error())));
  Parser p(quorvel_dialect(), std::move(*toks));
  if (!p.parse_keyword("REINDEX")) return R(std::unexpected(parser_error_to_sql_error(p.error_expected("REINDEX"))));
  if (p.peek().kind == TokKind::LParen) return unsupported();
  std::string kw;
  // SCHEMA and SYSTEM are recognised only to be refused below; left out here, they would be read
  // as the name of a table or index.
  for (Keyword k : std::initializer_list<Keyword>{"TABLE", "INDEX", "DATABASE", "SCHEMA", "SYSTEM"}) {
    if (p.parse_keyword(k)) {
      kw = k.text();
      break;
    }
  }
  if (p.peek_keyword("CONCURRENTLY")) return unsupported();
  std::optional<std::string> name;
  if (!p.at_end()) {
    // The try_ form returns its error, whereas parse_object_name throws Parser::Fail, which this
    // function does not catch.
    auto n = p.try_parse_object_name();
    if (!n) return R(std::unexpected(parser_error_to_sql_error(n.error())));
    name = object_name_to_string(*n);
  }
  if (!p.at_end()) return R(std::unexpected(parser_error_to_sql_error(p.error_expected("end of statement"))));
  ReindexTarget target;
  // No word and no name means everything, as does DATABASE alone. DATABASE with a name, TABLE or
  // INDEX without one, SCHEMA and SYSTEM end in the refusal.
  if (kw.empty()) {
    if (name) target.node = ReindexTarget::TableOrIndex{*name};
    else target.node = ReindexTarget::All{};
  } else if (kw == "DATABASE" && !name) {
    target.node = ReindexTarget::All{};
  } else if (kw == "TABLE" && name) {
    target.node = ReindexTarget::Table{*name};
  } else if (kw == "INDEX" && name) {
    target.node = ReindexTarget::Index{*name};
  } else {
    return unsupported();
  }
  return R(Statement::Reindex{std::move(target)});
}

}  // namespace

std::optional<SqlResult<Statement>> preparse_statement(std::string_view sql) {
  if (auto r = preparse_refresh(sql)) return r;
  return preparse_reindex(sql);
}

std::optional<std::string_view> skip_keyword(std::string_view text, Keyword keyword) {
  const std::size_t n = keyword.text().size();
  if (!keyword.matches(text.substr(0, n))) return std::nullopt;
  // White space or the end of the text must follow, so "view v" matches "view" and "views" does
  // not. The rest comes back already trimmed in front.
  if (text.size() > n && !ws_len_at(text, n)) return std::nullopt;
  return trim_start(text.substr(n));
}

bool is_create_matview(std::string_view statement) {
  std::string_view t = trim_start(statement);
  // Leading comments are skipped so that a script piece that opens with one is still recognised. A
  // comment that never ends leaves no statement.
  while (true) {
    if (t.starts_with("--")) {
      std::size_t nl = t.find('\n');
      if (nl == std::string_view::npos) return false;
      t = trim_start(t.substr(nl + 1));
    } else if (t.starts_with("/*")) {
      // Block comments nest, as the tokenizer reads them.
      std::size_t i = 2;
      for (int depth = 1; depth > 0; ) {
        i = t.find_first_of("/*", i);
        if (i == std::string_view::npos || i + 1 >= t.size()) return false;
        if (t[i] == '/' && t[i + 1] == '*') {
          ++depth;
          i += 2;
        } else if (t[i] == '*' && t[i + 1] == '/') {
          --depth;
          i += 2;
        } else {
          ++i;
        }
      }
      t = trim_start(t.substr(i));
    } else {
      break;
    }
  }
  std::string low = ascii_lowercase_string(t);
  std::optional<std::string_view> r = skip_keyword(low, "create");
  if (!r) return false;
  // OR counts only together with REPLACE; otherwise `r` stays in front of it and the test for
  // MATERIALIZED fails.
  if (auto o = skip_keyword(*r, "or")) {
    if (auto rep = skip_keyword(*o, "replace")) r = rep;
  }
  if (auto tmp = skip_keyword(*r, "temporary")) {
    r = tmp;
  } else if (auto tmp2 = skip_keyword(*r, "temp")) {
    r = tmp2;
  }
  r = skip_keyword(*r, "materialized");
  if (!r) return false;
  return skip_keyword(*r, "view").has_value();
}

std::optional<std::size_t> find_trailing_with_no_data(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0 && is_ascii_ws(s[end - 1])) --end;
  // The clause is read backwards, and `end` moves left with each word matched.
  auto word_back = [&](Keyword w) -> bool {
    const std::size_t n = w.text().size();
    if (end < n || !w.matches(s.substr(end - n, n))) return false;
    end -= n;
    return true;
  };
  auto ws_back = [&]() -> bool {
    std::size_t e = end;
    while (end > 0 && is_ascii_ws(s[end - 1])) --end;
    return end < e;
  };
  if (!word_back("data") || !ws_back() || !word_back("no") || !ws_back() || !word_back("with")) return std::nullopt;
  // White space is needed before WITH as well, and is cut away with the clause: for "SELECT 1 WITH
  // NO DATA" the result is 8, the length of "SELECT 1".
  if (!ws_back()) return std::nullopt;
  return end;
}

std::pair<std::string, std::vector<bool>> prescan_matview_no_data(std::string_view sql) {
  // Only a CREATE MATERIALIZED VIEW is looked at: a text without that word
  // anywhere is its own result, and needs no splitting.
  const auto holds_word = [&](Keyword word) {
    const std::size_t n = word.text().size();
    const char first = static_cast<char>(word.text()[0] | 0x20);  // a letter, lower-cased
    // Comparing the first letter keeps the full match to few positions. A hit inside a longer word
    // does no harm, as is_create_matview decides for each statement.
    for (std::size_t at = 0; at + n <= sql.size(); ++at) {
      if ((sql[at] | 0x20) == first && word.matches(sql.substr(at, n))) return true;
    }
    return false;
  };
  if (!holds_word("materialized")) return {std::string(sql), {}};
  // Statements end where the script splitter says they do.
  std::vector<std::size_t> cuts;
  (void)StatementSplitter::split(sql, nullptr, &cuts);
  cuts.push_back(sql.size());
  std::string out;
  out.reserve(sql.size());
  std::vector<bool> flags;
  std::size_t start = 0;
  for (std::size_t cut : cuts) {
    const std::string_view statement = sql.substr(start, cut - start);
    std::optional<std::size_t> keep;
    if (is_create_matview(statement)) {
      keep = find_trailing_with_no_data(statement);
      // A flag is pushed with or without the clause, because parse_script_in pairs flags with
      // views by position.
      flags.push_back(keep.has_value());
    }
    out.append(statement.substr(0, keep.value_or(statement.size())));
    // Semicolons are put back so that the result splits into the same statements; the final cut is
    // the end of the text and has none.
    if (cut < sql.size()) out.push_back(';');
    start = cut + 1;
  }
  return {std::move(out), std::move(flags)};
}

}  // namespace quorvel::sql
