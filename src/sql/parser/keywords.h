#pragma once
// The words the parser reads specially somewhere: statement and clause
// keywords, type names, date-time fields, functions with a syntax of their
// own and the words the script splitter and the pre-parser look for. A name
// that is one of them, in any letter case, is written quoted so that no
// position reads it as the keyword (`is_bare_identifier`). The parser asks
// for a keyword only through `Keyword`, which refuses, at compile time, a word
// missing from the list, so the list cannot fall behind the grammar.
#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace quorvel::sql {

// Upper case, sorted byte-wise.
inline constexpr std::array<std::string_view, 354> kParserKeywords = {
    "ABORT", "ACTION", "ADD", "AFTER", "ALL", "ALTER", "ALWAYS", "ANALYZE", "AND", "ANY", "ARRAY", "AS", "ASC",
    "AT", "ATTACH", "AUTOINCREMENT", "AUTO_INCREMENT", "BEFORE", "BEGIN", "BETWEEN", "BIGINT", "BIGSERIAL",
    "BINARY", "BLOB", "BOOL", "BOOLEAN", "BOTH", "BY", "BYTEA", "BYTES", "CALL", "CASCADE", "CASE", "CAST", "CEIL",
    "CENTURY", "CHAIN", "CHAR", "CHARACTER", "CHECK", "CHECKPOINT", "CLOB", "CLOSE", "CLUSTER", "COLLATE", "COLUMN",
    "COLUMNS", "COMMENT", "COMMIT", "COMMITTED", "CONCURRENTLY", "CONFLICT", "CONSTRAINT", "CONTINUE", "COPY",
    "CREATE", "CROSS", "CUBE", "CURRENT", "CURRENT_CATALOG", "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP",
    "CURRENT_USER", "DATA", "DATABASE", "DATE", "DATETIME", "DAY", "DAYS", "DEALLOCATE", "DEC", "DECADE", "DECIMAL",
    "DECLARE", "DEFAULT", "DEFERRABLE", "DEFERRED", "DELETE", "DESC", "DESCRIBE", "DETACH", "DISABLE", "DISCARD",
    "DISTINCT", "DIV", "DO", "DOMAIN", "DOUBLE", "DROP", "DUPLICATE", "EACH", "ELSE", "ENABLE", "END", "EPOCH",
    "ESCAPE", "ESTIMATE", "EXCEPT", "EXCLUSIVE", "EXECUTE", "EXISTS", "EXPLAIN", "EXTENSION", "EXTRACT", "FALSE",
    "FETCH", "FILTER", "FIRST", "FLOAT", "FLOAT32", "FLOAT4", "FLOAT64", "FLOAT8", "FLOOR", "FOLLOWING", "FOR",
    "FOREIGN", "FORMAT", "FROM", "FULL", "FUNCTION", "GENERATED", "GRANT", "GROUP", "GROUPING", "GROUPS", "HAVING",
    "HOUR", "HOURS", "HUGEINT", "IDENTITY", "IF", "IGNORE", "ILIKE", "IMMEDIATE", "IN", "INCLUDE", "INDEX",
    "INHERITS", "INITIALLY", "INNER", "INSERT", "INSTEAD", "INT", "INT128", "INT16", "INT2", "INT32", "INT4",
    "INT64", "INT8", "INTEGER", "INTERSECT", "INTERVAL", "INTO", "IS", "ISNULL", "ISOLATION", "JOIN", "JSON",
    "JSONB", "JSON_TABLE", "KEY", "LAST", "LATERAL", "LEADING", "LEFT", "LEVEL", "LIKE", "LIMIT", "LISTEN", "LOAD",
    "LOCAL", "LOCALTIME", "LOCALTIMESTAMP", "LOCK", "LOCKED", "LONGBLOB", "LONGTEXT", "MATERIALIZED", "MEDIUMBLOB",
    "MEDIUMINT", "MEDIUMTEXT", "MERGE", "MICROSECOND", "MICROSECONDS", "MILLENNIUM", "MILLISECOND", "MILLISECONDS",
    "MINUS", "MINUTE", "MINUTES", "MONEY", "MONTH", "MONTHS", "NANOSECOND", "NANOSECONDS", "NATURAL", "NESTED",
    "NEW", "NEXT", "NO", "NORMALIZED", "NOT", "NOTHING", "NOTIFY", "NOTNULL", "NOWAIT", "NULL", "NULLS", "NUMERIC",
    "NVARCHAR", "OF", "OFFSET", "OLD", "ON", "ONLY", "OPERATOR", "OR", "ORDER", "ORDINALITY", "OUTER", "OVER",
    "OVERLAPS", "PARTITION", "PATH", "PERCENT", "PLAN", "POSITION", "PRAGMA", "PRECEDING", "PRECISION", "PREPARE",
    "PRIMARY", "PROCEDURE", "PURGE", "QUALIFY", "QUERY", "RANGE", "READ", "REAL", "RECURSIVE", "REFERENCES",
    "REFERENCING", "REFRESH", "REINDEX", "RELEASE", "RENAME", "REPEATABLE", "REPLACE", "RESET", "RESPECT",
    "RESTART", "RESTRICT", "RETURNING", "REVOKE", "RIGHT", "ROLE", "ROLLBACK", "ROLLUP", "ROW", "ROWID", "ROWS",
    "SAFE_CAST", "SAVEPOINT", "SCHEMA", "SECOND", "SELECT", "SEQUENCE", "SERIAL", "SERIALIZABLE", "SESSION",
    "SESSION_USER", "SET", "SETS", "SHARE", "SHOW", "SIMILAR", "SKIP", "SMALLINT", "SOME", "STAGE", "START",
    "STATEMENT", "STORED", "STRICT", "STRING", "SUBSTRING", "SYSTEM", "TABLE", "TABLESAMPLE", "TEMP", "TEMPORARY",
    "TEXT", "THEN", "TIES", "TIME", "TIMESTAMP", "TIMESTAMPTZ", "TIMETZ", "TINYBLOB", "TINYINT", "TINYTEXT", "TO",
    "TOTALS", "TRAILING", "TRANSACTION", "TRIGGER", "TRIM", "TRUE", "TRUNCATE", "TRY_CAST", "TSQUERY", "TSVECTOR",
    "TYPE", "UINT16", "UINT32", "UINT64", "UINT8", "UNBOUNDED", "UNCOMMITTED", "UNION", "UNIQUE", "UNKNOWN",
    "UNLISTEN", "UPDATE", "USE", "USER", "USING", "UUID", "VACUUM", "VALUES", "VARBINARY", "VARCHAR", "VARYING",
    "VERBOSE", "VIEW", "VIRTUAL", "WEEK", "WHEN", "WHERE", "WINDOW", "WITH", "WITHIN", "WITHOUT", "WORK", "WRITE",
    "XML", "XOR", "YEAR", "YEARS", "ZONE", "_TZ",
};
static_assert(std::is_sorted(kParserKeywords.begin(), kParserKeywords.end()));

// Two words equal ignoring ASCII letter case, as keywords are compared.
constexpr bool keyword_ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Whether a word, in any ASCII letter case, is one of the parser's keywords.
constexpr bool is_keyword(std::string_view word) {
  if (word.empty() || word.size() > 24) return false;
  char buf[24] = {};
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    buf[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  }
  return std::binary_search(kParserKeywords.begin(), kParserKeywords.end(), std::string_view(buf, word.size()));
}

// Every word of a list is a keyword (for static_assert over the parser's
// word lists).
template <typename List>
constexpr bool all_keywords(const List& list) {
  return std::all_of(std::begin(list), std::end(list), [](std::string_view w) { return is_keyword(w); });
}

// A keyword the parser looks for; only a listed word compiles.
class Keyword {
 public:
  template <std::size_t N>
  consteval Keyword(const char (&word)[N]) : text_(word, N - 1) {  // NOLINT: implicit by design
    if (!is_keyword(text_)) throw "not in kParserKeywords: add the word to sql/parser/keywords.h";
  }
  constexpr std::string_view text() const { return text_; }
  // The same word, ASCII case ignored.
  constexpr bool matches(std::string_view word) const { return keyword_ieq(word, text_); }

 private:
  std::string_view text_;
};

}  // namespace quorvel::sql
