"""A Noise_NNpsk0_25519_ChaChaPoly_BLAKE2s peer built on the `noiseprotocol`
package, speaking the sync transport's framing on 127.0.0.1: it completes the
handshake in the given role, then echoes each whole message it receives.

usage: noise_peer.py initiator PORT KEYHEX COUNT
       noise_peer.py responder 0 KEYHEX COUNT   (prints the port it listens on)
"""
import socket
import struct
import sys

from noise.connection import NoiseConnection

CHUNK = 65535 - 16


def recv_exact(sock, n):
    out = bytearray()
    while len(out) < n:
        part = sock.recv(n - len(out))
        if not part:
            raise EOFError("peer closed")
        out += part
    return bytes(out)


def main():
    role, port, key_hex, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    if role == "responder":
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.bind(("127.0.0.1", port))
        server.listen(1)
        print(server.getsockname()[1], flush=True)
        sock, _ = server.accept()
        server.close()
    else:
        sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock.settimeout(30)

    noise = NoiseConnection.from_name(b"Noise_NNpsk0_25519_ChaChaPoly_BLAKE2s")
    noise.set_psks(psk=bytes.fromhex(key_hex))
    if role == "initiator":
        noise.set_as_initiator()
    else:
        noise.set_as_responder()
    noise.start_handshake()

    def send_frame(msg):
        sock.sendall(struct.pack("<H", len(msg)) + bytes(msg))

    def recv_frame():
        (n,) = struct.unpack("<H", recv_exact(sock, 2))
        return recv_exact(sock, n)

    if role == "initiator":
        send_frame(noise.write_message(b""))
        noise.read_message(recv_frame())
    else:
        noise.read_message(recv_frame())
        send_frame(noise.write_message(b""))
    assert noise.handshake_finished

    for _ in range(count):
        (total,) = struct.unpack("<I", recv_exact(sock, 4))
        message = bytearray()
        while len(message) < total:
            (c,) = struct.unpack("<H", recv_exact(sock, 2))
            message += noise.decrypt(recv_exact(sock, c))
        out = bytearray(struct.pack("<I", len(message)))
        for off in range(0, len(message), CHUNK):
            ct = noise.encrypt(bytes(message[off:off + CHUNK]))
            out += struct.pack("<H", len(ct)) + ct
        sock.sendall(out)
    sock.close()


if __name__ == "__main__":
    main()
