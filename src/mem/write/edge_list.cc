/*
 * Reads edges back from memory_edges, keeping those whose two ends are live atoms of the asked
 * region. list_edges, edge_page and provenance_edges all pass through with_listing, which settles
 * locks, connection and revalidation, and then run_edge_query, which walks the table in batches
 * and hands kept rows to a callback that decodes them and says when to stop. Without an id filter
 * the atom table is joined in SQL; with one, the edges are read alone and read_edge_ends fetches
 * their atoms for a test in memory. supersedes_edges shares that lookup but runs on a connection
 * passed in by its caller.
 */
#include "mem/write/edge_list.h"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "database/database.h"
#include "mem/core/decode.h"
#include "mem/core/engine.h"
#include "mem/core/registry.h"
#include "mem/core/sealed.h"
#include "mem/core/statement.h"

namespace quorvel::mem {

namespace {

constexpr std::uint64_t kProvenanceLimit = 10001;
// Key liveness is tested after the SQL LIMIT has been applied, so an encrypted region reads at
// least this many rows at a time. A query with limit 1 would otherwise need a fresh statement for
// each edge whose keys are gone.
constexpr std::uint64_t kSealedBatchMin = 64;

// Conditions name their values by position, so both lists grow together: a value must be added
// before the condition that uses its number, and the values must keep their order.
struct QueryParts {
  std::vector<sql::Value> params;
  std::vector<std::string> conditions;

  // Returns the placeholder number of the new value. The size after the push is that number
  // because placeholders count from 1.
  std::size_t add(sql::Value v) {
    params.push_back(std::move(v));
    return params.size();
  }
};

// False when the filter can match nothing.
MemResult<bool> push_id_filter(const AtomIdFilter& f, std::string_view column, QueryParts& q,
                               const core::CancelToken* cancel) {
  if (const auto* one = std::get_if<std::int64_t>(&f.v)) {
    const std::size_t n = q.add(sql::Value::integer(*one));
    q.conditions.push_back(fmt::format("{} = ${}", column, n));
    return true;
  }
  const auto* many = std::get_if<std::vector<std::int64_t>>(&f.v);
  // The unrestricted filter adds no condition and still counts as able to match.
  if (many == nullptr) return true;
  // An empty list leaves nothing to write inside IN, so it is reported through the return value
  // and run_edge_query ends without sending a statement.
  if (many->empty()) return false;
  std::string list;
  for (std::int64_t id : *many) {
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    // Ids are bound one by one, never written into the SQL text. With a single source id already
    // at $1, a destination list of 7 and 9 becomes "e.dst_id IN ($2, $3)".
    const std::size_t n = q.add(sql::Value::integer(id));
    if (!list.empty()) list += ", ";
    fmt::format_to(std::back_inserter(list), "${}", n);
  }
  q.conditions.push_back(fmt::format("{} IN ({})", column, list));
  return true;
}

// Picks the selected columns and, with them, where the key columns of a joined encrypted read
// begin. Provenance leaves out weight and evidence, so its rows cannot go through decode_edge_row,
// which wants five columns.
enum class RowShape : std::uint8_t { Edge, Provenance };

// An atom at an end of an edge: its region, expiry and key reference.
struct EdgeEnd {
  std::int64_t region_id = 0;
  sql::Value expires;
  sql::Value key_slot;
  sql::Value key_gen;
};
using EdgeEnds = std::unordered_map<std::int64_t, EdgeEnd>;

constexpr std::size_t kEndIdsPerStatement = 4096;

// Reads the atoms at the ends of the edge rows (source and destination ids
// in the first two columns) not yet in `ends`; an id without an atom stays out.
MemStatus read_edge_ends(sql::Connection& conn, const RegionHandle& handle, const sql::RowTable& rows, EdgeEnds& ends,
                         const core::CancelToken* cancel) {
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto row = rows.row(i);
    for (std::size_t c : {0, 1}) {
      auto id = value_as_i64(row[c]);
      if (!id) return mem_fail(std::move(id.error()));
      // Ids found by an earlier batch are not read again. An id that had no atom never enters the
      // map, so it is looked up once more if a later batch names it.
      if (!ends.contains(*id)) ids.push_back(*id);
    }
  }
  // Edges often share an end: rows (5, 7) and (5, 9) collect 5, 7, 5, 9, which shrink here to 5,
  // 7, 9.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const bool sealed = handle.encrypted();
  // Splits a long id list so that no statement carries more than kEndIdsPerStatement parameters:
  // 10000 ids go out as 4096, 4096 and 1808.
  for (std::size_t at = 0; at < ids.size(); at += kEndIdsPerStatement) {
    if (auto c = check_cancel(cancel); !c) return c;
    const std::size_t n = std::min(kEndIdsPerStatement, ids.size() - at);
    std::vector<sql::Value> params;
    params.reserve(n);
    std::string list;
    for (std::size_t i = 0; i < n; ++i) {
      params.push_back(sql::Value::integer(ids[at + i]));
      // Numbering restarts at $1 for each statement, matching the fresh parameter vector, while
      // `at` moves only the window over the ids.
      fmt::format_to(std::back_inserter(list), "{}${}", i == 0 ? "" : ", ", i + 1);
    }
    auto found = mem::query(conn,
                            fmt::format("SELECT id, region_id, expires_at{} FROM {} WHERE id IN ({})",
                                        sealed ? ", key_slot, key_gen" : "", handle.atom_table, list),
                            params);
    if (!found) return mem_fail(std::move(found.error()));
    for (const auto row : std::as_const(found->rows)) {
      auto id = value_as_i64(row[0]);
      if (!id) return mem_fail(std::move(id.error()));
      auto region = value_as_i64(row[1]);
      if (!region) return mem_fail(std::move(region.error()));
      EdgeEnd& end = ends[*id];
      end.region_id = *region;
      end.expires = row[2];
      // The key columns are selected just for an encrypted region, so row[3] and row[4] do not
      // exist otherwise.
      if (sealed) {
        end.key_slot = row[3];
        end.key_gen = row[4];
      }
    }
  }
  return {};
}


// The keyset walk over live region-local edges; `take` decodes one kept row
// and returns false once the result is full.
template <class Take>
MemStatus run_edge_query(database::DatabaseCore& db, sql::Connection& conn, const RegionHandle& handle,
                         const EdgeQuery& query, RowShape shape, const core::CancelToken* cancel, Take&& take) {
  // `take` reports a full result only after storing a row, so a limit of zero has to end here or
  // one edge would come back.
  if (query.limit == 0) return check_cancel(cancel);
  // Taken once, so that all batches judge expiry against the same moment and an atom cannot expire
  // halfway through the walk.
  const std::int64_t now = now_micros();
  // An id filter is read through the edge key (sources) or the destination
  // index, one statement for the edges and one for the atoms at their ends,
  // whose region and expiry are tested here: joined in one statement, every
  // named atom costs the join a planned probe of each table.
  const bool by_src = !std::holds_alternative<AtomIdFilter::Any>(query.src.v);
  // With both ends filtered only by_src is set. The destination filter still narrows the
  // statement, because the loop below pushes a condition for both filters.
  const bool by_dst = !by_src && !std::holds_alternative<AtomIdFilter::Any>(query.dst.v);
  const std::string_view table = handle.atom_table;
  const bool ends_in_memory = by_src || by_dst;
  const std::string from =
      ends_in_memory ? std::string("memory_edges e")
                     : fmt::format("memory_edges e JOIN {0} s ON s.id = e.src_id JOIN {0} d ON d.id = e.dst_id", table);
  QueryParts base;
  if (!ends_in_memory) {
    // These two must be the first values added: the conditions below name them as $1 and $2
    // literally. With a kind filter the kind is then $3, a cursor takes $4 to $6 and the limit $7.
    base.add(sql::Value::integer(handle.region_id));
    base.add(sql::Value::timestamp(now));
    base.conditions = {"s.region_id = $1", "d.region_id = $1", "(s.expires_at IS NULL OR s.expires_at > $2)",
                       "(d.expires_at IS NULL OR d.expires_at > $2)"};
  }
  for (auto [filter, column] : {std::pair{&query.src, "e.src_id"}, std::pair{&query.dst, "e.dst_id"}}) {
    auto can_match = push_id_filter(*filter, column, base, cancel);
    if (!can_match) return mem_fail(std::move(can_match.error()));
    if (!*can_match) return check_cancel(cancel);
  }
  if (query.kind) {
    const std::size_t n = base.add(sql::Value::text(edge_kind_str(*query.kind)));
    base.conditions.push_back(fmt::format("e.kind = ${}", n));
  }
  const bool sealed = handle.encrypted();
  const std::uint64_t batch = sealed ? std::max(query.limit, kSealedBatchMin) : query.limit;
  // The batch size is bound as a signed 64-bit integer, so a larger value would change in the
  // cast. An edge_page call with the largest page size ends here.
  if (batch > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail_invalid("edge fetch limit out of range");
  const std::string_view columns = shape == RowShape::Edge
                                       ? "e.src_id, e.dst_id, e.kind, e.weight, CAST(e.evidence_ref AS TEXT)"
                                       : "e.src_id, e.dst_id, e.kind";
  const std::string_view extra =
      sealed && !ends_in_memory ? ", s.id, s.key_slot, s.key_gen, d.id, d.key_slot, d.key_gen" : "";
  // The key columns follow the plain ones. For Edge the source atom's id, slot and generation are
  // columns 5, 6 and 7 and the destination's are 8, 9 and 10; for Provenance they start at 3 and
  // 6.
  const std::size_t key_col = shape == RowShape::Edge ? 5 : 3;
  // The in-memory twin of the joined conditions; the two must agree. Expiry is strict, so an atom
  // expiring exactly at `now` is already dead, and an expiry that is neither null nor a timestamp
  // counts as dead too.
  auto live_end = [&](const EdgeEnd& end) {
    return end.region_id == handle.region_id &&
           (end.expires.is_null() || (end.expires.is(sql::ValueKind::Timestamp) && end.expires.as_timestamp() > now));
  };
  EdgeEnds ends;

  std::optional<EdgeCursor> cursor = query.after;
  for (;;) {
    if (auto c = check_cancel(cancel); !c) return c;
    // Starts from a copy in each round, because the cursor and limit values are appended behind
    // the fixed ones and must not pile up.
    QueryParts q = base;
    if (cursor) {
      const std::size_t a = q.add(sql::Value::integer(cursor->src));
      const std::size_t b = q.add(sql::Value::integer(cursor->dst));
      const std::size_t c = q.add(sql::Value::text(edge_kind_str(cursor->kind)));
      // Selects rows strictly after the cursor in the ORDER BY order. After (5, 9, precedes) come
      // (5, 9, refines), then (5, 10, ...) and then (6, ...). Kinds compare as text here, which is
      // not their order in EdgeKind, so the stored text has to be bound, not the enum value.
      q.conditions.push_back(fmt::format(
          "(e.src_id > ${0} OR (e.src_id = ${0} AND e.dst_id > ${1}) OR (e.src_id = ${0} AND e.dst_id = ${1} AND "
          "e.kind > ${2}))",
          a, b, c));
    }
    const std::size_t n = q.add(sql::Value::integer(static_cast<std::int64_t>(batch)));
    auto rows = mem::query(
        conn,
        fmt::format("SELECT {}{} FROM {} WHERE {} ORDER BY e.src_id, e.dst_id, e.kind LIMIT ${}", columns, extra,
                    from, fmt::join(q.conditions, " AND "), n),
        q.params);
    if (!rows) return mem_fail(std::move(rows.error()));
    const std::size_t got = rows->rows.size();
    // Reached when the previous batch was full and happened to end on the last matching row.
    if (got == 0) return {};
    {
      // The next batch resumes after the last row read, kept or not.
      const auto last = rows->rows.row(got - 1);
      auto s = value_as_i64(last[0]);
      if (!s) return mem_fail(std::move(s.error()));
      auto d = value_as_i64(last[1]);
      if (!d) return mem_fail(std::move(d.error()));
      auto k = value_as_text(last[2]);
      if (!k) return mem_fail(std::move(k.error()));
      auto kind = parse_edge_kind(*k);
      if (!kind) return mem_fail(std::move(kind.error()));
      cursor = EdgeCursor{*s, *d, *kind};
    }
    std::vector<bool> keep(got, true);
    // Per kept row the key references of its two ends, in row order.
    std::vector<AtomKeyRef> refs;
    if (ends_in_memory) {
      if (auto r = read_edge_ends(conn, handle, rows->rows, ends, cancel); !r) return r;
      for (std::size_t i = 0; i < got; ++i) {
        const auto row = rows->rows.row(i);
        // The ids can be read directly here: read_edge_ends has already decoded both columns of
        // each row and would have failed on a value that is not an integer.
        const auto src = ends.find(row[0].as_integer());
        const auto dst = ends.find(row[1].as_integer());
        keep[i] = src != ends.end() && dst != ends.end() && live_end(src->second) && live_end(dst->second);
        if (!keep[i] || !sealed) continue;
        // Source before destination, two references for each kept row; the key step below counts
        // on that layout.
        for (const auto* end : {&*src, &*dst}) {
          auto ref = decode_atom_key_ref(end->first, end->second.key_slot, end->second.key_gen);
          if (!ref) return mem_fail(std::move(ref.error()));
          refs.push_back(*ref);
        }
      }
    } else if (sealed) {
      // The join has already tested region and expiry, so each row is still kept and adds its two
      // references.
      for (std::size_t i = 0; i < got; ++i) {
        if (auto c = check_cancel(cancel); !c) return c;
        const auto row = rows->rows.row(i);
        for (std::size_t base_col : {key_col, key_col + 3}) {
          auto id = value_as_i64(row[base_col]);
          if (!id) return mem_fail(std::move(id.error()));
          auto ref = decode_atom_key_ref(*id, row[base_col + 1], row[base_col + 2]);
          if (!ref) return mem_fail(std::move(ref.error()));
          refs.push_back(*ref);
        }
      }
    }
    if (sealed) {
      auto live = read_atom_key_slots(db, refs);
      if (!live) return mem_fail(std::move(live.error()));
      // `at` advances only over rows that added references. If rows 0 and 2 of three were kept,
      // row 0 owns entries 0 and 1 and row 2 owns entries 2 and 3. An edge stays only when both of
      // its ends still have their keys.
      std::size_t at = 0;
      for (std::size_t i = 0; i < got; ++i) {
        if (!keep[i]) continue;
        keep[i] = (*live)[at] && (*live)[at + 1];
        at += 2;
      }
    }
    for (std::size_t i = 0; i < got; ++i) {
      if (!keep[i]) continue;
      if (auto c = check_cancel(cancel); !c) return c;
      auto more = take(rows->rows.row(i));
      if (!more) return mem_fail(std::move(more.error()));
      if (!*more) return {};
    }
    // A short batch means the statement ran out of rows. A full one may have lost rows to the
    // checks above, so the walk goes on until `take` is satisfied.
    if (got < batch) return {};
  }
}

MemResult<MemoryEdge> decode_edge_row(std::span<const sql::Value> row) {
  if (row.size() < 5) return fail_invalid("unexpected edge row shape");
  MemoryEdge e;
  // Evidence is decoded first because the budget is charged by its content. An edge over budget
  // fails before its other columns are decoded.
  if (!row[4].is_null()) {
    auto ev = decode_stored_payload(row[4]);
    if (!ev) return mem_fail(std::move(ev.error()));
    e.evidence = std::move(*ev);
  }
  if (auto c = charge_read_budget_for_edge(ReadStack::Result, e.evidence ? &*e.evidence : nullptr); !c)
    return mem_fail(std::move(c.error()));
  auto s = value_as_i64(row[0]);
  if (!s) return mem_fail(std::move(s.error()));
  auto d = value_as_i64(row[1]);
  if (!d) return mem_fail(std::move(d.error()));
  auto k = value_as_text(row[2]);
  if (!k) return mem_fail(std::move(k.error()));
  auto kind = parse_edge_kind(*k);
  if (!kind) return mem_fail(std::move(kind.error()));
  auto w = decode_stored_f32(row[3]);
  if (!w) return mem_fail(std::move(w.error()));
  e.src = *s;
  e.dst = *d;
  e.kind = *kind;
  e.weight = *w;
  return e;
}

// The shell of a listing: revalidation under the session lock; an encrypted
// region is read under it, a plaintext one under a pin only.
template <class Run>
MemStatus with_listing(MemoryEngine& engine, std::string_view region, Run&& run) {
  database::DatabaseCore& db = *engine.db();
  const core::CancelTokenPtr token = db.active_cancel_token();
  if (auto c = check_cancel(token.get()); !c) return c;
  const std::string name = fold_region_name(region);
  auto handle = engine.attached_region(name);
  if (!handle) return mem_fail(std::move(handle.error()));
  EngineSessionGuard guard(db);
  auto conn = open_connection(engine);
  if (!conn) return mem_fail(std::move(conn.error()));
  // The handle was looked up before the session lock was taken, so the region may have changed
  // since; it is checked again here before any edge is read.
  if (auto v = handle->revalidate(engine, **conn, name, false); !v) {
    detach_stale_region_after_error(engine, name, handle->region_id, v.error(), guard);
    return v;
  }
  MemStatus result;
  // The guard is held through the whole read and is still there for the detach after an error. The
  // connection is reset before the guard goes.
  if (handle->encrypted()) {
    result = run(db, **conn, *handle, token.get());
    conn->reset();
    if (!result) detach_stale_region_after_error(engine, name, handle->region_id, result.error(), guard);
    guard.release();
  } else {
    // The pin is taken while the session lock is still held, so there is no moment at which the
    // region has neither. Long plaintext listings then run without blocking the session.
    auto pin = db.pin_region(handle->region_id);
    guard.release();
    result = run(db, **conn, *handle, token.get());
    // A plaintext attachment holds no keys: it can go here, outside every lock.
    if (!result && result.error().is(MemError::Kind::RegionNotFound))
      (void)engine.registry().remove(name, handle->region_id);
    conn->reset();
  }
  if (!result) return result;
  // A cancellation that arrives after the last row still turns the finished listing into an error.
  return check_cancel(token.get());
}

}  // namespace

MemResult<std::vector<SupersedesEdge>> supersedes_edges(sql::Connection& conn, const RegionHandle& handle,
                                                        std::int64_t now, const core::CancelToken* cancel) {
  const sql::Value kind = sql::Value::text(edge_kind_str(EdgeKind::Supersedes));
  // The edge table is not split by region, so this returns edges of the kind from other regions as
  // well; the test of both ends below removes them.
  auto rows = mem::query(conn, "SELECT src_id, dst_id FROM memory_edges WHERE kind = $1", std::span(&kind, 1));
  if (!rows) return mem_fail(std::move(rows.error()));
  std::vector<SupersedesEdge> out;
  if (rows->rows.empty()) return out;
  EdgeEnds ends;
  if (auto r = read_edge_ends(conn, handle, rows->rows, ends, cancel); !r) return mem_fail(std::move(r.error()));
  auto live_end = [&](EdgeEnds::const_iterator end) {
    return end != ends.end() && end->second.region_id == handle.region_id &&
           (end->second.expires.is_null() ||
            (end->second.expires.is(sql::ValueKind::Timestamp) && end->second.expires.as_timestamp() > now));
  };
  for (const auto row : std::as_const(rows->rows)) {
    const auto src = ends.find(row[0].as_integer());
    const auto dst = ends.find(row[1].as_integer());
    if (!live_end(src) || !live_end(dst)) continue;
    out.push_back(SupersedesEdge{src->first, dst->first, src->second.key_slot, src->second.key_gen,
                                 dst->second.key_slot, dst->second.key_gen});
  }
  return out;
}

MemStatus charge_read_budget_for_edge(ReadStack stack, const sql::JsonValue* evidence) {
  if (evidence == nullptr) return {};
  return charge_read_budget(stack, 0, 0, *evidence);
}

MemResult<std::vector<MemoryEdge>> list_edges(MemoryEngine& engine, std::string_view region, const EdgeQuery& q) {
  std::vector<MemoryEdge> out;
  auto r = with_listing(engine, region,
                        [&](database::DatabaseCore& db, sql::Connection& conn, const RegionHandle& handle,
                            const core::CancelToken* cancel) -> MemStatus {
                          // The limit comes from the caller and may be huge, so the up-front
                          // reservation is capped; beyond 1024 the vector grows as rows arrive.
                          out.reserve(std::min<std::uint64_t>(q.limit, 1024));
                          return run_edge_query(db, conn, handle, q, RowShape::Edge, cancel,
                                                [&](std::span<const sql::Value> row) -> MemResult<bool> {
                                                  auto e = decode_edge_row(row);
                                                  if (!e) return mem_fail(std::move(e.error()));
                                                  out.push_back(std::move(*e));
                                                  return out.size() < q.limit;
                                                });
                        });
  if (!r) return mem_fail(std::move(r.error()));
  return out;
}

MemResult<EdgePage> edge_page(MemoryEngine& engine, std::string_view region, std::optional<std::int64_t> src,
                              std::optional<std::int64_t> dst, std::optional<EdgeKind> kind,
                              std::optional<EdgeCursor> after, std::uint64_t page_size) {
  EdgePage page;
  // A zero page size answers with an empty page and no cursor before the region is looked up, so
  // an unknown region goes unreported.
  if (page_size == 0) return page;
  EdgeQuery q;
  q.src = src ? AtomIdFilter::one(*src) : AtomIdFilter::any();
  q.dst = dst ? AtomIdFilter::one(*dst) : AtomIdFilter::any();
  q.kind = kind;
  q.after = after;
  // One extra edge is requested to learn whether another page exists. With a page size of 10,
  // eleven edges back mean there is more: the page is cut to ten and the cursor names the tenth,
  // so the eleventh opens the next page. The largest value is left alone because adding one would
  // wrap to zero.
  q.limit = page_size == std::numeric_limits<std::uint64_t>::max() ? page_size : page_size + 1;
  auto edges = list_edges(engine, region, q);
  if (!edges) return mem_fail(std::move(edges.error()));
  if (edges->size() > page_size) {
    edges->resize(page_size);
    const MemoryEdge& last = edges->back();
    page.next = EdgeCursor{last.src, last.dst, last.kind};
  }
  // Charged after the cut, so the extra edge does not count against the Scan budget, though
  // decoding has already charged it to the Result budget.
  for (const MemoryEdge& e : *edges)
    if (auto c = charge_read_budget_for_edge(ReadStack::Scan, e.evidence ? &*e.evidence : nullptr); !c)
      return mem_fail(std::move(c.error()));
  page.edges = std::move(*edges);
  return page;
}

MemResult<std::vector<std::pair<std::int64_t, std::int64_t>>> provenance_edges(MemoryEngine& engine,
                                                                               std::string_view region,
                                                                               std::span<const std::int64_t> ids) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  EdgeQuery q;
  // An empty `ids` becomes a filter that matches nothing, not one that matches any atom, so the
  // result is empty.
  q.src = AtomIdFilter::any_of(std::vector<std::int64_t>(ids.begin(), ids.end()));
  q.kind = EdgeKind::DerivedFrom;
  q.limit = kProvenanceLimit;
  auto r = with_listing(engine, region,
                        [&](database::DatabaseCore& db, sql::Connection& conn, const RegionHandle& handle,
                            const core::CancelToken* cancel) -> MemStatus {
                          return run_edge_query(db, conn, handle, q, RowShape::Provenance, cancel,
                                                [&](std::span<const sql::Value> row) -> MemResult<bool> {
                                                  auto s = value_as_i64(row[0]);
                                                  if (!s) return mem_fail(std::move(s.error()));
                                                  auto d = value_as_i64(row[1]);
                                                  if (!d) return mem_fail(std::move(d.error()));
                                                  out.emplace_back(*s, *d);
                                                  return out.size() < q.limit;
                                                });
                        });
  if (!r) return mem_fail(std::move(r.error()));
  return out;
}

}  // namespace quorvel::mem
