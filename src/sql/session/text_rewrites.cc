/*
 * Recognises a few fixed statement shapes by scanning the SQL text itself, and answers none as
 * soon as something falls outside them. The SHOW rewrite normalises the whole text first and then
 * picks a ready-made SELECT. The INSERT rewrite walks the original text once, collecting literals,
 * and builds the placeholders only after the entire statement has matched, so value number k
 * belongs to $k. The schema check works on the cached catalogue instead, parsing the stored
 * expressions it finds there.
 */
#include "sql/session/text_rewrites.h"

#include <charconv>
#include <cstdlib>

#include "sql/catalog/schema_cache.h"
#include "sql/catalog/stored_expr.h"
#include "sql/parser/placement.h"

namespace quorvel::sql {

namespace {

constexpr std::string_view kTriggerListing =
    "SELECT trigger_name, event_object_table AS table_name, action_timing, event_manipulation, action_orientation, "
    "action_statement FROM information_schema.triggers";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_ident(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Leading and trailing white space (ASCII and the Unicode White_Space
// characters that appear in UTF-8 as multi-byte sequences).
std::size_t unicode_space_at(std::string_view t, std::size_t i) {
  const auto u = [&](std::size_t k) { return static_cast<unsigned char>(t[k]); };
  // The vertical tab is tested apart because is_space, which the INSERT scanner also uses, leaves
  // it out.
  if (i < t.size() && (is_space(t[i]) || t[i] == '\v')) return 1;
  if (i + 1 < t.size() && u(i) == 0xC2 && (u(i + 1) == 0x85 || u(i + 1) == 0xA0)) return 2;
  if (i + 2 < t.size() && u(i) == 0xE1 && u(i + 1) == 0x9A && u(i + 2) == 0x80) return 3;
  if (i + 2 < t.size() && u(i) == 0xE2 && u(i + 1) == 0x80 &&
      ((u(i + 2) >= 0x80 && u(i + 2) <= 0x8A) || u(i + 2) == 0xA8 || u(i + 2) == 0xA9 || u(i + 2) == 0xAF))
    return 3;
  if (i + 2 < t.size() && u(i) == 0xE2 && u(i + 1) == 0x81 && u(i + 2) == 0x9F) return 3;
  if (i + 2 < t.size() && u(i) == 0xE3 && u(i + 1) == 0x80 && u(i + 2) == 0x80) return 3;
  return 0;
}

std::string_view trim_unicode(std::string_view t) {
  while (!t.empty()) {
    const std::size_t n = unicode_space_at(t, 0);
    if (n == 0) break;
    t.remove_prefix(n);
  }
  // The length of the last character is not known from the end, so lengths 1 to 3 are tried and a
  // match must reach exactly to the end of the text. With a final E2 80 83, lengths 1 and 2 start
  // inside the character and give 0, then length 3 removes it.
  for (bool again = true; again && !t.empty();) {
    again = false;
    for (std::size_t n = 1; n <= 3 && n <= t.size(); ++n) {
      if (unicode_space_at(t, t.size() - n) == n) {
        t.remove_suffix(n);
        again = true;
        break;
      }
    }
  }
  return t;
}

std::string_view trim_semicolons(std::string_view t) {
  while (!t.empty() && t.back() == ';') t.remove_suffix(1);
  return t;
}

// Only the text is put in lower case, so the word passed in must be lower case already. What
// follows the word is not looked at; the callers test the next character themselves.
bool starts_with_word(std::string_view t, std::size_t at, std::string_view word) {
  if (t.size() < at + word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lower(t[at + i]) != word[i]) return false;
  return true;
}

}  // namespace

std::optional<std::string> show_statement_rewrite(std::string_view sql) {
  // Trimming runs on both sides of the semicolon step, so "SHOW TRIGGERS ; " also loses the space
  // that stood before the semicolon.
  std::string norm(trim_unicode(trim_semicolons(trim_unicode(sql))));
  for (char& c : norm) c = lower(c);
  constexpr std::string_view kShowTriggers = "show triggers";
  if (norm.starts_with(kShowTriggers)) {
    const std::string_view rest = trim_unicode(std::string_view(norm).substr(kShowTriggers.size()));
    if (rest.empty()) return std::string(kTriggerListing) + " ORDER BY trigger_name";
    if (rest.size() >= 3 && rest.starts_with("on ")) {
      const std::string_view name = trim_unicode(trim_semicolons(trim_unicode(rest.substr(3))));
      if (name.empty()) return std::nullopt;
      std::string quoted;
      // Each quote is doubled so that the name stays inside the SQL string literal: o'x becomes
      // o''x.
      for (char c : name) {
        quoted += c;
        if (c == '\'') quoted += '\'';
      }
      return std::string(kTriggerListing) + " WHERE LOWER(event_object_table) = LOWER('" + quoted +
             "') ORDER BY trigger_name";
    }
    return std::nullopt;
  }
  if (norm == "show materialized views")
    return std::string("SELECT matviewname, ispopulated, hasindexes, definition FROM pg_matviews ORDER BY matviewname");
  return std::nullopt;
}

std::optional<ParameterizedInsert> parameterize_literal_insert(std::string_view sql) {
  const std::size_t n = sql.size();
  // Testing one byte first lets a SELECT leave at once. Leading white space is not skipped, so
  // text that begins with a space is not rewritten.
  if (n == 0 || lower(sql[0]) != 'i') return std::nullopt;
  if (!starts_with_word(sql, 0, "insert")) return std::nullopt;
  std::size_t i = 6;
  if (i >= n || !is_space(sql[i])) return std::nullopt;
  while (i < n && is_space(sql[i])) ++i;
  if (!starts_with_word(sql, i, "into")) return std::nullopt;
  i += 4;
  if (i >= n || !is_space(sql[i])) return std::nullopt;

  std::size_t values_at = std::string_view::npos;
  // Finds the first VALUES that stands as a whole word, passing over names such as old_values or
  // values2. If the match is a column quoted as "values", the next character is the closing quote
  // instead of a parenthesis, and the rewrite is declined below.
  for (std::size_t k = i; k + 6 <= n; ++k) {
    if (!starts_with_word(sql, k, "values")) continue;
    if (k > 0 && is_ident(sql[k - 1])) continue;
    if (k + 6 < n && is_ident(sql[k + 6])) continue;
    values_at = k;
    break;
  }
  if (values_at == std::string_view::npos) return std::nullopt;
  ParameterizedInsert out;
  out.text.assign(sql.substr(0, values_at + 6));
  i = values_at + 6;
  while (i < n && is_space(sql[i])) ++i;
  if (i >= n || sql[i] != '(' || i + 1 >= n) return std::nullopt;
  ++i;

  for (;;) {
    while (i < n && is_space(sql[i])) ++i;
    if (i >= n) return std::nullopt;
    const char c = sql[i];
    if (c == '\'') {
      std::string text;
      ++i;
      for (;;) {
        if (i >= n) return std::nullopt;
        // A doubled quote stands for one quote, so 'it''s' yields it's; a single one ends the
        // literal.
        if (sql[i] == '\'') {
          if (i + 1 < n && sql[i + 1] == '\'') {
            text += '\'';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        text += sql[i++];
      }
      out.values.push_back(Value::text(text));
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t start = i;
      if (c == '-') ++i;
      while (i < n && sql[i] >= '0' && sql[i] <= '9') ++i;
      bool decimal = false;
      // A point makes the value real, so 5.0 is real while 5 stays an integer. An exponent is not
      // consumed: in 1.5e3 the e is left where a comma or parenthesis must stand, and the rewrite
      // is declined.
      if (i < n && sql[i] == '.') {
        decimal = true;
        ++i;
        while (i < n && sql[i] >= '0' && sql[i] <= '9') ++i;
      }
      const std::string_view lit = sql.substr(start, i - start);
      if (decimal) {
        const std::string copy(lit);
        if (copy == "-" || copy == "." || copy == "-.") return std::nullopt;
        char* end = nullptr;
        const double d = std::strtod(copy.c_str(), &end);
        if (end != copy.c_str() + copy.size()) return std::nullopt;
        out.values.push_back(Value::real(d));
      } else {
        std::int64_t v = 0;
        // An integer beyond 64 bits and a lone minus sign both come back as errors here, so
        // neither is rewritten.
        const auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
        if (ec != std::errc() || end != lit.data() + lit.size()) return std::nullopt;
        out.values.push_back(Value::integer(v));
      }
    } else if (starts_with_word(sql, i, "true") && (i + 4 >= n || !is_ident(sql[i + 4]))) {
      out.values.push_back(Value::boolean(true));
      i += 4;
    } else if (starts_with_word(sql, i, "false") && (i + 5 >= n || !is_ident(sql[i + 5]))) {
      out.values.push_back(Value::boolean(false));
      i += 5;
    } else if (starts_with_word(sql, i, "null") && (i + 4 >= n || !is_ident(sql[i + 4]))) {
      out.values.push_back(Value());
      i += 4;
    } else {
      return std::nullopt;
    }
    while (i < n && is_space(sql[i])) ++i;
    if (i >= n) return std::nullopt;
    if (sql[i] == ',') {
      ++i;
      continue;
    }
    // An expression such as 1 + 2 ends here, because only a comma or the closing parenthesis may
    // follow a literal.
    if (sql[i] != ')') return std::nullopt;
    ++i;
    break;
  }
  // A second row, RETURNING or ON CONFLICT must decline the rewrite, since the new text ends after
  // one row and would silently lose it.
  for (; i < n; ++i)
    if (!is_space(sql[i]) && sql[i] != ';') return std::nullopt;
  if (out.values.empty()) return std::nullopt;
  out.text += " ($1";
  for (std::size_t k = 2; k <= out.values.size(); ++k) out.text += ", $" + std::to_string(k);
  out.text += ")";
  return out;
}

namespace {

bool stored_expr_has_side_effects(const std::optional<std::string>& sql) {
  if (!sql) return false;
  auto e = parse_expr_text(*sql);
  if (!e) return true;  // unreadable: take the safe road
  return static_cast<bool>(find_volatile_or_session_tz_call(*e)) || expr_contains_subquery(*e);
}

}  // namespace

// Returns true at the first enabled trigger, or the first stored expression that has a volatile or
// session time zone call, has a subquery, or does not parse. The whole cache is searched, not just
// the target of one insert, so a single such column in another table is enough.
bool schema_has_dml_side_effects(const SchemaCache& cache) {
  for (const auto& [table, triggers] : cache.triggers)
    for (const TriggerDef& t : triggers)
      if (t.enabled) return true;
  for (const auto& [key, table] : cache.tables) {
    for (const ColumnSpec& c : table.columns())
      if (stored_expr_has_side_effects(c.default_sql) || stored_expr_has_side_effects(c.check_sql) ||
          stored_expr_has_side_effects(c.generated_sql))
        return true;
    for (const TableCheckConstraint& check : table.parts().check_constraints)
      if (stored_expr_has_side_effects(check.sql)) return true;
  }
  return false;
}

}  // namespace quorvel::sql
