"""Console-script entries: thin wrappers over the module's program functions."""

import sys

from rerevuziz._core import cli_main, mcp_main

MCP_USAGE = """\
usage: zezoruvud-oze --db PATH --embedder mock [--region NAME] [--region-mode encrypted|plaintext]
                     [--tool-rate-limit N] [--allow-protected-memory-erasure]

Serves one memory region of an encrypted database to an MCP host over standard
input and output, until the host closes standard input.

  --db PATH                 the database file; created when nothing is there
  --embedder mock           the embedder; this build has only the mock embedder
                            (keyword-only recall)
  --region NAME             the region served (default: default)
  --region-mode MODE        encrypted (default: atoms sealed under per-atom keys)
                            or plaintext; a new region is created so, and an
                            existing region must already be of this kind
  --tool-rate-limit N       tool calls per minute (default: 120)
  --allow-protected-memory-erasure
                            allow mem_forget's "force" and mem_evict's
                            "purge_region" (off by default)

The passphrase comes from the environment variable QUORVEL_KEY.
The README's "MCP server" section and docs/guide.md say more.
"""


def cli() -> int:
    return cli_main(sys.argv)


def mcp() -> int:
    # The module's command line has no help option; the console script answers
    # the usual request for one here.
    if sys.argv[1:] in (["--help"], ["-h"]):
        sys.stdout.write(MCP_USAGE)
        return 0
    return mcp_main(sys.argv[1:])
