/*
 * Tests the primitives beneath the database's encryption: HMAC, HKDF key derivation, AES key wrap,
 * AES-CTR, sealed payloads, wiping and random bytes. Published vectors and pinned outputs fix the
 * exact bytes, while round trips and altered inputs check that what was written opens and what was
 * changed is refused. Where one operation has several forms, such as one-shot and piecewise
 * sealing, the tests hold them to the same answer. Keys come mostly from seq32, so runs are
 * repeatable apart from the random vectors.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>

#include "crypto/keys.h"
#include "crypto/mac.h"
#include "crypto/page_cipher.h"
#include "crypto/secure.h"
#include "test_util.h"

namespace quorvel::crypto {
namespace {

using testing::hex;
using testing::unhex;
using Kind = core::DbError::Kind;

// Gives the 32 bytes start, start + 1 and so on: seq32() is 0 to 31 and seq32(1) is 1 to 32, so
// different starts make different keys.
std::array<std::uint8_t, 32> seq32(std::uint8_t start = 0) {
  std::array<std::uint8_t, 32> a;
  for (int i = 0; i < 32; ++i) a[i] = static_cast<std::uint8_t>(start + i);
  return a;
}

TEST(Hmac, Rfc4231VectorsOneShotAndFromPreparedState) {
  const std::string msg = "what do ya want for nothing?";
  const auto m = std::span(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size());
  const std::string key = "Jefe";
  const auto k = std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
  EXPECT_EQ(hex(hmac_sha256(k, m)), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

  // A key longer than the block is hashed first; the prepared state is reused.
  const std::vector<std::uint8_t> long_key(131, 0xaa);
  const std::string msg6 = "Test Using Larger Than Block-Size Key - Hash Key First";
  const MacState prepared(long_key);
  for (int i = 0; i < 2; ++i) {
    // finish() runs on a copy. The second round yields the same tag only if the first left the
    // prepared state untouched.
    MacState s = prepared;
    s.update(msg6.data(), msg6.size());
    EXPECT_EQ(hex(s.finish()), "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  }
}

TEST(Hmac, ShortVerifyAndConstantTimeCompare) {
  const auto key = seq32();
  const std::uint8_t msg[5] = {1, 2, 3, 4, 5};
  const Tag32 t = hmac_sha256_short(key, msg);
  EXPECT_TRUE(hmac_sha256_verify_short(key, msg, t));
  Tag32 other = t;
  // The difference sits in the last byte, so a comparison that stops short of the full 32 bytes
  // would wrongly accept it.
  other[31] ^= 1;
  EXPECT_FALSE(hmac_sha256_verify_short(key, msg, other));
  EXPECT_FALSE(ct_eq_32(t, other));
  EXPECT_TRUE(ct_eq_32(t, t));
  EXPECT_EQ(hmac_sha256_32x32(key, key), hmac_sha256(key, key));
}

TEST(Hkdf, DefaultSaltEqualsZeroSalt) {
  const auto ikm = seq32();
  const std::array<std::uint8_t, 32> zeros{};
  const HkdfPrk a = hkdf_extract(std::nullopt, ikm);
  const HkdfPrk b = hkdf_extract(std::span<const std::uint8_t, 32>(zeros), ikm);
  EXPECT_EQ(a.prk.bytes, b.prk.bytes);
  // Expansion starts from the prepared state rather than from the PRK bytes, so both have to agree
  // between the two extractions.
  EXPECT_EQ(hkdf_expand_block(a.state, "x").bytes, hkdf_expand_block(b.state, "x").bytes);
}

// Pins the derived keys of a fixed master key: they are part of the file
// format, and a changed label would make existing databases unreadable.
TEST(Hkdf, DatabaseKeysArePinned) {
  const auto master = seq32();
  const DatabaseKeys k = derive_database_keys(master);
  EXPECT_EQ(hex(k.page_encryption_key.bytes), "2474d9df3ee2e1d4dfac7dd1fe2e06285cfffb61da406aada0605d350308d2b3");
  EXPECT_EQ(hex(k.page_mac_key.bytes), "9b7ba8a6d77db8bd75cb5702dc21f345220840061b1b49d57be0d2a406cca5f1");
  EXPECT_EQ(hex(k.audit_key.bytes), "5168176a1431dfc5732f411725316915ddf34a694cd1fb3c767592ac073bb9db");
  // This key is derived from the page MAC key, not from the master key, so a change to the page
  // MAC derivation moves this value as well.
  EXPECT_EQ(hex(derive_keyfile_data_mac_key(k.page_mac_key).bytes),
            "48db5b1ec8f2ea81178f80d34373b8780097b3dde8f88e5c7f7d03c3886d053d");
}

TEST(Hkdf, EveryLabelGivesADistinctKey) {
  const auto ikm = seq32();
  const DatabaseKeys d = derive_database_keys(ikm);
  const RegionKeys r = derive_region_keys(ikm);
  const SealingKeys s = derive_rck_keys(ikm);
  // The set drops duplicates: two labels giving the same key would leave 11 entries. All
  // derivations start from the same input, so only their labels can tell them apart. A derivation
  // added here must also raise the expected count.
  std::set<std::array<std::uint8_t, 32>> keys = {
      d.page_encryption_key.bytes, d.page_mac_key.bytes, d.audit_key.bytes,
      r.region_wrap_key.bytes, r.region_store_mac_key.bytes, s.aes_key.bytes,
      s.mac_key.bytes, derive_keyfile_data_mac_key(ikm).bytes, derive_legacy_mac_key(ikm).bytes,
      derive_backup_mac_key(ikm).bytes, derive_atom_wrap_key(ikm).bytes, derive_identity_mac_key(ikm).bytes};
  EXPECT_EQ(keys.size(), 12u);
}

TEST(KeyWrap, Rfc3394VectorAndWrongKek) {
  const auto kek = seq32();
  const auto key = unhex("00112233445566778899aabbccddeeff000102030405060708090a0b0c0d0e0f");
  const WrappedKey w = wrap_key32(kek, std::span<const std::uint8_t, 32>(key.data(), 32));
  EXPECT_EQ(hex(w), "28c9f404c4b810f4cbccb35cfb87f8263f5786e2d80ed326cbc7f0e71a99f43bfb988b9b7a02dd21");
  auto back = unwrap_key32(kek, w);
  ASSERT_TRUE(back);
  EXPECT_EQ(hex(back->bytes), hex(key));
  // Unwrapping with another key ends in an error, not in 32 wrong bytes, because key wrap carries
  // an 8-byte integrity value; that is why the wrapped form is 40 bytes long.
  auto wrong = unwrap_key32(seq32(1), w);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), Kind::KeyUnwrapFailed);
}

TEST(KeyWrap, UnwrapRoundTripsAndRefusesAnyChangedByte) {
  for (std::uint8_t seed = 0; seed < 32; ++seed) {
    const auto kek = seq32(seed);
    std::array<std::uint8_t, 32> key{};
    // The cast keeps the value modulo 256, giving each seed its own pattern: seed 2 at index 3 is
    // 62 + 21 = 83.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
    const WrappedKey w = wrap_key32(kek, key);
    auto back = unwrap_key32(kek, w);
    ASSERT_TRUE(back);
    EXPECT_EQ(hex(back->bytes), hex(key));
  }
  const auto kek = seq32();
  const WrappedKey w = wrap_key32(kek, seq32(9));
  // Covers all 40 bytes of the wrapped key, since a change in any of them must upset the integrity
  // value.
  for (std::size_t at = 0; at < w.size(); ++at) {
    WrappedKey bad = w;
    bad[at] ^= 0x01;
    EXPECT_FALSE(unwrap_key32(kek, bad)) << at;
  }
}

TEST(AesCtr, Sp800_38aVectorAndCounterWrap) {
  const auto key = unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const auto iv = unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  auto data = unhex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const KeySpan k(key.data(), 32);
  // The four blocks are encrypted in place. The vector's counter ends in ff, so the step to the
  // second block already needs a carry into the next byte.
  aes256_ctr_xor(k, std::span<const std::uint8_t, 16>(iv.data(), 16), data);
  EXPECT_EQ(hex(data),
            "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c52b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6");

  // The whole 128-bit block is the counter: after all-ones comes zero.
  std::array<std::uint8_t, 16> ones, zero{};
  ones.fill(0xff);
  // Encrypting zeros exposes the bare keystream. The second block of a must equal the block made
  // from counter zero; a counter that wrapped only its low 32 or 64 bits would keep ones in the
  // upper part and differ.
  std::array<std::uint8_t, 32> a{};
  std::array<std::uint8_t, 16> b{};
  aes256_ctr_xor(k, ones, a);
  aes256_ctr_xor(k, zero, b);
  EXPECT_EQ(hex(std::span(a).subspan(16)), hex(b));
}

TEST(Seal, RoundTripsAndRejectsTamperingShortInputAndWrongBinding) {
  const SealingKeys keys = derive_rck_keys(seq32());
  const std::vector<std::uint8_t> plain = {'s', 'e', 'c', 'r', 'e', 't', ' ', 'v', 'a', 'l', 'u', 'e'};
  const auto sealed = seal_payload(keys, 42, plain);
  // The envelope adds 48 bytes: a 16-byte IV in front and a 32-byte tag behind.
  ASSERT_EQ(sealed.size(), plain.size() + 48);
  auto opened = open_sealed_payload(keys, 42, sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);

  // Two sealings differ throughout (fresh vector), both open.
  const auto again = seal_payload(keys, 42, plain);
  EXPECT_NE(std::vector(sealed.begin(), sealed.begin() + 16), std::vector(again.begin(), again.begin() + 16));
  EXPECT_NE(std::vector(sealed.end() - 32, sealed.end()), std::vector(again.end() - 32, again.end()));
  EXPECT_TRUE(open_sealed_payload(keys, 42, again));

  // Decrypted where it lies: the plaintext comes back between IV and tag.
  EXPECT_TRUE(sealed_payload_authentic(keys, 42, sealed));
  auto in_place = sealed;
  // This call takes no binding and reports no error, so it cannot vouch for the payload; the
  // authenticity check has to come first, as it does above.
  const auto body = decrypt_sealed_payload_in_place(keys, in_place);
  EXPECT_EQ(std::vector(body.begin(), body.end()), plain);
  EXPECT_EQ(body.data(), in_place.data() + 16);

  // Refused alike by the opening and by the authenticity check alone.
  const auto fails = [&](std::uint64_t binding, std::span<const std::uint8_t> bytes) {
    auto r = open_sealed_payload(keys, binding, bytes);
    const bool refused = !r && r.error().kind() == Kind::RegionSealTampered;
    EXPECT_EQ(refused, !sealed_payload_authentic(keys, binding, bytes));
    return refused;
  };
  EXPECT_TRUE(fails(43, sealed));
  // One position in each part of the envelope: the first IV byte, the first ciphertext byte and
  // the last tag byte.
  for (std::size_t i : {std::size_t{0}, std::size_t{16}, sealed.size() - 1}) {
    auto bad = sealed;
    bad[i] ^= 0x80;
    EXPECT_TRUE(fails(42, bad)) << i;
  }
  // 47 bytes is the longest input that cannot hold both IV and tag, one less than a sealed empty
  // payload.
  EXPECT_TRUE(fails(42, std::span(sealed).first(47)));
  EXPECT_TRUE(fails(42, {}));

  // Fed piece by piece, however cut (the tag split across pieces, pieces
  // shorter than it), the check answers as over the whole.
  const auto pieces_agree = [&](std::span<const std::uint8_t> bytes, std::uint64_t binding) {
    // The checker is never told the total length, so it cannot know which bytes are the tag until
    // the input ends. Cuts of 31, 32 and 33 straddle the tag size. With the 60-byte envelope, a
    // cut of 40 splits the tag, which starts at byte 28, and the last cut feeds everything at
    // once.
    for (std::size_t cut : {std::size_t{1}, std::size_t{5}, std::size_t{31}, std::size_t{32}, std::size_t{33},
                            std::size_t{40}, bytes.size() + 1}) {
      SealedPayloadCheck check(keys, binding);
      for (std::size_t at = 0; at < bytes.size(); at += cut) check.update(bytes.subspan(at, std::min(cut, bytes.size() - at)));
      EXPECT_EQ(check.authentic(), sealed_payload_authentic(keys, binding, bytes)) << cut;
    }
  };
  pieces_agree(sealed, 42);
  pieces_agree(sealed, 43);
  auto flipped = sealed;
  // In the 60-byte envelope this is byte 20, inside the ciphertext.
  flipped[sealed.size() - 40] ^= 0x01;
  pieces_agree(flipped, 42);
  pieces_agree(std::span(sealed).first(47), 42);

  const auto empty = seal_payload(keys, 7, {});
  ASSERT_EQ(empty.size(), 48u);
  auto e = open_sealed_payload(keys, 7, empty);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty());
}

// Sealed piece by piece, whatever the cuts (inside a cipher block or across
// several), the envelope opens as one sealed whole does.
TEST(Seal, PiecewiseSealingOpensAsTheWholeDoes) {
  const SealingKeys keys = derive_rck_keys(seq32());
  std::vector<std::uint8_t> plain(70000);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 3);
  // A cut of 16 keeps to cipher block borders, while 17 starts each piece one byte further into a
  // block, so keystream position must carry over between calls. With 65536 the 70000 bytes go in
  // as one large piece and a remainder of 4464.
  for (const std::size_t cut : {std::size_t{1}, std::size_t{5}, std::size_t{16}, std::size_t{17}, std::size_t{333}, std::size_t{65536}}) {
    PayloadSealer sealer(keys, 42);
    // The IV is available before any data is sealed, so an envelope can be written front to back:
    // IV, pieces, then tag.
    std::vector<std::uint8_t> sealed(sealer.iv().begin(), sealer.iv().end());
    for (std::size_t at = 0; at < plain.size(); at += cut) {
      std::vector<std::uint8_t> piece(plain.begin() + static_cast<std::ptrdiff_t>(at),
                                      plain.begin() + static_cast<std::ptrdiff_t>(std::min(plain.size(), at + cut)));
      sealer.seal_in_place(piece);
      sealed.insert(sealed.end(), piece.begin(), piece.end());
    }
    // Taken only after the last piece, because the tag covers the whole ciphertext.
    const Tag32 tag = sealer.tag();
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    auto opened = open_sealed_payload(keys, 42, sealed);
    ASSERT_TRUE(opened) << cut;
    EXPECT_EQ(*opened, plain) << cut;
    EXPECT_FALSE(open_sealed_payload(keys, 43, sealed)) << cut;
  }
}

TEST(Secure, KeysWipeAndZeroizeClearsEverything) {
  std::array<std::uint8_t, 96> buf;
  buf.fill(0x5a);
  zeroize_96_bytes(buf);
  EXPECT_EQ(buf, (std::array<std::uint8_t, 96>{}));
  Key32 k(seq32());
  k.wipe();
  EXPECT_EQ(k.bytes, (std::array<std::uint8_t, 32>{}));
  EXPECT_NE(random_bytes_16(), random_bytes_16());
}

// Page IVs come from a per-thread buffer. A repeated IV under one page key
// repeats the keystream, so no draw may come back: not across refills of
// the buffer, and not in both processes after a fork (the child inherits a
// copy of the parent's buffer).
TEST(Secure, PublicRandomBytesNeverRepeatAcrossRefillsOrForks) {
  std::set<Bytes16> seen;
  for (int i = 0; i < 1000; ++i) {
    Bytes16 iv;
    random_public_bytes(iv);
    // insert reports false in second when the value was already drawn, so this compares a draw
    // with all earlier ones.
    EXPECT_TRUE(seen.insert(iv).second) << "draw " << i;
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child sends its draw through the pipe and leaves with _exit, so the copied process neither
  // continues the test run nor runs exit handlers.
  if (child == 0) {
    Bytes16 iv;
    random_public_bytes(iv);
    const bool sent = ::write(fds[1], iv.data(), iv.size()) == static_cast<ssize_t>(iv.size());
    ::_exit(sent ? 0 : 1);
  }
  Bytes16 in_parent, in_child{};
  random_public_bytes(in_parent);
  // Sixteen bytes are within the size POSIX writes to a pipe atomically, so one read gets the
  // whole draw.
  ASSERT_EQ(::read(fds[0], in_child.data(), in_child.size()), static_cast<ssize_t>(in_child.size()));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_NE(in_parent, in_child);
  // The child's draw must also differ from those the parent made before the fork.
  EXPECT_FALSE(seen.contains(in_child));
}

}  // namespace
}  // namespace quorvel::crypto
