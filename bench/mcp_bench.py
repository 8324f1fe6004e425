"""The MCP server against a stdio server built with the reference SDK (mcp 2.3.0,
`mcp.server.lowlevel.Server` over `mcp.server.stdio.stdio_server`, bench/mcp_sdk_peer.py), in
one run, through the same driver: frames pipelined with 16 in flight over the process's stdin
and stdout, legacy handshake first.

  ping     "ping" (legacy generation: the 2026-07-28 generation has no ping)
  update   one "tools/call" that changes a stored row and commits: mem_update of one atom's
           payload here (plaintext and encrypted region), an UPDATE of one row of a table in
           Python's sqlite3 plus commit in the peer

    PYTHONPATH=build/dev/py nice -n 5 .venv/bin/python bench/mcp_bench.py

Environment (defaults in brackets):
  BENCH_MCP_PINGS [20000]     pings per timed run
  BENCH_MCP_UPDATES [2000]    updates per timed run
  BENCH_REPEATS [3]           timed runs; the median rate is shown
  BENCH_DIR [a temp dir]      where the database files go
Targets: 10x the peer's ping rate, at least its update rate.
"""

import io
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

KEY = "bench passphrase: correct horse battery staple"
DEPTH = 16
HERE = os.path.dirname(os.path.abspath(__file__))


class StdioServer:
    """A server process spoken to in raw JSON-RPC lines."""

    def __init__(self, cmd, env=None):
        self.process = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, env=env, bufsize=0)
        self.out = io.BufferedReader(self.process.stdout, 1 << 16)
        self.fd = self.process.stdin.fileno()

    def write(self, frames):
        data = b"".join(json.dumps(f, separators=(",", ":")).encode() + b"\n" for f in frames)
        view = memoryview(data)
        while view:
            view = view[os.write(self.fd, view):]

    def reply(self):
        line = self.out.readline()
        if not line:
            raise RuntimeError("server closed its output")
        return json.loads(line)

    def call(self, frame):
        self.write([frame])
        return self.reply()

    def handshake(self):
        init = self.call({"jsonrpc": "2.0", "id": "init", "method": "initialize",
                          "params": {"protocolVersion": "2025-11-25", "capabilities": {},
                                     "clientInfo": {"name": "mcp-bench", "version": "1"}}})
        assert "result" in init, init
        self.write([{"jsonrpc": "2.0", "method": "notifications/initialized"}])

    def pipeline(self, make, count, check):
        """Requests per second with DEPTH requests in flight."""
        start = time.perf_counter()
        sent = min(DEPTH, count)
        self.write([make(i) for i in range(sent)])
        for _ in range(count):
            reply = self.reply()
            check(reply)
            if sent < count:
                self.write([make(sent)])
                sent += 1
        return count / (time.perf_counter() - start)

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=120)


def ping(i):
    return {"jsonrpc": "2.0", "id": i, "method": "ping"}


def check_ping(reply):
    assert reply.get("result") == {}, reply


def tool_call(name, make_args):
    return lambda i: {"jsonrpc": "2.0", "id": i, "method": "tools/call",
                      "params": {"name": name, "arguments": make_args(i)}}


def check_call(reply):
    assert "result" in reply and not reply["result"].get("isError"), reply


def median_rate(server, make, count, check, repeats):
    server.pipeline(make, max(count // 10, DEPTH), check)  # warm-up
    return statistics.median(server.pipeline(make, count, check) for _ in range(repeats))


def ours(directory, region_mode):
    env = {**os.environ, "QUORVEL_KEY": KEY}
    cmd = [sys.executable, "-c", "import sys, rerevuziz; sys.exit(rerevuziz.mcp_main(sys.argv[1:]))",
           "--db", os.path.join(directory, f"mcp-{region_mode}.qdb"), "--embedder", "mock",
           "--region-mode", region_mode, "--tool-rate-limit", "4000000000"]
    server = StdioServer(cmd, env)
    server.handshake()
    stored = server.call(tool_call("mem_remember", lambda i: {"text": "the row to update"})(0))
    atom = stored["result"]["structuredContent"]["id"]
    return server, tool_call("mem_update", lambda i: {"id": atom, "payload": {"n": i}})


def peer(directory):
    server = StdioServer([sys.executable, os.path.join(HERE, "mcp_sdk_peer.py"),
                          os.path.join(directory, "peer.sqlite")])
    server.handshake()
    return server, tool_call("update_row", lambda i: {"id": 1, "value": f"value {i}"})


def main():
    pings = int(os.environ.get("BENCH_MCP_PINGS", "20000"))
    updates = int(os.environ.get("BENCH_MCP_UPDATES", "2000"))
    repeats = int(os.environ.get("BENCH_REPEATS", "3"))
    scratch = None if os.environ.get("BENCH_DIR") else tempfile.TemporaryDirectory(prefix="mcp-bench-")
    directory = os.environ.get("BENCH_DIR") or scratch.name
    print(f"load {os.getloadavg()[0]:.1f}; {DEPTH} requests in flight; median of {repeats} runs")

    server, update = peer(directory)
    peer_ping = median_rate(server, ping, max(pings // 10, DEPTH), check_ping, repeats)
    peer_update = median_rate(server, update, updates, check_call, repeats)
    server.close()
    print(f"{'SDK peer':<24} ping {peer_ping:>10,.0f}/s   update {peer_update:>8,.0f}/s")

    for region_mode in ("plaintext", "encrypted"):
        server, update = ours(directory, region_mode)
        our_ping = median_rate(server, ping, pings, check_ping, repeats)
        our_update = median_rate(server, update, updates, check_call, repeats)
        server.close()
        print(f"{'quorvel-mem ' + region_mode:<24} ping {our_ping:>10,.0f}/s   update {our_update:>8,.0f}/s"
              f"   ratios {our_ping / peer_ping:.1f}x (target 10x), {our_update / peer_update:.2f}x (target 1x)")


if __name__ == "__main__":
    main()
