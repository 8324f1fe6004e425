// Written type names to the engine's fourteen column types. This is the one
// place that interprets type names; anything outside the table is refused by
// its SQL text.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "sql/parser/convert_expr.h"
#include "sql/parser/placement.h"
#include "sql/values/schema_objects.h"

namespace quorvel::sql {
namespace {

struct TypeName {
  std::string_view name;
  ValueKind kind;
};

// The parser's canonical built-in names that the engine accepts.
constexpr std::array<TypeName, 33> kAccepted = {{
    {"TINYINT", ValueKind::Integer},    {"SMALLINT", ValueKind::Integer},  {"INT2", ValueKind::Integer},
    {"INT", ValueKind::Integer},        {"INT4", ValueKind::Integer},      {"INTEGER", ValueKind::Integer},
    {"INT8", ValueKind::Integer},       {"BIGINT", ValueKind::Integer},    {"FLOAT", ValueKind::Real},
    {"FLOAT4", ValueKind::Real},        {"FLOAT64", ValueKind::Real},      {"REAL", ValueKind::Real},
    {"DOUBLE", ValueKind::Real},        {"DOUBLE PRECISION", ValueKind::Real},
    {"CHARACTER", ValueKind::Text},     {"CHAR", ValueKind::Text},         {"VARCHAR", ValueKind::Text},
    {"TEXT", ValueKind::Text},          {"STRING", ValueKind::Text},       {"BLOB", ValueKind::Blob},
    {"BYTEA", ValueKind::Blob},         {"BOOLEAN", ValueKind::Boolean},   {"BOOL", ValueKind::Boolean},
    {"TIME", ValueKind::Time},          {"TIMETZ", ValueKind::Time},       {"DATE", ValueKind::Date},
    {"TIMESTAMP", ValueKind::Timestamp}, {"TIMESTAMPTZ", ValueKind::Timestamp},
    {"INTERVAL", ValueKind::Interval},  {"JSON", ValueKind::Json},         {"JSONB", ValueKind::Jsonb},
    {"TSVECTOR", ValueKind::TsVector},  {"TSQUERY", ValueKind::TsQuery},
}};

// The serial type names and their sized aliases.
constexpr std::array<std::string_view, 6> kSerialNames = {"SERIAL",  "BIGSERIAL", "SMALLSERIAL",
                                                          "SERIAL2", "SERIAL4",   "SERIAL8"};

std::unexpected<SqlError> refuse(const ast::DataType& t) {
  const std::string name = ast::to_sql(t);
  // A serial column would fill itself in: the advice names what works instead.
  if (std::ranges::any_of(kSerialNames, [&](std::string_view s) { return ascii_eq_ignore_case(name, s); }))
    return std::unexpected(SqlError::unsupported(fmt::format("data type: {}; {}", name, kNoAutoFillHint)));
  return std::unexpected(SqlError::unsupported(fmt::format("data type: {}", name)));
}

// vector(n): exactly one modifier, an unsigned 16-bit decimal of at least 1.
SqlResult<DataType> convert_vector(const ast::DataType& t) {
  if (t.modifiers.size() != 1) return std::unexpected(SqlError::parse("VECTOR requires exactly one dimension argument"));
  const std::string& m = t.modifiers[0];
  std::string_view digits = m;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto bad = [&] {
    return std::unexpected(SqlError::parse(fmt::format("VECTOR dimension must be a positive integer, got '{}'", m)));
  };
  if (digits.empty()) return bad();
  std::uint32_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return bad();
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return bad();
  }
  if (v == 0) return std::unexpected(SqlError::parse("VECTOR dimension must be >= 1"));
  return DataType::vector(v);
}

}  // namespace

SqlResult<DataType> convert_data_type(const ast::DataType& t) {
  // Array types (INTEGER[]) are their own type family, refused whatever the element.
  if (t.array_dims > 0) return refuse(t);
  if (t.is_custom()) {
    if (t.custom.size() == 1 && ascii_equal_ignore_case(t.custom[0].value, "vector")) return convert_vector(t);
    return refuse(t);
  }
  for (const TypeName& n : kAccepted)
    if (n.name == t.name) return DataType(n.kind);
  return refuse(t);
}

}  // namespace quorvel::sql
