#include "sql/exec/select/operand_check.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sql/catalog/schema_cache.h"
#include "sql/catalog/volatile_calls.h"
#include "sql/eval/expr_type.h"
#include "sql/eval/operators.h"
#include "sql/exec/plan/planner.h"
#include "sql/exec/plan/scan_constant_memo.h"
#include "sql/exec/scan/pipeline_eval.h"
#include "sql/exec/scan/pipeline_walk.h"
#include "sql/exec/select/query_columns.h"
#include "sql/exec/subquery/subquery.h"
#include "sql/fts/match.h"
#include "sql/parser/parse.h"
#include "sql/parser/placement.h"
#include "sql/parser/statement.h"
#include "sql/session/handlers.h"
#include "sql/session/statement_memo.h"

namespace quorvel::sql {

namespace {

// One FROM source as written; its columns are worked out only when an
// operand needs its type, and then once.
struct Source {
  std::string_view name;               // a table, view or CTE name
  std::string_view qualifier;          // its alias, else its name
  const SelectQuery* query = nullptr;  // a derived table
  const SelectBody* body = nullptr;    // a compound's output (its ORDER BY reads it)
  bool opaque = false;                 // a table function or JSON_TABLE
  std::size_t level = 0;               // its level's place in the chain
  std::size_t index = 0;               // its place among the level's sources
  std::vector<EnclosingCtes> with;     // the WITH lists its query and name see
  mutable std::optional<QueryColumns> columns;
};

// Where a lookup from inside a source starts: its own level, where only
// the sources before it are visible (a LATERAL query reads those).
struct Inside {
  std::size_t level = 0;
  std::size_t sources_before = 0;
};

struct Level {
  std::vector<Source> sources;
  const std::vector<ProjectionItem>* outputs = nullptr;  // named by GROUP BY, HAVING and ORDER BY
  bool outputs_visible = false;
};

bool is_distance_op(BinaryOpKind op) noexcept {
  return op == BinaryOpKind::VectorL2 || op == BinaryOpKind::VectorInner || op == BinaryOpKind::VectorCosine;
}

// An operator with one constant operand (a parameter, a literal or an
// expression of them) and one read from the row: what the check tries. With
// no operator, a constant expression evaluated for every row its clause
// reads: one that does not evaluate refuses the statement.
struct OperandCandidate {
  const Expr::BinaryOp* op = nullptr;
  const Expr* constant = nullptr;
  bool constant_left = false;
  // The constant reads no parameter and no clock: its value, and so the
  // check of a full-text query, is the same on every execution.
  bool fixed = false;
};

// What the walk asks of each expression node, each node worked out once
// from its operands' answers so that asking at every node of a long chain
// stays linear: whether it is constant over a scan, and whether it is a
// constant the statement evaluates whatever the rows.
class ConstantFacts {
 public:
  bool scan_constant(const Expr& e) { return scan_constant_(e); }

  // It reads no row, no parameter, no clock or random source, and is no
  // aggregate. A literal needs no evaluation.
  bool evaluated_before_rows(const Expr& e) {
    if (e.is<Expr::Literal>() || e.is<Expr::Parameter>() || e.is<Expr::TypedNullRecord>()) return false;
    return scan_constant_(e) && fixed(e);
  }

 private:
  // No parameter, bound value, aggregate or clock reading anywhere below
  // (subqueries not entered). A scan constant calls no clock, so the last
  // only matters under a FILTER, which the scan test does not read.
  bool fixed(const Expr& e) {
    // Nodes without operands are answered at once; only the others are noted.
    if (e.is<Expr::Parameter>() || e.is<Expr::BoundColumn>()) return false;
    if (e.is<Expr::Literal>() || e.is<Expr::Column>() || e.is<Expr::QualifiedColumn>()) return true;
    if (const std::uint8_t bits = fixed_.get(&e); bits & kKnown) return (bits & kFixed) != 0;
    bool out = true;
    if (const auto* f = e.get_if<Expr::Function>()) {
      out = !is_aggregate_function(f->name, f->args.size()) && !is_time_dependent_call(ascii_uppercase(f->name), f->args);
    }
    for_each_child_expr(e, [&](const Expr& c) { out = fixed(c) && out; });
    fixed_.add(&e, out ? kKnown | kFixed : kKnown);
    return out;
  }

  static constexpr std::uint8_t kKnown = 1, kFixed = 2;
  ScanConstantMemo scan_constant_;
  ExprFactBits fixed_;
};

// A walk over every clause of a statement in one order. Collecting, it lists
// the candidates and the statement's query nodes, building no scope; typing,
// it keeps the chain of levels and sources and tells, for each candidate, a
// sample value of its other operand's type. Both walks meet the candidates
// in the same order.
class OperandWalk {
 public:
  explicit OperandWalk(const SchemaCache& schema, bool typed) : schema_(schema), typed_(typed) {}

  void statement(const Statement& stmt);
  // The candidates found. A statement naming a relation that does not exist
  // keeps no constant candidate: its missing relation is the error to
  // report, as the execution does, not a constant's.
  std::vector<OperandCandidate> take_candidates();

  std::vector<OperandCandidate> candidates;
  std::vector<StatementMemo::Node> nodes;
  // A CREATE VIEW's body, parsed from its text: the statement walked.
  std::shared_ptr<const Statement> view_body;
  // Typed walk: each candidate's sample (by operator), none when its type
  // cannot be told.
  std::unordered_map<const Expr::BinaryOp*, std::optional<Value>> samples;

 private:
  void expr(const Expr& e);
  void opt_expr(const Box<Expr>& e) {
    if (e) expr(*e);
  }
  void operands(const Expr::BinaryOp& b);
  Level* open_level();
  void close_levels(std::size_t depth);
  void items(const std::vector<ProjectionItem>& list);
  void query(const SelectQuery& q);
  void body(const SelectBody& b);
  void select(const SelectStmt& s);
  void insert(const InsertStmt& s);
  void update(const UpdateStmt& s);
  void remove(const DeleteStmt& s);
  template <class F>
  void with_target(std::string_view table, F&& f);
  // Notes a relation named in FROM, a join or as a write's target.
  void note_relation(std::string_view name);

  // The sources of a SELECT as a new level; derived tables, table-function
  // arguments and JSON_TABLE sources are walked on the way.
  void push_sources(const SelectStmt& s);

  std::optional<DataType> type_of(const Expr& e);
  // Looked up from the innermost level outward, or from inside a source
  // (`inside`), whose level's output aliases do not answer.
  std::optional<DataType> column_type(const std::string* qualifier, std::string_view name,
                                      std::optional<Inside> inside = std::nullopt);
  const QueryColumns& source_columns(const Source& s);

  const SchemaCache& schema_;
  bool typed_;
  // Collecting: how many enclosing expressions reach the current one only
  // on some rows (a CASE result, a COALESCE fallback), and whether it sits
  // inside a constant already listed.
  std::size_t conditional_ = 0;
  bool in_constant_ = false;
  ConstantFacts constants_;
  // Innermost last; each level stays where it is, as a lookup holds a
  // source's columns while it reads the level's other sources.
  std::vector<std::unique_ptr<Level>> chain_;
  std::vector<EnclosingCtes> with_;  // the WITH lists in scope, innermost last
  std::unordered_set<std::string> cte_names_;  // every CTE of the statement, lower-cased
  bool unknown_relation_ = false;
};

void OperandWalk::note_relation(std::string_view name) {
  if (name.empty() || unknown_relation_) return;
  const std::string lower = ascii_lowercase(name);
  if (cte_names_.contains(lower) || schema_.get_table(name) != nullptr || schema_.get_matview(name) != nullptr ||
      schema_.lookup_view(name) != nullptr || schema_.system_table(lower) != nullptr)
    return;
  unknown_relation_ = true;
}

std::vector<OperandCandidate> OperandWalk::take_candidates() {
  if (unknown_relation_)
    std::erase_if(candidates, [](const OperandCandidate& c) { return c.op == nullptr; });
  return std::move(candidates);
}

// The constant's kinds an operator may refuse for every row: a distance
// anything but a vector, a comparison an ARRAY (a Python list, which a
// vector finds incomparable).
bool may_refuse(const Expr::BinaryOp& b, const Value& constant) {
  if (constant.is_null()) return false;
  return is_distance_op(b.op) ? !constant.is(ValueKind::Vector) : constant.is(ValueKind::Array);
}

// A constant TSQUERY that holds AND, OR or NOT inside a phrase operand: no
// document can answer it, and it is refused before any row is read so that
// no access path answers it where another fails.
SqlStatus check_text_query(const Value& constant) {
  if (!constant.is(ValueKind::TsQuery)) return {};
  auto tree = fts::decode_tsquery(constant.as_bytes());
  if (!tree || !*tree) return {};  // the match itself reports a query that does not decode
  return fts::check_phrase_operands(**tree);
}

void OperandWalk::operands(const Expr::BinaryOp& b) {
  if (b.op == BinaryOpKind::JsonPathMatch) {
    // @@ needs no types: only its constant query's value is looked at.
    if (typed_) return;
    for (const bool left : {false, true}) {
      const Box<Expr>& side = left ? b.left : b.right;
      if (!side || !constants_.scan_constant(*side)) continue;
      if (const auto* l = side->get_if<Expr::Literal>(); l != nullptr && !l->value.is(ValueKind::TsQuery)) continue;
      const bool fixed = !expr_has_parameter(*side) && !expr_has_time_dependent_call(*side);
      candidates.push_back(OperandCandidate{&b, side.get(), left, fixed});
    }
    return;
  }
  if (!is_distance_op(b.op) && !is_comparison_op(b.op)) return;
  const bool left_constant = constants_.scan_constant(*b.left);
  if (left_constant == constants_.scan_constant(*b.right)) return;
  const Expr& constant = left_constant ? *b.left : *b.right;
  if (!typed_) {
    // A literal is known now: one the operator takes needs no check.
    if (const auto* l = constant.get_if<Expr::Literal>(); l != nullptr && !may_refuse(b, l->value)) return;
    candidates.push_back(OperandCandidate{&b, &constant, left_constant});
    return;
  }
  const auto type = type_of(left_constant ? *b.right : *b.left);
  samples.emplace(&b, type ? sample_value_of(*type) : std::nullopt);
}

Level* OperandWalk::open_level() {
  if (!typed_) return nullptr;
  return chain_.emplace_back(std::make_unique<Level>()).get();
}

void OperandWalk::close_levels(std::size_t depth) {
  if (chain_.size() > depth) chain_.resize(depth);
}

bool is_arithmetic(BinaryOpKind op) noexcept {
  return op == BinaryOpKind::Add || op == BinaryOpKind::Sub || op == BinaryOpKind::Mul || op == BinaryOpKind::Div ||
         op == BinaryOpKind::Mod;
}

bool is_number(const Value& v) noexcept { return v.is(ValueKind::Integer) || v.is(ValueKind::Real); }

// How many of a node's direct children (in for_each_child_expr's order) are
// evaluated whenever the node is: a CASE evaluates its operand and its first
// condition, a COALESCE its first argument; the rest only on some rows.
std::size_t children_always_evaluated(const Expr& e) {
  if (const auto* c = e.get_if<Expr::Case>()) return (c->operand ? 1 : 0) + (c->conditions.empty() ? 0 : 1);
  if (e.is<Expr::Coalesce>()) return 1;
  return static_cast<std::size_t>(-1);
}

void OperandWalk::expr(const Expr& e) {
  // The outermost constant of an expression every row evaluates is
  // evaluated once before any row: its failure is the statement's.
  const bool constant = !typed_ && conditional_ == 0 && !in_constant_ && constants_.evaluated_before_rows(e);
  if (constant) {
    candidates.push_back(OperandCandidate{nullptr, &e, false, true});
    in_constant_ = true;
  }
  if (const auto* b = e.get_if<Expr::BinaryOp>()) operands(*b);
  const std::size_t always = children_always_evaluated(e);
  std::size_t k = 0;
  for_each_child_expr(e, [&](const Expr& c) {
    const std::size_t sometimes = k++ >= always ? 1 : 0;
    conditional_ += sometimes;
    expr(c);
    conditional_ -= sometimes;
  });
  if (const SelectStmt* sub = subquery_of(e)) select(*sub);
  if (constant) in_constant_ = false;
}

void OperandWalk::items(const std::vector<ProjectionItem>& list) {
  for (const ProjectionItem& it : list) {
    if (const auto* e = std::get_if<ProjectionItem::Expr>(&it.node)) expr(e->expr);
  }
}

void OperandWalk::push_sources(const SelectStmt& s) {
  Level* level = open_level();
  if (level != nullptr) level->outputs = &s.columns;
  auto add = [&](std::string_view name, std::string_view qualifier, const Box<DerivedTable>& derived, bool opaque) {
    Source src;
    src.name = name;
    src.qualifier = qualifier;
    src.opaque = opaque;
    if (!derived && !opaque) note_relation(name);
    if (derived) {
      src.query = &derived->query;
      src.qualifier = derived->alias;
      // A LATERAL query reads the sources before it; the others cannot
      // name them, so seeing them changes nothing.
      query(derived->query);
    }
    if (level != nullptr) {
      src.level = chain_.size() - 1;
      src.index = level->sources.size();
      src.with = with_;
      level->sources.push_back(std::move(src));
    }
  };
  if (s.from_args) {
    for (const Expr& a : *s.from_args) expr(a);
  }
  if (s.from_json_table) expr(s.from_json_table->source);
  if (s.from_json_table || s.from_args || s.from_subquery || !s.from.empty()) {
    const std::string_view qualifier = s.from_alias ? std::string_view(*s.from_alias) : std::string_view(s.from);
    add(s.from, qualifier, s.from_subquery, s.from_json_table || s.from_args);
  }
  for (const JoinClause& j : s.joins) {
    const std::string_view qualifier = j.table.alias ? std::string_view(*j.table.alias) : std::string_view(j.table.name);
    add(j.table.name, qualifier, j.subquery, j.table.args.has_value());
  }
}

void OperandWalk::select(const SelectStmt& s) {
  if (!typed_) nodes.emplace_back(&s, QueryNodeKind::Select);
  const std::size_t depth = chain_.size();
  push_sources(s);
  for (const JoinClause& j : s.joins) opt_expr(j.on_clause);
  items(s.columns);
  opt_expr(s.where_clause);
  if (typed_) chain_.back()->outputs_visible = true;
  for (const Expr& g : s.group_by) expr(g);
  opt_expr(s.having);
  for (const OrderByItem& o : s.order_by) expr(o.expr);
  opt_expr(s.limit);
  opt_expr(s.offset);
  close_levels(depth);
}

void OperandWalk::body(const SelectBody& b) {
  if (!typed_) nodes.emplace_back(&b, QueryNodeKind::Body);
  if (const auto* s = std::get_if<Box<SelectStmt>>(&b.node)) {
    if (*s) select(**s);
  } else if (const auto* c = std::get_if<Box<CompoundSelect>>(&b.node)) {
    if (!*c) return;
    body((*c)->left);
    body((*c)->right);
    // The compound's ORDER BY reads its output: the left operand's columns.
    const std::size_t depth = chain_.size();
    if (Level* level = open_level()) {
      Source out;
      out.body = &(*c)->left;
      out.level = chain_.size() - 1;
      out.with = with_;
      level->sources.push_back(std::move(out));
    }
    for (const OrderByItem& o : (*c)->order_by) expr(o.expr);
    close_levels(depth);
  } else if (const auto* i = std::get_if<Box<InsertStmt>>(&b.node); i && *i) {
    insert(**i);
  } else if (const auto* u = std::get_if<Box<UpdateStmt>>(&b.node); u && *u) {
    update(**u);
  } else if (const auto* d = std::get_if<Box<DeleteStmt>>(&b.node); d && *d) {
    remove(**d);
  }
}

void OperandWalk::query(const SelectQuery& q) {
  if (!typed_) nodes.emplace_back(&q, QueryNodeKind::Query);
  for (const CteDefinition& c : q.ctes) cte_names_.insert(ascii_lowercase(c.name));
  // A CTE body sees the CTEs before it (and itself under WITH RECURSIVE);
  // the query's body sees them all.
  const std::size_t at = with_.size();
  if (typed_) with_.push_back(EnclosingCtes{&q, 0});
  for (std::size_t k = 0; k < q.ctes.size(); ++k) {
    if (typed_) with_[at].visible = q.recursive ? k + 1 : k;
    body(q.ctes[k].body);
  }
  if (typed_) with_[at].visible = q.ctes.size();
  body(q.body);
  if (typed_) with_.pop_back();
}

template <class F>
void OperandWalk::with_target(std::string_view table, F&& f) {
  note_relation(table);
  const std::size_t depth = chain_.size();
  if (Level* level = open_level()) {
    // The target is the stored relation of its name, never a CTE.
    Source target;
    target.name = table;
    target.qualifier = table;
    target.level = chain_.size() - 1;
    level->sources.push_back(std::move(target));
  }
  f();
  close_levels(depth);
}

void OperandWalk::insert(const InsertStmt& s) {
  if (const auto* q = std::get_if<InsertSource::Select>(&s.source.node); q && q->query) query(*q->query);
  if (const auto* v = std::get_if<InsertSource::Values>(&s.source.node)) {
    // VALUES are evaluated on every execution: their constants need no
    // evaluation ahead of them.
    ++conditional_;
    for (const auto& row : v->rows) {
      for (const Expr& e : row) expr(e);
    }
    --conditional_;
  }
  with_target(s.table, [&] {
    if (s.on_conflict) {
      if (const auto* upd = std::get_if<ConflictAction::DoUpdate>(&s.on_conflict->action.node)) {
        for (const auto& [name, value] : upd->assignments) expr(value);
        opt_expr(upd->where_clause);
      }
    }
    if (s.returning) items(*s.returning);
  });
}

void OperandWalk::update(const UpdateStmt& s) {
  with_target(s.table, [&] {
    for (const auto& [name, value] : s.assignments) expr(value);
    opt_expr(s.where_clause);
    if (s.returning) items(*s.returning);
  });
}

void OperandWalk::remove(const DeleteStmt& s) {
  with_target(s.table, [&] {
    opt_expr(s.where_clause);
    if (s.returning) items(*s.returning);
  });
}

void OperandWalk::statement(const Statement& stmt) {
  // EXPLAIN (ANALYZE or not) refuses what the statement itself would refuse.
  if (const auto* e = stmt.get_if<Statement::Explain>()) {
    if (e->inner) statement(*e->inner);
  } else if (const auto* s = stmt.get_if<Statement::Select>()) {
    if (s->query) query(*s->query);
  } else if (const auto* i = stmt.get_if<Statement::Insert>()) {
    insert(i->stmt);
  } else if (const auto* u = stmt.get_if<Statement::Update>()) {
    update(u->stmt);
  } else if (const auto* d = stmt.get_if<Statement::Delete>()) {
    remove(d->stmt);
  } else if (const auto* v = stmt.get_if<Statement::CreateView>()) {
    // A view's body is checked when it is made, as a SELECT of it would be:
    // a definition no read could answer is refused then.
    if (v->stmt.if_not_exists && schema_.lookup_view(ascii_lowercase(v->stmt.name)) != nullptr) return;
    auto parsed = parse_statement(v->stmt.sql, false);
    if (!parsed || !parsed->is<Statement::Select>()) return;  // the CREATE itself reports it
    view_body = std::make_shared<const Statement>(std::move(*parsed));
    statement(*view_body);
  } else if (const auto* m = stmt.get_if<Statement::CreateMaterializedView>()) {
    if (!m->stmt || (m->stmt->if_not_exists && schema_.get_matview(m->stmt->name) != nullptr)) return;
    query(m->stmt->select_parsed);
  }
}

// ---- types ----

std::optional<DataType> OperandWalk::type_of(const Expr& e) {
  return expr_value_types(e, [&](const Expr& ref) -> std::optional<DataType> {
           if (const auto* c = ref.get_if<Expr::Column>()) return column_type(nullptr, c->name);
           const auto& q = *ref.get_if<Expr::QualifiedColumn>();
           return column_type(&q.table, q.column);
         })
      .single();
}

std::optional<DataType> OperandWalk::column_type(const std::string* qualifier, std::string_view name,
                                                    std::optional<Inside> inside) {
  // The column a name finds in a source by the column map's rule; several
  // columns answering make its type unknown.
  bool ambiguous = false;
  auto find = [&](const QueryColumns& cols) -> const ColumnSpec* {
    if (!cols) return nullptr;
    const auto at = ColumnMap::build(*cols).find(name);
    ambiguous = ambiguous || at == ColumnMap::kAmbiguous;
    return at && *at != ColumnMap::kAmbiguous ? &(*cols)[*at] : nullptr;
  };
  auto type_of_column = [](const ColumnSpec* c) -> std::optional<DataType> {
    if (c == nullptr || c->data_type.kind == ValueKind::Null) return std::nullopt;
    return c->data_type;
  };
  const std::size_t top = inside ? std::min(inside->level + 1, chain_.size()) : chain_.size();
  for (std::size_t i = top; i-- > 0;) {
    const Level& level = *chain_[i];
    const std::span<const Source> sources(
        level.sources.data(), inside && i == inside->level ? std::min(inside->sources_before, level.sources.size())
                                                           : level.sources.size());
    if (qualifier != nullptr) {
      for (const Source& s : sources) {
        if (!ascii_eq_ignore_case(s.qualifier, *qualifier)) continue;
        return type_of_column(find(source_columns(s)));
      }
      continue;
    }
    if (!inside && i + 1 == chain_.size() && level.outputs_visible && level.outputs != nullptr) {
      // An output alias comes first in the clauses that may name one (not
      // inside their subqueries); its item reads the level's sources.
      for (const ProjectionItem& it : *level.outputs) {
        const auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
        if (e == nullptr || !e->alias || !ascii_eq_ignore_case(*e->alias, name)) continue;
        chain_[i]->outputs_visible = false;
        auto t = type_of(e->expr);
        chain_[i]->outputs_visible = true;
        return t;
      }
    }
    const ColumnSpec* hit = nullptr;
    std::size_t hits = 0;
    for (const Source& s : sources) {
      const QueryColumns& cols = source_columns(s);
      if (!cols) return std::nullopt;  // any bare name may be that source's
      if (const ColumnSpec* c = find(cols)) {
        hit = c;
        ++hits;
      }
    }
    if (hits > 1 || ambiguous) return std::nullopt;
    if (hits == 1) return type_of_column(hit);
  }
  return std::nullopt;
}

// A source's columns come from the one description of a query's columns,
// told in the statement's WITH scopes; a column its items name from an
// enclosing level (LATERAL, correlation) is typed through this walk's chain.
// A description that fails (a view reading itself, a stored text that does
// not parse) is an unknown source here: the execution reports it.
const QueryColumns& OperandWalk::source_columns(const Source& s) {
  if (s.columns) return *s.columns;
  // Unknown while being worked out: a reference back to the source itself.
  s.columns.emplace(std::nullopt);
  if (s.opaque) return *s.columns;
  const OuterColumnType outer = [this, &s](const std::string* qualifier, std::string_view name) {
    return column_type(qualifier, name, Inside{s.level, s.index});
  };
  const DescribeScope scope{s.with, &outer};
  SqlResult<QueryColumns> described;
  if (s.query != nullptr) {
    described = describe_query_columns(schema_, nullptr, *s.query, scope);
  } else if (s.body != nullptr) {
    described = describe_body_columns(schema_, nullptr, *s.body, scope);
  } else {
    described = describe_relation_columns(schema_, nullptr, std::string(s.name), scope);
  }
  if (described) *s.columns = std::move(*described);
  return *s.columns;
}

// The check of one statement: the candidates found once; their samples
// typed the first time a parameter or constant of a kind some operator may
// refuse comes (most statements never have one).
class PreparedOperands final : public PreparedOperandCheck {
 public:
  // `stmt` is the statement walked; `owned` keeps it alive when it is a
  // view's parsed body.
  PreparedOperands(const Statement& stmt, std::vector<OperandCandidate> candidates,
                   std::shared_ptr<const Statement> owned = nullptr)
      : owned_(std::move(owned)), stmt_(stmt), candidates_(std::move(candidates)) {}

  SqlStatus check(const SchemaCache& schema, std::span<const Value> params) const override {
    const RowEvalEnv env{params, nullptr};
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
      const OperandCandidate& c = candidates_[i];
      if (c.fixed) {
        if (const SqlStatus& st = fixed_at(env, i); !st) return st;
        continue;
      }
      if (c.op->op == BinaryOpKind::JsonPathMatch) {
        if (auto st = check_match_query(c, env); !st) return st;
        continue;
      }
      // A comparison's constant that does not evaluate is left to the rows.
      std::optional<Value> holder;
      auto constant = constant_value(*c.constant, env, holder);
      if (!constant || *constant == nullptr) continue;
      const Value* value = *constant;
      if (!may_refuse(*c.op, *value)) continue;
      const std::optional<Value>& sample = sample_at(schema, i);
      if (!sample) continue;
      auto r = c.constant_left ? eval_binary_op(*value, c.op->op, *sample) : eval_binary_op(*sample, c.op->op, *value);
      if (!r) return std::unexpected(std::move(r.error()));
    }
    return {};
  }

 private:
  // The value of a constant operand (null for a parameter not given), or
  // the error of its evaluation.
  static SqlResult<const Value*> constant_value(const Expr& e, const RowEvalEnv& env, std::optional<Value>& holder) {
    if (const auto* l = e.get_if<Expr::Literal>()) return &l->value;
    if (const auto* p = e.get_if<Expr::Parameter>()) {
      return p->index >= 1 && p->index <= env.params.size() ? &env.params[p->index - 1] : nullptr;
    }
    auto v = eval_constant(e, env);
    if (!v) return std::unexpected(std::move(v.error()));
    holder = std::move(*v);
    return &*holder;
  }

  // A constant every row evaluates: one that does not evaluate fails so for
  // every row, and is refused before any is read.
  static SqlStatus check_constant(const OperandCandidate& c, const RowEvalEnv& env) {
    if (const auto* b = c.constant->get_if<Expr::BinaryOp>(); b != nullptr && is_arithmetic(b->op)) {
      // Arithmetic over two numeric literals (`(7 + 0)` in a long IN list)
      // fails only as its operator does: no evaluation program is built.
      const auto* l = b->left->get_if<Expr::Literal>();
      const auto* r = b->right->get_if<Expr::Literal>();
      if (l != nullptr && r != nullptr && is_number(l->value) && is_number(r->value)) {
        auto v = eval_binary_op(l->value, b->op, r->value);
        if (!v) return std::unexpected(std::move(v.error()));
        return {};
      }
    }
    auto v = eval_constant(*c.constant, env);
    if (!v) return std::unexpected(std::move(v.error()));
    return {};
  }

  // The constant query of a match: one that does not evaluate (a malformed
  // query text) fails so for every row, and is refused before any is read,
  // as is a full-text query no document can answer.
  static SqlStatus check_match_query(const OperandCandidate& c, const RowEvalEnv& env) {
    std::optional<Value> holder;
    auto value = constant_value(*c.constant, env, holder);
    if (!value) return std::unexpected(std::move(value.error()));
    return *value != nullptr ? check_text_query(**value) : SqlStatus{};
  }

  const SqlStatus& fixed_at(const RowEvalEnv& env, std::size_t i) const {
    std::call_once(fixed_checked_, [&] {
      fixed_.resize(candidates_.size());
      for (std::size_t k = 0; k < candidates_.size(); ++k) {
        if (!candidates_[k].fixed) continue;
        fixed_[k] = candidates_[k].op != nullptr ? check_match_query(candidates_[k], env)
                                                 : check_constant(candidates_[k], env);
      }
    });
    return fixed_[i];
  }

  const std::optional<Value>& sample_at(const SchemaCache& schema, std::size_t i) const {
    std::call_once(typed_, [&] {
      OperandWalk walk(schema, true);
      walk.statement(stmt_);
      samples_.reserve(candidates_.size());
      for (const OperandCandidate& c : candidates_) {
        const auto it = walk.samples.find(c.op);
        samples_.push_back(it != walk.samples.end() ? std::move(it->second) : std::nullopt);
      }
    });
    return samples_[i];
  }

  std::shared_ptr<const Statement> owned_;
  const Statement& stmt_;
  std::vector<OperandCandidate> candidates_;  // in the walk's order
  mutable std::once_flag typed_;
  mutable std::once_flag fixed_checked_;
  mutable std::vector<SqlStatus> fixed_;  // by candidate; fixed ones only
  mutable std::vector<std::optional<Value>> samples_;
};

std::shared_ptr<StatementMemo> build_memo(const SchemaCache& schema, std::shared_ptr<const Statement> stmt) {
  OperandWalk walk(schema, false);
  walk.statement(*stmt);
  const Statement& walked = walk.view_body ? *walk.view_body : *stmt;
  auto operands = std::make_unique<PreparedOperands>(walked, walk.take_candidates(), walk.view_body);
  return std::make_shared<StatementMemo>(std::move(stmt), walk.nodes, std::move(operands));
}

}  // namespace

SqlStatus check_statement_operands(const SchemaCache& schema, const Statement& stmt, std::span<const Value> params) {
  OperandWalk walk(schema, false);
  walk.statement(stmt);
  std::vector<OperandCandidate> candidates = walk.take_candidates();
  if (candidates.empty()) return {};
  const Statement& walked = walk.view_body ? *walk.view_body : stmt;
  return PreparedOperands(walked, std::move(candidates), walk.view_body).check(schema, params);
}

void register_operand_check() {
  register_statement_operand_check(&check_statement_operands);
  register_statement_memo_builder(&build_memo);
}

}  // namespace quorvel::sql
