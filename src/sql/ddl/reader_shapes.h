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
#include <string>
#include <vector>

#include "sql/catalog/schema_cache.h"

namespace quorvel::sql {

class ReaderShapes {
 public:
  // The readers of `table` (views and materialized views that read it
  // directly or through others, trigger bodies that read it or them), each
  // judged over the cache as it is now.
  ReaderShapes(const SchemaCache& cache, const std::string& table);
  // The first reader that held before and would not over the cache as it
  // is now ("view 'r'", "trigger 'tr'"); empty when none.
  std::string first_broken(const SchemaCache& cache) const;

 private:
  struct Reader {
    std::string label;
    enum class Kind { View, Matview, Trigger } kind = Kind::View;
    std::string key;  // a view's or matview's key; a trigger's name
    std::vector<std::string> facts;
  };
  static std::vector<std::string> facts_of(const SchemaCache& cache, const Reader& r);
  std::vector<Reader> readers_;
};

}  // namespace quorvel::sql
