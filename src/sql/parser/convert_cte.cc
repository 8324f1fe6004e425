// WITH lists and the assembly of a whole query: the CTEs first, in written
// order, then the body, so refusals inside WITH come before those of the body.
#include <unordered_set>

#include "sql/parser/convert.h"
#include "sql/parser/convert_query.h"

namespace quorvel::sql {

SqlResult<ConvertedCtes> convert_ctes(const ast::With& with) {
  ConvertedCtes out;
  std::unordered_set<std::string> names;
  for (const ast::Cte& cte : with.ctes) {
    if (cte.materialized) return std::unexpected(SqlError::unsupported("CTE materialization directive"));
    if (cte.query->with) return std::unexpected(SqlError::unsupported("nested WITH in CTE body"));
    std::string name = ascii_lowercase_string(cte.alias.name.value);
    if (!names.insert(name).second) return std::unexpected(SqlError::duplicate_cte_name(std::move(name)));
    CteDefinition def;
    def.name = std::move(name);
    for (const ast::Ident& c : cte.alias.columns) def.column_aliases.push_back(ascii_lowercase_string(c.value));
    auto body = convert_query_body(*cte.query);
    if (!body) return std::unexpected(body.error());
    def.body = std::move(*body);
    out.ctes.push_back(std::move(def));
  }
  out.recursive = with.recursive;
  return out;
}

SqlResult<SelectQuery> convert_query(const ast::Query& query) {
  SelectQuery out;
  if (query.with) {
    auto ctes = convert_ctes(*query.with);
    if (!ctes) return std::unexpected(ctes.error());
    out.ctes = std::move(ctes->ctes);
    out.recursive = ctes->recursive;
  }
  auto body = convert_query_body(query);
  if (!body) return std::unexpected(body.error());
  out.body = std::move(*body);
  return out;
}

}  // namespace quorvel::sql
