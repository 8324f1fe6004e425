/*
 * Packs an atom's embedding, text and payload into one byte string for sealing, and takes it apart
 * again. The layout is a u16 dimension, four bytes per component, a u32 text length, the text, a
 * u32 payload length and the payload. The encoder and split_sealed_atom_plaintext must keep to the
 * same layout, since the bytes carry no version or tag. Splitting only yields views into the
 * input; the owned variant copies them out.
 */
#include "mem/core/plaintext.h"

#include <bit>
#include <cstring>
#include <limits>

#include "crypto/bytes_le.h"

namespace quorvel::mem {
namespace {

constexpr std::uint64_t kMaxField = std::numeric_limits<std::uint32_t>::max();

std::unexpected<MemError> truncated() { return fail_invalid("sealed atom blob is truncated"); }

}  // namespace

MemResult<PlainBytes> encode_sealed_atom_plaintext(std::span<const float> embedding, std::string_view text,
                                                   std::string_view payload_json) {
  // The three size checks protect the narrowing casts below, which would otherwise drop high bits
  // and write a wrong length.
  if (embedding.size() > std::numeric_limits<std::uint16_t>::max())
    return fail_invalid("sealed atom embedding has more than 65535 components");
  if (text.size() > kMaxField) return fail_invalid("sealed atom text is 4 GiB or longer");
  if (payload_json.size() > kMaxField) return fail_invalid("sealed atom payload is 4 GiB or longer");
  const std::size_t dim = embedding.size();
  // The fixed part has to cover the three length fields, 2 + 4 + 4 bytes. Two components, text
  // "hi" and payload "{}" take 10 + 8 + 2 + 2 = 22 bytes.
  PlainBytes out(kSealedPlaintextFixed + 4 * dim + text.size() + payload_json.size());
  std::uint8_t* p = out.data();
  crypto::put_u16(p, static_cast<std::uint16_t>(dim));
  p += 2;
  for (float f : embedding) {
    crypto::put_u32(p, std::bit_cast<std::uint32_t>(f));
    p += 4;
  }
  crypto::put_u32(p, static_cast<std::uint32_t>(text.size()));
  p += 4;
  // An empty view may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  p += text.size();
  crypto::put_u32(p, static_cast<std::uint32_t>(payload_json.size()));
  p += 4;
  if (!payload_json.empty()) std::memcpy(p, payload_json.data(), payload_json.size());
  return out;
}

// The returned spans point into plaintext, so that buffer must outlive them.
MemResult<SealedAtomSpans> split_sealed_atom_plaintext(std::span<const std::uint8_t> plaintext) {
  // All offsets in 64 bits: 4 x dim and the u32 lengths cannot overflow them.
  const std::uint64_t len = plaintext.size();
  const std::uint8_t* p = plaintext.data();
  if (len < 2) return truncated();
  SealedAtomSpans out;
  out.dim = crypto::get_u16(p);
  // text_at lies past the text's length field, so one comparison covers both the vector and that
  // field before it is read. In the 22-byte example text_at is 14, payload_at is 20 and end is 22.
  const std::uint64_t text_at = 2 + 4 * std::uint64_t{out.dim} + 4;
  if (text_at > len) return truncated();
  const std::uint64_t text_len = crypto::get_u32(p + text_at - 4);
  const std::uint64_t payload_at = text_at + text_len + 4;
  if (payload_at > len) return truncated();
  const std::uint64_t payload_len = crypto::get_u32(p + payload_at - 4);
  const std::uint64_t end = payload_at + payload_len;
  if (end > len) return truncated();
  if (end != len) return fail_invalid("sealed atom blob has trailing bytes");
  out.embedding = plaintext.subspan(2, 4 * std::size_t{out.dim});
  out.text = plaintext.subspan(static_cast<std::size_t>(text_at), static_cast<std::size_t>(text_len));
  out.payload = plaintext.subspan(static_cast<std::size_t>(payload_at), static_cast<std::size_t>(payload_len));
  return out;
}

// Reads byte by offset because the vector starts two bytes into the blob and needn't be aligned
// for float. A remainder below four bytes would be ignored, but the splitter yields only multiples
// of four.
ann::WipedVec<float> decode_sealed_embedding(std::span<const std::uint8_t> embedding) {
  ann::WipedVec<float> v(embedding.size() / 4);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::bit_cast<float>(crypto::get_u32(embedding.data() + 4 * i));
  return v;
}

PlainText plain_text_of(std::span<const std::uint8_t> bytes) {
  PlainText t(bytes.size());
  if (!bytes.empty()) std::memcpy(t.data(), bytes.data(), bytes.size());
  return t;
}

// Each part is copied, so the result stays valid after the plaintext buffer is gone.
MemResult<SealedPlaintextOwned> split_sealed_plaintext_owned(std::span<const std::uint8_t> plaintext) {
  auto spans = split_sealed_atom_plaintext(plaintext);
  if (!spans) return std::unexpected(std::move(spans.error()));
  SealedPlaintextOwned out;
  out.vector = decode_sealed_embedding(spans->embedding);
  out.text = plain_text_of(spans->text);
  out.payload = PlainBytes(spans->payload.begin(), spans->payload.end());
  return out;
}

}  // namespace quorvel::mem
