#pragma once
// A column added to a table reaches every stored reader of it (a view, a
// materialized view, a trigger body, directly or through views), whose `*`s
// and names are bound again at each read. `ReaderShapes` binds each reader
// once over the catalog as it is and once more with the changed table, and
// tells the first whose bound form differs: a name that would find another
// column, or several; a width that would no longer match where it must (the
// sides of a set operation, a subquery in an expression, a WITH list's
// columns, an INSERT's values or SELECT against its target, a view's column
// list); or a materialized view whose result would gain a column.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sql/catalog/relation_reads.h"
#include "sql/catalog/schema_cache.h"
#include "sql/parser/statement.h"

namespace quorvel::sql {

class ReaderShapes {
 public:
  // The readers of `table` (`readers`, the views and materialized views
  // that read it directly or through others, as `graph` finds them; trigger
  // bodies that read it or them), each bound over the cache as it is now,
  // for its references named `added` (the column about to be added) and
  // its widths.
  // `graph` keeps the texts it parses that may bind `added`
  // (`RelationGraph::keep_parsed`), so that each is parsed once.
  ReaderShapes(const SchemaCache& cache, RelationGraph& graph, const std::set<std::string>& readers,
               const std::string& table, std::string_view added);

  struct Broken {
    enum class Why {
      MatviewWidth,      // a materialized view's result would gain the column
      Captured,          // a bare name would bind elsewhere, or to two sources
      Ambiguous,         // a name would find two columns of one source
      PositionalInsert,  // an INSERT without a column list into the table
      Width,             // a width a `*` ties to the table
    };
    Why why = Why::Width;
    std::string label;  // "view 'r'", "trigger 'tr'"
    std::string name;   // the name, for Captured and Ambiguous
  };
  // The first reader that binds differently over the cache as it is now,
  // the reasons in the order of `Why`; none when every reader binds as it did.
  std::optional<Broken> first_broken(const SchemaCache& cache);

 private:
  // A width fact, in the order the walk meets them: "=1" holds, "=0" does
  // not, "#..." the columns a list names, "w..." a materialized view's
  // width, "" cannot be told. `into`: the table an INSERT without a column
  // list writes, for its fact.
  struct Fact {
    std::string value;
    std::string into;
    bool operator==(const Fact&) const = default;
  };
  struct Reader {
    std::string label;
    enum class Kind { View, Matview, Trigger } kind = Kind::View;
    std::string key;  // a view's or materialized view's
    ReaderPlace place;
    std::vector<ast::Statement>* tree = nullptr;  // the text parsed once: the graph's, or `own`
    std::unique_ptr<std::vector<ast::Statement>> own;
    std::vector<Statement> statements;     // its statements, where widths can count
    std::vector<std::string> bindings;     // name_bindings over the catalog as it was
    std::vector<Fact> facts;
    std::vector<std::string> column_aliases;  // a view's column list
  };
  std::vector<Fact> facts_of(const SchemaCache& cache, const Reader& r) const;
  std::optional<Broken> broken(const Reader& r, const std::vector<std::string>& bindings,
                               const std::vector<Fact>& facts) const;

  std::string table_;
  std::string added_;
  std::vector<Reader> readers_;
};

}  // namespace quorvel::sql
