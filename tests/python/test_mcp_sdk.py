"""The MCP server started as its console script would be, driven by the reference SDK client
over stdio in both protocol generations, on an encrypted and a plaintext region."""

import json
import os
import sys

import anyio
import pytest

import rerevuziz

mcp_client = pytest.importorskip("mcp.client")
from mcp.client.stdio import StdioServerParameters, stdio_client  # noqa: E402

KEY = "correct horse battery staple"
SERVER = ["-c", "import sys, rerevuziz; sys.exit(rerevuziz.mcp_main(sys.argv[1:]))"]
TOOLS = ["mem_recall", "mem_fetch", "mem_get", "mem_edges", "mem_profile", "mem_summarize", "mem_verify",
         "mem_remember", "mem_remember_batch", "mem_update", "mem_link", "mem_unlink", "mem_evolve", "mem_evict",
         "mem_forget"]
READ_ONLY = {"mem_fetch", "mem_get", "mem_edges", "mem_summarize", "mem_verify"}
PROTOCOL = {"legacy": "2025-11-25", "auto": "2026-07-28"}
ATOM_FIELDS = ("confidence", "created_at", "expires_at", "id", "immutable", "importance", "kind", "payload", "text")


class Raw:
    """A JSON number kept as the text the server wrote."""

    def __init__(self, text):
        self.text = text


def compact(value):
    """`value` written back compactly, numbers as they were read."""
    if isinstance(value, Raw):
        return value.text
    if isinstance(value, dict):
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + compact(v) for k, v in value.items()) + "}"
    if isinstance(value, list):
        return "[" + ",".join(compact(v) for v in value) + "]"
    return json.dumps(value, ensure_ascii=False)


def keys_in_byte_order(pairs):
    keys = [k.encode() for k, _ in pairs]
    assert keys == sorted(keys), keys
    return dict(pairs)


def check_text_is_compact_structured(result):
    """The first content item is the structured content as compact JSON, keys in byte order."""
    text = result.content[0].text
    assert result.content[0].type == "text"
    raw = json.loads(text, parse_float=Raw, parse_int=Raw, object_pairs_hook=keys_in_byte_order)
    assert compact(raw) == text
    assert json.loads(text) == result.structured_content


def server_params(path, region_mode):
    package_root = os.path.dirname(os.path.dirname(rerevuziz.__file__))
    return StdioServerParameters(
        command=sys.executable,
        # A burst holds 20 calls; a fast refill keeps a scripted session under the limit.
        args=SERVER + ["--db", path, "--embedder", "mock", "--region-mode", region_mode,
                       "--tool-rate-limit", "600000"],
        env={"QUORVEL_KEY": KEY, "PYTHONPATH": package_root},
    )


@pytest.fixture(params=[("legacy", "encrypted"), ("legacy", "plaintext"), ("auto", "encrypted"),
                        ("auto", "plaintext")], ids=lambda p: "-".join(p))
def session(request, tmp_path):
    """Runs `body(client)` against a fresh server; returns what the server wrote to stderr."""
    mode, region_mode = request.param

    def run(body):
        errlog_path = tmp_path / "stderr.txt"

        async def main():
            with open(errlog_path, "w") as errlog:
                transport = stdio_client(server_params(str(tmp_path / "mcp.db"), region_mode), errlog=errlog)
                async with mcp_client.Client(transport, mode=mode, read_timeout_seconds=60) as client:
                    assert client.protocol_version == PROTOCOL[mode]
                    await body(client)

        anyio.run(main)
        return errlog_path.read_text()

    run.region_mode = region_mode
    return run


async def call(client, name, arguments):
    """A successful call, checked as a host would see it; its structured content."""
    result = await client.call_tool(name, arguments)
    assert not result.is_error, (name, result.content)
    await client.session.validate_tool_result(name, result)
    check_text_is_compact_structured(result)
    links = result.content[1:]
    assert all(item.type == "resource_link" for item in links)
    for link in links:
        atom_id = int(link.uri.removeprefix("memory://atom/"))
        assert (link.name, link.mime_type) == (f"atom {atom_id}", "application/json")
        read = await client.read_resource(link.uri)
        assert [(c.uri, c.mime_type) for c in read.contents] == [(link.uri, "application/json")]
        atom = json.loads(read.contents[0].text)
        assert atom["id"] == atom_id
        shown = [a for a in linked_atoms(name, result.structured_content) if a["id"] == atom_id]
        assert shown and all(atom[f] == shown[0][f] for f in ATOM_FIELDS)
    assert [int(link.uri.rsplit("/", 1)[1]) for link in links] == [
        a["id"] for a in linked_atoms(name, result.structured_content)]
    return result.structured_content


def linked_atoms(name, result):
    if name == "mem_recall":
        return result["hits"]
    if name in ("mem_fetch", "mem_profile"):
        return result["atoms"]
    if name == "mem_get":
        return [r["atom"] for r in result["results"] if r["found"]]
    return []


def test_tools_over_the_sdk_client(session):
    async def body(client):
        listed = (await client.list_tools()).tools
        assert [t.name for t in listed] == TOOLS
        for tool in listed:
            assert "$schema" in tool.input_schema and "$schema" in tool.output_schema, tool.name
            assert tool.annotations.read_only_hint == (tool.name in READ_ONLY)
            assert tool.annotations.open_world_hint is False

        a = (await call(client, "mem_remember", {"text": "alpha apples", "payload": {"p": 1}}))["id"]
        keyed = {"text": "beta bananas", "sources": [a], "evidence": {"why": "seen"}, "idempotency_key": "k1"}
        stored = await call(client, "mem_remember", keyed)
        assert stored["status"] == "stored" and stored["inserted"] is True
        replay = await call(client, "mem_remember", keyed)
        assert (replay["id"], replay["inserted"]) == (stored["id"], False)
        b = stored["id"]
        batch = await call(client, "mem_remember_batch",
                           {"atoms": [{"text": "gamma grapes", "kind": "note", "idempotency_key": "g"},
                                     {"text": "delta dates", "idempotency_key": "d"}]})
        c, d = [r["id"] for r in batch["results"]]
        assert await call(client, "mem_link", {"src": b, "dst": d, "kind": "causes"}) == {"status": "linked"}
        assert await call(client, "mem_link", {"src": a, "dst": c, "kind": "refines"}) == {"status": "linked"}
        assert await call(client, "mem_unlink", {"src": a, "dst": c, "kind": "refines"}) == {"removed": True}
        assert await call(client, "mem_update", {"id": a, "payload": {"p": 2}}) == {"changed": True, "id": a}

        got = await call(client, "mem_get", {"ids": [a, 999999]})
        assert [(r["requested_id"], r["found"]) for r in got["results"]] == [(a, True), (999999, False)]
        assert got["results"][0]["atom"]["payload"] == {"p": 2}

        page = await call(client, "mem_fetch", {"limit": 3})
        rest = await call(client, "mem_fetch", {"limit": 3, "after_id": page["next_after_id"]})
        assert [x["id"] for x in page["atoms"] + rest["atoms"]] == [a, b, c, d] and rest["next_after_id"] is None

        edges = await call(client, "mem_edges", {})
        assert [(e["src"], e["dst"], e["kind"]) for e in edges["edges"]] == [(b, a, "derived_from"),
                                                                            (b, d, "causes")]

        # The ranked seed, then the atoms its edges reach, texts opened in either region.
        recall = await call(client, "mem_recall", {"query": "beta", "k": 1, "weights": [0, 1, 0, 0],
                                                   "graph_depth": 1, "provenance": True})
        hits = recall["hits"]
        assert [(h["id"], h["graph_depth"]) for h in hits] == [(b, None), (a, 1), (d, 1)]
        assert [h["text"] for h in hits] == ["beta bananas", "alpha apples", "delta dates"]
        assert hits[0]["derived_from"] == [a] and recall["provenance_truncated"] is False

        profile = await call(client, "mem_profile", {"query": "beta", "k": 1})
        assert [x["id"] for x in profile["atoms"]] == [b, a, d]
        assert len(profile["edges"]) == 2 and profile["edges_truncated"] is False

        summary = await call(client, "mem_summarize", {})
        assert summary["total"] == 4
        assert [(k["kind"], k["count"]) for k in summary["kinds"]] == [("fact", 3), ("note", 1)]

        evolved = await call(client, "mem_evolve", {"atom_id": c, "max_distance": 10, "neighbors": 2})
        assert evolved["links_added"] == 2 and isinstance(evolved["importance"], float)
        similar = await call(client, "mem_edges", {"src": c, "kind": "similar_to"})
        assert len(similar["edges"]) == 2

        sealed = session.region_mode == "encrypted"
        kept = "authentic" if sealed else "plaintext_unattested"
        attested = await call(client, "mem_recall", {"query": "beta", "k": 1, "weights": [0, 1, 0, 0],
                                                     "attest": True})
        assert [h["attestation"]["verdict"] for h in attested["hits"]] == [kept]
        verified = await call(client, "mem_verify", {"ids": [d, 999999]})
        assert [v["verdict"] for v in verified["attestations"]] == [kept, "missing"]

        receipt = await call(client, "mem_forget", {"ids": [a], "cascade_dependents": True})
        assert receipt["rowsDeleted"] == 2 and receipt["cryptographicErasure"] is sealed
        assert len(receipt["slotsErased"]) == (2 if sealed else 0)
        assert receipt["fsync"] is sealed and receipt["readbackConfirmed"] is sealed
        assert await call(client, "mem_evict", {"policy": "predicate_match", "predicate": {"p": 3}}) == {"removed": 0}
        assert await call(client, "mem_evict", {"policy": "lru", "keep_fraction": 0.5}) == {"removed": 1}
        assert (await call(client, "mem_summarize", {}))["total"] == 1

    stderr = session(body)
    assert all(line.startswith("zezoruvud-oze: ") for line in stderr.splitlines()), stderr
    assert f"({session.region_mode}, embedder=mock)" in stderr


def test_failures_reach_the_host(session):
    async def body(client):
        await client.list_tools()
        result = await client.call_tool("mem_recall", {"query": "x", "k": 0})
        assert result.is_error and result.structured_content is None
        assert [(i.type, i.text) for i in result.content] == [("text", "k must be between 1 and 100")]
        result = await client.call_tool("mem_link", {"src": 1, "dst": 2, "kind": "causes"})
        assert result.is_error and result.content[0].text.startswith("atom 1 is not live in region 'default'")
        result = await client.call_tool("mem_evict", {"policy": "purge_region", "confirm_region": "default"})
        assert result.is_error and result.content[0].text == (
            "purge_region is disabled; restart with --allow-protected-memory-erasure")
        result = await client.call_tool("mem_remember", {"text": "x", "kind": "goal"})
        assert result.is_error and result.content[0].text == "kind 'goal' is reserved for the agent's own records"
        with pytest.raises(Exception, match="no atom with id 5"):
            await client.read_resource("memory://atom/5")
        with pytest.raises(Exception, match="invalid atom id in uri: memory://atom/4x"):
            await client.read_resource("memory://atom/4x")

    session(body)
