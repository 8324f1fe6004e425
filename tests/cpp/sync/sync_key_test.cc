// Sync keys: standard Base64 with canonical padding, exactly 32 bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base64.h"
#include "crypto/secure.h"
#include "sync/transport.h"

namespace quorvel::sync {
namespace {

// The last vector pins the standard alphabet: the bits of FF FE FB regroup as 63, 63, 59, 59, and
// 63 is written "/" here, where the URL-safe alphabet has "_".
TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xFF\xFE\xFB", "//77"},
  };
  for (const auto& [plain, text] : vectors) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(plain.data());
    EXPECT_EQ(core::base64_encode({p, plain.size()}), text);
    // The buffer is sized from the text length before decoding, so it may be longer than the
    // plaintext; only the first *n bytes are compared.
    std::vector<std::uint8_t> out(core::base64_decoded_capacity(text.size()));
    auto n = core::base64_decode(text, out);
    ASSERT_TRUE(n) << text << ": " << n.error();
    EXPECT_EQ(std::string(out.begin(), out.begin() + *n), plain);
  }
}

TEST(SyncKey, DecodesTheGeneratedTextForm) {
  crypto::Key32 key;
  crypto::random_bytes(key.span());
  const std::string text = core::base64_encode(key.span());
  // 32 bytes are ten groups of three plus two left over: 40 symbols, three more and a single "=",
  // 44 in total.
  ASSERT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  EXPECT_NE(text[42], '=');
  auto back = decode_sync_key(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(crypto::ct_eq_32(back->span(), key.span()));
}

TEST(SyncKey, RefusesWithTheDecoderTexts) {
  crypto::Key32 key;
  for (std::size_t i = 0; i < 32; ++i) key.bytes[i] = static_cast<std::uint8_t>(i * 7);
  const std::string good = core::base64_encode(key.span());  // "AAcOFRwjKjE4P0ZNVFtiaXB3foWMk5qhqK+2vcTL0tk="
  std::string last_bits = good;
  last_bits[42] = 'l';  // "k" with one of the two unused low bits set

  struct Case {
    std::string text, want;
  };
  // A bad symbol is reported ahead of a bad length: good + "\n" and the 45 "A"s are equally long,
  // yet the first names byte 10 and the second the length. Runs of 32 and 48 "A"s are valid Base64
  // for 24 and 36 bytes, so the key size is checked on the decoded bytes, not on the text.
  const Case cases[] = {
      {good.substr(0, 43), "Invalid padding"},
      {good + "\n", "Invalid symbol 10, offset 44."},
      {good.substr(0, 3) + "!" + good.substr(4), "Invalid symbol 33, offset 3."},
      {"AA==" + good.substr(4), "Invalid symbol 61, offset 2."},
      {"====", "Invalid symbol 61, offset 0."},
      {"AAA=A", "Invalid symbol 61, offset 3."},
      {std::string(45, 'A'), "Invalid input length: 45"},
      {last_bits, "Invalid last symbol 108, offset 42."},
      {"", "expected 32 bytes, got 0"},
      {std::string(32, 'A'), "expected 32 bytes, got 24"},
      {std::string(48, 'A'), "expected 32 bytes, got 36"},
      {" " + good.substr(1), "Invalid symbol 32, offset 0."},
  };
  for (const Case& c : cases) {
    auto r = decode_sync_key(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.want) << c.text;
  }
  ASSERT_TRUE(decode_sync_key(good));
}

}  // namespace
}  // namespace quorvel::sync
