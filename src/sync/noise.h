#pragma once
// The Noise protocol "Noise_NNpsk0_25519_ChaChaPoly_BLAKE2s" on the crypto
// library's X25519, ChaCha20-Poly1305 and BLAKE2s: the handshake state of
// either role and the per-direction cipher states it splits into. Nothing
// here touches a socket. Failures are the texts the transport reports.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "crypto/secure.h"

struct evp_cipher_ctx_st;
struct evp_pkey_st;

namespace quorvel::sync::noise {

inline constexpr std::string_view kProtocolName = "Noise_NNpsk0_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kDhLen = 32;
inline constexpr std::size_t kMaxMessageLen = 65535;
// Texts of the failures a peer can cause.
inline constexpr const char* kDecryptError = "decrypt error";

using Text = std::string;

struct CipherCtxFree {
  void operator()(evp_cipher_ctx_st* c) const noexcept;
};
struct PkeyFree {
  void operator()(evp_pkey_st* k) const noexcept;
};

// ChaCha20-Poly1305 under one key with the 64-bit counter nonce of Noise
// (four zero bytes, then the counter little-endian). Without a key,
// "encryption" passes the bytes through, as the handshake's first tokens need.
class CipherState {
 public:
  CipherState() = default;
  CipherState(CipherState&&) noexcept = default;
  CipherState& operator=(CipherState&&) noexcept = default;

  void initialize_key(std::span<const std::uint8_t, kKeyLen> key);
  bool has_key() const noexcept { return has_key_; }
  std::uint64_t nonce() const noexcept { return n_; }

  // `out` holds plaintext + 16 bytes (when keyed); it may alias `plaintext`.
  // Returns the bytes written.
  std::expected<std::size_t, Text> encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                   std::span<const std::uint8_t> plaintext, std::uint8_t* out);
  // `out` holds ciphertext - 16 bytes; it may alias `ciphertext`. A short or
  // forged ciphertext is "decrypt error", and the nonce does not advance.
  std::expected<std::size_t, Text> decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                   std::span<const std::uint8_t> ciphertext, std::uint8_t* out);

 private:
  crypto::Key32 k_;
  bool has_key_ = false;
  std::uint64_t n_ = 0;
  std::unique_ptr<evp_cipher_ctx_st, CipherCtxFree> ctx_;
};

// The two directions after the handshake.
struct TransportCiphers {
  CipherState send;
  CipherState recv;
};

enum class Role : std::uint8_t { Initiator, Responder };

// NNpsk0: -> psk, e   <- e, ee. Message 0 is the initiator's, message 1 the
// responder's; then split.
class HandshakeState {
 public:
  HandshakeState(Role role, std::span<const std::uint8_t, kKeyLen> psk, std::span<const std::uint8_t> prologue = {});
  HandshakeState(HandshakeState&&) noexcept = default;
  HandshakeState& operator=(HandshakeState&&) noexcept = default;

  // Fixes the next ephemeral key instead of drawing one; published test
  // vectors are reproduced this way.
  void set_ephemeral_private_key(std::span<const std::uint8_t, kDhLen> private_key);

  // Writes this side's next message with `payload` into `out` (its size is
  // the room available) and returns the message length.
  std::expected<std::size_t, Text> write_message(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out);
  // Reads the peer's next message; its payload goes to `payload_out` (room at
  // least message length - 48), and its length is returned.
  std::expected<std::size_t, Text> read_message(std::span<const std::uint8_t> message,
                                                std::span<std::uint8_t> payload_out);

  Role role() const noexcept { return role_; }
  bool finished() const noexcept { return step_ == 2; }
  // After both messages: the sending and receiving cipher states of this role.
  std::expected<TransportCiphers, Text> into_transport();

  std::span<const std::uint8_t, 32> handshake_hash() const noexcept { return h_; }

 private:
  void mix_hash(std::span<const std::uint8_t> data);
  void mix_key(std::span<const std::uint8_t> ikm);
  void mix_key_and_hash(std::span<const std::uint8_t> ikm);
  std::expected<void, Text> make_ephemeral();
  std::expected<void, Text> dh_ee();

  Role role_;
  int step_ = 0;  // messages processed
  crypto::Key32 psk_;
  crypto::Key32 ck_;
  std::array<std::uint8_t, 32> h_{};
  CipherState cipher_;
  std::unique_ptr<evp_pkey_st, PkeyFree> e_;  // our ephemeral key pair
  std::array<std::uint8_t, kDhLen> e_pub_{};
  std::array<std::uint8_t, kDhLen> re_{};  // the peer's ephemeral public key
};

}  // namespace quorvel::sync::noise
