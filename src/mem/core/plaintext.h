#pragma once
// The plaintext of a sealed atom and the buffers that hold it once decrypted.
// Layout (little-endian, back to back, nothing after the payload):
//   u16 dim | dim x f32 embedding | u32 text length | text | u32 payload length | payload JSON
// Every buffer that holds decrypted bytes is a wiped vector: zeroed over its
// whole allocation when released, on every path.
#include <cstdint>
#include <span>
#include <string_view>

#include "ann/memory.h"
#include "mem/core/error.h"

namespace quorvel::mem {

using PlainBytes = ann::WipedVec<std::uint8_t>;
using PlainText = ann::WipedVec<char>;

// The smallest plaintext: dim, text length and payload length, all zero.
inline constexpr std::size_t kSealedPlaintextFixed = 10;

// Views into one decrypted plaintext; nothing copied.
struct SealedAtomSpans {
  std::span<const std::uint8_t> embedding;  // 4 x dim bytes
  std::span<const std::uint8_t> text;
  std::span<const std::uint8_t> payload;
  std::uint16_t dim = 0;
};

// The plaintext of one atom. Fails (Invalid) only for a dimension or a field
// the layout cannot express.
MemResult<PlainBytes> encode_sealed_atom_plaintext(std::span<const float> embedding, std::string_view text,
                                                   std::string_view payload_json);

// Checks the declared lengths against the plaintext: "sealed atom blob is
// truncated" when one runs past the end, "sealed atom blob has trailing
// bytes" when bytes are left over. The dimension is not checked here.
MemResult<SealedAtomSpans> split_sealed_atom_plaintext(std::span<const std::uint8_t> plaintext);

// The embedding span read as dim floats.
ann::WipedVec<float> decode_sealed_embedding(std::span<const std::uint8_t> embedding);

// The three fields of a plaintext as owned, wiped buffers.
struct SealedPlaintextOwned {
  ann::WipedVec<float> vector;
  PlainText text;
  PlainBytes payload;
};
MemResult<SealedPlaintextOwned> split_sealed_plaintext_owned(std::span<const std::uint8_t> plaintext);

// Copies bytes into a wiped buffer.
PlainText plain_text_of(std::span<const std::uint8_t> bytes);
inline std::string_view as_string_view(const PlainText& t) noexcept { return {t.data(), t.size()}; }

}  // namespace quorvel::mem
