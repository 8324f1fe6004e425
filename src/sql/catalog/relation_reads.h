#pragma once
// What a stored definition reads: the one answer to "which relations does
// this view, materialized view or trigger body read", for every caller that
// asks it (the dump's order and what it leaves out, DROP MATERIALIZED VIEW,
// ALTER TABLE RENAME TO, the cycle check of CREATE, a sync's refresh order
// and refusals).
//
// Names are found as a relation lookup finds them: the parts of a name joined
// by '.', ASCII lower-cased whether quoted or not (a quoted "Zz" finds zz),
// and a name a WITH list in scope defines is that CTE, not a relation. The
// texts are parsed, so a name after the first FROM, in a subquery at any
// depth, a join, a TABLE statement or a DML body counts, and a column or a
// string that happens to spell a relation name does not.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/catalog/schema_cache.h"
#include "sql/parser/ast.h"
#include "sql/values/schema_objects.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

// The key a relation name finds: its parts joined by '.', ASCII lower-cased.
std::string relation_key(const ast::ObjectName& name);

// Where a stored text stands: a trigger's WHEN and body read the NEW and OLD
// rows of its table (key), and its REFERENCING names find that table's rows.
struct ReaderPlace {
  std::string trigger_table;
  std::vector<std::string> transition_tables;
};

// The keys of the relations a stored query text (or trigger body) reads
// directly. A text that does not parse reads every word it holds: a
// superset, so that no reader is missed. A trigger body is read at its
// trigger's place: its REFERENCING names are that statement's rows.
std::set<std::string> relations_read(std::string_view sql, const ReaderPlace& place = {});
// The same for statements already parsed (`parse_with_fallback`). With
// `name` (ASCII lower case), `probe` gets what `name_bindings` of that name
// tells without any relation's columns: whether the text has a reference
// of that name (its entries, each unbound) and a place where a width counts.
struct NameBindings;
std::set<std::string> relations_read(std::vector<ast::Statement>& parsed, const ReaderPlace& place = {},
                                     const std::string* name = nullptr, NameBindings* probe = nullptr);

// A stored text as the renderer writes its parsed form, every name through
// the one quoter (`quote_identifier`) however it was written: texts that
// mean the same read the same whoever wrote them (`"zb"` and `zb`, `AS "x"`
// and `AS x`). For comparing, not for storing. None when the text does not
// parse.
std::optional<std::string> rendered_statements_text(std::string_view sql);
std::optional<std::string> rendered_expr_text(std::string_view sql);

// A query text written to show `shown` (each column's qualifier and own
// name, in order) where it now shows `now`: its select list (a compound's
// first), a lone `*` written out column by column as `now` names them
// (`"iq"."id"`, or by their full names, `"iq.id"`, where the qualifier is
// one the column is merely shown with), each item aliased to what it is to show
// (`AS "iq.t0"."id"`; a name whose split no query told, at its last '.').
// None when that select list is not a lone `*` nor as many items as
// `shown`, or the text does not parse. What the text gives is for the
// caller to check.
std::optional<std::string> query_text_showing(std::string_view sql, std::span<const ColumnSpec> now,
                                              std::span<const ColumnSpec> shown, bool star_by_full_name = false);

// The text with every name that finds `old_key` made to name `new_name`
// (written as the renderer writes names), rendered by the parser; none when
// no name found `old_key`. A FROM item or INSERT target that a reference
// qualifies by its name, or where the new name would capture a reference to
// something else, takes the old name as its alias. A text that does not
// parse or read back, a CTE in scope named `new_name` (it would read the
// CTE), or an alias that would capture a reference to something else (NEW,
// OLD, EXCLUDED, another level's source) is an error.
SqlResult<std::optional<std::string>> rename_relation_in_text(std::string_view sql, std::string_view old_key,
                                                              std::string_view new_name,
                                                              const ReaderPlace& place = {});

// A column of a stored table renamed (all three ASCII lower case). Without a
// new name the walk only counts the references.
struct ColumnRename {
  std::string table;
  std::string old_name;
  std::string new_name;
};
// The columns of a stored relation by key, in order, as the engine reads
// them as a source (a table's own, a view's as described): what a bare name
// finds among them is the column map's answer (`ColumnMap`); none when they
// cannot be told.
using RelationColumns = std::function<std::optional<std::vector<ColumnSpec>>(const std::string& key)>;

// A stored text after a column rename: the new text (none when nothing
// changed), the references that now name the new column, and the `*` items
// written out to keep their columns' names.
struct RenamedText {
  std::optional<std::string> text;
  // With a new text of statements: the statements as parsed from the text
  // before and from the new text, for callers that read them further.
  std::vector<ast::Statement> before;
  std::vector<ast::Statement> after;
  std::size_t references = 0;
  std::size_t wildcards = 0;
  std::size_t qualified = 0;  // bare references qualified to keep their binding
  bool realiased = false;     // sources took fresh aliases, which a join's `*` shows
};

// Every reference that finds the column (through scopes, CTEs, aliases,
// qualifiers, NEW and OLD, EXCLUDED) names the new one; every bare reference
// is bound again under the new names and qualified by its source where it
// would bind elsewhere (captured by a new name, made ambiguous), an inner
// source that hides that qualifier taking a fresh alias first; and
// whatever the text outputs keeps its name: an item without alias whose
// text changed takes its own name (b for `t.b`) as its alias, and a `*` over
// the table is written out, each column under the name it had. A text that
// does not parse or read back, whose references or output names cannot be
// kept, is an error.
SqlResult<RenamedText> rename_column_in_text(std::string_view sql, const ColumnRename& rename,
                                             const RelationColumns& columns, const ReaderPlace& place = {});
// The same for an expression text: one of the table's own (its row in
// scope) or, with a trigger place, a trigger's WHEN condition.
SqlResult<RenamedText> rename_column_in_expr(std::string_view sql, const ColumnRename& rename,
                                             const RelationColumns& columns, const ReaderPlace& place = {});

// What the column references named `name` (ASCII lower case) of a stored
// text (or trigger body at its place) find, as the engine's column map
// finds names, in the order the walk meets them. A bare one: its level, the
// source met there as n-th, how many sources of that level offer the name
// and the column it finds in the first (`c 1.0x1 t.c`; `several` where more
// than one of its columns answers), none (`c ?`), or the output alias an
// ORDER BY reads (`c alias`). A qualified one whose qualifier finds a
// source: that source and the column (`v.c 1.0 several`). The same parsed
// text walked over a changed catalog gives as many entries, and an entry
// that differs reads something else there. `counts_columns`: the text has a
// `*` item, a TABLE statement or an INSERT without a column list, the
// places where the width of a relation's columns can count.
struct NameBindings {
  std::vector<std::string> bindings;
  bool counts_columns = false;
};
NameBindings name_bindings(std::vector<ast::Statement>& parsed, std::string_view name, const RelationColumns& columns,
                           const ReaderPlace& place = {});

// Whether the text holds `word` (ASCII lower case) as a word: a run of name
// characters or a quoted name, in any case. Also true where a name may be
// written so that it is not one (Unicode escapes, a quote inside a quoted
// name), so a text it says no of never names the word.
bool names_word(std::string_view sql, std::string_view word);

// The relations that stored definitions read, through views and
// materialized views. Tables read nothing and are not listed; a name that
// finds no definition reads nothing. Texts are parsed when first asked for.
class RelationGraph {
 public:
  enum class Kind { View, MaterializedView };
  struct Definition {
    Kind kind = Kind::View;
    std::string sql;
  };

  RelationGraph() = default;
  // Every view and materialized view of the cache, by its key.
  explicit RelationGraph(const SchemaCache& cache);

  // Adds or replaces the definition stored under `key` (ASCII lower case).
  void define(std::string key, Kind kind, std::string sql);
  void remove(std::string_view key);
  const Definition* definition(std::string_view key) const;
  const std::map<std::string, Definition, std::less<>>& definitions() const { return defs_; }

  // The relations the definition of `key` names (none for a table).
  const std::set<std::string>& reads(std::string_view key) const;
  // Keeps each text parsed from now on that has a reference named `name`
  // (ASCII lower case) or a place where a width counts (`relations_read`'s
  // probe), for a caller that binds those texts further (`parsed`).
  void keep_parsed(std::string name) {
    keep_ = true;
    kept_name_ = std::move(name);
  }
  struct Kept {
    std::vector<ast::Statement> tree;
    bool names = false;           // it has a reference named so
    bool counts_columns = false;  // it has a place where a width counts
  };
  // The parsed text of the definition of `key`, kept by `keep_parsed`; none
  // for a text that does not parse or has neither, or a name without a
  // definition.
  Kept* parsed(std::string_view key);
  // The definitions that read any of `keys`, directly or through others.
  std::set<std::string> readers_of(const std::set<std::string>& keys) const;
  // A chain key -> ... -> key of definitions each reading the next, when the
  // definition of `key` reads itself through others; none otherwise.
  std::optional<std::vector<std::string>> cycle_through(std::string_view key) const;

  // Every definition after the definitions it reads, ties in key order;
  // `cyclic` gets the definitions that read themselves (through others), which
  // no order can serve.
  std::vector<std::string> order(std::set<std::string>* cyclic = nullptr) const;

 private:
  std::map<std::string, Definition, std::less<>> defs_;
  mutable std::map<std::string, std::set<std::string>, std::less<>> reads_;
  bool keep_ = false;
  std::string kept_name_;
  mutable std::map<std::string, Kept, std::less<>> trees_;
};

// "'a' -> 'b' -> 'a'": a chain as messages name it.
std::string describe_relation_chain(const std::vector<std::string>& chain);

}  // namespace quorvel::sql
