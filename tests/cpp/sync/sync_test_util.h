/*
 * Connects two ends of a local stream socket and runs the Noise handshake over it, giving a test
 * either two finished transports or one transport facing a hand-driven peer. The hand-driven side
 * keeps the ciphers the handshake produced, so it can build valid encrypted frames and then send
 * them altered, twice or in part. In both setups the responder runs on a second thread, because
 * the two sides wait for each other's messages. The byte helpers loop over partial reads and
 * writes and report failure by their result.
 */
#pragma once
// Transports over local socket pairs, and a scripted raw Noise peer that
// writes frames by hand (to forge, replay or cut them).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <future>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "crypto/bytes_le.h"
#include "sync/noise.h"
#include "sync/transport.h"

namespace quorvel::sync::testing {

// Consecutive bytes from `fill`, wrapping at 256: key_of(250) holds 250 to 255, then 0 to 25.
// Different fills give different keys.
inline crypto::Key32 key_of(std::uint8_t fill) {
  crypto::Key32 k;
  for (std::size_t i = 0; i < 32; ++i) k.bytes[i] = static_cast<std::uint8_t>(fill + i);
  return k;
}

inline std::pair<int, int> socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return {-1, -1};
  return {fds[0], fds[1]};
}

// A connected TCP pair on 127.0.0.1 (the sessions set TCP options).
inline std::pair<int, int> loopback_pair() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind picks a free one; getsockname then writes it back into `addr` for
  // connect to use.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int a = -1, b = -1;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener, 1) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    a = ::socket(AF_INET, SOCK_STREAM, 0);
    // The backlog lets connect finish before accept is called, so one thread can do both.
    if (::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) b = ::accept(listener, nullptr, nullptr);
  }
  ::close(listener);
  return {a, b};
}

struct TransportPair {
  std::unique_ptr<NoiseTransport> initiator;
  std::unique_ptr<NoiseTransport> responder;
  // Plain copies of the numbers handed to UniqueFd, not owned here: closing them would close the
  // transports' sockets.
  int initiator_fd = -1;  // the raw descriptors, for reading or writing past the transports
  int responder_fd = -1;
};

inline TransportPair transport_pair(const crypto::Key32& key) {
  auto [a, b] = socket_pair();
  // std::launch::async is required: a deferred task would start only at get(), after the initiator
  // had already blocked waiting for its reply.
  auto responder = std::async(std::launch::async,
                              [b, &key] { return NoiseTransport::handshake_responder(io::UniqueFd(b), key); });
  auto initiator = NoiseTransport::handshake_initiator(io::UniqueFd(a), key);
  auto r = responder.get();
  TransportPair p;
  if (initiator && r) {
    p.initiator = std::move(*initiator);
    p.responder = std::move(*r);
    p.initiator_fd = a;
    p.responder_fd = b;
  }
  return p;
}

inline bool write_bytes(int fd, std::span<const std::uint8_t> b) {
  while (!b.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // ends the test process.
    const ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    b = b.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

inline std::vector<std::uint8_t> read_bytes(int fd, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t have = 0;
  while (have < n) {
    const ssize_t r = ::recv(fd, out.data() + have, n - have, 0);
    // End of stream or an error ends the loop, so the result may be shorter than `n`.
    if (r <= 0) break;
    have += static_cast<std::size_t>(r);
  }
  out.resize(have);
  return out;
}

// The initiator's side done by hand against a NoiseTransport responder.
struct RawInitiator {
  int fd = -1;
  noise::TransportCiphers ciphers;
  std::unique_ptr<NoiseTransport> responder;

  static RawInitiator connect(const crypto::Key32& key) {
    auto [a, b] = socket_pair();
    auto responder = std::async(std::launch::async,
                                [b, &key] { return NoiseTransport::handshake_responder(io::UniqueFd(b), key); });
    RawInitiator raw;
    raw.fd = a;
    noise::HandshakeState hs(noise::Role::Initiator, key.span());
    std::vector<std::uint8_t> buf(2 + 65535), payload(65535);
    auto n = hs.write_message({}, std::span(buf).subspan(2));
    crypto::put_u16(buf.data(), static_cast<std::uint16_t>(*n));
    write_bytes(a, std::span(buf.data(), 2 + *n));
    auto len = read_bytes(a, 2);
    auto reply = read_bytes(a, crypto::get_u16(len.data()));
    (void)hs.read_message(reply, payload);
    raw.ciphers = std::move(*hs.into_transport());
    auto r = responder.get();
    if (r) raw.responder = std::move(*r);
    return raw;
  }
  ~RawInitiator() {
    if (fd >= 0) ::close(fd);
  }
  RawInitiator() = default;
  // Takes the descriptor out of `o`, so that only one destructor closes it.
  RawInitiator(RawInitiator&& o) noexcept
      : fd(std::exchange(o.fd, -1)), ciphers(std::move(o.ciphers)), responder(std::move(o.responder)) {}

  // One encrypted chunk frame (u16 length + ciphertext) of `plaintext`.
  std::vector<std::uint8_t> chunk(std::span<const std::uint8_t> plaintext) {
    // Room for the length field and a 16-byte tag: 10 bytes of plaintext make a 28-byte frame
    // whose length field says 26. The frame is returned unsent, and encrypting advances the send
    // cipher's nonce, so the order of calls matters.
    std::vector<std::uint8_t> out(2 + plaintext.size() + 16);
    auto n = ciphers.send.encrypt_with_ad({}, plaintext, out.data() + 2);
    crypto::put_u16(out.data(), static_cast<std::uint16_t>(*n));
    return out;
  }
  bool send_prefix(std::uint32_t declared) {
    std::uint8_t p[4];
    crypto::put_u32(p, declared);
    return write_bytes(fd, p);
  }
  bool send_raw(std::span<const std::uint8_t> bytes) { return write_bytes(fd, bytes); }
};

}  // namespace quorvel::sync::testing
