#pragma once
// Rewrites of the raw SQL text that Connection::execute applies before
// parsing: SHOW TRIGGERS [ON t] and SHOW MATERIALIZED VIEWS become SELECTs
// over the system tables, and a single-row INSERT of literals becomes the
// same INSERT with $1..$N placeholders, so such inserts share one cached
// statement.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/values/value.h"

namespace quorvel::sql {

class SchemaCache;

// The generated SELECT text, or none.
std::optional<std::string> show_statement_rewrite(std::string_view sql);

struct ParameterizedInsert {
  std::string text;
  std::vector<Value> values;
};
// The parameterised text and its literal values, or none.
std::optional<ParameterizedInsert> parameterize_literal_insert(std::string_view sql);

// Whether INSERTs may run in parameterised form: no enabled trigger and no
// stored DEFAULT, CHECK or generated expression that reads the clock, the
// session time zone or a subquery.
bool schema_has_dml_side_effects(const SchemaCache& cache);

}  // namespace quorvel::sql
