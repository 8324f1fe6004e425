/*
 * Renders Merkle digests and raw table names as printable ASCII into a TextOutput. Both functions
 * return true when the output refuses a write.
 */
#include "txn/integrity_format.h"

namespace quorvel::txn {

namespace {
constexpr char kHex[] = "0123456789abcdef";
}

bool fmt_digest(TextOutput& out, const page::MerkleDigest& digest) {
  char buf[page::kMerkleDigestSize * 2];
  for (std::size_t i = 0; i < digest.size(); ++i) {
    buf[2 * i] = kHex[digest[i] >> 4];
    buf[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return !out.write(std::string_view(buf, sizeof buf));
}

bool fmt_quoted_name(TextOutput& out, std::string_view name) {
  if (!out.write("`")) return true;
  // Iterating bytes as unsigned keeps values from 0x80 up out of the printable range and gives
  // valid kHex indexes: byte 0xFF becomes \xff.
  for (const char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    bool ok;
    if (c == '\\') {
      ok = out.write("\\\\");
    } else if (c == '`') {
      ok = out.write("\\`");
    } else if (c >= 0x20 && c <= 0x7E) {
      ok = out.write(std::string_view(&ch, 1));
    } else {
      const char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0x0F]};
      ok = out.write(std::string_view(esc, 4));
    }
    if (!ok) return true;
  }
  return !out.write("`");
}

}  // namespace quorvel::txn
