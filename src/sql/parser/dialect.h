#pragma once
// Dialects drive the tokenizer and parser through a small set of hooks. The
// engine parses with QuorvelDialect, which forwards to the PostgreSQL dialect
// except for its infix hook; texts it cannot read are retried with the
// generic dialect.
#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::sql::ast {
struct Expr;
}

namespace quorvel::sql {

class Parser;

// Precedences of the engine dialect (higher binds tighter).
namespace prec {
inline constexpr int kPeriod = 200;
inline constexpr int kDoubleColon = 140;
inline constexpr int kSubscript = 130;
inline constexpr int kCollate = 120;
inline constexpr int kAtTimeZone = 110;
inline constexpr int kCaret = 100;
inline constexpr int kMulDiv = 90;
inline constexpr int kPlusMinus = 80;
inline constexpr int kXor = 75;
inline constexpr int kPgOther = 70;
inline constexpr int kBetweenLike = 60;
inline constexpr int kEq = 50;
inline constexpr int kIs = 40;
inline constexpr int kUnaryNot = 30;
inline constexpr int kAnd = 20;
inline constexpr int kOr = 10;
}  // namespace prec

class Dialect {
 public:
  virtual ~Dialect() = default;
  // Whether the PostgreSQL-specific rules of the parser apply.
  virtual bool is_postgres() const = 0;
  virtual bool is_delimited_identifier_start(char c) const = 0;
  virtual bool is_identifier_start(unsigned char c) const = 0;
  virtual bool is_identifier_part(unsigned char c) const = 0;
  virtual bool is_custom_operator_part(char c) const = 0;
  virtual bool supports_escape_strings() const = 0;   // E'...'
  virtual bool supports_unicode_strings() const = 0;  // U&'...'
  virtual bool supports_digit_separators() const = 0;
  // The infix hook, consulted before the parser's own infix rules: a parsed
  // expression (which has taken over `left`), or nothing to let the parser go
  // on with `left` untouched. Parse failures propagate through the parser's
  // error path.
  virtual std::optional<ast::Expr> parse_infix(Parser& p, ast::Expr& left, int precedence) const;
  virtual std::string debug_string() const = 0;
};

class PostgreSqlDialect final : public Dialect {
 public:
  bool is_postgres() const override { return true; }
  bool is_delimited_identifier_start(char c) const override { return c == '"'; }
  bool is_identifier_start(unsigned char c) const override {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
  }
  bool is_identifier_part(unsigned char c) const override {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '$' || c == '_' ||
           c >= 0x80;
  }
  bool is_custom_operator_part(char c) const override;
  bool supports_escape_strings() const override { return true; }
  bool supports_unicode_strings() const override { return true; }
  bool supports_digit_separators() const override { return true; }
  std::string debug_string() const override { return "PostgreSqlDialect"; }
};

class GenericDialect final : public Dialect {
 public:
  bool is_postgres() const override { return false; }
  bool is_delimited_identifier_start(char c) const override { return c == '"' || c == '`'; }
  bool is_identifier_start(unsigned char c) const override {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '#' || c == '@' || c >= 0x80;
  }
  bool is_identifier_part(unsigned char c) const override {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '$' || c == '_' ||
           c == '#' || c == '@' || c >= 0x80;
  }
  bool is_custom_operator_part(char) const override { return false; }
  bool supports_escape_strings() const override { return false; }
  bool supports_unicode_strings() const override { return false; }
  bool supports_digit_separators() const override { return false; }
  std::string debug_string() const override { return "GenericDialect"; }
};

// The engine dialect: the PostgreSQL dialect plus the operators "<#>" written
// with a blank after "<", "@?_tz", "@@_tz" and a postfix COLLATE.
class QuorvelDialect final : public Dialect {
 public:
  PostgreSqlDialect inner;

  bool is_postgres() const override { return inner.is_postgres(); }
  bool is_delimited_identifier_start(char c) const override { return inner.is_delimited_identifier_start(c); }
  bool is_identifier_start(unsigned char c) const override { return inner.is_identifier_start(c); }
  bool is_identifier_part(unsigned char c) const override { return inner.is_identifier_part(c); }
  bool is_custom_operator_part(char c) const override { return inner.is_custom_operator_part(c); }
  bool supports_escape_strings() const override { return inner.supports_escape_strings(); }
  bool supports_unicode_strings() const override { return inner.supports_unicode_strings(); }
  bool supports_digit_separators() const override { return inner.supports_digit_separators(); }
  std::optional<ast::Expr> parse_infix(Parser& p, ast::Expr& left, int precedence) const override;
  std::string debug_string() const override { return "QuorvelDialect { inner: " + inner.debug_string() + " }"; }
};

const QuorvelDialect& quorvel_dialect();
const GenericDialect& generic_dialect();

}  // namespace quorvel::sql
