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
  // bodies that read it or them) that have a reference named `added` (the
  // column about to be added) or a place where a width counts. `graph`
  // keeps the texts it parses that have either
  // (`RelationGraph::keep_parsed`), so that each is parsed once; the check
  // takes them over.
  ReaderShapes(const SchemaCache& cache, RelationGraph& graph, const std::set<std::string>& readers,
               const std::string& table, std::string_view added);

  struct Broken {
    enum class Why {
      MatviewWidth,      // a materialized view's result would gain the column
      Captured,          // a bare name would bind elsewhere, or to two sources
      Ambiguous,         // a name would find two columns of one source
      PositionalInsert,  // an INSERT without a column list into the table or a view of it
      Width,             // a width a `*` ties to the table
    };
    Why why = Why::Width;
    std::string label;  // "view 'r'", "trigger 'tr'"
    std::string name;   // the name, for Captured and Ambiguous; the INSERT's target, for PositionalInsert
  };
  // The first reader that binds otherwise over the cache holding `changed`
  // (the table with the new column) than over the cache as it is, the
  // reasons in the order of `Why`; none when every reader binds as it did.
  // The cache holds `changed` only while the readers are bound over it.
  // Called once.
  std::optional<Broken> first_broken(SchemaCache& cache, const TableSchema& changed);

 private:
  // A width fact, in the order the walk meets them: "=1" holds, "=0" does
  // not, "#..." the columns a list names, "w..." a materialized view's
  // width, "" cannot be told. `into`: the table or view an INSERT without
  // a column list writes, with its width, for its fact.
  struct Fact {
    std::string value;
    std::string into;
    std::optional<std::size_t> into_width;
    bool operator==(const Fact&) const = default;
  };
  struct Reader {
    std::string label;
    enum class Kind { View, Matview, Trigger } kind = Kind::View;
    ReaderPlace place;
    RelationGraph::Kept* text = nullptr;  // parsed once: the graph's, or `own`
    std::unique_ptr<RelationGraph::Kept> own;
    std::vector<Statement> statements;        // the engine's, where widths can count
    std::vector<std::string> column_aliases;  // a view's column list
  };
  std::vector<Fact> facts_of(const SchemaCache& cache, const Reader& r) const;
  std::optional<Broken> broken(const Reader& r, const std::vector<std::string>& names_before,
                               const std::vector<std::string>& names_after, const std::vector<Fact>& widths_before,
                               const std::vector<Fact>& widths_after) const;

  std::string table_;
  std::string added_;
  std::vector<Reader> readers_;
};

}  // namespace quorvel::sql
