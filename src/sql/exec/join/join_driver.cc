#include "sql/exec/join/join_driver.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "sql/catalog/schema_cache.h"
#include "sql/eval/eval.h"
#include "sql/exec/select/cte.h"
#include "sql/exec/select/derived_table.h"
#include "sql/exec/sort/sort.h"
#include "sql/exec/scan/pipeline.h"
#include "sql/exec/scan/pipeline_walk.h"
#include "sql/exec/plan/planner.h"
#include "sql/exec/scan/scan_table.h"
#include "sql/exec/subquery/subquery_source.h"
#include "sql/parser/placement.h"
#include "sql/session/statement_context.h"
#include "sql/session/work_memory.h"
#include "sql/values/key_encoding.h"
#include "sql/values/join_names.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

namespace {

// The column under its own names, its type and collation kept, written into
// a fresh column in place.
void name_plain_column(ColumnSpec& out, const ColumnSpec& c, std::size_t position) {
  out.take_name_of(c);
  out.data_type = c.data_type;
  out.nullable = c.nullable;
  out.key_collation = c.key_collation;
  out.position = static_cast<std::uint16_t>(position);
}

// The combined positions an expression's references find, by the rule the
// evaluator reads them with over the combined row; false when it holds a
// subquery or a name several columns answer to (the row keeps them all, so
// that its evaluation reports the ambiguity). A name that finds nothing
// fails when evaluated.
bool collect_referenced_columns(const Expr& e, const ColumnMap& map, std::vector<std::size_t>& out) {
  if (expr_contains_subquery(e)) return false;
  return !expr_any(e, [&](const Expr& n) {
    auto r = resolve_column_reference(n, map);
    if (!r) return false;
    if (*r) out.push_back(**r);
    return !*r && r->error().kind() == SqlError::Kind::AmbiguousColumn;
  });
}

void sort_unique(std::vector<std::size_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

SqlResult<RowTable> read_source(const ReadSource& read, JoinSource& src, const std::vector<std::size_t>* needed) {
  if (src.rows) {
    RowTable r = std::move(*src.rows);
    src.rows.reset();
    return r;
  }
  if (needed && !needed->empty()) return scan_table_rows_projected(read, *src.table, *needed);
  return scan_table_rows(read, *src.table);
}

}  // namespace

std::string qualifier_lower(std::string_view name, const std::optional<std::string>& alias) {
  return ascii_lowercase(alias ? std::string_view(*alias) : name);
}

namespace {

SqlResult<RowTable> scan_whole_table(const ReadSource& read, const TableSchema& table, const ScanFilter* decode) {
  AccessPath full{AccessPath::FullScan{}};
  SqlResult<ScanResult> r =
      read.snapshot ? scan_table(*read.snapshot, table, nullptr, std::nullopt, std::move(full), decode, {})
                    : scan_table_in_write_txn(*read.write_txn, table, nullptr, std::nullopt, std::move(full), decode,
                                              {}, read.cancel);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->rows);
}

}  // namespace

SqlResult<RowTable> scan_table_rows(const ReadSource& read, const TableSchema& table) {
  return scan_whole_table(read, table, nullptr);
}

SqlResult<RowTable> scan_table_rows_projected(const ReadSource& read, const TableSchema& table,
                                              std::span<const std::size_t> positions) {
  if (positions.size() == table.columns().size()) return scan_table_rows(read, table);
  if (auto c = check_cancel_flag(read.cancel); !c) return std::unexpected(c.error());
  // Rows keep the table's width; the columns outside the plan stay NULL.
  ScanFilter decode;
  decode.full = build_scan_decode_plan(table, positions);
  decode.column_map = &table.column_map();
  return scan_whole_table(read, table, &decode);
}

SqlResult<std::vector<JoinSource>> resolve_join_tables(StatementContext& ctx, const SelectStmt& stmt,
                                                       const QueryService& service) {
  std::vector<JoinSource> out;
  out.reserve(stmt.joins.size() + 1);
  std::size_t derived_count = 0;
  auto add_table = [&](const std::string& name, const std::optional<std::string>& alias) -> SqlStatus {
    JoinSource s;
    s.qualifier = qualifier_lower(name, alias);
    s.relation_name = name;
    // A stored table is read later, by the join, with its share of the
    // WHERE; other relations are loaded whole now.
    const TableSchema* t = find_cte_relation(name) ? nullptr : ctx.schema.get_table(name);
    if (t) {
      s.table = t;
      s.columns = t->columns();
    } else {
      auto m = service.load_relation(ctx, name, stmt.joins.empty());
      if (!m) return std::unexpected(std::move(m.error()));
      s.columns = std::move(m->columns);
      s.rows = std::move(m->rows);
    }
    out.push_back(std::move(s));
    return {};
  };
  auto add_derived = [&](const DerivedTable& d) -> SqlStatus {
    auto m = materialize_derived_table(ctx, d, derived_count++, service);
    if (!m) return std::unexpected(std::move(m.error()));
    JoinSource s;
    s.qualifier = ascii_lowercase(m->name);
    s.relation_name = m->name;
    s.columns = std::move(m->columns);
    s.rows = std::move(m->rows);
    out.push_back(std::move(s));
    return {};
  };
  SqlStatus st = stmt.from_subquery ? add_derived(*stmt.from_subquery) : add_table(stmt.from, stmt.from_alias);
  if (!st) return std::unexpected(st.error());
  for (const JoinClause& j : stmt.joins) {
    st = j.subquery ? add_derived(*j.subquery) : add_table(j.table.name, j.table.alias);
    if (!st) return std::unexpected(st.error());
  }
  return out;
}

std::vector<ColumnSpec> concat_join_columns(std::span<const JoinSource> sources, std::size_t n) {
  std::vector<ColumnSpec> out;
  std::size_t width = 0;
  for (std::size_t i = 0; i < n && i < sources.size(); ++i) width += sources[i].columns.size();
  out.reserve(width);
  for (std::size_t i = 0; i < n && i < sources.size(); ++i) append_table_scope(out, sources[i]);
  return out;
}

void append_table_scope(std::vector<ColumnSpec>& combined, const JoinSource& source) {
  combined.reserve(combined.size() + source.columns.size());
  for (const ColumnSpec& c : source.columns) {
    const std::size_t position = combined.size();
    name_join_source_column(combined.emplace_back(), c, source.qualifier, position);
  }
}

std::vector<ColumnSpec> project_column_specs(std::span<const ColumnSpec> columns,
                                             std::span<const std::size_t> positions) {
  std::vector<ColumnSpec> out;
  out.reserve(positions.size());
  for (std::size_t p : positions) {
    const std::size_t position = out.size();
    name_plain_column(out.emplace_back(), columns[p], position);
  }
  return out;
}

std::optional<JoinNeededColumns> join_needed_columns(const SelectStmt& stmt, std::span<const JoinSource> sources) {
  return join_needed_columns(stmt, sources, ColumnMap::build(concat_join_columns(sources, sources.size())));
}

std::optional<JoinNeededColumns> join_needed_columns(const SelectStmt& stmt, std::span<const JoinSource> sources,
                                                     const ColumnMap& map) {
  std::vector<std::size_t> output;
  for (const ProjectionItem& it : stmt.columns) {
    if (!std::holds_alternative<ProjectionItem::Expr>(it.node)) return std::nullopt;
  }
  auto collect = [&](const Expr* e) { return !e || collect_referenced_columns(*e, map, output); };
  for (const ProjectionItem& it : stmt.columns) {
    if (!collect(&std::get<ProjectionItem::Expr>(it.node).expr)) return std::nullopt;
  }
  if (!collect(stmt.where_clause.get())) return std::nullopt;
  for (const OrderByItem& o : stmt.order_by) {
    // Items naming an output column read what the select list reads.
    if (o.output_ordinal || o.output_name) continue;
    if (!collect(&o.expr)) return std::nullopt;
  }
  for (const Expr& g : stmt.group_by) {
    if (!collect(&g)) return std::nullopt;
  }
  if (!collect(stmt.having.get())) return std::nullopt;
  sort_unique(output);
  std::vector<std::size_t> read = output;
  for (const JoinClause& j : stmt.joins) {
    if (j.on_clause && !collect_referenced_columns(*j.on_clause, map, read)) return std::nullopt;
  }
  sort_unique(read);
  JoinNeededColumns n;
  n.output = std::move(output);
  n.per_table.resize(sources.size());
  std::size_t start = 0, src = 0;
  for (std::size_t p : read) {
    while (src < sources.size() && p >= start + sources[src].columns.size()) start += sources[src++].columns.size();
    if (src < sources.size()) n.per_table[src].push_back(p - start);
  }
  return n;
}

EquiJoinKeys extract_equi_join_keys(const Expr* on, std::span<const ColumnSpec> columns, std::size_t w) {
  if (!on) return {};
  return extract_equi_join_keys(on, columns, ColumnMap::build(columns), w);
}

EquiJoinKeys extract_equi_join_keys(const Expr* on, std::span<const ColumnSpec> columns, const ColumnMap& map,
                                    std::size_t w) {
  EquiJoinKeys keys;
  if (!on) return keys;
  const std::vector<const Expr*> terms = split_conjuncts(*on);
  for (const Expr* t : terms) {
    auto* b = t->get_if<Expr::BinaryOp>();
    if (!b || b->op != BinaryOpKind::Eq) continue;
    auto a = referenced_column(*b->left, map);
    auto c = referenced_column(*b->right, map);
    if (!a || !c) continue;
    if (*a < w && w <= *c) {
      keys.pairs.push_back({*a, *c - w, true});
      keys.collations.push_back(columns[*a].key_collation);
    } else if (*c < w && w <= *a) {
      keys.pairs.push_back({*c, *a - w, false});
      keys.collations.push_back(columns[*a].key_collation);
    }
  }
  keys.all_consumed = !keys.pairs.empty() && keys.pairs.size() == terms.size();
  return keys;
}

JoinProjection split_columns_by_join_side(std::span<const std::size_t> positions, std::size_t w) {
  JoinProjection p;
  for (std::size_t pos : positions) p.refs.push_back(pos < w ? JoinColumnRef{pos, false} : JoinColumnRef{pos - w, true});
  while (p.leading_left < p.refs.size() && !p.refs[p.leading_left].right) ++p.leading_left;
  bool ascending = true;
  for (std::size_t i = 1; i < p.leading_left; ++i) ascending = ascending && p.refs[i - 1].position < p.refs[i].position;
  bool rest_right = true;
  for (std::size_t i = p.leading_left; i < p.refs.size(); ++i) rest_right = rest_right && p.refs[i].right;
  p.compactable = ascending && rest_right;
  std::unordered_set<std::size_t> seen;
  for (std::size_t pos : positions) p.distinct = seen.insert(pos).second && p.distinct;
  return p;
}

namespace {

// Whether no join of the chain NULL-extends source i: clause c joins sources
// 0..c (left) with source c+1 (right).
bool never_null_extended(std::span<const JoinClause> joins, std::size_t i) {
  for (std::size_t c = 0; c < joins.size(); ++c) {
    const JoinKind k = joins[c].join_type;
    if (c + 1 == i && (k == JoinKind::Left || k == JoinKind::FullOuter)) return false;
    if (c >= i && (k == JoinKind::Right || k == JoinKind::FullOuter)) return false;
  }
  return true;
}

// The one source an AND term of the WHERE reads, when the term may run on
// that source's rows alone: every column it names resolves to exactly one
// combined column, all of one source, and it holds no subquery, bound slot,
// aggregate, window call or call whose value could change between runs.
std::optional<std::size_t> single_source_of(const Expr& term, const ColumnMap& combined,
                                            std::span<const std::size_t> starts) {
  if (expr_contains_subquery(term) || expr_contains_aggregate(term, true) || find_volatile_or_session_tz_call(term)) {
    return std::nullopt;
  }
  bool movable = true;
  std::vector<std::size_t> positions;
  expr_any(term, [&](const Expr& n) {
    if (!n.is<Expr::Column>() && !n.is<Expr::QualifiedColumn>()) {
      if (n.is<Expr::InputRef>() || n.is<Expr::InSet>() || n.is<Expr::WindowFunction>()) movable = false;
      return !movable;
    }
    // NEW, OLD and EXCLUDED name rows of the statement around this one: no
    // position is told for them.
    const std::optional<std::size_t> at = referenced_column(n, combined);
    if (!at) movable = false;
    if (at) positions.push_back(*at);
    return !movable;
  });
  if (!movable || positions.empty()) return std::nullopt;
  auto source_of = [&](std::size_t p) {
    return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), p) - starts.begin()) - 1;
  };
  const std::size_t s = source_of(positions[0]);
  for (std::size_t p : positions) {
    if (source_of(p) != s) return std::nullopt;
  }
  return s;
}

// Per source, the AND of the WHERE terms that filter it before the joins;
// null where none does.
std::vector<std::unique_ptr<Expr>> source_filters(const Expr& where, std::span<const JoinClause> joins,
                                                  std::span<const JoinSource> sources) {
  std::vector<std::unique_ptr<Expr>> out(sources.size());
  const ColumnMap combined = ColumnMap::build(concat_join_columns(sources, sources.size()));
  std::vector<std::size_t> starts;
  std::size_t start = 0;
  for (const JoinSource& s : sources) {
    starts.push_back(start);
    start += s.columns.size();
  }
  for (const Expr* term : split_conjuncts(where)) {
    const auto s = single_source_of(*term, combined, starts);
    if (!s || !never_null_extended(joins, *s)) continue;
    // Tables with VIRTUAL columns are filtered after the join only.
    if (sources[*s].table && sources[*s].table->has_virtual_columns()) continue;
    if (!out[*s]) {
      out[*s] = std::make_unique<Expr>(*term);
    } else {
      Expr::BinaryOp both;
      both.left = Box<Expr>(std::move(*out[*s]));
      both.op = BinaryOpKind::And;
      both.right = Box<Expr>(*term);
      out[*s] = std::make_unique<Expr>(std::move(both));
    }
  }
  return out;
}

// A stored table read through the planner's path for its filter: a key or
// index lookup when one serves it, else a scan testing each row.
// `in_key_order` tells whether the rows come in primary-key order.
// The decode plan of the columns a read needs; none when it needs them all.
std::optional<ScanFilter> needed_columns_decode(const TableSchema& table, const std::vector<std::size_t>* needed,
                                                const Expr& filter) {
  if (!needed || needed->empty() || needed->size() >= table.columns().size()) return std::nullopt;
  ScanFilter decode;
  decode.full = build_scan_decode_plan(table, *needed);
  decode.column_map = &table.column_map();
  decode.where = &filter;
  // The filter's columns are decoded first and the rest only for the rows it keeps.
  if (auto tested = referenced_table_columns(filter, table); tested && tested->size() < needed->size()) {
    std::vector<std::size_t> rest;
    for (std::size_t c : *needed) {
      if (std::find(tested->begin(), tested->end(), c) == tested->end()) rest.push_back(c);
    }
    if (rest.size() + tested->size() == needed->size()) {
      decode.split = SplitDecodePlan{build_scan_decode_plan(table, *tested), build_scan_decode_plan(table, rest)};
    }
  }
  return decode;
}

SqlResult<ScanResult> scan_planned(const ReadSource& read, const TableSchema& table, const ScanFilter* sf,
                                   const Expr& filter, std::span<const Value> params, AccessPath path) {
  return read.snapshot ? scan_table(*read.snapshot, table, &filter, std::nullopt, std::move(path), sf, params)
                       : scan_table_in_write_txn(*read.write_txn, table, &filter, std::nullopt, std::move(path), sf,
                                                 params, read.cancel);
}

SqlResult<RowTable> scan_filtered(const ReadSource& read, const TableSchema& table,
                                  const std::vector<std::size_t>* needed, const Expr& filter,
                                  std::span<const Value> params, bool& in_key_order) {
  AccessPath path = plan_access_path(table, &filter, false, params);
  in_key_order = path.yields_primary_key_order();
  const std::optional<ScanFilter> decode = needed_columns_decode(table, needed, filter);
  auto r = scan_planned(read, table, decode ? &*decode : nullptr, filter, params, std::move(path));
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->rows);
}

// Rows already materialised, kept where the filter holds.
SqlResult<RowTable> filter_rows(RowTable rows, std::span<const ColumnSpec> columns, const Expr& filter,
                                const RowEvalEnv& env) {
  const ColumnMap map = ColumnMap::build(columns);
  // Bound once for all the rows (an IN list of the WHERE becomes one probe).
  std::unique_ptr<Expr> inlined;
  const CompiledExpr program = compile_with_parameters(filter, map, env.params, inlined);
  RowTable out(rows.width());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if ((i & 255) == 0) {
      if (auto c = check_cancel_flag(env.cancel); !c) return std::unexpected(c.error());
    }
    auto v = eval_over_row(program, rows[i], map, env);
    if (!v) return std::unexpected(std::move(v.error()));
    if (value_is_true(*v)) out.append_row_moved(rows[i]);
  }
  return out;
}

// One source's rows, filtered by its share of the WHERE when it has one.
SqlResult<RowTable> read_filtered_source(const ReadSource& read, JoinSource& src,
                                         const std::vector<std::size_t>* needed, const Expr* filter,
                                         std::span<const Value> params, bool& in_key_order) {
  in_key_order = !src.rows || src.key_ordered;
  if (!filter || (src.rows && src.where_applied)) return read_source(read, src, needed);
  if (src.table && !src.rows) return scan_filtered(read, *src.table, needed, *filter, params, in_key_order);
  auto rows = read_source(read, src, needed);
  if (!rows) return rows;
  return filter_rows(std::move(*rows), src.columns, *filter, RowEvalEnv{params, read.cancel});
}

// The table's entry count; none when it cannot be read (the whole read
// then reports the error).
std::optional<std::uint64_t> table_row_count(const ReadSource& read, const TableSchema& table) {
  if (read.snapshot) {
    auto d = read.snapshot->open_table(table.name());
    return d ? std::optional<std::uint64_t>(d->entry_count) : std::nullopt;
  }
  auto n = read.write_txn->table_entry_count(table.name());
  return n ? std::optional<std::uint64_t>(*n) : std::nullopt;
}

// The key pair a probe can look up, with the distinct non-NULL left keys in
// ascending order: the right column holds INTEGER or TEXT, every left key
// has its type, and TEXT keys compare under the column's own collation (so
// the lookup finds exactly the rows the join's equality accepts). Distinct
// keys are counted under that collation, so no right row is found twice.
struct ProbeKeys {
  std::size_t pair = 0;
  std::vector<Value> values;
};

std::optional<ProbeKeys> distinct_probe_keys(const TableSchema& table, const RowTable& left, const EquiJoinKeys& keys,
                                             std::size_t limit) {
  for (std::size_t i = 0; i < keys.pairs.size() && i < keys.collations.size(); ++i) {
    const ColumnSpec& col = table.columns()[keys.pairs[i].right];
    const ValueKind kind = col.data_type.kind;
    if (kind != ValueKind::Integer && kind != ValueKind::Text) continue;
    if (kind == ValueKind::Text && keys.collations[i] != col.key_collation) continue;
    ProbeKeys out;
    out.pair = i;
    std::unordered_set<std::int64_t> ints;
    std::unordered_set<std::string> texts;
    bool usable = true;
    for (std::size_t l = 0; l < left.size() && usable; ++l) {
      const Value& v = left.row(l)[keys.pairs[i].left];
      if (v.is_null()) continue;
      if (!v.is(kind)) {
        usable = false;
      } else if (kind == ValueKind::Integer ? ints.insert(v.as_integer()).second
                                            : texts.insert(std::string(normalize_key_value(v, col.key_collation).as_text())).second) {
        out.values.push_back(v);
        usable = out.values.size() <= limit;
      }
    }
    if (!usable) continue;
    // Looked up in key order, neighbouring lookups share the index's pages.
    std::sort(out.values.begin(), out.values.end(), [kind](const Value& x, const Value& y) {
      return kind == ValueKind::Integer ? x.as_integer() < y.as_integer() : x.as_text() < y.as_text();
    });
    return out;
  }
  return std::nullopt;
}

}  // namespace

SqlResult<std::optional<RowTable>> probe_join_input(const ReadSource& read, const JoinSource& right,
                                                    const std::vector<std::size_t>* needed, const Expr* filter,
                                                    std::span<const Value> params, const RowTable& left,
                                                    JoinKind kind, const EquiJoinKeys& keys) {
  const std::optional<RowTable> none;
  if (right.rows || !right.table || right.table->has_virtual_columns()) return none;
  if (kind != JoinKind::Inner && kind != JoinKind::Left) return none;
  const TableSchema& table = *right.table;
  const std::optional<std::uint64_t> count = table_row_count(read, table);
  if (!count || *count < kProbeMinimumRows) return none;
  auto probe = distinct_probe_keys(table, left, keys, static_cast<std::size_t>(*count / kProbeRowsPerKey));
  if (!probe) return none;
  // column = key [AND the input's share of the WHERE]; the literal changes per key.
  Expr::BinaryOp eq;
  eq.left = Box<Expr>(Expr(Expr::Column{table.columns()[keys.pairs[probe->pair].right].name}));
  eq.op = BinaryOpKind::Eq;
  eq.right = Box<Expr>(Expr(Expr::Literal{Value()}));
  // The boxed literal stays in place while the term is moved around.
  Value& literal = eq.right->get_if<Expr::Literal>()->value;
  Expr term(std::move(eq));
  if (filter) {
    Expr::BinaryOp both;
    both.left = Box<Expr>(std::move(term));
    both.op = BinaryOpKind::And;
    both.right = Box<Expr>(*filter);
    term = Expr(std::move(both));
  }
  RowTable out(table.columns().size());
  const RowEvalEnv env{params, read.cancel};
  // The term object stays the same for every key: its decode plan is built once.
  const std::optional<ScanFilter> decode = needed_columns_decode(table, needed, term);
  for (std::size_t k = 0; k < probe->values.size(); ++k) {
    if (auto c = check_cancel_every_256(k, read.cancel); !c) return std::unexpected(c.error());
    literal = probe->values[k];
    AccessPath path = plan_access_path(table, &term, false, params);
    if (path.is<AccessPath::FullScan>() || path.is<AccessPath::InvertedScan>()) return none;
    auto found = scan_planned(read, table, decode ? &*decode : nullptr, term, params, std::move(path));
    if (!found) return std::unexpected(std::move(found.error()));
    RowTable rows = std::move(found->rows);
    if (!found->where_applied) {
      auto kept = filter_rows(std::move(rows), right.columns, term, env);
      if (!kept) return std::unexpected(std::move(kept.error()));
      rows = std::move(*kept);
    }
    for (std::size_t r = 0; r < rows.size(); ++r) out.append_row_moved(rows.row(r));
  }
  return std::optional<RowTable>(std::move(out));
}

namespace {

// The decode plan of a stored input's needed columns, with or without a filter.
std::optional<ScanFilter> input_decode(const TableSchema& table, const std::vector<std::size_t>* needed,
                                       const Expr* filter) {
  if (filter) return needed_columns_decode(table, needed, *filter);
  if (!needed || needed->empty() || needed->size() >= table.columns().size()) return std::nullopt;
  ScanFilter decode;
  decode.full = build_scan_decode_plan(table, *needed);
  decode.column_map = &table.column_map();
  return decode;
}

}  // namespace

bool right_input_streams(const ReadSource& read, const JoinSource& right, JoinKind kind, const EquiJoinKeys& keys,
                         std::size_t left_rows) {
  if (!read.snapshot || right.rows || !right.table || right.table->has_virtual_columns()) return false;
  if (keys.pairs.empty() || (kind != JoinKind::Inner && kind != JoinKind::Left)) return false;
  const std::optional<std::uint64_t> count = table_row_count(read, *right.table);
  return count && *count >= kStreamMinimumRows && *count > left_rows;
}

SqlResult<RowTable> join_streamed_right(const ReadSource& read, const JoinSource& right,
                                        const std::vector<std::size_t>* needed, const Expr* filter,
                                        std::span<const Value> params, RowTable left, const JoinStepInput& step) {
  const TableSchema& table = *right.table;
  const std::size_t lw = left.width(), n = left.size();
  // The left rows carry their position in one more column, so each chunk's
  // matches can be put back in left-major order once every chunk is joined.
  RowTable tagged(lw + 1);
  for (std::size_t i = 0; i < n; ++i) {
    std::span<Value> row = tagged.append_row();
    std::span<Value> from = left.row(i);
    for (std::size_t c = 0; c < lw; ++c) row[c] = std::move(from[c]);
    row[lw] = Value::integer(static_cast<std::int64_t>(i));
  }
  left.clear();
  std::vector<ColumnSpec> combined(step.combined.begin(), step.combined.begin() + static_cast<std::ptrdiff_t>(lw));
  ColumnSpec position;
  position.name = "\x01";  // no SQL name reaches it
  position.data_type.kind = ValueKind::Integer;
  combined.push_back(std::move(position));
  combined.insert(combined.end(), step.combined.begin() + static_cast<std::ptrdiff_t>(lw), step.combined.end());
  const EquiJoinKeys keys = extract_equi_join_keys(step.clause->on_clause.get(), combined, lw + 1);
  // Chunks join as INNER; a LEFT step's unmatched rows are padded below.
  JoinClause inner;
  inner.join_type = JoinKind::Inner;
  if (step.clause->on_clause) inner.on_clause = Box<Expr>(*step.clause->on_clause);
  JoinStepInput in = step;
  in.clause = &inner;
  in.combined = combined;
  in.projection = nullptr;
  in.keys = &keys;
  const std::size_t rw = table.columns().size();
  RowTable matched(lw + 1 + rw);
  WorkMemoryLease memory;
  RowChunkSink sink;
  // A chunk at least as large as the left side keeps the per-chunk work
  // (copying and probing the left rows) below the reading.
  sink.chunk_rows = std::max<std::size_t>(kStreamChunkRows, n);
  sink.consume = [&](RowTable& chunk) -> SqlStatus {
    auto joined = execute_join(RowTable(tagged), chunk, in);
    if (!joined) return std::unexpected(std::move(joined.error()));
    if (auto s = memory.charge_rows(*joined); !s) return s;
    matched.append_rows_from(std::move(*joined));
    return {};
  };
  AccessPath path = filter ? plan_access_path(table, filter, false, params) : AccessPath{AccessPath::FullScan{}};
  const std::optional<ScanFilter> decode = input_decode(table, needed, filter);
  if (auto s = scan_table_chunked(*read.snapshot, table, filter, std::move(path), decode ? &*decode : nullptr, params,
                                  sink);
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  // Matches by left position, stable: chunks came in table order.
  std::vector<std::size_t> starts(n + 1, 0);
  for (std::size_t r = 0; r < matched.size(); ++r) ++starts[matched.row(r)[lw].as_integer() + 1];
  for (std::size_t i = 0; i < n; ++i) starts[i + 1] += starts[i];
  std::vector<std::size_t> order(matched.size());
  {
    std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
    for (std::size_t r = 0; r < matched.size(); ++r) order[next[matched.row(r)[lw].as_integer()]++] = r;
  }
  const JoinProjection* proj = step.keys->all_consumed ? step.projection : nullptr;
  const bool pad = step.clause->join_type == JoinKind::Left;
  RowTable out(proj ? proj->refs.size() : lw + rw);
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = check_cancel_every_256(i, read.cancel); !c) return std::unexpected(c.error());
    const std::span<Value> own = tagged.row(i).first(lw);
    if (starts[i] == starts[i + 1]) {
      if (pad) fill_join_row<Value>(out.append_row(), proj, own, std::nullopt, true);
      continue;
    }
    for (std::size_t k = starts[i]; k < starts[i + 1]; ++k) {
      std::span<Value> row = matched.row(order[k]);
      fill_join_row(out.append_row(), proj, row.first(lw), std::optional(row.subspan(lw + 1)), true);
    }
  }
  return out;
}

namespace {

// The driving table's key restricted to the keys the right input's rows
// hold, as `key IN (set)`: for an INNER first step whose right input, a
// stored table smaller than the driving one, is narrowed by its share of the
// WHERE to few distinct keys, so that the driving read keeps (and a key or
// index path reads) only rows that can join. The right input's rows are
// handed back for the step. Only INTEGER keys on both sides qualify: the
// set then accepts exactly the rows the join's equality accepts.
struct DrivingKeyFilter {
  std::unique_ptr<Expr> filter;
  std::optional<RowTable> right_rows;
};

inline constexpr std::size_t kDrivingKeyLimit = 4096;

SqlResult<DrivingKeyFilter> driving_key_filter(const ReadSource& read, std::span<const JoinClause> joins,
                                               std::span<JoinSource> sources, const Expr* right_filter,
                                               const std::vector<std::size_t>* right_needed,
                                               std::span<const Value> params) {
  DrivingKeyFilter out;
  if (joins.empty() || joins[0].join_type != JoinKind::Inner || !right_filter || sources.size() < 2) return out;
  const JoinSource& left = sources[0];
  JoinSource& right = sources[1];
  if (!left.table || left.rows || !right.table || right.rows) return out;
  if (left.table->has_virtual_columns() || right.table->has_virtual_columns()) return out;
  const std::vector<ColumnSpec> combined = concat_join_columns(sources, 2);
  const EquiJoinKeys keys = extract_equi_join_keys(joins[0].on_clause.get(), combined, left.columns.size());
  std::optional<std::size_t> pair;
  for (std::size_t i = 0; i < keys.pairs.size() && !pair; ++i) {
    if (left.table->columns()[keys.pairs[i].left].data_type.kind == ValueKind::Integer &&
        right.table->columns()[keys.pairs[i].right].data_type.kind == ValueKind::Integer) {
      pair = i;
    }
  }
  if (!pair) return out;
  const auto left_count = table_row_count(read, *left.table);
  const auto right_count = table_row_count(read, *right.table);
  if (!left_count || !right_count || *right_count * 16 > *left_count) return out;
  bool unused_order = true;
  auto rows = read_filtered_source(read, right, right_needed, right_filter, params, unused_order);
  if (!rows) return std::unexpected(std::move(rows.error()));
  const std::size_t column = keys.pairs[*pair].right;
  const std::size_t limit = std::min<std::uint64_t>(kDrivingKeyLimit, *left_count / kProbeRowsPerKey);
  Expr::InSet in;
  in.expr = Box<Expr>(Expr(Expr::Column{left.table->columns()[keys.pairs[*pair].left].name}));
  bool usable = true;
  std::size_t distinct = 0;
  for (std::size_t i = 0; i < rows->size() && usable; ++i) {
    const Value& v = rows->row(i)[column];
    if (v.is_null()) continue;
    if (!v.is(ValueKind::Integer)) {
      usable = false;
    } else if (in.values.insert(v)) {
      in.families.bits |= ConversionFamilies::of(v.kind()).bits;
      usable = ++distinct <= limit;
    }
  }
  out.right_rows = std::move(*rows);
  if (!usable) return out;
  out.filter = std::make_unique<Expr>(std::move(in));
  return out;
}

// `a AND b` of two optional terms.
std::unique_ptr<Expr> and_terms(std::unique_ptr<Expr> a, std::unique_ptr<Expr> b) {
  if (!a) return b;
  if (!b) return a;
  Expr::BinaryOp both;
  both.left = Box<Expr>(std::move(*a));
  both.op = BinaryOpKind::And;
  both.right = Box<Expr>(std::move(*b));
  return std::make_unique<Expr>(std::move(both));
}

}  // namespace

// A large stored driving table (kStreamMinimumRows rows or more) read
// through a snapshot is joined a chunk at a time when every step keeps the
// driving rows' order (INNER, LEFT, CROSS) on equality keys and every joined
// input is small beside it (at most an eighth of its rows): those inputs are
// read whole first, as the step would read them for the whole table (a key
// probe would save little on them), and each chunk runs every step. The
// outputs, appended chunk after chunk, are the rows of the whole join.
inline constexpr std::uint64_t kChunkedInputShare = 8;

bool driving_takes_chunks(const ReadSource& read, std::span<const JoinClause> joins,
                          std::span<const JoinSource> sources) {
  const JoinSource& driving = sources[0];
  if (joins.empty() || !read.snapshot || driving.rows || !driving.table || driving.table->has_virtual_columns()) {
    return false;
  }
  const std::optional<std::uint64_t> count = table_row_count(read, *driving.table);
  if (!count || *count < kStreamMinimumRows) return false;
  std::vector<ColumnSpec> combined = concat_join_columns(sources, 1);
  for (std::size_t i = 0; i < joins.size(); ++i) {
    const JoinKind kind = joins[i].join_type;
    if (kind != JoinKind::Inner && kind != JoinKind::Left && kind != JoinKind::Cross) return false;
    const std::size_t lw = combined.size();
    append_table_scope(combined, sources[i + 1]);
    if (extract_equi_join_keys(joins[i].on_clause.get(), combined, lw).pairs.empty()) return false;
    const JoinSource& right = sources[i + 1];
    std::optional<std::uint64_t> rows;
    if (right.rows) {
      rows = right.rows->size();
    } else if (right.table) {
      rows = table_row_count(read, *right.table);
    }
    if (!rows || *rows * kChunkedInputShare > *count) return false;
  }
  return true;
}

SqlResult<RowTable> join_driving_chunks(const ReadSource& read, const TableSchema& driving,
                                        const std::vector<std::size_t>* columns, const Expr* filter,
                                        std::span<const Value> params, std::size_t largest_input,
                                        const JoinChunkSteps& join_chunk, const JoinedRowsSink* output) {
  AccessPath path = filter ? plan_access_path(driving, filter, false, params) : AccessPath{AccessPath::FullScan{}};
  const bool in_key_order = path.yields_primary_key_order();
  const std::optional<ScanFilter> decode = input_decode(driving, columns, filter);
  std::optional<RowTable> out;
  bool handed = false;
  // The output so far stays charged until the join is done, as a step's output is.
  WorkMemoryLease memory;
  auto join_rows = [&](RowTable rows) -> SqlStatus {
    auto joined = join_chunk(std::move(rows), in_key_order);
    if (!joined) return std::unexpected(std::move(joined.error()));
    handed = true;
    if (output) return (*output)(*joined);
    if (auto s = memory.charge_rows(*joined); !s) return s;
    if (out) {
      out->append_rows_from(std::move(*joined));
    } else {
      out = std::move(*joined);
    }
    return {};
  };
  RowChunkSink sink;
  // Chunks as large as the largest input keep each step's work on its
  // input (a map or hash table built per chunk) below the reading.
  sink.chunk_rows = std::max(kStreamChunkRows, largest_input);
  sink.consume = [&](RowTable& chunk) { return join_rows(std::exchange(chunk, RowTable(chunk.width()))); };
  if (auto s = scan_table_chunked(*read.snapshot, driving, filter, std::move(path), decode ? &*decode : nullptr,
                                  params, sink);
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  // No driving row: the steps over no rows give the output's shape.
  if (!handed) {
    if (auto s = join_rows(RowTable(driving.columns().size())); !s) return std::unexpected(std::move(s.error()));
  }
  return out ? std::move(*out) : RowTable();
}

namespace {

SqlResult<JoinResult> join_driving_in_chunks(const ReadSource& read, std::span<const JoinClause> joins,
                                             std::span<JoinSource> sources,
                                             const std::optional<JoinNeededColumns>& needed,
                                             std::span<const std::unique_ptr<Expr>> filters,
                                             std::span<const Value> params, std::optional<RowTable> first_right,
                                             const JoinOutputSink* output) {
  auto per_table = [&](std::size_t i) -> const std::vector<std::size_t>* {
    return needed && i < needed->per_table.size() ? &needed->per_table[i] : nullptr;
  };
  struct Step {
    std::vector<ColumnSpec> combined;
    EquiJoinKeys keys;
    std::optional<JoinProjection> proj;
    RowTable right;
  };
  std::vector<Step> steps(joins.size());
  std::vector<ColumnSpec> combined = concat_join_columns(sources, 1);
  std::size_t largest = 0;
  for (std::size_t i = 0; i < joins.size(); ++i) {
    Step& st = steps[i];
    const std::size_t lw = combined.size();
    append_table_scope(combined, sources[i + 1]);
    st.combined = combined;
    st.keys = extract_equi_join_keys(joins[i].on_clause.get(), combined, lw);
    if (i + 1 == joins.size() && needed) st.proj = split_columns_by_join_side(needed->output, lw);
    if (i == 0 && first_right) {
      st.right = std::move(*first_right);
    } else {
      bool unused_order = true;
      auto r = read_filtered_source(read, sources[i + 1], per_table(i + 1), filters[i + 1].get(), params, unused_order);
      if (!r) return std::unexpected(std::move(r.error()));
      st.right = std::move(*r);
    }
    largest = std::max(largest, st.right.size());
  }
  const TableSchema& table = *sources[0].table;
  const std::optional<std::size_t> pk =
      table.primary_key().size() == 1 ? std::optional<std::size_t>(table.primary_key()[0]) : std::nullopt;
  auto join_chunk = [&](RowTable rows, bool in_key_order) -> SqlResult<RowTable> {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      JoinStepInput in;
      in.clause = &joins[i];
      in.combined = steps[i].combined;
      in.left_ordered_key = i == 0 && in_key_order ? pk : std::nullopt;
      in.projection = steps[i].proj ? &*steps[i].proj : nullptr;
      in.keys = &steps[i].keys;
      in.cancel = read.cancel;
      in.left_is_step_output = i > 0;
      auto joined = execute_join(std::move(rows), steps[i].right, in);
      if (!joined) return std::unexpected(std::move(joined.error()));
      rows = std::move(*joined);
    }
    return rows;
  };
  auto columns_of = [&](std::size_t width) {
    return needed && width == needed->output.size() ? project_column_specs(combined, needed->output) : combined;
  };
  std::optional<std::vector<ColumnSpec>> out_columns;
  const JoinedRowsSink handed_on = [&](RowTable& rows) -> SqlStatus {
    if (!out_columns) out_columns = columns_of(rows.width());
    return (*output)(*out_columns, rows);
  };
  auto rows = join_driving_chunks(read, table, per_table(0), filters[0].get(), params, largest, join_chunk,
                                  output ? &handed_on : nullptr);
  if (!rows) return std::unexpected(std::move(rows.error()));
  JoinResult result;
  if (output) {
    result.columns = std::move(*out_columns);
    result.streamed = true;
    return result;
  }
  result.columns = columns_of(rows->width());
  result.rows = std::move(*rows);
  return result;
}

}  // namespace

SqlResult<std::unique_ptr<Expr>> driving_filter(const ReadSource& read, std::span<const JoinClause> joins,
                                                std::span<JoinSource> sources,
                                                const std::optional<JoinNeededColumns>& needed,
                                                const JoinWhere& where) {
  std::unique_ptr<Expr> filter;
  if (where.where) {
    auto filters = source_filters(*where.where, joins, sources);
    filter = std::move(filters[0]);
    if (filters.size() > 1) {
      const std::vector<std::size_t>* right_cols =
          needed && needed->per_table.size() > 1 ? &needed->per_table[1] : nullptr;
      auto keyed = driving_key_filter(read, joins, sources, filters[1].get(), right_cols, where.params);
      if (!keyed) return std::unexpected(std::move(keyed.error()));
      filter = and_terms(std::move(filter), std::move(keyed->filter));
    }
  }
  return filter;
}

SqlResult<RowTable> read_driving_rows(const ReadSource& read, std::span<const JoinClause> joins,
                                      std::span<JoinSource> sources, const std::optional<JoinNeededColumns>& needed,
                                      const JoinWhere& where, bool& in_key_order) {
  auto filter = driving_filter(read, joins, sources, needed, where);
  if (!filter) return std::unexpected(std::move(filter.error()));
  const std::vector<std::size_t>* cols = needed && !needed->per_table.empty() ? &needed->per_table[0] : nullptr;
  return read_filtered_source(read, sources[0], cols, filter->get(), where.params, in_key_order);
}

SqlResult<JoinResult> run_join_select(const ReadSource& read, std::span<const JoinClause> joins,
                                      std::span<JoinSource> sources, std::optional<JoinNeededColumns> needed,
                                      const InputSlotSource* on_slots, const JoinWhere* where,
                                      const JoinOutputSink* output) {
  auto per_table = [&](std::size_t i) -> const std::vector<std::size_t>* {
    return needed && i < needed->per_table.size() ? &needed->per_table[i] : nullptr;
  };
  std::vector<std::unique_ptr<Expr>> filters(sources.size());
  if (where && where->where) filters = source_filters(*where->where, joins, sources);
  const std::span<const Value> params = where ? where->params : std::span<const Value>{};
  auto keyed = driving_key_filter(read, joins, sources, filters.size() > 1 ? filters[1].get() : nullptr,
                                  per_table(1), params);
  if (!keyed) return std::unexpected(std::move(keyed.error()));
  filters[0] = and_terms(std::move(filters[0]), std::move(keyed->filter));
  if (on_slots == nullptr && driving_takes_chunks(read, joins, sources)) {
    std::optional<RowTable> first_right;
    if (keyed->right_rows) first_right = std::move(*keyed->right_rows);
    return join_driving_in_chunks(read, joins, sources, needed, filters, params, std::move(first_right), output);
  }
  bool in_key_order = true;
  auto left = read_filtered_source(read, sources[0], per_table(0), filters[0].get(), params, in_key_order);
  if (!left) return std::unexpected(left.error());
  RowTable rows = std::move(*left);
  std::optional<std::size_t> pk_hint;
  if (sources[0].table && sources[0].table->primary_key().size() == 1 && in_key_order) {
    pk_hint = sources[0].table->primary_key()[0];
  }
  std::vector<ColumnSpec> combined = concat_join_columns(sources, 1);
  for (std::size_t i = 0; i < joins.size(); ++i) {
    append_table_scope(combined, sources[i + 1]);
    const std::size_t lw = rows.width();
    const EquiJoinKeys keys = extract_equi_join_keys(joins[i].on_clause.get(), combined, lw);
    std::optional<JoinProjection> proj;
    if (i + 1 == joins.size() && needed) proj = split_columns_by_join_side(needed->output, lw);
    JoinStepInput in;
    in.clause = &joins[i];
    in.combined = combined;
    in.left_ordered_key = i == 0 ? pk_hint : std::nullopt;
    in.projection = proj ? &*proj : nullptr;
    in.keys = &keys;
    in.cancel = read.cancel;
    in.slots = on_slots;
    in.left_is_step_output = i > 0;
    const bool keyed_rows = i == 0 && keyed->right_rows;
    std::optional<RowTable> probed;
    if (!keyed_rows && !keys.pairs.empty()) {
      auto r = probe_join_input(read, sources[i + 1], per_table(i + 1), filters[i + 1].get(), params, rows,
                                joins[i].join_type, keys);
      if (!r) return std::unexpected(r.error());
      probed = std::move(*r);
    }
    if (!keyed_rows && !probed && on_slots == nullptr &&
        right_input_streams(read, sources[i + 1], joins[i].join_type, keys, rows.size())) {
      // The large right table is read a chunk at a time, never whole.
      auto joined = join_streamed_right(read, sources[i + 1], per_table(i + 1), filters[i + 1].get(), params,
                                        std::move(rows), in);
      if (!joined) return std::unexpected(joined.error());
      rows = std::move(*joined);
      continue;
    }
    bool unused_order = true;
    SqlResult<RowTable> right = keyed_rows ? SqlResult<RowTable>(std::move(*keyed->right_rows))
                                : probed   ? SqlResult<RowTable>(std::move(*probed))
                                           : read_filtered_source(read, sources[i + 1], per_table(i + 1),
                                                                  filters[i + 1].get(), params, unused_order);
    if (!right) return std::unexpected(right.error());
    auto joined = execute_join(std::move(rows), *right, in);
    if (!joined) return std::unexpected(joined.error());
    rows = std::move(*joined);
  }
  JoinResult out;
  if (needed && !joins.empty() && rows.width() == needed->output.size()) {
    out.columns = project_column_specs(combined, needed->output);
  } else {
    out.columns = std::move(combined);
  }
  out.rows = std::move(rows);
  return out;
}

}  // namespace quorvel::sql
