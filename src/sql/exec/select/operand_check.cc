#include "sql/exec/select/operand_check.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/catalog/schema_cache.h"
#include "sql/eval/operators.h"
#include "sql/exec/plan/planner.h"
#include "sql/exec/scan/pipeline_eval.h"
#include "sql/exec/scan/pipeline_walk.h"
#include "sql/exec/select/query_columns.h"
#include "sql/exec/subquery/subquery.h"
#include "sql/fts/match.h"
#include "sql/parser/placement.h"
#include "sql/parser/statement.h"
#include "sql/parser/timezone_dependency.h"
#include "sql/session/handlers.h"
#include "sql/values/casts.h"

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

// A non-NULL value of the type, standing for any row's value: the operator's
// refusal depends on the operand types only.
std::optional<Value> sample_of(const DataType& type) {
  if (type.is_vector()) {
    if (type.dim == 0) return std::nullopt;
    const std::vector<float> zeros(type.dim, 0.0F);
    return Value::vector(zeros);
  }
  if (type.kind == ValueKind::Null) return std::nullopt;
  // Zero of the type: numbers and texts take it from an INTEGER, JSON from its text.
  for (const Value& zero : {Value::integer(0), Value::text("0")}) {
    auto v = cast_value(zero, type);
    if (v && value_data_type(*v) == type) return std::move(*v);
  }
  return std::nullopt;
}

class OperandChecker {
 public:
  // Without `typed` the walk only tells whether some operator has a
  // constant operand of a kind it may refuse (`found`), building no scope:
  // most statements have none, and a second, typed walk is for the others.
  OperandChecker(const SchemaCache& schema, std::span<const Value> params, bool typed)
      : schema_(schema), env_{params, nullptr}, typed_(typed) {}

  SqlStatus statement(const Statement& stmt);
  bool found() const noexcept { return found_; }

 private:
  SqlStatus expr(const Expr& e);
  SqlStatus opt_expr(const Box<Expr>& e) { return e ? expr(*e) : SqlStatus{}; }
  SqlStatus operands(const Expr::BinaryOp& b);
  // A constant TSQUERY operand of @@ that no document can answer.
  SqlStatus text_query_operand(const Expr::BinaryOp& b);
  // The value of a constant operand (null when it does not evaluate).
  const Value* constant_value(const Expr& e, std::optional<Value>& holder) const;
  Level* open_level();
  void close_levels(std::size_t depth);
  SqlStatus items(const std::vector<ProjectionItem>& list);
  SqlStatus query(const SelectQuery& q);
  SqlStatus body(const SelectBody& b);
  SqlStatus select(const SelectStmt& s);
  SqlStatus insert(const InsertStmt& s);
  SqlStatus update(const UpdateStmt& s);
  SqlStatus remove(const DeleteStmt& s);
  template <class F>
  SqlStatus with_target(std::string_view table, F&& f);

  // The sources of a SELECT as a new level; derived tables, table-function
  // arguments and JSON_TABLE sources are checked on the way.
  SqlStatus push_sources(const SelectStmt& s);

  std::optional<DataType> type_of(const Expr& e);
  // Looked up from the innermost level outward, or from inside a source
  // (`inside`), whose level's output aliases do not answer.
  std::optional<DataType> column_type(const std::string* qualifier, std::string_view name,
                                      std::optional<Inside> inside = std::nullopt);
  const QueryColumns& source_columns(const Source& s);

  const SchemaCache& schema_;
  RowEvalEnv env_;
  bool typed_;
  bool found_ = false;
  // Innermost last; each level stays where it is, as a lookup holds a
  // source's columns while it reads the level's other sources.
  std::vector<std::unique_ptr<Level>> chain_;
  std::vector<EnclosingCtes> with_;  // the WITH lists in scope, innermost last
};

SqlStatus OperandChecker::operands(const Expr::BinaryOp& b) {
  if (b.op == BinaryOpKind::JsonPathMatch) return text_query_operand(b);
  const bool distance = is_distance_op(b.op);
  if (!distance && !is_comparison_op(b.op)) return {};
  const bool left_constant = is_scan_constant_expr(*b.left);
  if (left_constant == is_scan_constant_expr(*b.right)) return {};
  std::optional<Value> holder;
  const Value* value = constant_value(left_constant ? *b.left : *b.right, holder);
  if (value == nullptr || value->is_null()) return {};
  // A distance refuses anything but a vector; a comparison finds a vector
  // and an ARRAY (a Python list) incomparable.
  if (distance ? value->is(ValueKind::Vector) : !value->is(ValueKind::Array)) return {};
  if (!typed_) {
    found_ = true;
    return {};
  }
  const auto type = type_of(left_constant ? *b.right : *b.left);
  if (!type) return {};
  const auto sample = sample_of(*type);
  if (!sample) return {};
  auto r = left_constant ? eval_binary_op(*value, b.op, *sample) : eval_binary_op(*sample, b.op, *value);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

SqlStatus OperandChecker::text_query_operand(const Expr::BinaryOp& b) {
  for (const Box<Expr>* side : {&b.right, &b.left}) {
    if (!*side || !is_scan_constant_expr(**side)) continue;
    std::optional<Value> holder;
    const Value* value = constant_value(**side, holder);
    if (value == nullptr || !value->is(ValueKind::TsQuery)) continue;
    auto tree = fts::decode_tsquery(value->as_bytes());
    if (!tree || !*tree) continue;  // the match itself reports a query that does not decode
    return fts::check_phrase_operands(**tree);
  }
  return {};
}

const Value* OperandChecker::constant_value(const Expr& e, std::optional<Value>& holder) const {
  if (const auto* l = e.get_if<Expr::Literal>()) return &l->value;
  if (const auto* p = e.get_if<Expr::Parameter>()) {
    return p->index >= 1 && p->index <= env_.params.size() ? &env_.params[p->index - 1] : nullptr;
  }
  auto v = eval_constant(e, env_);
  if (!v) return nullptr;
  holder = std::move(*v);
  return &*holder;
}

Level* OperandChecker::open_level() {
  if (!typed_) return nullptr;
  return chain_.emplace_back(std::make_unique<Level>()).get();
}

void OperandChecker::close_levels(std::size_t depth) {
  if (chain_.size() > depth) chain_.resize(depth);
}

SqlStatus OperandChecker::expr(const Expr& e) {
  if (const auto* b = e.get_if<Expr::BinaryOp>()) {
    if (auto st = operands(*b); !st) return st;
  }
  SqlStatus st;
  for_each_child_expr(e, [&](const Expr& c) {
    if (st) st = expr(c);
  });
  if (!st) return st;
  if (const SelectStmt* sub = subquery_of(e)) return select(*sub);
  return {};
}

SqlStatus OperandChecker::items(const std::vector<ProjectionItem>& list) {
  for (const ProjectionItem& it : list) {
    if (const auto* e = std::get_if<ProjectionItem::Expr>(&it.node)) {
      if (auto st = expr(e->expr); !st) return st;
    }
  }
  return {};
}

SqlStatus OperandChecker::push_sources(const SelectStmt& s) {
  Level* level = open_level();
  if (level != nullptr) level->outputs = &s.columns;
  auto add = [&](std::string_view name, std::string_view qualifier, const Box<DerivedTable>& derived,
                 bool opaque) -> SqlStatus {
    Source src;
    src.name = name;
    src.qualifier = qualifier;
    src.opaque = opaque;
    if (derived) {
      src.query = &derived->query;
      src.qualifier = derived->alias;
      // A LATERAL query reads the sources before it; the others cannot
      // name them, so seeing them changes nothing.
      if (auto st = query(derived->query); !st) return st;
    }
    if (level != nullptr) {
      src.level = chain_.size() - 1;
      src.index = level->sources.size();
      src.with = with_;
      level->sources.push_back(std::move(src));
    }
    return {};
  };
  if (s.from_args) {
    for (const Expr& a : *s.from_args) {
      if (auto st = expr(a); !st) return st;
    }
  }
  if (s.from_json_table) {
    if (auto st = expr(s.from_json_table->source); !st) return st;
  }
  if (s.from_json_table || s.from_args || s.from_subquery || !s.from.empty()) {
    const std::string_view qualifier = s.from_alias ? std::string_view(*s.from_alias) : std::string_view(s.from);
    if (auto st = add(s.from, qualifier, s.from_subquery, s.from_json_table || s.from_args); !st) return st;
  }
  for (const JoinClause& j : s.joins) {
    const std::string_view qualifier = j.table.alias ? std::string_view(*j.table.alias) : std::string_view(j.table.name);
    if (auto st = add(j.table.name, qualifier, j.subquery, j.table.args.has_value()); !st) return st;
  }
  return {};
}

SqlStatus OperandChecker::select(const SelectStmt& s) {
  const std::size_t depth = chain_.size();
  SqlStatus st = push_sources(s);
  if (st) {
    for (const JoinClause& j : s.joins) {
      if (st) st = opt_expr(j.on_clause);
    }
    if (st) st = items(s.columns);
    if (st) st = opt_expr(s.where_clause);
    if (typed_) chain_.back()->outputs_visible = true;
    for (const Expr& g : s.group_by) {
      if (st) st = expr(g);
    }
    if (st) st = opt_expr(s.having);
    for (const OrderByItem& o : s.order_by) {
      if (st) st = expr(o.expr);
    }
    if (st) st = opt_expr(s.limit);
    if (st) st = opt_expr(s.offset);
  }
  close_levels(depth);
  return st;
}

SqlStatus OperandChecker::body(const SelectBody& b) {
  if (const auto* s = std::get_if<Box<SelectStmt>>(&b.node)) return *s ? select(**s) : SqlStatus{};
  if (const auto* c = std::get_if<Box<CompoundSelect>>(&b.node)) {
    if (!*c) return {};
    if (auto st = body((*c)->left); !st) return st;
    if (auto st = body((*c)->right); !st) return st;
    // The compound's ORDER BY reads its output: the left operand's columns.
    const std::size_t depth = chain_.size();
    if (Level* level = open_level()) {
      Source out;
      out.body = &(*c)->left;
      out.level = chain_.size() - 1;
      out.with = with_;
      level->sources.push_back(std::move(out));
    }
    SqlStatus st;
    for (const OrderByItem& o : (*c)->order_by) {
      if (st) st = expr(o.expr);
    }
    close_levels(depth);
    return st;
  }
  if (const auto* i = std::get_if<Box<InsertStmt>>(&b.node); i && *i) return insert(**i);
  if (const auto* u = std::get_if<Box<UpdateStmt>>(&b.node); u && *u) return update(**u);
  if (const auto* d = std::get_if<Box<DeleteStmt>>(&b.node); d && *d) return remove(**d);
  return {};
}

SqlStatus OperandChecker::query(const SelectQuery& q) {
  // A CTE body sees the CTEs before it (and itself under WITH RECURSIVE);
  // the query's body sees them all.
  const std::size_t at = with_.size();
  if (typed_) with_.push_back(EnclosingCtes{&q, 0});
  SqlStatus st;
  for (std::size_t k = 0; k < q.ctes.size() && st; ++k) {
    if (typed_) with_[at].visible = q.recursive ? k + 1 : k;
    st = body(q.ctes[k].body);
  }
  if (typed_) with_[at].visible = q.ctes.size();
  if (st) st = body(q.body);
  if (typed_) with_.pop_back();
  return st;
}

template <class F>
SqlStatus OperandChecker::with_target(std::string_view table, F&& f) {
  const std::size_t depth = chain_.size();
  if (Level* level = open_level()) {
    Source target;
    target.name = table;
    target.qualifier = table;
    target.level = chain_.size() - 1;
    target.with = with_;
    level->sources.push_back(std::move(target));
  }
  SqlStatus st = f();
  close_levels(depth);
  return st;
}

SqlStatus OperandChecker::insert(const InsertStmt& s) {
  if (const auto* q = std::get_if<InsertSource::Select>(&s.source.node); q && q->query) {
    if (auto st = query(*q->query); !st) return st;
  }
  if (const auto* v = std::get_if<InsertSource::Values>(&s.source.node)) {
    for (const auto& row : v->rows) {
      for (const Expr& e : row) {
        if (auto st = expr(e); !st) return st;
      }
    }
  }
  return with_target(s.table, [&]() -> SqlStatus {
    if (s.on_conflict) {
      if (const auto* upd = std::get_if<ConflictAction::DoUpdate>(&s.on_conflict->action.node)) {
        for (const auto& [name, value] : upd->assignments) {
          if (auto st = expr(value); !st) return st;
        }
        if (auto st = opt_expr(upd->where_clause); !st) return st;
      }
    }
    return s.returning ? items(*s.returning) : SqlStatus{};
  });
}

SqlStatus OperandChecker::update(const UpdateStmt& s) {
  return with_target(s.table, [&]() -> SqlStatus {
    for (const auto& [name, value] : s.assignments) {
      if (auto st = expr(value); !st) return st;
    }
    if (auto st = opt_expr(s.where_clause); !st) return st;
    return s.returning ? items(*s.returning) : SqlStatus{};
  });
}

SqlStatus OperandChecker::remove(const DeleteStmt& s) {
  return with_target(s.table, [&]() -> SqlStatus {
    if (auto st = opt_expr(s.where_clause); !st) return st;
    return s.returning ? items(*s.returning) : SqlStatus{};
  });
}

SqlStatus OperandChecker::statement(const Statement& stmt) {
  // EXPLAIN (ANALYZE or not) refuses what the statement itself would refuse.
  if (const auto* e = stmt.get_if<Statement::Explain>()) return e->inner ? statement(*e->inner) : SqlStatus{};
  if (const auto* s = stmt.get_if<Statement::Select>()) return s->query ? query(*s->query) : SqlStatus{};
  if (const auto* i = stmt.get_if<Statement::Insert>()) return insert(i->stmt);
  if (const auto* u = stmt.get_if<Statement::Update>()) return update(u->stmt);
  if (const auto* d = stmt.get_if<Statement::Delete>()) return remove(d->stmt);
  return {};
}

// ---- types ----

std::optional<DataType> OperandChecker::type_of(const Expr& e) {
  if (const auto* c = e.get_if<Expr::Column>()) return column_type(nullptr, c->name);
  if (const auto* q = e.get_if<Expr::QualifiedColumn>()) return column_type(&q->table, q->column);
  if (const auto* c = e.get_if<Expr::Collate>()) return type_of(*c->expr);
  return infer_expr_type(e);
}

std::optional<DataType> OperandChecker::column_type(const std::string* qualifier, std::string_view name,
                                                    std::optional<Inside> inside) {
  auto find = [&](const QueryColumns& cols) -> const ColumnSpec* {
    if (!cols) return nullptr;
    for (const ColumnSpec& c : *cols) {
      if (column_answers_to(c, name)) return &c;
    }
    return nullptr;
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
    if (hits > 1) return std::nullopt;
    if (hits == 1) return type_of_column(hit);
  }
  return std::nullopt;
}

// A source's columns come from the one description of a query's columns,
// told in the statement's WITH scopes; a column its items name from an
// enclosing level (LATERAL, correlation) is typed through this walk's chain.
// A description that fails (a view reading itself, a stored text that does
// not parse) is an unknown source here: the execution reports it.
const QueryColumns& OperandChecker::source_columns(const Source& s) {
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

}  // namespace

SqlStatus check_statement_operands(const SchemaCache& schema, const Statement& stmt, std::span<const Value> params) {
  OperandChecker locate(schema, params, false);
  if (auto st = locate.statement(stmt); !st || !locate.found()) return st;
  OperandChecker check(schema, params, true);
  return check.statement(stmt);
}

void register_operand_check() { register_statement_operand_check(&check_statement_operands); }

}  // namespace quorvel::sql
