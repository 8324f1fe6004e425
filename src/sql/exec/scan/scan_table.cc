#include "sql/exec/scan/scan_table.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "buffer/cursor.h"
#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "page/overflow.h"
#include "page/overflow_ref.h"
#include "page/page.h"
#include "sql/eval/eval.h"
#include "sql/exec/plan/planner.h"
#include "sql/exec/scan/fused_walk.h"
#include "sql/exec/scan/index_scan.h"
#include "sql/exec/scan/pipeline.h"
#include "sql/exec/scan/scan_column.h"
#include "sql/exec/sort/sort.h"
#include "sql/fts/index_entries.h"
#include "sql/values/key_encoding.h"
#include "txn/access_counter.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

namespace {

using page::Bytes;

SqlError storage_error(core::DbError e) { return SqlError::storage(std::move(e)); }

// What a walk does with one leaf entry: continue, stop, or fail.
enum class Step : std::uint8_t { Continue, Stop };

// The leaf cell visit: tombstones pass, inline values are charged to the
// budget, overflow values are read whole; then the row step runs.
// `inline_charged`: the inline value was charged already (with its leaf).
template <class RowStep>
SqlResult<Step> visit_cell(txn::ReadTxn& snap, const page::LeafEntry& e, std::vector<std::uint8_t>& overflow,
                           RowStep&& step, bool inline_charged = false) {
  switch (e.value_type) {
    case page::ValueType::Tombstone: return Step::Continue;
    case page::ValueType::Inline:
      if (inline_charged) return step(e.key, e.value);
      if (auto r = page::charge_read_budget(snap.read_budget.get(), e.value.size()); !r) {
        return sql_fail(storage_error(r.error()));
      }
      return step(e.key, e.value);
    case page::ValueType::Overflow: {
      auto ref = page::leaf_node::overflow_reference(e.value);
      if (!ref) return sql_fail(storage_error(ref.error()));
      auto v = page::read_overflow_chain(snap, ref->first, ref->len, snap.cancel.get(), snap.read_budget.get());
      if (!v) return sql_fail(storage_error(v.error()));
      overflow = std::move(*v);
      return step(e.key, Bytes(overflow.data(), overflow.size()));
    }
  }
  return Step::Continue;
}

// Row reads by primary key for keys that come mostly in ascending order (an
// index walk's keys, an IN list): a key within the key range of the leaf the
// last read landed on is searched in that leaf alone, and an inline value is
// viewed in place, so a run of rows on one leaf costs one descent and no copy.
// A value viewed lasts until the next read.
class RowKeyReader {
 public:
  RowKeyReader(txn::ReadTxn& snap, std::string_view table) : snap_(snap), table_(table) {}

  core::DbResult<std::optional<Bytes>> operator()(Bytes key) {
    // A reader of a write transaction's state reads every key afresh.
    if (leaf_ && !snap_.overlay) {
      if (core::cancelled(snap_.cancel.get())) return core::fail(core::DbError::interrupted());
      const std::uint8_t* b = leaf_.body();
      const std::size_t n = page::Page::cell_count(b);
      // Keys are unique and ordered across leaves: one between this leaf's
      // first and last key is on this leaf or nowhere.
      if (n > 0 && page::compare_keys(key, page::leaf_node::key_at(b, 0)) >= 0 &&
          page::compare_keys(key, page::leaf_node::key_at(b, n - 1)) <= 0) {
        const page::LeafSearch at = page::leaf_node::search(b, key);
        if (!at.found) return std::optional<Bytes>();
        auto e = page::leaf_node::read_cell(b, at.index);
        if (!e) return core::fail(core::DbError::database_corrupted());
        if (e->value_type == page::ValueType::Tombstone) return std::optional<Bytes>();
        if (e->value_type == page::ValueType::Inline) {
          if (auto r = page::charge_read_budget(snap_.read_budget.get(), e->value.size()); !r)
            return core::fail(r.error());
          return std::optional<Bytes>(e->value);
        }
      }
    }
    leaf_ = {};
    return snap_.get_view(table_, key, scratch_, leaf_);
  }

 private:
  txn::ReadTxn& snap_;
  std::string_view table_;
  page::PageRef leaf_;
  std::vector<std::uint8_t> scratch_;
};

// Charges the inline values of a leaf's cells to the budget in one step.
// False, with nothing charged, when a cell cannot be read, a value is over
// the per-value limit, or the sum does not fit what remains.
bool charge_leaf(core::ReadBudget& budget, const std::uint8_t* body, std::size_t n) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto e = page::leaf_node::read_cell(body, i);
    if (!e) return false;
    if (e->value_type != page::ValueType::Inline) continue;
    if (e->value.size() > budget.max_value()) return false;
    total += e->value.size();
  }
  return budget.try_charge(total, nullptr);
}

struct ScanEnv {
  txn::ReadTxn& snap;
  const TableSchema& table;
  RowEvalEnv env;
  std::optional<std::uint64_t> limit;
  RowTable& rows;
  // Set for a read that hands its rows on a chunk at a time (no row limit then).
  const RowChunkSink* sink = nullptr;

  SqlResult<Step> after_row() {
    if (sink && rows.size() >= sink->chunk_rows) {
      if (auto s = sink->consume(rows); !s) return std::unexpected(s.error());
      rows.clear();
    }
    return limit && rows.size() >= *limit ? Step::Stop : Step::Continue;
  }
};

SqlStatus check_snapshot_cancel(const txn::ReadTxn& snap) { return check_cancel_flag(snap.cancel.get()); }

SqlStatus full_scan(ScanEnv& s, const Expr* where, const ScanFilter* sf) {
  auto filter = prepare_full_scan_filter(s.table, where, sf, s.env);
  if (!filter) return std::unexpected(filter.error());
  auto d = s.snap.open_table(s.table.name());
  if (!d) return sql_fail(storage_error(d.error()));
  if (!s.sink && !core::cancelled(s.snap.cancel.get())) {
    // The count comes from the file. A damaged one is held to what the file's
    // pages can hold (every leaf cell takes at least a cell header and its
    // pointer), and a reservation the memory cannot take is not made: the
    // table then grows as rows come.
    constexpr std::uint64_t kMinCellBytes = 9;
    const std::uint64_t most = std::uint64_t{s.snap.committed().high_water_mark} * (page::kPageSize / kMinCellBytes);
    const std::uint64_t want = std::min(where ? d->entry_count / 4 : d->entry_count, most);
    if (want <= SIZE_MAX) (void)s.rows.try_reserve(static_cast<std::size_t>(want));
  }
  RowDecoder dec(s.table);
  txn::CounterBatch batch(txn::merge_access_counters(s.snap));
  auto source = txn::ScanPageSource::for_snapshot(s.snap);
  auto visit = txn::PageVisitStack::make(d->root);
  std::vector<std::uint8_t> overflow;
  // Without a WHERE or a decoding context every entry becomes a row as stored.
  const bool every_row = where == nullptr && sf == nullptr;
  // Without a row limit such rows go through a writer (which counts them in
  // the table a batch at a time): nothing reads the table's size before the
  // scan ends.
  std::optional<RowTableWriter> writer;
  if (every_row && !s.limit && !s.sink) writer.emplace(s.rows);
  auto row_step = [&](Bytes k, Bytes v) -> SqlResult<Step> {
    if (writer) {
      if (auto r = dec.decode_full_into(k, v, s.env.cancel, *writer); !r) return std::unexpected(r.error());
      return Step::Continue;
    }
    if (every_row) {
      if (auto r = dec.decode_full_into(k, v, s.env.cancel, s.rows); !r) return std::unexpected(r.error());
    } else if (auto kept = filter_full_scan_cell(*filter, dec, k, v, s.env, s.rows); !kept) {
      return std::unexpected(kept.error());
    }
    return s.after_row();
  };
  while (!visit.stack.empty()) {
    if (auto c = check_snapshot_cancel(s.snap); !c) return c;
    const core::PageId id = visit.stack.back();
    visit.stack.pop_back();
    if (!visit.visited.insert(id)) return sql_fail(storage_error(core::DbError::database_corrupted()));
    auto pg = txn::fetch_page_via_path_cache(source, id, visit.stack);
    if (!pg) return sql_fail(storage_error(pg.error()));
    const std::uint8_t* body = pg->body();
    const std::uint16_t type = page::Page::page_type(body);
    const std::size_t n = page::Page::cell_count(body);
    if (type == static_cast<std::uint16_t>(page::PageType::Branch)) {
      if (n > page::kMaxCells) return sql_fail(storage_error(core::DbError::database_corrupted()));
      visit.stack.push_back(page::Page::right_child(body));
      for (std::size_t i = n; i-- > 0;) {
        auto cell = page::branch_node::read_cell(body, i);
        if (!cell) return sql_fail(storage_error(cell.error()));
        visit.stack.push_back(cell->child);
      }
    } else if (type == static_cast<std::uint16_t>(page::PageType::Leaf)) {
      if (auto c = check_snapshot_cancel(s.snap); !c) return c;
      if (n > page::kMaxCells) return sql_fail(storage_error(core::DbError::database_corrupted()));
      // Without a row limit every inline value of the leaf is read, so the
      // leaf is charged to the budget at once (a snapshot without a budget
      // charges nothing); when that fails, the cells are charged one by one
      // and the first that does not fit names the fault.
      const bool leaf_charged = !s.limit && (!s.snap.read_budget || charge_leaf(*s.snap.read_budget, body, n));
      for (std::size_t i = 0; i < n; ++i) {
        batch.count();
        auto e = page::leaf_node::read_cell(body, i);
        if (!e) return sql_fail(storage_error(e.error()));
        auto st = visit_cell(s.snap, *e, overflow, row_step, leaf_charged);
        if (!st) return std::unexpected(st.error());
        if (*st == Step::Stop) return {};
      }
    } else {
      return sql_fail(storage_error(core::DbError::invalid_page_type(type, id)));
    }
  }
  return {};
}

// Walks the tree from the first key at or above `start`; `step` sees every entry.
// `end`, when not empty, is a key past which the walk will have stopped.
template <class RowStep>
SqlStatus cursor_walk(ScanEnv& s, std::string_view tree, Bytes start, RowStep&& step, Bytes end = {}) {
  if (auto c = check_snapshot_cancel(s.snap); !c) return c;
  auto d = s.snap.open_table(tree);
  if (!d) return sql_fail(storage_error(d.error()));
  txn::CounterBatch batch(txn::merge_access_counters(s.snap));
  auto cur = buffer::Cursor::seek(s.snap, d->root, start);
  if (!cur) return sql_fail(storage_error(cur.error()));
  cur->read_ahead_end = end;
  std::vector<std::uint8_t> overflow;
  while (cur->valid) {
    if (auto c = check_snapshot_cancel(s.snap); !c) return c;
    auto e = cur->entry(s.snap);
    if (!e) return sql_fail(storage_error(e.error()));
    auto st = step(*e, batch, overflow);
    if (!st) return std::unexpected(st.error());
    if (*st == Step::Stop) return {};
    auto n = cur->next_entry(s.snap);
    if (!n) return sql_fail(storage_error(n.error()));
  }
  return {};
}

bool starts_with(Bytes key, std::span<const std::uint8_t> prefix) noexcept {
  return key.size() >= prefix.size() && (prefix.empty() || std::memcmp(key.data(), prefix.data(), prefix.size()) == 0);
}

// What the primary-key range bounds say of one entry key: stop the walk,
// pass over the entry, or (none) take it.
// What one bound says of an entry whose key orders `o` against it.
std::optional<Step> bound_gate(BinaryOpKind op, std::weak_ordering o) {
  switch (op) {
    case BinaryOpKind::Lt: return o < 0 ? std::nullopt : std::optional(Step::Stop);
    case BinaryOpKind::LtEq: return o > 0 ? std::optional(Step::Stop) : std::nullopt;
    case BinaryOpKind::Gt: return o > 0 ? std::nullopt : std::optional(Step::Continue);
    case BinaryOpKind::GtEq: return o < 0 ? std::optional(Step::Continue) : std::nullopt;
    default: return std::nullopt;
  }
}

SqlResult<std::optional<Step>> check_pk_range_entry(const AccessPath::PkRange& p, Bytes key) {
  auto first = decode_tagged_value(key);
  if (!first) return std::unexpected(std::move(first.error()));
  for (const auto& [op, bound] : p.bounds) {
    if (auto gate = bound_gate(op, Value::compare_general(first->value, bound))) return gate;
  }
  return std::optional<Step>();
}

// Batch sizes of a primary-key-ordered index walk under a row limit.
constexpr std::uint64_t kMinIndexBatch = 32;
constexpr std::uint64_t kMaxIndexBatch = 256;

// Fetches the rows of collected primary keys; stops at `limit` rows when given.
template <class Get>
SqlStatus fetch_rows(RowDecoder& dec, const KeyList& keys, Get&& get, const RowFilter& filter, const ScanFilter* sf,
                     const RowEvalEnv& env, RowTable& rows, std::optional<std::uint64_t> limit) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Bytes key = keys[i];
    if (limit && rows.size() >= *limit) break;
    auto v = get(key);
    if (!v) return sql_fail(storage_error(v.error()));
    if (!*v) continue;  // a stale entry: the row is gone
    auto kept = decode_and_filter_row(dec, key, **v, filter, sf, env, rows);
    if (!kept) return std::unexpected(kept.error());
  }
  return {};
}

// An index path: `walk(seek, state)` collects primary keys from the index
// entries at and after `seek`, `get(key)` fetches a row. Under a row limit,
// an index whose entries follow the primary key after the equality prefix
// is read in batches that stop once the rows are there; otherwise one pass
// collects every entry.
template <class Walk, class Get>
SqlStatus run_index_scan(const TableSchema& table, const AccessPath::IndexScan& p, const Expr* where,
                         const ScanFilter* sf, const RowEvalEnv& env, std::optional<std::uint64_t> limit,
                         RowTable& rows, Walk&& walk, Get&& get) {
  IndexScanState st;
  st.path = &p;
  st.part_count = index_part_count(table, p);
  st.pk_count = table.primary_key().size();
  const bool batch_mode = limit.has_value() && index_path_follows_pk_order(table, p);
  const ByteBuffer start = encode_scan_bound(p.eq_key, p.bounds).value_or(p.eq_key);
  RowDecoder dec(table);
  const RowFilter filter = RowFilter::bind(where, table, sf);
  for (;;) {
    if (batch_mode) {
      st.batch_size = static_cast<std::size_t>(std::clamp(*limit - rows.size(), kMinIndexBatch, kMaxIndexBatch));
    }
    st.keys.clear();
    const ByteBuffer seek = st.resume_key ? *st.resume_key : start;
    if (auto r = walk(Bytes(seek.data(), seek.size()), st); !r) return r;
    const bool filled = st.batch_size && st.keys.size() >= *st.batch_size;
    if (auto r = fetch_rows(dec, st.keys, get, filter, sf, env, rows, batch_mode ? limit : std::nullopt); !r) {
      return r;
    }
    if (!batch_mode || !filled || rows.size() >= *limit) return {};
  }
}

SqlStatus index_scan(ScanEnv& s, const AccessPath::IndexScan& p, const Expr* where, const ScanFilter* sf) {
  auto walk = [&](Bytes seek, IndexScanState& st) -> SqlStatus {
    auto step = [&](const page::LeafEntry& e, txn::CounterBatch& batch,
                    std::vector<std::uint8_t>& overflow) -> SqlResult<Step> {
      batch.count();
      return visit_cell(s.snap, e, overflow, [&](Bytes k, Bytes v) -> SqlResult<Step> {
        auto r = collect_index_entry(k, v, st);
        if (!r) return std::unexpected(r.error());
        return *r == CollectStep::Stop ? Step::Stop : Step::Continue;
      });
    };
    return cursor_walk(s, p.tree_name, seek, step);
  };
  RowKeyReader get(s.snap, s.table.name());
  return run_index_scan(s.table, p, where, sf, s.env, s.limit, s.rows, walk, get);
}

SqlStatus inverted_scan(ScanEnv& s, const AccessPath::InvertedScan& p, const ScanFilter* sf) {
  std::vector<KeyList> lists;
  lists.reserve(p.keys.size());
  // Without a recheck, a TEXT row counts only where its to_tsvector keeps
  // the lexeme; with one, the predicate decides every candidate.
  const bool text_rows = p.complex_query == 0 && p.kind == 1 && p.column < s.table.columns().size() &&
                         s.table.columns()[p.column].data_type.kind == ValueKind::Text;
  for (const ByteBuffer& term : p.keys) {
    ByteBuffer prefix = term;
    prefix.push_back(0x1F);
    KeyList list;
    auto step = [&](const page::LeafEntry& e, txn::CounterBatch& batch,
                    std::vector<std::uint8_t>& overflow) -> SqlResult<Step> {
      batch.count();
      if (!starts_with(e.key, prefix)) return Step::Stop;
      return visit_cell(s.snap, e, overflow, [&](Bytes k, Bytes v) -> SqlResult<Step> {
        if (text_rows && !fts::text_entry_in_tsvector(v)) return Step::Continue;
        list.push(k.subspan(prefix.size()));
        return Step::Continue;
      });
    };
    if (auto r = cursor_walk(s, p.tree_name, prefix, step); !r) return r;
    if (list.empty()) return {};
    lists.push_back(std::move(list));
  }
  auto keys = intersect_posting_lists(std::move(lists), s.snap.cancel.get());
  if (!keys) return std::unexpected(keys.error());
  RowDecoder dec(s.table);
  RowKeyReader get(s.snap, s.table.name());
  const RowFilter filter = RowFilter::bind(p.complex_query != 0 ? &p.predicate : nullptr, s.table, sf);
  return fetch_rows(dec, *keys, get, filter, sf, s.env, s.rows, std::nullopt);
}

// What an IN-list lookup leaves to test of the WHERE: its other AND terms,
// compiled once as TRUE AND t1 AND t2 ... (the IN term is true for every row
// the keys reach, and a non-boolean term still fails as it does in the AND).
// None when the IN term is the whole WHERE.
struct ListedRowFilter {
  Expr residual;
  CompiledExpr program;
};

// TRUE AND t1 AND t2 ...: what a WHERE leaves to test once some of its AND
// terms hold for every row a path reaches (a non-boolean term still fails as
// it does in the whole AND).
Expr conjunction_after_true(std::span<const Expr* const> terms) {
  Expr out(Expr::Literal{Value::boolean(true)});
  for (const Expr* t : terms) out = Expr(Expr::BinaryOp{Box<Expr>(std::move(out)), BinaryOpKind::And, Box<Expr>(*t)});
  return out;
}

std::unique_ptr<ListedRowFilter> listed_row_filter(const Expr* where, std::size_t in_term, const ColumnMap& map) {
  if (where == nullptr) return nullptr;
  auto terms = split_conjuncts(*where);
  if (terms.size() <= 1) return nullptr;
  terms.erase(terms.begin() + static_cast<std::ptrdiff_t>(in_term));
  auto f = std::make_unique<ListedRowFilter>();
  f->residual = conjunction_after_true(terms);
  f->program = CompiledExpr::compile(f->residual, map);
  return f;
}

// What rows reached through an index path are tested on: the WHERE less the
// comparisons the path's bounds enforce (`storage` holds it), or none when
// they enforce it all. A plan for generated columns reads the whole WHERE.
const Expr* index_row_filter(const TableSchema& table, const Expr* where, const AccessPath& path,
                             const ScanFilter* sf, std::span<const Value> params, Expr& storage) {
  auto rest = index_residual_conjuncts(table, where, path, params);
  if (!rest) return where;
  if (rest->empty()) return nullptr;
  if (sf != nullptr || rest->size() == split_conjuncts(*where).size()) return where;
  storage = conjunction_after_true(*rest);
  return &storage;
}

// Decodes one row an IN-list lookup reached and keeps it when the rest of
// the WHERE holds.
SqlResult<bool> keep_listed_row(RowDecoder& dec, Bytes key, Bytes value, const ListedRowFilter* filter,
                                const ScanFilter* sf, const RowEvalEnv& env, RowTable& out) {
  if (filter == nullptr) return decode_and_filter_row(dec, key, value, nullptr, sf, env, out);
  auto d = sf ? dec.decode_with(sf->full, key, value, env.cancel) : dec.decode_full(key, value, env.cancel);
  if (!d) return std::unexpected(d.error());
  const ColumnMap& map = sf ? *sf->column_map : dec.table().column_map();
  auto v = eval_over_row(filter->program, dec.scratch(), map, env);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!value_is_true(*v)) return false;
  dec.emit(out);
  return true;
}

// Reads the rows of an IN-list lookup: `get(key)` fetches a stored row;
// `under(prefix, visit)` hands `visit(key, value)` the stored rows whose keys
// start with a key prefix until it answers false; over an index,
// `walk(prefix, state)` first collects the primary keys of the entries under
// each prefix. Rows come in key order (index order for an index).
template <class Walk, class Get, class Under>
SqlStatus run_in_list_lookup(const TableSchema& table, const AccessPath::InListLookup& p, const Expr* where,
                             const ScanFilter* sf, const RowEvalEnv& env, std::optional<std::uint64_t> limit,
                             RowTable& rows, Walk&& walk, Get&& get, Under&& under) {
  const auto filter = listed_row_filter(where, p.in_term, sf ? *sf->column_map : table.column_map());
  RowDecoder dec(table);
  auto keep = [&](Bytes key, Bytes value) -> SqlResult<bool> {
    auto kept = keep_listed_row(dec, key, value, filter.get(), sf, env, rows);
    if (!kept) return std::unexpected(kept.error());
    return !(limit && rows.size() >= *limit);
  };
  auto fetch = [&](Bytes key) -> SqlResult<bool> {
    auto v = get(key);
    if (!v) return sql_fail(storage_error(v.error()));
    if (!*v) return true;  // no such row (or a stale index entry)
    return keep(key, **v);
  };
  if (p.index.index_name.empty() && p.key_prefixes) {
    bool more = true;
    for (std::size_t i = 0; i < p.keys.size() && more; ++i) {
      if (auto c = check_cancel_every_256(i, env.cancel); !c) return c;
      auto r = under(Bytes(p.keys[i].data(), p.keys[i].size()), [&](Bytes k, Bytes v) -> SqlResult<bool> {
        auto kept = keep(k, v);
        if (kept && !*kept) more = false;
        return kept;
      });
      if (!r) return r;
    }
    return {};
  }
  if (p.index.index_name.empty()) {
    for (std::size_t i = 0; i < p.keys.size(); ++i) {
      if (auto c = check_cancel_every_256(i, env.cancel); !c) return c;
      auto more = fetch(Bytes(p.keys[i].data(), p.keys[i].size()));
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
    }
    return {};
  }
  IndexScanState st;
  AccessPath::IndexScan prefix_path = p.index;
  st.path = &prefix_path;
  st.part_count = index_part_count(table, p.index);
  st.pk_count = table.primary_key().size();
  for (std::size_t i = 0; i < p.keys.size(); ++i) {
    if (auto c = check_cancel_every_256(i, env.cancel); !c) return c;
    prefix_path.eq_key = p.keys[i];
    st.keys.clear();
    if (auto r = walk(Bytes(prefix_path.eq_key.data(), prefix_path.eq_key.size()), st); !r) return r;
    for (std::size_t k = 0; k < st.keys.size(); ++k) {
      auto more = fetch(st.keys[k]);
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
    }
  }
  return {};
}

// A key no entry of the range passes (empty when the bounds do not give
// one): the range's upper bound on an INTEGER key, a byte past it for <=.
ByteBuffer pk_range_end_key(const TableSchema& table, const AccessPath::PkRange& p) {
  const auto& pk = table.primary_key();
  if (pk.empty() || table.columns()[pk[0]].data_type.kind != ValueKind::Integer) return {};
  for (const auto& [op, bound] : p.bounds) {
    if ((op != BinaryOpKind::Lt && op != BinaryOpKind::LtEq) || !bound.is(ValueKind::Integer)) continue;
    ByteBuffer end;
    encode_key_value(bound, end);
    if (op == BinaryOpKind::LtEq) end.push_back(0xFF);
    return end;
  }
  return {};
}

// The bounds of a range over a single INTEGER key with INTEGER bounds as
// key bytes: the key encoding keeps the integer order, so entries are
// gated by comparing bytes, not by decoding each key. None otherwise.
std::optional<std::vector<std::pair<BinaryOpKind, ByteBuffer>>> encoded_int_bounds(const TableSchema& table,
                                                                                    const AccessPath::PkRange& p) {
  const auto& pk = table.primary_key();
  if (pk.size() != 1 || table.columns()[pk[0]].data_type.kind != ValueKind::Integer) return std::nullopt;
  std::vector<std::pair<BinaryOpKind, ByteBuffer>> out;
  for (const auto& [op, bound] : p.bounds) {
    if (!bound.is(ValueKind::Integer)) return std::nullopt;
    out.emplace_back(op, ByteBuffer());
    encode_key_value(bound, out.back().second);
  }
  return out;
}

// check_pk_range_entry over encoded bounds.
std::optional<Step> check_encoded_bounds(const std::vector<std::pair<BinaryOpKind, ByteBuffer>>& bounds, Bytes key) {
  for (const auto& [op, bound] : bounds) {
    if (auto gate = bound_gate(op, page::compare_keys(key, Bytes(bound.data(), bound.size())) <=> 0)) return gate;
  }
  return std::nullopt;
}

// The rows of a primary-key range in key order: `row_step` sees each stored
// row inside the bounds.
template <class RowStep>
SqlStatus pk_range_walk(ScanEnv& s, const AccessPath::PkRange& p, RowStep&& row_step) {
  const std::optional<std::vector<std::pair<BinaryOpKind, ByteBuffer>>> key_bounds = encoded_int_bounds(s.table, p);
  auto step = [&](const page::LeafEntry& e, txn::CounterBatch& batch,
                  std::vector<std::uint8_t>& overflow) -> SqlResult<Step> {
    batch.count();
    if (e.value_type == page::ValueType::Tombstone) return Step::Continue;
    if (key_bounds) {
      if (auto gate = check_encoded_bounds(*key_bounds, e.key)) return *gate;
    } else {
      auto gate = check_pk_range_entry(p, e.key);
      if (!gate) return std::unexpected(gate.error());
      if (*gate) return **gate;
    }
    return visit_cell(s.snap, e, overflow, row_step);
  };
  const ByteBuffer end = pk_range_end_key(s.table, p);
  return cursor_walk(s, s.table.name(), p.start_key, step, Bytes(end.data(), end.size()));
}

// A primary-key prefix or range path; the rows kept passed the WHERE.
SqlStatus scan_table_keyed_into(ScanEnv& s, const Expr* where, const ScanFilter* sf, const AccessPath& path) {
  if (auto* p = path.get_if<AccessPath::PkPrefix>()) {
    RowDecoder dec(s.table);
    const RowFilter filter = RowFilter::bind(where, s.table, sf);
    auto step = [&](const page::LeafEntry& e, txn::CounterBatch& batch,
                    std::vector<std::uint8_t>& overflow) -> SqlResult<Step> {
      if (!starts_with(e.key, p->prefix_key)) return Step::Stop;
      batch.count();
      return visit_cell(s.snap, e, overflow, [&](Bytes k, Bytes v) -> SqlResult<Step> {
        auto kept = decode_and_filter_row(dec, k, v, filter, sf, s.env, s.rows);
        if (!kept) return std::unexpected(kept.error());
        return s.after_row();
      });
    };
    return cursor_walk(s, s.table.name(), p->prefix_key, step);
  }
  if (auto* p = path.get_if<AccessPath::PkRange>()) {
    RowDecoder dec(s.table);
    // An exact range yields exactly the matching rows: the WHERE needs no test.
    const RowFilter filter = RowFilter::bind(p->exact ? nullptr : where, s.table, sf);
    return pk_range_walk(s, *p, [&](Bytes k, Bytes v) -> SqlResult<Step> {
      auto kept = decode_and_filter_row(dec, k, v, filter, sf, s.env, s.rows);
      if (!kept) return std::unexpected(kept.error());
      return s.after_row();
    });
  }
  return {};
}

}  // namespace

SqlResult<ScanResult> scan_table(txn::ReadTxn& snapshot, const TableSchema& table, const Expr* where,
                                 std::optional<std::uint64_t> limit, AccessPath path, const ScanFilter* sf,
                                 std::span<const Value> params) {
  ScanResult out;
  out.rows = RowTable(table.columns().size());
  ScanEnv s{snapshot, table, RowEvalEnv{params, snapshot.cancel.get()}, limit, out.rows};
  if (limit && *limit == 0 && !path.is<AccessPath::PkLookup>()) {
    out.where_applied = where != nullptr || !path.is<AccessPath::FullScan>();
    return out;
  }
  if (path.is<AccessPath::FullScan>()) {
    if (auto r = full_scan(s, where, sf); !r) return std::unexpected(r.error());
    out.where_applied = where != nullptr;
    return out;
  }
  if (auto* p = path.get_if<AccessPath::PkLookup>()) {
    ByteBuffer key = encode_key_values(p->values);
    auto v = snapshot.get(table.name(), key);
    if (!v) return sql_fail(storage_error(v.error()));
    if (!*v) {
      out.where_applied = true;
      return out;
    }
    RowDecoder dec(table);
    auto kept = decode_and_filter_row(dec, key, **v, where, sf, s.env, out.rows);
    if (!kept) return std::unexpected(kept.error());
    out.where_applied = where != nullptr;
    return out;
  }
  if (path.is<AccessPath::PkPrefix>() || path.is<AccessPath::PkRange>()) {
    if (auto r = scan_table_keyed_into(s, where, sf, path); !r) return std::unexpected(r.error());
    out.where_applied = true;
    return out;
  }
  if (auto* p = path.get_if<AccessPath::IndexScan>()) {
    Expr residual;
    const Expr* filter = index_row_filter(table, where, path, sf, params, residual);
    if (auto r = index_scan(s, *p, filter, sf); !r) return std::unexpected(r.error());
    out.where_applied = where != nullptr;
    return out;
  }
  if (auto* p = path.get_if<AccessPath::InListLookup>()) {
    auto walk = [&](Bytes seek, IndexScanState& st) -> SqlStatus {
      auto step = [&](const page::LeafEntry& e, txn::CounterBatch& batch,
                      std::vector<std::uint8_t>& overflow) -> SqlResult<Step> {
        batch.count();
        return visit_cell(snapshot, e, overflow, [&](Bytes k, Bytes v) -> SqlResult<Step> {
          auto r = collect_index_entry(k, v, st);
          if (!r) return std::unexpected(r.error());
          return *r == CollectStep::Stop ? Step::Stop : Step::Continue;
        });
      };
      return cursor_walk(s, p->index.tree_name, seek, step);
    };
    RowKeyReader get(snapshot, table.name());
    auto under = [&](Bytes prefix, auto&& visit) -> SqlStatus {
      auto step = [&](const page::LeafEntry& e, txn::CounterBatch& batch,
                      std::vector<std::uint8_t>& overflow) -> SqlResult<Step> {
        if (!starts_with(e.key, prefix)) return Step::Stop;
        batch.count();
        return visit_cell(snapshot, e, overflow, [&](Bytes k, Bytes v) -> SqlResult<Step> {
          auto more = visit(k, v);
          if (!more) return std::unexpected(more.error());
          return *more ? Step::Continue : Step::Stop;
        });
      };
      return cursor_walk(s, table.name(), prefix, step);
    };
    if (auto r = run_in_list_lookup(table, *p, where, sf, s.env, limit, out.rows, walk, get, under); !r) {
      return std::unexpected(r.error());
    }
    out.where_applied = true;
    return out;
  }
  const auto& inv = std::get<AccessPath::InvertedScan>(path.node);
  if (auto r = inverted_scan(s, inv, sf); !r) return std::unexpected(r.error());
  out.where_applied = true;
  return out;
}

// A full scan handing its rows on a chunk at a time, with the table's leaves
// loaded, authenticated, decoded and filtered shard by shard on the pool
// (`fold_shards`). The calling thread hands the rows on in key order, in the
// chunks the serial walk would form, and stops at the first failure in key
// order, so the sink (a join's steps, which evaluate and charge the
// statement's working memory) sees what the serial walk gives it. False,
// with nothing read, where that does not apply: a read budget (charged by
// leaf in the serial walk), a filter that evaluates, or decoding that does.
constexpr std::size_t kPooledScanLeavesPerShard = 8;

SqlResult<bool> pooled_full_scan(ScanEnv& s, const Expr* where, const ScanFilter* sf) {
  if (!s.sink || s.limit || s.snap.read_budget) return false;
  auto filter = prepare_full_scan_filter(s.table, where, sf, s.env);
  if (!filter) return std::unexpected(filter.error());
  if (!filter->tests_stored_bytes()) return false;
  std::vector<std::size_t> every(s.table.columns().size());
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = i;
  if (!decode_runs_no_expression(sf ? sf->full : build_scan_decode_plan(s.table, every))) return false;
  if (sf && sf->split &&
      !(decode_runs_no_expression(sf->split->filter) && decode_runs_no_expression(sf->split->completion))) {
    return false;
  }
  LeafWalk walk(s.snap);
  // A shard's decoded rows wait in full until the calling thread hands them
  // on: small shards keep what the shards in flight hold small.
  walk.leaves_per_shard = kPooledScanLeavesPerShard;
  if (auto st = load_leaves(walk, s.table.name()); !st) return std::unexpected(st.error());
  const bool every_row = where == nullptr && sf == nullptr;
  struct ShardRows {
    SqlStatus status;
    RowTable rows;

    void recycle() noexcept {
      status = {};
      rows.clear();
    }
  };
  // Moves a shard's rows into the chunk being formed, handing each full chunk
  // on. Row by row, so both tables keep their storage for the next shard and
  // chunk.
  auto hand_on = [&](RowTable& from) -> SqlStatus {
    const std::size_t chunk = std::max<std::size_t>(s.sink->chunk_rows, 1);
    for (std::size_t i = 0; i < from.size(); ++i) {
      s.rows.append_row_moved(from.row(i));
      if (s.rows.size() >= chunk) {
        if (auto st = s.sink->consume(s.rows); !st) return st;
        s.rows.clear();
      }
    }
    return {};
  };
  SqlStatus failed;
  auto walked = fold_shards<ShardRows>(
      walk, true,
      [&](const LeafShard& shard, ShardRows& out) {
        if (out.rows.width() != s.table.columns().size()) out.rows = RowTable(s.table.columns().size());
        // Room for every entry at once: grown by doubling, a shard's rows
        // would take up to twice that on the thread's heap for a moment.
        out.rows.reserve(shard_entry_bound(walk, shard));
        RowDecoder dec(s.table);
        const FullScanFilter own = filter->copy_for_thread(s.table);
        out.status = walk_shard_rows(walk, shard, [&](Bytes k, Bytes v) -> SqlResult<bool> {
          if (every_row) {
            if (auto d = dec.decode_full_into(k, v, s.env.cancel, out.rows); !d) return std::unexpected(d.error());
            return true;
          }
          auto kept = filter_full_scan_cell(own, dec, k, v, s.env, out.rows);
          if (!kept) return std::unexpected(kept.error());
          return true;
        });
      },
      [&](ShardRows& shard) {
        // The rows before a failure are handed on first, as the serial walk does.
        if (auto st = hand_on(shard.rows); !st) {
          failed = std::move(st);
        } else if (!shard.status) {
          failed = std::move(shard.status);
        }
        return failed.has_value();
      });
  if (!failed) return std::unexpected(failed.error());
  if (!walked) return std::unexpected(walked.error());
  return true;
}

SqlStatus scan_table_chunked(txn::ReadTxn& snapshot, const TableSchema& table, const Expr* where, AccessPath path,
                             const ScanFilter* sf, std::span<const Value> params, const RowChunkSink& sink) {
  const bool streams =
      path.is<AccessPath::FullScan>() || path.is<AccessPath::PkPrefix>() || path.is<AccessPath::PkRange>();
  if (!streams) {
    auto whole = scan_table(snapshot, table, where, std::nullopt, std::move(path), sf, params);
    if (!whole) return std::unexpected(std::move(whole.error()));
    return whole->rows.empty() ? SqlStatus{} : sink.consume(whole->rows);
  }
  RowTable rows(table.columns().size());
  ScanEnv s{snapshot, table, RowEvalEnv{params, snapshot.cancel.get()}, std::nullopt, rows, &sink};
  if (path.is<AccessPath::FullScan>()) {
    auto pooled = pooled_full_scan(s, where, sf);
    if (!pooled) return std::unexpected(pooled.error());
    if (!*pooled) {
      if (auto r = full_scan(s, where, sf); !r) return r;
    }
  } else {
    // The keyed paths test the WHERE on every row they keep.
    auto r = scan_table_keyed_into(s, where, sf, path);
    if (!r) return r;
  }
  return rows.empty() ? SqlStatus{} : sink.consume(rows);
}

SqlResult<ScanResult> scan_table_in_write_txn(txn::WriteTxn& wtx, const TableSchema& table, const Expr* where,
                                              std::optional<std::uint64_t> limit, AccessPath path,
                                              const ScanFilter* sf, std::span<const Value> params,
                                              const core::CancelToken* cancel) {
  ScanResult out;
  out.rows = RowTable(table.columns().size());
  const RowEvalEnv env{params, cancel};
  auto full = [&](std::optional<std::uint64_t> lim) { return lim && out.rows.size() >= *lim; };
  if (limit && *limit == 0 && !path.is<AccessPath::PkLookup>()) {
    out.where_applied = where != nullptr || !path.is<AccessPath::FullScan>();
    return out;
  }
  if (auto s = check_cancel_flag(cancel); !s) return std::unexpected(s.error());
  // Posting lists are not walked inside the write transaction: the WHERE is
  // tested on every row of the table instead.
  if (path.is<AccessPath::InvertedScan>()) path = AccessPath{AccessPath::FullScan{}};
  RowDecoder dec(table);
  if (auto* p = path.get_if<AccessPath::PkLookup>()) {
    ByteBuffer key = encode_key_values(p->values);
    auto v = wtx.get(table.name(), key);
    if (!v) return sql_fail(storage_error(v.error()));
    out.where_applied = true;
    if (!*v) return out;
    auto kept = decode_and_filter_row(dec, key, **v, where, sf, env, out.rows);
    if (!kept) return std::unexpected(kept.error());
    out.where_applied = where != nullptr;
    return out;
  }
  if (auto* p = path.get_if<AccessPath::InListLookup>()) {
    // The index as the write transaction left it; a key whose row the
    // transaction removed finds no row and is passed over.
    auto walk = [&](Bytes seek, IndexScanState& st) -> SqlStatus {
      return wtx.for_each_entry<SqlError>(p->index.tree_name, seek, [&](Bytes k, Bytes v) -> SqlResult<bool> {
        auto r = collect_index_entry(k, v, st);
        if (!r) return std::unexpected(r.error());
        return *r != CollectStep::Stop;
      });
    };
    auto get = [&](Bytes key) { return wtx.get(table.name(), key); };
    auto under = [&](Bytes prefix, auto&& visit) -> SqlStatus {
      return wtx.for_each_entry<SqlError>(table.name(), prefix, [&](Bytes k, Bytes v) -> SqlResult<bool> {
        if (auto c = check_cancel_flag(cancel); !c) return std::unexpected(c.error());
        if (!starts_with(k, prefix)) return false;
        return visit(k, v);
      });
    };
    if (auto r = run_in_list_lookup(table, *p, where, sf, env, limit, out.rows, walk, get, under); !r) {
      return std::unexpected(r.error());
    }
    out.where_applied = true;
    return out;
  }
  std::optional<FullScanFilter> filter;
  ByteBuffer start;
  if (path.is<AccessPath::FullScan>()) {
    auto f = prepare_full_scan_filter(table, where, sf, env);
    if (!f) return std::unexpected(f.error());
    filter = std::move(*f);
  } else if (auto* p = path.get_if<AccessPath::PkPrefix>()) {
    start = p->prefix_key;
  } else if (auto* p = path.get_if<AccessPath::PkRange>()) {
    start = p->start_key;
  } else if (auto* p = path.get_if<AccessPath::IndexScan>()) {
    // The index as the write transaction left it; a key whose row the
    // transaction removed finds no row and is passed over.
    auto walk = [&](Bytes seek, IndexScanState& st) -> SqlStatus {
      return wtx.for_each_entry<SqlError>(p->tree_name, seek, [&](Bytes k, Bytes v) -> SqlResult<bool> {
        if (auto c = check_cancel_flag(cancel); !c) return std::unexpected(c.error());
        auto r = collect_index_entry(k, v, st);
        if (!r) return std::unexpected(r.error());
        return *r != CollectStep::Stop;
      });
    };
    auto get = [&](Bytes key) { return wtx.get(table.name(), key); };
    Expr residual;
    const Expr* filter = index_row_filter(table, where, path, sf, params, residual);
    if (auto r = run_index_scan(table, *p, filter, sf, env, limit, out.rows, walk, get); !r) {
      return std::unexpected(r.error());
    }
    out.where_applied = where != nullptr;
    return out;
  }
  const RowFilter keyed_filter = filter ? RowFilter() : RowFilter::bind(where, table, sf);
  auto visitor = [&](Bytes k, Bytes v) -> SqlResult<bool> {
    if (auto s = check_cancel_flag(cancel); !s) return std::unexpected(s.error());
    if (auto* p = path.get_if<AccessPath::PkPrefix>(); p && !starts_with(k, p->prefix_key)) return false;
    if (auto* p = path.get_if<AccessPath::PkRange>()) {
      auto gate = check_pk_range_entry(*p, k);
      if (!gate) return std::unexpected(gate.error());
      if (*gate) return **gate == Step::Continue;
    }
    auto kept = filter ? filter_full_scan_cell(*filter, dec, k, v, env, out.rows)
                       : decode_and_filter_row(dec, k, v, keyed_filter, sf, env, out.rows);
    if (!kept) return std::unexpected(kept.error());
    return !full(limit);
  };
  auto r = wtx.for_each_entry<SqlError>(table.name(), start, visitor);
  if (!r) return std::unexpected(r.error());
  out.where_applied = filter ? where != nullptr : true;
  return out;
}

SqlStatus walk_pk_range(txn::ReadTxn& snapshot, const TableSchema& table, const AccessPath::PkRange& range,
                        const std::function<SqlResult<bool>(Bytes key, Bytes value)>& visit) {
  RowTable unused(0);
  ScanEnv s{snapshot, table, RowEvalEnv{{}, snapshot.cancel.get()}, std::nullopt, unused};
  return pk_range_walk(s, range, [&](Bytes k, Bytes v) -> SqlResult<Step> {
    auto more = visit(k, v);
    if (!more) return std::unexpected(more.error());
    return *more ? Step::Continue : Step::Stop;
  });
}

}  // namespace quorvel::sql
