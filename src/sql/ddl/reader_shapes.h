#pragma once
// What a stored reader (a view, a materialized view, a trigger body) needs
// of the widths of the queries inside it: the sides of a set operation give
// as many columns as each other, a subquery in an expression gives one, a
// WITH query gives as many as its column list names, an INSERT ... SELECT
// as many as its target takes, and a view's column list names the columns
// it named. A `*` ties those widths to a table's columns, so a column added
// to the table can break a reader that held: `ReaderShapes` tells, before
// the change and again with the changed table in the cache, which readers
// held and then would not.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sql/catalog/relation_reads.h"
#include "sql/catalog/schema_cache.h"

namespace quorvel::sql {

class ReaderShapes {
 public:
  // The readers of `table` (`readers`, the views and materialized views
  // that read it directly or through others, as `graph` finds them; trigger
  // bodies that read it or them), each
  // judged over the cache as it is now; with `added`, the column about to be
  // added, where their bare names bind (only those that mention it can bind
  // to it).
  ReaderShapes(const SchemaCache& cache, const RelationGraph& graph, const std::set<std::string>& readers,
               const std::string& table, std::string_view added = {});
  // The first reader that held before and would not over the cache as it
  // is now ("view 'r'", "trigger 'tr'"); empty when none.
  std::string first_broken(const SchemaCache& cache) const;
  // The first reader with a bare column name that would bind elsewhere over
  // the cache as it is now (a new column of an inner level taking a name an
  // outer level's column answered, or making it ambiguous), and that name.
  struct Captured {
    std::string label;
    std::string name;
  };
  std::optional<Captured> first_captured(const SchemaCache& cache) const;

 private:
  struct Reader {
    std::string label;
    enum class Kind { View, Matview, Trigger } kind = Kind::View;
    std::string key;  // a view's or matview's key; a trigger's name
    std::vector<std::string> facts;  // none where no width of its text can follow the table's
    std::string text;                // its query, or a trigger's body
    ReaderPlace place;
    std::optional<std::vector<std::string>> bindings;  // bare_name_bindings
  };
  static std::vector<std::string> facts_of(const SchemaCache& cache, const Reader& r);
  std::vector<Reader> readers_;
};

}  // namespace quorvel::sql
