#include "sync/transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "core/base64.h"
#include "sync/wire.h"

namespace quorvel::sync {
namespace {

using core::IoError;
using core::IoErrorKind;
using IoStatus = std::expected<void, IoError>;

constexpr std::size_t kPrefixLen = 4;
constexpr std::size_t kChunkHeaderLen = 2;
constexpr const char* kConnectionLost = "connection lost (wrong sync key?)";
constexpr const char* kDecryptionFailed = "decryption failed (wrong sync key?)";

// A socket read or write that gave up after the socket's time-out
// (`option`, SO_RCVTIMEO or SO_SNDTIMEO): said as what it is, not as the
// system's "Resource temporarily unavailable".
IoError socket_failure(int fd, int error, int option) {
  if (error != EAGAIN && error != EWOULDBLOCK) return core::io_error_from_errno(error);
  timeval tv{kSyncSocketTimeoutSeconds, 0};
  socklen_t len = sizeof tv;
  (void)::getsockopt(fd, SOL_SOCKET, option, &tv, &len);
  const long seconds = tv.tv_sec + (tv.tv_usec > 0 ? 1 : 0);
  return core::io_error_from_string(IoErrorKind::Other, fmt::format("the peer did not answer for {} second{}", seconds,
                                                                    seconds == 1 ? "" : "s"));
}

// Reads at least `min` and at most `max` bytes: whatever more than `min` is
// already waiting comes along in the same call, and nothing beyond `min` is
// waited for. Returns the count read.
std::expected<std::size_t, IoError> read_some(int fd, std::uint8_t* p, std::size_t min, std::size_t max) {
  std::size_t got = 0;
  while (got < min) {
    const ssize_t r = ::recv(fd, p + got, max - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0) {
      return std::unexpected(core::io_error_from_string(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    } else if (errno != EINTR) {
      return std::unexpected(socket_failure(fd, errno, SO_RCVTIMEO));
    }
  }
  return got;
}

// Repeats until all `n` bytes have arrived; a signal only restarts the call.
IoStatus read_exact(int fd, std::uint8_t* p, std::size_t n) {
  if (auto r = read_some(fd, p, n, n); !r) return std::unexpected(r.error());
  return {};
}

// MSG_NOSIGNAL: a peer that went away is an error value, not SIGPIPE.
// `more` says further bytes of the same message follow at once.
IoStatus write_all(int fd, const std::uint8_t* p, std::size_t n, bool more = false) {
  while (n > 0) {
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (r > 0) {
      p += r;
      n -= static_cast<std::size_t>(r);
    } else if (r == 0) {
      return std::unexpected(core::io_error_from_string(IoErrorKind::WriteZero, "failed to write whole buffer"));
    } else if (errno != EINTR) {
      return std::unexpected(socket_failure(fd, errno, SO_SNDTIMEO));
    }
  }
  return {};
}

std::unexpected<SyncError> invalid_data(std::string text) {
  return sync_fail(SyncError::io(core::io_error_from_string(IoErrorKind::InvalidData, std::move(text))));
}

// One handshake frame from the peer: u16 length, then the message.
IoStatus read_handshake_frame(int fd, std::vector<std::uint8_t>& buf, std::size_t& len) {
  std::uint8_t hdr[2];
  if (auto ok = read_exact(fd, hdr, 2); !ok) return ok;
  len = get_u16(hdr);
  return read_exact(fd, buf.data(), len);
}

}  // namespace

std::expected<crypto::Key32, std::string> decode_sync_key(std::string_view text) {
  std::vector<std::uint8_t> buf(core::base64_decoded_capacity(text.size()));
  auto n = core::base64_decode(text, buf);
  std::expected<crypto::Key32, std::string> out = std::unexpected(std::string());
  if (!n) {
    out = std::unexpected(std::move(n.error()));
  } else if (*n != crypto::Key32::size()) {
    out = std::unexpected(fmt::format("expected {} bytes, got {}", crypto::Key32::size(), *n));
  } else {
    out = crypto::Key32(std::span<const std::uint8_t, 32>(buf.data(), 32));
  }
  crypto::zeroize_bytes(buf.data(), buf.size());
  return out;
}

std::expected<int, std::string> sync_socket_timeout_seconds() {
  const char* text = std::getenv("QUORVEL_SYNC_TIMEOUT");
  if (text == nullptr || *text == '\0') return kSyncSocketTimeoutSeconds;
  int seconds = 0;
  for (const char* c = text; *c != '\0' && seconds <= kSyncSocketTimeoutMaxSeconds; ++c) {
    seconds = *c >= '0' && *c <= '9' ? seconds * 10 + (*c - '0') : -1;
    if (seconds < 0) break;
  }
  if (seconds < 1 || seconds > kSyncSocketTimeoutMaxSeconds)
    return std::unexpected(fmt::format(
        "QUORVEL_SYNC_TIMEOUT is '{}': it takes the sync socket time-out in whole seconds, 1 to {} (digits only); "
        "unset it for the default of {} seconds",
        text, kSyncSocketTimeoutMaxSeconds, kSyncSocketTimeoutSeconds));
  return seconds;
}

SyncStatus configure_sync_socket(int fd) {
  const int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    return sync_fail(SyncError::io(core::io_error_from_errno(errno)));
  const auto timeout = sync_socket_timeout_seconds();
  if (!timeout) return sync_fail(SyncError::io(core::io_error_from_string(IoErrorKind::InvalidInput, timeout.error())));
  const timeval tv{*timeout, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return sync_fail(SyncError::io(core::io_error_from_errno(errno)));
  return {};
}

NoiseTransport::NoiseTransport(io::UniqueFd socket, noise::TransportCiphers ciphers)
    : socket_(std::move(socket)),
      ciphers_(std::move(ciphers)),
      frame_(new std::uint8_t[kPrefixLen + kChunkHeaderLen + kNoiseFrameMax]) {}

SyncResult<std::unique_ptr<NoiseTransport>> NoiseTransport::handshake_initiator(io::UniqueFd socket,
                                                                                const crypto::Key32& key) {
  return handshake(noise::HandshakeState(noise::Role::Initiator, key.span()), std::move(socket));
}

SyncResult<std::unique_ptr<NoiseTransport>> NoiseTransport::handshake_responder(io::UniqueFd socket,
                                                                                const crypto::Key32& key) {
  return handshake(noise::HandshakeState(noise::Role::Responder, key.span()), std::move(socket));
}

SyncResult<std::unique_ptr<NoiseTransport>> NoiseTransport::handshake(noise::HandshakeState hs, io::UniqueFd socket) {
  const int fd = socket.get();
  std::vector<std::uint8_t> buf(kChunkHeaderLen + kNoiseFrameMax);
  std::vector<std::uint8_t> payload(kNoiseFrameMax);

  // Our own message: u16 length, then the message (empty payload).
  auto write_ours = [&]() -> SyncStatus {
    auto n = hs.write_message({}, std::span(buf).subspan(kChunkHeaderLen));
    if (!n) return sync_fail(SyncError::handshake(n.error()));
    put_u16(buf.data(), static_cast<std::uint16_t>(*n));
    if (auto ok = write_all(fd, buf.data(), kChunkHeaderLen + *n); !ok) return sync_fail(SyncError::io(ok.error()));
    return {};
  };
  // The peer's message. A wrong key shows as the peer closing the connection
  // (we are the initiator) or as a message that does not authenticate; a
  // peer that stays silent, or any other socket failure, is said as itself.
  auto read_theirs = [&]() -> SyncStatus {
    std::size_t len = 0;
    if (auto ok = read_handshake_frame(fd, buf, len); !ok) {
      const IoError& e = ok.error();
      if (e.kind == IoErrorKind::UnexpectedEof || e.os_errno == ECONNRESET || e.os_errno == EPIPE)
        return sync_fail(SyncError::handshake(kConnectionLost));
      return sync_fail(SyncError::io(e));
    }
    if (!hs.read_message(std::span<const std::uint8_t>(buf.data(), len), payload))
      return sync_fail(SyncError::handshake(kDecryptionFailed));
    return {};
  };

  if (hs.role() == noise::Role::Initiator) {
    if (auto ok = write_ours(); !ok) return std::unexpected(ok.error());
    if (auto ok = read_theirs(); !ok) return std::unexpected(ok.error());
  } else {
    if (auto ok = read_theirs(); !ok) return std::unexpected(ok.error());
    if (auto ok = write_ours(); !ok) return std::unexpected(ok.error());
  }
  auto ciphers = hs.into_transport();
  if (!ciphers) return sync_fail(SyncError::handshake(ciphers.error()));
  return std::unique_ptr<NoiseTransport>(new NoiseTransport(std::move(socket), std::move(*ciphers)));
}

SyncStatus NoiseTransport::send(const SyncMessage& message) {
  if (closed_.load(std::memory_order_acquire)) return sync_fail(SyncError::closed());
  auto encoded = encode_message(message);
  if (!encoded) return sync_fail(SyncError::protocol(encoded.error()));
  return send_encoded(*encoded);
}

SyncStatus NoiseTransport::send_encoded(std::span<const std::uint8_t> msg) {
  if (closed_.load(std::memory_order_acquire)) return sync_fail(SyncError::closed());
  std::lock_guard lock(mu_);
  const int fd = socket_.get();
  std::uint8_t* const prefix = frame_.get();
  std::uint8_t* const chunk = prefix + kPrefixLen;
  put_u32(prefix, static_cast<std::uint32_t>(msg.size()));
  if (msg.empty()) {
    if (auto ok = write_all(fd, prefix, kPrefixLen); !ok) return sync_fail(SyncError::io(ok.error()));
    return {};
  }
  // The cleartext length goes out with the first chunk: one write, same bytes.
  // Every chunk but the last is sent with MSG_MORE: a full chunk frame is a
  // little longer than a loopback segment, and without it each would leave a
  // runt segment (and a wake-up of the reader) behind; the last one pushes.
  for (std::size_t off = 0; off < msg.size();) {
    const std::size_t n = std::min(kChunkPlaintextMax, msg.size() - off);
    auto c = ciphers_.send.encrypt_with_ad({}, msg.subspan(off, n), chunk + kChunkHeaderLen);
    if (!c) return sync_fail(SyncError::handshake(c.error()));
    put_u16(chunk, static_cast<std::uint16_t>(*c));
    const std::uint8_t* from = off == 0 ? prefix : chunk;
    const std::size_t len = (off == 0 ? kPrefixLen : 0) + kChunkHeaderLen + *c;
    off += n;
    if (auto ok = write_all(fd, from, len, off < msg.size()); !ok) return sync_fail(SyncError::io(ok.error()));
  }
  return {};
}

SyncResult<SyncMessage> NoiseTransport::recv() {
  auto bytes = recv_encoded();
  if (!bytes) return std::unexpected(bytes.error());
  auto decoded = decode_message(*bytes);
  if (!decoded) return sync_fail(SyncError::protocol(decoded.error()));
  return std::move(*decoded);
}

SyncResult<SyncFrame> NoiseTransport::recv_encoded() {
  if (closed_.load(std::memory_order_acquire)) return sync_fail(SyncError::closed());
  std::lock_guard lock(mu_);
  const int fd = socket_.get();
  std::uint8_t hdr[kPrefixLen];
  if (auto ok = read_exact(fd, hdr, kPrefixLen); !ok) return sync_fail(SyncError::io(ok.error()));
  const std::size_t declared = get_u32(hdr);
  // The length is not authenticated yet: bound it before allocating.
  if (declared > SYNC_MESSAGE_LIMIT) return invalid_data(fmt::format("message too large: {} bytes", declared));
  SyncFrame msg;
  try {
    msg.resize(declared);
  } catch (const std::bad_alloc&) {
    return sync_fail(SyncError::io(core::io_error_out_of_memory("sync message buffer")));
  }

  // The chunk frame buffer: the u16 length, the ciphertext, and room for the
  // next chunk's length when it is already waiting (one read per chunk).
  std::uint8_t* const header = frame_.get();
  std::uint8_t* const chunk = header + kChunkHeaderLen;
  std::size_t next = 0;  // bytes of the next chunk's length already read
  std::size_t have = 0;
  while (have < declared) {
    if (auto ok = read_exact(fd, header + next, kChunkHeaderLen - next); !ok)
      return sync_fail(SyncError::io(ok.error()));
    const std::size_t c = get_u16(header);
    // Bytes past this chunk belong to the message only when its plaintext
    // leaves some still to come; they are taken only if already there.
    const bool more = c > noise::kTagLen && c - noise::kTagLen < declared - have;
    auto got = read_some(fd, chunk, c, more ? c + kChunkHeaderLen : c);
    if (!got) return sync_fail(SyncError::io(got.error()));
    next = *got - c;
    // Decrypt straight into place when the plaintext fits; otherwise in the
    // chunk buffer, so a forged chunk still reads as a decryption failure.
    const bool fits = c >= noise::kTagLen && c - noise::kTagLen <= declared - have;
    auto n = ciphers_.recv.decrypt_with_ad({}, std::span<const std::uint8_t>(chunk, c), fits ? msg.data() + have : chunk);
    if (!n) return sync_fail(SyncError::handshake(n.error()));
    std::memcpy(header, chunk + c, next);
    if (*n == 0) return invalid_data("Noise frame made no progress");
    std::size_t total;
    if (__builtin_add_overflow(have, *n, &total)) return invalid_data("Noise message length overflow");
    if (total > declared) return invalid_data("Noise chunk exceeds the declared message length");
    have = total;
  }
  if (have != declared) return invalid_data("Noise message length mismatch");
  return msg;
}

void NoiseTransport::shutdown() noexcept {
  closed_.store(true, std::memory_order_release);
  std::lock_guard lock(mu_);
  ::shutdown(socket_.get(), SHUT_RDWR);
}

SyncStatus SyncTransport::send_frame(std::span<const std::uint8_t> frame) {
  auto m = decode_message(frame);
  if (!m) return sync_fail(SyncError::protocol(m.error()));
  return send(*m);
}

SyncResult<SyncFrame> SyncTransport::recv_frame() {
  auto m = recv();
  if (!m) return std::unexpected(m.error());
  auto frame = encode_message(*m);
  if (!frame) return sync_fail(SyncError::protocol(frame.error()));
  return SyncFrame(frame->begin(), frame->end());
}

void send_error_text(SyncTransport& transport, std::string text) {
  (void)transport.send(SyncMessage::Error{std::move(text)});
}

}  // namespace quorvel::sync
