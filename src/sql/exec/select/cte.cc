/*
 * Runs SQL queries that may carry a WITH list. execute_query picks a route: data-modifying queries
 * go through one atomic write, a single simple CTE is merged into the outer SELECT, and otherwise
 * materialize_ctes turns the definitions into relations before the body runs. Relations travel in
 * a CteMap, and RelationScope publishes the map in force through a thread-local pointer, which
 * name lookup and column description read. A scope must therefore be in force around any code that
 * resolves CTE names. The remaining functions work out output collations and column names, and
 * rename CTE reads that clash with a write target.
 */
#include "sql/exec/select/cte.h"

#include <algorithm>

#include <fmt/format.h>

#include "sql/catalog/schema_cache.h"
#include "sql/exec/dml/dml_statement.h"
#include "sql/exec/dml/insert.h"
#include "sql/exec/dml/update.h"
#include "sql/exec/scan/pipeline.h"
#include "sql/exec/scan/pipeline_walk.h"
#include "sql/exec/select/from_source.h"
#include "sql/exec/select/query_columns.h"
#include "sql/exec/select/select.h"
#include "sql/exec/select/set_op.h"
#include "sql/exec/subquery/subquery.h"
#include "sql/exec/subquery/subquery_source.h"
#include "sql/session/statement_context.h"
#include "sql/session/statement_kind.h"
#include "sql/session/statement_memo.h"
#include "sql/session/work_memory.h"
#include "sql/values/schema_objects.h"

namespace quorvel::sql {

namespace {

// Counts steps that added rows. A CTE that starts at 1 and adds one per step may hold 10000 rows
// (the anchor and 9999 steps); the step that would bring 10001 fails.
constexpr std::uint64_t kMaxRecursiveIterations = 10000;

// Borrowed, not owned: RelationScope sets it and puts the previous value back. It is null on a
// thread with no scope in force, so readers test it first.
thread_local const CteMap* tls_relations = nullptr;

SqlError recursive_dml_error() {
  return SqlError::unsupported("Recursive self-references in data-modifying statements are not allowed");
}

// An alias list renames all columns or fails: two aliases for a three-column relation is an error,
// not a partial rename. Rows and collations stay as they are, and without aliases the relation is
// left untouched.
SqlStatus apply_column_aliases(const CteDefinition& def, MaterializedRelation& rel) {
  if (def.column_aliases.empty()) return {};
  if (def.column_aliases.size() != rel.columns.size()) {
    return sql_fail(SqlError::cte_column_alias_mismatch(def.name, def.column_aliases.size(), rel.columns.size()));
  }
  rel.columns = def.column_aliases;
  // Names given whole now.
  rel.names.assign(rel.columns.size(), ColumnSpec());
  for (std::size_t i = 0; i < rel.columns.size(); ++i) rel.names[i].name = rel.columns[i];
  return {};
}

// A recursive term that reads the CTE alone, row by row: its select list
// width is known before the first iteration.
std::optional<std::size_t> direct_term_width(const SelectBody& term, std::string_view name, std::size_t cte_width) {
  if (!term.is_select()) return std::nullopt;
  const auto& box = std::get<Box<SelectStmt>>(term.node);
  if (!box) return std::nullopt;
  const SelectStmt& s = *box;
  // Any of these clauses, or another source, makes the term more than a row-by-row read of the
  // CTE. The width is then left to the check made after each step has run.
  if (!ascii_equal_ignore_case(s.from, name) || s.from_subquery || s.from_args || s.from_json_table ||
      !s.joins.empty() || !s.group_by.empty() || s.distinct || s.having || s.limit || s.offset || !s.order_by.empty() ||
      select_contains_subquery(s)) {
    return std::nullopt;
  }
  std::size_t w = 0;
  for (const ProjectionItem& it : s.columns) {
    // A `*` stands for all the CTE's columns: over a two-column CTE, `SELECT *, n + 1` counts 2 +
    // 1 = 3, which the caller then refuses as a mismatch.
    w += std::holds_alternative<ProjectionItem::AllColumns>(it.node) ? cte_width : 1;
  }
  return w;
}

// What a recursion holds, charged as it is held: the values' own heap
// bytes and the distinct set's entries (kept to the end), the result's
// storage, and the storage of the working table being filled and of the one
// the last step read.
struct RecursionMemory {
  WorkMemoryLease values;
  WorkMemoryLease result;
  WorkMemoryLease working;
  WorkMemoryLease previous_working;
};

// One entry of the set that keeps a UNION's rows distinct, beside its key's
// values: a tree node and the key's vector, each with its allocation header.
constexpr std::uint64_t kDistinctEntryBytes = 96;
// The first room made in the result and the working table.
constexpr std::size_t kFirstRecursionRows = 64;

// Appends the rows new to `seen` (every row without it), in order. The
// result and the working table share each row's values.
SqlResult<std::size_t> append_new_rows(const RowTable& from, DistinctSet* seen, RowTable& result, RowTable& working,
                                       RecursionMemory& memory, const core::CancelToken* cancel) {
  std::size_t added = 0;
  // Bytes of the row's Value slots, taken off below because the two tables' storage is charged
  // apart, by reserve_charged_row.
  const std::uint64_t slots = from.width() * sizeof(Value);
  for (std::size_t i = 0; i < from.size(); ++i) {
    if (auto s = check_cancel_every_256(i, cancel); !s) return std::unexpected(s.error());
    // A duplicate is skipped before anything is charged for it, and it does not count as added,
    // which is what lets a cyclic UNION come to an end.
    if (seen && !seen->insert_row(from[i])) continue;
    const std::uint64_t bytes = row_bytes(from[i]);
    // The shared values are charged once, without their slots; the distinct set adds a whole row
    // and its entry. For a row of 100 bytes, 32 of them slots, that is 68 without the set and 68 +
    // 100 + 96 = 264 with it.
    if (auto s = memory.values.charge(bytes - slots + (seen ? bytes + kDistinctEntryBytes : 0)); !s) {
      return std::unexpected(s.error());
    }
    // Room in both tables is charged before either append, so a refused charge leaves this row in
    // neither of them.
    if (auto s = reserve_charged_row(result, memory.result, kFirstRecursionRows); !s) return std::unexpected(s.error());
    if (auto s = reserve_charged_row(working, memory.working, kFirstRecursionRows); !s) {
      return std::unexpected(s.error());
    }
    result.append_row(from[i]);
    working.append_row(from[i]);
    ++added;
  }
  return added;
}

// Runs the left side of the UNION once as the anchor, then repeats the right side with the CTE's
// name bound to just the rows the previous step added. Rows pile up in `out` while `working` feeds
// the next step. The loop ends when a step adds nothing, and fails at the iteration limit, on
// cancellation or on a refused memory charge.
SqlResult<RelationPtr> evaluate_recursive(const CteDefinition& def, const CteMap& working_map,
                                          const core::CancelToken* cancel, const RunCteBody& run_body) {
  if (def.body.is_dml()) return sql_fail(recursive_dml_error());
  const auto* box = std::get_if<Box<CompoundSelect>>(&def.body.node);
  if (!box || !*box || (*box)->op != CompoundOp::Union) return sql_fail(SqlError::recursive_cte_no_union(def.name));
  const CompoundSelect& c = **box;
  auto anchor = run_body(c.left, working_map);
  if (!anchor) return std::unexpected(anchor.error());
  // Aliases go on before the columns are copied to `out`, so the recursive term can name the
  // columns by them.
  if (auto s = apply_column_aliases(def, *anchor); !s) return std::unexpected(s.error());
  const std::size_t width = anchor->columns.size();
  // Lowercase, because find_cte_relation lowercases a name before it looks it up.
  const std::string key = ascii_lowercase(def.name);
  std::optional<DistinctSet> seen;
  // One set lives through the whole recursion, compared under the anchor's collations. With edges
  // 1 to 2 and 2 to 1, the anchor gives 1, the first step 2, and the second step 1 again, which is
  // dropped, so the loop stops. UNION ALL has no set and would run on to the limit.
  if (!c.all) seen.emplace(anchor->collations);
  auto out = std::make_shared<MaterializedRelation>();
  out->columns = anchor->columns;
  out->collations = anchor->collations;
  out->names = anchor->names;
  out->rows = RowTable(width);
  RowTable working(width);
  // The rows found so far are the recursion's working memory.
  RecursionMemory memory;
  auto first = append_new_rows(anchor->rows, seen ? &*seen : nullptr, out->rows, working, memory, cancel);
  if (!first) return std::unexpected(first.error());
  // Checked before the loop so that a width mismatch is reported even when the anchor has no rows
  // and the term would not run at all.
  if (auto w = direct_term_width(c.right, def.name, width); w && *w != width) {
    return sql_fail(SqlError::compound_column_count_mismatch(width, *w));
  }
  // The CTE's own name is bound in a copy; the caller's map does not see the unfinished relation.
  CteMap scope = working_map.clone();
  std::uint64_t iterations = 0;
  while (!working.empty()) {
    if (auto s = check_cancel_flag(cancel); !s) return std::unexpected(s.error());
    auto rel = std::make_shared<MaterializedRelation>();
    rel->columns = out->columns;
    rel->collations = out->collations;
    rel->names = out->names;
    // `working` is moved from here and must not be read until it is made anew after the term has
    // run.
    rel->rows = std::move(working);
    // The table the last step read is dropped here, and the one just filled
    // is read by this step.
    scope.insert(key, std::move(rel));
    memory.previous_working = std::move(memory.working);
    // The step's stages run beside every row kept so far: what each hands
    // the next stays charged.
    auto term = [&] {
      StageRowsCharged stages;
      return run_body(c.right, scope);
    }();
    if (!term) return std::unexpected(term.error());
    // Covers the terms direct_term_width could not judge beforehand. It has to come before the
    // append, since both tables were made for `width` columns.
    if (term->columns.size() != width) {
      return sql_fail(SqlError::compound_column_count_mismatch(width, term->columns.size()));
    }
    // The step's rows are held until they are appended.
    WorkMemoryLease term_rows;
    if (auto s = term_rows.charge_rows(term->rows); !s) return std::unexpected(s.error());
    // A fresh table, because the earlier one now belongs to the relation in `scope` that the step
    // has just read.
    working = RowTable(width);
    auto added = append_new_rows(term->rows, seen ? &*seen : nullptr, out->rows, working, memory, cancel);
    if (!added) return std::unexpected(added.error());
    // Tested before the counter, so a recursion whose last productive step is the 9999th still
    // ends normally when the next one adds nothing.
    if (*added == 0) break;
    if (++iterations >= kMaxRecursiveIterations) {
      return sql_fail(SqlError::recursive_cte_max_iterations(def.name, kMaxRecursiveIterations));
    }
  }
  return RelationPtr(std::move(out));
}

// Null for a compound, a data-modifying body or an empty box, so callers need a single test.
const SelectStmt* plain_select(const SelectBody& body) {
  if (!body.is_select()) return nullptr;
  const auto& s = std::get<Box<SelectStmt>>(body.node);
  return s ? &*s : nullptr;
}

Box<Expr> boxed(const Expr& e) { return Box<Expr>(std::make_unique<Expr>(e)); }

}  // namespace

// Merges one simple CTE into the statement that reads it, so its rows need not be materialised:
// `WITH c AS (SELECT a FROM t WHERE p) SELECT a FROM c WHERE q` becomes `SELECT a FROM t AS c
// WHERE p AND q`. Both statements must be plain SELECTs. Any shape not proven equal gives nullopt,
// and the callers then materialise the CTE, so a refusal costs time but does not change the
// result.
std::optional<SelectStmt> inline_single_cte(const SelectQuery& q) {
  if (q.ctes.size() != 1 || q.recursive || !q.ctes[0].column_aliases.empty()) return std::nullopt;
  const CteDefinition& def = q.ctes[0];
  const SelectStmt* in = plain_select(def.body);
  const SelectStmt* out = plain_select(q.body);
  if (!in || !out) return std::nullopt;
  // The CTE may do no more than filter and pick columns of one named source. With a LIMIT,
  // DISTINCT or grouping inside, applying the outer filter at the same level would change which
  // rows it sees: `LIMIT 10` must cut before the outer WHERE, not after it.
  if (in->from.empty() || !in->joins.empty() || !in->group_by.empty() || in->distinct || in->having || in->limit ||
      in->offset || !in->order_by.empty() || in->from_subquery || in->from_args || in->from_json_table ||
      select_contains_subquery(*in)) {
    return std::nullopt;
  }
  auto qualified = [](const Expr& e) { return e.get_if<Expr::QualifiedColumn>() != nullptr; };
  // The table takes the CTE's name as its alias below, so a qualifier such as `t.a` in the inner
  // filter would no longer resolve.
  if (in->where_clause && expr_any(*in->where_clause, qualified)) return std::nullopt;
  const bool all_columns =
      in->columns.size() == 1 && std::holds_alternative<ProjectionItem::AllColumns>(in->columns[0].node);
  std::vector<std::string> names;
  if (!all_columns) {
    for (const ProjectionItem& it : in->columns) {
      const auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
      const auto* c = e ? e->expr.get_if<Expr::Column>() : nullptr;
      // Each item must be a bare column without an alias, so that a name means the same column
      // inside and outside. Expressions, renamed columns and a name repeated in the same spelling
      // are refused.
      if (!c || e->alias || std::find(names.begin(), names.end(), c->name) != names.end()) return std::nullopt;
      names.push_back(c->name);
    }
  }
  if (!ascii_equal_ignore_case(out->from, def.name) || !out->joins.empty() || out->from_subquery || out->from_args ||
      out->from_json_table || select_contains_subquery(*out)) {
    return std::nullopt;
  }
  // The qualifier the outer statement uses for the CTE; it becomes the alias of the inner table,
  // so `c.a` keeps resolving.
  const std::string ref = out->from_alias ? *out->from_alias : def.name;
  // Every column the outer statement names must be one the CTE gives.
  auto foreign = [&](const Expr& e) {
    // Without this test a column the CTE hides would become readable. If it gives just `a` of a
    // table that also has `b`, an outer `b` must not reach the table. Under `SELECT *` nothing is
    // hidden, so bare names pass.
    if (const auto* c = e.get_if<Expr::Column>()) return !all_columns && !name_in_list(names, c->name);
    if (const auto* c = e.get_if<Expr::QualifiedColumn>()) {
      // A qualifier other than `ref` is refused even under `SELECT *`, since it names something
      // other than the CTE.
      return !ascii_equal_ignore_case(c->table, ref) || (!all_columns && !name_in_list(names, c->column));
    }
    return false;
  };
  std::vector<const Expr*> exprs;
  for (const ProjectionItem& it : out->columns) {
    if (const auto* e = std::get_if<ProjectionItem::Expr>(&it.node)) exprs.push_back(&e->expr);
  }
  // GROUP BY and ORDER BY may name a SELECT alias. Such a name is not in the CTE's list, so with
  // an explicit list `SELECT a AS x FROM c ORDER BY x` is materialised instead.
  for (const Expr& g : out->group_by) exprs.push_back(&g);
  for (const OrderByItem& o : out->order_by) exprs.push_back(&o.expr);
  for (const Box<Expr>* b : {&out->where_clause, &out->having, &out->limit, &out->offset}) {
    if (*b) exprs.push_back(&**b);
  }
  for (const Expr* e : exprs) {
    if (expr_any(*e, foreign)) return std::nullopt;
  }
  SelectStmt r = *out;
  r.from = in->from;
  r.from_alias = ref;
  if (!all_columns) {
    std::vector<ProjectionItem> items;
    for (const ProjectionItem& it : out->columns) {
      if (std::holds_alternative<ProjectionItem::AllColumns>(it.node)) {
        // An outer `*` means the CTE's columns, not the table's. Over a table with a, b and c,
        // where the CTE picks a and b, it is spelled out as a, b.
        items.insert(items.end(), in->columns.begin(), in->columns.end());
      } else {
        items.push_back(it);
      }
    }
    r.columns = std::move(items);
  }
  // Both filters must hold, so they are joined with AND, the CTE's on the left. If just the outer
  // one exists, the copy `r` already has it.
  if (in->where_clause && out->where_clause) {
    r.where_clause = boxed(Expr(Expr::BinaryOp{boxed(*in->where_clause), BinaryOpKind::And, boxed(*out->where_clause)}));
  } else if (in->where_clause) {
    r.where_clause = in->where_clause;
  }
  return r;
}

// Gives back the relation it displaced, or null for a new name, so the caller decides when the old
// one is let go. The name is stored as given; callers in this code pass it in lowercase.
RelationPtr CteMap::insert(std::string name, RelationPtr rel) {
  RelationPtr& slot = map_[std::move(name)];
  RelationPtr old = std::move(slot);
  slot = std::move(rel);
  return old;
}

// The pointer is borrowed and holds while something, such as this map, keeps the relation; use
// `get` to share ownership. The name must match the stored spelling exactly.
const MaterializedRelation* CteMap::find(std::string_view name) const {
  auto it = map_.find(std::string(name));
  return it == map_.end() ? nullptr : it->second.get();
}

RelationPtr CteMap::get(std::string_view name) const {
  auto it = map_.find(std::string(name));
  return it == map_.end() ? nullptr : it->second;
}

// Scopes must end in the reverse order of their start, on the same thread, because each puts back
// the pointer it found. The map is not copied and must outlive the scope.
RelationScope::RelationScope(const CteMap* map) : prev_(tls_relations) { tls_relations = map; }
RelationScope::~RelationScope() { tls_relations = prev_; }

const CteMap* current_relations() noexcept { return tls_relations; }

namespace {

// Renames the relation reads of one statement's subqueries: FROM items naming
// `from` are made to name `to`, keeping `from` as their qualifier.
class RelationReadRename {
 public:
  // Both names are kept as views, so the strings behind them must outlive this object.
  RelationReadRename(std::string_view from, std::string_view to) : from_(from), to_(to) {}

  // Walks down the expression and rewrites just the subqueries found in it. Column references stay
  // as written, which works because `item` keeps the old name as the qualifier.
  void expr(Expr& e) const {
    for_each_child_expr(e, [&](Expr& c) { expr(c); });
    if (SelectStmt* sub = subquery_of(e)) select(*sub);
  }

 private:
  void opt(const Box<Expr>& e) const {
    if (e) expr(*e);
  }
  void item(std::string& name, std::optional<std::string>& alias) const {
    if (!ascii_equal_ignore_case(name, from_)) return;
    // Set before the name changes: `FROM t` becomes `FROM __quorvel_target_cte_0 AS t`, so `t.x`
    // still resolves. An alias already given stays.
    if (!alias) alias = from_;
    name = to_;
  }
  void query(SelectQuery& q) const {
    // A WITH list of the query's own that defines the name hides the CTE
    // from the definitions after it (all of them when recursive) and the body.
    bool hidden = q.recursive && std::any_of(q.ctes.begin(), q.ctes.end(), [&](const CteDefinition& d) {
                    return ascii_equal_ignore_case(d.name, from_);
                  });
    for (CteDefinition& d : q.ctes) {
      if (!hidden) body(d.body);
      // Updated after the body is visited: in a plain WITH, a definition named like the CTE still
      // reads the outer one in its own body, and hides it from what follows.
      hidden = hidden || ascii_equal_ignore_case(d.name, from_);
    }
    if (!hidden) body(q.body);
  }
  void body(SelectBody& b) const {
    if (auto* s = std::get_if<Box<SelectStmt>>(&b.node); s && *s) {
      select(**s);
    } else if (auto* c = std::get_if<Box<CompoundSelect>>(&b.node); c && *c) {
      body((*c)->left);
      body((*c)->right);
      for (OrderByItem& o : (*c)->order_by) expr(o.expr);
      opt((*c)->limit);
      opt((*c)->offset);
    }
  }
  void select(SelectStmt& s) const {
    if (s.from_subquery) {
      query(s.from_subquery->query);
    } else if (s.from_args) {
      for (Expr& a : *s.from_args) expr(a);
    } else if (s.from_json_table) {
      expr(s.from_json_table->source);
    } else {
      // Just a plain table name can mean the CTE. Derived tables, function arguments and JSON
      // sources are searched for subqueries instead.
      item(s.from, s.from_alias);
    }
    for (JoinClause& j : s.joins) {
      if (j.subquery) {
        query(j.subquery->query);
      } else if (j.table.args) {
        for (Expr& a : *j.table.args) expr(a);
      } else {
        item(j.table.name, j.table.alias);
      }
      opt(j.on_clause);
    }
    for (ProjectionItem& it : s.columns) {
      if (auto* e = std::get_if<ProjectionItem::Expr>(&it.node)) expr(e->expr);
    }
    opt(s.where_clause);
    for (Expr& g : s.group_by) expr(g);
    opt(s.having);
    for (OrderByItem& o : s.order_by) expr(o.expr);
    opt(s.limit);
    opt(s.offset);
  }

  std::string_view from_;
  std::string_view to_;
};

}  // namespace

// For a write whose target shares its name with a CTE: the CTE moves to a fresh name in a copy of
// the relations, so the target's name no longer finds it. With no relations in force, or no CTE of
// that name, nothing is set up and the current scope stays.
TargetRelationScope::TargetRelationScope(std::string_view target) : target_(ascii_lowercase(target)) {
  if (tls_relations == nullptr) return;
  RelationPtr cte = tls_relations->get(target_);
  if (!cte) return;
  // A name no relation in force has, so it reaches this CTE alone.
  for (std::uint64_t n = 0; cte_name_.empty() || tls_relations->find(cte_name_) != nullptr; ++n) {
    // The first pass runs because the name is still empty; n then rises until the name is free. If
    // the name with 0 is taken, the one with 1 is tried.
    cte_name_ = fmt::format("__quorvel_target_cte_{}", n);
  }
  relations_ = tls_relations->clone();
  relations_->erase(target_);
  relations_->insert(cte_name_, std::move(cte));
  // The scope holds the address of this object's own `relations_`, so the map must be complete and
  // stay in place while the scope is in force.
  scope_.emplace(&*relations_);
}

// Points the subqueries of `e` at the CTE's new name. Without it, their reads of the old name
// would no longer find the CTE.
void TargetRelationScope::read_ctes_in(Expr& e) const {
  if (renames()) RelationReadRename(target_, cte_name_).expr(e);
}

// Matches in any ASCII letter case by lowercasing first, which relies on names being inserted in
// lowercase. Null when no relations are in force or the name is empty.
const MaterializedRelation* find_cte_relation(std::string_view from_name) {
  if (!tls_relations || tls_relations->empty() || from_name.empty()) return nullptr;
  return tls_relations->find(ascii_lowercase(from_name));
}

std::vector<ColumnSpec> relation_column_specs(const MaterializedRelation& rel) {
  std::vector<ColumnSpec> out(rel.columns.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The rows hold names a query gave them (a join's `t.x` among them).
    if (i < rel.names.size()) {
      // `names` may be shorter than `columns`, or empty when no column name had a dot; the columns
      // it does not cover take the shown text whole, marked as not known to be split.
      out[i].take_name_of(rel.names[i]);
    } else {
      out[i].name = rel.columns[i];
      out[i].name_split_unknown = true;
    }
    out[i].position = static_cast<std::uint16_t>(i);
    out[i].key_collation = i < rel.collations.size() ? rel.collations[i] : Collation::Binary;
  }
  return out;
}

bool name_in_list(std::span<const std::string> names, std::string_view name) {
  for (const std::string& n : names) {
    if (ascii_equal_ignore_case(n, name)) return true;
  }
  return false;
}

// Looks at FROM and JOIN names on both sides of compounds, without going into subqueries.
// materialize_ctes uses the answer to choose between iterating a definition and running it once.
bool query_references_name(const SelectBody& body, std::string_view name) {
  if (body.is_compound()) {
    const auto& c = std::get<Box<CompoundSelect>>(body.node);
    return c && (query_references_name(c->left, name) || query_references_name(c->right, name));
  }
  if (!body.is_select()) return false;
  const auto& s = std::get<Box<SelectStmt>>(body.node);
  if (!s) return false;
  if (!s->from_subquery && ascii_equal_ignore_case(s->from, name)) return true;
  for (const JoinClause& j : s->joins) {
    if (!j.subquery && ascii_equal_ignore_case(j.table.name, name)) return true;
  }
  return false;
}

namespace {

// The collations of a node's described columns, told once per cached
// statement (its memo keeps them) and on every call for other statements.
template <class Describe>
std::vector<Collation> remembered_collations(StatementContext& ctx, const void* node, QueryNodeKind kind,
                                             std::size_t width, Describe&& describe) {
  StatementMemo::Collations told;
  // The memo is keyed by the node's address together with its kind, since a query and a member
  // inside it may share an address.
  if (auto kept = ctx.memo != nullptr ? ctx.memo->collations(node, kind) : std::nullopt) {
    told = std::move(*kept);
  } else {
    const SqlResult<QueryColumns>& described = describe();
    // A description that fails (a view reading itself) is told anew, so
    // every execution meets it as the first did.
    if (!described) return described_collations(described, width);
    // A description that succeeds but is empty leaves `told` empty. That is remembered too, so the
    // node is not described again on the next execution.
    if (*described) told = described_collations(described, (*described)->size());
    if (ctx.memo != nullptr) ctx.memo->remember(node, kind, told);
  }
  // A remembered list is checked against the width as well; if the counts differ, no column can be
  // matched to its collation and all fall back to binary.
  if (!told || told->size() != width) return std::vector<Collation>(width, Collation::Binary);
  return std::move(*told);
}

}  // namespace

// Description resolves CTE names through current_relations(), so the relations the statement ran
// with must be in force when this is called. The same holds for the other collation and naming
// functions below.
std::vector<Collation> output_collations(StatementContext& ctx, const SelectStmt& s, std::size_t width) {
  return remembered_collations(ctx, &s, QueryNodeKind::Select, width,
                               [&] { return describe_select_columns(ctx.schema, current_relations(), s); });
}

std::vector<Collation> body_output_collations(StatementContext& ctx, const SelectBody& body, std::size_t width) {
  return remembered_collations(ctx, &body, QueryNodeKind::Body, width,
                               [&] { return describe_body_columns(ctx.schema, current_relations(), body); });
}

namespace {

// Whether `text` is the column's shown name (`ColumnSpec::shown_name`), in
// any letter case; no text is built.
bool shows_as(const ColumnSpec& c, std::string_view text) noexcept {
  if (c.qualifier.empty()) return ascii_equal_ignore_case(c.name, text);
  const std::size_t q = c.qualifier.size();
  // The length test comes first, so `text[q]` is in range. With qualifier `t` and name `x`, `T.X`
  // has 1 + 1 + 1 characters and a dot at index 1, so it matches.
  return text.size() == q + 1 + c.name.size() && text[q] == '.' &&
         ascii_equal_ignore_case(text.substr(0, q), c.qualifier) && ascii_equal_ignore_case(text.substr(q + 1), c.name);
}

// Settles whether a dot in an output name separates a qualifier from a column. `t.x` may be column
// x of a join's table t, or a single name containing a dot; the text alone cannot tell, so the
// query's description decides. An empty result means that no name had a dot.
template <class Describe>
std::vector<ColumnSpec> output_names(std::span<const std::string> names, Describe&& describe) {
  bool dotted = false;
  for (const std::string& n : names) dotted = dotted || n.find('.') != std::string::npos;
  // Names without a '.' are whole whatever the description says.
  if (!dotted) return {};
  std::vector<ColumnSpec> out(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) out[i].name = names[i];
  // Bound by const reference, which fits both kinds of callback: one returning a reference to a
  // kept description, and one returning a new value, whose life the reference extends.
  const SqlResult<QueryColumns>& described = describe();
  const bool known = described && *described && (*described)->size() == names.size();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].find('.') == std::string::npos) continue;
    // The description shows the column as the result does, or it describes
    // another shape (then the name's split is not known).
    const bool same = known && shows_as((**described)[i], names[i]);
    if (same) {
      out[i].take_name_of((**described)[i]);
    } else {
      out[i].name_split_unknown = true;
    }
  }
  return out;
}

}  // namespace

std::vector<ColumnSpec> query_output_names(StatementContext& ctx, const SelectQuery& query,
                                           std::span<const std::string> names) {
  return output_names(names, [&] { return describe_query_columns(ctx.schema, current_relations(), query); });
}

std::vector<ColumnSpec> body_output_names(StatementContext& ctx, const SelectBody& body,
                                          std::span<const std::string> names) {
  return output_names(names, [&] { return describe_body_columns(ctx.schema, current_relations(), body); });
}

namespace {

// The collations and names of one node's output, its description made at
// most once for both.
template <class Describe>
OutputNaming output_naming(StatementContext& ctx, const void* node, QueryNodeKind kind,
                           std::span<const std::string> names, Describe&& describe) {
  std::optional<SqlResult<QueryColumns>> described;
  auto once = [&]() -> const SqlResult<QueryColumns>& {
    // Made on first use. When the memo already has the collations and no name has a dot, the query
    // is not described at all.
    if (!described) described.emplace(describe());
    return *described;
  };
  OutputNaming out;
  out.collations = remembered_collations(ctx, node, kind, names.size(), once);
  out.names = output_names(names, once);
  return out;
}

}  // namespace

OutputNaming query_output_naming(StatementContext& ctx, const SelectQuery& query, std::span<const std::string> names) {
  return output_naming(ctx, &query, QueryNodeKind::Query, names,
                       [&] { return describe_query_columns(ctx.schema, current_relations(), query); });
}

OutputNaming body_output_naming(StatementContext& ctx, const SelectBody& body, std::span<const std::string> names) {
  return output_naming(ctx, &body, QueryNodeKind::Body, names,
                       [&] { return describe_body_columns(ctx.schema, current_relations(), body); });
}

std::vector<Collation> query_output_collations(StatementContext& ctx, const SelectQuery& query, std::size_t width) {
  return remembered_collations(ctx, &query, QueryNodeKind::Query, width,
                               [&] { return describe_query_columns(ctx.schema, current_relations(), query); });
}

// Runs the definitions in order over a copy of `relations`, so each body sees the outer relations
// and the CTEs before it, and the caller's map stays unchanged. The first failure ends the work.
SqlResult<CteMap> materialize_ctes(std::span<const CteDefinition> definitions, bool recursive,
                                   const CteMap& relations, const core::CancelToken* cancel,
                                   const RunCteBody& run_body) {
  if (auto s = check_cancel_flag(cancel); !s) return std::unexpected(s.error());
  if (recursive) {
    // All definitions are checked before any body runs, so a refused WITH RECURSIVE has written
    // nothing through an earlier one.
    for (const CteDefinition& d : definitions) {
      if (d.body.is_dml()) return sql_fail(recursive_dml_error());
    }
  }
  CteMap working = relations.clone();
  for (const CteDefinition& d : definitions) {
    if (auto s = check_cancel_flag(cancel); !s) return std::unexpected(s.error());
    RelationPtr rel;
    // RECURSIVE covers the whole list, but a definition that does not read itself runs once like
    // an ordinary CTE.
    if (recursive && query_references_name(d.body, d.name)) {
      auto r = evaluate_recursive(d, working, cancel, run_body);
      if (!r) return std::unexpected(r.error());
      rel = std::move(*r);
    } else {
      auto r = run_body(d.body, working);
      if (!r) return std::unexpected(r.error());
      if (auto s = apply_column_aliases(d, *r); !s) return std::unexpected(s.error());
      rel = std::make_shared<const MaterializedRelation>(std::move(*r));
    }
    // Bound after its body has run, so in a plain WITH a body that reads its own name gets the
    // outer relation or table. A later definition of the same name replaces this one.
    working.insert(ascii_lowercase(d.name), std::move(rel));
  }
  return working;
}

namespace {

// The rows of a result; a count or Ok is an empty relation with no columns.
QueryResult rows_of(ExecutionResult r) {
  if (r.is_rows()) return std::move(r.query());
  return QueryResult{};
}

// A compound's ORDER BY runs its subqueries once, before sorting: one that
// reads the output row is refused by name (it has no row to read then).
SqlStatus refuse_order_by_reading_output(StatementContext& ctx, std::span<const OrderByItem> order_by,
                                         std::span<const std::string> output) {
  std::vector<ColumnSpec> columns(output.size());
  for (std::size_t i = 0; i < output.size(); ++i) {
    columns[i].name = ascii_lowercase(output[i]);
    columns[i].position = static_cast<std::uint16_t>(i);
  }
  // The whole output row is presented as one unnamed source, so that a subquery's reference to an
  // output column shows up as an outer reference.
  const ScopeInputItem item{"", "", columns};
  const SourceScope scope = build_source_scope(std::span<const ScopeInputItem>(&item, 1));
  for (const OrderByItem& o : order_by) {
    if (!expr_contains_subquery(o.expr)) continue;
    auto reads = subquery_references_outer_row(ctx.schema, o.expr, scope, false);
    if (!reads) return std::unexpected(std::move(reads.error()));
    if (*reads) {
      return sql_fail(SqlError::unsupported("subquery reading the result row in the ORDER BY of UNION, INTERSECT or EXCEPT"));
    }
  }
  return {};
}

// The body callback of `materialize_ctes`: each CTE body becomes a relation.
RunCteBody cte_body_runner(StatementContext& ctx) {
  // The callback holds `ctx` by reference and must not outlive it.
  return [&ctx](const SelectBody& body, const CteMap& map) -> SqlResult<MaterializedRelation> {
    auto r = execute_query_body(ctx, body, map);
    if (!r) return std::unexpected(r.error());
    MaterializedRelation rel;
    {
      // The scope inside execute_query_body ended when it returned, so the same relations are put
      // in force again for the description to find CTE names.
      RelationScope scope(&map);
      OutputNaming naming = body_output_naming(ctx, body, r->columns);
      rel.collations = std::move(naming.collations);
      rel.names = std::move(naming.names);
    }
    // Moved out after the naming, which still reads the result's column names.
    rel.rows = std::move(r->rows);
    rel.columns = std::move(r->columns);
    return rel;
  };
}

SqlResult<ExecutionResult> run_statement_ctes(StatementContext& ctx, const SelectQuery& query,
                                              const CteMap& relations) {
  if (query.ctes.empty()) return execute_query_body_in_write_txn(ctx, query.body, relations);
  if (auto inlined = inline_single_cte(query)) {
    // execute_select is called directly here, without a function in between that would put the
    // relations in force.
    RelationScope scope(&relations);
    auto r = execute_select(ctx, *inlined);
    if (!r) return std::unexpected(r.error());
    return ExecutionResult::rows(std::move(*r));
  }
  // A data-modifying CTE body runs here, before the main body, through the same callback as the
  // SELECT ones.
  auto map = materialize_ctes(query.ctes, query.recursive, relations, ctx.cancel, cte_body_runner(ctx));
  if (!map) return std::unexpected(map.error());
  return execute_query_body_in_write_txn(ctx, query.body, *map);
}

}  // namespace

SqlResult<ExecutionResult> execute_query_body_in_write_txn(StatementContext& ctx, const SelectBody& body,
                                                           const CteMap& relations) {
  if (ctx.write_txn == nullptr) {
    return sql_fail(SqlError::unsupported("DML CTE bodies require an active write transaction"));
  }
  // Every subquery of the body, whatever its kind, reads the statement's
  // relations: WHERE, SET, RETURNING, the INSERT source, nested levels.
  RelationScope scope(&relations);
  if (const auto* ins = std::get_if<Box<InsertStmt>>(&body.node)) {
    if (!*ins) return sql_fail(SqlError::plan("empty INSERT body"));
    LentRowWriteBuffers buffers;
    return execute_insert(ctx, **ins, buffers.get());
  }
  if (const auto* upd = std::get_if<Box<UpdateStmt>>(&body.node)) {
    if (!*upd) return sql_fail(SqlError::plan("empty UPDATE body"));
    return execute_update(ctx, **upd);
  }
  if (const auto* del = std::get_if<Box<DeleteStmt>>(&body.node)) {
    if (!*del) return sql_fail(SqlError::plan("empty DELETE body"));
    return execute_delete(ctx, **del);
  }
  // execute_query_body calls back here just for data-modifying bodies, which were handled above,
  // so the two functions cannot call each other without end.
  auto r = execute_query_body(ctx, body, relations);
  if (!r) return std::unexpected(r.error());
  return ExecutionResult::rows(std::move(*r));
}

SqlResult<ExecutionResult> materialize_statement_ctes(StatementContext& ctx, const SelectQuery& query,
                                                      const CteMap& relations) {
  if (ctx.write_txn == nullptr) {
    return sql_fail(SqlError::unsupported("DML CTE bodies require an active write transaction"));
  }
  // One atomic run spans the CTE bodies and the main body together, rather than one run for each.
  return run_statement_atomically(*ctx.write_txn, [&] { return run_statement_ctes(ctx, query, relations); });
}

// Runs a body to a full result with `relations` in force. A compound runs its left side, then its
// right, recursing into nested compounds, and hands both results to the set operation with its
// ORDER BY, LIMIT and OFFSET.
SqlResult<QueryResult> execute_query_body(StatementContext& ctx, const SelectBody& body, const CteMap& relations) {
  RelationScope scope(&relations);
  if (body.is_dml()) {
    auto r = execute_query_body_in_write_txn(ctx, body, relations);
    if (!r) return std::unexpected(r.error());
    return rows_of(std::move(*r));
  }
  if (body.is_select()) {
    const auto& s = std::get<Box<SelectStmt>>(body.node);
    if (!s) return sql_fail(SqlError::plan("empty SELECT body"));
    return execute_select(ctx, *s);
  }
  const auto& c = std::get<Box<CompoundSelect>>(body.node);
  if (!c) return sql_fail(SqlError::plan("empty compound body"));
  auto left = execute_query_body(ctx, c->left, relations);
  if (!left) return std::unexpected(left.error());
  auto right = execute_query_body(ctx, c->right, relations);
  if (!right) return std::unexpected(right.error());
  // The left side settles the collations for the whole operation; the right side's are not
  // consulted.
  const std::vector<Collation> colls = body_output_collations(ctx, c->left, left->columns.size());
  // The ORDER BY names the output as the left side's description does.
  std::vector<ColumnSpec> named;
  if (!c->order_by.empty()) named = body_output_names(ctx, c->left, left->columns);
  if (query_tail_has_subquery(c->order_by, c->limit, c->offset)) {
    // Must come before the binding below, which runs the subqueries and would have no output row
    // to give them.
    if (auto st = refuse_order_by_reading_output(ctx, c->order_by, left->columns); !st) {
      return std::unexpected(st.error());
    }
    // The operands stay where they are: the operation reads only the tail.
    CompoundSelect bound;
    bound.op = c->op;
    bound.all = c->all;
    bound.order_by = c->order_by;
    bound.limit = c->limit;
    bound.offset = c->offset;
    // Binding rewrites the expressions it is given, so it works on the copy and leaves the parsed
    // statement as it was for a later run.
    if (auto st = bind_query_tail(bound.order_by, bound.limit, bound.offset, DispatcherQueryCallback(ctx)); !st) {
      return std::unexpected(st.error());
    }
    return execute_set_operation(bound, std::move(*left), std::move(*right), colls, ctx.params, ctx.cancel, named);
  }
  return execute_set_operation(*c, std::move(*left), std::move(*right), colls, ctx.params, ctx.cancel, named);
}

SqlResult<QueryResult> execute_query(StatementContext& ctx, const SelectQuery& query, const CteMap& relations) {
  // Without a write transaction a data-modifying query takes the paths below, and its modifying
  // body then fails with the error of execute_query_body_in_write_txn.
  if (ctx.write_txn != nullptr && query_modifies_data(query)) {
    auto r = materialize_statement_ctes(ctx, query, relations);
    if (!r) return std::unexpected(r.error());
    return rows_of(std::move(*r));
  }
  if (query.ctes.empty()) return execute_query_body(ctx, query.body, relations);
  if (auto inlined = inline_single_cte(query)) {
    RelationScope scope(&relations);
    return execute_select(ctx, *inlined);
  }
  auto map = materialize_ctes(query.ctes, query.recursive, relations, ctx.cancel, cte_body_runner(ctx));
  if (!map) return std::unexpected(map.error());
  return execute_query_body(ctx, query.body, *map);
}

}  // namespace quorvel::sql
