/*
 * Decides, before rows are read, how a simple one-table SELECT will find and decode them.
 * build_prepared_scan_plan screens the statement, turns the SELECT list into a decode plan and
 * output names, adds the plans for default columns, then picks a key lookup when WHERE fixes the
 * whole primary key and a filtered scan otherwise. Columns travel between the steps as table
 * positions. From the plan builder an empty result means this form does not fit, not that the
 * statement is wrong. The covering-index functions test whether an index can supply a given decode
 * list.
 */
#include "sql/exec/scan/prepared_scan.h"

#include <algorithm>

#include "sql/exec/plan/planner.h"
#include "sql/exec/scan/pipeline_walk.h"
#include "sql/exec/select/from_source.h"
#include "sql/values/key_encoding.h"

namespace quorvel::sql {

namespace {

void sort_unique_columns(std::vector<std::size_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

std::vector<std::size_t> every_column(const TableSchema& t) {
  std::vector<std::size_t> v(t.columns().size());
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = i;
  return v;
}

std::vector<std::size_t> expr_columns(const Expr& e, const TableSchema& t) {
  return referenced_table_columns(e, t).value_or(std::vector<std::size_t>());
}

bool is_virtual(const ColumnSpec& c) noexcept { return c.generated_kind == GeneratedKind::Virtual; }

// A context over `needed` unless it is every column of a table without VIRTUAL columns.
std::optional<DecodePlan> context_unless_full(const TableSchema& t, const std::vector<std::size_t>& needed) {
  // Comparing sizes is enough because both callers pass sorted, unique positions; a list with
  // duplicates could reach the full count while missing a column. VIRTUAL columns force a context
  // even when every column is needed.
  if (needed.size() == t.columns().size() && !t.has_virtual_columns()) return std::nullopt;
  return build_scan_decode_plan(t, needed);
}

// The stored payload width of a fixed-width type tag (0 for variable width).
std::uint32_t fixed_payload_width(std::uint8_t tag) noexcept {
  switch (static_cast<KeyTag>(tag)) {
    case KeyTag::Boolean: return 1;
    case KeyTag::Date: return 4;
    case KeyTag::Interval: return 16;
    case KeyTag::Integer:
    case KeyTag::Real:
    case KeyTag::Time:
    case KeyTag::Timestamp: return 8;
    default: return 0;
  }
}

// Works out where each extracted column sits when every earlier column is present at its fixed
// width. An earlier column takes its payload plus one byte, so behind an INTEGER and a BOOLEAN the
// offsets run 0, 9, 11. `extraction` must be sorted by physical position, since its last entry
// sets how far the walk goes.
std::optional<FixedOffsetRecipe> build_recipe(const TableSchema& t,
                                              const std::vector<std::pair<std::uint16_t, std::size_t>>& extraction) {
  if (extraction.empty()) return std::nullopt;
  const std::uint16_t high = extraction.back().first;
  const auto& layout = t.physical_to_column();
  if (high >= layout.size()) return std::nullopt;
  std::vector<std::uint32_t> offsets(static_cast<std::size_t>(high) + 1);
  std::uint32_t running = 0;
  for (std::uint16_t p = 0; p <= high; ++p) {
    offsets[p] = running;
    // Leaving before the width check lets the last extracted column be of variable width, as
    // nothing after it needs an offset; it is then recorded with width 0 and `fixed` false.
    if (p == high) break;
    if (!layout[p]) return std::nullopt;
    const std::uint8_t tag = static_cast<std::uint8_t>(key_tag_of(t.columns()[*layout[p]].data_type.kind));
    const std::uint32_t w = fixed_payload_width(tag);
    if (w == 0) return std::nullopt;
    running += w + 1;
  }
  FixedOffsetRecipe r;
  const std::size_t positions = t.physical_count();
  r.expected_header = static_cast<std::uint16_t>(positions | 0x8000);
  r.null_mask.assign((positions + 7) / 8, 0);
  // Every position up to the highest is covered, extracted or not, because a missing payload ahead
  // would shift the later offsets. With 10 positions and a highest of 2 the mask is 0x07, 0x00 and
  // the data starts at byte 4.
  for (std::size_t p = 0; p <= high; ++p) r.null_mask[p / 8] |= static_cast<std::uint8_t>(1u << (p % 8));
  r.data_offset = static_cast<std::uint32_t>(2 + r.null_mask.size());
  for (const auto& [phys, output] : extraction) {
    if (!layout[phys]) return std::nullopt;
    FixedOffsetColumn c;
    c.tag = static_cast<std::uint8_t>(key_tag_of(t.columns()[*layout[phys]].data_type.kind));
    c.width = fixed_payload_width(c.tag);
    c.fixed = c.width != 0;
    c.offset = offsets[phys];
    c.output = static_cast<std::uint32_t>(output);
    r.columns.push_back(c);
  }
  return r;
}

bool where_walk_inverted(const Expr& e) {
  if (auto* b = e.get_if<Expr::BinaryOp>()) {
    if (b->op == BinaryOpKind::JsonContains || b->op == BinaryOpKind::JsonPathMatch) return true;
    return where_walk_inverted(*b->left) || where_walk_inverted(*b->right);
  }
  if (auto* u = e.get_if<Expr::UnaryOp>()) return where_walk_inverted(*u->expr);
  if (auto* n = e.get_if<Expr::IsNull>()) return where_walk_inverted(*n->expr);
  if (auto* n = e.get_if<Expr::IsNotNull>()) return where_walk_inverted(*n->expr);
  if (auto* bt = e.get_if<Expr::Between>()) {
    return where_walk_inverted(*bt->expr) || where_walk_inverted(*bt->low) || where_walk_inverted(*bt->high);
  }
  if (auto* d = e.get_if<Expr::IsDistinctFrom>()) return where_walk_inverted(*d->left) || where_walk_inverted(*d->right);
  return false;
}

bool has_default_or_virtual(const TableSchema& t) {
  if (t.has_virtual_columns()) return true;
  return std::any_of(t.columns().begin(), t.columns().end(), [](const ColumnSpec& c) { return c.default_expr != nullptr; });
}

}  // namespace

bool where_uses_inverted_operator(const Expr& e) { return where_walk_inverted(e); }

// Works as an accept list: literals and columns pass, the composite kinds listed depend on their
// operands, and the rest, such as parameters, casts and function calls, fall to the last branch. A
// new node kind is refused until it is added here.
bool is_simple_projection_expr(const Expr& e) {
  return std::visit(
      [](const auto& n) -> bool {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Expr::Literal> || std::is_same_v<T, Expr::Column> ||
                      std::is_same_v<T, Expr::QualifiedColumn>) {
          return true;
        } else if constexpr (std::is_same_v<T, Expr::BinaryOp>) {
          switch (n.op) {
            case BinaryOpKind::JsonPathExists:
            case BinaryOpKind::JsonPathMatch:
            case BinaryOpKind::JsonPathExistsTz:
            case BinaryOpKind::JsonPathMatchTz: return false;
            default: return is_simple_projection_expr(*n.left) && is_simple_projection_expr(*n.right);
          }
        } else if constexpr (std::is_same_v<T, Expr::UnaryOp> || std::is_same_v<T, Expr::IsNull> ||
                             std::is_same_v<T, Expr::IsNotNull>) {
          return is_simple_projection_expr(*n.expr);
        } else if constexpr (std::is_same_v<T, Expr::Between>) {
          return is_simple_projection_expr(*n.expr) && is_simple_projection_expr(*n.low) &&
                 is_simple_projection_expr(*n.high);
        } else if constexpr (std::is_same_v<T, Expr::IsDistinctFrom>) {
          return is_simple_projection_expr(*n.left) && is_simple_projection_expr(*n.right);
        } else if constexpr (std::is_same_v<T, Expr::InList>) {
          return is_simple_projection_expr(*n.expr) &&
                 std::all_of(n.list.begin(), n.list.end(), [](const Expr& x) { return is_simple_projection_expr(x); });
        } else if constexpr (std::is_same_v<T, Expr::Case>) {
          if (n.operand && !is_simple_projection_expr(*n.operand)) return false;
          for (const auto& [w, t] : n.conditions) {
            if (!is_simple_projection_expr(w) || !is_simple_projection_expr(t)) return false;
          }
          return !n.else_result || is_simple_projection_expr(*n.else_result);
        } else if constexpr (std::is_same_v<T, Expr::Coalesce>) {
          return std::all_of(n.args.begin(), n.args.end(), [](const Expr& x) { return is_simple_projection_expr(x); });
        } else {
          return false;
        }
      },
      e.node);
}

// `*` expands to one name per column, so names line up with the decoded values. Other item kinds
// add no name, but build_filter_decode_plan has already refused them when build_prepared_scan_plan
// gets here.
std::vector<std::string> build_projection_plan(std::span<const ProjectionItem> items,
                                               std::span<const ColumnSpec> columns) {
  std::vector<std::string> out;
  for (const ProjectionItem& it : items) {
    if (std::holds_alternative<ProjectionItem::AllColumns>(it.node)) {
      for (const ColumnSpec& c : columns) out.push_back(c.shown_name());
    } else if (auto* e = std::get_if<ProjectionItem::Expr>(&it.node)) {
      out.push_back(e->alias ? *e->alias : e->expr.to_sql());
    }
  }
  return out;
}

// Chooses among three shapes: all columns in table order become FullRow, other lists of plain
// columns become Columns, and a list with a computed item becomes Expressions. The first loop
// stops at the first item that is not a plain column, and its partial `outputs` are then ignored.
// `SELECT *, a + 1` fits none of them, as the second loop needs an expression for each item.
std::optional<FilterDecodePlan> build_filter_decode_plan(std::span<const ProjectionItem> items,
                                                         const TableSchema& t) {
  const auto& cols = t.columns();
  std::vector<std::size_t> outputs;
  bool only_columns = true;
  for (const ProjectionItem& it : items) {
    if (std::holds_alternative<ProjectionItem::AllColumns>(it.node)) {
      for (std::size_t i = 0; i < cols.size(); ++i) outputs.push_back(i);
      continue;
    }
    auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
    std::optional<std::size_t> col;
    if (e) col = table_column_of(t, e->expr);
    if (!col) {
      only_columns = false;
      break;
    }
    outputs.push_back(*col);
  }

  if (!only_columns) {
    FilterDecodePlan::Expressions x;
    std::vector<std::size_t> needed;
    for (const ProjectionItem& it : items) {
      auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
      if (!e || !is_simple_projection_expr(e->expr)) return std::nullopt;
      x.exprs.push_back(e->expr);
      auto refs = expr_columns(e->expr, t);
      needed.insert(needed.end(), refs.begin(), refs.end());
    }
    sort_unique_columns(needed);
    x.context = context_unless_full(t, needed);
    // Borrowed, not copied: the map must outlive the plan.
    x.columns = &t.column_map();
    return FilterDecodePlan{std::move(x)};
  }

  // Order counts as well as membership: for a table of a, b both `*` and `a, b` match, while `b,
  // a` does not.
  if (outputs == every_column(t)) {
    FilterDecodePlan::FullRow f;
    if (t.has_virtual_columns()) f.context = build_scan_decode_plan(t, outputs);
    const auto& pk = t.primary_key();
    const auto& layout = t.physical_to_column();
    f.straight = pk.size() == 1 && pk[0] == 0 && !t.has_virtual_columns() &&
                 std::all_of(layout.begin(), layout.end(), [](const auto& c) { return c.has_value(); });
    return FilterDecodePlan{std::move(f)};
  }

  FilterDecodePlan::Columns c;
  c.outputs = outputs;
  std::vector<std::size_t> projected = outputs;
  sort_unique_columns(projected);
  // `SELECT a, a` leaves one position for two outputs, so it stays General.
  c.distinct_outputs = projected.size() == outputs.size();
  const auto& pk = t.primary_key();
  c.kind = FilterDecodePlan::ColumnsKind::General;
  if (c.distinct_outputs && pk.size() == 1) {
    const std::size_t key = pk[0];
    bool general = false;
    std::optional<std::size_t> key_output;
    std::vector<std::pair<std::uint16_t, std::size_t>> extraction;
    for (std::size_t o = 0; o < outputs.size() && !general; ++o) {
      const std::size_t col = outputs[o];
      if (is_virtual(cols[col])) {
        general = true;
      } else if (col == key) {
        // The key is tested before the default and the physical position, so those two do not
        // matter for it; it goes to `key_output` and not into `extraction`.
        key_output = o;
      } else if (cols[col].default_expr != nullptr || t.physical_of(col) == kNoPhysicalColumn) {
        general = true;
      } else {
        extraction.emplace_back(t.physical_of(col), o);
      }
    }
    if (!general) {
      // Sorting the pairs of physical position and output slot puts them in stored order, with the
      // highest position last as build_recipe expects.
      std::sort(extraction.begin(), extraction.end());
      c.kind = key_output ? FilterDecodePlan::ColumnsKind::WithKey : FilterDecodePlan::ColumnsKind::StoredOnly;
      c.integer_key = cols[key].data_type.kind == ValueKind::Integer;
      if (key_output && *key_output == 0) {
        c.key_first = true;
        // Holds when the key is output 0 and the stored columns follow in physical order. With a
        // at position 0 and b at 1, `key, a, b` gives pairs (0,1), (1,2) and passes; `key, b, a`
        // gives (0,2), (1,1) and does not.
        for (std::size_t i = 0; i < extraction.size(); ++i) c.key_first = c.key_first && extraction[i].second == i + 1;
      }
      c.recipe = build_recipe(t, extraction);
      c.extraction = std::move(extraction);
    }
  }
  c.context = context_unless_full(t, projected);
  return FilterDecodePlan{std::move(c)};
}

// Binds the primary key when WHERE is nothing but ANDed equalities that fix each key column once
// to a literal or parameter. Bindings come out in key order, not WHERE order: for key (a, b), `b =
// ? AND a = 5` gives 5, then the parameter. An extra condition or a key column left out means no
// binding.
std::optional<std::vector<KeyBinding>> bind_primary_key_point(const Expr& where, const TableSchema& t) {
  const auto& pk = t.primary_key();
  const auto& cols = t.columns();
  if (pk.empty()) return std::nullopt;
  for (std::uint16_t c : pk) {
    if (c >= cols.size()) return std::nullopt;
    const ColumnSpec& col = cols[c];
    // Under another collation distinct texts can compare equal, as 'abc' and 'ABC' do under
    // NOCASE, so one bound value need not stand for one key.
    if (col.data_type.kind == ValueKind::Text && col.key_collation != Collation::Binary) return std::nullopt;
    if (col.data_type.kind == ValueKind::Interval && col.key_collation == Collation::IntervalLength) return std::nullopt;
  }
  std::vector<std::optional<KeyBinding>> slots(pk.size());
  // Left operand of an AND first, then the right.
  std::vector<const Expr*> stack{&where};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    auto* b = e->get_if<Expr::BinaryOp>();
    if (!b) return std::nullopt;
    if (b->op == BinaryOpKind::And) {
      stack.push_back(b->right.get());
      stack.push_back(b->left.get());
      continue;
    }
    if (b->op != BinaryOpKind::Eq) return std::nullopt;
    // Three outcomes: true binds a slot, false rejects the whole WHERE, and nothing means this way
    // round does not fit, so the operands are tried swapped. `5 = a` gets nothing first and binds
    // on the second try.
    auto bind = [&](const Expr& col_side, const Expr& other) -> std::optional<bool> {
      if (!col_side.is<Expr::Column>()) return std::nullopt;
      const std::optional<std::size_t> column = table_column_of(t, col_side);
      std::optional<std::size_t> slot;
      for (std::size_t i = 0; column && i < pk.size(); ++i) {
        if (pk[i] == *column) {
          slot = i;
          break;
        }
      }
      if (!slot) return false;
      if (auto* l = other.get_if<Expr::Literal>()) {
        // A second equality on a bound column, as in `a = 1 AND a = 2`, is refused rather than
        // overwriting the first value.
        if (slots[*slot]) return false;
        slots[*slot] = KeyBinding{l->value};
        return true;
      }
      if (auto* p = other.get_if<Expr::Parameter>()) {
        if (slots[*slot]) return false;
        slots[*slot] = KeyBinding{p->index};
        return true;
      }
      return std::nullopt;
    };
    auto r = bind(*b->left, *b->right);
    if (!r) r = bind(*b->right, *b->left);
    if (!r || !*r) return std::nullopt;
  }
  std::vector<KeyBinding> out;
  for (auto& s : slots) {
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

SqlResult<std::optional<DecodePlan>> plan_generated_columns(const TableSchema& t, const SelectStmt& s,
                                                            const core::CancelToken* cancel) {
  if (!has_default_or_virtual(t)) return std::optional<DecodePlan>();
  std::vector<std::size_t> needed;
  auto add = [&](const Expr& e) {
    auto refs = expr_columns(e, t);
    needed.insert(needed.end(), refs.begin(), refs.end());
  };
  for (const ProjectionItem& it : s.columns) {
    if (std::holds_alternative<ProjectionItem::AllColumns>(it.node)) {
      auto all = every_column(t);
      needed.insert(needed.end(), all.begin(), all.end());
    } else if (auto* e = std::get_if<ProjectionItem::Expr>(&it.node)) {
      add(e->expr);
    }
  }
  if (s.where_clause) add(*s.where_clause);
  for (const Expr& g : s.group_by) add(g);
  if (s.having) add(*s.having);
  for (const OrderByItem& o : s.order_by) {
    // Items given by ordinal or output name read a SELECT output, whose columns the first loop has
    // already added.
    if (!o.output_ordinal && !o.output_name) add(o.expr);
  }
  sort_unique_columns(needed);
  if (core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  return std::optional<DecodePlan>(build_scan_decode_plan(t, needed));
}

// Splits the decoding around the filter: `filter` covers what WHERE reads and `rest` what is
// needed afterwards. For `SELECT a, b` with `WHERE a > 1`, `all` covers a and b, `filter` covers
// a, and `rest` is left with b.
SqlResult<std::optional<RowContextPlans>> build_generated_columns_plan(const TableSchema& t, const SelectStmt& s,
                                                                       const core::CancelToken* cancel) {
  if (!has_default_or_virtual(t)) return std::optional<RowContextPlans>();
  auto all = plan_generated_columns(t, s, cancel);
  if (!all) return std::unexpected(all.error());
  RowContextPlans plans;
  plans.all = std::move(*all);
  if (!s.where_clause) return std::optional<RowContextPlans>(std::move(plans));
  std::vector<std::size_t> where_cols = expr_columns(*s.where_clause, t);
  if (core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  plans.filter = build_scan_decode_plan(t, where_cols);
  plans.rest = build_scan_decode_plan(t, plans.all ? plans.all->needed : every_column(t));
  remove_entries_for_columns(*plans.rest, where_cols);
  return std::optional<RowContextPlans>(std::move(plans));
}

std::optional<PreparedScanPlan> build_prepared_scan_plan(const SchemaCache& schema, const SelectStmt& s) {
  // The plan has no place for joins, grouping, ordering, limits or DISTINCT, so one of them is
  // enough to refuse; so is a missing WHERE, which the later steps dereference without testing.
  if (!s.joins.empty() || !s.group_by.empty() || s.having || !s.order_by.empty() || s.limit || s.offset ||
      s.distinct || s.from_subquery || s.from_args || s.from_json_table || !s.where_clause ||
      where_uses_inverted_operator(*s.where_clause)) {
    return std::nullopt;
  }
  const std::string name = ascii_lowercase(s.from);
  if (schema.lookup_view(name) || schema.get_matview(name) || lookup_system_relation(name, schema)) return std::nullopt;
  const TableSchema* t = schema.get_table(name);
  if (!t || t->has_virtual_columns()) return std::nullopt;
  auto decode = build_filter_decode_plan(s.columns, *t);
  if (!decode) return std::nullopt;
  auto names = build_projection_plan(s.columns, t->columns());
  auto row_plans = build_generated_columns_plan(*t, s, nullptr);
  if (!row_plans) return std::nullopt;
  if (auto keys = bind_primary_key_point(*s.where_clause, *t)) {
    return PreparedScanPlan{PreparedScanPlan::KeyLookup{t->name(), *t, *s.where_clause, std::move(*keys),
                                                        std::move(*decode), std::move(names), std::move(*row_plans)}};
  }
  // Gathers the columns the scan has to decode: the outputs, or the columns their expressions
  // read, then those of WHERE. With a at 0 and b at 1, `SELECT b` filtered on a collects 1, 0 and
  // ends as 0, 1.
  std::vector<std::size_t> list;
  if (std::holds_alternative<FilterDecodePlan::FullRow>(decode->node)) {
    list = every_column(*t);
  } else if (auto* x = std::get_if<FilterDecodePlan::Expressions>(&decode->node)) {
    for (const Expr& e : x->exprs) {
      auto refs = expr_columns(e, *t);
      list.insert(list.end(), refs.begin(), refs.end());
    }
  } else {
    list = std::get<FilterDecodePlan::Columns>(decode->node).outputs;
  }
  auto where_cols = expr_columns(*s.where_clause, *t);
  list.insert(list.end(), where_cols.begin(), where_cols.end());
  sort_unique_columns(list);
  return PreparedScanPlan{PreparedScanPlan::FilteredScan{std::move(*decode), *s.where_clause, *t, std::move(names),
                                                         std::move(list), std::move(*row_plans)}};
}

// Maps table columns to their place among the index's key parts when those parts and the primary
// key together cover `decode_list`. For an index over columns 1 and 2 and primary key column 0,
// the list 0, 1, 2 gives 1 to 0 and 2 to 1. Indexed columns outside the list are placed too, and
// an empty map is still a success.
std::optional<std::map<std::size_t, std::size_t>> covering_index_placement(const TableSchema& t,
                                                                           const IndexDef& index,
                                                                           std::span<const std::size_t> decode_list) {
  if (index.is_partial() || index.kind != IndexKind::BTree) return std::nullopt;
  std::map<std::size_t, std::size_t> placed;
  for (std::size_t i = 0; i < index.key_parts.size(); ++i) {
    const IndexKeyPart& part = index.key_parts[i];
    if (part.is_expression()) return std::nullopt;
    // A part under another collation is not taken as a source for its column; when a column
    // appears twice, try_emplace keeps the first place.
    if (part.collation == Collation::Binary) placed.try_emplace(part.column, i);
  }
  for (std::size_t c : decode_list) {
    const bool in_pk = std::find(t.primary_key().begin(), t.primary_key().end(), c) != t.primary_key().end();
    if (!in_pk && !placed.contains(c)) return std::nullopt;
  }
  return placed;
}

// The index is found by name and the first match decides; other access paths, or a name the table
// does not hold, give nothing.
std::optional<std::map<std::size_t, std::size_t>> covering_index_columns(const TableSchema& t, const AccessPath& path,
                                                                         std::span<const std::size_t> decode_list) {
  auto* p = path.get_if<AccessPath::IndexScan>();
  if (!p) return std::nullopt;
  for (const IndexDef& ix : t.indexes()) {
    if (ix.name == p->index_name) return covering_index_placement(t, ix, decode_list);
  }
  return std::nullopt;
}

}  // namespace quorvel::sql
