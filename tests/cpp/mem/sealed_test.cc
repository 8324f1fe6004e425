// Sealed atoms: the plaintext layout and its bounds, sealing and opening
// under per-atom keys, key references and their check against the atom key
// store, and payload containment.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crypto/keys.h"
#include "mem/core/plaintext.h"
#include "mem/core/sealed.h"
#include "mem/seal_fixture.h"
#include "sql/json/json.h"

namespace quorvel::mem {
namespace {

using sql::Value;
using testing::error_text;

// Wrong atom id, damaged byte and a blob shorter than the fixed 48 bytes are all expected to give
// this one message, so it does not tell them apart. A wrap key that does not fit fails earlier and
// has a text of its own.
const std::string kTampered = "region content failed authentication (wrong key or erased region)";

// Every byte is the same, so tests can name distinct, repeatable wrap keys by a small number:
// fixed_key(1) and fixed_key(2) stand for two regions.
crypto::Key32 fixed_key(std::uint8_t fill) {
  crypto::Key32 k;
  k.bytes.fill(fill);
  return k;
}

// A blob of `plaintext` under a fresh atom key, with that key wrapped under `wrap`.
SealedAtom seal_raw(const crypto::Key32& wrap, std::uint64_t atom_id, std::span<const std::uint8_t> plaintext) {
  // The bytes are sealed exactly as given, without going through encode_sealed_atom_plaintext.
  // That lets a test put a malformed layout behind a valid tag.
  crypto::Key32 atom_key;
  crypto::random_bytes(atom_key.span());
  return SealedAtom{seal_atom_plaintext(atom_key, atom_id, plaintext),
                    crypto::wrap_key32(wrap.span(), atom_key.span())};
}

// Folds success and failure into one string, so a single comparison covers both. The payload is
// rendered again from its parsed form, so key order and spacing are the renderer's, not those of
// the sealed text.
std::string opened(const MemResult<OpenedAtom>& r) {
  if (!r) return "error: " + r.error().text();
  return std::string(as_string_view(r->text)) + " | " + sql::render_json_text(r->payload);
}

// The size is 48 bytes of sealing overhead plus 14 of plaintext: 2 for the dim, 4 for the text
// length, 4 for the payload length and 4 for "null". The missing embedding costs nothing beyond
// its dim of 0.
TEST(SealedAtoms, EmptyAtomIsA62ByteBlob) {
  const crypto::Key32 wrap = fixed_key(7);
  auto sealed = seal_new_atom(wrap, 0, {}, "", "null");
  ASSERT_TRUE(sealed) << error_text(sealed);
  EXPECT_EQ(sealed->blob.size(), 62u);
  EXPECT_EQ(opened(open_sealed_atom(wrap, sealed->wrapped_key, 0, sealed->blob)), " | null");
}

TEST(SealedAtoms, RoundTripKeepsEveryField) {
  const crypto::Key32 wrap = fixed_key(9);
  const std::vector<float> embedding = {0.25f, -1.5f, 3.0e-8f};
  // The non-ASCII letters take two bytes each, and the size check below counts bytes, not
  // characters.
  const std::string text = "the quick brown fox, ünïcode";
  const std::string payload = R"({"tags":["a","b"],"n":1.0})";
  auto sealed = seal_new_atom(wrap, 42, embedding, text, payload);
  ASSERT_TRUE(sealed);
  // 48 is the sealing overhead, 10 the dim and the two length fields, and 12 the three floats at 4
  // bytes each.
  EXPECT_EQ(sealed->blob.size(), 48 + 10 + 12 + text.size() + payload.size());
  // Nothing of the text is readable in the blob.
  EXPECT_EQ(std::search(sealed->blob.begin(), sealed->blob.end(), text.begin(), text.begin() + 9), sealed->blob.end());
  // "n" comes back before "tags" although it was written after it, and 1.0 stays a real number
  // instead of turning into 1.
  EXPECT_EQ(opened(open_sealed_atom(wrap, sealed->wrapped_key, 42, sealed->blob)),
            text + " | {\"n\":1.0,\"tags\":[\"a\",\"b\"]}");

  // opened() shows only text and payload, so the embedding is checked through the lower-level
  // pair: decrypt to plaintext, then split it into owned fields. The floats must match exactly,
  // with no tolerance.
  auto plain = open_sealed_atom_plaintext(wrap, sealed->wrapped_key, 42, sealed->blob);
  ASSERT_TRUE(plain);
  auto owned = split_sealed_plaintext_owned(*plain);
  ASSERT_TRUE(owned);
  EXPECT_EQ(std::vector<float>(owned->vector.begin(), owned->vector.end()), embedding);
  EXPECT_EQ(std::string(owned->text.begin(), owned->text.end()), text);

  // Two seals of the same atom differ (fresh key and IV) and both open.
  auto again = seal_new_atom(wrap, 42, embedding, text, "{}");
  ASSERT_TRUE(again);
  EXPECT_NE(again->blob, sealed->blob);
  // AES key wrap is deterministic, so different wrapped bytes under the same wrap key mean that a
  // different atom key was drawn.
  EXPECT_NE(again->wrapped_key, sealed->wrapped_key);
}

// Each case changes one input of a call that would otherwise succeed: the id, a byte, the length
// or the wrap key. The atom id takes part in authentication, so a blob sealed for atom 7 does not
// open as atom 8.
TEST(SealedAtoms, BlobsOpenOnlyWhereAndHowTheyWereSealed) {
  const crypto::Key32 wrap = fixed_key(1);
  auto sealed = seal_new_atom(wrap, 7, std::vector<float>{1.0f}, "t", "1");
  ASSERT_TRUE(sealed);
  const auto& blob = sealed->blob;
  const auto& wk = sealed->wrapped_key;

  // Moved to another row.
  EXPECT_EQ(opened(open_sealed_atom(wrap, wk, 8, blob)), "error: " + kTampered);
  // Any flipped byte: IV, ciphertext or tag.
  for (std::size_t at : {std::size_t{0}, std::size_t{20}, blob.size() - 1}) {
    // A fresh copy for each position keeps the flips from adding up, so every failure is due to
    // one byte.
    auto bad = blob;
    // XOR with 1 changes the byte whatever its random value is; assigning a constant could happen
    // to leave it as it was.
    bad[at] ^= 0x01;
    EXPECT_EQ(opened(open_sealed_atom(wrap, wk, 7, bad)), "error: " + kTampered) << at;
  }
  // Cut short to under the smallest blob.
  EXPECT_EQ(opened(open_sealed_atom(wrap, wk, 7, std::span(blob).first(47))), "error: " + kTampered);
  // Another region's wrap key cannot unwrap the atom key.
  auto unwrap = open_sealed_atom(fixed_key(2), wk, 7, blob);
  // The key wrap carries its own integrity check, so a wrong wrap key is noticed before there is
  // an atom key to try on the blob. It is reported as a Database error.
  ASSERT_FALSE(unwrap);
  EXPECT_TRUE(unwrap.error().is(MemError::Kind::Database));
  EXPECT_EQ(unwrap.error().text(), "key unwrap failed (AES-KW integrity check)");
}

TEST(SealedAtoms, LayoutFaultsSurfaceAfterAuthentication) {
  const crypto::Key32 wrap = fixed_key(3);
  // The 15 bytes are: dim at 0-1, text length at 2-5, "ab" at 6-7, payload length at 8-11, "[1]"
  // at 12-14. The patches below rely on these offsets.
  auto encoded = encode_sealed_atom_plaintext({}, "ab", "[1]");
  ASSERT_TRUE(encoded);
  const std::vector<std::uint8_t> good(encoded->begin(), encoded->end());
  // Seals the given plaintext under a fresh key and opens it with the right id and wrap key.
  // Authentication therefore passes, and any error comes from the checks on the layout or the
  // content.
  const auto with = [&](std::vector<std::uint8_t> plain) {
    const SealedAtom s = seal_raw(wrap, 5, plain);
    return opened(open_sealed_atom(wrap, s.wrapped_key, 5, s.blob));
  };
  EXPECT_EQ(with(good), "ab | [1]");
  // 48 bytes: the tag is right, the plaintext empty.
  const SealedAtom empty = seal_raw(wrap, 5, {});
  EXPECT_EQ(empty.blob.size(), 48u);
  EXPECT_EQ(opened(open_sealed_atom(wrap, empty.wrapped_key, 5, empty.blob)), "error: sealed atom blob is truncated");

  auto extra = good;
  extra.push_back('x');
  // The length fields still account for 15 bytes, so the sixteenth belongs to no field.
  EXPECT_EQ(with(extra), "error: sealed atom blob has trailing bytes");
  auto cut = good;
  cut.pop_back();
  // The payload length still says 3 while only 2 bytes are left.
  EXPECT_EQ(with(cut), "error: sealed atom blob is truncated");

  auto bad_text = good;
  bad_text[6] = 0xFF;  // the first text byte
  EXPECT_EQ(with(bad_text), "error: sealed text is not valid UTF-8");
  auto bad_payload = good;
  bad_payload[12] = 0xC3;  // the payload's "[" becomes a cut UTF-8 sequence
  // 0xC3 announces a two-byte sequence, but the "1" after it is no continuation byte.
  EXPECT_EQ(with(bad_payload), "error: sealed payload is not valid UTF-8");
  auto not_json = good;
  // "[1]" becomes "[}]", which is valid UTF-8 and so gets as far as the JSON parser.
  not_json[13] = '}';
  const std::string r = with(not_json);
  // Only the prefix is pinned, as the rest is the parser's own description of the fault.
  EXPECT_TRUE(r.starts_with("error: sealed payload is invalid JSON: invalid JSON: ")) << r;
}

// A batch large enough to be spread over threads opens each atom exactly as
// opening it alone does, every failure staying with its own atom, and a
// tripped token fails the atoms it stops.
TEST(SealedAtoms, BatchOpeningMatchesOneAtATime) {
  const crypto::Key32 wrap = fixed_key(4);
  constexpr std::uint64_t kAtoms = 500;
  std::vector<SealedAtom> sealed;
  // Ids equal indexes, so the expected outcome of a job can be read off its position.
  for (std::uint64_t id = 0; id < kAtoms; ++id) {
    auto s = seal_new_atom(wrap, id, std::vector<float>{float(id)}, fmt::format("atom {}", id),
                           fmt::format(R"({{"n":{}}})", id));
    ASSERT_TRUE(s) << error_text(s);
    sealed.push_back(std::move(*s));
  }
  sealed[3].blob[20] ^= 0x01;          // tampered
  sealed[250].wrapped_key[0] ^= 0x01;  // a key that does not unwrap
  // A job points at the wrapped key inside `sealed`, so that vector must neither grow nor go away
  // while the jobs are in use. The damage above is done first, so the jobs see it.
  std::vector<SealedOpenJob> jobs;
  for (std::uint64_t id = 0; id < kAtoms; ++id) jobs.push_back({id, &sealed[id].wrapped_key, sealed[id].blob});
  jobs[400].atom_id = 401;  // a blob of another row

  const OpenedAtomBatch batch = open_sealed_atoms(wrap, jobs, nullptr);
  // The loop below indexes both vectors by the same i, so a size mismatch has to stop the test
  // here.
  ASSERT_EQ(batch.atoms.size(), jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i)
    EXPECT_EQ(opened(batch.atoms[i]), opened(open_sealed_atom(wrap, *jobs[i].wrapped_key, jobs[i].atom_id,
                                                               jobs[i].blob)))
        << i;
  // These two outcomes are spelled out because the loop only compares the two ways of opening with
  // each other, and would pass if both were wrong alike.
  EXPECT_EQ(opened(batch.atoms[7]), R"(atom 7 | {"n":7})");
  EXPECT_EQ(opened(batch.atoms[3]), "error: " + kTampered);

  core::CancelToken token;
  // The token is tripped before the call, so every job must report the interruption, including the
  // three damaged ones, which would otherwise fail with their own errors.
  token.cancel();
  const OpenedAtomBatch stopped = open_sealed_atoms(wrap, jobs, &token);
  for (const MemResult<OpenedAtom>& r : stopped.atoms) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_interrupted());
  }
}

TEST(SealedAtoms, PlaintextBoundsAreCheckedInOrder) {
  // dim 1, text "ab", payload "7": 2 + 4 + 4 + 2 + 4 + 1 = 17 bytes.
  auto encoded = encode_sealed_atom_plaintext(std::vector<float>{2.0f}, "ab", "7");
  ASSERT_TRUE(encoded);
  const std::vector<std::uint8_t> good(encoded->begin(), encoded->end());
  ASSERT_EQ(good.size(), 17u);
  auto spans = split_sealed_atom_plaintext(good);
  ASSERT_TRUE(spans);
  EXPECT_EQ(spans->dim, 1);
  // The embedding span is raw bytes, so one float counts as 4.
  EXPECT_EQ(spans->embedding.size(), 4u);
  EXPECT_EQ(std::string(spans->text.begin(), spans->text.end()), "ab");
  EXPECT_EQ(std::string(spans->payload.begin(), spans->payload.end()), "7");

  const std::string truncated = "sealed atom blob is truncated";
  // Offsets in `good`: dim 0-1, embedding 2-5, text length 6-9, "ab" 10-11, payload length 12-15,
  // "7" at 16. Numbers are little-endian, so patching byte 6 to 3 makes the text length 3, while
  // patching byte 9 sets its highest byte. With length 3 the text swallows the first byte of the
  // payload length, and the four bytes then read as that length give a huge value.
  const auto patched = [&](std::size_t at, std::uint8_t byte) {
    auto p = good;
    p[at] = byte;
    return p;
  };
  const struct {
    const char* label;
    std::vector<std::uint8_t> plain;
    std::string want;
  } cases[] = {
      {"empty", {}, truncated},
      {"one byte", {0}, truncated},
      {"dim only", {0, 0}, truncated},
      {"dim past the end", patched(0, 200), truncated},
      {"largest dim", {0xFF, 0xFF, 0, 0, 0, 0}, truncated},
      {"text length past the end", patched(6, 3), truncated},
      {"text length near u32 max", patched(9, 0xFF), truncated},
      {"payload length past the end", patched(12, 2), truncated},
      {"payload length near u32 max", patched(15, 0xFF), truncated},
      {"payload length short", patched(12, 0), "sealed atom blob has trailing bytes"},
      {"no fields", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "ok"},
  };
  // error_text gives "ok" for a success. The "no fields" row expects that: ten zero bytes, a dim
  // of 0 and two lengths of 0, are the smallest valid plaintext.
  for (const auto& c : cases) EXPECT_EQ(error_text(split_sealed_atom_plaintext(c.plain)), c.want) << c.label;
}

// The slot is checked first, then the atom id, then the generation. Atom -2 with slot 4294967296
// is refused for its slot, and with slot 1 for its id, even though its generation is not an
// integer. Slots run from 0 to 4294967295, generations from 0 to the largest signed 64-bit value.
TEST(SealedAtoms, KeyReferencesAreValidatedInOrder) {
  const auto I = [](std::int64_t v) { return Value::integer(v); };
  const struct {
    std::int64_t id;
    Value slot, gen;
    std::string want;
  } cases[] = {
      {3, I(0), I(0), "3 0 0"},
      {3, I(4294967295), I(9223372036854775807), "3 4294967295 9223372036854775807"},
      {3, Value::text("1"), I(0), "expected integer, got Text(\"1\")"},
      {3, Value::null(), I(0), "expected integer, got Null"},
      {3, I(-1), I(0), "atom 3 key_slot is out of range"},
      {3, I(4294967296), I(0), "atom 3 key_slot is out of range"},
      {-2, I(4294967296), I(0), "atom -2 key_slot is out of range"},
      {-2, I(1), Value::text("x"), "atom id -2 is out of range"},
      {3, I(1), Value::real(1.5), "expected integer, got Real(1.5)"},
      {3, I(1), I(-1), "atom 3 key generation is out of range"},
  };
  for (const auto& c : cases) {
    auto r = decode_atom_key_ref(c.id, c.slot, c.gen);
    const std::string got = r ? fmt::format("{} {} {}", r->atom_id, r->slot, r->generation) : r.error().text();
    EXPECT_EQ(got, c.want);
    if (!r) {
      // A value of the wrong type and a number out of range are the same kind of error, Invalid.
      EXPECT_TRUE(r.error().is(MemError::Kind::Invalid));
    }
  }
}

TEST(SealedAtoms, PayloadContainment) {
  // The parse result is used unchecked, so every text in the table has to be valid JSON.
  const auto j = [](std::string_view t) { return *sql::parse_json_text(t); };
  const struct {
    const char* doc;
    const char* pattern;
    bool contained;
  } cases[] = {
      {"[1,2]", "1", true},
      {"[[1]]", "1", false},
      {R"({"k":[1,2,3]})", R"({"k":[3,1]})", true},
      {R"({"k":1})", R"({"k":1.0})", false},
      {R"({"k":[1]})", R"({"k":1})", false},
      {"5", "5", true},
      {"[1,2]", "{}", false},
      {R"({"a":1})", "{}", true},
      {"[1]", "[]", true},
      {"[]", "[1]", false},
      {"[]", "[]", true},
      {R"([1,{"a":[2,3],"b":"x"}])", R"([{"a":[3]},1,1])", true},
      {R"({"a":{"b":{"c":"d"}},"e":null})", R"({"a":{"b":{}},"e":null})", true},
      {R"({"a":"x"})", R"({"a":"y"})", false},
      {R"("x")", "[]", false},
      {"true", "true", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_contains(j(c.doc), j(c.pattern)), c.contained) << c.doc << " @> " << c.pattern;
}

// Each test opens the database itself, since the flag passed to open decides whether region keys
// exist.
class AtomKeySlots : public testing::FileDatabase {};

TEST_F(AtomKeySlots, OnlyTheLiveKeyOfTheAtomAtItsGenerationMatches) {
  open(true);
  // With no references to check the call succeeds, even before any key has been allocated.
  EXPECT_EQ(error_text(read_atom_key_slots(*core_, {})), "ok");
  const crypto::WrappedKey wk{};
  auto a = core_->allocate_atom_key(10, wk);
  auto b = core_->allocate_atom_key(11, wk);
  ASSERT_TRUE(a && b);
  // Allocation returns the slot and the generation, in that order. Together with the atom id they
  // identify one key.
  const AtomKeyRef ra{10, a->first, a->second};
  const AtomKeyRef rb{11, b->first, b->second};
  const AtomKeyRef refs[] = {
      ra, rb,
      AtomKeyRef{11, a->first, a->second},      // slot owned by another atom
      AtomKeyRef{10, a->first, a->second + 1},  // another generation
  };
  auto flags = read_atom_key_slots(*core_, refs);
  ASSERT_TRUE(flags) << error_text(flags);
  // Flags stand in the order of the references. A slot alone is not enough: both the owner and the
  // generation have to match.
  EXPECT_EQ(*flags, (std::vector<bool>{true, true, false, false}));

  std::vector<database::DeferredDrop> deferred;
  ASSERT_TRUE(core_->tombstone_batch(deferred, std::span(&rb, 1)));
  flags = read_atom_key_slots(*core_, refs);
  ASSERT_TRUE(flags);
  // Dropping b's key turns its flag to false while the call still succeeds, so a dead key is an
  // answer and not an error. Atom 10 is not affected.
  EXPECT_EQ(*flags, (std::vector<bool>{true, false, false, false}));

  // A slot outside the store counts as corruption, not as a mismatch, and it fails the whole call
  // although the first reference is good.
  const AtomKeyRef beyond[] = {ra, AtomKeyRef{12, 1000000, 1}};
  auto far = read_atom_key_slots(*core_, beyond);
  ASSERT_FALSE(far);
  EXPECT_TRUE(far.error().is(MemError::Kind::Database)) << far.error().debug();
  EXPECT_EQ(far.error().text(), "region key store is corrupt: atom slot 1000000 out of bounds");

  // This comes last because the store is gone afterwards. The check has to notice the missing file
  // although the same core read it a moment ago.
  std::filesystem::remove(core_->atom_store_path());
  EXPECT_EQ(error_text(read_atom_key_slots(*core_, std::span(&ra, 1))),
            "atom key store is missing for a non-empty encrypted region");
}

TEST_F(AtomKeySlots, WithoutRegionKeysTheStoreIsRefused) {
  // No key was ever allocated here; the refusal concerns the database as a whole and not the slot
  // asked for.
  open(false);
  const AtomKeyRef ref{1, 0, 1};
  auto r = read_atom_key_slots(*core_, std::span(&ref, 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(MemError::Kind::Database));
  EXPECT_EQ(r.error().text(), "per-region cryptographic erasure is not enabled for this database");
}

}  // namespace
}  // namespace quorvel::mem
