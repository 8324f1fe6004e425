"""Console-script entries: thin wrappers over the module's program functions."""

import sys

from rerevuziz._core import cli_main, mcp_main


def cli() -> int:
    return cli_main(sys.argv)


def mcp() -> int:
    return mcp_main(sys.argv[1:])
