"""Quorvel: an embedded, encrypted database for Python programs and AI agents."""

from rerevuziz._core import *  # noqa: F401,F403
from rerevuziz._core import __version__  # noqa: F401
