// The Noise NNpsk0 handshake and transport: published test vectors for the
// protocol name, the chunked framing on the wire, every receive failure, and
// a live peer built on the Python `noiseprotocol` package in both roles.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "sync/noise.h"
#include "sync/sync_test_util.h"
#include "sync/transport.h"

namespace quorvel::sync {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::RawInitiator;
using testing::key_of;
using testing::read_bytes;
using testing::transport_pair;
using testing::write_bytes;

// Debian's golang-github-flynn-noise-dev ships the cacophony-format vectors.
constexpr const char* kVectorsPath = "/usr/share/gocode/src/github.com/flynn/noise/vectors.txt";

// Takes two digits at a time, so "0aff" gives 0x0a, 0xff. An empty string gives an empty vector,
// which is how absent payloads and prologues come through, and an odd last digit is dropped.
Bytes unhex(const std::string& s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes the high nibble first and in lower case, since the tests compare this text directly with
// the ciphertext strings in the vectors file.
std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::uint8_t c : b) s += d[c >> 4], s += d[c & 15];
  return s;
}

using Vector = std::map<std::string, std::string>;

// Entries of the vectors file for our protocol name (blank-line separated
// key=value blocks).
std::optional<std::vector<Vector>> load_vectors() {
  // An unreadable file gives nullopt, distinct from an empty list, so callers can skip the test
  // instead of failing it.
  std::ifstream in(kVectorsPath);
  if (!in) return std::nullopt;
  std::vector<Vector> out;
  Vector cur;
  std::string line;
  // Ends the current block, keeping it only when its handshake matches. The lookup inserts an
  // empty value when the key is missing, which does no harm because cur is cleared straight after.
  // Several blank lines in a row just flush empty blocks that match nothing.
  auto flush = [&] {
    if (cur["handshake"] == noise::kProtocolName) out.push_back(cur);
    cur.clear();
  };
  while (std::getline(in, line)) {
    if (line.empty()) {
      flush();
      continue;
    }
    // Splits at the first '=', so a later one stays in the value. Lines without '=' are ignored.
    const auto eq = line.find('=');
    if (eq != std::string::npos) cur[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // The last block may end at the end of the file with no blank line after it; without this flush
  // it would be lost.
  flush();
  return out;
}

// Declares v in the scope of the caller, so it can't be wrapped in a block of its own. GTEST_SKIP
// returns from the enclosing function, so the macro belongs directly in a test body.
#define LOAD_VECTORS_OR_SKIP(v)                                                                                 \
  auto v = load_vectors();                                                                                      \
  if (!v) GTEST_SKIP() << "Noise test vectors not found at " << kVectorsPath                                    \
                       << " (install the Debian package golang-github-flynn-noise-dev to run this test)";

// Gives a fixed-size view of the first N bytes without copying or checking: b must hold at least N
// bytes and outlive the view. A temporary passed in, as with unhex below, lasts only to the end of
// the full expression.
template <std::size_t N>
std::span<const std::uint8_t, N> fixed(const Bytes& b) {
  return std::span<const std::uint8_t, N>(b.data(), N);
}

TEST(NoiseVectors, HandshakeAndTransportMatchPublishedVectors) {
  LOAD_VECTORS_OR_SKIP(vectors);
  // Pins the number of matching entries. Without it, a parser that matched nothing would leave the
  // loop empty and the test would pass.
  ASSERT_EQ(vectors->size(), 4u);
  for (Vector& v : *vectors) {
    // operator[] yields an empty string for a missing key, so an entry without a prologue or
    // payload is treated as having an empty one.
    const Bytes psk = unhex(v["preshared_key"]);
    const Bytes prologue = unhex(v["prologue"]);
    noise::HandshakeState init(noise::Role::Initiator, fixed<32>(psk), prologue);
    noise::HandshakeState resp(noise::Role::Responder, fixed<32>(psk), prologue);
    // Ephemeral keys are normally random. Fixing them to the published ones before the first
    // message makes the handshake deterministic, so its ciphertexts can be compared byte for byte.
    init.set_ephemeral_private_key(fixed<32>(unhex(v["gen_init_ephemeral"])));
    resp.set_ephemeral_private_key(fixed<32>(unhex(v["gen_resp_ephemeral"])));
    // 65535 is the largest message Noise allows. Both buffers are reused for each message, so
    // every result has to be checked before the next call overwrites it.
    Bytes buf(65535), payload(65535);

    // Message 0 initiator -> responder, message 1 back.
    auto n0 = init.write_message(unhex(v["msg_0_payload"]), buf);
    ASSERT_TRUE(n0);
    EXPECT_EQ(hex({buf.data(), *n0}), v["msg_0_ciphertext"]);
    auto p0 = resp.read_message({buf.data(), *n0}, payload);
    ASSERT_TRUE(p0) << p0.error();
    EXPECT_EQ(hex({payload.data(), *p0}), v["msg_0_payload"]);

    auto n1 = resp.write_message(unhex(v["msg_1_payload"]), buf);
    ASSERT_TRUE(n1);
    EXPECT_EQ(hex({buf.data(), *n1}), v["msg_1_ciphertext"]);
    auto p1 = init.read_message({buf.data(), *n1}, payload);
    ASSERT_TRUE(p1) << p1.error();
    EXPECT_EQ(hex({payload.data(), *p1}), v["msg_1_payload"]);
    // Both sides hash the whole transcript, so equal hashes show that they agree on prologue, keys
    // and both messages.
    EXPECT_TRUE(std::equal(init.handshake_hash().begin(), init.handshake_hash().end(), resp.handshake_hash().begin()));

    // The split into transport ciphers comes after both handshake messages. It yields one cipher
    // per direction: what ti->send encrypts, tr->recv decrypts, and the other way round.
    auto ti = init.into_transport();
    auto tr = resp.into_transport();
    ASSERT_TRUE(ti && tr);
    // Messages 2 and 3 are the first transport message of each direction.
    const Bytes m2 = unhex(v["msg_2_payload"]), m3 = unhex(v["msg_3_payload"]);
    // Transport messages carry no associated data. Each direction counts its own nonces, so
    // message 3 is also the first under its key, although it comes second here.
    auto c2 = ti->send.encrypt_with_ad({}, m2, buf.data());
    EXPECT_EQ(hex({buf.data(), *c2}), v["msg_2_ciphertext"]);
    auto d2 = tr->recv.decrypt_with_ad({}, {buf.data(), *c2}, payload.data());
    ASSERT_TRUE(d2);
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + *d2), m2);
    auto c3 = tr->send.encrypt_with_ad({}, m3, buf.data());
    EXPECT_EQ(hex({buf.data(), *c3}), v["msg_3_ciphertext"]);
    auto d3 = ti->recv.decrypt_with_ad({}, {buf.data(), *c3}, payload.data());
    ASSERT_TRUE(d3);
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + *d3), m3);
  }
}

// u16 little-endian length, then the bytes.
Bytes framed16(const Bytes& b) {
  // Low byte first: 300 bytes (0x012C) give the prefix 2C 01. Only sizes up to 65535 fit, as
  // higher bits are cut off.
  Bytes out = {static_cast<std::uint8_t>(b.size()), static_cast<std::uint8_t>(b.size() >> 8)};
  out.insert(out.end(), b.begin(), b.end());
  return out;
}
// The transport's wire form of a message that fits one chunk.
Bytes transport_wire(std::size_t plain_len, const Bytes& ciphertext) {
  // Only the lowest byte of the u32 prefix is filled in, so plain_len must be below 256. The
  // prefix counts plaintext while the chunk length counts ciphertext with its 16-byte tag: 10
  // plaintext bytes give 0A 00 00 00, then 1A 00.
  Bytes out = {static_cast<std::uint8_t>(plain_len), 0, 0, 0};
  const Bytes chunk = framed16(ciphertext);
  out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

// Our transport in each role against the vectors' bytes played by hand: the
// wire carries exactly the published handshake messages and ciphertexts.
TEST(NoiseVectors, TransportWireMatchesInBothRoles) {
  LOAD_VECTORS_OR_SKIP(vectors);
  // Counts the role runs that reach the end, so a filter that skipped every entry would fail the
  // test at the bottom instead of passing it.
  int checked = 0;
  for (Vector& v : *vectors) {
    // The transport is given no prologue here and its handshake messages carry no payload, so only
    // entries with all three empty can match its bytes.
    if (!v["prologue"].empty() || !v["msg_0_payload"].empty() || !v["msg_1_payload"].empty()) continue;
    const Bytes psk = unhex(v["preshared_key"]);
    const Bytes ct0 = unhex(v["msg_0_ciphertext"]), ct1 = unhex(v["msg_1_ciphertext"]);
    const Bytes m2 = unhex(v["msg_2_payload"]), m3 = unhex(v["msg_3_payload"]);
    const Bytes ct2 = unhex(v["msg_2_ciphertext"]), ct3 = unhex(v["msg_3_ciphertext"]);
    for (const noise::Role role : {noise::Role::Initiator, noise::Role::Responder}) {
      const bool initiator = role == noise::Role::Initiator;
      auto [ours, theirs] = testing::socket_pair();
      noise::HandshakeState hs(role, fixed<32>(psk));
      hs.set_ephemeral_private_key(fixed<32>(unhex(v[initiator ? "gen_init_ephemeral" : "gen_resp_ephemeral"])));
      // The handshake blocks on its peer, which this thread plays, so it has to run on another
      // one. It takes over the descriptor `ours`; `theirs` stays with the test and is closed by
      // hand. hs is captured by reference and stays alive until done.get().
      auto done = std::async(std::launch::async,
                             [&hs, fd = ours] { return NoiseTransport::handshake(std::move(hs), io::UniqueFd(fd)); });
      // The initiator speaks first, so its message is read before the reply is written; for a
      // responder the order is reversed. Reading first in both roles would leave both sides
      // waiting.
      if (initiator) {
        EXPECT_EQ(read_bytes(theirs, 2 + ct0.size()), framed16(ct0));
        write_bytes(theirs, framed16(ct1));
      } else {
        write_bytes(theirs, framed16(ct0));
        EXPECT_EQ(read_bytes(theirs, 2 + ct1.size()), framed16(ct1));
      }
      auto t = done.get();
      ASSERT_TRUE(t) << t.error().text();
      // Message 2 is the initiator's first transport message and message 3 the responder's. They
      // are sent through send_encoded because the published payloads are arbitrary bytes, not
      // encoded SyncMessages.
      const Bytes& sent = initiator ? m2 : m3;
      ASSERT_TRUE((*t)->send_encoded(sent));
      const Bytes want_out = transport_wire(sent.size(), initiator ? ct2 : ct3);
      EXPECT_EQ(read_bytes(theirs, want_out.size()), want_out);
      write_bytes(theirs, transport_wire(initiator ? m3.size() : m2.size(), initiator ? ct3 : ct2));
      auto got = (*t)->recv_encoded();
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(Bytes(got->begin(), got->end()), initiator ? m3 : m2);
      ::close(theirs);
      ++checked;
    }
  }
  EXPECT_EQ(checked, 2);  // one entry has neither prologue nor payloads; both roles
}

TEST(NoiseTransport, MessagesTravelWholeInBothDirections) {
  auto p = transport_pair(key_of(1));
  ASSERT_TRUE(p.initiator && p.responder);
  // With the five bytes that the encoding adds, this is 1,000,008 bytes: 15 full chunks of 65,519
  // and one of 17,223. The byte pattern repeats every 256 bytes, which doesn't divide the chunk
  // size, so swapped or shifted chunks would show up.
  Bytes big(1'000'003);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
  const SyncMessage sent[] = {SyncMessage::TableListRequest{false}, SyncMessage::PatchData{big}, SyncMessage::Done{}};
  // Sends on a second thread: the large message can exceed what the socket buffers hold, and a
  // send on this thread would then block before recv was ever called.
  auto sender = std::async(std::launch::async, [&] {
    for (const auto& m : sent)
      if (!p.initiator->send(m)) return false;
    return true;
  });
  for (const auto& m : sent) {
    auto got = p.responder->recv();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(*got == m) << m.kind_name();
  }
  EXPECT_TRUE(sender.get());
  // Only now does the other direction carry its first message, after three have gone the first
  // way, so the two nonce counters must be independent.
  ASSERT_TRUE(p.responder->send(SyncMessage::PatchAck{3, 2, 1}));
  auto ack = p.initiator->recv();
  ASSERT_TRUE(ack);
  EXPECT_TRUE(*ack == SyncMessage(SyncMessage::PatchAck{3, 2, 1}));
}

TEST(NoiseTransport, ChunksAreAtMost65519PlaintextBytes) {
  auto p = transport_pair(key_of(2));
  ASSERT_TRUE(p.initiator);
  // Encoded sizes 65,519 (one full chunk) and 65,520 (a full chunk and one of 1 byte).
  for (const std::size_t encoded : {std::size_t{65519}, std::size_t{65520}}) {
    // The encoding of PatchData adds five bytes to its data, so 65,514 data bytes encode to
    // 65,519.
    ASSERT_TRUE(p.initiator->send(SyncMessage::PatchData{Bytes(encoded - 5, 0xAB)}));
    // Reads the raw descriptor instead of calling recv on the responder, since the subject here is
    // the framing itself.
    const Bytes prefix = read_bytes(p.responder_fd, 4);
    EXPECT_EQ(crypto::get_u32(prefix.data()), encoded);
    std::vector<std::size_t> chunks;
    std::size_t plain = 0;
    while (plain < encoded) {
      const Bytes len = read_bytes(p.responder_fd, 2);
      chunks.push_back(crypto::get_u16(len.data()));
      read_bytes(p.responder_fd, chunks.back());
      // Each chunk ends in a 16-byte tag that is not plaintext: 65,535 - 16 = 65,519, and 17 - 16
      // = 1. The loop stops once the declared plaintext length is accounted for.
      plain += chunks.back() - 16;
    }
    // A message that exactly fills a chunk must not be followed by an empty one, and a single byte
    // more must open a second chunk.
    const std::vector<std::size_t> want =
        encoded == 65519 ? std::vector<std::size_t>{65535} : std::vector<std::size_t>{65535, 17};
    EXPECT_EQ(chunks, want);
  }
}

TEST(NoiseTransport, ReceiveFailuresAreTypedAndNamed) {
  // One way to break the stream: play writes bytes as the raw initiator, then the real responder's
  // recv must fail with this kind and text. The name labels failed expectations.
  struct Case {
    const char* name;
    std::function<void(RawInitiator&)> play;
    SyncError::Kind kind;
    std::string text;
  };
  // An encoded Done: type byte 8 and four zero bytes, five in all, which is why most cases declare
  // a length of 5.
  const Bytes done = {8, 0, 0, 0, 0};
  // The first case declares 64 MiB plus one byte and sends nothing further, so the refusal has to
  // come from the prefix alone.
  const Case cases[] = {
      {"declared too large", [](RawInitiator& r) { r.send_prefix(67108865); }, SyncError::Kind::Io,
       "transport I/O error: message too large: 67108865 bytes"},
      {"empty chunk",
       [](RawInitiator& r) {
         // An empty chunk is just a tag and decrypts correctly, yet adds no plaintext. If it were
         // accepted, a peer could send such chunks without end and the message would never
         // complete.
         r.send_prefix(5);
         r.send_raw(r.chunk({}));
       },
       SyncError::Kind::Io, "transport I/O error: Noise frame made no progress"},
      {"chunk past the declared length",
       [&](RawInitiator& r) {
         // Declares 4 bytes but the chunk decrypts to 5. The chunk itself is genuine, so this is a
         // framing error and not a decrypt error.
         r.send_prefix(4);
         r.send_raw(r.chunk(done));
       },
       SyncError::Kind::Io, "transport I/O error: Noise chunk exceeds the declared message length"},
      {"flipped bit",
       [&](RawInitiator& r) {
         Bytes c = r.chunk(done);
         // Skips the 2-byte length and hits the fourth ciphertext byte. The length stays intact,
         // so the chunk is read whole and fails only at authentication.
         c[2 + 3] ^= 0x10;
         r.send_prefix(5);
         r.send_raw(c);
       },
       SyncError::Kind::Handshake, "handshake failed: decrypt error"},
      {"altered tag",
       [&](RawInitiator& r) {
         Bytes c = r.chunk(done);
         // The last byte of a chunk belongs to the tag, so here the ciphertext is untouched and
         // only its proof is wrong.
         c.back() ^= 1;
         r.send_prefix(5);
         r.send_raw(c);
       },
       SyncError::Kind::Handshake, "handshake failed: decrypt error"},
      {"chunk under a tag",
       [](RawInitiator& r) {
         r.send_prefix(5);
         // A length of 15 can't even hold the 16-byte tag. It must be reported as a decrypt error,
         // not lead to a negative plaintext size.
         r.send_raw(Bytes{15, 0});
         r.send_raw(Bytes(15, 1));
       },
       SyncError::Kind::Handshake, "handshake failed: decrypt error"},
      {"dropped chunk",
       [&](RawInitiator& r) {
         (void)r.chunk(done);  // encrypted under nonce 0, never sent
         r.send_prefix(5);
         // This chunk is encrypted under nonce 1 while the receiver still expects nonce 0, so a
         // lost chunk shows up as a failed decryption.
         r.send_raw(r.chunk(done));
       },
       SyncError::Kind::Handshake, "handshake failed: decrypt error"},
      {"end of stream inside a chunk",
       [&](RawInitiator& r) {
         Bytes c = r.chunk(done);
         r.send_prefix(5);
         // The whole chunk is 2 + 5 + 16 = 23 bytes. Ten of them arrive before the write side is
         // shut, so the receiver meets the end of the stream in the middle of the ciphertext.
         r.send_raw(std::span(c).first(10));
         ::shutdown(r.fd, SHUT_WR);
       },
       SyncError::Kind::Io, "transport I/O error: failed to fill whole buffer"},
      {"undecodable message",
       [](RawInitiator& r) {
         // This chunk decrypts correctly and fails only in decoding, hence the Protocol kind:
         // authentic bytes may still not be a valid message.
         const Bytes bad = {0, 0, 0, 0, 0};
         r.send_prefix(5);
         r.send_raw(r.chunk(bad));
       },
       SyncError::Kind::Protocol, "protocol error: unknown message type: 0"},
  };
  for (const Case& c : cases) {
    // Each case gets a new connection, because nonces and leftover bytes from one failure would
    // change the outcome of the next.
    RawInitiator raw = RawInitiator::connect(key_of(3));
    ASSERT_TRUE(raw.responder) << c.name;
    // Everything is written before recv starts. That works on one thread because the cases send
    // only a few bytes, which fit in the socket buffer.
    c.play(raw);
    auto got = raw.responder->recv();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind(), c.kind) << c.name;
    EXPECT_EQ(got.error().text(), c.text) << c.name;
  }
}

// A peer that stops answering: the socket's time-out ends the wait, and the
// error says so, with the time waited (here a one-second time-out).
TEST(NoiseTransport, SilentPeerIsNamedWithTheTimeWaited) {
  testing::TransportPair p = transport_pair(key_of(5));
  ASSERT_TRUE(p.initiator && p.responder);
  const timeval one_second{1, 0};
  // The time-outs are set on the raw descriptors under the transports, after the handshake: a
  // receive time-out for the waiting responder, a send time-out for the initiator.
  ASSERT_EQ(::setsockopt(p.responder_fd, SOL_SOCKET, SO_RCVTIMEO, &one_second, sizeof one_second), 0);
  ASSERT_EQ(::setsockopt(p.initiator_fd, SOL_SOCKET, SO_SNDTIMEO, &one_second, sizeof one_second), 0);
  auto received = p.responder->recv();
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().text(), "transport I/O error: the peer did not answer for 1 second");
  // The responder reads nothing more: the initiator's sends fill the socket
  // buffers, then give up.
  SyncStatus sent;
  // Up to 64 MiB is offered, well above what the buffers are expected to hold, and the loop stops
  // at the first failed send. A default SyncStatus counts as success, which lets the loop start.
  for (int i = 0; i < 64 && sent; ++i) sent = p.initiator->send(SyncMessage::PatchData{Bytes(1 << 20, 7)});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "transport I/O error: the peer did not answer for 1 second");
}

TEST(NoiseTransport, ReplayedChunkIsRefused) {
  RawInitiator raw = RawInitiator::connect(key_of(4));
  ASSERT_TRUE(raw.responder);
  const Bytes done = {8, 0, 0, 0, 0};
  // Encrypted once and sent twice. The first receipt moves the receiver's nonce from 0 to 1, so
  // the same bytes no longer authenticate the second time.
  const Bytes chunk = raw.chunk(done);
  raw.send_prefix(5);
  raw.send_raw(chunk);
  auto first = raw.responder->recv();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->is<SyncMessage::Done>());
  raw.send_prefix(5);
  raw.send_raw(chunk);
  auto replay = raw.responder->recv();
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().text(), "handshake failed: decrypt error");
}

// The wire bytes of a two-chunk message (a full chunk and a short one) and
// its plaintext, from the raw initiator's cipher.
struct TwoChunkMessage {
  Bytes plain;
  Bytes wire;
  std::size_t first_chunk_end = 0;  // wire offset just past the first chunk
};

// Uses up two nonces of the raw initiator, so the result must be the next thing sent on that
// connection, and in order.
TwoChunkMessage two_chunk_message(RawInitiator& raw) {
  TwoChunkMessage m;
  // With a full chunk of 65,519 bytes the plaintext is 65,619. On the wire that is 4 bytes of
  // prefix, 2 + 65,535 for the first chunk, which ends at offset 65,541, and 2 + 116 for the
  // second.
  m.plain.resize(kChunkPlaintextMax + 100);
  for (std::size_t i = 0; i < m.plain.size(); ++i) m.plain[i] = static_cast<std::uint8_t>(i * 13 + 7);
  m.wire.resize(4);
  crypto::put_u32(m.wire.data(), static_cast<std::uint32_t>(m.plain.size()));
  const std::span<const std::uint8_t> all(m.plain);
  for (const auto part : {all.first(kChunkPlaintextMax), all.subspan(kChunkPlaintextMax)}) {
    const Bytes c = raw.chunk(part);
    m.wire.insert(m.wire.end(), c.begin(), c.end());
    // Zero means not set yet; the prefix makes the size non-zero, so only the first pass stores
    // it.
    if (m.first_chunk_end == 0) m.first_chunk_end = m.wire.size();
  }
  return m;
}

// Waits for a receive running on another thread; one still blocked after
// two minutes is freed by shutting the peer's end and counts as stuck.
bool finished_in_time(std::future<SyncResult<SyncFrame>>& got, int peer_fd) {
  if (got.wait_for(std::chrono::seconds(120)) == std::future_status::ready) return true;
  ::shutdown(peer_fd, SHUT_RDWR);
  got.wait();
  return false;
}

TEST(NoiseTransport, MessageArrivesWholeWhereverTheStreamPauses) {
  // The reader takes the next chunk's length along with a chunk when it is
  // already there; pauses around that boundary must not lose or misplace
  // a byte.
  for (const std::ptrdiff_t from_boundary : {-1, 0, 1, 2, 3}) {
    RawInitiator raw = RawInitiator::connect(key_of(5));
    ASSERT_TRUE(raw.responder);
    const TwoChunkMessage m = two_chunk_message(raw);
    // With the first chunk ending at 65,541, the cuts hold back its last tag byte (-1), fall
    // exactly between chunks (0), split the next length in half (1), follow that length (2), and
    // come one ciphertext byte later (3).
    const std::size_t cut = m.first_chunk_end + from_boundary;
    // Started before anything is sent, so that the receiver can be waiting in a read when the
    // stream pauses.
    auto got = std::async(std::launch::async, [&] { return raw.responder->recv_encoded(); });
    raw.send_raw(std::span(m.wire).first(cut));
    // Gives the receiver time to use up the first part and block. Should it run late, the pause is
    // simply not exercised; the expected result stays the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    raw.send_raw(std::span(m.wire).subspan(cut));
    ASSERT_TRUE(finished_in_time(got, raw.fd)) << from_boundary << ": the receiver is stuck";
    auto frame = got.get();
    ASSERT_TRUE(frame) << from_boundary << ": " << frame.error().text();
    EXPECT_TRUE(Bytes(frame->begin(), frame->end()) == m.plain) << from_boundary;
  }
}

TEST(NoiseTransport, ForgedChunkFailsWithoutWaitingForTheRestOfItsMessage) {
  RawInitiator raw = RawInitiator::connect(key_of(6));
  ASSERT_TRUE(raw.responder);
  TwoChunkMessage m = two_chunk_message(raw);
  // Past the 4-byte prefix and 2-byte length, 100 bytes into the first ciphertext. Both lengths
  // remain correct, so only authentication can detect the change.
  m.wire[4 + 2 + 100] ^= 0x01;
  // The forged first chunk alone; the peer then stays silent with the
  // connection open.
  raw.send_raw(std::span(m.wire).first(m.first_chunk_end));
  auto got = std::async(std::launch::async, [&] { return raw.responder->recv_encoded(); });
  ASSERT_TRUE(finished_in_time(got, raw.fd)) << "the receiver waited for bytes past the forged chunk";
  auto frame = got.get();
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().text(), "handshake failed: decrypt error");
}

TEST(NoiseTransport, WrongKeyFailsBothHandshakes) {
  auto [a, b] = testing::socket_pair();
  const crypto::Key32 k1 = key_of(5), k2 = key_of(6);
  // Both handshakes block on each other, so one needs its own thread. Each takes over one end of
  // the pair.
  auto responder =
      std::async(std::launch::async, [b, &k2] { return NoiseTransport::handshake_responder(io::UniqueFd(b), k2); });
  auto initiator = NoiseTransport::handshake_initiator(io::UniqueFd(a), k1);
  auto r = responder.get();
  ASSERT_FALSE(r);
  ASSERT_FALSE(initiator);
  // Only the responder sees a failed decryption, on the first message. It sends no reply, so the
  // initiator just finds the connection gone and can merely suggest the key as the cause.
  EXPECT_EQ(r.error().text(), "handshake failed: decryption failed (wrong sync key?)");
  EXPECT_EQ(initiator.error().text(), "handshake failed: connection lost (wrong sync key?)");
}

// A peer that stays silent through the handshake is said as such, on
// either side, not as a wrong key.
TEST(NoiseTransport, SilenceDuringTheHandshakeIsNamedAsSilence) {
  for (const bool initiator : {true, false}) {
    SCOPED_TRACE(initiator);
    auto [a, b] = testing::socket_pair();
    // Keeps the other end open for the whole pass without reading or writing. If it were closed,
    // the handshake would see a lost connection instead of silence.
    io::UniqueFd silent(b);
    const timeval tv{1, 0};
    // Set before the descriptor is handed over, so that it already covers the handshake: the
    // initiator waits for the reply to its message, the responder for the first message.
    ASSERT_EQ(::setsockopt(a, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    const crypto::Key32 k = key_of(5);
    auto r = initiator ? NoiseTransport::handshake_initiator(io::UniqueFd(a), k)
                       : NoiseTransport::handshake_responder(io::UniqueFd(a), k);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "transport I/O error: the peer did not answer for 1 second");
  }
}

TEST(NoiseTransport, ClosedAndRefusedSendsWriteNothing) {
  auto p = transport_pair(key_of(7));
  ASSERT_TRUE(p.initiator);
  // An encoding failure is reported before anything reaches the socket: the
  // peer's next message is the one sent after it.
  auto bad = p.initiator->send(SyncMessage::TableSyncEnd{""});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "protocol error: TableSyncEnd name length 0 is invalid; maximum is 2048");
  // That this Done decrypts on the other side also shows that the failed send used up no nonce; a
  // skipped one would give a decrypt error.
  ASSERT_TRUE(p.initiator->send(SyncMessage::Done{}));
  auto got = p.responder->recv();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->is<SyncMessage::Done>());

  p.initiator->shutdown();
  // After a local shutdown both directions must report the closed transport themselves, rather
  // than pass on an error from the socket.
  auto s = p.initiator->send(SyncMessage::Done{});
  auto r = p.initiator->recv();
  ASSERT_FALSE(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(s.error().text(), "transport closed");
  EXPECT_EQ(r.error().kind(), SyncError::Kind::Closed);
  // The peer sees the end of the stream, not a message.
  auto end = p.responder->recv();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().text(), "transport I/O error: failed to fill whole buffer");
}

// ---- live interop with the Python noiseprotocol package ----

std::string python() {
#ifdef QUORVEL_TEST_PYTHON
  return QUORVEL_TEST_PYTHON;
#else
  // An empty path makes the interop tests skip.
  return {};
#endif
}

std::string peer_script() { return std::string(QUORVEL_TEST_SOURCE_DIR) + "/sync/noise_peer.py"; }

// The empty check comes first, so no shell command is run without an interpreter. Like the vectors
// macro it returns from the enclosing function and belongs directly in a test body.
#define REQUIRE_PYTHON_NOISE_OR_SKIP()                                                                             \
  if (python().empty() || std::system((python() + " -c 'import noise.connection' 2>/dev/null").c_str()) != 0)       \
    GTEST_SKIP() << "the Python package noiseprotocol is not importable from '" << python()                          \
                 << "' (scripts/bootstrap.sh installs it into the venv)";

// The peer echoes every message; these cross the chunk boundary.
std::vector<SyncMessage> echo_messages() {
  // Encodes to 200,005 bytes: three full chunks and one of 3,448. The 65,514-byte message after it
  // encodes to exactly one full chunk.
  Bytes big(200'000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
  return {SyncMessage::TableListRequest{false}, SyncMessage::PatchData{std::move(big)},
          SyncMessage::PatchData{Bytes(65514, 1)}, SyncMessage::Error{"bye"}};
}

// Waits for each echo before sending the next message, so one message at a time is in flight. An
// ASSERT here leaves only this helper; the calling test goes on to shut down and collect the peer.
void exchange(NoiseTransport& t) {
  for (const SyncMessage& m : echo_messages()) {
    ASSERT_TRUE(t.send(m));
    auto back = t.recv();
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(*back == m) << m.kind_name();
  }
}

std::string key_hex(const crypto::Key32& k) { return hex(k.span()); }

TEST(NoiseInterop, PythonPeerAsResponder) {
  REQUIRE_PYTHON_NOISE_OR_SKIP();
  const crypto::Key32 key = key_of(9);
  // The peer gets the number of echoes from the same list that exchange walks, so the two sides
  // agree on when the conversation is over.
  const std::string cmd = python() + " " + peer_script() + " responder 0 " + key_hex(key) + " " +
                          std::to_string(echo_messages().size());
  FILE* peer = ::popen(cmd.c_str(), "r");
  ASSERT_NE(peer, nullptr);
  int port = 0;
  // Blocks until the peer prints its port, so connect has a real port to go to.
  ASSERT_EQ(std::fscanf(peer, "%d", &port), 1);

  io::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(configure_sync_socket(fd.get()));
  auto t = NoiseTransport::handshake_initiator(std::move(fd), key);
  ASSERT_TRUE(t) << t.error().text();
  exchange(**t);
  (*t)->shutdown();
  // pclose waits for the peer to exit and returns its status, so a failure on the Python side
  // fails this test as well. The transport is shut down first, so a peer still reading meets the
  // end of the stream.
  EXPECT_EQ(::pclose(peer), 0);
}

// A Python initiator connecting to a loopback listener of ours; returns the
// accepted socket and the running peer (closed with pclose).
std::pair<io::UniqueFd, FILE*> accept_python_initiator(const crypto::Key32& key, std::size_t echoes) {
  io::UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  // The port stays zero, so the kernel picks a free one and getsockname reads it back for the
  // command line. Fixed ports could clash between parallel runs.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return {io::UniqueFd(), nullptr};
  const std::string cmd = python() + " " + peer_script() + " initiator " + std::to_string(ntohs(addr.sin_port)) + " " +
                          key_hex(key) + " " + std::to_string(echoes) + " 2>/dev/null";
  // Started only after listen has succeeded, so a connection made before accept is reached waits
  // in the backlog.
  FILE* peer = ::popen(cmd.c_str(), "r");
  if (!peer) return {io::UniqueFd(), nullptr};
  // The listener closes on return; the accepted socket is independent of it and passes to the
  // caller.
  return {io::UniqueFd(::accept(listener.get(), nullptr, nullptr)), peer};
}

TEST(NoiseInterop, PythonPeerAsInitiator) {
  REQUIRE_PYTHON_NOISE_OR_SKIP();
  const crypto::Key32 key = key_of(10);
  auto [fd, peer] = accept_python_initiator(key, echo_messages().size());
  ASSERT_TRUE(peer && fd);
  ASSERT_TRUE(configure_sync_socket(fd.get()));
  auto t = NoiseTransport::handshake_responder(std::move(fd), key);
  ASSERT_TRUE(t) << t.error().text();
  exchange(**t);
  (*t)->shutdown();
  EXPECT_EQ(::pclose(peer), 0);
}

TEST(NoiseInterop, PythonPeerWithAnotherKeyIsRefused) {
  REQUIRE_PYTHON_NOISE_OR_SKIP();
  // Zero echoes, since the handshake is meant to fail before any message is exchanged.
  auto [fd, peer] = accept_python_initiator(key_of(11), 0);
  ASSERT_TRUE(peer && fd);
  auto t = NoiseTransport::handshake_responder(std::move(fd), key_of(12));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "handshake failed: decryption failed (wrong sync key?)");
  // The refusal must reach the other side too: the Python peer has to exit with a failure status
  // rather than finish normally.
  EXPECT_NE(::pclose(peer), 0);
}

}  // namespace
}  // namespace quorvel::sync
