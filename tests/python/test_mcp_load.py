"""The MCP server under load: a host that floods it with calls and malformed frames keeps its
connection, a host that stops reading cannot make the server's memory grow, and a host that
closes its input while a batch runs gets no reply and finds nothing of the batch stored."""

import json
import os
import subprocess
import sys
import threading
import time
from contextlib import asynccontextmanager

import anyio
import pytest

import rerevuziz

mcp_client = pytest.importorskip("mcp.client")
from mcp import types  # noqa: E402
from mcp.shared.exceptions import MCPError  # noqa: E402
from mcp.shared.message import SessionMessage  # noqa: E402
from test_mcp_sdk import server_params, stdio_client  # noqa: E402

KEY = "correct horse battery staple"
SERVER = ["-c", "import sys, rerevuziz; sys.exit(rerevuziz.mcp_main(sys.argv[1:]))"]
BUSY = -31998


def server_command(path, region_mode="plaintext"):
    return [sys.executable, *SERVER, "--db", path, "--embedder", "mock", "--region-mode", region_mode,
            "--tool-rate-limit", "600000"]


def server_env():
    package_root = os.path.dirname(os.path.dirname(rerevuziz.__file__))
    return {**os.environ, "QUORVEL_KEY": KEY, "PYTHONPATH": package_root}


# Frames the reader must answer with -32700 and a null id, and go on.
MALFORMED = [b"not json", b"{", b'{"jsonrpc": "2.0", "id": 1,', b"\xff\xfe{}", b"[1, 2", b'"unterminated']


class RawHost:
    """A host transport for the SDK client that can also write raw lines to the server and
    hold back reading its output."""

    def __init__(self, process):
        self.process = process
        self.reading = anyio.Event()
        self.reading.set()
        self.null_id_errors = 0
        self.calls_written = 0
        self.received = []
        self.output_ended = anyio.Event()
        self.lock = anyio.Lock()

    async def write_line(self, data: bytes):
        async with self.lock:
            await self.process.stdin.send(data + b"\n")

    @asynccontextmanager
    async def transport(self):
        to_client, read_stream = anyio.create_memory_object_stream[SessionMessage | Exception](1000)
        write_stream, from_client = anyio.create_memory_object_stream[SessionMessage](1000)

        async def read_output():
            buffer = b""
            async with to_client:
                async for chunk in self.process.stdout:
                    await self.reading.wait()
                    *lines, buffer = (buffer + chunk).split(b"\n")
                    for line in lines:
                        message = types.jsonrpc_message_adapter.validate_json(line, by_name=False)
                        if isinstance(message, types.JSONRPCError) and message.id is None:
                            assert message.error.code == -32700, line
                            self.null_id_errors += 1
                        self.received.append(message)
                        await to_client.send(SessionMessage(message))
            self.output_ended.set()

        async def write_input():
            async with from_client:
                async for item in from_client:
                    text = item.message.model_dump_json(by_alias=True, exclude_unset=True)
                    await self.write_line(text.encode())
                    if '"tools/call"' in text:
                        self.calls_written += 1

        async with anyio.create_task_group() as tg:
            tg.start_soon(read_output)
            tg.start_soon(write_input)
            yield read_stream, write_stream
            tg.cancel_scope.cancel()


def test_concurrent_calls_amid_malformed_frames_keep_the_connection(tmp_path):
    """100 concurrent tool calls and 1,200 malformed frames while the host holds back reading:
    the replies of the reader back up behind a blocked writer, and every call and every bad
    frame is still answered once the host reads again."""
    calls = 100
    rounds = 200
    stderr_path = tmp_path / "stderr.txt"

    async def main():
        with open(stderr_path, "wb") as stderr:
            process = await anyio.open_process(server_command(str(tmp_path / "mcp.db")), env=server_env(),
                                               stderr=stderr)
        host = RawHost(process)
        outcomes = []
        async with process:
            async with mcp_client.Client(host.transport(), mode="legacy", read_timeout_seconds=120) as client:
                await client.list_tools()
                host.reading = anyio.Event()  # hold back reading from here on

                async def one_call(i):
                    try:
                        result = await client.call_tool("mem_remember", {"text": f"note {i} about apples"})
                        assert not result.is_error, result.content
                        outcomes.append("ok")
                    except MCPError as error:
                        assert error.code == BUSY, error
                        outcomes.append("busy")

                async def garbage():
                    for _ in range(rounds):
                        for frame in MALFORMED:
                            await host.write_line(frame)
                        await anyio.sleep(0)
                    # Every call is on the wire before the host reads again.
                    while host.calls_written < calls:
                        await anyio.sleep(0.01)
                    host.reading.set()

                with anyio.fail_after(300):
                    async with anyio.create_task_group() as tg:
                        tg.start_soon(garbage)
                        for i in range(calls):
                            tg.start_soon(one_call, i)

                    assert len(outcomes) == calls and "ok" in outcomes
                    # The parse errors may trail the last call's reply: wait for all of them.
                    while host.null_id_errors < rounds * len(MALFORMED):
                        await anyio.sleep(0.01)
                    assert host.null_id_errors == rounds * len(MALFORMED)
                    # The connection is still open and serves the host.
                    stored = (await client.call_tool("mem_summarize", {})).structured_content
                    assert stored["total"] == outcomes.count("ok")
                    assert process.returncode is None

    anyio.run(main)
    assert all(line.startswith("zezoruvud-oze: ") for line in stderr_path.read_text().splitlines())


@pytest.mark.parametrize("region_mode", ["plaintext", "encrypted"])
def test_end_of_input_cancels_a_running_batch(tmp_path, region_mode):
    """The host closes standard input right after sending a batch of 1,000 atoms, while the
    server is still taking or running it: the server exits 0 without a reply and stores none of
    the batch. A batch that committed before the input ended is stored whole, its reply sent
    at most once; the host then retries with a slower batch."""

    async def close_input_during(path, batch):
        """Sends the batch and closes the input once the server has read it; the replies that
        followed, and the server's exit code."""
        with open(path + ".stderr", "wb") as stderr:
            process = await anyio.open_process(server_command(path, region_mode), env=server_env(), stderr=stderr)
        host = RawHost(process)
        async with process:
            async with mcp_client.Client(host.transport(), mode="legacy", read_timeout_seconds=300) as client:
                await client.list_tools()
                before = len(host.received)

                async def call():
                    try:
                        await client.call_tool("mem_remember_batch", {"atoms": batch})
                    except MCPError:  # the connection ended first; replies are counted below
                        pass

                with anyio.fail_after(300):
                    async with anyio.create_task_group() as tg:
                        tg.start_soon(call)
                        # The frame is written once the server has read all but a pipe's worth of it.
                        while host.calls_written < 1:
                            await anyio.sleep(0.001)
                        await anyio.sleep(0.05)  # most often the worker is storing it by then
                        await process.stdin.aclose()
                        code = await process.wait()
                        await host.output_ended.wait()
                        tg.cancel_scope.cancel()
                return host.received[before:], code

    async def stored_atoms(path):
        async with mcp_client.Client(stdio_client(server_params(path, region_mode)), mode="legacy",
                                     read_timeout_seconds=120) as client:
            return (await client.call_tool("mem_summarize", {})).structured_content["total"]

    for attempt, text_size in enumerate((2_000, 5_000, 9_000)):
        path = str(tmp_path / f"mcp{attempt}.db")
        batch = [{"idempotency_key": f"k{i}", "text": f"note {i} " + "w" * text_size} for i in range(1000)]
        replies, code = anyio.run(close_input_during, path, batch)
        assert code == 0
        # A cancellation is no internal failure to report.
        assert all(line.startswith("zezoruvud-oze: ") and "internal" not in line
                   for line in open(path + ".stderr").read().splitlines())
        total = anyio.run(stored_atoms, path)
        assert total in (0, len(batch)), total  # all or nothing
        if total == 0:
            assert replies == []
            return
        # The batch committed before the input ended; its reply, if the worker sent it first, is its success.
        assert all(r.result["isError"] is False for r in replies) and len(replies) <= 1, replies
    pytest.fail("every batch finished before the input ended")


def rss_kib(pid):
    """Current and peak resident set of a process, in KiB."""
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0])


def test_host_that_stops_reading_keeps_memory_bounded(tmp_path):
    """A host sends 1 MiB requests and never reads: the server stops reading once its queue,
    byte budget and reply slot are full, so the host's writes block and the server's memory
    stays bounded; when the host reads again every request is answered."""
    frame_size = 1 << 20
    frames = 400  # 400 MiB offered, 12 times the pending byte budget
    process = subprocess.Popen(server_command(str(tmp_path / "mcp.db")), env=server_env(), stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        def send(message):
            process.stdin.write(json.dumps(message).encode() + b"\n")
            process.stdin.flush()

        send({"jsonrpc": "2.0", "id": 0, "method": "initialize",
              "params": {"protocolVersion": "2025-11-25", "capabilities": {},
                         "clientInfo": {"name": "load-test", "version": "1"}}})
        assert json.loads(process.stdout.readline())["id"] == 0
        send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        _, baseline_peak = rss_kib(process.pid)

        # tools/list replies (34 KB each) fill the output pipe first, so the writer blocks on it.
        requests = [{"jsonrpc": "2.0", "id": i, "method": "tools/list"} for i in range(1, 7)]
        pad = "x" * (frame_size - 100)
        requests += [{"jsonrpc": "2.0", "id": 100 + i, "method": "ping", "params": {"pad": pad}}
                     for i in range(frames)]
        written = [0]

        def flood():
            try:
                for message in requests:
                    send(message)
                    written[0] += 1
            except (BrokenPipeError, ValueError):
                pass

        writer = threading.Thread(target=flood, daemon=True)
        writer.start()
        # Wait until the host's writes stop making progress (the server stopped reading).
        deadline = time.monotonic() + 120
        last, still = -1, 0
        while time.monotonic() < deadline and written[0] < len(requests) and still < 20:
            time.sleep(0.1)
            still = still + 1 if written[0] == last else 0
            last = written[0]
        assert written[0] < len(requests), "the server kept reading from a host that does not read"
        assert process.poll() is None
        _, peak = rss_kib(process.pid)
        # 16 queued frames and their parsed forms, one frame being read and one being answered.
        assert (peak - baseline_peak) * 1024 < 100 * frame_size, (baseline_peak, peak)

        # Reading again drains everything: each request gets exactly one reply.
        answered = {}
        reader_done = threading.Event()

        def drain():
            for line in process.stdout:
                reply = json.loads(line)
                answered[reply["id"]] = reply
            reader_done.set()

        threading.Thread(target=drain, daemon=True).start()
        writer.join(timeout=300)
        assert not writer.is_alive()
        # The end of input would cancel what is still queued: close it once all is answered.
        deadline = time.monotonic() + 300
        while len(answered) < len(requests) and time.monotonic() < deadline and not reader_done.is_set():
            time.sleep(0.05)
        process.stdin.close()
        assert process.wait(timeout=300) == 0
        assert reader_done.wait(timeout=60)
        assert set(answered) == {m["id"] for m in requests}
        busy = [r for r in answered.values() if "error" in r]
        assert all(r["error"]["code"] == BUSY for r in busy)
        assert all(answered[m["id"]].get("result") == {} for m in requests[6:] if "error" not in answered[m["id"]])
    finally:
        if process.poll() is None:
            process.kill()
        process.wait()
