#!/usr/bin/env python3
"""Moves source files with `git mv` and rewrites the includes that name them.

Usage:
  scripts/move_sources.py PLAN...                 move, then rewrite includes
  scripts/move_sources.py --rewrite-only PLAN...  rewrite includes only

A plan (scripts/moves/*.txt) holds one move per line, "old-path new-path",
both relative to the repository root; '#' starts a comment. Includes are
rooted at src/ for engine files and at tests/cpp/ for test helpers, as the
build's include paths are; an include that named a moved file, or that
reached a test helper relative to a test file that moved, is rewritten to the
new rooted path. Files under src/, tests/, bench/ and demo/ are rewritten.

--rewrite-only is for after a merge: the moves are already in the tree, and
files that came from elsewhere still name the old paths. Every include that
no longer resolves and names an old path of a plan gets its new path.
"""

import os
import re
import subprocess
import sys

INCLUDE = re.compile(r'^(\s*#\s*include\s*")([^"]+)(")', re.M)
SCANNED = ("src", "tests", "bench", "demo")
ROOTS = ("src", os.path.join("tests", "cpp"))


def read_plan(paths):
    moves = {}
    for p in paths:
        with open(p) as f:
            for raw in f:
                line = raw.split("#", 1)[0].strip()
                if not line:
                    continue
                old, new = line.split()
                moves[os.path.normpath(old)] = os.path.normpath(new)
    return moves


def rooted(path):
    """The include text that names a repository path, or None."""
    for r in ROOTS:
        if path.startswith(r + os.sep):
            return os.path.relpath(path, r)
    return None


def resolve(include, from_dir, exists):
    """Repository path an include reaches from a file in `from_dir`, or None."""
    for base in (from_dir,) + ROOTS:
        p = os.path.normpath(os.path.join(base, include))
        if exists(p):
            return p
    return None


def source_files():
    for top in SCANNED:
        for dirpath, _, files in os.walk(top):
            for fn in files:
                if fn.endswith((".h", ".cc", ".hpp", ".cpp")):
                    yield os.path.normpath(os.path.join(dirpath, fn))


def resort_blocks(before, after):
    """Keeps runs of quoted includes sorted where they were sorted before."""
    old_lines, new_lines = before.split("\n"), after.split("\n")
    if len(old_lines) != len(new_lines):
        return after
    quoted = re.compile(r'^#include "[^"]+"$')
    i = 0
    while i < len(new_lines):
        if not quoted.match(new_lines[i]):
            i += 1
            continue
        j = i
        while j < len(new_lines) and quoted.match(new_lines[j]):
            j += 1
        if old_lines[i:j] == sorted(old_lines[i:j]):
            new_lines[i:j] = sorted(new_lines[i:j])
        i = j
    return "\n".join(new_lines)


def rewrite(moves, rewrite_only):
    old_of = {new: old for old, new in moves.items()}
    old_paths = set(moves)
    by_old_text = {}
    for old, new in moves.items():
        t_old, t_new = rooted(old), rooted(new)
        if t_old and t_new:
            by_old_text[t_old] = t_new
    changed = 0
    for path in source_files():
        with open(path, encoding="utf-8") as f:
            text = f.read()
        # Where the file stood when its includes were written.
        former_dir = os.path.dirname(old_of.get(path, path))

        def before_move(p):
            # The tree as it was: moved files at their old places.
            if p in old_paths:
                return True
            return os.path.isfile(p) and p not in old_of

        def fix(m):
            inc = m.group(2)
            if rewrite_only:
                if resolve(inc, os.path.dirname(path), os.path.isfile):
                    return m.group(0)
                new = by_old_text.get(os.path.normpath(inc))
                return m.group(1) + new + m.group(3) if new else m.group(0)
            target = resolve(inc, former_dir, before_move)
            if target is None:
                return m.group(0)
            new_target = moves.get(target, target)
            if resolve(inc, os.path.dirname(path), os.path.isfile) == new_target:
                return m.group(0)  # still reaches the same file
            text_new = rooted(new_target)
            return m.group(1) + text_new + m.group(3) if text_new else m.group(0)

        updated = resort_blocks(text, INCLUDE.sub(fix, text))
        if updated != text:
            with open(path, "w", encoding="utf-8") as f:
                f.write(updated)
            changed += 1
    return changed


def main():
    args = sys.argv[1:]
    rewrite_only = "--rewrite-only" in args
    plans = [a for a in args if a != "--rewrite-only"]
    if not plans:
        print(__doc__)
        return 2
    os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    moves = read_plan(plans)
    if not rewrite_only:
        for old, new in moves.items():
            if not os.path.exists(old):
                print(f"move_sources: {old} is missing", file=sys.stderr)
                return 1
            if os.path.exists(new):
                print(f"move_sources: {new} already exists", file=sys.stderr)
                return 1
        for old, new in moves.items():
            os.makedirs(os.path.dirname(new), exist_ok=True)
            subprocess.run(["git", "mv", old, new], check=True)
    n = rewrite(moves, rewrite_only)
    print(f"move_sources: {len(moves)} move(s), includes rewritten in {n} file(s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
