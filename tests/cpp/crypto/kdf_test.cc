/*
 * Checks that key derivation by PBKDF2 and Argon2id refuses costs out of range with an exact
 * message, and that accepted costs give keys matching results obtained elsewhere: a fixed answer,
 * a digest rule and the argon2 library. Refusals go through expect_io, which pins the error kind
 * and its text. derive_kek picks the algorithm by its first argument, true for PBKDF2 and false
 * for Argon2id.
 */
#include "crypto/kdf.h"

#include <argon2.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "test_util.h"

namespace quorvel::crypto {
namespace {

using core::IoErrorKind;
using testing::hex;

const Bytes16 kSalt = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// The ASSERTs guard the reads below them: error() needs a failed result, and io_error() is
// followed only once the kind is Io.
void expect_io(const core::DbResult<Key32>& r, IoErrorKind kind, const std::string& text) {
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), core::DbError::Kind::Io);
  EXPECT_EQ(r.error().io_error()->kind, kind);
  EXPECT_EQ(r.error().text(), "I/O error: " + text);
}

TEST(Pbkdf2, BoundsAreInclusiveAndKnownAnswerMatches) {
  const auto pw = passphrase_bytes("correct horse");
  expect_io(derive_kek_pbkdf2(pw, kSalt, 599'999), IoErrorKind::InvalidInput,
            "PBKDF2 iterations too low: 599999 (minimum 600000)");
  expect_io(derive_kek_pbkdf2(pw, kSalt, 10'000'001), IoErrorKind::InvalidInput,
            "PBKDF2 iterations too high: 10000001 (maximum 10000000)");
  // Exactly the minimum count is accepted; the two zeros are the costs PBKDF2 does not use.
  auto k = derive_kek(true, pw, kSalt, 600'000, 0, 0);
  ASSERT_TRUE(k);
  // hashlib.pbkdf2_hmac("sha256", b"correct horse", bytes(range(16)), 600000, 32)
  EXPECT_EQ(hex(k->bytes), "96a5904c2e08c8da42305dbcc5d7cf18ead2636d49f59526b606f26696281473");
}

// HMAC replaces a key longer than the 64-byte SHA-256 block by its digest, so the 100-byte
// passphrase and its 32-byte hash derive the same key.
TEST(Pbkdf2, LongPassphraseActsAsItsDigest) {
  std::vector<std::uint8_t> pw(100, 'p');
  std::uint8_t digest[32];
  SHA256(pw.data(), pw.size(), digest);
  auto a = derive_kek_pbkdf2(pw, kSalt, 600'000);
  auto b = derive_kek_pbkdf2(std::span(digest), kSalt, 600'000);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->bytes, b->bytes);
}

TEST(Argon2id, ParameterChecksInOrder) {
  const auto pw = passphrase_bytes("pw");
  struct Case {
    std::uint32_t m, t, p;
    const char* text;
  } cases[] = {
      {8, 17, 0, "Argon2 time cost too high: 17 (maximum 16)"},  // first, whatever else is wrong
      {8, 1, 16'777'216, "Argon2 parallelism too high: 16777216 (maximum 16777215)"},
      {7, 1, 1, "memory cost is too small"},
      {15, 1, 2, "memory cost is too small"},
      {8, 0, 1, "time cost is too small"},
      {8, 1, 0, "not enough threads"},
  };
  // Argon2 needs 8 KiB per lane, so 15 fails with two lanes, which need 16, and 7 fails with one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expect_io(derive_kek_argon2id(pw, kSalt, c.m, c.t, c.p), IoErrorKind::InvalidInput, c.text);
  }
}

TEST(Argon2id, MoreThanPhysicalMemoryIsRefusedBeforeAllocating) {
  const auto phys = physical_memory_bytes();
  ASSERT_TRUE(phys.has_value());
  // 2^32 - 1 KiB rounds down to 4294967292 KiB = 4194303 MiB.
  expect_io(derive_kek_argon2id(passphrase_bytes("pw"), kSalt, 0xFFFFFFFFu, 1, 1), IoErrorKind::OutOfMemory,
            "Argon2 memory cost of 4194303 MiB exceeds this machine's " + std::to_string(*phys / 1048576) +
                " MiB of physical memory");
}

TEST(Argon2id, MatchesTheReferenceAndDependsOnEveryInput) {
  const auto pw = passphrase_bytes("passphrase");
  auto k = derive_kek(false, pw, kSalt, 64, 2, 2);
  ASSERT_TRUE(k);
  std::uint8_t ref[32];
  // The library takes time before memory, the reverse of derive_kek, so 2, 64, 2 here matches 64,
  // 2, 2 above.
  ASSERT_EQ(ARGON2_OK, argon2id_hash_raw(2, 64, 2, pw.data(), pw.size(), kSalt.data(), 16, ref, 32));
  EXPECT_EQ(hex(k->bytes), hex(ref));

  EXPECT_EQ(derive_kek_argon2id(pw, kSalt, 64, 2, 2)->bytes, k->bytes);
  Bytes16 salt2 = kSalt;
  salt2[15] ^= 1;
  EXPECT_NE(derive_kek_argon2id(pw, salt2, 64, 2, 2)->bytes, k->bytes);
  EXPECT_NE(derive_kek_argon2id(passphrase_bytes("passphrasf"), kSalt, 64, 2, 2)->bytes, k->bytes);
  EXPECT_NE(derive_kek_argon2id(pw, kSalt, 64, 1, 2)->bytes, k->bytes);
}

}  // namespace
}  // namespace quorvel::crypto
