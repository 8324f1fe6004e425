#pragma once
// The replication message channel: a Noise NNpsk0 handshake over a connected
// TCP socket, then whole sync messages as a cleartext u32 length followed by
// encrypted chunks (u16 ciphertext length, at most 65,519 plaintext bytes).
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "crypto/secure.h"
#include "io/file_util.h"
#include "sync/message.h"
#include "sync/noise.h"
#include "sync/sync_error.h"

namespace quorvel::sync {

inline constexpr std::size_t kNoiseFrameMax = 65535;
inline constexpr std::size_t kChunkPlaintextMax = kNoiseFrameMax - noise::kTagLen;  // 65,519
inline constexpr int kSyncSocketTimeoutSeconds = 30;
inline constexpr int kSyncSocketTimeoutMaxSeconds = 3600;
// The socket time-out a session uses: kSyncSocketTimeoutSeconds, or the
// environment variable QUORVEL_SYNC_TIMEOUT's whole seconds, 1 to 3600
// written in decimal digits alone (tests of silent peers set a short one).
// Any other text set there is refused, naming the variable and what it takes.
std::expected<int, std::string> sync_socket_timeout_seconds();

// Leaves new elements of a trivial type unset: a received message is
// written over whole, so filling its buffer first would be one more pass
// over up to 64 MiB.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }
};

// One message in its encoded form as received.
using SyncFrame = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;

// The 32-byte pre-shared key from its 44-character Base64 text, or the
// decoder's text ("expected 32 bytes, got {}" for another length).
std::expected<crypto::Key32, std::string> decode_sync_key(std::string_view text);

// TCP_NODELAY, and 30-second receive and send time-outs.
SyncStatus configure_sync_socket(int fd);

// A channel of whole messages.
class SyncTransport {
 public:
  virtual ~SyncTransport() = default;
  virtual SyncStatus send(const SyncMessage& message) = 0;
  virtual SyncResult<SyncMessage> recv() = 0;
  // Stops later sends and receives; never fails.
  virtual void shutdown() noexcept = 0;

  // One message already in its encoded form (a frame `encode_message` would
  // produce), and the next message left encoded: a large patch then travels
  // without being copied into or out of a message value. These defaults go
  // through `send` and `recv`.
  virtual SyncStatus send_frame(std::span<const std::uint8_t> frame);
  virtual SyncResult<SyncFrame> recv_frame();
};

class NoiseTransport final : public SyncTransport {
 public:
  // Both take the socket over: it is closed when the handshake fails or when
  // the transport is released.
  static SyncResult<std::unique_ptr<NoiseTransport>> handshake_initiator(io::UniqueFd socket,
                                                                         const crypto::Key32& key);
  static SyncResult<std::unique_ptr<NoiseTransport>> handshake_responder(io::UniqueFd socket,
                                                                         const crypto::Key32& key);
  // The same with a fixed ephemeral key and a prologue, for tests that
  // reproduce published handshakes.
  static SyncResult<std::unique_ptr<NoiseTransport>> handshake(noise::HandshakeState state, io::UniqueFd socket);

  SyncStatus send(const SyncMessage& message) override;
  SyncResult<SyncMessage> recv() override;
  void shutdown() noexcept override;
  SyncStatus send_frame(std::span<const std::uint8_t> frame) override { return send_encoded(frame); }
  SyncResult<SyncFrame> recv_frame() override { return recv_encoded(); }

  // The framing and encryption alone: bytes as given, bytes as received
  // (tests carry frames the codec would refuse).
  SyncStatus send_encoded(std::span<const std::uint8_t> encoded);
  SyncResult<SyncFrame> recv_encoded();

 private:
  NoiseTransport(io::UniqueFd socket, noise::TransportCiphers ciphers);

  io::UniqueFd socket_;
  std::mutex mu_;
  noise::TransportCiphers ciphers_;
  std::atomic<bool> closed_{false};
  // One chunk frame: room for the length prefix, the u16 chunk length and
  // the largest ciphertext (received: the u16 length, the ciphertext and the
  // next chunk's u16 length).
  std::unique_ptr<std::uint8_t[]> frame_;
};

// Sends `text` as an Error message; a failure of that send is ignored, since
// the failure being reported is what the caller returns.
void send_error_text(SyncTransport& transport, std::string text);

// A failed storage step is told to the peer before the caller fails with it;
// a success passes through and nothing is sent.
template <class T>
core::DbResult<T> report_db_error(core::DbResult<T> result, SyncTransport& transport) {
  if (!result) send_error_text(transport, db_error_text(result.error()));
  return result;
}

}  // namespace quorvel::sync
