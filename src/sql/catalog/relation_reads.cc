#include "sql/catalog/relation_reads.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "sql/catalog/stored_expr.h"
#include "sql/parser/ast_walk.h"
#include "sql/parser/dialect.h"
#include "sql/parser/convert_expr.h"
#include "sql/parser/parse.h"
#include "sql/parser/parser.h"
#include "sql/parser/tokenizer.h"
#include "sql/values/eval_context.h"

namespace quorvel::sql {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool has_duplicate(const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (std::find(names.begin() + static_cast<std::ptrdiff_t>(i) + 1, names.end(), names[i]) != names.end()) return true;
  return false;
}

// The name the engine gives an item without alias: its converted text, and
// the size of the qualifier it shows before its own name (`t.x` answers to x).
struct ItemName {
  std::string text;
  std::size_t qualifier = 0;
  std::string own() const { return qualifier > 0 ? text.substr(qualifier + 1) : text; }
  bool operator==(const ItemName&) const = default;
};
std::optional<ItemName> engine_item_name(const ast::Expr& e) {
  auto converted = convert_expr(e);
  if (!converted) return std::nullopt;
  const auto* q = converted->get_if<Expr::QualifiedColumn>();
  return ItemName{converted->to_sql(), q != nullptr ? q->table.size() : 0};
}

// A name as a rewrite writes it: the renderer quotes it whenever it would not
// read back bare (a keyword, capitals, other characters).
ast::Ident written_name(std::string name) {
  const char quote = is_bare_identifier(name) ? 0 : '"';
  return ast::Ident{std::move(name), quote};
}

// An item's alias as a bare name reads it, lower case: `AS t.x` is "t.x".
std::string alias_text(const ast::SelectItem& item) {
  if (!item.alias_qualifier) return ascii_lowercase(item.alias->value);
  return ascii_lowercase(item.alias_qualifier->value + "." + item.alias->value);
}

// Aliases an item `name` shown after `qualifier` (`AS t.x`; none: `AS x`).
void alias_shown(ast::SelectItem& item, std::string_view qualifier, std::string name) {
  item.alias = written_name(std::move(name));
  item.alias_qualifier.reset();
  if (!qualifier.empty()) item.alias_qualifier = written_name(std::string(qualifier));
}

// One source of a FROM list (or a DML target) as a reference finds it.
struct Source {
  std::vector<std::string> names;  // the qualifiers that find it, lower case
  bool aliased = false;            // found by its alias alone
  ast::ObjectName qualifier;       // how an expanded * qualifies its columns
  std::optional<std::vector<std::string>> columns;  // lower case, in order; none: unknown
  // A relation's columns as it gives them (none: `columns` alone tell).
  std::optional<std::vector<ColumnSpec>> specs;
  // What a bare name finds among the columns, by the engine's rule, and
  // for the renamed table's rows after the rename: built when a bare name
  // is first looked up (most references are qualified).
  mutable std::optional<ColumnMap> map;
  mutable std::optional<ColumnMap> renamed_map;
  mutable bool mapped = false;
  bool renamed_column = false;     // the rows of the table whose column is renamed
  int renamed_relation = -1;       // the site of the renamed relation, when it is one
  std::size_t seq = 0;             // the order the walk met it in, stable across walks of one text
  bool realiased = false;          // takes the fresh alias: its qualified references are rewritten
};

struct Scope {
  std::vector<Source> sources;
  // The level's item aliases met so far: a bare name of the level or of a
  // subquery inside it may find one before an enclosing source's column.
  std::vector<std::string> aliases;
};

// NEW and OLD in a trigger or RETURNING, EXCLUDED in ON CONFLICT.
struct ImplicitRow {
  std::string name;
  bool renamed_column = false;
};

struct CteEntry {
  std::string name;
  std::optional<std::vector<std::string>> columns;
};

// A FROM item or DML target that names the renamed relation, and whether
// keeping its references needs the old name as its alias.
struct RenamedSite {
  std::optional<ast::TableAlias>* alias = nullptr;
  std::optional<ast::Ident>* target_alias = nullptr;
  ast::Ident old_name;
  bool needs_alias = false;        // a reference qualifies it by its name
  bool new_name_captures = false;  // a reference to another source is qualified by the new name
  bool alias_captures = false;     // a reference to another source is qualified by the old name
};

// One walk over a syntax tree that knows, at every place, the CTEs, the
// FROM sources of each enclosing level and the implicit rows in force, and
// so what a relation name and a column reference find. It lists relation
// names, renames a relation or renames a column of a table.
class ReaderWalk : public ast::ExprPartsWalk<ReaderWalk> {
 public:
  using Visit = std::function<void(const ast::ObjectName&)>;

  ReaderWalk(const RelationColumns* columns, const ReaderPlace& place) : columns_(columns), place_(place) {
    if (!place.trigger_table.empty()) with_rows({"new", "old"}, false);
  }

  void on_relation(Visit visit) { visit_ = std::move(visit); }
  void rename_relation(std::string old_key, std::string new_name) {
    rel_old_ = std::move(old_key);
    rel_new_ = std::move(new_name);
    rel_new_key_ = ascii_lowercase(rel_new_);
    renaming_relation_ = true;
  }
  // Each column reference named `name` appends what it finds to `out` as
  // the walk meets it (`name_bindings`).
  void record_bindings(std::vector<std::string>* out, std::string name) {
    bindings_ = out;
    bindings_name_ = std::move(name);
  }
  // Whether the walk met a `*` item, a TABLE statement or an INSERT without
  // a column list: the places where a relation's width can count.
  bool counts_columns() const { return counts_columns_; }
  void rename_column(const ColumnRename& rename) {
    col_ = &rename;
    for (ImplicitRow& r : implicit_) r.renamed_column = place_.trigger_table == rename.table;
  }

  // The table's own expressions read its row.
  void within_table(const std::string& key) {
    Scope s;
    Source src;
    src.names = {key};
    src.renamed_column = col_ != nullptr && key == col_->table;
    with_columns(src, relation_columns(key));
    placed(src, nullptr, nullptr);
    s.sources.push_back(std::move(src));
    scopes_.push_back(std::move(s));
  }

  // Gives the source the walk meets as `seq`-th the alias `fresh`, and every
  // qualifier that finds it that alias: the text binds as it did, and a
  // name the source's old qualifier was hiding can be reached again.
  void realias_source(std::size_t seq, std::string fresh) {
    realias_seq_ = seq;
    realias_name_ = written_name(std::move(fresh));
  }
  // The source whose qualifier hid the one a reference had to be qualified
  // by, when that is why the walk failed.
  std::optional<std::size_t> hiding_source() const { return hiding_; }
  // The name a source met as `seq`-th is qualified by (its last part), or
  // "s" for one without.
  std::string qualifier_of(std::size_t seq) const { return seq < seq_names_.size() ? seq_names_[seq] : "s"; }

  std::size_t renamed_references() const { return hits_; }
  std::size_t qualified_references() const { return qualified_ + realiased_refs_; }
  std::size_t renamed_wildcards() const { return star_hits_; }
  const std::optional<std::string>& failure() const { return failure_; }
  void fail(std::string why) {
    if (!failure_) failure_ = std::move(why);
  }
  bool relation_renamed() const { return relation_hits_ > 0; }

  // After the walk: each renamed FROM item or target takes its old name as
  // alias where its references need it; refused where that alias would
  // capture a reference to something else.
  std::optional<std::string> settle_relation_aliases() {
    for (RenamedSite& site : sites_) {
      if (!site.needs_alias && !site.new_name_captures) continue;
      if (site.alias_captures)
        return fmt::format("it would need the alias '{}', which names something else there",
                           ascii_lowercase(site.old_name.value));
      if (site.alias != nullptr && !*site.alias) *site.alias = ast::TableAlias{site.old_name, {}};
      if (site.target_alias != nullptr && !*site.target_alias) *site.target_alias = site.old_name;
    }
    return std::nullopt;
  }

  void statement(ast::Statement& st) {
    if (auto* q = std::get_if<ast::Query>(&st.node)) {
      query(*q);
    } else if (auto* ins = std::get_if<ast::Insert>(&st.node)) {
      insert(*ins);
    } else if (auto* up = std::get_if<ast::Update>(&st.node)) {
      update(*up);
    } else if (auto* del = std::get_if<ast::Delete>(&st.node)) {
      remove(*del);
    } else if (auto* view = std::get_if<ast::CreateView>(&st.node)) {
      if (view->query) query(*view->query);
    } else if (auto* ex = std::get_if<ast::Explain>(&st.node)) {
      if (ex->statement) statement(*ex->statement);
    }
  }

  // Returns the query's output columns as the level that reads it sees them.
  std::optional<std::vector<std::string>> query(ast::Query& q) {
    const std::size_t depth = ctes_.size();
    if (q.with) {
      // A CTE sees the ones before it, and itself when the list is RECURSIVE.
      for (ast::Cte& c : q.with->ctes) {
        CteEntry entry{ascii_lowercase(c.alias.name.value), std::nullopt};
        if (!c.alias.columns.empty()) {
          std::vector<std::string> cols;
          for (const ast::Ident& i : c.alias.columns) cols.push_back(ascii_lowercase(i.value));
          entry.columns = std::move(cols);
        }
        if (q.with->recursive) ctes_.push_back(entry);
        std::optional<std::vector<std::string>> body;
        if (c.query) body = query(*c.query);
        if (!entry.columns) entry.columns = std::move(body);
        if (q.with->recursive) {
          ctes_[ctes_.size() - 1] = std::move(entry);
        } else {
          ctes_.push_back(std::move(entry));
        }
      }
    }
    std::optional<std::vector<std::string>> out;
    if (q.body) out = set_expr(*q.body, &q.order_by);
    if (q.limit) expr(*q.limit);
    if (q.offset) expr(*q.offset);
    if (q.fetch && q.fetch->quantity) expr(*q.fetch->quantity);
    ctes_.resize(depth);
    return out;
  }

  void expr(ast::Expr& e) {
    using K = ast::Expr::Kind;
    if (e.kind == K::Identifier) {
      column_reference(e);
      return;
    }
    if (e.kind == K::CompoundIdentifier) {
      qualified_reference(e.idents);
      return;
    }
    if (e.a) expr(*e.a);
    if (e.b) expr(*e.b);
    if (e.c) expr(*e.c);
    for (ast::Expr& x : e.list) expr(x);
    if (e.func) function(*e.func);
    if (e.query) query(*e.query);
  }

 private:
  // Without a new name a column rename only counts.
  bool counting() const { return col_ != nullptr && col_->new_name.empty(); }

  std::optional<std::vector<ColumnSpec>> relation_columns(const std::string& key) const {
    if (columns_ == nullptr || !*columns_) return std::nullopt;
    return (*columns_)(key);
  }

  // ---- references ----

  struct Found {
    const Source* source = nullptr;
    std::size_t scope = 0;
    bool by_name = false;
    const ImplicitRow* row = nullptr;
  };

  // An alias finds its source first; a relation's own name does not take
  // the name of an implicit row in force (NEW in a trigger finds the row).
  Found find_qualifier(const std::string& q) const {
    const ImplicitRow* row = nullptr;
    for (const ImplicitRow& r : implicit_)
      if (r.name == q) row = &r;
    for (std::size_t i = scopes_.size(); i-- > 0;) {
      for (const Source& s : scopes_[i].sources) {
        if (s.names.empty()) continue;
        if (s.aliased) {
          if (s.names[0] == q) return {&s, i, false, nullptr};
        } else if (row == nullptr && contains(s.names, q)) {
          return {&s, i, true, nullptr};
        }
      }
    }
    return {nullptr, 0, false, row};
  }

  void renamed(ast::Ident& id) {
    ++hits_;
    id = written_name(col_->new_name);
  }

  // Whether a source offers a name before the rename or after it (its
  // renamed column answering to the new name only).
  bool offers_name(const Source& s, const std::string& name, bool after) const {
    if (!s.mapped) build_maps(s);
    const bool renamed = after && s.renamed_column && !counting() && s.renamed_map;
    const std::optional<ColumnMap>& map = renamed ? s.renamed_map : s.map;
    return map && map->find(name).has_value();  // found, or several: ambiguous
  }

  // A source's columns as a relation gives them: listed by the names they
  // answer to as a join source, found by the column map built from them.
  void with_columns(Source& s, std::optional<std::vector<ColumnSpec>> specs) const {
    s.columns.reset();
    s.map.reset();
    s.renamed_map.reset();
    s.mapped = false;
    s.specs = std::move(specs);
    if (!s.specs) return;
    s.columns.emplace();
    for (const ColumnSpec& c : *s.specs) s.columns->push_back(ascii_lowercase(c.name));
  }
  // Columns a query gave (a CTE's, a derived table's): names given whole.
  static void with_names(Source& s, std::optional<std::vector<std::string>> names) {
    s.columns = std::move(names);
    s.specs.reset();
    s.map.reset();
    s.renamed_map.reset();
    s.mapped = false;
  }
  void build_maps(const Source& s) const {
    s.mapped = true;
    if (!s.specs) {
      if (s.columns) s.map = ColumnMap::from_names(*s.columns);
      return;
    }
    s.map = ColumnMap::build(*s.specs);
    if (!s.renamed_column || counting()) return;
    std::vector<ColumnSpec> renamed = *s.specs;
    for (ColumnSpec& c : renamed)
      if (ascii_lowercase(c.name) == col_->old_name) c.name = col_->new_name;
    s.renamed_map = ColumnMap::build(renamed);
  }

  // What a bare name binds to: the first source of the innermost level that
  // offers it, and how many sources of that level do (more than one:
  // ambiguous).
  struct Binding {
    const Source* source = nullptr;
    std::size_t scope = 0;
    std::size_t count = 0;
  };
  Binding bind_bare(const std::string& name, bool after) const {
    for (std::size_t i = scopes_.size(); i-- > 0;) {
      Binding b;
      for (const Source& s : scopes_[i].sources) {
        if (!offers_name(s, name, after)) continue;
        if (b.count++ == 0) b = {&s, i, 1};
      }
      if (b.count > 0) return b;
    }
    return {};
  }

  // A bare reference binds again after the rename: to the same source and
  // column, or it is qualified by its source so that a new name elsewhere
  // (an inner level's, a joined source's, an output alias ORDER BY reads)
  // cannot take it. Where no qualifier finds the source, the rename is
  // refused.
  void column_reference(ast::Expr& e) {
    if (bindings_ != nullptr) {
      std::string name = ascii_lowercase(e.ident.value);
      if (name == bindings_name_) record_binding(name);
    }
    if (col_ == nullptr) return;
    const std::string name = ascii_lowercase(e.ident.value);
    const Binding before = bind_bare(name, false);
    if (before.source == nullptr) return;
    const bool ours = before.source->renamed_column && name == col_->old_name;
    if (ours) renamed(e.ident);
    if (counting() || before.count > 1) return;
    const std::string now = ours ? col_->new_name : name;
    const Binding after = bind_bare(now, true);
    bool alias_takes_it = order_aliases_ != nullptr && contains(*order_aliases_, now);
    for (std::size_t i = before.scope; ours && i < scopes_.size(); ++i)
      alias_takes_it = alias_takes_it || contains(scopes_[i].aliases, now);
    if (after.source == before.source && after.count == 1 && !alias_takes_it) return;
    const Source& source = *before.source;
    std::string q;
    for (const ast::Ident& id : source.qualifier) q += (q.empty() ? "" : ".") + id.value;
    const Source* hiding = source.qualifier.empty() ? &source : find_qualifier(ascii_lowercase(q)).source;
    if (hiding != &source || source.qualifier.empty()) {
      // A source without a qualifier, or one whose qualifier an inner source
      // takes, may be reached again once that source is aliased afresh. One
      // whose name NEW or OLD takes stays as it is: aliasing a table of that
      // name changes what the trigger's NEW and OLD read.
      if (!failure_ && hiding != nullptr) hiding_ = hiding->seq;
      fail(fmt::format("its reference to '{}' would read another column and no qualifier keeps it", name));
      return;
    }
    ast::ObjectName idents = source.qualifier;
    idents.push_back(written_name(now));
    e.kind = ast::Expr::Kind::CompoundIdentifier;
    e.idents = std::move(idents);
    e.ident = {};
    ++qualified_;
  }

  void record_binding(const std::string& name) {
    if (order_aliases_ != nullptr && contains(*order_aliases_, name)) {
      bindings_->push_back(name + " alias");
      return;
    }
    const Binding b = bind_bare(name, false);
    bindings_->push_back(b.source == nullptr ? name + " ?"
                                             : fmt::format("{} {}.{}x{} {}", name, b.scope, b.source->seq, b.count,
                                                           column_found(*b.source, name)));
  }

  // The column a name finds among a source's columns by the column map's
  // rule: its shown name, "several" where more than one answers, "?" where
  // none does or the columns are not known.
  std::string column_found(const Source& s, const std::string& name) const {
    if (!s.mapped) build_maps(s);
    const std::optional<std::size_t> at = s.map ? s.map->find(name) : std::nullopt;
    if (!at) return "?";
    if (*at == ColumnMap::kAmbiguous) return "several";
    if (s.specs && *at < s.specs->size()) return (*s.specs)[*at].shown_name();
    return s.columns && *at < s.columns->size() ? (*s.columns)[*at] : "?";
  }

  void qualified_reference(ast::ObjectName& idents) {
    if (idents.size() < 2) return;
    std::string q;
    for (std::size_t i = 0; i + 1 < idents.size(); ++i) {
      if (i) q.push_back('.');
      q += idents[i].value;
    }
    q = ascii_lowercase(q);
    const Found f = find_qualifier(q);
    if (bindings_ != nullptr && f.source != nullptr) {
      const std::string column = ascii_lowercase(idents.back().value);
      if (column == bindings_name_)
        bindings_->push_back(
            fmt::format("{}.{} {}.{} {}", q, column, f.scope, f.source->seq, column_found(*f.source, column)));
    }
    if (renaming_relation_) note_relation_qualifier(q, f);
    if (f.source != nullptr && f.source->realiased) {
      idents.erase(idents.begin(), idents.end() - 1);
      idents.insert(idents.begin(), realias_name_);
      ++realiased_refs_;
    }
    if (col_ == nullptr || ascii_lowercase(idents.back().value) != col_->old_name) return;
    if ((f.source != nullptr && f.source->renamed_column) || (f.row != nullptr && f.row->renamed_column))
      renamed(idents.back());
  }

  void note_relation_qualifier(const std::string& q, const Found& f) {
    if (f.source != nullptr && f.by_name && f.source->renamed_relation >= 0)
      sites_[f.source->renamed_relation].needs_alias = true;
    const std::size_t from = f.source != nullptr ? f.scope : 0;
    for (std::size_t i = from; i < scopes_.size(); ++i) {
      for (const Source& s : scopes_[i].sources) {
        if (s.renamed_relation < 0 || &s == f.source || s.aliased) continue;
        RenamedSite& site = sites_[s.renamed_relation];
        if (q == rel_new_key_) site.new_name_captures = true;
        if (q == ascii_lowercase(site.old_name.value)) site.alias_captures = true;
      }
    }
  }

  // ---- relations ----

  // A trigger's REFERENCING name finds that statement's rows, not a relation.
  bool is_transition_table(const ast::ObjectName& name) const {
    return name.size() == 1 && contains(place_.transition_tables, ascii_lowercase(name[0].value));
  }
  bool is_cte(const ast::ObjectName& name) const {
    return name.size() == 1 && find_cte(ascii_lowercase(name[0].value)) != nullptr;
  }
  const CteEntry* find_cte(const std::string& name) const {
    for (std::size_t i = ctes_.size(); i-- > 0;)
      if (ctes_[i].name == name) return &ctes_[i];
    return nullptr;
  }

  // A name a relation lookup resolves: listed, and renamed when it is the
  // renamed relation. Returns the site's index when it was.
  int relation(ast::ObjectName& name, std::optional<ast::TableAlias>* alias,
               std::optional<ast::Ident>* target_alias) {
    if (name.empty() || is_cte(name) || is_transition_table(name)) return -1;
    if (visit_) visit_(name);
    if (!renaming_relation_ || relation_key(name) != rel_old_) return -1;
    // The new name would read that WITH query, or the trigger's rows, instead.
    if (find_cte(rel_new_key_) != nullptr) fail(fmt::format("a WITH query there is named '{}'", rel_new_key_));
    if (contains(place_.transition_tables, rel_new_key_))
      fail(fmt::format("its REFERENCING name '{}' names the statement's rows there", rel_new_key_));
    sites_.push_back(RenamedSite{alias, target_alias, name.back()});
    name = ast::ObjectName{written_name(rel_new_)};
    ++relation_hits_;
    return static_cast<int>(sites_.size() - 1);
  }

  // The source a FROM name or DML target adds to its level.
  Source named_source(ast::ObjectName& name, std::optional<ast::TableAlias>* alias,
                      std::optional<ast::Ident>* target_alias) {
    Source s;
    const std::string key = relation_key(name);
    if (alias != nullptr && *alias) {
      s.names = {ascii_lowercase((*alias)->name.value)};
      s.aliased = true;
      s.qualifier = {(*alias)->name};
    } else if (target_alias != nullptr && *target_alias) {
      s.names = {ascii_lowercase((*target_alias)->value)};
      s.aliased = true;
      s.qualifier = {**target_alias};
    } else {
      s.names = {key};
      if (name.size() > 1) s.names.push_back(ascii_lowercase(name.back().value));
      s.qualifier = name;
    }
    if (const CteEntry* cte = name.size() == 1 ? find_cte(key) : nullptr) {
      with_names(s, cte->columns);
    } else if (contains(place_.transition_tables, key)) {
      s.renamed_column = col_ != nullptr && place_.trigger_table == col_->table;
      with_columns(s, relation_columns(place_.trigger_table));
    } else {
      s.renamed_column = col_ != nullptr && key == col_->table;
      with_columns(s, relation_columns(key));
    }
    s.renamed_relation = relation(name, alias, target_alias);
    placed(s, alias, target_alias);
    return s;
  }

  // Numbers a source as the walk meets it; the one being realiased takes
  // the fresh alias (kept with a derived table's column list).
  void placed(Source& s, std::optional<ast::TableAlias>* alias, std::optional<ast::Ident>* target_alias) {
    s.seq = next_seq_++;
    seq_names_.push_back(s.qualifier.empty() ? "s" : ascii_lowercase(s.qualifier.back().value));
    if (!realias_seq_ || s.seq != *realias_seq_) return;
    if (alias != nullptr) {
      if (*alias) {
        (*alias)->name = realias_name_;
      } else {
        *alias = ast::TableAlias{realias_name_, {}};
      }
    } else if (target_alias != nullptr) {
      *target_alias = realias_name_;
    } else {
      fail("its source cannot take an alias");
      return;
    }
    s.qualifier = {realias_name_};
    s.realiased = true;
  }

  // ---- queries ----

  std::optional<std::vector<std::string>> set_expr(ast::SetExpr& s, std::vector<ast::OrderByExpr>* trailing_order) {
    using K = ast::SetExpr::Kind;
    std::optional<std::vector<std::string>> out;
    switch (s.kind) {
      case K::Select:
        if (s.select) return select(*s.select, trailing_order);
        break;
      case K::Query:
        if (s.query) out = query(*s.query);
        break;
      case K::SetOperation:
        if (s.left) out = set_expr(*s.left, nullptr);
        if (s.right) set_expr(*s.right, nullptr);
        break;
      case K::Values:
        for (auto& row : s.values)
          for (ast::Expr& e : row) expr(e);
        break;
      case K::Statement:
        if (s.statement) statement(*s.statement);
        break;
      case K::Table: {
        counts_columns_ = true;
        Source src = named_source(s.table, nullptr, nullptr);
        out = src.columns;
        if (src.renamed_column && !counting()) fail("TABLE over it would name the column anew");
        break;
      }
    }
    if (trailing_order != nullptr) order_by(*trailing_order);
    return out;
  }

  void factor(ast::TableFactor& f, Scope& scope, std::vector<ast::Expr*>& on) {
    using K = ast::TableFactor::Kind;
    switch (f.kind) {
      case K::Table: {
        if (f.args) {
          // A table function reads what its arguments read; its name is no relation.
          args(*f.args);
          Source s;
          s.names = {f.alias ? ascii_lowercase(f.alias->name.value) : relation_key(f.name)};
          s.aliased = f.alias.has_value();
          s.qualifier = f.alias ? ast::ObjectName{f.alias->name} : f.name;
          placed(s, &f.alias, nullptr);
          scope.sources.push_back(std::move(s));
          return;
        }
        if (f.name.empty()) return;
        scope.sources.push_back(named_source(f.name, &f.alias, nullptr));
        return;
      }
      case K::Derived: {
        std::optional<std::vector<std::string>> cols;
        if (f.subquery) {
          // A LATERAL subquery sees the sources before it; another does not.
          if (f.lateral) scopes_.push_back(scope);
          cols = query(*f.subquery);
          if (f.lateral) scopes_.pop_back();
        }
        Source s;
        if (f.alias) {
          s.names = {ascii_lowercase(f.alias->name.value)};
          s.aliased = true;
          s.qualifier = {f.alias->name};
          if (!f.alias->columns.empty()) {
            cols.emplace();
            for (const ast::Ident& i : f.alias->columns) cols->push_back(ascii_lowercase(i.value));
          }
        }
        with_names(s, std::move(cols));
        placed(s, &f.alias, nullptr);
        scope.sources.push_back(std::move(s));
        return;
      }
      case K::JsonTable: {
        if (f.json_expr) expr(*f.json_expr);
        Source s;
        s.names = {f.alias ? ascii_lowercase(f.alias->name.value) : std::string("json_table")};
        s.aliased = f.alias.has_value();
        s.qualifier = {f.alias ? f.alias->name : ast::Ident{"json_table", 0}};
        placed(s, &f.alias, nullptr);
        scope.sources.push_back(std::move(s));
        return;
      }
      case K::NestedJoin:
        if (f.nested) table_with_joins(*f.nested, scope, on);
        return;
    }
  }
  void table_with_joins(ast::TableWithJoins& t, Scope& scope, std::vector<ast::Expr*>& on) {
    factor(t.relation, scope, on);
    for (ast::Join& j : t.joins) {
      factor(j.relation, scope, on);
      if (j.on) on.push_back(j.on.get());
      using_join(j, scope);
    }
  }

  // USING and NATURAL join their sources by column names, which a renamed
  // column no longer matches: such a reader cannot follow the rename.
  void using_join(const ast::Join& j, const Scope& scope) {
    if (col_ == nullptr || counting() || (!j.has_using && !j.natural)) return;
    const bool renamed_source = std::any_of(scope.sources.begin(), scope.sources.end(),
                                            [](const Source& s) { return s.renamed_column; });
    if (!renamed_source) return;
    bool reads = j.natural;
    for (const ast::Ident& c : j.using_columns) reads = reads || ascii_lowercase(c.value) == col_->old_name;
    if (reads) fail("it joins by column names");
  }

  // The columns a * over `sources` gives, by the names they answer to: each
  // column's own name (a join shows `t.x`, but the column answers to x).
  static std::optional<std::vector<std::string>> star_columns(const std::vector<const Source*>& sources) {
    std::vector<std::string> out;
    for (const Source* s : sources) {
      if (!s->columns) return std::nullopt;
      out.insert(out.end(), s->columns->begin(), s->columns->end());
    }
    return out;
  }

  // A * that reads the renamed column is written out, each column keeping
  // the name it had.
  void expand_star(std::vector<ast::SelectItem>& projection, std::size_t at, const std::vector<const Source*>& sources,
                   bool joined) {
    std::vector<ast::SelectItem> items;
    for (const Source* s : sources) {
      // A source with two columns of one own name (a view of a join's `*`
      // over two `id`s) has no text that names each of them.
      if (!s->columns || s->qualifier.empty() || has_duplicate(*s->columns)) {
        fail("its * cannot be written out");
        return;
      }
      for (const std::string& c : *s->columns) {
        // A lone source's columns by their names, a join's qualified by their
        // source, as the * named them; the renamed one under its old name.
        ast::SelectItem item;
        const bool ours = s->renamed_column && c == col_->old_name;
        if (joined) {
          item.expr.kind = ast::Expr::Kind::CompoundIdentifier;
          item.expr.idents = s->qualifier;
          item.expr.idents.push_back(written_name(ours ? col_->new_name : c));
        } else {
          item.expr.kind = ast::Expr::Kind::Identifier;
          item.expr.ident = written_name(ours ? col_->new_name : c);
        }
        if (ours) alias_shown(item, joined ? relation_key(s->qualifier) : std::string(), c);
        items.push_back(std::move(item));
      }
    }
    ++star_hits_;
    projection.erase(projection.begin() + static_cast<std::ptrdiff_t>(at));
    projection.insert(projection.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(items.begin()),
                      std::make_move_iterator(items.end()));
  }

  std::optional<std::vector<std::string>> select(ast::Select& s, std::vector<ast::OrderByExpr>* trailing_order) {
    // An enclosing ORDER BY's output aliases are not this level's.
    const auto* enclosing_aliases = std::exchange(order_aliases_, nullptr);
    Scope scope;
    std::vector<ast::Expr*> on;
    for (ast::TableWithJoins& t : s.from) table_with_joins(t, scope, on);
    scopes_.push_back(std::move(scope));
    for (ast::Expr* e : on) expr(*e);
    // Sources stay where they are while inner levels come and go.
    std::vector<const Source*> level;
    for (const Source& src : scopes_.back().sources) level.push_back(&src);
    const bool joined = level.size() > 1;
    std::optional<std::vector<std::string>> out(std::in_place);
    std::vector<std::string> aliases;
    for (const ast::SelectItem& item : s.projection)
      if (item.alias) scopes_.back().aliases.push_back(alias_text(item));
    for (std::size_t i = 0; i < s.projection.size(); ++i) {
      ast::SelectItem& item = s.projection[i];
      std::vector<const Source*> read;
      if (item.kind != ast::SelectItem::Kind::Expr) counts_columns_ = true;
      if (item.kind == ast::SelectItem::Kind::Wildcard) {
        read = level;
        // A join's * names each column by its source: a renamed relation
        // keeps naming its columns by the old name.
        if (joined)
          for (const Source* src : level)
            if (src->renamed_relation >= 0 && !src->aliased) sites_[src->renamed_relation].needs_alias = true;
      } else if (item.kind == ast::SelectItem::Kind::QualifiedWildcard) {
        std::string q;
        for (const ast::Ident& id : item.qualifier) q += (q.empty() ? "" : ".") + id.value;
        const Found f = find_qualifier(ascii_lowercase(q));
        if (renaming_relation_) note_relation_qualifier(ascii_lowercase(q), f);
        if (f.source != nullptr) read.push_back(f.source);
        if (f.source != nullptr && f.source->realiased) {
          item.qualifier = {realias_name_};
          ++realiased_refs_;
        }
      } else {
        // Walked whatever the level's columns: a reference after a `*` of
        // unknown columns is renamed as any other.
        std::string name = item_name(item);
        if (out) out->push_back(std::move(name));
        if (item.alias) {
          aliases.push_back(alias_text(item));
          scopes_.back().aliases.push_back(aliases.back());
        }
        continue;
      }
      const auto cols = star_columns(read);
      if (out && cols) {
        out->insert(out->end(), cols->begin(), cols->end());
      } else {
        out.reset();
      }
      if (col_ != nullptr && std::any_of(read.begin(), read.end(), [](const Source* r) { return r->renamed_column; })) {
        if (counting()) {
          ++star_hits_;
          continue;
        }
        const std::size_t before = s.projection.size();
        expand_star(s.projection, i, read, joined);
        i += s.projection.size() + 1 - before - 1;
      }
    }
    for (ast::Expr& e : s.distinct_on) expr(e);
    if (s.selection) expr(*s.selection);
    for (ast::Expr& e : s.group_by) expr(e);
    if (s.having) expr(*s.having);
    for (ast::NamedWindow& w : s.windows) window(w.spec);
    if (trailing_order != nullptr) {
      // A bare name that an item's alias gives reads that item.
      order_aliases_ = &aliases;
      for (ast::OrderByExpr& o : *trailing_order) {
        if (o.expr.kind == ast::Expr::Kind::Identifier && contains(aliases, ascii_lowercase(o.expr.ident.value)))
          continue;
        expr(o.expr);
      }
    }
    order_aliases_ = enclosing_aliases;
    scopes_.pop_back();
    return out;
  }

  // Walks an expression item; a renamed reference in an item without alias
  // keeps the item's name through an alias. Returns the item's name where a
  // column rename needs it to resolve the level's readers.
  std::string item_name(ast::SelectItem& item) {
    if (item.alias || (col_ == nullptr && !realias_seq_)) {
      expr(item.expr);
      return item.alias ? ascii_lowercase(item.alias->value) : std::string();
    }
    const ast::Expr written = item.expr;
    const std::size_t before = hits_ + qualified_references();
    expr(item.expr);
    const auto name = engine_item_name(written);
    if (hits_ + qualified_references() != before && !counting()) {
      // The item keeps the name it showed, as an alias when the rewritten
      // text would show another: `t.b` keeps its shown qualifier (`t.z AS
      // t.b`) and answers to b as before.
      if (!name) {
        fail("an item's name cannot be kept");
      } else if (engine_item_name(item.expr) != name) {
        alias_shown(item, std::string_view(name->text).substr(0, name->qualifier), name->own());
      }
    }
    return ascii_lowercase(name ? name->own() : "?");
  }

  void items(std::optional<std::vector<ast::SelectItem>>& list) {
    if (!list) return;
    for (ast::SelectItem& i : *list)
      if (i.kind == ast::SelectItem::Kind::Expr) item_name(i);
  }

  // ---- data-modifying statements ----

  // An assignment's target is a column of the statement's target.
  void assignments(std::vector<ast::Assignment>& list, const Source* target) {
    for (ast::Assignment& a : list) {
      for (ast::ObjectName& n : a.targets) {
        if (n.size() == 1) {
          if (col_ != nullptr && target != nullptr && target->renamed_column &&
              ascii_lowercase(n[0].value) == col_->old_name)
            renamed(n[0]);
        } else {
          qualified_reference(n);
        }
      }
      expr(a.value);
    }
  }

  void target_columns(std::vector<ast::Ident>& list, const Source& target) {
    if (col_ == nullptr || !target.renamed_column) return;
    for (ast::Ident& c : list)
      if (ascii_lowercase(c.value) == col_->old_name) renamed(c);
  }

  void with_rows(std::initializer_list<const char*> names, bool renamed_column) {
    for (const char* n : names) implicit_.push_back({n, renamed_column});
  }

  void insert(ast::Insert& ins) {
    // The source does not see the target.
    if (ins.source) query(*ins.source);
    if (ins.columns.empty() && ins.source) counts_columns_ = true;
    Scope scope;
    scope.sources.push_back(named_source(ins.table, nullptr, &ins.alias));
    const Source& target = scope.sources.back();
    target_columns(ins.columns, target);
    const std::size_t rows = implicit_.size();
    scopes_.push_back(std::move(scope));
    const Source* t = &scopes_.back().sources.back();
    if (ins.on_conflict) {
      target_columns(ins.on_conflict->columns, *t);
      with_rows({"excluded"}, t->renamed_column);
      assignments(ins.on_conflict->assignments, t);
      if (ins.on_conflict->where) expr(*ins.on_conflict->where);
      implicit_.resize(rows);
    }
    if (ins.on_duplicate) assignments(*ins.on_duplicate, t);
    with_rows({"new", "old"}, t->renamed_column);
    items(ins.returning);
    implicit_.resize(rows);
    scopes_.pop_back();
  }

  void update(ast::Update& up) {
    Scope scope;
    std::vector<ast::Expr*> on;
    table_with_joins(up.table, scope, on);
    for (ast::TableWithJoins& t : up.from) table_with_joins(t, scope, on);
    scopes_.push_back(std::move(scope));
    const Source* target = scopes_.back().sources.empty() ? nullptr : &scopes_.back().sources.front();
    for (ast::Expr* e : on) expr(*e);
    assignments(up.assignments, target);
    if (up.selection) expr(*up.selection);
    const std::size_t rows = implicit_.size();
    with_rows({"new", "old"}, target != nullptr && target->renamed_column);
    items(up.returning);
    implicit_.resize(rows);
    if (up.limit) expr(*up.limit);
    scopes_.pop_back();
  }

  void remove(ast::Delete& del) {
    for (ast::ObjectName& n : del.targets) relation(n, nullptr, nullptr);
    Scope scope;
    std::vector<ast::Expr*> on;
    for (ast::TableWithJoins& t : del.from) table_with_joins(t, scope, on);
    for (ast::TableWithJoins& t : del.using_) table_with_joins(t, scope, on);
    scopes_.push_back(std::move(scope));
    const Source* target = scopes_.back().sources.empty() ? nullptr : &scopes_.back().sources.front();
    for (ast::Expr* e : on) expr(*e);
    if (del.selection) expr(*del.selection);
    const std::size_t rows = implicit_.size();
    with_rows({"new", "old"}, target != nullptr && target->renamed_column);
    items(del.returning);
    implicit_.resize(rows);
    order_by(del.order_by);
    if (del.limit) expr(*del.limit);
    scopes_.pop_back();
  }

  const RelationColumns* columns_;
  const ReaderPlace& place_;
  Visit visit_;
  bool renaming_relation_ = false;
  std::string rel_old_, rel_new_, rel_new_key_;
  const ColumnRename* col_ = nullptr;
  std::vector<CteEntry> ctes_;
  std::vector<Scope> scopes_;
  std::vector<ImplicitRow> implicit_;
  std::vector<RenamedSite> sites_;
  std::size_t hits_ = 0, star_hits_ = 0, relation_hits_ = 0, qualified_ = 0, realiased_refs_ = 0;
  std::size_t next_seq_ = 0;
  std::vector<std::string> seq_names_;
  std::optional<std::size_t> realias_seq_;
  ast::Ident realias_name_;
  std::optional<std::size_t> hiding_;
  // The output aliases an ORDER BY being walked reads by a bare name.
  const std::vector<std::string>* order_aliases_ = nullptr;
  std::vector<std::string>* bindings_ = nullptr;
  std::string bindings_name_;
  bool counts_columns_ = false;
  std::optional<std::string> failure_;
};

std::string render_statements(const std::vector<ast::Statement>& list) {
  std::string out;
  for (const ast::Statement& s : list) {
    if (!out.empty()) out += ";";
    out += ast::to_sql(s);
  }
  return out;
}

}  // namespace

std::string relation_key(const ast::ObjectName& name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i > 0) out.push_back('.');
    out += name[i].value;
  }
  return ascii_lowercase(out);
}

namespace {

// The walk's outcome as a text: none when nothing changed; refused when the
// walk could not keep a reference, or the new text does not read back as
// the tree it was rendered from.
template <class Tree, class Render, class Parse>
SqlResult<RenamedText> settle(ReaderWalk& walk, Tree& tree, bool changed, Render render, Parse parse,
                              Tree* before = nullptr) {
  if (auto why = walk.settle_relation_aliases()) walk.fail(std::move(*why));
  if (walk.failure()) return sql_fail(SqlError::unsupported(*walk.failure()));
  RenamedText out;
  out.references = walk.renamed_references();
  out.wildcards = walk.renamed_wildcards();
  out.qualified = walk.qualified_references();
  if (!changed) return out;
  std::string text = render(tree);
  auto again = parse(text);
  if (!again || !(*again == tree))
    return sql_fail(SqlError::unsupported(fmt::format("its new text would not read back: {}", text)));
  out.text = std::move(text);
  if constexpr (std::is_same_v<Tree, std::vector<ast::Statement>>) {
    out.after = std::move(*again);
    if (before != nullptr) out.before = std::move(*before);
  }
  return out;
}

void walk_tree(ReaderWalk& walk, std::vector<ast::Statement>& statements) {
  for (ast::Statement& s : statements) walk.statement(s);
}
void walk_tree(ReaderWalk& walk, ast::Expr& e) { walk.expr(e); }

// A name for an alias that no word of the text spells: `base_1`, `base_2`, ...
std::string fresh_alias(std::string_view text, std::string_view base) {
  std::set<std::string> words;
  if (auto tokens = tokenize(text, quorvel_dialect()))
    for (const Token& t : *tokens) words.insert(ascii_lowercase(t.text));
  for (std::size_t n = 1;; ++n) {
    std::string name = fmt::format("{}_{}", ascii_lowercase(base), n);
    if (!words.contains(name)) return name;
  }
}

// Renames the column in a text. Where a bare reference must be qualified to
// keep its binding but an inner source's qualifier hides its own (`FROM u
// AS t` inside a level reading t), the hiding source is given a fresh alias
// and the walk runs again over that text: each retry frees one source, and
// the walk's checks of every reference and item name stay the guard.
template <class Parse, class Render>
SqlResult<RenamedText> column_rename(std::string_view sql, const ColumnRename& rename, const RelationColumns& columns,
                                     const ReaderPlace& place, bool table_row, Parse parse, Render render) {
  std::string text(sql);
  std::set<std::size_t> realiased;
  // The statements as the stored text reads, kept for the caller.
  using Tree = std::remove_cvref_t<decltype(*parse(text))>;
  std::optional<Tree> original;
  for (;;) {
    auto tree = parse(text);
    if (!tree) return sql_fail(parser_error_to_sql_error(tree.error()));
    if constexpr (std::is_same_v<Tree, std::vector<ast::Statement>>)
      if (!original && !rename.new_name.empty()) original = *tree;
    ReaderWalk walk(&columns, place);
    walk.rename_column(rename);
    // An expression outside a trigger is one of the table's own: its row is in scope.
    if (table_row) walk.within_table(rename.table);
    walk_tree(walk, *tree);
    const auto hiding = walk.hiding_source();
    if (walk.failure() && hiding && !rename.new_name.empty() && realiased.insert(*hiding).second) {
      auto again = parse(text);
      if (!again) return sql_fail(parser_error_to_sql_error(again.error()));
      ReaderWalk re(&columns, place);
      if (table_row) re.within_table(rename.table);
      re.realias_source(*hiding, fresh_alias(text, walk.qualifier_of(*hiding)));
      walk_tree(re, *again);
      if (!re.failure()) {
        text = render(*again);
        continue;
      }
    }
    const bool changed = !rename.new_name.empty() &&
                         (walk.renamed_references() + walk.renamed_wildcards() + walk.qualified_references() > 0 ||
                          !realiased.empty());
    auto out = settle(walk, *tree, changed, render, parse, original ? &*original : nullptr);
    if (out) out->realiased = !realiased.empty();
    return out;
  }
}

}  // namespace

NameBindings name_bindings(std::vector<ast::Statement>& parsed, std::string_view name, const RelationColumns& columns,
                           const ReaderPlace& place) {
  NameBindings out;
  ReaderWalk walk(&columns, place);
  walk.record_bindings(&out.bindings, ascii_lowercase(name));
  walk_tree(walk, parsed);
  out.counts_columns = walk.counts_columns();
  return out;
}

std::set<std::string> relations_read(std::vector<ast::Statement>& parsed, const ReaderPlace& place,
                                     const std::string* name, NameBindings* probe) {
  std::set<std::string> out;
  ReaderWalk walk(nullptr, place);
  walk.on_relation([&](const ast::ObjectName& n) { out.insert(relation_key(n)); });
  if (name != nullptr && probe != nullptr) walk.record_bindings(&probe->bindings, *name);
  for (ast::Statement& s : parsed) walk.statement(s);
  if (probe != nullptr) probe->counts_columns = walk.counts_columns();
  return out;
}

std::set<std::string> relations_read(std::string_view sql, const ReaderPlace& place) {
  std::set<std::string> out;
  auto parsed = parse_with_fallback(sql);
  if (parsed) return relations_read(*parsed, place);
  auto tokens = tokenize(sql, quorvel_dialect());
  if (!tokens) return out;
  for (const Token& t : *tokens)
    if (t.kind == TokKind::Word) out.insert(ascii_lowercase(t.text));
  return out;
}

std::optional<std::string> rendered_statements_text(std::string_view sql) {
  auto parsed = parse_with_fallback(sql);
  if (!parsed) return std::nullopt;
  std::string out;
  for (const ast::Statement& s : *parsed) {
    if (!out.empty()) out += ";";
    out += ast::to_sql_names_by_value(s);
  }
  return out;
}

std::optional<std::string> rendered_expr_text(std::string_view sql) {
  auto parsed = parse_stored_expr_tree(sql);
  if (!parsed) return std::nullopt;
  return ast::to_sql_names_by_value(*parsed);
}

std::optional<std::string> query_text_showing(std::string_view sql, std::span<const ColumnSpec> now,
                                              std::span<const ColumnSpec> shown, bool star_by_full_name) {
  auto parsed = parse_with_fallback(sql);
  if (!parsed || parsed->size() != 1) return std::nullopt;
  auto* query = std::get_if<ast::Query>(&(*parsed)[0].node);
  if (query == nullptr || !query->body) return std::nullopt;
  // A compound's columns are named by its first SELECT.
  ast::SetExpr* first = &*query->body;
  while (first->kind == ast::SetExpr::Kind::SetOperation && first->left) first = &*first->left;
  if (first->kind != ast::SetExpr::Kind::Select || !first->select) return std::nullopt;
  std::vector<ast::SelectItem>& items = first->select->projection;
  if (items.size() == 1 && items[0].kind == ast::SelectItem::Kind::Wildcard) {
    if (now.size() != shown.size()) return std::nullopt;
    items.clear();
    for (const ColumnSpec& c : now) {
      ast::SelectItem& item = items.emplace_back();
      if (c.qualifier.empty()) {
        item.expr.ident = ast::Ident{c.name, '"'};
      } else if (star_by_full_name) {
        item.expr.ident = ast::Ident{c.shown_name(), '"'};
      } else {
        item.expr.kind = ast::Expr::Kind::CompoundIdentifier;
        item.expr.idents = {ast::Ident{c.qualifier, '"'}, ast::Ident{c.name, '"'}};
      }
    }
  }
  if (items.size() != shown.size()) return std::nullopt;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].kind != ast::SelectItem::Kind::Expr) return std::nullopt;
    // A name whose split no query told answers to its last part too: it is
    // shown split there.
    std::string_view qualifier = shown[i].qualifier, name = shown[i].name;
    const std::size_t dot = name.rfind('.');
    if (qualifier.empty() && shown[i].name_split_unknown && dot != std::string_view::npos && dot > 0 &&
        dot + 1 < name.size()) {
      qualifier = name.substr(0, dot);
      name = name.substr(dot + 1);
    }
    items[i].alias = ast::Ident{std::string(name), '"'};
    items[i].alias_qualifier.reset();
    if (!qualifier.empty()) items[i].alias_qualifier = ast::Ident{std::string(qualifier), '"'};
  }
  return render_statements(*parsed);
}

SqlResult<std::optional<std::string>> rename_relation_in_text(std::string_view sql, std::string_view old_key,
                                                              std::string_view new_name, const ReaderPlace& place) {
  auto parsed = parse_with_fallback(sql);
  if (!parsed) return sql_fail(parser_error_to_sql_error(parsed.error()));
  ReaderWalk walk(nullptr, place);
  walk.rename_relation(std::string(old_key), std::string(new_name));
  for (ast::Statement& s : *parsed) walk.statement(s);
  auto r = settle(walk, *parsed, walk.relation_renamed(), render_statements, parse_with_fallback);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->text);
}

SqlResult<RenamedText> rename_column_in_text(std::string_view sql, const ColumnRename& rename,
                                             const RelationColumns& columns, const ReaderPlace& place) {
  return column_rename(sql, rename, columns, place, false, parse_with_fallback, render_statements);
}

SqlResult<RenamedText> rename_column_in_expr(std::string_view sql, const ColumnRename& rename,
                                             const RelationColumns& columns, const ReaderPlace& place) {
  return column_rename(sql, rename, columns, place, place.trigger_table.empty(), parse_stored_expr_tree,
                       [](const ast::Expr& e) { return ast::to_sql(e); });
}

RelationGraph::RelationGraph(const SchemaCache& cache) {
  for (const auto& [key, view] : cache.views) define(key, Kind::View, view.sql);
  for (const auto& [key, mv] : cache.matviews) define(key, Kind::MaterializedView, mv.select_sql);
}

void RelationGraph::define(std::string key, Kind kind, std::string sql) {
  reads_.erase(key);
  trees_.erase(key);
  defs_.insert_or_assign(std::move(key), Definition{kind, std::move(sql)});
}

void RelationGraph::remove(std::string_view key) {
  if (auto it = reads_.find(key); it != reads_.end()) reads_.erase(it);
  if (auto it = trees_.find(key); it != trees_.end()) trees_.erase(it);
  if (auto it = defs_.find(key); it != defs_.end()) defs_.erase(it);
}

const RelationGraph::Definition* RelationGraph::definition(std::string_view key) const {
  auto it = defs_.find(key);
  return it == defs_.end() ? nullptr : &it->second;
}

const std::set<std::string>& RelationGraph::reads(std::string_view key) const {
  static const std::set<std::string> kNone;
  auto def = defs_.find(key);
  if (def == defs_.end()) return kNone;
  auto it = reads_.find(key);
  if (it != reads_.end()) return it->second;
  if (keep_) {
    if (auto parsed = parse_with_fallback(def->second.sql)) {
      NameBindings probe;
      it = reads_.emplace(std::string(key), relations_read(*parsed, {}, &kept_name_, &probe)).first;
      if (!probe.bindings.empty() || probe.counts_columns)
        trees_.emplace(std::string(key), Kept{std::move(*parsed), !probe.bindings.empty(), probe.counts_columns});
      return it->second;
    }
  }
  return reads_.emplace(std::string(key), relations_read(def->second.sql)).first->second;
}

RelationGraph::Kept* RelationGraph::parsed(std::string_view key) {
  reads(key);
  auto it = trees_.find(key);
  return it == trees_.end() ? nullptr : &it->second;
}

namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Whether the text holds a word `named` takes (each run of name characters
// and each quoted name whole, as written): a name without '.' that the text
// reads is such a word, in some letter case. Also true where a name may be written so
// that it is not one (Unicode escapes, a quote inside a quoted name).
template <class Named>
bool names_any(std::string_view sql, Named&& take) {
  for (std::size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    if (c == '"' || c == '`') {
      const std::size_t close = sql.find(c, i + 1);
      if (close == std::string_view::npos || (close + 1 < sql.size() && sql[close + 1] == c)) return true;
      if (take(sql.substr(i + 1, close - i - 1))) return true;
      i = close + 1;
    } else if (name_char(c)) {
      std::size_t end = i;
      while (end < sql.size() && name_char(sql[end])) ++end;
      if (end < sql.size() && sql[end] == '&' && end == i + 1 && (c == 'u' || c == 'U')) return true;
      if (take(sql.substr(i, end - i))) return true;
      i = end;
    } else {
      ++i;
    }
  }
  return false;
}

}  // namespace

bool names_word(std::string_view sql, std::string_view word) {
  return names_any(sql, [&](std::string_view w) { return ascii_equal_ignore_case(w, word); });
}

std::set<std::string> RelationGraph::readers_of(const std::set<std::string>& keys) const {
  std::set<std::string> found;
  auto reaches = [&](const std::set<std::string>& reads) {
    return std::any_of(reads.begin(), reads.end(),
                       [&](const std::string& r) { return keys.contains(r) || found.contains(r); });
  };
  // A text that names none of the relations sought cannot read them: only
  // those that do are parsed.
  auto has_dot = [](const std::string& k) { return k.find('.') != std::string::npos; };
  bool dotted = std::any_of(keys.begin(), keys.end(), has_dot);
  std::string word;  // reused: one allocation for every word scanned
  auto may_read = [&](const std::string& key, const Definition& def) {
    if (dotted || reads_.contains(key)) return true;
    return names_any(def.sql, [&](std::string_view w) {
      word.assign(w);
      for (char& ch : word)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      return keys.contains(word) || found.contains(word);
    });
  };
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [key, def] : defs_) {
      if (found.contains(key) || !may_read(key, def)) continue;
      if (!reaches(reads(key))) continue;
      grew = found.insert(key).second || grew;
      dotted = dotted || has_dot(key);
    }
  }
  return found;
}

std::optional<std::vector<std::string>> RelationGraph::cycle_through(std::string_view key) const {
  // Depth first from the definition's reads; the path back to it is the chain.
  std::vector<std::string> path{std::string(key)};
  std::set<std::string> done;
  auto walk = [&](auto& self, const std::string& at) -> bool {
    for (const std::string& next : reads(at)) {
      if (next == key) {
        path.push_back(next);
        return true;
      }
      if (!defs_.contains(next) || !done.insert(next).second) continue;
      path.push_back(next);
      if (self(self, next)) return true;
      path.pop_back();
    }
    return false;
  };
  if (!defs_.contains(key) || !walk(walk, std::string(key))) return std::nullopt;
  return path;
}

std::vector<std::string> RelationGraph::order(std::set<std::string>* cyclic) const {
  // Tarjan's strongly connected components: each is complete only after
  // every component it reads, so they come out readers last.
  std::map<std::string, std::size_t, std::less<>> index, low;
  std::vector<std::string> stack;
  std::set<std::string> on_stack;
  std::vector<std::string> out;
  auto connect = [&](auto& self, const std::string& key) -> void {
    const std::size_t n = index.size();
    index[key] = low[key] = n;
    stack.push_back(key);
    on_stack.insert(key);
    for (const std::string& next : reads(key)) {
      if (!defs_.contains(next)) continue;
      if (!index.contains(next)) {
        self(self, next);
        low[key] = std::min(low[key], low[next]);
      } else if (on_stack.contains(next)) {
        low[key] = std::min(low[key], index[next]);
      }
    }
    if (low[key] != index[key]) return;
    std::vector<std::string> component;
    do {
      component.push_back(stack.back());
      on_stack.erase(stack.back());
      stack.pop_back();
    } while (component.back() != key);
    std::sort(component.begin(), component.end());
    const bool loop = component.size() > 1 || reads(key).contains(key);
    for (std::string& c : component) {
      if (loop && cyclic != nullptr) cyclic->insert(c);
      out.push_back(std::move(c));
    }
  };
  for (const auto& [key, def] : defs_)
    if (!index.contains(key)) connect(connect, key);
  return out;
}

std::string describe_relation_chain(const std::vector<std::string>& chain) {
  std::string out;
  for (const std::string& k : chain) out += fmt::format("{}'{}'", out.empty() ? "" : " -> ", k);
  return out;
}

}  // namespace quorvel::sql
