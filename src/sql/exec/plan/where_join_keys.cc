#include "sql/exec/plan/where_join_keys.h"

#include <algorithm>
#include <string>
#include <vector>

#include "sql/exec/plan/planner.h"
#include "sql/exec/select/cte.h"
#include "sql/exec/subquery/subquery.h"

namespace quorvel::sql {

namespace {

// One source of the list. A stored table or a CTE has its column names
// known here; a derived table or a view has them only once it runs, so
// only qualified references reach its columns.
struct ListedTable {
  std::string qualifier;  // ASCII-lowercased, as the join names its columns
  std::optional<std::vector<std::string>> columns;  // ASCII-lowercased
};

// A column reference resolved to one source of the list and its column name.
struct ColumnAt {
  std::size_t source = 0;
  std::string column;
};

bool has_column(const ListedTable& t, std::string_view lower) {
  return !t.columns || std::find(t.columns->begin(), t.columns->end(), lower) != t.columns->end();
}

// A qualified name resolves through its qualifier; a bare one only when
// exactly one source has the column and every source's columns are known
// (otherwise it is ambiguous, or names a column of a query around this one,
// and the term is left alone).
std::optional<ColumnAt> resolve_column(const Expr& e, std::span<const ListedTable> tables) {
  if (auto* q = e.get_if<Expr::QualifiedColumn>()) {
    const std::string qualifier = ascii_lowercase(q->table);
    std::string column = ascii_lowercase(q->column);
    for (std::size_t i = 0; i < tables.size(); ++i) {
      if (tables[i].qualifier != qualifier) continue;
      if (!has_column(tables[i], column)) return std::nullopt;
      return ColumnAt{i, std::move(column)};
    }
    return std::nullopt;
  }
  auto* bare = e.get_if<Expr::Column>();
  if (!bare) return std::nullopt;
  std::string column = ascii_lowercase(bare->name);
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (!tables[i].columns) return std::nullopt;
    if (!has_column(tables[i], column)) continue;
    if (found) return std::nullopt;
    found = i;
  }
  if (!found) return std::nullopt;
  return ColumnAt{*found, std::move(column)};
}

// One WHERE equality linking two tables, written over qualified names.
struct Link {
  std::size_t a = 0;
  std::size_t b = 0;
  Expr term;
};

Expr qualified(const ColumnAt& c, std::span<const ListedTable> tables) {
  return Expr(Expr::QualifiedColumn{tables[c.source].qualifier, c.column});
}

bool selects_whole_rows(const SelectStmt& stmt) {
  for (const ProjectionItem& it : stmt.columns) {
    if (!std::holds_alternative<ProjectionItem::Expr>(it.node)) return true;
  }
  return false;
}

}  // namespace

std::optional<SelectStmt> plan_where_join_keys(const SelectStmt& stmt, const SchemaCache& schema) {
  if (!stmt.where_clause || stmt.joins.empty()) return std::nullopt;
  if (stmt.from_args || stmt.from_json_table) return std::nullopt;
  if (stmt.from.empty() && !stmt.from_subquery) return std::nullopt;
  bool any_open_cross = false, all_open_cross = true;
  for (const JoinClause& j : stmt.joins) {
    if (j.table.args || (j.subquery && j.subquery->lateral)) return std::nullopt;
    if (j.join_type != JoinKind::Inner && j.join_type != JoinKind::Cross) return std::nullopt;
    const bool open_cross = j.join_type == JoinKind::Cross && !j.on_clause;
    any_open_cross = any_open_cross || open_cross;
    all_open_cross = all_open_cross && open_cross;
  }
  if (!any_open_cross) return std::nullopt;

  std::vector<ListedTable> tables;
  auto push = [&](ListedTable l) {
    if (l.qualifier.empty()) return false;
    for (const ListedTable& o : tables) {
      if (o.qualifier == l.qualifier) return false;
    }
    tables.push_back(std::move(l));
    return true;
  };
  // Names reach a CTE first, then a stored table, then a view, as the join
  // driver resolves them; anything else (a system relation) is left alone.
  auto add = [&](const std::string& name, const std::optional<std::string>& alias) {
    ListedTable l{ascii_lowercase(alias ? std::string_view(*alias) : std::string_view(name)), std::nullopt};
    if (const MaterializedRelation* rel = find_cte_relation(name)) {
      l.columns.emplace();
      for (const ColumnSpec& c : relation_column_specs(*rel)) l.columns->push_back(ascii_lowercase(c.name));
    } else if (const TableSchema* t = schema.get_table(name)) {
      l.columns.emplace();
      for (const ColumnSpec& c : t->columns()) l.columns->push_back(ascii_lowercase(c.name));
    } else if (!schema.lookup_view(name)) {
      return false;
    }
    return push(std::move(l));
  };
  auto add_derived = [&](const DerivedTable& d) { return push(ListedTable{ascii_lowercase(d.alias), std::nullopt}); };
  if (!(stmt.from_subquery ? add_derived(*stmt.from_subquery) : add(stmt.from, stmt.from_alias))) return std::nullopt;
  for (const JoinClause& j : stmt.joins) {
    if (!(j.subquery ? add_derived(*j.subquery) : add(j.table.name, j.table.alias))) return std::nullopt;
  }

  std::vector<Link> links;
  for (const Expr* t : split_conjuncts(*stmt.where_clause)) {
    auto* b = t->get_if<Expr::BinaryOp>();
    if (!b || b->op != BinaryOpKind::Eq) continue;
    auto l = resolve_column(*b->left, tables);
    auto r = resolve_column(*b->right, tables);
    if (!l || !r || l->source == r->source) continue;
    Expr::BinaryOp eq;
    eq.left = Box<Expr>(qualified(*l, tables));
    eq.op = BinaryOpKind::Eq;
    eq.right = Box<Expr>(qualified(*r, tables));
    links.push_back(Link{l->source, r->source, Expr(std::move(eq))});
  }
  if (links.empty()) return std::nullopt;

  // The join order: the FROM table, then repeatedly the first table in
  // written order that an equality links to those already joined (the
  // first remaining one when none is). An explicit ON may name any earlier
  // table, so a list holding one keeps its written order, as does a select
  // list of whole rows, whose columns come in table order.
  const std::size_t n = tables.size();
  std::vector<std::size_t> order{0};
  std::vector<bool> placed(n, false);
  placed[0] = true;
  const bool reorder = all_open_cross && !selects_whole_rows(stmt);
  while (order.size() < n) {
    std::optional<std::size_t> next;
    for (std::size_t s = 1; s < n && !next && reorder; ++s) {
      if (placed[s]) continue;
      for (const Link& l : links) {
        if ((l.a == s && placed[l.b]) || (l.b == s && placed[l.a])) {
          next = s;
          break;
        }
      }
    }
    for (std::size_t s = 1; s < n && !next; ++s) {
      if (!placed[s]) next = s;
    }
    placed[*next] = true;
    order.push_back(*next);
  }

  SelectStmt out = stmt;
  std::fill(placed.begin(), placed.end(), false);
  placed[0] = true;
  bool changed = false;
  for (std::size_t k = 1; k < n; ++k) {
    const std::size_t s = order[k];
    placed[s] = true;
    JoinClause clause = stmt.joins[s - 1];
    std::vector<Expr> terms;
    if (clause.on_clause) terms.push_back(std::move(*clause.on_clause));
    const bool open_cross = clause.join_type == JoinKind::Cross && !clause.on_clause;
    for (const Link& l : links) {
      if ((l.a == s && placed[l.b]) || (l.b == s && placed[l.a])) terms.push_back(l.term);
    }
    if (open_cross && !terms.empty()) {
      clause.join_type = JoinKind::Inner;
      changed = true;
    }
    if (auto on = conjoin_exprs(std::move(terms))) clause.on_clause = Box<Expr>(std::move(*on));
    out.joins[k - 1] = std::move(clause);
  }
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace quorvel::sql
