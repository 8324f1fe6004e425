#include "sql/exec/select/query_columns.h"

#include <algorithm>
#include <string>
#include <utility>

#include "sql/catalog/schema_cache.h"
#include "sql/eval/eval.h"
#include "sql/eval/expr_type.h"
#include "sql/exec/join/join_driver.h"
#include "sql/exec/scan/json_table.h"
#include "sql/exec/scan/pipeline.h"
#include "sql/exec/select/cte.h"
#include "sql/exec/select/from_source.h"
#include "sql/exec/select/select_from_function.h"
#include "sql/exec/system_tables/system_tables.h"
#include "sql/parser/parse.h"
#include "sql/values/join_names.h"

namespace quorvel::sql {

namespace {

// Views open inside one description deeper than this are not described
// (their expansion fails at this depth too).
constexpr std::size_t kMaxViewDepth = 32;
// Column positions are 16-bit.
constexpr std::size_t kMaxColumns = 65535;

ColumnSpec named_column(std::string name, Collation collation) {
  ColumnSpec c;
  c.name = std::move(name);
  c.key_collation = collation;
  return c;
}

// A source of a SELECT level: its qualifier (lower case) and its columns.
using LevelSources = std::vector<std::pair<std::string, std::vector<ColumnSpec>>>;

std::optional<DataType> known_type(const DataType& t) {
  if (t.kind == ValueKind::Null) return std::nullopt;
  return t;
}

class Describer {
 public:
  Describer(const SchemaCache& schema, const CteMap* relations, DescribeScope scope = {})
      : schema_(schema),
        relations_(relations),
        enclosing_(scope.ctes.begin(), scope.ctes.end()),
        outer_type_(scope.outer_type) {}

  SqlResult<QueryColumns> query(const SelectQuery& q) {
    frames_.emplace_back();
    auto out = query_in_frame(q);
    frames_.pop_back();
    return out;
  }

  SqlResult<QueryColumns> body(const SelectBody& b) {
    const SelectBody* at = &b;
    while (const auto* c = std::get_if<Box<CompoundSelect>>(&at->node)) {
      if (!*c) return QueryColumns();
      at = &(*c)->left;
    }
    if (const auto* s = std::get_if<Box<SelectStmt>>(&at->node)) return *s ? select(**s) : QueryColumns();
    const TableSchema* target = nullptr;
    const std::optional<std::vector<ProjectionItem>>* returning = nullptr;
    if (const auto* i = std::get_if<Box<InsertStmt>>(&at->node); i && *i) {
      target = schema_.get_table((*i)->table);
      returning = &(*i)->returning;
    } else if (const auto* u = std::get_if<Box<UpdateStmt>>(&at->node); u && *u) {
      target = schema_.get_table((*u)->table);
      returning = &(*u)->returning;
    } else if (const auto* d = std::get_if<Box<DeleteStmt>>(&at->node); d && *d) {
      target = schema_.get_table((*d)->table);
      returning = &(*d)->returning;
    }
    // A data-modifying body has columns only through RETURNING, over its target's row.
    if (target == nullptr || returning == nullptr || !*returning) return QueryColumns();
    LevelSources sources;
    sources.emplace_back(ascii_lowercase(target->name()), std::vector<ColumnSpec>());
    auto columns = describe_output_columns(**returning, target->columns());
    type_items(**returning, sources, target->columns(), columns);
    return finish(std::move(columns));
  }

  // A FROM name, looked up as the dispatcher reads it: the query's own CTEs,
  // the relations in force, tables, views, then the system relations.
  SqlResult<QueryColumns> relation(const std::string& name) {
    const std::string lower = ascii_lowercase(name);
    for (auto frame = frames_.rbegin(); frame != frames_.rend(); ++frame) {
      for (auto entry = frame->rbegin(); entry != frame->rend(); ++entry) {
        if (entry->first == lower) return entry->second;
      }
    }
    for (std::size_t i = enclosing_.size(); i-- > 0;) {
      const std::vector<CteDefinition>& ctes = enclosing_[i].query->ctes;
      for (std::size_t k = std::min(enclosing_[i].visible, ctes.size()); k-- > 0;) {
        if (ascii_lowercase(ctes[k].name) == lower) return enclosing_cte(i, k);
      }
    }
    if (relations_ != nullptr) {
      if (const MaterializedRelation* rel = relations_->find(lower)) return QueryColumns(relation_column_specs(*rel));
    }
    if (const TableSchema* t = schema_.get_table(name)) {
      std::vector<ColumnSpec> cols;
      cols.reserve(t->columns().size());
      for (const ColumnSpec& c : t->columns()) {
        ColumnSpec d = named_column(c.name, c.key_collation);
        d.take_name_of(c);  // a materialized view's `t.x`
        d.data_type = c.data_type;
        d.nullable = c.nullable;
        cols.push_back(std::move(d));
      }
      return QueryColumns(std::move(cols));
    }
    if (const ViewDef* v = schema_.lookup_view(lower)) return view(*v);
    if (const SystemTableEntry* sys = lookup_system_relation(lower, schema_)) {
      std::vector<ColumnSpec> cols;
      for (std::string_view c : sys->table->columns()) cols.push_back(named_column(std::string(c), Collation::Binary));
      return QueryColumns(std::move(cols));
    }
    return QueryColumns();
  }

  SqlResult<QueryColumns> select(const SelectStmt& s) {
    // The sources in FROM order, each with its qualifier for a `*` over joins.
    LevelSources sources;
    auto add = [&](std::string qualifier, SqlResult<QueryColumns> columns) -> SqlResult<bool> {
      if (!columns) return std::unexpected(std::move(columns.error()));
      if (!*columns) return false;
      sources.emplace_back(std::move(qualifier), std::move(**columns));
      return true;
    };
    SqlResult<bool> known = true;
    if (s.from_subquery) {
      known = add(ascii_lowercase(s.from_subquery->alias), query(s.from_subquery->query));
    } else if (s.from_json_table) {
      std::vector<ColumnSpec> cols;
      for (std::string& n : json_table_column_names(s.from_json_table->columns)) {
        cols.push_back(named_column(std::move(n), Collation::Binary));
      }
      known = add(qualifier_lower(s.from, s.from_alias), QueryColumns(std::move(cols)));
    } else if (s.from_args && !s.from_args->empty()) {
      known = add(qualifier_lower(s.from, s.from_alias), function_columns(s.from, *s.from_args));
    } else if (!s.from.empty()) {
      known = add(qualifier_lower(s.from, s.from_alias), relation(s.from));
    }
    for (const JoinClause& j : s.joins) {
      if (!known || !*known) break;
      if (j.subquery) {
        known = add(ascii_lowercase(j.subquery->alias), query(j.subquery->query));
      } else if (j.table.args && !j.table.args->empty()) {
        known = add(qualifier_lower(j.table.name, j.table.alias), function_columns(j.table.name, *j.table.args));
      } else {
        known = add(qualifier_lower(j.table.name, j.table.alias), relation(j.table.name));
      }
    }
    if (!known) return std::unexpected(std::move(known.error()));
    if (!*known) return QueryColumns();
    // The row the items read: one source's columns by their own names, the
    // columns of several qualified by their source (as the join names them).
    std::vector<ColumnSpec> input;
    std::size_t width = 0;
    for (const auto& source : sources) width += source.second.size();
    input.reserve(std::min(width, kMaxColumns + 1));
    for (const auto& [qualifier, columns] : sources) {
      for (const ColumnSpec& c : columns) {
        input.push_back(c);
        if (sources.size() > 1) {
          // Under its source, by its own name (not a qualifier it was shown with).
          if (c.qualifier_role == QualifierRole::Shown) input.back().shown_qualifier = c.qualifier;
          input.back().qualifier = qualifier;
          input.back().qualifier_role = QualifierRole::Source;
        } else {
          input.back().show_source();
        }
        input.back().position = static_cast<std::uint16_t>(input.size() - 1);
        if (input.size() > kMaxColumns) return QueryColumns();
      }
    }
    auto columns = describe_output_columns(s.columns, input);
    type_items(s.columns, sources, input, columns);
    return finish(std::move(columns));
  }

 private:
  SqlResult<QueryColumns> query_in_frame(const SelectQuery& q) {
    for (const CteDefinition& cte : q.ctes) {
      auto columns = body(cte.body);
      if (!columns) return columns;
      // A CTE that cannot be described hides nothing: a name it shadows is
      // then not described either.
      if (*columns) {
        for (std::size_t i = 0; i < (*columns)->size() && i < cte.column_aliases.size(); ++i) {
          (**columns)[i].name_whole(cte.column_aliases[i]);
        }
      }
      frames_.back().emplace_back(ascii_lowercase(cte.name), std::move(*columns));
    }
    return body(q.body);
  }

  // The type of each expression item (`expr_value_types`), where its values
  // have one: a column it names is the one it finds in the row its level
  // reads, by the evaluator's rule. A qualifier that names none of the
  // level's sources, or a bare name none of them has, reads an enclosing
  // level (typed through `outer_type_`).
  void type_items(std::span<const ProjectionItem> items, const LevelSources& sources,
                  std::span<const ColumnSpec> input, std::vector<ColumnSpec>& columns) const {
    const ColumnMap map = ColumnMap::build(input);
    std::size_t at = 0;
    for (const ProjectionItem& it : items) {
      const auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
      if (e == nullptr) {
        at += input.size();
        continue;
      }
      if (at >= columns.size()) return;
      columns[at++].data_type = item_type(e->expr, sources, input, map).value_or(DataType());
    }
  }

  std::optional<DataType> item_type(const Expr& e, const LevelSources& sources, std::span<const ColumnSpec> input,
                                    const ColumnMap& map) const {
    return expr_value_types(e, [&](const Expr& ref) { return column_type(ref, sources, input, map); }).single();
  }

  std::optional<DataType> column_type(const Expr& e, const LevelSources& sources, std::span<const ColumnSpec> input,
                                      const ColumnMap& map) const {
    const auto* q = e.get_if<Expr::QualifiedColumn>();
    const bool local = q == nullptr || std::any_of(sources.begin(), sources.end(), [&](const auto& source) {
                         return ascii_equal_ignore_case(source.first, q->table);
                       });
    auto found = resolve_column_reference(e, map);
    if (!found) return std::nullopt;
    if (local && *found) return known_type(input[**found].data_type);
    const bool outer = !local || found->error().kind() == SqlError::Kind::ColumnNotFound;
    if (!outer || outer_type_ == nullptr) return std::nullopt;
    if (q != nullptr) return (*outer_type_)(&q->table, q->column);
    return (*outer_type_)(nullptr, e.get_if<Expr::Column>()->name);
  }

  // CTE `k` of the enclosing WITH list `i`: its body sees the CTEs before it
  // and the lists around its own, not the described query's scopes.
  SqlResult<QueryColumns> enclosing_cte(std::size_t i, std::size_t k) {
    const CteDefinition& cte = enclosing_[i].query->ctes[k];
    std::vector<EnclosingCtes> around(enclosing_.begin(), enclosing_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    around.back().visible = k;
    auto saved_enclosing = std::exchange(enclosing_, std::move(around));
    auto saved_frames = std::exchange(frames_, {});
    const OuterColumnType* saved_outer = std::exchange(outer_type_, nullptr);
    auto columns = body(cte.body);
    enclosing_ = std::move(saved_enclosing);
    frames_ = std::move(saved_frames);
    outer_type_ = saved_outer;
    if (columns && *columns) {
      for (std::size_t c = 0; c < (*columns)->size() && c < cte.column_aliases.size(); ++c) {
        (**columns)[c].name = cte.column_aliases[c];
      }
    }
    return columns;
  }

  static SqlResult<QueryColumns> finish(std::vector<ColumnSpec> columns) {
    if (columns.size() > kMaxColumns) return QueryColumns();
    return QueryColumns(std::move(columns));
  }

  SqlResult<QueryColumns> function_columns(const std::string& name, std::span<const Expr> args) const {
    // A call the execution refuses is left for it to report.
    auto names = table_function_columns(schema_, nullptr, name, args);
    if (!names) return QueryColumns();
    std::vector<ColumnSpec> cols;
    for (std::string& n : *names) cols.push_back(named_column(std::move(n), Collation::Binary));
    return QueryColumns(std::move(cols));
  }

  SqlResult<QueryColumns> view(const ViewDef& v) {
    if (std::find(views_.begin(), views_.end(), v.name) != views_.end()) {
      return sql_fail(SqlError::unsupported("recursive view in correlation scope"));
    }
    if (views_.size() >= kMaxViewDepth) {
      if (!too_deep) too_deep = v.name;
      return QueryColumns();
    }
    auto parsed = parse_statement(v.sql, false);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const auto* sel = parsed->get_if<Statement::Select>();
    if (sel == nullptr || !sel->query) return sql_fail(SqlError::unsupported("view query must be SELECT"));
    // A view's body sees neither the query's CTEs nor the relations in force.
    views_.push_back(v.name);
    auto saved_frames = std::exchange(frames_, {});
    auto saved_enclosing = std::exchange(enclosing_, {});
    const CteMap* saved_relations = std::exchange(relations_, nullptr);
    const OuterColumnType* saved_outer = std::exchange(outer_type_, nullptr);
    auto columns = query(*sel->query);
    frames_ = std::move(saved_frames);
    enclosing_ = std::move(saved_enclosing);
    relations_ = saved_relations;
    outer_type_ = saved_outer;
    views_.pop_back();
    if (columns && *columns) {
      for (std::size_t i = 0; i < (*columns)->size() && i < v.column_aliases.size(); ++i) {
        (**columns)[i].name_whole(v.column_aliases[i]);
      }
    }
    return columns;
  }

  const SchemaCache& schema_;
  const CteMap* relations_;
  std::vector<EnclosingCtes> enclosing_;
  const OuterColumnType* outer_type_;
  // One frame per WITH list being described, innermost last: CTE name
  // (lower case) and its columns.
  std::vector<std::vector<std::pair<std::string, QueryColumns>>> frames_;
  std::vector<std::string> views_;  // views whose columns are being found

 public:
  std::optional<std::string> too_deep;  // the first view left undescribed for its depth
};

}  // namespace

SqlResult<QueryColumns> describe_query_columns(const SchemaCache& schema, const CteMap* relations,
                                               const SelectQuery& query, DescribeScope scope) {
  return Describer(schema, relations, scope).query(query);
}

SqlResult<QueryColumns> describe_select_columns(const SchemaCache& schema, const CteMap* relations,
                                                const SelectStmt& select) {
  return Describer(schema, relations).select(select);
}

SqlResult<QueryColumns> describe_relation_columns(const SchemaCache& schema, const CteMap* relations,
                                                  const std::string& name, DescribeScope scope) {
  return Describer(schema, relations, scope).relation(name);
}

std::optional<std::string> view_nested_too_deep(const SchemaCache& schema, const std::string& name) {
  Describer d(schema, nullptr);
  (void)d.relation(name);
  return d.too_deep;
}

SqlResult<QueryColumns> describe_body_columns(const SchemaCache& schema, const CteMap* relations,
                                              const SelectBody& body, DescribeScope scope) {
  return Describer(schema, relations, scope).body(body);
}

std::vector<Collation> described_collations(const SqlResult<QueryColumns>& columns, std::size_t width) {
  std::vector<Collation> out(width, Collation::Binary);
  if (!columns || !*columns || (*columns)->size() != width) return out;
  for (std::size_t i = 0; i < width; ++i) out[i] = (**columns)[i].key_collation;
  return out;
}

}  // namespace quorvel::sql
