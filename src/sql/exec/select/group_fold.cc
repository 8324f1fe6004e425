#include "sql/exec/select/group_fold.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>
#include <numeric>

#include "sql/eval/eval.h"
#include "sql/exec/scan/pipeline_walk.h"
#include "sql/exec/scan/scan_filter.h"
#include "sql/exec/select/select.h"
#include "sql/values/compare.h"
#include "sql/exec/subquery/subquery.h"
#include "sql/values/stable_sort.h"

namespace quorvel::sql {

namespace {

// Marks the input columns `e` reads, each reference's as its evaluation finds
// it. False when a reference finds no input column, or several (it resolves
// some other way, or fails): the caller then keeps every column.
bool mark_read_columns(const Expr& e, const ColumnMap& columns, std::vector<bool>& read) {
  // An aggregate call is replaced by its value before the expression is
  // evaluated over the first row: what its arguments read is folded, not kept.
  if (e.is<Expr::CountStar>()) return true;
  if (const auto* fn = e.get_if<Expr::Function>(); fn && is_aggregate_function(fn->name, fn->args.size())) return true;
  if (auto at = resolve_column_reference(e, columns)) {
    if (!*at || **at >= read.size()) return false;
    read[**at] = true;
    return true;
  }
  if (const auto* r = e.get_if<Expr::InputRef>()) {
    if (r->index >= read.size()) return false;
    read[r->index] = true;
    return true;
  }
  bool known = true;
  for_each_child_expr(e, [&](const Expr& c) { known = known && mark_read_columns(c, columns, read); });
  return known;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds keep blocks on the heap, where misuse is still caught.
void* map_record_block(std::size_t bytes) { return ::operator new(bytes); }
void unmap_record_block(void* block, std::size_t) noexcept { ::operator delete(block); }
#else
void* map_record_block(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}
void unmap_record_block(void* block, std::size_t bytes) noexcept { (void)::munmap(block, bytes); }
#endif

void GroupKeyIndex::place(const Slot& s) noexcept {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = s.tag & mask;
  while (slots_[i].group != kNone) i = (i + 1) & mask;
  slots_[i] = s;
}

void GroupKeyIndex::insert(std::uint64_t hash, std::uint32_t group) {
  if (group == kNone) throw std::bad_alloc();  // more groups than the slots can name
  if ((count_ + 1) * 2 > slots_.size()) {
    std::vector<Slot> old(std::max<std::size_t>(64, slots_.size() * 2));
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.group != kNone) place(s);
    }
  }
  place(Slot{group, static_cast<std::uint32_t>(hash >> 32)});
  ++count_;
}

GroupFold::GroupFold(const PipelineContext& ctx) : ctx_(ctx), map_(ColumnMap::build(ctx.input_columns)) {
  eval_ctx_.columns = &map_;
  eval_ctx_.params = ctx.env.params;
  eval_ctx_.cancel = ctx.env.cancel;
}

std::unique_ptr<GroupFold> GroupFold::plan(const PipelineContext& ctx) {
  const SelectStmt& s = *ctx.stmt;
  if (ctx.env.slots != nullptr || select_contains_subquery(s)) return nullptr;
  bool aggregate = !s.group_by.empty() || s.having;
  for (const ProjectionItem& it : s.columns) {
    if (auto* e = std::get_if<ProjectionItem::Expr>(&it.node)) {
      if (expr_contains_window_function(e->expr)) return nullptr;
      aggregate = aggregate || expr_contains_aggregate(e->expr, false);
    }
  }
  for (const OrderByItem& o : s.order_by) aggregate = aggregate || expr_contains_aggregate(o.expr, false);
  if (!aggregate) return nullptr;
  auto fold = std::make_unique<GroupFold>(ctx);
  const ColumnMap& map = fold->map_;
  auto keys = resolve_group_by_keys(s.group_by, s.columns, map);
  if (!keys) return nullptr;
  fold->keys_ = std::move(*keys);
  const auto out_cols = describe_output_columns(s.columns, ctx.input_columns);
  const ColumnMap out_map = ColumnMap::build(out_cols);
  // The expressions evaluated over each group, as finish_grouped_select evaluates them.
  std::vector<const Expr*> evaluated;
  if (s.having) evaluated.push_back(&*s.having);
  for (const ProjectionItem& it : s.columns) {
    if (auto* e = std::get_if<ProjectionItem::Expr>(&it.node)) evaluated.push_back(&e->expr);
  }
  for (const OrderByItem& o : s.order_by) {
    if (o.output_ordinal && *o.output_ordinal >= out_cols.size()) return nullptr;
    auto t = resolve_order_by_item(o, out_map, out_cols.size());
    if (!t) return nullptr;
    if (!t->output) evaluated.push_back(&o.expr);
  }
  if (!order_key_collations(s.order_by, ctx.input_columns, out_cols)) return nullptr;
  // A group's first row serves only the expressions above: it keeps just the
  // columns they may read (a group may otherwise keep a whole wide row it
  // never reads), spread back to the row's width when they are evaluated. A
  // * item reads every column.
  const bool every_item_an_expr = std::all_of(s.columns.begin(), s.columns.end(), [](const ProjectionItem& it) {
    return std::holds_alternative<ProjectionItem::Expr>(it.node);
  });
  if (every_item_an_expr && ctx.row_width == ctx.input_columns.size()) {
    std::vector<bool> read(ctx.input_columns.size(), false);
    bool known = true;
    for (const Expr* e : evaluated) known = known && mark_read_columns(*e, fold->map_, read);
    if (known) {
      for (std::size_t i = 0; i < read.size(); ++i) {
        if (read[i]) fold->kept_columns_.push_back(i);
      }
      fold->keeps_every_column_ = false;
    }
  }
  for (const Expr* e : evaluated) {
    if (!expr_contains_aggregate(*e, false) || fold->calls_of_.contains(e)) continue;
    std::vector<std::size_t>& calls = fold->calls_of_[e];
    (void)for_each_aggregate_call(*e, [&](const Expr& call) -> SqlStatus {
      calls.push_back(fold->calls_.size());
      fold->calls_.emplace_back(call, map);
      return {};
    });
  }
  if (s.where_clause && !ctx.where_applied) {
    fold->where_ = compile_with_parameters(*s.where_clause, map, ctx.env.params, fold->where_inlined_);
  }
  for (const AggregateFold& call : fold->calls_) {
    fold->state_of_.push_back(call.keeps_state() ? fold->state_count_++ : SIZE_MAX);
  }
  fold->states_ = GroupRecords<AggregateFold::State>(fold->state_count_);
  fold->keys_of_ = GroupRecords<Value>(fold->keys_.size());
  fold->first_rows_ =
      GroupRecords<Value>(fold->keeps_every_column_ ? ctx.row_width : fold->kept_columns_.size());
  if (fold->keys_.empty()) {
    // No GROUP BY: one group, empty when no row comes.
    fold->add_group({});
  } else {
    fold->key_eval_.emplace(fold->keys_, map);
    fold->key_.resize(fold->keys_.size());
  }
  return fold;
}

void GroupFold::keep_first_row(std::size_t g, std::span<const Value> row) {
  Value* to = first_rows_.at(g);
  if (keeps_every_column_) {
    std::copy_n(row.begin(), std::min(row.size(), first_rows_.width()), to);
    return;
  }
  for (std::size_t i = 0; i < kept_columns_.size(); ++i) to[i] = row[kept_columns_[i]];
}

void GroupFold::add_group(std::span<const Value> first_row) {
  const std::size_t g = group_rows_.size();
  group_rows_.add();
  first_rows_.add();
  states_.add();
  keys_of_.add();
  // The empty row of a grouping without GROUP BY, before its first row, keeps nothing.
  if (!first_row.empty()) keep_first_row(g, first_row);
}

SqlStatus GroupFold::add_rows(const RowTable& rows) {
  const core::CancelToken* cancel = ctx_.env.cancel;
  const InputSlotSource* slots = ctx_.env.slots;
  for (std::size_t r = 0; r < rows.size() && !where_error_; ++r) {
    if (auto s = check_cancel_every_256(seen_++, cancel); !s) return s;
    const std::span<const Value> row = rows[r];
    eval_ctx_.row = row;
    if (where_) {
      auto keep = where_->eval(eval_ctx_, slots);
      if (!keep) {
        where_error_ = std::move(keep.error());
        break;
      }
      if (!value_is_true(*keep)) continue;
    }
    if (key_error_) continue;  // only a WHERE error can still go before it
    std::size_t gi = 0;
    if (key_eval_) {
      if (auto s = key_eval_->eval(eval_ctx_, slots, key_); !s) {
        key_error_ = std::move(s.error());
        continue;
      }
      const std::uint64_t hash = hash_value_slice(key_);
      const std::uint32_t found = index_.find(hash, [&](std::uint32_t g) {
        return compare_value_slices(keys_of_.record(g), key_) == 0;
      });
      if (found == GroupKeyIndex::kNone) {
        gi = group_rows_.size();
        add_group(row);
        std::move(key_.begin(), key_.end(), keys_of_.at(gi));
        key_.assign(keys_.size(), Value());
        const std::uint64_t bytes = row_bytes(keys_of_.record(gi)) + row_bytes(first_rows_.record(gi)) +
                                    kGroupEntryBytes + state_count_ * sizeof(AggregateFold::State);
        if (auto s = memory_.charge(bytes); !s) return s;
        index_.insert(hash, static_cast<std::uint32_t>(gi));
      } else {
        gi = found;
      }
    } else if (*group_rows_.at(0) == 0) {
      keep_first_row(0, row);
    }
    ++*group_rows_.at(gi);
    AggregateFold::State* states = states_.at(gi);
    for (std::size_t i = 0; i < calls_.size(); ++i) {
      if (state_of_[i] == SIZE_MAX) continue;
      if (auto s = calls_[i].add(states[state_of_[i]], row, eval_ctx_, slots, &memory_); !s) return s;
    }
  }
  return {};
}

SqlResult<Value> GroupFold::eval_over(const Expr& e, std::size_t gi, std::span<const Value> null_row) const {
  const std::size_t rows = *group_rows_.at(gi);
  const RowEvalEnv& env = ctx_.env;
  if (auto s = check_cancel_flag(env.cancel); !s) return std::unexpected(s.error());
  std::span<const Value> rep = rows == 0 ? null_row : first_rows_.record(gi);
  if (rows != 0 && !keeps_every_column_) {
    // The kept columns back in their places, the others NULL.
    full_row_.assign(null_row.begin(), null_row.end());
    const Value* kept = first_rows_.at(gi);
    for (std::size_t i = 0; i < kept_columns_.size(); ++i) full_row_[kept_columns_[i]] = kept[i];
    rep = full_row_;
  }
  if (!expr_contains_aggregate(e, false)) return eval_over_row(e, rep, map_, env);
  const auto found = calls_of_.find(&e);
  if (found == calls_of_.end()) return sql_fail(SqlError::plan("grouped expression without its aggregate states"));
  const std::vector<std::size_t>& calls = found->second;
  Expr copy = e;
  std::size_t next = 0;
  auto st = for_each_aggregate_call(copy, [&](Expr& call) -> SqlStatus {
    if (next == calls.size()) return sql_fail(SqlError::plan("grouped expression without its aggregate states"));
    const std::size_t i = calls[next++];
    static const AggregateFold::State kNoState;
    const AggregateFold::State& st =
        state_of_[i] == SIZE_MAX ? kNoState : states_.at(gi)[state_of_[i]];
    auto v = calls_[i].finish(st, rows, env.cancel);
    if (!v) return std::unexpected(std::move(v.error()));
    call = Expr(Expr::Literal{std::move(*v)});
    return {};
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return eval_over_row(copy, rep, map_, env);
}

SqlResult<SelectOutput> GroupFold::finish() {
  if (where_error_) return std::unexpected(*where_error_);
  if (auto c = check_cancel_flag(ctx_.env.cancel); !c) return std::unexpected(c.error());
  if (key_error_) return std::unexpected(*key_error_);
  // No more lookups: the key index goes before the result rows come.
  index_ = GroupKeyIndex();
  // Groups in ascending key order (keys are distinct). Groups met in key
  // order, as a scan by the grouped column meets them, are not sorted again,
  // and their records are given back as their rows are made.
  bool sorted = true;
  std::vector<std::size_t> order;
  if (key_eval_) {
    auto before = [&](std::size_t a, std::size_t b) {
      return compare_value_slices(keys_of_.record(a), keys_of_.record(b)) < 0;
    };
    order.resize(group_rows_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    for (std::size_t g = 1; g < order.size() && sorted; ++g) sorted = before(g - 1, g);
    if (!sorted) {
      if (auto s = stable_sort_elements(std::span<std::size_t>(order), before, ctx_.env.cancel); !s) {
        return std::unexpected(s.error());
      }
    }
  } else {
    order.push_back(0);
  }
  const std::vector<Value> null_row(std::max(ctx_.row_width, ctx_.input_columns.size()));
  GroupDone done;
  if (sorted) {
    done = [&](std::size_t g) {
      keys_of_.release_before(g + 1);
      first_rows_.release_before(g + 1);
      group_rows_.release_before(g + 1);
      states_.release_before(g + 1);
    };
  }
  return finish_grouped_select(
      ctx_, order.size(), [&](const Expr& e, std::size_t g) { return eval_over(e, order[g], null_row); }, done);
}

bool GroupedJoinOutput::wanted(const SelectStmt& stmt, const RowEvalEnv& env) {
  if (env.slots != nullptr || !select_is_grouped(stmt) || select_contains_subquery(stmt)) return false;
  for (const ProjectionItem& it : stmt.columns) {
    auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
    if (e && expr_contains_window_function(e->expr)) return false;
  }
  return true;
}

SqlStatus GroupedJoinOutput::consume(std::span<const ColumnSpec> columns, RowTable& rows) {
  if (!started_) {
    started_ = true;
    columns_.assign(columns.begin(), columns.end());
    ctx_.input_columns = columns_;
    ctx_.stmt = &stmt_;
    ctx_.row_width = rows.width();
    ctx_.env = env_;
    fold_ = GroupFold::plan(ctx_);
  }
  if (fold_) {
    auto st = fold_->add_rows(rows);
    // The chunk's table is let go only when the next one comes: freed at
    // once, the allocator hands its pages back and the join faults fresh
    // ones in for every chunk.
    spare_ = std::move(rows);
    return st;
  }
  // The output so far stays charged until the SELECT is done with it.
  if (auto s = memory_.charge_rows(rows); !s) return s;
  if (gathered_) {
    gathered_->append_rows_from(std::move(rows));
  } else {
    gathered_ = std::move(rows);
  }
  return {};
}

SqlResult<QueryResult> GroupedJoinOutput::finish() {
  if (fold_) {
    auto out = fold_->finish();
    if (!out) return std::unexpected(std::move(out.error()));
    return to_query_result(std::move(*out));
  }
  RowTable rows = gathered_ ? std::move(*gathered_) : RowTable(columns_.size());
  return run_select_rows(stmt_, columns_, std::move(rows), env_, false);
}

}  // namespace quorvel::sql
