#include "sql/parser/parse.h"

#include <algorithm>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "sql/parser/convert.h"
#include "sql/parser/parser.h"
#include "sql/values/schema_objects.h"

namespace quorvel::sql {

std::expected<std::vector<ast::Statement>, ParserError> parse_with_fallback(std::string_view sql) {
  auto first = Parser::parse_sql(quorvel_dialect(), sql);
  if (first) return first;
  auto second = Parser::parse_sql(generic_dialect(), sql);
  if (second) return second;
  return first;
}

SqlError parser_error_to_sql_error(const ParserError& e) {
  return SqlError::parse(fmt::format("sql parser error: {}", e.message));
}

namespace {

bool is_word_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool is_word_part(char c) { return is_word_start(c) || (c >= '0' && c <= '9') || c == '$'; }
bool is_tag_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

void ScriptScanner::TriggerBodyScan::word(std::string_view w) {
  if (state == kOther) return;
  if (state == kStart) {
    state = Keyword("create").matches(w) ? kCreate : kOther;
  } else if (state == kCreate) {
    if (Keyword("trigger").matches(w))
      state = kTrigger;
    else if (!Keyword("or").matches(w) && !Keyword("replace").matches(w) &&
             !Keyword("temp").matches(w) && !Keyword("temporary").matches(w) &&
             !Keyword("constraint").matches(w))
      state = kOther;
  } else if (Keyword("begin").matches(w) || Keyword("case").matches(w)) {
    ++depth;
  } else if (Keyword("end").matches(w) && depth > 0) {
    --depth;
  }
}

std::size_t ScriptScanner::scan(std::string_view text, bool at_end, std::size_t base,
                                std::vector<std::size_t>* cuts) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Stops before the byte at `at`, to be read again with what follows.
  auto hold = [&](std::size_t at) {
    if (at > 0) before_ = text[at - 1];
    return at;
  };
  while (i < n) {
    switch (mode_) {
      case Mode::Quoted: {
        // A doubled quote stands for itself: a quote ending the text may be
        // the first of two.
        while (i < n) {
          const char c = text[i];
          if (backslash_escapes_ && c == '\\') {
            if (i + 1 >= n && !at_end) return hold(i);
            i += 2;
          } else if (c == quote_) {
            if (i + 1 >= n && !at_end) return hold(i);
            if (i + 1 < n && text[i + 1] == quote_) {
              i += 2;
            } else {
              ++i;
              mode_ = Mode::Code;
              break;
            }
          } else {
            ++i;
          }
        }
        if (i > n) i = n;
        break;
      }
      case Mode::Dollar: {
        const std::size_t end = text.find(delimiter_, i);
        if (end != std::string_view::npos) {
          i = end + delimiter_.size();
          mode_ = Mode::Code;
        } else if (at_end) {
          i = n;
        } else {
          // The end may hold the start of the closing delimiter.
          return hold(std::max(i, n - std::min(n, delimiter_.size() - 1)));
        }
        break;
      }
      case Mode::LineComment: {
        const std::size_t end = text.find('\n', i);
        i = end == std::string_view::npos ? n : end;
        if (end != std::string_view::npos) mode_ = Mode::Code;
        break;
      }
      case Mode::BlockComment: {
        const std::size_t end = text.find("*/", i);
        if (end != std::string_view::npos) {
          i = end + 2;
          mode_ = Mode::Code;
        } else {
          i = n;
          if (!at_end && text[n - 1] == '*') return hold(n - 1);
        }
        break;
      }
      case Mode::Code: {
        const char c = text[i];
        const char prev = i > 0 ? text[i - 1] : before_;
        // A token that may go on past the text waits for what follows.
        std::size_t j = i + 1;
        if (is_word_start(c) || (c >= '0' && c <= '9')) {
          while (j < n && is_word_part(text[j])) ++j;
          if (j >= n && !at_end) return hold(i);
        } else if (c == '$') {
          while (j < n && is_tag_char(text[j])) ++j;
          if (j >= n && !at_end) return hold(i);
        } else if ((c == '-' || c == '/') && i + 1 >= n && !at_end) {
          return hold(i);
        }
        const bool blank = c == ' ' || (c >= '\t' && c <= '\r');
        const bool comment =
            c == '-' ? (i + 1 < n && text[i + 1] == '-') : (c == '/' && i + 1 < n && text[i + 1] == '*');
        if (!blank && !comment && !(c == ';' && !trigger_.inside_body())) tail_has_content_ = has_statement_ = true;
        if ((c == 'e' || c == 'E') && i + 1 < n && text[i + 1] == '\'' && (prev == 0 || !is_word_part(prev))) {
          // E'...': the one string form where a backslash escapes the next character.
          mode_ = Mode::Quoted;
          quote_ = '\'';
          backslash_escapes_ = true;
          i += 2;
        } else if (is_word_start(c) || (c >= '0' && c <= '9')) {
          // A whole word (or number): only words matter, and only to triggers.
          if (is_word_start(c)) trigger_.word(text.substr(i, j - i));
          i = j;
        } else if (c == '\'' || c == '"') {
          mode_ = Mode::Quoted;
          quote_ = c;
          backslash_escapes_ = false;
          ++i;
        } else if (c == '$') {
          if (j < n && text[j] == '$') {
            delimiter_ = std::string(text.substr(i, j + 1 - i));
            mode_ = Mode::Dollar;
            i = j + 1;
          } else {
            ++i;
          }
        } else if (comment) {
          mode_ = c == '-' ? Mode::LineComment : Mode::BlockComment;
          i += 2;
        } else if (c == ';' && !trigger_.inside_body()) {
          if (cuts != nullptr) cuts->push_back(base + i);
          ++i;
          trigger_ = TriggerBodyScan();
          saw_semicolon_ = true;
          tail_has_content_ = false;
        } else {
          ++i;
        }
        break;
      }
    }
  }
  return hold(n);
}

ScriptSplit ScriptScanner::flags() const {
  ScriptSplit out;
  out.open_at_end = mode_ == Mode::Quoted || mode_ == Mode::Dollar || mode_ == Mode::BlockComment ||
                    trigger_.inside_body();
  out.ends_at_boundary = saw_semicolon_ && !tail_has_content_ && !out.open_at_end;
  out.has_statement = has_statement_;
  return out;
}

void ScriptScanner::feed(std::string_view more) {
  if (held_.empty()) {
    held_ = more.substr(scan(more, false, 0, nullptr));
    return;
  }
  std::string text = std::move(held_);
  text.append(more);
  held_ = text.substr(scan(text, false, 0, nullptr));
}

ScriptSplit ScriptScanner::ends() const {
  ScriptScanner rest = *this;
  (void)rest.scan(held_, true, 0, nullptr);
  return rest.flags();
}

ScriptSplit ScriptScanner::split(std::string_view sql) {
  ScriptScanner s;
  std::vector<std::size_t> cuts;
  (void)s.scan(sql, true, 0, &cuts);
  ScriptSplit out = s.flags();
  std::size_t start = 0;
  auto push = [&](std::size_t end) {
    const std::string_view piece = sql.substr(start, end - start);
    if (piece.find_first_not_of(" \t\n\r\f\v") != std::string_view::npos) out.pieces.push_back(piece);
  };
  for (std::size_t cut : cuts) {
    push(cut);
    start = cut + 1;
  }
  push(sql.size());
  return out;
}

ScriptSplit split_script_ends(std::string_view sql) { return ScriptScanner::split(sql); }

std::vector<std::string_view> split_script(std::string_view sql) { return split_script_ends(sql).pieces; }

SqlResult<Statement> parse_statement(std::string_view sql, bool lenient) {
  if (auto pre = preparse_statement(sql)) return std::move(*pre);
  auto [text, flags] = prescan_matview_no_data(sql);
  auto parsed = parse_with_fallback(text);
  if (!parsed) return std::unexpected(parser_error_to_sql_error(parsed.error()));
  if (parsed->empty()) return std::unexpected(SqlError::parse("empty SQL"));
  if (parsed->size() > 1) return std::unexpected(SqlError::unsupported("multiple statements"));
  auto st = convert_statement(std::move((*parsed)[0]));
  if (!st) return st;
  if (auto* mv = st->get_if<Statement::CreateMaterializedView>(); mv && !flags.empty())
    mv->stmt->with_data = !flags[0];
  if (auto r = resolve_qualifiers(*st, lenient); !r) return std::unexpected(r.error());
  return st;
}

SqlResult<std::vector<Statement>> parse_script(std::string_view sql, bool lenient) {
  auto [text, flags] = prescan_matview_no_data(sql);
  std::vector<std::string_view> pieces = split_script(text);
  if (pieces.empty()) return std::unexpected(SqlError::parse("empty SQL"));
  std::vector<Statement> out;
  for (std::string_view piece : pieces) {
    if (auto pre = preparse_statement(piece)) {
      if (!*pre) return std::unexpected(pre->error());
      out.push_back(std::move(**pre));
      continue;
    }
    auto parsed = parse_with_fallback(piece);
    if (!parsed) return std::unexpected(parser_error_to_sql_error(parsed.error()));
    for (ast::Statement& p : *parsed) {
      auto st = convert_statement(std::move(p));
      if (!st) return std::unexpected(st.error());
      out.push_back(std::move(*st));
    }
  }
  if (out.empty()) return std::unexpected(SqlError::parse("empty SQL"));
  std::size_t next_flag = 0;
  for (Statement& st : out) {
    if (auto* mv = st.get_if<Statement::CreateMaterializedView>()) {
      if (next_flag < flags.size()) mv->stmt->with_data = !flags[next_flag++];
    }
  }
  for (Statement& st : out)
    if (auto r = resolve_qualifiers(st, lenient); !r) return std::unexpected(r.error());
  return out;
}

// ------------------------------------------------------------ pre-parser

namespace {

// Decodes one UTF-8 character at `i`; invalid bytes read as themselves.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (b < 0x80) {
    len = 1;
    return b;
  }
  if ((b & 0xE0) == 0xC0 && cont(1)) {
    len = 2;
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

bool is_unicode_ws(char32_t c) {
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
    if (semicolon) return SqlError::unsupported("multiple statements");
    std::uint32_t at_col = t.line == 1 ? t.col + col - 1 : t.col;
    return parser_error_to_sql_error(ParserError{fmt::format("Expected: end of statement, found: {} at Line: {}, Column: {}",
                                                             token_to_string(t), t.line + line - 1, at_col)});
  }
  return std::nullopt;
}

std::optional<SqlResult<Statement>> preparse_refresh(std::string_view sql) {
  std::string_view t = trim(strip_trailing_semicolons(trim(sql)));
  std::string low = ascii_lowercase_string(t);
  constexpr std::string_view kPrefix = "refresh materialized view";
  if (low.size() <= 24 || low.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  auto fail = [] { return SqlResult<Statement>(std::unexpected(SqlError::parse("REFRESH MATERIALIZED VIEW requires a name"))); };
  std::string_view rest = trim_start(std::string_view(low).substr(kPrefix.size()));
  if (rest.empty()) return fail();
  bool concurrently = false;
  if (rest.size() > 12 && rest.substr(0, 12) == "concurrently" && ws_len_at(rest, 12) > 0) {
    concurrently = true;
    rest = trim_start(rest.substr(12));
  }
  // The name: the first run of non-whitespace characters, ending early at a
  // semicolon outside double quotes.
  std::size_t i = 0;
  bool in_quotes = false;
  while (i < rest.size()) {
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
  if (auto err = check_refresh_tail(sql, tail_offset)) return SqlResult<Statement>(std::unexpected(std::move(*err)));
  return SqlResult<Statement>(Statement::RefreshMaterializedView{RefreshMatviewStmt{std::move(read_name), concurrently}});
}

std::optional<SqlResult<Statement>> preparse_reindex(std::string_view sql) {
  std::string_view t = strip_trailing_semicolons(trim(sql));
  if (t.size() < 7 || !ascii_equal_ignore_case(t.substr(0, 7), "reindex")) return std::nullopt;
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
  for (Keyword k : std::initializer_list<Keyword>{"TABLE", "INDEX", "DATABASE", "SCHEMA", "SYSTEM"}) {
    if (p.parse_keyword(k)) {
      kw = k.text();
      break;
    }
  }
  if (p.peek_keyword("CONCURRENTLY")) return unsupported();
  std::optional<std::string> name;
  if (!p.at_end()) {
    auto n = p.try_parse_object_name();
    if (!n) return R(std::unexpected(parser_error_to_sql_error(n.error())));
    name = object_name_to_string(*n);
  }
  if (!p.at_end()) return R(std::unexpected(parser_error_to_sql_error(p.error_expected("end of statement"))));
  ReindexTarget target;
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
  if (text.size() > n && !ws_len_at(text, n)) return std::nullopt;
  return trim_start(text.substr(n));
}

bool is_create_matview(std::string_view statement) {
  std::string_view t = trim_start(statement);
  while (true) {
    if (t.starts_with("--")) {
      std::size_t nl = t.find('\n');
      if (nl == std::string_view::npos) return false;
      t = trim_start(t.substr(nl + 1));
    } else if (t.starts_with("/*")) {
      std::size_t end = t.find("*/", 2);
      if (end == std::string_view::npos) return false;
      t = trim_start(t.substr(end + 2));
    } else {
      break;
    }
  }
  std::string low = ascii_lowercase_string(t);
  std::optional<std::string_view> r = skip_keyword(low, "create");
  if (!r) return false;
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
  if (!ws_back()) return std::nullopt;
  return end;
}

std::pair<std::string, std::vector<bool>> prescan_matview_no_data(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  std::vector<bool> flags;
  std::size_t stmt_start = 0;
  auto finish_statement = [&]() {
    std::string_view st = std::string_view(out).substr(stmt_start);
    if (!is_create_matview(st)) return;
    if (auto cut = find_trailing_with_no_data(st)) {
      out.resize(stmt_start + *cut);
      flags.push_back(true);
    } else {
      flags.push_back(false);
    }
  };
  auto is_tag_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  std::size_t i = 0, n = sql.size();
  auto copy_to = [&](std::size_t end) {
    out.append(sql.substr(i, end - i));
    i = end;
  };
  while (i < n) {
    char c = sql[i];
    if (c == '\'' || c == '"') {
      std::size_t j = i + 1;
      while (j < n) {
        if (sql[j] == c) {
          if (j + 1 < n && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      copy_to(j < n ? j + 1 : n);
    } else if (c == '$') {
      std::size_t j = i + 1;
      while (j < n && is_tag_char(sql[j])) ++j;
      if (j < n && sql[j] == '$') {
        std::string_view delim = sql.substr(i, j + 1 - i);
        std::size_t end = sql.find(delim, j + 1);
        copy_to(end == std::string_view::npos ? n : end + delim.size());
      } else {
        copy_to(i + 1);
      }
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      std::size_t end = sql.find('\n', i + 2);
      copy_to(end == std::string_view::npos ? n : end);
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      std::size_t end = sql.find("*/", i + 2);
      copy_to(end == std::string_view::npos ? n : end + 2);
    } else if (c == ';') {
      finish_statement();
      out.push_back(';');
      ++i;
      std::size_t j = i;
      while (j < n && is_ascii_ws(sql[j])) ++j;
      copy_to(j);
      stmt_start = out.size();
    } else {
      copy_to(i + 1);
    }
  }
  if (!trim(std::string_view(out).substr(stmt_start)).empty()) finish_statement();
  return {std::move(out), std::move(flags)};
}

}  // namespace quorvel::sql
