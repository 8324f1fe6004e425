"""What the MCP server can hand back for one item, through the reference SDK client: the write tools
refuse what no read could return, an atom stored from Python beyond the server's limits fails only the
reads that return it, a read of items that fit only one by one names the first that does not fit
and the way to ask for less, and errors and diagnostics quote at most a bounded part of a hostile
argument, on one line."""

import json
import os
import re
import subprocess
import sys

import anyio
import pytest

import rerevuziz
from rerevuziz import _core
from test_mcp_sdk import KEY, SERVER, mcp_client, server_params, stdio_client

FRAME = 10485760
PER_ITEM = FRAME // 2
BIG = 6_000_000
HUGE = 1_000_000


def serve(path, region_mode, body, mode="legacy"):
    async def main():
        async with mcp_client.Client(stdio_client(server_params(path, region_mode)), mode=mode,
                                     read_timeout_seconds=120) as client:
            await body(client)

    anyio.run(main)


async def refused(client, name, arguments):
    """The error text of a call the tool refuses."""
    result = await client.call_tool(name, arguments)
    assert result.is_error and result.structured_content is None, (name, str(result.content)[:300])
    [item] = result.content
    return item.text


async def stored(client, name, arguments):
    result = await client.call_tool(name, arguments)
    assert not result.is_error, (name, str(result.content)[:300])
    return result.structured_content


@pytest.mark.parametrize("region_mode", ["plaintext", "encrypted"])
def test_writes_the_server_could_not_read_back_are_refused(tmp_path, region_mode):
    async def body(client):
        small = (await stored(client, "mem_remember", {"text": "small apples"}))["id"]
        other = (await stored(client, "mem_remember", {"text": "other pears"}))["id"]
        over_item = f"more than the {PER_ITEM} bytes a read returns for one item"
        over_frame = f"-byte response to be read back, more than the {FRAME}-byte frame limit"
        cases = [
            ("mem_remember", {"text": "P" * BIG}, "atom is 6000024 bytes to read back, " + over_item),
            ("mem_remember", {"text": "x", "payload": {"v": "P" * BIG}}, over_item),
            # Each control character takes 6 bytes escaped once and 7 more in the text item.
            ("mem_remember", {"text": "\x01" * 1_500_000}, over_frame),
            ("mem_remember_batch", {"atoms": [{"text": "fits", "idempotency_key": "a"},
                                              {"text": "P" * BIG, "idempotency_key": "b"}]}, over_item),
            ("mem_update", {"id": small, "payload": {"v": "P" * BIG}}, over_item),
            ("mem_update", {"id": small, "payload": "\x01" * 900_000}, over_frame),
            ("mem_link", {"src": small, "dst": other, "kind": "causes", "evidence": "P" * BIG},
             "evidence is 6000016 bytes to read back, " + over_item),
            ("mem_remember", {"text": "x", "sources": [small], "evidence": {"e": "\x01" * 900_000}}, over_frame),
        ]
        for name, arguments, expected in cases:
            text = await refused(client, name, arguments)
            assert expected in text, (name, text)
        # Nothing of a refused call was stored, and the region reads as before.
        summary = await stored(client, "mem_summarize", {})
        assert summary["total"] == 2
        assert (await stored(client, "mem_edges", {}))["edges"] == []
        got = await stored(client, "mem_get", {"ids": [small]})
        assert got["results"][0]["atom"]["payload"] is None

        # What passes the checks comes back through every read that returns it.
        near = [("P" * 5_000_000, None), ("\x01" * 790_000, None), ("t", {"v": "\x01\\\"" * 400_000})]
        for text, payload in near:
            arguments = {"text": text} if payload is None else {"text": text, "payload": payload}
            atom = (await stored(client, "mem_remember", arguments))["id"]
            got = await stored(client, "mem_get", {"ids": [atom]})
            assert got["results"][0]["atom"]["text"] == text
            page = await stored(client, "mem_fetch", {"after_id": atom - 1, "limit": 1})
            assert [a["id"] for a in page["atoms"]] == [atom]
            read = await client.read_resource(f"memory://atom/{atom}")
            assert json.loads(read.contents[0].text)["text"] == text
            await stored(client, "mem_forget", {"ids": [atom]})
        evidence = "E" * 4_000_000
        await stored(client, "mem_link", {"src": small, "dst": other, "kind": "causes", "evidence": evidence})
        assert (await stored(client, "mem_edges", {}))["edges"][0]["evidence"] == evidence

    serve(str(tmp_path / "mcp.db"), region_mode, body)


@pytest.mark.parametrize("region_mode", ["plaintext", "encrypted"])
def test_an_atom_stored_from_python_beyond_the_limits_fails_only_the_reads_that_return_it(tmp_path, region_mode):
    path = str(tmp_path / "mcp.db")

    def write_from_python():
        # Every handle goes with this function: the server needs the file to itself.
        with _core.connect(path, key=KEY, create=True, region_keys=region_mode == "encrypted",
                           options=_core.DatabaseOptions(argon2_profile="iot")) as db:
            memory = db.memory()
            encrypted = region_mode == "encrypted"
            (memory.create_encrypted_region if encrypted else memory.create_region)("default", _core.MockEmbedder(16))
            small = memory.remember("default", {"kind": "fact", "text": "small apples"})
            payload = {"v": "P" * BIG}
            bulky = memory.remember("default", {"kind": "fact", "text": "bulky pears", "payload": payload})
            # Within the read limit, but 13 bytes a character in a tool result.
            escaped = memory.remember("default", {"kind": "fact", "text": "\x01" * 1_500_000})
            return small, bulky, escaped

    small, bulky, escaped = write_from_python()
    named = f"atom {bulky} is 60000"

    async def body(client):
        # The best hit is the other atom: the bulky one is passed over, not returned.
        recall = await stored(client, "mem_recall", {"query": "apples", "k": 1, "weights": [0, 1, 0, 0]})
        assert [h["id"] for h in recall["hits"]] == [small]
        profile = await stored(client, "mem_profile", {"query": "apples", "k": 1, "depth": 0})
        assert [a["id"] for a in profile["atoms"]] == [small]
        assert (await stored(client, "mem_summarize", {}))["total"] == 3
        page = await stored(client, "mem_fetch", {"limit": 1})
        assert [a["id"] for a in page["atoms"]] == [small]

        # A read that returns it names it and the way out.
        for name, arguments in [("mem_recall", {"query": "pears", "k": 1, "weights": [0, 1, 0, 0]}),
                                ("mem_get", {"ids": [small, bulky]}), ("mem_fetch", {}),
                                ("mem_fetch", {"after_id": small})]:
            text = await refused(client, name, arguments)
            assert text.startswith(named) and f"more than the {PER_ITEM} bytes" in text, text
            assert "mem_update" in text and "mem_forget" in text, text
        with pytest.raises(Exception, match=named):
            await client.read_resource(f"memory://atom/{bulky}")
        text = await refused(client, "mem_get", {"ids": [escaped]})
        # No payload would make it fit: the way out is to remove it.
        assert re.fullmatch(f"atom {escaped} needs a 195\\d{{5}}-byte response, more than the {FRAME}-byte frame "
                            "limit; read it through the Python API or remove it with mem_forget", text), text

        # The way out: a smaller payload makes it readable again.
        assert await stored(client, "mem_update", {"id": bulky, "payload": {"v": "small"}}) == {
            "changed": True, "id": bulky}
        got = await stored(client, "mem_get", {"ids": [bulky]})
        assert got["results"][0]["atom"]["payload"] == {"v": "small"}

    serve(path, region_mode, body)


def test_a_kind_too_long_for_a_key_is_refused_before_writing(tmp_path):
    async def body(client):
        for name, arguments in [("mem_remember", {"text": "x", "kind": "K" * 3000}),
                                ("mem_remember_batch", {"atoms": [{"text": "x", "kind": "K" * 3000,
                                                                   "idempotency_key": "k"}]})]:
            assert await refused(client, name, arguments) == "kind must be at most 1024 bytes, not 3000"
        assert (await stored(client, "mem_summarize", {}))["total"] == 0
        # The longest kind is stored under an idempotency key too.
        await stored(client, "mem_remember", {"text": "x", "kind": "K" * 1024, "idempotency_key": "k"})
        kinds = (await stored(client, "mem_summarize", {}))["kinds"]
        assert [(k["kind"], k["count"]) for k in kinds] == [("K" * 1024, 1)]

    serve(str(tmp_path / "mcp.db"), "encrypted", body)


def test_errors_quote_a_bounded_part_of_a_hostile_argument(tmp_path):
    bounded = f"... ({HUGE} bytes)"
    hostile = "\x01" * HUGE

    async def body(client):
        cases = [
            ("mem_get", {"ids": hostile}, "invalid type: string \"" + "\\u0001" * 300 + "\"" + bounded),
            ("mem_get", {hostile: 1}, "unknown field `"),
            ("mem_remember", {"text": "x", "Z" * HUGE: 1}, "unknown field `"),
            ("mem_link", {"src": 1, "dst": 2, "kind": "K" * HUGE}, "unknown edge kind '"),
            ("mem_edges", {"kind": "K" * HUGE}, "unknown edge kind '"),
            ("mem_evict", {"policy": "P" * HUGE}, "unknown variant `"),
        ]
        for name, arguments, start in cases:
            text = await refused(client, name, arguments)
            assert text.startswith(start) and bounded in text and len(text) < 2500, (name, text[:400])
        for request, start in [
            (lambda: client.call_tool("T" * HUGE, {}), "unknown tool: "),
            (lambda: client.read_resource("x" * HUGE), "no resource handles uri: "),
            (lambda: client.read_resource("memory://atom/" + "9" * HUGE), "invalid atom id in uri: "),
        ]:
            with pytest.raises(Exception) as info:
                await request()
            message = str(info.value)
            assert message.startswith(start) and re.search(r"\.\.\. \(100\d{4} bytes\)$", message), message[:400]
            assert len(message) < 1000

    serve(str(tmp_path / "mcp.db"), "plaintext", body)


def test_items_that_fit_one_by_one_but_not_together_name_the_first_that_does_not(tmp_path):
    budget_left = r"memory read limit exceeded: {} is 300\d{{4}} bytes, more than the \d+ bytes left of the " \
                  rf"{PER_ITEM} this read returns; "
    past_frame = rf"{{}} takes this read's response past the {FRAME}-byte frame limit; "

    async def body(client):
        big = [(await stored(client, "mem_remember", {"text": f"pears {i} " + "P" * 3_000_000}))["id"]
               for i in range(2)]
        # 450,000 bytes to the budget, but 13 bytes a character in the response.
        escaped = [(await stored(client, "mem_remember", {"text": "\x01" * 450_000, "kind": "ctl"}))["id"]
                   for _ in range(2)]
        for src in big:
            await stored(client, "mem_link", {"src": src, "dst": escaped[0], "kind": "causes",
                                              "evidence": "E" * 3_000_000})
        atom = "atom {}".format
        cases = [
            ("mem_get", {"ids": big}, budget_left.format(atom(big[1])) + "ask for fewer ids"),
            ("mem_fetch", {"limit": 2}, budget_left.format(atom(big[1])) + "ask for fewer atoms with a lower limit"),
            ("mem_recall", {"query": "pears", "k": 2, "weights": [0, 1, 0, 0]},
             budget_left.format(r"atom \d+") + "ask for fewer hits with a lower k"),
            ("mem_edges", {"kind": "causes"},
             budget_left.format(rf"the evidence of edge {big[1]}->{escaped[0]} \(causes\)")
             + "ask for fewer edges with a lower limit"),
            ("mem_get", {"ids": escaped}, past_frame.format(atom(escaped[1])) + "ask for fewer ids"),
            ("mem_fetch", {"after_id": big[1], "limit": 2},
             past_frame.format(atom(escaped[1])) + "ask for fewer atoms with a lower limit"),
        ]
        for name, arguments, expected in cases:
            text = await refused(client, name, arguments)
            assert re.fullmatch(expected, text), (name, text)
        # One at a time, each comes back.
        for ids in ([big[0]], [escaped[1]]):
            got = await stored(client, "mem_get", {"ids": ids})
            assert got["results"][0]["found"]

    serve(str(tmp_path / "mcp.db"), "plaintext", body)


def test_provenance_that_takes_a_recall_past_the_frame_limit_names_the_way_out(tmp_path):
    async def body(client):
        batch = [{"idempotency_key": str(i), "text": f"s{i}", "kind": "src"} for i in range(1000)]
        sources = [r["id"] for r in (await stored(client, "mem_remember_batch", {"atoms": batch}))["results"]]
        # A response just within the frame limit alone (13 bytes a control character); its
        # derived_from list of 1,000 ids takes it past.
        hit = (await stored(client, "mem_remember", {"text": "bigword " + "\x01" * 806_200,
                                                     "sources": sources}))["id"]
        recall = {"query": "bigword", "k": 1, "weights": [0, 1, 0, 0]}
        text = await refused(client, "mem_recall", {**recall, "provenance": True})
        assert text == (f"the derived_from list of atom {hit} takes this read's response past the {FRAME}-byte "
                        "frame limit; retry with provenance: false, or ask for fewer hits with a lower k"), text
        assert [h["id"] for h in (await stored(client, "mem_recall", recall))["hits"]] == [hit]

    serve(str(tmp_path / "mcp.db"), "plaintext", body)


@pytest.mark.parametrize("args, code, shown", [
    # A name the engine refuses, quoted cut to 300 characters (in the engine's text too).
    (["--region", "R" * 100_000], 1, "R" * 300 + "... (100000 bytes)"),
    # Control characters in a name the server serves are escaped, not written.
    (["--region", "a\nb\x1bc\u2028d"], 0, "serving region 'a\\nb\\u001bc\\u2028d'"),
    # The C1 controls too: U+009B is a terminal's CSI.
    (["--region", "a\u009b2Jb\u0080c"], 0, "serving region 'a\\u009b2Jb\\u0080c'"),
    (["--db", "nowhere\n/x.db"], 1, "open database nowhere\\n/x.db: "),
    (["--\n-x"], 1, "unknown argument: --\\n-x"),
])
def test_start_up_diagnostics_keep_one_bounded_line_each(tmp_path, args, code, shown):
    package_root = os.path.dirname(os.path.dirname(rerevuziz.__file__))
    command = [sys.executable, *SERVER, "--db", str(tmp_path / "mcp.db"), "--embedder", "mock", *args]
    r = subprocess.run(command, input=b"", capture_output=True, timeout=120,
                       env={**os.environ, "QUORVEL_KEY": KEY, "PYTHONPATH": package_root})
    assert r.returncode == code, r.stderr[-2000:]
    lines = r.stderr.decode().split("\n")
    assert lines.pop() == ""
    assert all(line.startswith("zezoruvud-oze: ") and len(line) < 2500 for line in lines), [l[:100] for l in lines]
    assert any(shown in line for line in lines), [l[:400] for l in lines]


def test_a_database_path_that_is_not_utf8_is_served(tmp_path):
    """A file name is bytes: the console script opens one that is not UTF-8 (its diagnostic lines show
    what is not UTF-8 as U+FFFD, as any text they quote), never a traceback."""
    package_root = os.path.dirname(os.path.dirname(rerevuziz.__file__))
    path = os.fsencode(tmp_path) + b"/caf\xe9\x9b.db"
    script = [sys.executable, "-c", "import sys; from rerevuziz import _scripts; sys.exit(_scripts.mcp())"]
    r = subprocess.run(script + [b"--db", path, b"--embedder", b"mock"], input=b"", capture_output=True,
                       timeout=120, env={**os.environ, "QUORVEL_KEY": KEY, "PYTHONPATH": package_root})
    assert r.returncode == 0, r.stderr[-2000:]
    lines = r.stderr.decode().split("\n")
    assert lines.pop() == "" and all(line.startswith("zezoruvud-oze: ") for line in lines), lines
    assert any(line.endswith("/caf\ufffd\ufffd.db (MCP stdio)") for line in lines), lines
    assert os.path.exists(path) and os.path.exists(path + b".quorvel-keys")


def test_recall_with_provenance_counts_what_the_reply_holds(tmp_path):
    """The largest atom the server stores recalls with its (empty) provenance list too: the reply is
    counted as written, not with room kept for what it does not hold."""
    largest = 5_240_818  # with the kind "fact" and no payload

    async def body(client):
        assert "more than the" in await refused(client, "mem_remember", {"text": "P" * (largest + 1)})
        hit = (await stored(client, "mem_remember", {"text": "bigword " + "P" * (largest - 8)}))["id"]
        recall = {"query": "bigword", "k": 1, "weights": [0, 1, 0, 0]}
        for extra in ({}, {"provenance": True}, {"provenance": True, "attest": True}):
            got = await stored(client, "mem_recall", {**recall, **extra})
            assert [h["id"] for h in got["hits"]] == [hit], extra
            assert got["hits"][0].get("derived_from", []) == []

    serve(str(tmp_path / "mcp.db"), "plaintext", body)
