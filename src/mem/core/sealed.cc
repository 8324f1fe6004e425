/*
 * Seals atom content under a key of its own and opens it again, and matches rows' key references
 * against the key store. Sealing packs embedding, text and payload into one plaintext, encrypts it
 * under a fresh random key and hands that key back only in wrapped form. Opening runs the other
 * way: unwrap, derive, decrypt, split, then check the text and payload. Batches do this across
 * threads with a separate result per atom. A key reference is the triple of atom id, slot and
 * generation, and all three must agree with the store before its key is used.
 */
#include "mem/core/sealed.h"

#include <atomic>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "crypto/secure.h"
#include "database/database.h"
#include "mem/core/decode.h"
#include "mem/core/recall_types.h"
#include "sql/json/json.h"
#include "sql/json/json_ops.h"
#include "sql/values/utf8.h"

namespace quorvel::mem {

// Builds a key reference from stored column values, checking each range before the narrowing casts
// so that none can change a value. Slot 4294967295 is accepted and 4294967296 refused. Negative
// ids and generations are refused because the store's fields are compared as unsigned numbers.
MemResult<AtomKeyRef> decode_atom_key_ref(std::int64_t atom_id, const sql::Value& key_slot,
                                          const sql::Value& key_gen) {
  auto slot = value_as_i64(key_slot);
  if (!slot) return std::unexpected(std::move(slot.error()));
  if (*slot < 0 || *slot > std::int64_t{std::numeric_limits<std::uint32_t>::max()})
    return fail_invalid(fmt::format("atom {} key_slot is out of range", atom_id));
  if (atom_id < 0) return fail_invalid(fmt::format("atom id {} is out of range", atom_id));
  auto gen = value_as_i64(key_gen);
  if (!gen) return std::unexpected(std::move(gen.error()));
  if (*gen < 0) return fail_invalid(fmt::format("atom {} key generation is out of range", atom_id));
  return AtomKeyRef{atom_id, static_cast<std::uint32_t>(*slot), static_cast<std::uint64_t>(*gen)};
}

// The atom id is an input to the sealing and is passed again on opening, so it must be settled
// before the content is sealed.
std::vector<std::uint8_t> seal_atom_plaintext(const crypto::Key32& atom_key, std::uint64_t atom_id,
                                              std::span<const std::uint8_t> plaintext) {
  const crypto::SealingKeys keys = crypto::derive_rck_keys(atom_key.span());
  return crypto::seal_payload(keys, atom_id, plaintext);
}

// Each call draws a new key, so sealing the same content twice shares no key. The blob and the
// wrapped key must be stored together, since opening needs both. An encoding failure returns
// before any key is drawn.
MemResult<SealedAtom> seal_new_atom(const crypto::Key32& atom_wrap_key, std::uint64_t atom_id,
                                    std::span<const float> embedding, std::string_view text,
                                    std::string_view payload_json) {
  auto plaintext = encode_sealed_atom_plaintext(embedding, text, payload_json);
  if (!plaintext) return std::unexpected(std::move(plaintext.error()));
  crypto::Key32 atom_key;
  crypto::random_bytes(atom_key.span());
  SealedAtom out;
  out.blob = seal_atom_plaintext(atom_key, atom_id, *plaintext);
  out.wrapped_key = crypto::wrap_key32(atom_wrap_key.span(), atom_key.span());
  return out;
}

namespace {
// A process-wide count that orders no other memory, which is why relaxed access is enough.
std::atomic<std::uint64_t> g_opened{0};
}  // namespace

std::uint64_t sealed_atoms_opened() noexcept { return g_opened.load(std::memory_order_relaxed); }

MemResult<PlainBytes> open_sealed_atom_plaintext(const crypto::Key32& atom_wrap_key,
                                                 std::span<const std::uint8_t, 40> wrapped_key,
                                                 std::uint64_t atom_id, std::span<const std::uint8_t> blob) {
  // Counted before the key is unwrapped, so attempts that fail are included.
  g_opened.fetch_add(1, std::memory_order_relaxed);
  auto keys = [&]() -> MemResult<crypto::SealingKeys> {
    auto atom_key = crypto::unwrap_key32(atom_wrap_key.span(), wrapped_key);
    if (!atom_key) return fail_db(std::move(atom_key.error()));
    return crypto::derive_rck_keys(atom_key->span());
  }();  // the unwrapped atom key is gone here
  if (!keys) return std::unexpected(std::move(keys.error()));
  // The sizes are unsigned: for a blob shorter than the overhead the subtraction would wrap to a
  // huge allocation. The buffer is empty in that case and the open call below judges the blob.
  PlainBytes plain(blob.size() < crypto::kSealOverhead ? 0 : blob.size() - crypto::kSealOverhead);
  if (auto r = crypto::open_sealed_payload_into(*keys, atom_id, blob, plain); !r) return fail_db(std::move(r.error()));
  return plain;
}

// Returns an atom only if every step passes: decryption, the split, UTF-8 in both parts, then JSON
// parsing. The embedding in the plaintext is not part of the result.
MemResult<OpenedAtom> open_sealed_atom(const crypto::Key32& atom_wrap_key,
                                       std::span<const std::uint8_t, 40> wrapped_key, std::uint64_t atom_id,
                                       std::span<const std::uint8_t> blob) {
  auto plain = open_sealed_atom_plaintext(atom_wrap_key, wrapped_key, atom_id, blob);
  if (!plain) return std::unexpected(std::move(plain.error()));
  // The spans refer into `plain`, so it has to stay alive until the result is built.
  auto spans = split_sealed_atom_plaintext(*plain);
  if (!spans) return std::unexpected(std::move(spans.error()));
  if (!sql::is_valid_utf8(spans->text)) return fail_invalid("sealed text is not valid UTF-8");
  if (!sql::is_valid_utf8(spans->payload)) return fail_invalid("sealed payload is not valid UTF-8");
  const std::string_view payload(reinterpret_cast<const char*>(spans->payload.data()), spans->payload.size());
  auto parsed = sql::parse_json_text(payload);
  // The reader's message places the fault by line and column, never quoting the bytes.
  if (!parsed)
    return fail_invalid(fmt::format("sealed payload is invalid JSON: {}", json_reader_message(parsed.error())));
  return OpenedAtom{plain_text_of(spans->text), std::move(*parsed)};
}

namespace {
// Failed entries hold an error instead of an atom and are skipped.
void wipe_payloads(std::vector<MemResult<OpenedAtom>>& atoms) noexcept {
  for (MemResult<OpenedAtom>& a : atoms)
    if (a) wipe_json(a->payload);
}
}  // namespace

// The payloads held so far are wiped first, because replacing the vector would release them
// unwiped. The self check keeps an assignment to itself from wiping and clearing its own atoms.
OpenedAtomBatch& OpenedAtomBatch::operator=(OpenedAtomBatch&& other) noexcept {
  if (this != &other) {
    wipe_payloads(atoms);
    atoms = std::move(other.atoms);
    other.atoms.clear();
  }
  return *this;
}

// The body runs before the members are destroyed, so the payloads are wiped while the vector still
// owns them.
OpenedAtomBatch::~OpenedAtomBatch() { wipe_payloads(atoms); }

// The result at index i belongs to job i, and one failure does not stop the rest. The vector gets
// its full size up front so that threads write to separate elements without a lock. Each job's
// wrapped key must be set, as it is dereferenced unchecked.
OpenedAtomBatch open_sealed_atoms(const crypto::Key32& atom_wrap_key, std::span<const SealedOpenJob> jobs,
                                  const core::CancelToken* cancel) {
  OpenedAtomBatch out;
  out.atoms.resize(jobs.size());
  auto open_range = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      // Checked before each atom: those already opened stay in the batch, and the remaining ones
      // become interrupted errors, so the batch keeps its full length.
      if (core::cancelled(cancel)) {
        out.atoms[i] = mem_fail(MemError::interrupted());
        continue;
      }
      const SealedOpenJob& j = jobs[i];
      out.atoms[i] = open_sealed_atom(atom_wrap_key, *j.wrapped_key, j.atom_id, j.blob);
    }
  };
  // An atom opens in a few microseconds: a batch smaller than a few grains
  // is not worth handing to other threads.
  constexpr std::size_t kGrain = 64;
  // Up to 128 jobs run on the calling thread; 129 is the first size that goes to the pool.
  if (jobs.size() <= 2 * kGrain) {
    open_range(0, jobs.size());
    return out;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, jobs.size(), kGrain),
                    [&](const tbb::blocked_range<std::size_t>& r) { open_range(r.begin(), r.end()); });
  return out;
}

// Returns, for each reference in order, the wrapped key if its slot is live for that atom at that
// generation, and nothing otherwise. A reference to atom 7 at generation 2 gets no key from a slot
// holding atom 7 at generation 3.
MemResult<std::vector<std::optional<crypto::WrappedKey>>> read_atom_key_bindings(database::DatabaseCore& db,
                                                                                 std::span<const AtomKeyRef> refs) {
  std::vector<std::optional<crypto::WrappedKey>> out(refs.size());
  // With nothing to look up the store is not touched, so a missing store is an error only when
  // some row names a key in it.
  if (refs.empty()) return out;
  std::vector<std::uint32_t> slots;
  slots.reserve(refs.size());
  for (const AtomKeyRef& r : refs) slots.push_back(r.slot);
  auto records = db.load_atom_keys(slots);
  if (!records) {
    const core::IoError* io = records.error().is(core::DbError::Kind::Io) ? records.error().io_error() : nullptr;
    if (io != nullptr && io->kind == core::IoErrorKind::NotFound)
      return fail_invalid("atom key store is missing for a non-empty encrypted region");
    return fail_db(std::move(records.error()));
  }
  for (std::size_t i = 0; i < refs.size(); ++i) {
    database::AtomSlotView& rec = (*records)[i];
    if (rec.state == database::SlotState::Live && rec.atom_id == static_cast<std::uint64_t>(refs[i].atom_id) &&
        rec.generation == refs[i].generation)
      out[i] = rec.wrapped_key;
    // Wiped whether or not it matched, after the copy above, so the returned copy is the only one
    // this function leaves behind.
    crypto::zeroize_bytes(rec.wrapped_key.data(), rec.wrapped_key.size());
  }
  return out;
}

// Reduces the key lookup to yes or no per reference and wipes the keys it was given. A false does
// not tell whether state, owner or generation differed.
MemResult<std::vector<bool>> read_atom_key_slots(database::DatabaseCore& db, std::span<const AtomKeyRef> refs) {
  auto keys = read_atom_key_bindings(db, refs);
  if (!keys) return std::unexpected(std::move(keys.error()));
  std::vector<bool> out(keys->size());
  for (std::size_t i = 0; i < keys->size(); ++i) {
    std::optional<crypto::WrappedKey>& key = (*keys)[i];
    out[i] = key.has_value();
    if (key) crypto::zeroize_bytes(key->data(), key->size());
  }
  return out;
}

// The argument order matters: `pattern` is looked for inside `document`. No cancel token is taken,
// so the comparison runs to its end.
bool json_contains(const sql::JsonValue& document, const sql::JsonValue& pattern) {
  return sql::json_tree_contains_uninterruptible(document, pattern);
}

}  // namespace quorvel::mem
