/*
 * Builds and probes the hash table of a join's right rows, which maps a hash of the key values to
 * row positions. lookup_join_candidates answers from the buckets, or asks for the slow path when
 * the key kinds might be equal only after a conversion. The slow path fills two kinds of index on
 * the table at first need: one for a single combination of key types, and one per key column.
 * Positions found are only candidates, so callers must still compare the values, for instance with
 * join_keys_equal. Rows with a NULL key are kept out of the buckets, since NULL equals nothing.
 */
#include "sql/exec/join/join_hash_table.h"

#include <bit>
#include <cstring>

#include "sql/eval/collation.h"
#include "sql/eval/operators.h"
#include "sql/exec/scan/pipeline.h"
#include "sql/session/work_memory.h"
#include "sql/values/casts.h"
#include "sql/values/key_encoding.h"

namespace quorvel::sql {

namespace {

constexpr std::uint64_t kPrime = 0x100000001b3ULL;
constexpr std::uint64_t kSeedMul = 0x9E3779B97F4A7C15ULL;

inline void fold_u64(std::uint64_t& h, std::uint64_t x) noexcept {
  h ^= x;
  h *= kPrime;
  h ^= h >> 29;
}

void fold_bytes(std::uint64_t& h, std::span<const std::uint8_t> b) noexcept {
  // The length goes in first, so a text and the same text with trailing zero bytes fold
  // differently even though the tail word is zero padded. Eleven bytes fold as 11, one 8-byte
  // word, and a word holding the last three.
  fold_u64(h, b.size());
  std::size_t i = 0;
  for (; i + 8 <= b.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, b.data() + i, 8);
    fold_u64(h, w);
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, b.data() + i, b.size() - i);
  fold_u64(h, tail);
}

// A hash consistent with Value::eq: INTEGER as the double of its value, REAL
// by its bits with -0.0 as 0.0, payload kinds by their bytes.
void fold_value_hash(std::uint64_t& h, const Value& v) noexcept {
  const ValueKind k = v.kind();
  if (k == ValueKind::Integer || k == ValueKind::Real) {
    // Both numeric kinds share one tag, so 3 and 3.0 hash alike. Large integers may round to the
    // same double, such as 9007199254740992 and 9007199254740993; that only adds candidates.
    double d = k == ValueKind::Integer ? static_cast<double>(v.as_integer()) : v.as_real();
    if (d == 0) d = 0;
    fold_u64(h, 0xA1);
    fold_u64(h, std::bit_cast<std::uint64_t>(d));
    return;
  }
  fold_u64(h, static_cast<std::uint64_t>(k));
  switch (k) {
    case ValueKind::Null: return;
    case ValueKind::Boolean: fold_u64(h, v.as_boolean() ? 1 : 0); return;
    case ValueKind::Time:
    case ValueKind::Timestamp: fold_u64(h, static_cast<std::uint64_t>(v.as_integer())); return;
    case ValueKind::Date: fold_u64(h, static_cast<std::uint64_t>(static_cast<std::int64_t>(v.as_date()))); return;
    case ValueKind::Interval: {
      const Interval iv = v.as_interval();
      fold_u64(h, static_cast<std::uint64_t>(static_cast<std::int64_t>(iv.months)));
      fold_u64(h, static_cast<std::uint64_t>(static_cast<std::int64_t>(iv.days)));
      fold_u64(h, static_cast<std::uint64_t>(iv.micros));
      return;
    }
    case ValueKind::Array: {
      const auto elems = v.as_array();
      fold_u64(h, elems.size());
      for (const Value& e : elems) fold_value_hash(h, e);
      return;
    }
    case ValueKind::Vector: {
      const auto elems = v.as_vector();
      fold_u64(h, elems.size());
      for (float f : elems) {
        if (f == 0) f = 0;
        fold_u64(h, std::bit_cast<std::uint32_t>(f));
      }
      return;
    }
    default: fold_bytes(h, v.as_bytes()); return;
  }
}

bool has_collation(Collation c) noexcept { return c == Collation::NoCase || c == Collation::Rtrim; }

// A value outside the two collations has_collation accepts. Converted keys are hashed with it, so
// no text normalisation applies to them.
constexpr Collation kNone = static_cast<Collation>(255);

std::uint8_t type_bit(ValueKind k) noexcept { return ConversionFamilies::of(k).bits; }

// The build-key types a probe value of this type may equal after conversion.
std::uint8_t conflict_bits(ValueKind k) noexcept {
  // The result is ANDed with a build column's type mask, and a nonzero outcome sends the probe to
  // the slow path. For a DATE, 52 is 32 + 16 + 4, so one of these bits in the mask is enough.
  // Kinds not listed give 0 and do not ask for it.
  switch (k) {
    case ValueKind::Integer:
    case ValueKind::Text: return 15;
    case ValueKind::Time: return 48;
    case ValueKind::Date: return 52;
    case ValueKind::Timestamp: return 49;
    case ValueKind::Interval: return 48;
    default: return 0;
  }
}

std::size_t key_walk_len(const EquiJoinKeys& keys) noexcept {
  return std::min(keys.pairs.size(), keys.collations.size());
}

bool any_key_null(std::span<const Value> row, const EquiJoinKeys& keys, JoinSide side) noexcept {
  for (const JoinKeyPair& p : keys.pairs) {
    if (row[side == JoinSide::Probe ? p.left : p.right].is_null()) return true;
  }
  return false;
}

// Hashes the key tuple in pair order. Build and probe read different columns but share seed,
// collations and finish, which is what makes equal keys meet in one bucket.
std::optional<std::uint64_t> tuple_hash(std::span<const Value> row, const EquiJoinKeys& keys, JoinSide side) {
  std::uint64_t h = join_key_hash_seed(keys.pairs.size());
  const std::size_t n = key_walk_len(keys);
  for (std::size_t i = 0; i < n; ++i) {
    const Value& v = row[side == JoinSide::Probe ? keys.pairs[i].left : keys.pairs[i].right];
    if (v.is_null()) return std::nullopt;
    hash_join_key_value(v, keys.collations[i], h);
  }
  return join_key_hash_finish(h);
}

std::uint64_t single_value_hash(const Value& v, Collation c) {
  std::uint64_t h = join_key_hash_seed(1);
  hash_join_key_value(v, c, h);
  return join_key_hash_finish(h);
}

std::span<const std::uint64_t> find_positions(const PositionMap& map, std::uint64_t hash) noexcept {
  auto it = map.find(hash);
  if (it == map.end()) return {};
  return it->second.positions();
}

// Walks the build source, calling f(position, row) for each visited row.
template <class F>
SqlStatus for_each_build_row(const JoinBuildSource& src, InterruptCheck& check, F&& f) {
  // With a position list, f gets the listed row number, not the index in the list: positions 4 and
  // 9 visit rows 4 and 9. The result of f is ignored, so a callback that can fail must keep its
  // own status.
  const std::size_t n = src.positions ? src.positions->size() : src.rows->size();
  for (std::size_t i = 0; i < n; ++i) {
    if (auto s = interrupt_step(check); !s) return s;
    const std::uint64_t pos = src.positions ? (*src.positions)[i] : i;
    f(pos, src.rows->row(static_cast<std::size_t>(pos)));
  }
  return {};
}

KeyType key_type_of(const Value& v) noexcept {
  return {v.kind(), v.is(ValueKind::Vector) ? static_cast<std::uint32_t>(v.as_vector().size()) : 0u};
}

bool is_int_or_text(ValueKind k) noexcept { return k == ValueKind::Integer || k == ValueKind::Text; }

// Picks the conversion that lets two kinds share a hash. The date or time kind wins over INTEGER
// and TEXT on either side, and DATE against TIMESTAMP turns both into TIMESTAMP. A TEXT probe
// against a DATE column thus converts the probe, while a DATE probe against a TEXT column converts
// the build values. Other pairs keep the default entry.
KeyConversion plan_entry(const KeyType& probe, const KeyType& build) noexcept {
  KeyConversion c;
  auto to = [](ValueKind k) { return static_cast<std::uint16_t>(k); };
  const ValueKind p = probe.kind, b = build.kind;
  if (p == ValueKind::Date && is_int_or_text(b)) {
    c.build_type = to(ValueKind::Date);
  } else if ((p == ValueKind::Date && b == ValueKind::Timestamp) || (p == ValueKind::Timestamp && b == ValueKind::Date)) {
    c.probe_type = c.build_type = to(ValueKind::Timestamp);
  } else if (p == ValueKind::Timestamp && is_int_or_text(b)) {
    c.build_type = to(ValueKind::Timestamp);
  } else if ((p == ValueKind::Time || p == ValueKind::Interval) && is_int_or_text(b)) {
    c.build_type = to(p);
  } else if (is_int_or_text(p) && (b == ValueKind::Time || b == ValueKind::Date || b == ValueKind::Timestamp ||
                                   b == ValueKind::Interval)) {
    c.probe_type = to(b);
    c.probe_dim = static_cast<std::uint16_t>(build.dim);
  }
  return c;
}

// Serves the case where all build keys have the same types. The first pass looks for one shared
// signature, the second files each row under its converted hash. The index fits only probes with
// the key types of the probe that triggered it; others go to the column indexes.
SqlStatus build_typed_index(JoinHashTable& table, std::span<const Value> probe, const EquiJoinKeys& keys,
                            const JoinBuildSource& src, InterruptCheck& check) {
  std::optional<std::vector<KeyType>> build_sig;
  bool mixed = false;
  const std::size_t n = src.positions ? src.positions->size() : src.rows->size();
  for (std::size_t i = 0; i < n && !mixed; ++i) {
    if (auto s = interrupt_step(check); !s) return s;
    const auto row = src.rows->row(static_cast<std::size_t>(src.positions ? (*src.positions)[i] : i));
    if (any_key_null(row, keys, JoinSide::Build)) continue;
    std::vector<KeyType> sig;
    sig.reserve(keys.pairs.size());
    for (const JoinKeyPair& p : keys.pairs) sig.push_back(key_type_of(row[p.right]));
    if (!build_sig) {
      build_sig = std::move(sig);
    } else if (sig != *build_sig) {
      mixed = true;
    }
  }
  std::optional<TypedProbeIndex> index;
  if (build_sig && !mixed) {
    TypedProbeIndex t;
    for (const JoinKeyPair& p : keys.pairs) t.probe_signature.push_back(key_type_of(probe[p.left]));
    for (std::size_t i = 0; i < build_sig->size() && i < t.probe_signature.size(); ++i) {
      t.plan.push_back(plan_entry(t.probe_signature[i], (*build_sig)[i]));
    }
    t.map.reserve(n);
    auto st = for_each_build_row(src, check, [&](std::uint64_t pos, std::span<const Value> row) {
      if (auto h = hash_join_row_keys(t.plan, row, keys, JoinSide::Build)) insert_row_position(t.map, *h, pos);
    });
    if (!st) return st;
    index = std::move(t);
  }
  if (auto s = interrupt_poll(check); !s) return s;
  // The table changes only after the whole walk succeeded. With mixed types or no usable row,
  // typed stays empty while the flag is set, so the scan is not repeated for each probe.
  table.typed = std::move(index);
  table.typed_initialised = true;
  return {};
}

SqlStatus build_column_indexes(JoinHashTable& table, const EquiJoinKeys& keys, const JoinBuildSource& src,
                               InterruptCheck& check) {
  // One entry per distinct column and collation, with pair_entry leading from a key pair to its
  // entry. Two pairs that compare the same right column under the same collation share entry 0, so
  // pair_entry is 0, 0 and the rows are filed once.
  ColumnKeyIndexes ci;
  const std::size_t n = key_walk_len(keys);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t e = 0;
    while (e < ci.entries.size() &&
           !(ci.entries[e].column == keys.pairs[i].right && ci.entries[e].collation == keys.collations[i])) {
      ++e;
    }
    if (e == ci.entries.size()) {
      ci.entries.emplace_back();
      ci.entries.back().column = keys.pairs[i].right;
      ci.entries.back().collation = keys.collations[i];
    }
    ci.pair_entry.push_back(e);
  }
  SqlStatus status;
  auto st = for_each_build_row(src, check, [&](std::uint64_t pos, std::span<const Value> row) {
    if (!status || any_key_null(row, keys, JoinSide::Build)) return;
    for (ColumnKeyIndex& ix : ci.entries) {
      if (status) status = interrupt_step(check);
      const Value& v = row[ix.column];
      // Map 0 holds the value as it is, under the pair's collation. The other maps hold hashes
      // without collation, odd numbers for build values of a date or time kind and even numbers
      // for INTEGER or TEXT converted to one: 1 and 2 for DATE, 3 and 4 for TIME, 5 and 6 for
      // TIMESTAMP, 7 and 8 for INTERVAL. The numbers must agree with lookup_join_candidates_slow.
      insert_row_position(ix.maps[0], single_value_hash(v, ix.collation), pos);
      auto file = [&](std::size_t map, const Value& x) { insert_row_position(ix.maps[map], single_value_hash(x, kNone), pos); };
      auto file_converted = [&](std::size_t map, ValueKind k) {
        if (auto c = coerce_value(v, DataType(k))) file(map, *c);
      };
      switch (v.kind()) {
        case ValueKind::Integer:
        case ValueKind::Text:
          file_converted(2, ValueKind::Date);
          file_converted(4, ValueKind::Time);
          file_converted(6, ValueKind::Timestamp);
          file_converted(8, ValueKind::Interval);
          break;
        case ValueKind::Date:
          file(1, v);
          // DATE rows also enter the TIMESTAMP map, so a TIMESTAMP probe finds them without a map
          // of their own.
          file_converted(5, ValueKind::Timestamp);
          break;
        case ValueKind::Time: file(3, v); break;
        case ValueKind::Timestamp: file(5, v); break;
        case ValueKind::Interval: file(7, v); break;
        default: break;
      }
    }
  });
  if (!st) return st;
  if (!status) return status;
  if (auto s = interrupt_poll(check); !s) return s;
  table.column_indexes = std::move(ci);
  return {};
}

// The typed index's answer when the probe's key types are its signature.
std::optional<std::span<const std::uint64_t>> probe_typed_index(const JoinHashTable& table,
                                                                std::span<const Value> probe,
                                                                const EquiJoinKeys& keys) {
  // No value means the index cannot answer and another lookup is needed. An empty span is a real
  // answer: no build row matches.
  if (!table.typed_initialised || !table.typed) return std::nullopt;
  const TypedProbeIndex& t = *table.typed;
  if (t.probe_signature.size() != keys.pairs.size()) return std::nullopt;
  for (std::size_t i = 0; i < keys.pairs.size(); ++i) {
    if (!(key_type_of(probe[keys.pairs[i].left]) == t.probe_signature[i])) return std::nullopt;
  }
  auto h = hash_join_row_keys(t.plan, probe, keys, JoinSide::Probe);
  return h ? find_positions(t.map, *h) : std::span<const std::uint64_t>{};
}

}  // namespace

// Positions are appended as they come, so a source walked in ascending order gives ascending
// lists. The merge in the slow lookup depends on that.
void insert_row_position(PositionMap& map, std::uint64_t hash, std::uint64_t position) {
  map[hash].push(position);
}

std::uint64_t join_key_hash_seed(std::size_t pair_count) noexcept {
  return static_cast<std::uint64_t>(pair_count) * kSeedMul + 0xcbf29ce484222325ULL;
}

std::uint64_t join_key_hash_finish(std::uint64_t h) noexcept { return std::rotl(h * kSeedMul, 31) ^ h; }

void hash_join_key_value(const Value& v, Collation collation, std::uint64_t& hash) {
  if (v.is(ValueKind::Interval)) {
    // A month counts 30 days, so intervals equal under that rule hash alike.
    const Interval iv = v.as_interval();
    // One month and 30 days both give 2,592,000,000,000 microseconds. The sum is 128 bits wide
    // because months alone would pass a signed 64-bit total from about 3.56 million on, and both
    // halves are folded.
    const __int128 total = static_cast<__int128>(iv.months) * 2'592'000'000'000LL +
                           static_cast<__int128>(iv.days) * 86'400'000'000LL + iv.micros;
    fold_u64(hash, 0x1D);
    fold_u64(hash, static_cast<std::uint64_t>(total));
    fold_u64(hash, static_cast<std::uint64_t>(total >> 64));
    return;
  }
  if (v.is(ValueKind::Array) && value_contains_interval(v)) {
    fold_value_hash(hash, normalize_hash_key_value(v, Collation::Binary));
    return;
  }
  // NoCase and Rtrim text is hashed in normalised form, so texts the collation treats as equal
  // share a hash.
  if (has_collation(collation) && v.is(ValueKind::Text)) {
    fold_value_hash(hash, normalize_key_value(v, collation));
    return;
  }
  fold_value_hash(hash, v);
}

// A bucket entry beside its row: position and hash.
constexpr std::uint64_t kBucketEntryBytes = 16;

SqlResult<JoinHashTable> build_join_hash_table(const JoinBuildSource& source, const EquiJoinKeys& keys,
                                               InterruptCheck& check) {
  JoinHashTable t;
  t.buckets.reserve(source.positions ? source.positions->size() : source.rows->size());
  t.type_masks.assign(keys.pairs.size(), 0);
  // Checked against the statement's limit as the table grows, and given
  // back when it is built: a table may outlive the statement in a plan cache.
  WorkMemoryLease memory;
  SqlStatus over;
  auto st = for_each_build_row(source, check, [&](std::uint64_t pos, std::span<const Value> row) {
    if (!over) return;
    over = memory.charge(row_bytes(row) + kBucketEntryBytes);
    auto h = tuple_hash(row, keys, JoinSide::Build);
    // NULL-key rows are charged but not filed. tuple_hash covers only pairs that have a collation,
    // hence the second test over all pairs.
    if (!h || any_key_null(row, keys, JoinSide::Build)) return;
    insert_row_position(t.buckets, *h, pos);
    for (std::size_t i = 0; i < keys.pairs.size(); ++i) t.type_masks[i] |= type_bit(row[keys.pairs[i].right].kind());
  });
  if (!st) return std::unexpected(st.error());
  if (!over) return std::unexpected(over.error());
  if (auto s = interrupt_poll(check); !s) return std::unexpected(s.error());
  return t;
}

JoinCandidates lookup_join_candidates(const JoinHashTable& table, std::span<const Value> probe,
                                      const EquiJoinKeys& keys) {
  // A typed index built by an earlier slow probe answers first, which spares later probes of the
  // same types the slow path.
  if (auto hit = probe_typed_index(table, probe, keys)) return {false, *hit};
  for (std::size_t i = 0; i < keys.pairs.size() && i < table.type_masks.size(); ++i) {
    const Value& v = probe[keys.pairs[i].left];
    if (v.is_null()) return {};
    // The buckets hash a DATE and a TEXT differently, so finding nothing there would prove
    // nothing. The caller has to repeat the probe through lookup_join_candidates_slow.
    if ((conflict_bits(v.kind()) & table.type_masks[i]) != 0) return {true, {}};
  }
  if (any_key_null(probe, keys, JoinSide::Probe)) return {};
  auto h = tuple_hash(probe, keys, JoinSide::Probe);
  if (!h) return {};
  return {false, find_positions(table.buckets, *h)};
}

std::optional<std::uint64_t> hash_join_row_keys(const KeyConversionPlan& plan, std::span<const Value> row,
                                                const EquiJoinKeys& keys, JoinSide side) {
  std::uint64_t h = join_key_hash_seed(keys.pairs.size());
  const std::size_t n = std::min(key_walk_len(keys), plan.size());
  for (std::size_t i = 0; i < n; ++i) {
    const Value& v = row[side == JoinSide::Probe ? keys.pairs[i].left : keys.pairs[i].right];
    if (v.is_null()) return std::nullopt;
    const std::uint16_t target = side == JoinSide::Probe ? plan[i].probe_type : plan[i].build_type;
    // Both sides must be hashed with the same plan. A side that needs no conversion keeps its
    // collation, which does no harm beside a converted partner: it is then a date or time value,
    // and collation affects TEXT only.
    if (target == KeyConversion::kNoConversion) {
      hash_join_key_value(v, keys.collations[i], h);
      continue;
    }
    const std::uint16_t dim = side == JoinSide::Probe ? plan[i].probe_dim : plan[i].build_dim;
    auto c = coerce_value(v, DataType(static_cast<ValueKind>(target), dim));
    if (!c) return std::nullopt;
    hash_join_key_value(*c, kNone, h);
  }
  return join_key_hash_finish(h);
}

// Tries the typed index, then the column indexes, building each at first need. The column route
// searches by one key pair alone, the one with the fewest candidates, so the result may hold rows
// that differ in other keys and must be checked by the caller.
SqlResult<std::span<const std::uint64_t>> lookup_join_candidates_slow(JoinHashTable& table,
                                                                      std::span<const Value> probe,
                                                                      const EquiJoinKeys& keys,
                                                                      const JoinBuildSource& source,
                                                                      InterruptCheck& check,
                                                                      std::vector<std::uint64_t>& scratch) {
  if (!table.typed_initialised) {
    if (auto s = build_typed_index(table, probe, keys, source, check); !s) return std::unexpected(s.error());
  }
  if (auto hit = probe_typed_index(table, probe, keys)) return *hit;
  if (!table.column_indexes) {
    if (auto s = build_column_indexes(table, keys, source, check); !s) return std::unexpected(s.error());
  }
  const ColumnKeyIndexes& ci = *table.column_indexes;
  std::vector<std::span<const std::uint64_t>> best;
  std::uint64_t best_total = UINT64_MAX;
  const std::size_t n = std::min(key_walk_len(keys), ci.pair_entry.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto s = interrupt_step(check); !s) return std::unexpected(s.error());
    const Value& v = probe[keys.pairs[i].left];
    if (v.is_null()) return std::span<const std::uint64_t>{};
    const ColumnKeyIndex& ix = ci.entries[ci.pair_entry[i]];
    std::vector<std::span<const std::uint64_t>> lists;
    auto look = [&](std::size_t map, const Value& x, Collation c) {
      auto p = find_positions(ix.maps[map], single_value_hash(x, c));
      if (!p.empty()) lists.push_back(p);
    };
    auto look_converted = [&](std::size_t map, ValueKind k) {
      if (auto c = coerce_value(v, DataType(k))) look(map, *c, kNone);
    };
    look(0, v, keys.collations[i]);
    // Maps are read crosswise: an INTEGER or TEXT probe is converted and looks among real date and
    // time values, while a DATE probe looks among converted INTEGER and TEXT values.
    switch (v.kind()) {
      case ValueKind::Integer:
      case ValueKind::Text:
        look_converted(1, ValueKind::Date);
        look_converted(3, ValueKind::Time);
        look_converted(5, ValueKind::Timestamp);
        look_converted(7, ValueKind::Interval);
        break;
      case ValueKind::Date:
        look(2, v, kNone);
        look_converted(5, ValueKind::Timestamp);
        break;
      case ValueKind::Time: look(4, v, kNone); break;
      case ValueKind::Timestamp:
        look(6, v, kNone);
        look(5, v, kNone);
        break;
      case ValueKind::Interval: look(8, v, kNone); break;
      default: break;
    }
    std::uint64_t total = 0;
    // The sum saturates at UINT64_MAX instead of wrapping to a small total that would win the
    // comparison.
    for (auto l : lists) total = total + l.size() < total ? UINT64_MAX : total + l.size();
    if (total == 0) return std::span<const std::uint64_t>{};
    // With 40 candidates for the first pair and 3 for the second, the second pair's lists are
    // kept. On a tie the earlier pair stays.
    if (total < best_total) {
      best_total = total;
      best = std::move(lists);
    }
  }
  if (best.empty()) return std::span<const std::uint64_t>{};
  if (best.size() == 1) return best[0];
  // Merge the ascending lists, each position once.
  scratch.clear();
  // A row can be in two lists, as a TIMESTAMP is filed in maps 0 and 5. Lists 2, 5, 9 and 5, 7
  // give 2, 5, 7, 9: at 5 both heads advance.
  std::vector<std::size_t> heads(best.size(), 0);
  for (;;) {
    std::optional<std::uint64_t> low;
    for (std::size_t l = 0; l < best.size(); ++l) {
      if (heads[l] < best[l].size() && (!low || best[l][heads[l]] < *low)) low = best[l][heads[l]];
    }
    if (!low) break;
    if (auto s = interrupt_step(check); !s) return std::unexpected(s.error());
    scratch.push_back(*low);
    for (std::size_t l = 0; l < best.size(); ++l) {
      if (heads[l] < best[l].size() && best[l][heads[l]] == *low) ++heads[l];
    }
  }
  // The result is a view of scratch, so it holds only until the next slow lookup that merges.
  return std::span<const std::uint64_t>(scratch);
}

SqlResult<bool> join_keys_equal(std::span<const Value> left, std::span<const Value> right, const EquiJoinKeys& keys) {
  const std::size_t n = key_walk_len(keys);
  for (std::size_t i = 0; i < n; ++i) {
    const Collation c = keys.collations[i];
    auto eq = eval_equality_with_collation(left[keys.pairs[i].left], right[keys.pairs[i].right],
                                           static_cast<std::uint8_t>(c) <= 2 ? c : kNoCollation);
    if (!eq) return std::unexpected(std::move(eq.error()));
    // The first unequal pair settles the answer, so later pairs are not compared and their errors
    // do not surface.
    if (!*eq) return false;
  }
  return true;
}

}  // namespace quorvel::sql
