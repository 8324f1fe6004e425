/*
 * Enforces foreign keys from both sides by comparing encoded key bytes. For a child row, a key
 * with a null passes, a deferred key is queued on the transaction, a row that references itself
 * passes, and the rest are probed in the parent's primary key or an index. For a changed parent
 * row, the code finds the referencing keys, scans a child index for entries holding the old key,
 * and fetches those rows to test them again. Where an index folds values differently from the key,
 * its hits are only candidates until the stored row is compared.
 */
#include "sql/exec/dml/dml_fk.h"

#include <bit>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "sql/catalog/constraint_rules.h"
#include "sql/catalog/schema_cache.h"
#include "sql/exec/dml/row_write.h"
#include "sql/session/fk_probe.h"
#include "sql/session/row_decode.h"
#include "sql/values/seams.h"
#include "txn/parent_key_cache.h"

namespace quorvel::sql {

namespace {

// A collation list may be shorter than the key; positions past its end compare as Binary.
Collation collation_at(std::span<const Collation> c, std::size_t i) {
  return i < c.size() ? c[i] : Collation::Binary;
}

std::unexpected<SqlError> missing_parent(const ForeignKeySchema& fk) {
  return sql_fail(SqlError::foreign_key_violation(fk.name ? *fk.name : fk.foreign_table));
}

// Re-reads the parent row an index entry led to and compares its referenced
// columns with the child's key under the key's own collations.
SqlResult<bool> parent_matches(txn::WriteTxn& txn, const TableSchema& parent, const ResolvedForeignKey& resolved,
                               std::span<const std::uint8_t> parent_key, const ByteBuffer& expected) {
  auto stored = txn.get(parent.name(), parent_key);
  if (!stored) return sql_fail(SqlError(std::move(stored.error())));
  // An index entry whose row is not found counts as no match rather than as an error.
  if (!*stored) return false;
  std::vector<Value> row;
  if (auto s = decode_row_into(parent, parent_key, **stored, row, txn.cancel.get()); !s) {
    return std::unexpected(std::move(s.error()));
  }
  ByteBuffer got;
  encode_fk_key_collated(got, row, resolved.columns, resolved.collations);
  return got == expected;
}

}  // namespace

// Writes the columns in the order of `positions`, replacing what the buffer held. Two keys can be
// compared byte for byte only when both were encoded under the same collations: under NoCase 'Abc'
// and 'abc' are meant to give equal bytes, under Binary they differ.
void encode_fk_key_collated(ByteBuffer& out, std::span<const Value> row, std::span<const std::uint16_t> positions,
                            std::span<const Collation> collations) {
  out.clear();
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const Collation c = collation_at(collations, i);
    if (c == Collation::Binary) {
      encode_key_value(row[positions[i]], out);
    } else {
      encode_key_value_collated(row[positions[i]], c, out);
    }
  }
}

// Resolves everything about the parent that does not depend on the row, so one result can serve
// many probes. The target points into the schema cache and must not outlive the table definitions
// there. A null index means that the primary key backs the reference.
SqlResult<FkTarget> resolve_fk_target(const SchemaCache& schema, const ForeignKeySchema& fk) {
  FkTarget t;
  t.parent = schema.get_table(fk.foreign_table);
  if (t.parent == nullptr) return sql_fail(SqlError::table_not_found(fk.foreign_table));
  auto resolved = resolve_referenced_columns(fk, *t.parent);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  t.resolved = std::move(*resolved);
  auto index = check_fk_target_index(*t.parent, t.resolved);
  if (!index) return std::unexpected(std::move(index.error()));
  t.index = *index;
  if (t.index != nullptr) {
    for (const IndexKeyPart& part : t.index->key_parts) t.part_collations.push_back(part.collation);
    append_index_tree_name(t.tree, t.parent->name(), t.index->name);
    for (std::size_t i = 0; i < t.part_collations.size(); ++i) {
      // One differing column is enough. With a NoCase index under a Binary key, child 'abc' finds
      // the entry of parent 'ABC', so an index hit alone would accept a parent that does not
      // match.
      t.recheck |= t.part_collations[i] != collation_at(t.resolved.collations, i);
    }
  }
  return t;
}

SqlStatus probe_fk_target(txn::WriteTxn& txn, const FkTarget& t, const ForeignKeySchema& fk,
                          std::span<const Value> row, ByteBuffer& key_buffer) {
  if (t.index == nullptr) {
    // The primary key backs the reference: plain key encoding in the parent's
    // tree, answered by the transaction's parent-key cache when it can.
    key_buffer.clear();
    for (std::uint16_t c : fk.columns) encode_key_value(row[c], key_buffer);
    auto found = txn::confirm_parent_key(txn, t.parent->name(), key_buffer);
    if (!found) return sql_fail(SqlError(std::move(found.error())));
    if (!*found) return missing_parent(fk);
    return {};
  }
  // The probe has to use the index's collations, because the entries are stored under them; the
  // key's own collations come into play only in the recheck below.
  encode_fk_key_collated(key_buffer, row, fk.columns, t.part_collations);
  auto found = txn.get(t.tree, key_buffer);
  if (!found) return sql_fail(SqlError(std::move(found.error())));
  if (!*found) return missing_parent(fk);
  if (!t.recheck) return {};
  // The index folds more than the key compares: the row it names must match
  // under the key's collations too.
  ByteBuffer expected;
  encode_fk_key_collated(expected, row, fk.columns, t.resolved.collations);
  // The value of the index entry is the parent's primary key, which leads to the row to compare.
  auto match = parent_matches(txn, *t.parent, t.resolved, **found, expected);
  if (!match) return std::unexpected(std::move(match.error()));
  if (!*match) return missing_parent(fk);
  return {};
}

// Checks one key against stored rows at once, resolving the parent on each call. Unlike
// check_row_foreign_key it neither defers the check nor accepts a row as its own parent, so a
// self-referencing row passes only if a matching parent is already visible to the transaction.
SqlStatus check_fk_reference(txn::WriteTxn& txn, const SchemaCache& schema, const ForeignKeySchema& fk,
                             std::span<const Value> row, ByteBuffer& key_buffer) {
  for (std::uint16_t c : fk.columns) {
    if (row[c].is_null()) return {};
  }
  auto target = resolve_fk_target(schema, fk);
  if (!target) return std::unexpected(std::move(target.error()));
  return probe_fk_target(txn, *target, fk, row, key_buffer);
}

namespace {

// One key of one row; `cache` keeps what was resolved for earlier rows.
SqlStatus check_one_key(txn::WriteTxn& txn, const SchemaCache& schema, const TableSchema& child,
                        const ForeignKeySchema& fk, std::span<const Value> row, ByteBuffer& key_buffer,
                        ForeignKeyChecks::Slot& cache) {
  // One null column satisfies the whole key, so (1, NULL) needs no parent and queues no deferred
  // check.
  for (std::uint16_t c : fk.columns) {
    if (row[c].is_null()) return {};
  }
  // A key that is deferrable but initially immediate is still checked now.
  if (fk.deferrable && fk.initially_deferred) {
    auto check = std::make_unique<DeferredFkRecord>();
    check->child_table = child.name();
    // The record identifies the row by its encoded primary key and carries names instead of schema
    // pointers, so it does not depend on this schema object staying alive.
    for (std::uint16_t p : child.primary_key()) encode_key_value(row[p], check->child_key);
    for (std::uint16_t c : fk.columns) check->child_columns.push_back(child.columns()[c].name);
    check->foreign_table = fk.foreign_table;
    check->referred_columns = fk.referred_columns;
    txn.push_deferred_fk_check(std::move(check));
    return {};
  }
  // A row may be its own parent, as with id = 7 and parent_id = 7. It may not be stored yet, so a
  // probe could miss it; the referencing and referenced columns of the row are compared first,
  // both under the key's collations.
  if (fk.foreign_table == child.name()) {
    if (!cache.self) {
      auto resolved = find_fk_backing_index(fk, child);
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      cache.self = std::move(*resolved);
    }
    encode_fk_key_collated(key_buffer, row, fk.columns, cache.self->collations);
    encode_fk_key_collated(cache.own_key, row, cache.self->columns, cache.self->collations);
    if (cache.own_key == key_buffer) return {};
  }
  // Resolved on first use, so rows with null, deferred or self-matching keys never pay for the
  // lookup or fail on it.
  if (!cache.target) {
    auto target = resolve_fk_target(schema, fk);
    if (!target) return std::unexpected(std::move(target.error()));
    cache.target = std::move(*target);
  }
  return probe_fk_target(txn, *cache.target, fk, row, key_buffer);
}

}  // namespace

// Single-row form: it starts with an empty slot, so nothing resolved is kept for the next call.
// ForeignKeyChecks suits runs of rows.
SqlStatus check_row_foreign_key(txn::WriteTxn& txn, const SchemaCache& schema, const TableSchema& child,
                                const ForeignKeySchema& fk, std::span<const Value> row, ByteBuffer& key_buffer) {
  ForeignKeyChecks::Slot cache;
  return check_one_key(txn, schema, child, fk, row, key_buffer, cache);
}

// Must run before check(), and again when the child table or its schema changes, since the slots
// keep parent and index pointers. The table is held by pointer and has to outlive the checks.
void ForeignKeyChecks::reset(const TableSchema& child) {
  child_ = &child;
  slots_.clear();
  slots_.resize(child.foreign_keys().size());
}

SqlStatus ForeignKeyChecks::check(txn::WriteTxn& txn, const SchemaCache& schema, std::span<const Value> row,
                                  ByteBuffer& key_buffer) {
  const auto& keys = child_->foreign_keys();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Slot i belongs to foreign key i of the table, and the first violation ends the row.
    if (auto s = check_one_key(txn, schema, *child_, keys[i], row, key_buffer, slots_[i]); !s) return s;
  }
  return {};
}

// ---- the parent side ----

std::vector<std::pair<std::string, const ForeignKeySchema*>> foreign_keys_referencing(const SchemaCache& schema,
                                                                                      std::string_view table) {
  std::vector<std::pair<std::string, const ForeignKeySchema*>> out;
  for (const auto& [key, child] : schema.tables) {
    for (const ForeignKeySchema& fk : child.foreign_keys()) {
      // A table that references itself is listed too, and a child with two keys to the table
      // appears twice. The key pointers are borrowed from the schema cache.
      if (fk.foreign_table == table) out.emplace_back(child.name(), &fk);
    }
  }
  return out;
}

// Finds a full B-tree index on exactly the key's columns, in the same order. A Binary key accepts
// an index of any collation, because folding can only bring in extra entries, which
// collect_referencing_entries filters out. A collated key needs the same collation in the index,
// or matching children could be missed. Returns null when no index fits.
const IndexDef* find_child_backing_index(const TableSchema& child, const ForeignKeySchema& fk,
                                         std::span<const Collation> key_collations) {
  const std::size_t n = fk.columns.size();
  for (const IndexDef& ix : child.indexes()) {
    if (ix.kind != IndexKind::BTree || ix.predicate_expr || ix.is_partial() || ix.key_parts.size() != n) continue;
    bool ok = true;
    for (std::size_t i = 0; ok && i < n; ++i) {
      const IndexKeyPart& part = ix.key_parts[i];
      const Collation want = collation_at(key_collations, i);
      ok = !part.is_expression() && part.column == fk.columns[i] &&
           (want == Collation::Binary || part.collation == want);
    }
    if (ok) return &ix;
  }
  return nullptr;
}

// Stricter than SQL equality: kinds must agree, and reals are compared by their bits, so 0.0 and
// -0.0 differ while a NaN equals one with the same bits. Arrays apply the rule to each element.
bool value_identical(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::Real: return std::bit_cast<std::uint64_t>(a.as_real()) == std::bit_cast<std::uint64_t>(b.as_real());
    case ValueKind::Array: {
      auto x = a.as_array();
      auto y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!value_identical(x[i], y[i])) return false;
      }
      return true;
    }
    case ValueKind::Vector: {
      auto x = a.as_vector();
      auto y = b.as_vector();
      // The empty test keeps memcmp from being called with pointers that may be null.
      return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0);
    }
    default: return Value::eq(a, b);
  }
}

namespace {

// Strips trailing spaces only; tabs and other white space stay significant.
std::string_view rtrim_spaces(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Equality of one referenced key column under its key collation.
bool same_key_value(const Value& o, const Value& n, Collation c) {
  if (o.is(ValueKind::Text) && n.is(ValueKind::Text)) {
    if (c == Collation::NoCase) return ascii_equal_ignore_case(o.as_text(), n.as_text());
    if (c == Collation::Rtrim) return rtrim_spaces(o.as_text()) == rtrim_spaces(n.as_text());
    return o.as_text() == n.as_text();
  }
  if (o.is(ValueKind::Interval) && n.is(ValueKind::Interval) && c == Collation::IntervalLength) {
    // Intervals that are written differently but compare as equivalent leave such a key unchanged.
    return Value::compare(o, n) == std::weak_ordering::equivalent;
  }
  return value_identical(o, n);
}

std::unexpected<SqlError> no_backing_index(const TableSchema& child) {
  return sql_fail(
      SqlError::foreign_key_violation(fmt::format("no index backs the foreign key on '{}'", child.name())));
}

}  // namespace

// Tells whether a parent change can leave children without their key. Under NoCase, 'Ab' to 'AB'
// is no change; under Binary it is.
SqlResult<bool> referenced_key_changed(const TableSchema& parent, const ForeignKeySchema& fk,
                                       std::optional<std::span<const Value>> old_row,
                                       std::optional<std::span<const Value>> new_row) {
  // Without the old row nothing can be compared, so the key is taken as changed.
  if (!old_row) return true;
  auto resolved = resolve_referenced_columns(fk, parent);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  bool changed = false;
  for (std::size_t k = 0; k < fk.referred_columns.size(); ++k) {
    auto c = parent.find_column(fk.referred_columns[k]);
    if (!c) return sql_fail(SqlError::column_not_found(fk.referred_columns[k]));
    const Value& o = (*old_row)[*c];
    // No child can refer to a key with a null in it. This overrides a change found in an earlier
    // column, which is why the loop runs on after setting `changed`.
    if (o.is_null()) return false;
    // No new row means that the parent row is going away.
    if (!new_row) {
      changed = true;
      continue;
    }
    changed |= !same_key_value(o, (*new_row)[*c], collation_at(resolved->collations, k));
  }
  return changed;
}

SqlResult<ByteBuffer> encode_referenced_key(const TableSchema& table, std::span<const std::string> columns,
                                            std::span<const std::uint8_t> ready,
                                            std::optional<std::span<const Value>> row) {
  // With no row to encode from, the caller's ready-made key is used as it is.
  if (!row) return ByteBuffer(ready.begin(), ready.end());
  ByteBuffer out;
  for (const std::string& name : columns) {
    auto c = table.find_column(name);
    if (!c) return sql_fail(SqlError::column_not_found(name));
    // Plain encoding without collations keeps the original values, which
    // collect_referencing_entries decodes and folds again as the index requires.
    encode_key_value((*row)[*c], out);
  }
  return out;
}

// Appends to `out` the child index entries that refer to the given parent key, which must be in
// plain encoding. If all collations are Binary the index scan is the answer. Otherwise the scan
// fills a candidate list, and only entries whose stored row equals the key under the key's
// collations are passed on.
SqlStatus collect_referencing_entries(txn::WriteTxn& txn, const TableSchema& child, const IndexDef& index,
                                      std::span<const Collation> key_collations,
                                      std::span<const std::uint8_t> parent_key, KeyCollector& out) {
  std::string tree;
  append_index_tree_name(tree, child.name(), index.name);
  bool index_collated = false;
  for (const IndexKeyPart& part : index.key_parts) index_collated |= part.collation != Collation::Binary;
  bool key_collated = false;
  for (Collation c : key_collations) key_collated |= c != Collation::Binary;
  const bool direct = !key_collated && !index_collated;

  std::vector<Value> values;
  ByteBuffer probe(parent_key.begin(), parent_key.end());
  if (!direct) {
    auto decoded = decode_key_values(parent_key, index.key_parts.size());
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    values = std::move(*decoded);
    if (index_collated) {
      // The entries hold folded values, so the prefix is rebuilt part by part: 'Abc' under a
      // NoCase part must be looked up in its folded form.
      probe.clear();
      for (std::size_t i = 0; i < values.size(); ++i) {
        const IndexKeyPart& part = index.key_parts[i];
        if (!part.is_expression() && part.collation != Collation::Binary) {
          encode_key_value_collated(values[i], part.collation, probe);
        } else {
          encode_key_value(values[i], probe);
        }
      }
    }
  }
  if (auto e = txn.entry_check(); !e) return sql_fail(SqlError(std::move(e.error())));

  KeyCollector candidates;
  KeyCollector& target = direct ? out : candidates;
  auto scanned = txn.for_each_entry<SqlError>(
      tree, probe, [&](txn::Bytes key, txn::Bytes value) -> SqlResult<bool> {
        // Entries are ordered by key, so the first one that lacks the prefix ends the scan.
        if (key.size() < probe.size() || std::memcmp(key.data(), probe.data(), probe.size()) != 0) return false;
        // A unique entry with a value carries the child's primary key there. Otherwise the primary
        // key follows the indexed columns within the entry's key, so the prefix length is recorded
        // as its offset.
        if (index.unique && !value.empty()) {
          push_key_entry(target, key, value, 0);
        } else {
          push_key_entry(target, key, std::nullopt, static_cast<std::uint32_t>(probe.size()));
        }
        return true;
      });
  if (!scanned) return scanned;
  if (direct) return {};

  std::vector<std::uint16_t> columns;
  for (const IndexKeyPart& part : index.key_parts) {
    if (part.is_expression()) return fail_invalid("internal error: FK backing indexes contain only columns");
    columns.push_back(part.column);
  }
  const std::size_t n = std::min(values.size(), key_collations.size());
  ByteBuffer expected;
  for (std::size_t i = 0; i < n; ++i) encode_key_value_collated(values[i], key_collations[i], expected);
  ByteBuffer got;
  std::vector<Value> row;
  // Rows are read only after the scan has finished, from the collector's own copy of the entries.
  for (const KeySpan& s : candidates.spans) {
    if (auto c = check_cancel(txn.cancel.get()); !c) return c;
    auto pk = span_primary_key(candidates, s);
    if (!pk) return fail_invalid("internal error: index entry span outside its collector");
    auto stored = txn.get(child.name(), *pk);
    if (!stored) return sql_fail(SqlError(std::move(stored.error())));
    // An entry without a stored row refers to nothing that could break the key.
    if (!*stored) continue;
    if (auto d = decode_row_into(child, *pk, **stored, row, txn.cancel.get()); !d) return d;
    encode_fk_key_collated(got, row, std::span<const std::uint16_t>(columns).first(n), key_collations.first(n));
    // The primary key is now known, so it is stored as the value, whichever form the candidate
    // had.
    if (got == expected) push_key_entry(out, span_key(candidates, s), *pk, 0);
  }
  return {};
}

// Loads the rows behind collected entries, in entry order. Entries whose row is gone are skipped,
// so the result can be shorter than the input. Each primary key is copied and does not depend on
// the collector.
SqlResult<std::vector<KeyedRow>> fetch_keyed_rows(txn::WriteTxn& txn, const TableSchema& table,
                                                  const KeyCollector& entries) {
  std::vector<KeyedRow> out;
  for (const KeySpan& s : entries.spans) {
    auto pk = span_primary_key(entries, s);
    if (!pk) return fail_invalid("internal error: index entry span outside its collector");
    auto stored = txn.get(table.name(), *pk);
    if (!stored) return sql_fail(SqlError(std::move(stored.error())));
    if (!*stored) continue;
    KeyedRow kr;
    kr.key.assign(pk->begin(), pk->end());
    if (auto d = decode_row_into(table, *pk, **stored, kr.values, txn.cancel.get()); !d) {
      return std::unexpected(std::move(d.error()));
    }
    out.push_back(std::move(kr));
  }
  return out;
}

// Tests again the child rows that still hold an old parent key, against the tables as they are
// now. A child passes if another parent row has taken over the key, and a child that has moved to
// a different key is no longer found under the old one.
SqlStatus enforce_foreign_keys(txn::WriteTxn& txn, const SchemaCache& schema, std::vector<DeferredFkCheck> checks) {
  KeyCollector entries;
  for (const DeferredFkCheck& check : checks) {
    const TableSchema& child = *check.child;
    const ForeignKeySchema& fk = *check.fk;
    // Without one collation per key column the index choice would fall back to Binary for the
    // rest, so this is refused like a missing index.
    if (child.indexes().empty() || check.collations.size() != fk.columns.size()) return no_backing_index(child);
    const IndexDef* ix = find_child_backing_index(child, fk, check.collations);
    if (ix == nullptr) return no_backing_index(child);
    // The collector is shared by all checks and appended to, so leftovers would test rows of
    // another child table.
    entries.clear();
    if (auto s = collect_referencing_entries(txn, child, *ix, check.collations, check.old_key, entries); !s) return s;
    auto rows = fetch_keyed_rows(txn, child, entries);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const KeyedRow& row : *rows) {
      ByteBuffer key;
      if (auto s = check_row_foreign_key(txn, schema, child, fk, row.values, key); !s) return s;
    }
  }
  return {};
}

}  // namespace quorvel::sql
