/*
 * Recomputes the vectors of a region's atoms with a new embedder, then repairs what was built from
 * the old ones. run_vectors_phase reads the region row and its mark to decide whether to start,
 * resume, go straight to repair or do nothing. reembed_atoms scans a page under the session lock,
 * releases the lock for the model, takes it back, rechecks, and writes the batch and the advanced
 * mark in one transaction. ReembedRun carries the state between these steps; its atom_wrap_key,
 * null or set, selects the plaintext or the sealed path. reembed_region clears the mark last, so
 * an interrupted repair can be found again.
 */
#include "mem/migrate/reembed.h"

#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "crypto/secure.h"
#include "database/database.h"
#include "mem/core/atom_delete.h"
#include "mem/core/engine.h"
#include "mem/core/engine_repair.h"
#include "mem/core/new_atom.h"
#include "mem/core/recall_types.h"
#include "mem/core/reembed_mark.h"
#include "mem/core/registry.h"
#include "mem/core/sealed.h"
#include "mem/core/statement.h"
#include "mem/core/tables.h"
#include "mem/migrate/attach.h"
#include "mem/sealed/sealed_segment.h"
#include "mem/similarity/similarity_refresh.h"
#include "sql/session/connection.h"

namespace quorvel::mem {

namespace {

// A view, not a copy: the string behind it must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Overwrites the floats but leaves the sizes alone, so the vectors can still be destroyed normally
// afterwards.
void wipe_vectors(std::vector<Embedding>& vectors) noexcept {
  for (Embedding& v : vectors) crypto::zeroize_bytes(v.data(), v.size() * sizeof(float));
}

// Session lock and write lock: every step that writes memory rows holds both.
// Waited for like any writer's, unless the token trips first.
MemResult<std::unique_ptr<EngineSessionGuard>> lock_session(database::DatabaseCore& db,
                                                            const core::CancelToken* cancel) {
  auto guard = std::make_unique<EngineSessionGuard>(db, cancel);
  // Returning here destroys the guard, so a failed wait for the write lock does not leave the
  // session lock held.
  if (auto w = guard->lock_write(cancel); !w) return mem_fail(std::move(w.error()));
  return guard;
}

// Compares the fields that decide where the atoms are stored, which model they record and which
// region key opens them. The name is left out because the row being compared was looked up by it.
bool same_region_row(const RegionRow& a, const RegionRow& b) noexcept {
  return a.id == b.id && a.embedding_dim == b.embedding_dim && a.embedding_metric == b.embedding_metric &&
         a.model_id == b.model_id && a.encrypted == b.encrypted && a.rsk_slot == b.rsk_slot && a.rsk_gen == b.rsk_gen;
}

// Ignores phase and done_through on purpose: a mark that is half-way through still names the same
// target, and that is what allows a resume.
bool mark_targets(const ReembedMark& mark, const ReembedMark& target) noexcept {
  return mark.to_model == target.to_model && mark.to_dim == target.to_dim && mark.to_metric == target.to_metric;
}

// The live wrapped keys of the listed atoms, read anew (inside the batch
// transaction); atoms whose slot no longer holds their key are absent.
MemResult<std::unordered_map<std::int64_t, crypto::WrappedKey>> read_batch_atom_keys(
    database::DatabaseCore& db, sql::Connection& conn, std::string_view table, std::int64_t region_id,
    std::span<const std::int64_t> ids) {
  const sql::Value rid = sql::Value::integer(region_id);
  // The ids are integers and are joined straight into the statement. The list must not be empty,
  // or IN () would have nothing in it; reembed_atoms ensures this by skipping pages without items.
  auto rows = query(conn,
                    fmt::format("SELECT id, key_slot, key_gen FROM {} WHERE region_id = $1 AND id IN ({})", table,
                                ids_text(ids, ",")),
                    std::span(&rid, 1));
  if (!rows) return mem_fail(std::move(rows.error()));
  std::vector<AtomKeyRef> refs;
  refs.reserve(rows->rows.size());
  for (const auto row : std::as_const(rows->rows)) {
    auto id = value_as_i64(row[0]);
    if (!id) return mem_fail(std::move(id.error()));
    auto ref = decode_atom_key_ref(*id, row[1], row[2]);
    if (!ref) return mem_fail(std::move(ref.error()));
    refs.push_back(*ref);
  }
  auto bindings = read_atom_key_bindings(db, refs);
  if (!bindings) return mem_fail(std::move(bindings.error()));
  std::unordered_map<std::int64_t, crypto::WrappedKey> out;
  // The bindings are matched to refs by index. An atom with an empty binding gets no map entry,
  // which write_reembedded_atom reads as "forgotten".
  for (std::size_t i = 0; i < refs.size(); ++i)
    if ((*bindings)[i]) out.emplace(static_cast<std::int64_t>(refs[i].atom_id), *(*bindings)[i]);
  return out;
}

// One atom of a batch written under its new vector: moved to the target
// table or rewritten in place. An atom forgotten while the batch was being
// embedded (no source row, or no live key) is passed over.
MemStatus write_reembedded_atom(ReembedRun& run, const ReembedItem& item, std::span<const float> vector,
                                const std::unordered_map<std::int64_t, crypto::WrappedKey>& keys) {
  // Must run inside the batch transaction: a move is an INSERT followed by a DELETE, and a stop
  // between the two would leave the atom in both tables.
  sql::Connection& conn = *run.conn;
  const bool sealed = run.atom_wrap_key != nullptr;
  const sql::Value id = sql::Value::integer(item.id);

  std::vector<std::uint8_t> blob;
  if (sealed) {
    const auto key = keys.find(item.id);
    // Success, not an error: the atom was forgotten during embedding, and failing here would stop
    // the whole batch over a row that no longer matters.
    if (key == keys.end()) return {};
    if (!item.payload) return fail_invalid(fmt::format("sealed atom {} is missing its opened payload", item.id));
    // The text and payload come from the scan, but the wrapped key was read again in this
    // transaction, so the atom is sealed under its live key.
    auto resealed = reseal_atom(*run.atom_wrap_key, key->second, item.id, vector, as_string_view(item.text),
                                as_string_view(*item.payload));
    if (!resealed) return mem_fail(std::move(resealed.error()));
    blob = std::move(*resealed);
  }

  // With one table for both models only the vector, or the sealed blob that contains it, is
  // replaced. If a plaintext row has gone meanwhile, the UPDATE matches nothing and the atom is
  // passed over that way.
  if (!run.tables_differ()) {
    const sql::Value params[] = {sealed ? sql::Value::blob(blob) : sql::Value::vector(vector), id};
    auto r = execute(conn,
                     fmt::format(fmt::runtime(sealed ? "UPDATE {} SET sealed = $1 WHERE id = $2" : "UPDATE {} SET embedding = $1 "
                                                                                      "WHERE id = $2"),
                                 run.source_table),
                     params);
    if (!r) return mem_fail(std::move(r.error()));
    return {};
  }

  // Both column lists have eleven entries and start with region_id and kind. The parameter
  // building below relies on that, so a column added to one list must be added to the other, to
  // both INSERTs and to the loop limit.
  auto source = query(conn,
                      fmt::format(fmt::runtime(sealed ? "SELECT region_id, kind, key_slot, key_gen, score, confidence, access_count, "
                                           "immutable, created_at, accessed_at, expires_at FROM {} WHERE id = $1"
                                         : "SELECT region_id, kind, payload, text_content, score, confidence, "
                                           "access_count, immutable, created_at, accessed_at, expires_at FROM {} "
                                           "WHERE id = $1"),
                                  run.source_table),
                      std::span(&id, 1));
  if (!source) return mem_fail(std::move(source.error()));
  if (source->rows.size() == 0) return {};
  const auto row = source->rows.row(0);
  // Every column but the id and the vector (or sealed content) is copied as stored.
  std::vector<sql::Value> params{id, row[0], row[1]};
  params.push_back(sealed ? sql::Value::blob(blob) : sql::Value::vector(vector));
  // The id, two leading columns and the new content fill $1 to $4; columns 2 to 10 then fill $5 to
  // $13, which makes the thirteen values the INSERT names.
  for (std::size_t c = 2; c < 11; ++c) params.push_back(row[c]);
  auto inserted = execute(
      conn,
      fmt::format(fmt::runtime(sealed ? "INSERT INTO {} (id, region_id, kind, sealed, key_slot, key_gen, score, confidence, "
                           "access_count, immutable, created_at, accessed_at, expires_at) VALUES "
                           "($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13)"
                         : "INSERT INTO {} (id, region_id, kind, embedding, payload, text_content, score, confidence, "
                           "access_count, immutable, created_at, accessed_at, expires_at) VALUES "
                           "($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13)"),
                  run.target_table),
      params);
  if (!inserted) return mem_fail(std::move(inserted.error()));
  auto removed = execute(conn, fmt::format("DELETE FROM {} WHERE id = $1", run.source_table), std::span(&id, 1));
  if (!removed) return mem_fail(std::move(removed.error()));
  return {};
}

// After the embedder ran without the session lock: the region row, its key
// and the mark must be as this call left them.
MemStatus recheck_after_embedding(ReembedRun& run) {
  // The row is looked up by name, so a region that was dropped and created again under the same
  // name is caught by its different id.
  auto row = select_region_row_by_name(*run.conn, run.name);
  if (!row) return mem_fail(std::move(row.error()));
  if (!*row) return mem_fail(MemError::region_not_found(run.name));
  if (!same_region_row(**row, run.row))
    return fail_invalid(
        fmt::format("region '{}' changed while its re-embedder was running; retry reembed_region", run.name));
  // The row alone does not prove that the region key still exists, so for encrypted regions the
  // key is checked as well before anything is sealed again.
  if (run.row.encrypted)
    if (auto live = run.engine->check_region_key_live(run.name, **row); !live) return mem_fail(std::move(live.error()));
  // The whole mark is compared, progress included. If another call committed a page meanwhile,
  // done_through differs and this batch is refused instead of being written over that call's work.
  auto mark = read_reembed_mark(*run.conn, run.row.id);
  if (!mark) return mem_fail(std::move(mark.error()));
  if (!*mark || !reembed_marks_equal(**mark, run.mark))
    return fail_invalid(
        fmt::format("region '{}' advanced while its re-embedder was running; retry reembed_region", run.name));
  return {};
}

}  // namespace

MemResult<std::vector<std::uint8_t>> reseal_atom(const crypto::Key32& atom_wrap_key,
                                                 std::span<const std::uint8_t, 40> wrapped_key, std::int64_t atom_id,
                                                 std::span<const float> vector, std::string_view text,
                                                 std::string_view payload_json) {
  // Only the wrapped key changes form here: it is opened to seal the new plaintext, and the atom's
  // key slot and generation stay as they are. The atom id is passed to the sealing step, so it
  // must be the id of the row that will hold the blob.
  auto atom_key = crypto::unwrap_key32(atom_wrap_key.span(), wrapped_key);
  if (!atom_key) return fail_db(std::move(atom_key.error()));
  auto plaintext = encode_sealed_atom_plaintext(vector, text, payload_json);
  if (!plaintext) return mem_fail(std::move(plaintext.error()));
  return seal_atom_plaintext(*atom_key, static_cast<std::uint64_t>(atom_id), *plaintext);
}

namespace {

// Scales a width of ids and keeps the result between 1 and a quarter of the int64 range. The upper
// limit is tested on the double, before the cast, since converting an oversized double to an
// integer is undefined. Example: width 256 with factor 1.25 gives 320.
std::int64_t saturating_scale(std::int64_t width, double factor) {
  const double w = static_cast<double>(width) * factor;
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 4);
  return w >= kMax ? std::numeric_limits<std::int64_t>::max() / 4 : std::max<std::int64_t>(1, static_cast<std::int64_t>(w));
}

// The rows of one page: the region's first kReembedPage rows after
// `after_id` in id order, read window by window over the (region_id, id)
// index. A read bounded above costs the rows in its window; an open-ended one
// would read every row of the region after the cursor before its LIMIT
// applies, which made a scan of the whole region quadratic in its size.
MemResult<std::vector<sql::QueryResult>> read_reembed_rows(sql::Connection& conn, std::string_view table,
                                                           std::int64_t region_id, bool sealed, std::int64_t after_id,
                                                           ReembedWindow& window, const core::CancelToken* cancel) {
  const std::string_view columns = sealed ? "id, sealed, key_slot, key_gen" : "id, text_content";
  std::vector<sql::QueryResult> parts;
  std::size_t got = 0;
  std::int64_t lo = after_id;
  // Each round reads one window (lo, hi] and asks only for the rows the page still lacks. The page
  // ends when it is full or after the open-ended read.
  while (got < kReembedPage) {
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    const std::size_t need = kReembedPage - got;
    // Past every id the sequence handed out, one open-ended read takes
    // whatever rows were written by other means, and the page ends.
    const bool open_ended = lo >= window.bound;
    std::int64_t hi = 0;
    if (!open_ended) {
      // The width is the learned span for a full page, reduced to the share still needed, plus a
      // quarter so that one read is usually enough. With span 256 and nothing read yet it is 320;
      // with span 1280 and 192 rows missing it is 1200.
      const std::int64_t width = saturating_scale(window.span, 1.25 * static_cast<double>(need) / kReembedPage);
      // A negative cursor gets a single window up to 0. That case is tested first because bound -
      // lo could overflow for a very low cursor, such as the int64 minimum
      // count_unembeddable_atoms starts from. Otherwise the comparison with bound - lo clamps the
      // window without ever computing a sum beyond the bound.
      hi = lo < 0 ? std::min<std::int64_t>(0, window.bound) : (width >= window.bound - lo ? window.bound : lo + width);
    }
    // The open-ended statement has no $3, so only the first two values are passed to it.
    const sql::Value params[] = {sql::Value::integer(region_id), sql::Value::integer(lo), sql::Value::integer(hi)};
    auto rows = query(conn,
                      fmt::format("SELECT {} FROM {} WHERE region_id = $1 AND id > $2{} ORDER BY id LIMIT {}", columns,
                                  table, open_ended ? "" : " AND id <= $3", need),
                      std::span(params, open_ended ? 2 : 3));
    if (!rows) return mem_fail(std::move(rows.error()));
    const std::size_t n = rows->rows.size();
    // No loop is needed after this read: rows beyond its LIMIT are fetched by the next page, which
    // starts past the bound and is open-ended again. If nothing was found in the whole page, the
    // result is empty, and that is how a scan learns it has finished.
    if (open_ended) {
      if (n > 0) parts.push_back(std::move(*rows));
      break;
    }
    if (n == 0) {
      // An empty window means a gap, for instance ids that belong to other regions. Quadrupling
      // the span, from 256 to 1024 and so on, crosses a wide gap in few reads.
      if (lo >= 0) window.span = saturating_scale(window.span, 4.0);
    } else {
      // The ids the window's rows spread over, scaled to a page's worth.
      auto last = value_as_i64(rows->rows.row(n - 1)[0]);
      if (!last) return mem_fail(std::move(last.error()));
      // If the LIMIT cut the read short, only the ids up to the last row are known to be covered;
      // otherwise the whole window is. Example: 64 rows in (0, 320] spread over 320 ids, so a page
      // of 256 is expected to need 320 * 256 / 64 = 1280. The span does not drop below 256, the
      // width a full page of distinct ids needs at least.
      const std::int64_t spread = (n == need ? *last : hi) - std::max<std::int64_t>(lo, 0);
      if (lo >= 0 && spread > 0)
        window.span = std::max<std::int64_t>(static_cast<std::int64_t>(kReembedPage),
                                             saturating_scale(spread, static_cast<double>(kReembedPage) / n));
      got += n;
      parts.push_back(std::move(*rows));
      if (n == need) break;
    }
    // Fewer rows than asked for proves that nothing is left up to hi, so the next window can start
    // there without skipping a row.
    lo = hi;
  }
  return parts;
}

}  // namespace

// Reads the id sequence once per scan. A missing or non-integer value leaves the bound at the
// int64 maximum: the scan still finds every row but has to step its windows up to the top of the
// id range. A negative value is raised to 0.
MemResult<ReembedWindow> start_reembed_window(sql::Connection& conn) {
  ReembedWindow window;
  const sql::Value key = sql::Value::text("next_atom_id");
  auto rows = query(conn, "SELECT value FROM memory_meta WHERE key = $1", std::span(&key, 1));
  if (!rows) return mem_fail(std::move(rows.error()));
  if (rows->rows.size() > 0 && rows->rows.row(0)[0].is(sql::ValueKind::Integer))
    window.bound = std::max<std::int64_t>(0, rows->rows.row(0)[0].as_integer());
  return window;
}

// A page can have rows_seen set and no items, when its rows lack text or a live key. Callers must
// therefore stop on rows_seen, not on an empty item list, and continue from last_id.
MemResult<ReembedPage> scan_reembed_page(MemoryEngine& engine, sql::Connection& conn, std::string_view table,
                                         std::int64_t region_id, const crypto::Key32* atom_wrap_key,
                                         std::int64_t after_id, ReembedWindow& window,
                                         const core::CancelToken* cancel) {
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  auto parts = read_reembed_rows(conn, table, region_id, atom_wrap_key != nullptr, after_id, window, cancel);
  if (!parts) return mem_fail(std::move(parts.error()));
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  std::size_t row_count = 0;
  for (const sql::QueryResult& part : *parts) row_count += part.rows.size();
  // Each row of the page, in id order.
  const auto for_each_row = [&](auto&& fn) -> MemStatus {
    for (const sql::QueryResult& part : *parts)
      for (const auto row : part.rows)
        if (auto r = fn(row); !r) return r;
    return {};
  };

  ReembedPage page;
  page.rows_seen = row_count > 0;
  page.items.reserve(kReembedPage);
  if (!atom_wrap_key) {
    auto walked = for_each_row([&](const auto row) -> MemStatus {
      if (auto c = check_cancel(cancel); !c) return c;
      auto id = value_as_i64(row[0]);
      if (!id) return mem_fail(std::move(id.error()));
      // Set for rows without text too, so that the next page starts after them.
      page.last_id = *id;
      // NULL and the empty string are treated alike: there is nothing to give the embedder.
      if (row[1].is(sql::ValueKind::Text) && !row[1].as_text().empty())
        page.items.push_back(ReembedItem{plain_text_of(bytes_of(row[1].as_text())), std::nullopt, *id});
      else
        ++page.without_text;
      return {};
    });
    if (!walked) return mem_fail(std::move(walked.error()));
    return page;
  }

  // Sealed rows take two walks: the first collects the key references so the bindings are read in
  // one call, the second opens the atoms.
  std::vector<AtomKeyRef> refs;
  refs.reserve(row_count);
  auto decoded = for_each_row([&](const auto row) -> MemStatus {
    auto id = value_as_i64(row[0]);
    if (!id) return mem_fail(std::move(id.error()));
    auto ref = decode_atom_key_ref(*id, row[2], row[3]);
    if (!ref) return mem_fail(std::move(ref.error()));
    refs.push_back(*ref);
    return {};
  });
  if (!decoded) return mem_fail(std::move(decoded.error()));
  auto keys = read_atom_key_bindings(*engine.db(), refs);
  if (!keys) return mem_fail(std::move(keys.error()));
  // Counts along with the second walk, which visits the rows in the order in which refs was
  // filled. It must advance once per row, passed-over rows included, or later atoms would be
  // paired with the wrong key.
  std::size_t i = 0;
  auto opened_all = for_each_row([&](const auto row) -> MemStatus {
    if (auto c = check_cancel(cancel); !c) return c;
    const std::int64_t id = static_cast<std::int64_t>(refs[i].atom_id);
    const std::optional<crypto::WrappedKey>& key = (*keys)[i++];
    page.last_id = id;
    // An atom without a live key cannot be opened. It is not counted in without_text either, so
    // forgotten atoms do not block a migration.
    if (!key) return {};
    if (!row[1].is(sql::ValueKind::Blob)) return fail_invalid(fmt::format("expected blob, got {}", row[1].debug()));
    auto opened = open_sealed_atom(*atom_wrap_key, *key, static_cast<std::uint64_t>(id), row[1].as_bytes());
    if (!opened) return mem_fail(std::move(opened.error()));
    // Opening may have taken a while, so the token is looked at again; the payload is wiped first
    // because this return skips the wipe at the end.
    if (auto c = check_cancel(cancel); !c) {
      wipe_json(opened->payload);
      return c;
    }
    if (opened->text.empty()) {
      ++page.without_text;
    } else {
      // The compact JSON passes through an ordinary string, which is wiped once its content is in
      // the item's own buffer.
      std::string payload = compact_json(opened->payload);
      page.items.push_back(ReembedItem{std::move(opened->text), plain_text_of(bytes_of(payload)), id});
      wipe_string(payload);
    }
    wipe_json(opened->payload);
    return {};
  });
  if (!opened_all) return mem_fail(std::move(opened_all.error()));
  return page;
}

// Walks the whole table, opening each live sealed atom on the way, so it costs a full read of the
// region before the first vector is computed. Atoms that an earlier call moved to another table
// are not seen here.
MemResult<std::uint64_t> count_unembeddable_atoms(MemoryEngine& engine, sql::Connection& conn, std::string_view table,
                                                  std::int64_t region_id, const crypto::Key32* atom_wrap_key,
                                                  const core::CancelToken* cancel) {
  std::uint64_t without_text = 0;
  // The lowest possible cursor, so that rows with negative ids are counted too.
  std::int64_t cursor = std::numeric_limits<std::int64_t>::min();
  auto window = start_reembed_window(conn);
  if (!window) return mem_fail(std::move(window.error()));
  for (;;) {
    auto page = scan_reembed_page(engine, conn, table, region_id, atom_wrap_key, cursor, *window, cancel);
    if (!page) return mem_fail(std::move(page.error()));
    if (!page->rows_seen) return without_text;
    without_text += page->without_text;
    cursor = page->last_id;
  }
}

// The guard must be held on entry and is owned here from then on. It is held during scans and
// writes and given up only around the embedder call.
MemResult<std::unique_ptr<EngineSessionGuard>> reembed_atoms(ReembedRun& run,
                                                             std::unique_ptr<EngineSessionGuard> guard) {
  database::DatabaseCore& db = *run.engine->db();
  sql::Connection& conn = *run.conn;
  const core::CancelToken* cancel = run.cancel;
  auto window = start_reembed_window(conn);
  if (!window) return mem_fail(std::move(window.error()));
  for (;;) {
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    auto page = scan_reembed_page(*run.engine, conn, run.source_table, run.row.id, run.atom_wrap_key.get(),
                                  run.cursor, *window, cancel);
    if (!page) return mem_fail(std::move(page.error()));
    if (!page->rows_seen) break;
    // Moves past pages without items as well, or the loop would read the same page again. This
    // cursor lives in memory only; the mark on disk moves just with a committed batch, so a
    // resumed call may scan such pages once more.
    run.cursor = page->last_id;
    if (page->items.empty()) continue;

    // These are views into page->items, which must stay untouched until the embedder has returned.
    std::vector<std::string_view> texts;
    texts.reserve(page->items.size());
    for (const ReembedItem& item : page->items) texts.push_back(as_string_view(item.text));
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    std::vector<std::int64_t> ids;
    ids.reserve(page->items.size());
    for (const ReembedItem& item : page->items) {
      if (item.id < 0) return fail_invalid(fmt::format("atom id {} cannot name an atom key", item.id));
      ids.push_back(item.id);
    }
    // A concurrent forget of these atoms waits until the batch is written.
    std::optional<database::AtomPinGuard> pins;
    // Taken while the session lock is still held, so no forget can slip in between the scan and
    // the pin. The pins last until the end of this iteration, past the transaction.
    if (run.atom_wrap_key) pins.emplace(db.pin_atoms(ids));

    // The model runs without the session lock; everything decided before is
    // checked again once it is taken back.
    guard.reset();
    auto vectors = run.embedder->embed_with_cancel(texts, cancel);
    // The lock is taken back and the region rechecked before the embedder's own result is looked
    // at, so a changed region is reported in preference to a failed model call.
    auto relocked = lock_session(db, cancel);
    if (!relocked) return mem_fail(std::move(relocked.error()));
    guard = std::move(*relocked);
    if (auto r = recheck_after_embedding(run); !r) return mem_fail(std::move(r.error()));

    if (!vectors) return mem_fail(MemError::from_embed_call(std::move(vectors.error())));
    // Declared after the vectors, so it is destroyed before them and its reference is still good.
    // It covers the early returns below as well as the normal end of the iteration.
    struct Wipe {
      std::vector<Embedding>& v;
      ~Wipe() { wipe_vectors(v); }
    } wipe{*vectors};
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    // Vectors are matched to atoms by index alone. A shorter result would be read past its end,
    // and a longer one would leave the pairing in doubt.
    if (vectors->size() != page->items.size())
      return fail_invalid(
          fmt::format("embedder returned {} vectors for {} atoms", vectors->size(), page->items.size()));
    for (const Embedding& v : *vectors)
      if (auto f = check_embedding_in_range(run.name, run.target_dim, v, "re-embedded"); !f)
        return mem_fail(std::move(f.error()));

    // Works on a copy, because run.mark has to stay equal to the mark on disk until the commit;
    // the next recheck compares the two.
    ReembedMark next = run.mark;
    // Takes the last item's id, not the page's last_id. If the page ends at 300 but its last item
    // is 298, the mark says 298 while the cursor is already at 300; a resume merely looks at the
    // rows between them again.
    next.done_through = page->items.back().id;
    auto written = run_transaction(conn, cancel, [&]() -> MemStatus {
      std::unordered_map<std::int64_t, crypto::WrappedKey> keys;
      if (run.atom_wrap_key) {
        // Read again here because the references from the scan are older than the embedder call.
        auto k = read_batch_atom_keys(db, conn, run.source_table, run.row.id, ids);
        if (!k) return mem_fail(std::move(k.error()));
        keys = std::move(*k);
      }
      for (std::size_t i = 0; i < page->items.size(); ++i) {
        if (auto c = check_cancel(cancel); !c) return c;
        if (auto w = write_reembedded_atom(run, page->items[i], (*vectors)[i], keys); !w) return w;
      }
      if (auto c = check_cancel(cancel); !c) return c;
      if (auto m = write_reembed_mark(conn, run.row.id, next); !m) return m;
      // A token that trips after the mark was written still makes the batch return an error
      // instead of success.
      return check_cancel(cancel);
    });
    if (!written) return mem_fail(std::move(written.error()));
    // Atoms passed over because they were forgotten meanwhile count too.
    run.migrated += page->items.size();
    run.mark = std::move(next);
    // Raised only after the commit, once per sealed batch; a batch that failed leaves it alone.
    if (run.atom_wrap_key) db.content_epoch().fetch_add(1, std::memory_order_acq_rel);
  }
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  // A persisted sealed index was built over the old vectors: its key goes.
  if (run.atom_wrap_key)
    if (auto r = retire_sealed_ann_segment_key(db, conn, run.row.id, run.source_table, *guard); !r)
      return mem_fail(std::move(r.error()));
  return guard;
}

namespace {

// What the vectors phase hands to the repair stage.
struct VectorsOutcome {
  std::optional<ReembedMark> expected;  // none: nothing to repair
  std::uint64_t migrated = 0;
};

MemResult<VectorsOutcome> run_vectors_phase(MemoryEngine& engine, const std::string& name, const EmbedderPtr& embedder,
                                            const ReembedMark& target, RegionMetric target_metric,
                                            const core::CancelToken* cancel) {
  database::DatabaseCore& db = *engine.db();
  auto locked = lock_session(db, cancel);
  if (!locked) return mem_fail(std::move(locked.error()));
  std::unique_ptr<EngineSessionGuard> guard = std::move(*locked);
  auto opened = open_connection(engine);
  if (!opened) return mem_fail(std::move(opened.error()));
  sql::Connection& conn = **opened;
  auto row_r = select_region_row_by_name(conn, name);
  if (!row_r) return mem_fail(std::move(row_r.error()));
  if (!*row_r) return mem_fail(MemError::region_not_found(name));
  const RegionRow row = **row_r;
  // Another migration holds this pin while its embedder runs without the session lock, so getting
  // the lock does not by itself mean the region is free.
  if (db.is_region_pinned(row.id)) return mem_fail(MemError::database(core::DbError::region_in_use(row.id)));
  auto found = read_reembed_mark(conn, row.id);
  if (!found) return mem_fail(std::move(found.error()));
  if (*found)
    if (auto r = check_repair_mark(**found, row.model_id, row.embedding_dim, row.embedding_metric, row.id); !r)
      return mem_fail(std::move(r.error()));

  // A region that already records the target has no vectors left to convert: without a mark there
  // is nothing to do, and with a repair mark only the last stage remains. A vectors mark
  // contradicts the row, since the row is switched to the target only together with the repair
  // mark.
  const bool same = row.embedding_dim == target.to_dim && row.embedding_metric == target_metric &&
                    row.model_id == target.to_model;
  if (same) {
    if (!*found) return VectorsOutcome{};
    if ((*found)->phase == ReembedPhase::Repair) return VectorsOutcome{**found, 0};
    return fail_invalid(fmt::format(
        "memory region {} has a vectors-phase re-embed mark but already records its target provenance", row.id));
  }

  ReembedRun run;
  run.engine = &engine;
  run.conn = &conn;
  run.name = name;
  run.row = row;
  // The row keeps the old provenance until all pages are done, so a resumed call derives the same
  // two names again. A change of model alone gives equal names, and the atoms are then rewritten
  // in place.
  run.source_table = atom_table_name(row.embedding_dim, row.embedding_metric, row.encrypted);
  run.target_table = atom_table_name(target.to_dim, target_metric, row.encrypted);
  run.embedder = embedder;
  run.target_dim = target.to_dim;
  run.cancel = cancel;
  bool resuming = false;
  // A repair mark left by an earlier migration does not count as resuming: the new migration
  // starts from the beginning, replaces that mark and ends with a repair of its own.
  if (*found && (*found)->phase == ReembedPhase::Vectors) {
    if (!mark_targets(**found, target))
      return fail_invalid(fmt::format(
          "region '{}' is part-way through a re-embed to model '{}' ({} dim, {}); finish that one before starting "
          "another",
          name, (*found)->to_model, (*found)->to_dim, (*found)->to_metric));
    resuming = true;
    // Needed above all when the table stays the same, where converted atoms still sit among the
    // others and would otherwise be embedded twice.
    run.cursor = (*found)->done_through;
  }

  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  // The target table must exist before the first atom is moved into it.
  if (run.tables_differ())
    if (auto t = ensure_atom_table(conn, target.to_dim, target_metric, row.encrypted); !t)
      return mem_fail(std::move(t.error()));
  if (row.encrypted) {
    auto keys = engine.region_keys(name, row);
    if (!keys) return mem_fail(std::move(keys.error()));
    run.atom_wrap_key = std::move(keys->atom_wrap_key);
  }
  // Read before the mark is written, so that it holds the state to go back to.
  auto prior = read_region_metadata(conn, row.id);
  if (!prior) return mem_fail(std::move(prior.error()));
  run.mark = target;
  run.mark.phase = ReembedPhase::Vectors;
  // The target starts with done_through 0; writing that on a resume would throw away the recorded
  // progress.
  run.mark.done_through = run.cursor;
  if (auto w = write_reembed_mark(conn, row.id, run.mark); !w) return mem_fail(std::move(w.error()));
  // Held to the end of this phase: a second migration, a relabelling and the
  // erasure of the region key are refused meanwhile.
  const database::RegionPinGuard pin = db.pin_region(row.id);

  auto unembeddable = count_unembeddable_atoms(engine, conn, run.source_table, row.id, run.atom_wrap_key.get(), cancel);
  // A failed count and a positive count are undone alike, before any vector has changed. On a
  // resume the mark stays, because earlier pages are already converted and it is the record of
  // that.
  if (!unembeddable || *unembeddable > 0) {
    if (!resuming)
      if (auto r = restore_region_metadata(conn, row.id, *prior); !r) return mem_fail(std::move(r.error()));
    if (!unembeddable) return mem_fail(std::move(unembeddable.error()));
    return fail_invalid(fmt::format(
        "region '{}' has {} atom(s) stored with a vector but no text, so no new vector can be computed for them; "
        "re-embedding would leave them on the old model's vectors while reporting the region converted",
        name, *unembeddable));
  }

  // reembed_atoms advances run.mark, so the mark as first written is kept here for the comparison
  // in the failure path.
  const ReembedMark written = run.mark;
  auto looped = reembed_atoms(run, std::move(guard));
  if (!looped) {
    // Nothing of this call committed: the region goes back to how it was,
    // unless another call has replaced the mark meanwhile.
    if (run.migrated == 0 && !resuming)
      if (auto r = restore_metadata_if_mark_unchanged(conn, row.id, written, *prior); !r)
        return mem_fail(std::move(r.error()));
    return mem_fail(std::move(looped.error()));
  }
  guard = std::move(*looped);
  ReembedMark repair = target;
  repair.phase = ReembedPhase::Repair;
  repair.done_through = 0;
  // Reached only after the scan has run out of rows, so the row never names the new model while
  // pages are still waiting.
  if (auto r = record_reembed_provenance(conn, row.id, repair); !r) return mem_fail(std::move(r.error()));
  for (auto& item : db.evict_region_key(static_cast<std::uint64_t>(row.id))) guard->defer(std::move(item));
  return VectorsOutcome{repair, run.migrated};
}

}  // namespace

MemResult<ReembedReport> reembed_region(MemoryEngine& engine, std::string_view raw_name, EmbedderPtr embedder) {
  database::DatabaseCore& db = *engine.db();
  // The shared pointer is kept for the whole call because the steps below are given only the raw
  // pointer.
  const core::CancelTokenPtr token = db.active_cancel_token();
  const core::CancelToken* cancel = token.get();
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  const std::string name = fold_region_name(raw_name);
  // Held in 64 bits until the range checks are done; the cast to 16 bits further down would turn
  // 65537 into 1.
  const std::uint64_t dim = embedder->dim();
  if (dim == 0) return fail_invalid("embedding dimension must be at least 1, got 0");
  if (dim > kMaxDim)
    return fail_invalid(fmt::format("embedding dimension must be between 1 and {}, got {}", kMaxDim, dim));
  const RegionMetric metric = embedder->metric();
  auto model = validate_model_id(embedder->model_id());
  if (!model) return mem_fail(std::move(model.error()));
  const ReembedMark target{*model, static_cast<std::uint16_t>(dim), std::string(region_metric_name(metric)), 0,
                           ReembedPhase::Vectors};

  auto vectors = run_vectors_phase(engine, name, embedder, target, metric, cancel);
  if (!vectors) return mem_fail(std::move(vectors.error()));
  ReembedReport report;
  report.model_id = *model;
  report.atoms_migrated = vectors->migrated;

  // The repair stage: attach under the new model, rebuild the ANN index,
  // re-weave similarity links over the new vectors, remove the mark.
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  // No expected mark means the region already matched the embedder and had no repair pending, so
  // the report shows zero atoms.
  if (!vectors->expected) return report;
  auto region_id = attach_existing_region(engine, name, embedder, cancel, true);
  if (!region_id) return mem_fail(std::move(region_id.error()));
  auto handle = engine.attached_region(name);
  if (!handle) return mem_fail(std::move(handle.error()));

  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  if (!handle->encrypted()) {
    // The index is an optimisation: only a cancellation fails the call.
    auto conn = open_connection(engine);
    // Other failures to open the connection or build the index leave ann_rebuilt false and the
    // repair goes on.
    if (!conn && conn.error().is_interrupted()) return mem_fail(std::move(conn.error()));
    if (conn) {
      auto m = persist_plaintext_ann_index(db, **conn, handle->atom_table, cancel);
      if (m) {
        report.ann_rebuilt = true;
      } else if (m.error().is_interrupted()) {
        return mem_fail(std::move(m.error()));
      }
    }
  }
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));

  // The vectors phase released its lock when it returned, and the attachment and index steps ran
  // since then. The mark is therefore read again under this new lock before the links are touched.
  EngineSessionGuard guard(db, cancel);
  if (auto w = guard.lock_write(cancel); !w) return mem_fail(std::move(w.error()));
  auto opened = open_connection(engine);
  if (!opened) return mem_fail(std::move(opened.error()));
  sql::Connection& conn = **opened;
  auto mark = read_reembed_mark(conn, *region_id);
  if (!mark) return mem_fail(std::move(mark.error()));
  if (!*mark) return report;  // another call finished the repair meanwhile
  // A different mark means that another migration has begun or finished its vectors meanwhile;
  // clearing it here would erase that call's pending work.
  if (!reembed_marks_equal(**mark, *vectors->expected))
    return fail_invalid(fmt::format("region '{}' changed its re-embed repair while this retry was waiting", name));
  auto refreshed = refresh_similarity_links(engine, name, cancel, guard);
  if (!refreshed) return mem_fail(std::move(refreshed.error()));
  report.similarity_edges_rewoven = refreshed->rewoven;
  report.similarity_edges_cleared = refreshed->cleared;
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  // The last step on purpose: after a failure in any earlier one the repair mark is still there,
  // and the next call with the same embedder goes straight to this stage without computing vectors
  // again.
  if (auto r = clear_reembed_mark(conn, *region_id); !r) return mem_fail(std::move(r.error()));
  return report;
}

}  // namespace quorvel::mem
