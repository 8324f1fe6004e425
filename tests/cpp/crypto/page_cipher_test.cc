/*
 * Checks page encryption from both sides: a page body is encrypted under fixed keys, then read
 * back, altered, moved to another page number or opened with other keys. The fixture gives each
 * test fresh buffers, and its tampered() helper holds the rule the refusal tests share: the error
 * names the requested page and the output buffer stays as it was. Other tests rebuild the stored
 * bytes from the primitives, or use the raw-key, static and run forms, which must agree with the
 * member functions.
 */
#include "crypto/page_cipher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace quorvel::crypto {
namespace {

using Kind = core::DbError::Kind;

struct PageCipherTest : ::testing::Test {
  std::array<std::uint8_t, 32> enc_key{}, mac_key{};
  std::unique_ptr<PageBody> body = std::make_unique<PageBody>();
  std::unique_ptr<StoredPage> stored = std::make_unique<StoredPage>();
  std::unique_ptr<PageBody> out = std::make_unique<PageBody>();

  void SetUp() override {
    for (int i = 0; i < 32; ++i) {
      // The two keys share no byte value (0 to 31 against 100 to 131), so using one in place of
      // the other changes the result.
      enc_key[i] = static_cast<std::uint8_t>(i);
      mac_key[i] = static_cast<std::uint8_t>(100 + i);
    }
    // Because 7 is odd, the bytes pass through 256 different values before repeating, and
    // neighbouring cipher blocks hold different plaintext.
    for (std::size_t i = 0; i < kPageBodySize; ++i) (*body)[i] = static_cast<std::uint8_t>(i * 7);
  }

  bool tampered(const PageCipher& c, core::PageId page, const StoredPage& s) {
    // The fill replaces whatever an earlier decryption left in this shared buffer, so a write by
    // the call below shows up.
    out->fill(0xEE);
    auto r = c.decrypt_page(page, s, *out);
    if (r || r.error().kind() != Kind::PageTampered || r.error().page() != page) return false;
    // Nothing was decrypted into the caller's buffer.
    return std::all_of(out->begin(), out->end(), [](std::uint8_t b) { return b == 0xEE; });
  }
};

TEST_F(PageCipherTest, RoundTripWithFreshIvEachTime) {
  const PageCipher c(enc_key, mac_key, 1);
  auto second = std::make_unique<StoredPage>();
  c.encrypt_page(5, *body, *stored);
  c.encrypt_page(5, *body, *second);
  EXPECT_NE(0, std::memcmp(stored->data(), second->data(), kPageIvSize));
  EXPECT_NE(0, std::memcmp(stored->data() + 16, body->data(), kPageBodySize));
  for (const auto* s : {stored.get(), second.get()}) {
    ASSERT_TRUE(c.decrypt_page(5, *s, *out));
    EXPECT_EQ(*out, *body);
  }
  // Page 0 starts at byte 512 and page 1 at 8720, so pages lie 8208 bytes apart.
  EXPECT_EQ(page_offset(0), 512u);
  EXPECT_EQ(page_offset(1), 8720u);
}

TEST_F(PageCipherTest, StoredLayoutAndTagInput) {
  const PageCipher c(enc_key, mac_key, 0x01020304);
  c.encrypt_page(0xA0B0C0D0, *body, *stored);
  // Ciphertext is CTR from the stored IV; the tag is HMAC(ctx LE, page LE, IV, ciphertext).
  auto ct = std::make_unique<PageBody>(*body);
  aes256_ctr_xor(enc_key, std::span(*stored).first<16>(), *ct);
  EXPECT_EQ(0, std::memcmp(stored->data() + 16, ct->data(), kPageBodySize));
  // Context 0x01020304 goes in as 04 03 02 01 and the page number as D0 C0 B0 A0; the distinct
  // bytes expose a wrong byte order.
  std::vector<std::uint8_t> msg = {0x04, 0x03, 0x02, 0x01, 0xD0, 0xC0, 0xB0, 0xA0};
  msg.insert(msg.end(), stored->begin(), stored->begin() + kPageTagOffset);
  const Tag32 t = hmac_sha256(mac_key, msg);
  EXPECT_EQ(0, std::memcmp(stored->data() + kPageTagOffset, t.data(), 32));
}

TEST_F(PageCipherTest, AnyFlippedBitIsTampering) {
  const PageCipher c(enc_key, mac_key, 1);
  c.encrypt_page(3, *body, *stored);
  auto bad = std::make_unique<StoredPage>();
  // One bit per byte is flipped, at a position that moves with the index: byte 10 gets the mask 1
  // << 2. The loop spans IV, ciphertext and tag.
  for (std::size_t i = 0; i < kStoredPageSize; ++i) {
    *bad = *stored;
    (*bad)[i] ^= static_cast<std::uint8_t>(1u << (i % 8));
    ASSERT_TRUE(tampered(c, 3, *bad)) << "byte " << i;
  }
}

TEST_F(PageCipherTest, WrongPositionZeroPageOtherContextAreTampering) {
  const PageCipher c(enc_key, mac_key, 1);
  c.encrypt_page(5, *body, *stored);
  // The page number is part of the tag input, so intact bytes of page 5 fail when read as page 6.
  EXPECT_TRUE(tampered(c, 6, *stored));
  auto r = c.decrypt_page(6, *stored, *out);
  EXPECT_EQ(r.error().text(), "page page:6 failed MAC verification: data has been tampered with");

  const PageCipher other_context(enc_key, mac_key, 2);
  EXPECT_TRUE(tampered(other_context, 5, *stored));
  auto other_key = mac_key;
  other_key[0] ^= 1;
  EXPECT_TRUE(tampered(PageCipher(enc_key, other_key, 1), 5, *stored));

  auto zero = std::make_unique<StoredPage>();
  zero->fill(0);
  EXPECT_TRUE(tampered(c, 0, *zero));
}

TEST_F(PageCipherTest, RawKeyEncryptionMatchesTheCipher) {
  const PageCipher c(enc_key, mac_key, 7);
  encrypt_page_with_raw_keys(enc_key, mac_key, 9, 7, *body, *stored);
  ASSERT_TRUE(c.decrypt_page(9, *stored, *out));
  EXPECT_EQ(*out, *body);
  // And the static form with an explicit state agrees with the member form.
  c.encrypt_page(9, *body, *stored);
  // The prepared state already carries key and context, so only the page number is passed with the
  // call.
  ASSERT_TRUE(PageCipher::decrypt_page(enc_key, PageCipher::new_mac_state(mac_key, 7), 9, *stored, *out));
  const Tag32 t = PageCipher::compute_tag(c.mac_state(), 9, std::span(*stored).first<16>(),
                                          std::span(*stored).subspan<16, kPageBodySize>());
  EXPECT_EQ(0, std::memcmp(t.data(), stored->data() + kPageTagOffset, 32));
}

// One key schedule over a run of pages: each page restarts the counter from
// its own IV, and a tampered page in the run is refused, its body untouched,
// without disturbing the pages after it.
TEST_F(PageCipherTest, RunDecryptorMatchesPageByPageDecryption) {
  const PageCipher c(enc_key, mac_key, 3);
  std::vector<std::unique_ptr<StoredPage>> pages;
  std::vector<PageBody> bodies(4);
  for (core::PageId p = 0; p < 4; ++p) {
    // Slope and offset depend on p (page 0 climbs by 3 from 0, page 1 by 4 from 1), so a body
    // decrypted for the wrong page cannot match.
    for (std::size_t i = 0; i < kPageBodySize; ++i) bodies[p][i] = static_cast<std::uint8_t>(i * (p + 3) + p);
    pages.push_back(std::make_unique<StoredPage>());
    c.encrypt_page(20 + p, bodies[p], *pages.back());
  }
  (*pages[2])[100] ^= 1;
  PageRunDecryptor run(c);
  for (core::PageId p = 0; p < 4; ++p) {
    out->fill(0xEE);
    auto r = run.decrypt_page(20 + p, *pages[p], *out);
    if (p == 2) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), core::DbError::page_tampered(22));
      EXPECT_TRUE(std::all_of(out->begin(), out->end(), [](std::uint8_t b) { return b == 0xEE; }));
    } else {
      ASSERT_TRUE(r) << p;
      EXPECT_EQ(*out, bodies[p]) << p;
    }
  }
  // A page read under another id is tampering here too.
  EXPECT_EQ(run.decrypt_page(21, *pages[0], *out).error(), core::DbError::page_tampered(21));
}

}  // namespace
}  // namespace quorvel::crypto
