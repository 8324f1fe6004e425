"""The peer of bench/mcp_bench.py: an MCP stdio server built with the reference SDK's low-level
server, with one tool that updates a row of a table in Python's sqlite3 and commits.

    python bench/mcp_sdk_peer.py SQLITE_PATH
"""

import sqlite3
import sys

import anyio
from mcp import types
from mcp.server.lowlevel import Server
from mcp.server.stdio import stdio_server

UPDATE_TOOL = types.Tool(
    name="update_row",
    description="Set the value of one row of table t and commit.",
    input_schema={"type": "object", "properties": {"id": {"type": "integer"}, "value": {"type": "string"}},
                  "required": ["id", "value"]},
)


def main(path):
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, value TEXT)")
    db.execute("INSERT OR IGNORE INTO t VALUES (1, 'start')")
    db.commit()

    async def list_tools(ctx, params):
        return types.ListToolsResult(tools=[UPDATE_TOOL])

    async def call_tool(ctx, params):
        args = params.arguments or {}
        changed = db.execute("UPDATE t SET value = ? WHERE id = ?", (args["value"], args["id"])).rowcount
        db.commit()
        return types.CallToolResult(content=[types.TextContent(type="text", text=str(changed))])

    server = Server("sqlite-peer", version="1", on_list_tools=list_tools, on_call_tool=call_tool)

    async def serve():
        async with stdio_server() as (read_stream, write_stream):
            await server.run(read_stream, write_stream, server.create_initialization_options())

    anyio.run(serve)


if __name__ == "__main__":
    main(sys.argv[1])
