/*
 * Builds the SQL for atom reads, turns rows into hits and charges them to two read budgets, Scan
 * while rows are decoded and Result before hits are handed to the caller. Region entry points go
 * through start_region_read and run_region_read, then choose a path by whether the handle is
 * encrypted: plain rows decode directly, while sealed rows first need their live wrapped key, are
 * opened in memory and stay in ProtectedHit until they are unwrapped. The id reads collect hits in
 * a map and restore the caller's order afterwards. A SealedScanMemo carried between calls lets one
 * read skip opening rows whose digest is unchanged.
 */
#include "mem/recall/fetch.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "mem/core/atom_ids.h"
#include "mem/core/decode.h"
#include "mem/core/new_atom.h"
#include "mem/core/read_limits.h"
#include "mem/core/region_read.h"
#include "mem/core/sealed.h"
#include "mem/core/statement.h"
#include "mem/sealed/sealed_ann.h"
#include "sql/session/connection.h"

namespace quorvel::mem {

namespace {

// The order is a contract: decode_plaintext_atom_row reads id, kind, payload and text at 0 to 3,
// and kPlainAtomColumns gives the positions of the rest. Moving a column here means changing both.
constexpr std::string_view kPlainColumns =
    "id, kind, payload, text_content, score, confidence, immutable, created_at, expires_at";
// One sealed column stands in for payload and text_content, so score and the columns after it sit
// one place earlier than in a plain row. key_slot and key_gen land at 8 and 9, the positions
// passed to read_live_atom_keys.
constexpr std::string_view kSealedColumns =
    "id, kind, sealed, score, confidence, immutable, created_at, expires_at, key_slot, key_gen";
// Bounds the id list of a statement: 10000 ids are read as 4096, 4096 and 1808.
constexpr std::size_t kIdsPerStatement = 4096;

// Limits past the signed range read every row anyway; the statement text
// cannot hold them.
std::int64_t sql_limit(std::uint64_t limit) noexcept {
  // The comparison is made unsigned, before the cast, so a limit of 2^63 becomes 2^63 - 1 rather
  // than a negative LIMIT.
  return limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(limit);
}

// Where a row keeps the plain columns of an atom.
constexpr StoredAtomColumns kPlainAtomColumns{.score = 4, .confidence = 5, .created_at = 7, .immutable = 6, .expires_at = 8};
constexpr StoredAtomColumns kSealedAtomColumns{.score = 3, .confidence = 4, .created_at = 6, .immutable = 5, .expires_at = 7};

// Importance, confidence, created_at, expires_at, immutable, in that order
// of failure.
MemStatus decode_atom_columns(std::span<const sql::Value> row, const StoredAtomColumns& at, AtomHit& h) {
  // The fields are decoded together before h is touched, so a failure leaves the hit as it was.
  auto f = decode_stored_atom_fields(row, at);
  if (!f) return mem_fail(std::move(f.error()));
  h.importance = f->score;
  h.confidence = f->confidence;
  h.created_at = f->created_at;
  h.expires_at = f->expires_at;
  h.immutable = f->immutable;
  return {};
}

// Wipes an opened atom's payload strings on every way out (its text wipes itself).
struct OpenedAtomWipe {
  // A reference, so the opened atom must outlive the guard.
  OpenedAtom& atom;
  ~OpenedAtomWipe() { wipe_json(atom.payload); }
};

// The columns of a sealed row besides id, text and payload, in the order
// their failures are reported: kind, the read-budget charge, importance,
// confidence, created_at, expires_at, immutable.
MemResult<ProtectedHit> decode_opened_row(std::span<const sql::Value> row, std::int64_t id, OpenedAtom& opened) {
  // Declared before the first return so that a bad kind, a refused charge or a bad column still
  // wipes the payload. On success the payload has been moved into the hit by the time this runs.
  OpenedAtomWipe wipe{opened};
  auto kind = value_as_text(row[1]);
  if (!kind) return mem_fail(std::move(kind.error()));
  // Charged on the opened sizes before the text is copied, so a row over budget is refused without
  // a second copy of its content.
  if (auto c = charge_read_budget(ReadStack::Scan, kind->size(), opened.text.size(), opened.payload); !c)
    return mem_fail(std::move(c.error()));
  AtomHit h;
  h.id = id;
  if (auto r = decode_atom_columns(row, kSealedAtomColumns, h); !r) return mem_fail(std::move(r.error()));
  // The hit goes under ProtectedHit while it holds just numbers; kind, text and payload are added
  // once it is protected.
  ProtectedHit out(std::move(h));
  out.hit().kind.assign(*kind);
  // The text is copied because opened.text keeps its own buffer to wipe, while the payload can be
  // moved.
  out.hit().text.assign(as_string_view(opened.text));
  out.hit().payload = std::move(opened.payload);
  return out;
}

// Opens a sealed row (columns of kSealedColumns) whose key is live. With a
// filter, a row whose payload does not contain it gives none, wiped.
MemResult<std::optional<ProtectedHit>> open_sealed_row(std::span<const sql::Value> row, std::int64_t id,
                                                       const crypto::Key32& wrap_key, const crypto::WrappedKey& wrapped,
                                                       const sql::JsonValue* filter) {
  // Checked first because as_bytes below reads the column as a blob.
  if (!row[2].is(sql::ValueKind::Blob)) return fail_invalid(fmt::format("expected blob, got {}", row[2].debug()));
  // The row id takes part in opening, so the id passed must be that of the row the bytes came
  // from. The cast keeps the bit pattern of a negative id.
  auto opened = open_sealed_atom(wrap_key, std::span<const std::uint8_t, 40>(wrapped), static_cast<std::uint64_t>(id),
                                 row[2].as_bytes());
  if (!opened) return mem_fail(std::move(opened.error()));
  // The payload can be read only after opening, so containment is tested here and not in SQL as
  // for plain rows. A row that fails it returns before decode_opened_row and so is not charged to
  // the Scan budget.
  if (filter != nullptr && !json_contains(opened->payload, *filter)) {
    wipe_json(opened->payload);
    // Success holding an empty optional means the row did not match; the scan skips it instead of
    // stopping as it would on an error.
    return std::optional<ProtectedHit>{};
  }
  auto hit = decode_opened_row(row, id, *opened);
  if (!hit) return mem_fail(std::move(hit.error()));
  return std::optional<ProtectedHit>(std::move(*hit));
}

// A sealed row's digest for a memo: its wrapped key, then its sealed bytes.
crypto::Blake3Digest sealed_row_digest(const crypto::WrappedKey& wrapped, std::span<const std::uint8_t> sealed) {
  // The wrapped key has a fixed length of 40 bytes, so hashing it straight before the sealed bytes
  // leaves no doubt where one ends and the other begins.
  crypto::Blake3Hasher h;
  h.update(wrapped.data(), wrapped.size());
  h.update(sealed);
  return h.finalize();
}

// Sealed scan; `engine_batches` picks the engine's batch sizing (newest
// reads whole batches; the size is a parameter) over the maintenance one.
// With a memo (no filter, not newest), a live row the memo holds unchanged is
// charged as when it was opened and its id goes to `unchanged` instead; the
// memo's rows become the rows of this scan.
MemResult<std::vector<ProtectedHit>> scan_sealed_atoms(sql::Connection& conn, database::DatabaseCore& db,
                                                       std::int64_t region_id, std::string_view atom_table,
                                                       const FetchQuery& q, const crypto::Key32& wrap_key,
                                                       const core::CancelToken* cancel, bool engine_batches,
                                                       SealedScanMemo* memo = nullptr,
                                                       std::vector<std::int64_t>* unchanged = nullptr) {
  // Gathers the memo entries of this scan apart from the old ones, which are still needed for
  // comparison until the loop is done.
  std::unordered_map<std::int64_t, SealedScanMemo::Row> seen;
  std::vector<sql::Value> params{sql::Value::integer(region_id)};
  std::string clauses;
  // The value is pushed first, so params.size() is already its placeholder number. With region_id
  // as $1, a kind becomes $2 and the expiry time $3; without a kind or dates the expiry time is
  // $2.
  auto add = [&](std::string_view clause, sql::Value v) {
    params.push_back(std::move(v));
    clauses += fmt::format(fmt::runtime(clause), params.size());
  };
  if (q.kind) add(" AND kind = ${}", sql::Value::text(*q.kind));
  if (q.created_from) add(" AND created_at >= ${}", sql::Value::timestamp(*q.created_from));
  if (q.created_before) add(" AND created_at < ${}", sql::Value::timestamp(*q.created_before));
  // The clock is read once, so the pages of one scan agree on which atoms have expired.
  add(" AND (expires_at IS NULL OR expires_at > ${})", sql::Value::timestamp(now_micros()));
  // A newest scan uses its cursor as a falling upper bound, so after_id needs a clause of its own.
  // In an ascending scan after_id is simply where the cursor starts.
  if (q.newest && q.after_id) add(" AND id > ${}", sql::Value::integer(*q.after_id));
  // Parameters up to here stay the same for the whole scan; the cursor and the batch size are put
  // after them page by page. With a kind and no dates fixed is 3, so the cursor is $4 and the
  // engine's LIMIT is $5.
  const std::size_t fixed = params.size();
  const std::string head = fmt::format("SELECT {} FROM {} WHERE region_id = $1{} AND id {} ${} ORDER BY id {} LIMIT ",
                                       kSealedColumns, atom_table, clauses, q.newest ? "<" : ">", fixed + 1,
                                       q.newest ? "DESC" : "ASC");
  // With the batch size as a parameter the statement text stays the same from page to page,
  // whatever the size.
  const std::string engine_sql = fmt::format("{}${}", head, fixed + 2);
  // A first page of one kind without a cursor bound: a bound on the id makes
  // the planner walk the region's (region_id, id) index over every kind,
  // while without it the (region_id, kind) index reads only this kind.
  const bool kind_first_page = q.kind && !q.after_id;
  const std::string first_head = fmt::format("SELECT {} FROM {} WHERE region_id = $1{} ORDER BY id {} LIMIT ",
                                             kSealedColumns, atom_table, clauses, q.newest ? "DESC" : "ASC");
  // Without a cursor parameter the LIMIT moves down one number, to $4 in the example of region,
  // kind and expiry time.
  const std::string first_engine_sql = fmt::format("{}${}", first_head, fixed + 1);
  const sql::JsonValue* filter = q.payload_filter ? &*q.payload_filter : nullptr;

  // Starts at the far end of the id range in the direction of the scan, unless after_id gives an
  // ascending scan its starting point.
  std::int64_t cursor = q.newest ? std::numeric_limits<std::int64_t>::max()
                                 : q.after_id.value_or(std::numeric_limits<std::int64_t>::min());
  bool first = kind_first_page;
  std::vector<ProtectedHit> hits;
  // Rows found so far: opened, and taken unchanged from the memo.
  auto found = [&] { return hits.size() + (unchanged != nullptr ? unchanged->size() : 0); };
  const std::uint64_t limit = q.limit;
  while (limit > 0) {
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    // Cannot wrap around: the loop is left as soon as found() reaches the limit, and hits.size()
    // is at most found(). Rows taken from the memo are not subtracted, so with a memo a page may
    // ask for more rows than are still missing, and the inner loop stops at the limit.
    const std::uint64_t wanted = limit - hits.size();
    // With a filter the number of rows needed for the limit is unknown, so sizing the page by the
    // limit could mean many tiny pages. A limit of 10 asks for 10 rows unfiltered but for 4096
    // with a filter.
    const bool whole = filter != nullptr || (engine_batches && q.newest);
    const std::size_t batch = whole ? kSealedScanBatch : static_cast<std::size_t>(std::min<std::uint64_t>(wanted, kSealedScanBatch));
    // Drops the cursor and batch size of the page before, so the numbering fixed in the statement
    // text stays right.
    params.resize(fixed);
    if (!first) params.push_back(sql::Value::integer(cursor));
    std::string literal_sql;
    if (engine_batches)
      params.push_back(sql::Value::integer(static_cast<std::int64_t>(batch)));
    else
      literal_sql = fmt::format("{}{}", first ? first_head : head, batch);
    auto rows = query(conn, engine_batches ? (first ? first_engine_sql : engine_sql) : literal_sql, params);
    // Later pages need the id bound even for a single kind, or they would read the first page
    // again.
    first = false;
    if (!rows) return mem_fail(std::move(rows.error()));
    const sql::RowTable& table = rows->rows;
    if (table.empty()) break;
    // Looks up the keys of the whole page at once. Entry i belongs to row i and is empty when that
    // row has no live key.
    auto keys = read_live_atom_keys(table, db, 8, 9);
    if (!keys) return mem_fail(std::move(keys.error()));
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
      const auto row = table.row(i);
      auto id = value_as_i64(row[0]);
      if (!id) return mem_fail(std::move(id.error()));
      // Advanced before a row can be skipped, so a page made up of rows without live keys or
      // without a match still moves the scan forward.
      cursor = *id;
      // A row without a live key cannot be opened. It is left out without an error and does not
      // count toward the limit, which is why further pages may be needed.
      if (i >= keys->size() || !(*keys)[i]) continue;
      SealedScanMemo::Row* memo_row = nullptr;
      // A value that is not a blob has no bytes to digest and falls through to open_sealed_row,
      // which reports it.
      if (memo != nullptr && row[2].is(sql::ValueKind::Blob)) {
        memo_row = &seen[*id];
        memo_row->digest = sealed_row_digest(*(*keys)[i], row[2].as_bytes());
        auto prior = memo->rows.find(*id);
        if (prior != memo->rows.end() && prior->second.digest == memo_row->digest) {
          // The charge is carried into the new entry because the row is not opened, so its sizes
          // are not known in this scan.
          memo_row->charged = prior->second.charged;
          if (auto c = charge_read_budget_bytes(ReadStack::Scan, memo_row->charged); !c)
            return mem_fail(std::move(c.error()));
          // A caller that passes a memo must pass this list too; the pointer is not tested here.
          unchanged->push_back(*id);
          if (found() >= limit) break;
          continue;
        }
      }
      auto hit = open_sealed_row(row, *id, wrap_key, *(*keys)[i], filter);
      if (!hit) return mem_fail(std::move(hit.error()));
      if (!*hit) continue;
      // A row reaching this point with an entry was new or changed. What it costs is stored now so
      // that a later scan can charge the same without opening it.
      if (memo_row != nullptr) {
        const AtomHit& h = (*hit)->hit();
        memo_row->charged = read_charge(h.kind.size(), h.text.size(), h.payload);
      }
      hits.push_back(std::move(**hit));
      if (found() >= limit) break;
    }
    // The break on reaching the limit lands here as well, so the page's keys are cleared before
    // the scan ends or goes on.
    for (auto& k : *keys)
      if (k) crypto::zeroize_bytes(k->data(), k->size());
    // Fewer rows than asked for means the range is used up, which saves a last empty query. The
    // count is of rows read and not of hits, since skipped rows say nothing about whether more
    // follow.
    if (found() >= limit || table.size() < batch) break;
  }
  // The rows were collected from the greatest id down. With ids 1 to 5 and a limit of 2 the scan
  // finds 5 and 4 and returns 4 and 5.
  if (q.newest) std::reverse(hits.begin(), hits.end());
  // Replacing the map instead of merging drops entries for rows this scan did not meet. An error
  // returns earlier and leaves the old rows in place, so the caller has to clear them.
  if (memo != nullptr) memo->rows = std::move(seen);
  return hits;
}

// Takes the hits out of ProtectedHit, so the wiping of what comes back is up to the caller from
// here on.
MemResult<std::vector<AtomHit>> unwrap(MemResult<std::vector<ProtectedHit>> hits) {
  if (!hits) return mem_fail(std::move(hits.error()));
  return ProtectedHit::unwrap_all(std::move(*hits));
}

}  // namespace

MemResult<AtomHit> decode_plaintext_atom_row(std::span<const sql::Value> row) {
  // The decoders below index up to column 8 without checking again.
  if (row.size() < 9) return fail_invalid("unexpected fetch row shape");
  auto kind = value_as_text(row[1]);
  if (!kind) return mem_fail(std::move(kind.error()));
  auto payload = decode_stored_payload(row[2]);
  if (!payload) return mem_fail(std::move(payload.error()));
  auto text = decode_stored_text(row[3]);
  if (!text) return mem_fail(std::move(text.error()));
  // The charge needs the decoded sizes, so it follows kind, payload and text but comes before id
  // and the numeric columns. A row that is both over budget and has a bad id reports the budget.
  if (auto c = charge_read_budget(ReadStack::Scan, kind->size(), text->size(), *payload); !c) {
    wipe_string(*text);
    return mem_fail(std::move(c.error()));
  }
  AtomHit h;
  auto id = value_as_i64(row[0]);
  if (!id) return mem_fail(std::move(id.error()));
  if (auto r = decode_atom_columns(row, kPlainAtomColumns, h); !r) return mem_fail(std::move(r.error()));
  h.id = *id;
  h.kind.assign(*kind);
  h.text = std::move(*text);
  h.payload = std::move(*payload);
  return h;
}

// One statement is enough because the payload filter runs in SQL and no row is dropped after the
// query, so LIMIT counts exactly the rows returned. For newest the order is descending and the
// result is turned round at the end.
MemResult<std::vector<AtomHit>> scan_plaintext_atoms(sql::Connection& conn, std::int64_t region_id,
                                                     std::string_view atom_table, const FetchQuery& q,
                                                     const core::CancelToken* cancel) {
  std::vector<sql::Value> params{sql::Value::integer(region_id)};
  std::string clauses;
  auto add = [&](std::string_view clause, sql::Value v) {
    params.push_back(std::move(v));
    clauses += fmt::format(fmt::runtime(clause), params.size());
  };
  if (q.kind) add(" AND kind = ${}", sql::Value::text(*q.kind));
  if (q.payload_filter) add(" AND payload @> CAST(${} AS JSONB)", sql::Value::text(compact_json(*q.payload_filter)));
  // Applies in both directions, since there is no cursor here that could take its place.
  if (q.after_id) add(" AND id > ${}", sql::Value::integer(*q.after_id));
  if (q.created_from) add(" AND created_at >= ${}", sql::Value::timestamp(*q.created_from));
  if (q.created_before) add(" AND created_at < ${}", sql::Value::timestamp(*q.created_before));
  add(" AND (expires_at IS NULL OR expires_at > ${})", sql::Value::timestamp(now_micros()));
  const std::string sql = fmt::format("SELECT {} FROM {} WHERE region_id = $1{} ORDER BY id {} LIMIT {}", kPlainColumns,
                                      atom_table, clauses, q.newest ? "DESC" : "ASC", sql_limit(q.limit));
  auto rows = query(conn, sql, params);
  if (!rows) return mem_fail(std::move(rows.error()));
  std::vector<AtomHit> hits;
  hits.reserve(rows->rows.size());
  for (const auto row : std::as_const(rows->rows)) {
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    auto hit = decode_plaintext_atom_row(row);
    if (!hit) return mem_fail(std::move(hit.error()));
    hits.push_back(std::move(*hit));
  }
  if (q.newest) std::reverse(hits.begin(), hits.end());
  return hits;
}

// The key pointer alone decides the path: null reads plain rows and leaves db unused. The final
// false puts the batch size into the statement as a literal and sizes unfiltered newest pages by
// the limit too.
MemResult<std::vector<AtomHit>> scan_atoms_db(sql::Connection& conn, database::DatabaseCore& db,
                                              std::int64_t region_id, std::string_view atom_table,
                                              const FetchQuery& query, const crypto::Key32* atom_wrap_key,
                                              const core::CancelToken* cancel) {
  if (atom_wrap_key == nullptr) return scan_plaintext_atoms(conn, region_id, atom_table, query, cancel);
  return unwrap(scan_sealed_atoms(conn, db, region_id, atom_table, query, *atom_wrap_key, cancel, false));
}

// Charges the Scan budget through the row decoders but not the Result budget, which fetch adds on
// top.
MemResult<std::vector<AtomHit>> scan_atoms(MemoryEngine& engine, std::string_view region, const FetchQuery& q) {
  auto start = start_region_read(engine, region);
  if (!start) return mem_fail(std::move(start.error()));
  const core::CancelToken* cancel = start->cancel();
  const std::string& name = start->name;
  const RegionHandle* handle = &start->handle;
  // Tested after start_region_read, so a region that cannot be started is still an error when
  // nothing is asked for.
  if (q.limit == 0) return std::vector<AtomHit>{};
  auto hits = run_region_read(engine, name, *handle, [&](sql::Connection& conn) -> MemResult<std::vector<AtomHit>> {
    if (!handle->encrypted()) return scan_plaintext_atoms(conn, handle->region_id, handle->atom_table, q, cancel);
    return unwrap(scan_sealed_atoms(conn, *engine.db(), handle->region_id, handle->atom_table, q,
                                    *handle->atom_wrap_key, cancel, true));
  });
  if (!hits) return hits;
  // A cancel can arrive after the last check inside the scan. The hits are plain AtomHits by now
  // and do not wipe themselves, hence the loop.
  if (core::cancelled(cancel)) {
    for (AtomHit& h : *hits) wipe_hit(h);
    return mem_fail(MemError::interrupted());
  }
  return hits;
}

MemResult<std::vector<AtomHit>> fetch(MemoryEngine& engine, std::string_view region, const FetchQuery& query) {
  auto hits = scan_atoms(engine, region, query);
  if (!hits) return hits;
  for (const AtomHit& h : *hits) {
    // The list is handed over whole or not at all: one refusal wipes the hits already charged as
    // well as those still to come.
    if (auto c = charge_read_budget(ReadStack::Result, h.kind.size(), h.text.size(), h.payload); !c) {
      for (AtomHit& w : *hits) wipe_hit(w);
      return mem_fail(std::move(c.error()));
    }
  }
  return hits;
}

// Leaves the cursor, dates and newest at their defaults, so the result is the first matches by id.
MemResult<std::vector<AtomHit>> fetch_kind(MemoryEngine& engine, std::string_view region, std::string_view kind,
                                           const std::optional<sql::JsonValue>& payload_filter, std::uint64_t limit) {
  FetchQuery q;
  q.kind = std::string(kind);
  q.payload_filter = payload_filter;
  q.limit = limit;
  return fetch(engine, region, q);
}

MemResult<bool> visit_stored_kind(MemoryEngine& engine, std::string_view region, std::string_view kind,
                                  std::uint64_t limit, const StoredKindTake& take) {
  // Asked before the region is started, so a caller with a budget falls back to fetch_kind without
  // having paid for a region lookup.
  if (current_read_budget(ReadStack::Scan) || current_read_budget(ReadStack::Result)) return false;
  auto start = start_region_read(engine, region);
  if (!start) return mem_fail(std::move(start.error()));
  const core::CancelToken* cancel = start->cancel();
  const std::string& name = start->name;
  const RegionHandle* handle = &start->handle;
  if (handle->encrypted()) return false;
  // True means the read was done, here with no rows to hand over; false is kept for regions and
  // budgets this path does not serve.
  if (limit == 0) return true;
  auto read = run_region_read(engine, name, *handle, [&](sql::Connection& conn) -> MemResult<bool> {
    // Four columns rather than a hit's nine: the rows a kind holds are many.
    const std::string sql = fmt::format(
        "SELECT id, text_content, payload, immutable FROM {} WHERE region_id = $1 AND kind = $2 AND (expires_at IS NULL OR "
        "expires_at > $3) ORDER BY id LIMIT {}",
        handle->atom_table, sql_limit(limit));
    const sql::Value params[] = {sql::Value::integer(handle->region_id), sql::Value::text(std::string(kind)),
                                 sql::Value::timestamp(now_micros())};
    auto rows = query(conn, sql, params);
    if (!rows) return mem_fail(std::move(rows.error()));
    for (const auto row : std::as_const(rows->rows)) {
      if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
      auto id = value_as_i64(row[0]);
      if (!id) return mem_fail(std::move(id.error()));
      // as_text below needs a text value, so other types are stopped here. decode_stored_text is
      // called just for its error, and NULL is passed on as empty text.
      if (!row[1].is_null() && !row[1].is(sql::ValueKind::Text)) return mem_fail(decode_stored_text(row[1]).error());
      auto immutable = decode_stored_bool(row[3], "boolean");
      if (!immutable) return mem_fail(std::move(immutable.error()));
      // The row holds views into the result table, so take must copy what it wants to keep.
      const StoredKindRow stored{*id, row[1].is_null() ? std::string_view() : row[1].as_text(), &row[2], *immutable};
      // An error from take ends the read and becomes its result. Rows handed over before that are
      // not taken back.
      if (auto t = take(stored); !t) return mem_fail(std::move(t.error()));
    }
    return true;
  });
  if (!read) return read;
  // Rows have already been given to take when this fails, so a caller must discard what it
  // gathered whenever it gets an error.
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  return true;
}

// Scans through the memo, then charges the Result budget for opened and unchanged rows alike, so
// skipping the opening does not make a read cheaper in budget terms.
MemResult<KindChanges> fetch_kind_changes(MemoryEngine& engine, std::string_view region, std::string_view kind,
                                          std::uint64_t limit, SealedScanMemo& memo) {
  // Error exits go through here because the memo may already describe rows that the caller will
  // not receive. Kept, it would report them as unchanged next time.
  auto failed = [&memo](MemError e) {
    memo.clear();
    return mem_fail(std::move(e));
  };
  auto start = start_region_read(engine, region);
  if (!start) return failed(std::move(start.error()));
  const core::CancelToken* cancel = start->cancel();
  const std::string& name = start->name;
  const RegionHandle* handle = &start->handle;
  KindChanges out;
  // The caller gets no rows, so the memo must not claim that it holds some.
  if (limit == 0) {
    memo.clear();
    return out;
  }
  FetchQuery q;
  q.kind = std::string(kind);
  q.limit = limit;
  auto opened = run_region_read(engine, name, *handle, [&](sql::Connection& conn) -> MemResult<std::vector<AtomHit>> {
    if (!handle->encrypted()) {
      memo.clear();
      return scan_plaintext_atoms(conn, handle->region_id, handle->atom_table, q, cancel);
    }
    // The memo speaks for rows opened with this region's wrap key only.
    if (memo.region_id != handle->region_id || memo.wrap_key.expired() ||
        memo.wrap_key.lock() != handle->atom_wrap_key) {
      memo.clear();
      memo.region_id = handle->region_id;
      memo.wrap_key = handle->atom_wrap_key;
    }
    // q has neither a filter nor newest set, as the memo path requires. The memo's rows are
    // replaced inside this call, so the charges read below come from this scan.
    return unwrap(scan_sealed_atoms(conn, *engine.db(), handle->region_id, handle->atom_table, q,
                                    *handle->atom_wrap_key, cancel, true, &memo, &out.unchanged));
  });
  if (!opened) return failed(std::move(opened.error()));
  out.opened = std::move(*opened);
  if (core::cancelled(cancel)) {
    for (AtomHit& h : out.opened) wipe_hit(h);
    return failed(MemError::interrupted());
  }
  // The result budget, in id order over both lists as fetch charges it.
  std::size_t u = 0;
  // Merges two ascending lists. With opened ids 3 and 8 and unchanged id 5, the charges are made
  // for 3, 5 and 8, so a budget runs out at the same row as in a plain fetch.
  for (std::size_t o = 0; o < out.opened.size() || u < out.unchanged.size();) {
    const bool take_unchanged =
        o == out.opened.size() || (u < out.unchanged.size() && out.unchanged[u] < out.opened[o].id);
    // The charged amount is found for each unchanged id because the scan entered it in the memo
    // before listing the id. u advances inside the expression, o after it, since the other branch
    // still reads opened[o] several times.
    auto c = take_unchanged ? charge_read_budget_bytes(ReadStack::Result, memo.rows[out.unchanged[u++]].charged)
                            : charge_read_budget(ReadStack::Result, out.opened[o].kind.size(),
                                                 out.opened[o].text.size(), out.opened[o].payload);
    if (!take_unchanged) ++o;
    if (!c) {
      // Unchanged rows are bare ids here, so only the opened ones hold content to wipe.
      for (AtomHit& w : out.opened) wipe_hit(w);
      return failed(std::move(c.error()));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// By id

MemStatus check_unique_ids(std::span<const std::int64_t> ids) {
  // The first repeat met in input order is the one reported: 5, 9, 9, 5 names 9.
  std::unordered_set<std::int64_t> seen;
  seen.reserve(ids.size());
  for (std::int64_t id : ids)
    if (!seen.insert(id).second) return fail_invalid(fmt::format("atom ids must be unique; duplicate id {}", id));
  return {};
}

// Rows come back in no set order and are keyed by id. Ids that are expired, absent from the region
// or without a live key simply have no entry.
MemResult<AtomsById> fetch_rows_by_ids(sql::Connection& conn, database::DatabaseCore& db, std::int64_t region_id,
                                       std::string_view atom_table, std::span<const std::int64_t> ids,
                                       const crypto::Key32* wrap_key, const core::CancelToken* cancel) {
  // Taken once, so the chunks share a single expiry time.
  const sql::Value now = sql::Value::timestamp(now_micros());
  std::vector<sql::Value> params;
  AtomsById atoms;
  atoms.reserve(ids.size());
  for (std::size_t at = 0; at < ids.size(); at += kIdsPerStatement) {
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    const auto chunk = ids.subspan(at, std::min(kIdsPerStatement, ids.size() - at));
    // Rebuilt for each chunk so that $1 and $2 are the region and the time again and no values of
    // the chunk before remain.
    params = {sql::Value::integer(region_id), now};
    const std::string sql = fmt::format(
        "SELECT {} FROM {} WHERE region_id = $1 AND id IN ({}) AND (expires_at IS NULL OR expires_at > $2)",
        wrap_key ? kSealedColumns : kPlainColumns, atom_table, id_list_items(chunk, params));
    auto rows = query(conn, sql, params);
    if (!rows) return mem_fail(std::move(rows.error()));
    const sql::RowTable& table = rows->rows;
    if (wrap_key == nullptr) {
      for (const auto row : table) {
        if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
        auto hit = decode_plaintext_atom_row(row);
        if (!hit) return mem_fail(std::move(hit.error()));
        // Copied out before the move, because the order in which the arguments of insert_or_assign
        // are evaluated is not fixed.
        const std::int64_t id = hit->id;
        atoms.insert_or_assign(id, ProtectedHit(std::move(*hit)));
      }
      continue;
    }
    auto keys = read_live_atom_keys(table, db, 8, 9);
    if (!keys) return mem_fail(std::move(keys.error()));
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
      const auto row = table.row(i);
      auto id = value_as_i64(row[0]);
      if (!id) return mem_fail(std::move(id.error()));
      if (i >= keys->size() || !(*keys)[i]) continue;
      // decode_opened_row looks at the kind only after the atom has been opened; testing it here
      // fails a bad row before that work is done.
      if (!row[1].is(sql::ValueKind::Text)) return fail_invalid(fmt::format("expected text, got {}", row[1].debug()));
      // Without a filter a successful result holds a hit, so the double dereference below needs no
      // test.
      auto hit = open_sealed_row(row, *id, *wrap_key, *(*keys)[i], nullptr);
      if (!hit) return mem_fail(std::move(hit.error()));
      atoms.insert_or_assign(*id, std::move(**hit));
    }
    for (auto& k : *keys)
      if (k) crypto::zeroize_bytes(k->data(), k->size());
  }
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  return atoms;
}

// Gives one slot per id: for 9, 4, 7 with no live atom 4, the slots are 9, empty, 7. A hit is
// moved out and erased, so a repeated id would find nothing the second time, which is why
// fetch_by_ids insists on unique ids.
std::vector<std::optional<ProtectedHit>> take_hits_in_input_order(AtomsById& atoms,
                                                                  std::span<const std::int64_t> ids) {
  std::vector<std::optional<ProtectedHit>> out(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto it = atoms.find(ids[i]);
    if (it == atoms.end()) continue;
    out[i].emplace(std::move(it->second));
    atoms.erase(it);
  }
  return out;
}

MemResult<std::vector<std::optional<AtomHit>>> charge_result_budget_or_wipe(
    std::vector<std::optional<ProtectedHit>> hits) {
  for (const auto& h : hits) {
    if (!h) continue;
    const AtomHit& a = h->hit();
    // Dropping the list on refusal wipes every hit.
    if (auto c = charge_read_budget(ReadStack::Result, a.kind.size(), a.text.size(), a.payload); !c)
      return mem_fail(std::move(c.error()));
  }
  // A second pass, so no hit leaves its ProtectedHit before the whole list has been accepted by
  // the budget.
  std::vector<std::optional<AtomHit>> out(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i)
    if (hits[i]) out[i] = hits[i]->take();
  return out;
}

namespace {

// Reads the live atoms among `ids` in the region's frame.
MemResult<AtomsById> read_by_ids(MemoryEngine& engine, const std::string& name, const RegionHandle& handle,
                                 std::span<const std::int64_t> ids, const core::CancelToken* cancel) {
  return run_region_read(engine, name, handle, [&](sql::Connection& conn) {
    return fetch_rows_by_ids(conn, *engine.db(), handle.region_id, handle.atom_table, ids,
                             handle.encrypted() ? handle.atom_wrap_key.get() : nullptr, cancel);
  });
}

// Sends a single hit through the list version to get the same charge and the same wipe on refusal.
// The output has as many slots as the input, so front() exists.
MemResult<std::optional<AtomHit>> charge_one(std::optional<ProtectedHit> hit) {
  std::vector<std::optional<ProtectedHit>> one;
  one.push_back(std::move(hit));
  auto charged = charge_result_budget_or_wipe(std::move(one));
  if (!charged) return mem_fail(std::move(charged.error()));
  return std::move(charged->front());
}

}  // namespace

MemResult<std::vector<std::optional<AtomHit>>> fetch_by_ids(MemoryEngine& engine, std::string_view region,
                                                            std::span<const std::int64_t> ids) {
  // Checks that need no region come first: duplicates fail and an empty list succeeds even when
  // the region could not be started.
  if (auto r = check_unique_ids(ids); !r) return mem_fail(std::move(r.error()));
  if (ids.empty()) return std::vector<std::optional<AtomHit>>{};
  auto start = start_region_read(engine, region);
  if (!start) return mem_fail(std::move(start.error()));
  const core::CancelTokenPtr& token = start->token;
  const std::string& name = start->name;
  const RegionHandle* handle = &start->handle;
  auto atoms = read_by_ids(engine, name, *handle, ids, token.get());
  if (!atoms) return mem_fail(std::move(atoms.error()));
  if (auto c = check_cancel(token.get()); !c) return mem_fail(std::move(c.error()));
  return charge_result_budget_or_wipe(take_hits_in_input_order(*atoms, ids));
}

MemResult<std::optional<AtomHit>> fetch_one(MemoryEngine& engine, std::string_view region, std::int64_t atom_id) {
  auto start = start_region_read(engine, region);
  if (!start) return mem_fail(std::move(start.error()));
  const core::CancelTokenPtr& token = start->token;
  const std::string& name = start->name;
  const RegionHandle* handle = &start->handle;
  // The span points at the parameter itself, which lives until the function returns.
  auto atoms = read_by_ids(engine, name, *handle, std::span(&atom_id, 1), token.get());
  if (!atoms) return mem_fail(std::move(atoms.error()));
  if (auto c = check_cancel(token.get()); !c) return mem_fail(std::move(c.error()));
  auto it = atoms->find(atom_id);
  // No live atom with this id is an empty result, not an error.
  if (it == atoms->end()) return std::optional<AtomHit>{};
  return charge_one(std::move(it->second));
}

MemResult<std::optional<AtomHit>> fetch_last(MemoryEngine& engine, std::string_view region, std::string_view kind) {
  auto start = start_region_read(engine, region);
  if (!start) return mem_fail(std::move(start.error()));
  const core::CancelToken* cancel = start->cancel();
  const std::string& name = start->name;
  const RegionHandle* handle = &start->handle;
  // The newest live atom of the kind: newest-first pages of an encrypted
  // region until a row with a live key opens.
  FetchQuery q;
  q.kind = std::string(kind);
  // A plain region reads one row for this. An encrypted one reads up to 4096 a page, so rows
  // without live keys at the top do not cost a query apiece.
  q.limit = 1;
  q.newest = true;
  auto hits = run_region_read(engine, name, *handle, [&](sql::Connection& conn) -> MemResult<std::vector<ProtectedHit>> {
    if (handle->encrypted())
      return scan_sealed_atoms(conn, *engine.db(), handle->region_id, handle->atom_table, q, *handle->atom_wrap_key,
                               cancel, true);
    auto plain = scan_plaintext_atoms(conn, handle->region_id, handle->atom_table, q, cancel);
    if (!plain) return mem_fail(std::move(plain.error()));
    std::vector<ProtectedHit> out;
    // Wrapped so that both kinds of region give the same type and the hit is protected until
    // charge_one releases it.
    for (AtomHit& h : *plain) out.emplace_back(std::move(h));
    return out;
  });
  if (!hits) return mem_fail(std::move(hits.error()));
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  if (hits->empty()) return std::optional<AtomHit>{};
  return charge_one(std::move(hits->front()));
}

}  // namespace quorvel::mem
