/*
 * Runs both sides of a two-message, pre-shared-key handshake on OpenSSL and turns its result into
 * one cipher per direction. Each handshake message feeds two running values: h_, a hash of what
 * both sides have seen, and ck_, the chaining key from which cipher keys are derived. Both sides
 * must mix the same bytes in the same order, or the tag check on the next payload fails. The
 * initiator writes then reads, the responder reads then writes, and into_transport ends the
 * exchange.
 */
#include "sync/noise.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>

#include "crypto/bytes_le.h"

namespace quorvel::sync::noise {
namespace {

constexpr std::size_t kHashLen = 32;
// HMAC pads its key to one full input block of the hash, which for BLAKE2s is 64 bytes.
constexpr std::size_t kBlockLen = 64;
using Span = std::span<const std::uint8_t>;
using Hash = std::array<std::uint8_t, kHashLen>;

// Fetched once on first use and kept for the life of the process, so later hashes skip the
// provider lookup.
const EVP_MD* blake2s() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}
const EVP_CIPHER* chacha20_poly1305() {
  static EVP_CIPHER* const c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return c;
}

// The cipher runs its ChaCha20 pass over all the bytes of one update, then
// its Poly1305 pass over them again; pieces this size keep the second pass
// in the first-level cache.
constexpr std::size_t kUpdatePiece = 16384;

// Feeds `n` bytes from `in` to `out` in pieces.
bool cipher_update(EVP_CIPHER_CTX* c, std::uint8_t* out, const std::uint8_t* in, std::size_t n) {
  // 40000 bytes go through as 16384, 16384 and 7232. Zero bytes make no call and succeed.
  for (std::size_t off = 0; off < n; off += kUpdatePiece) {
    const int len = static_cast<int>(std::min(kUpdatePiece, n - off));
    int wrote = 0;
    // A stream cipher returns as many bytes as it takes, which is what lets one offset serve both
    // buffers.
    if (EVP_CipherUpdate(c, out + off, &wrote, in + off, len) != 1 || wrote != len) return false;
  }
  return true;
}

// BLAKE2s over the concatenation of the parts.
void hash_parts(std::initializer_list<Span> parts, std::uint8_t* out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, blake2s(), nullptr) == 1;
  for (Span p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  unsigned int len = 0;
  // The output is written only after every part has been absorbed, so `out` may be one of the
  // inputs, as mix_hash relies on.
  ok = ok && EVP_DigestFinal_ex(ctx, out, &len) == 1 && len == kHashLen;
  EVP_MD_CTX_free(ctx);
  // Without the hash no handshake can be right; fail closed rather than
  // carry on with an unset value.
  if (!ok) std::abort();
}

// HMAC-BLAKE2s with a 32-byte key (every key Noise uses here).
void hmac(std::span<const std::uint8_t, kHashLen> key, std::initializer_list<Span> data, std::uint8_t* out) {
  crypto::SecretBytes<kBlockLen> ipad, opad;
  for (std::size_t i = 0; i < kBlockLen; ++i) {
    // Key bytes 32 to 63 count as zero, so the tail of the pads is plain 0x36 and 0x5c.
    const std::uint8_t k = i < kHashLen ? key[i] : 0;
    ipad.bytes[i] = k ^ 0x36;
    opad.bytes[i] = k ^ 0x5c;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, blake2s(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, ipad.data(), kBlockLen) == 1;
  for (Span p : data) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  crypto::SecretBytes<kHashLen> inner;
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, inner.data(), &len) == 1;
  // The same context is started afresh for the outer hash, which is possible only once the inner
  // digest has been taken out.
  ok = ok && EVP_DigestInit_ex(ctx, blake2s(), nullptr) == 1 && EVP_DigestUpdate(ctx, opad.data(), kBlockLen) == 1 &&
       EVP_DigestUpdate(ctx, inner.data(), kHashLen) == 1 && EVP_DigestFinal_ex(ctx, out, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) std::abort();
}

// Noise's HKDF: two or three 32-byte outputs chained from the chaining key.
void hkdf(std::span<const std::uint8_t, kHashLen> ck, Span ikm, std::uint8_t* out1, std::uint8_t* out2,
          std::uint8_t* out3 = nullptr) {
  crypto::SecretBytes<kHashLen> temp;
  hmac(ck, {ikm}, temp.data());
  const std::uint8_t one = 1, two = 2, three = 3;
  hmac(temp.span(), {Span(&one, 1)}, out1);
  // Each output is an input of the next one, so the output buffers must be distinct and out1 must
  // stay intact until out2 is done.
  hmac(temp.span(), {Span(out1, kHashLen), Span(&two, 1)}, out2);
  if (out3) hmac(temp.span(), {Span(out2, kHashLen), Span(&three, 1)}, out3);
}

}  // namespace

void CipherCtxFree::operator()(evp_cipher_ctx_st* c) const noexcept { EVP_CIPHER_CTX_free(c); }
void PkeyFree::operator()(evp_pkey_st* k) const noexcept { EVP_PKEY_free(k); }

// ---- CipherState ----

void CipherState::initialize_key(std::span<const std::uint8_t, kKeyLen> key) {
  std::copy(key.begin(), key.end(), k_.bytes.begin());
  has_key_ = true;
  // A counter restart is sound only because it comes with a new key; a nonce must not repeat under
  // the same one.
  n_ = 0;
  // If setup fails, ctx_ ends up null while has_key_ stays true, so later calls report "cipher
  // unavailable" instead of passing plaintext through.
  if (!ctx_) ctx_.reset(EVP_CIPHER_CTX_new());
  // The key is installed once; each message only sets its nonce.
  if (!ctx_ || EVP_CipherInit_ex(ctx_.get(), chacha20_poly1305(), nullptr, k_.data(), nullptr, 1) != 1)
    ctx_.reset();
}

std::expected<std::size_t, Text> CipherState::encrypt_with_ad(Span ad, Span pt, std::uint8_t* out) {
  if (!has_key_) {
    if (!pt.empty() && out != pt.data()) std::memmove(out, pt.data(), pt.size());
    return pt.size();
  }
  if (!ctx_) return std::unexpected(Text("cipher unavailable"));
  // The last counter value is refused, so n_ can't wrap to 0 and reuse a nonce.
  if (n_ == UINT64_MAX) return std::unexpected(Text("nonce exhausted"));
  std::uint8_t iv[12] = {};
  // The counter fills bytes 4 to 11: for n_ = 258, byte 4 is 2, byte 5 is 1 and the rest are zero.
  crypto::put_u64(iv + 4, n_);
  EVP_CIPHER_CTX* c = ctx_.get();
  int len = 0;
  bool ok = EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv, 1) == 1;
  // A null output pointer marks the bytes as associated data: covered by the tag but not
  // encrypted. They must go in before the text.
  if (ok && !ad.empty()) ok = EVP_CipherUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  if (ok && !pt.empty()) ok = cipher_update(c, out, pt.data(), pt.size());
  // The tag follows the ciphertext directly, so a 5-byte plaintext yields 21 bytes.
  ok = ok && EVP_CipherFinal_ex(c, out + pt.size(), &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagLen, out + pt.size()) == 1;
  if (!ok) return std::unexpected(Text("encryption failed"));
  ++n_;
  return pt.size() + kTagLen;
}

std::expected<std::size_t, Text> CipherState::decrypt_with_ad(Span ad, Span ct, std::uint8_t* out) {
  if (!has_key_) {
    if (!ct.empty() && out != ct.data()) std::memmove(out, ct.data(), ct.size());
    return ct.size();
  }
  if (!ctx_) return std::unexpected(Text("cipher unavailable"));
  if (n_ == UINT64_MAX) return std::unexpected(Text("nonce exhausted"));
  // Exactly 16 bytes is a valid length: an empty plaintext whose tag is still checked.
  if (ct.size() < kTagLen) return std::unexpected(Text(kDecryptError));
  const std::size_t n = ct.size() - kTagLen;
  std::uint8_t tag[kTagLen];
  // The tag is copied because the control call takes a non-const pointer and `ct` is read-only.
  std::memcpy(tag, ct.data() + n, kTagLen);
  std::uint8_t iv[12] = {};
  crypto::put_u64(iv + 4, n_);
  EVP_CIPHER_CTX* c = ctx_.get();
  int len = 0;
  bool ok = EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv, 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagLen, tag) == 1;
  if (ok && !ad.empty()) ok = EVP_CipherUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  if (ok && n) ok = cipher_update(c, out, ct.data(), n);
  std::uint8_t fin[16];
  // The tag is compared here, after the plaintext has already been written to `out`.
  ok = ok && EVP_CipherFinal_ex(c, fin, &len) == 1;
  if (!ok) {
    // Nothing of a forged message may be used.
    if (n) crypto::zeroize_bytes(out, n);
    return std::unexpected(Text(kDecryptError));
  }
  ++n_;
  return n;
}

// ---- HandshakeState ----

HandshakeState::HandshakeState(Role role, std::span<const std::uint8_t, kKeyLen> psk, Span prologue)
    : role_(role), psk_(psk) {
  // The name is longer than a hash, so it is hashed.
  hash_parts({Span(reinterpret_cast<const std::uint8_t*>(kProtocolName.data()), kProtocolName.size())}, h_.data());
  // The chaining key is copied before the prologue is mixed, so the prologue affects only h_.
  // Differing prologues therefore show up as a failed tag, not as a different key.
  std::copy(h_.begin(), h_.end(), ck_.bytes.begin());
  mix_hash(prologue);
}

void HandshakeState::mix_hash(Span data) { hash_parts({Span(h_), data}, h_.data()); }

void HandshakeState::mix_key(Span ikm) {
  crypto::SecretBytes<kHashLen> ck, k;
  hkdf(ck_.span(), ikm, ck.data(), k.data());
  ck_ = ck;
  cipher_.initialize_key(k.span());
}

// The middle output goes into the hash and the third becomes the cipher key, so the secret is
// bound to both h_ and ck_.
void HandshakeState::mix_key_and_hash(Span ikm) {
  crypto::SecretBytes<kHashLen> ck, th, k;
  hkdf(ck_.span(), ikm, ck.data(), th.data(), k.data());
  ck_ = ck;
  mix_hash(th.span());
  cipher_.initialize_key(k.span());
}

void HandshakeState::set_ephemeral_private_key(std::span<const std::uint8_t, kDhLen> private_key) {
  e_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), kDhLen));
  std::size_t len = kDhLen;
  // A non-null e_ thus comes with its public half in e_pub_.
  if (e_ && EVP_PKEY_get_raw_public_key(e_.get(), e_pub_.data(), &len) != 1) e_.reset();
}

std::expected<void, Text> HandshakeState::make_ephemeral() {
  if (!e_) {
    crypto::SecretBytes<kDhLen> secret;
    crypto::random_bytes(secret.span());
    set_ephemeral_private_key(secret.span());
  }
  if (!e_) return std::unexpected(Text("ephemeral key generation failed"));
  return {};
}

// Needs our key pair and the peer's public key in re_, which both sides have only during message
// 1.
std::expected<void, Text> HandshakeState::dh_ee() {
  std::unique_ptr<evp_pkey_st, PkeyFree> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, re_.data(), kDhLen));
  crypto::SecretBytes<kDhLen> shared;
  std::size_t len = kDhLen;
  EVP_PKEY_CTX* ctx = peer ? EVP_PKEY_CTX_new(e_.get(), nullptr) : nullptr;
  // The library refuses a low-order peer key (all-zero shared secret).
  const bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer.get()) == 1 &&
                  EVP_PKEY_derive(ctx, shared.data(), &len) == 1 && len == kDhLen;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return std::unexpected(Text("Diffie-Hellman failed"));
  mix_key(shared.span());
  return {};
}

std::expected<std::size_t, Text> HandshakeState::write_message(Span payload, std::span<std::uint8_t> out) {
  const bool ours = (step_ == 0 && role_ == Role::Initiator) || (step_ == 1 && role_ == Role::Responder);
  if (!ours) return std::unexpected(Text("handshake message out of turn"));
  // A 10-byte payload needs 58 bytes: 32 for the key, 10, and 16 for the tag. This check and the
  // turn check precede all mixing, so a refusal here leaves the state unchanged.
  if (out.size() < kDhLen + payload.size() + kTagLen) return std::unexpected(Text("handshake message too long"));
  if (step_ == 0) mix_key_and_hash(psk_.span());
  if (auto ok = make_ephemeral(); !ok) return std::unexpected(ok.error());
  // This overwrites the first 32 bytes of `out` before the payload is read, so `payload` must not
  // lie there.
  std::copy(e_pub_.begin(), e_pub_.end(), out.begin());
  mix_hash(e_pub_);
  mix_key(e_pub_);  // psk handshakes mix each ephemeral into the key
  if (step_ == 1)
    if (auto ok = dh_ee(); !ok) return std::unexpected(ok.error());
  // The payload is authenticated against the hash as it stood before its own ciphertext is mixed
  // in; the reader does the same.
  const Hash ad = h_;
  auto n = cipher_.encrypt_with_ad(ad, payload, out.data() + kDhLen);
  if (!n) return std::unexpected(n.error());
  mix_hash(Span(out.data() + kDhLen, *n));
  ++step_;
  return kDhLen + *n;
}

std::expected<std::size_t, Text> HandshakeState::read_message(Span message, std::span<std::uint8_t> payload_out) {
  const bool theirs = (step_ == 0 && role_ == Role::Responder) || (step_ == 1 && role_ == Role::Initiator);
  if (!theirs) return std::unexpected(Text("handshake message out of turn"));
  if (message.size() < kDhLen + kTagLen) return std::unexpected(Text("handshake message too short"));
  const Span ct = message.subspan(kDhLen);
  // The subtraction can't wrap, since the check above leaves at least 16 bytes in `ct`.
  if (payload_out.size() < ct.size() - kTagLen) return std::unexpected(Text("handshake payload too long"));
  if (step_ == 0) mix_key_and_hash(psk_.span());
  std::copy_n(message.begin(), kDhLen, re_.begin());
  mix_hash(re_);
  mix_key(re_);
  if (step_ == 1) {
    if (!e_) return std::unexpected(Text("handshake message out of turn"));
    if (auto ok = dh_ee(); !ok) return std::unexpected(ok.error());
  }
  const Hash ad = h_;
  auto n = cipher_.decrypt_with_ad(ad, ct, payload_out.data());
  if (!n) return std::unexpected(n.error());
  // The ciphertext is read again after decryption, so `payload_out` must not overlap `message`.
  mix_hash(ct);
  ++step_;
  return *n;
}

std::expected<TransportCiphers, Text> HandshakeState::into_transport() {
  if (!finished()) return std::unexpected(Text("handshake not finished"));
  crypto::SecretBytes<kHashLen> k1, k2;
  hkdf(ck_.span(), Span(), k1.data(), k2.data());
  TransportCiphers t;
  // The first key always serves initiator to responder, so the roles take the pair crosswise and
  // one side's send matches the other's recv.
  t.send.initialize_key(role_ == Role::Initiator ? k1.span() : k2.span());
  t.recv.initialize_key(role_ == Role::Initiator ? k2.span() : k1.span());
  ck_.wipe();
  psk_.wipe();
  e_.reset();
  // Step 3 makes finished() false again, so a second split is refused, as are further messages.
  step_ = 3;
  return t;
}

}  // namespace quorvel::sync::noise
