#!/usr/bin/env python3
"""Checks that includes in src/ run only downward.

The layers and what each links come from src/CMakeLists.txt (the
`quorvel_layer(name DIRS ... [EXCLUDE ...] DEPS ...)` lines). A file may
include a header of its own layer or of a layer its layer links, directly or
through others. Inside one layer the folders named in DIRS are rooms, lowest
first: a room may include its own headers and those of the rooms before it,
never those after it (storage is page, then buffer, then txn). src/python
builds the module on top of everything and may include any layer.

The layer order drawn in docs/architecture.md (the block after the "Layer
order" heading, highest layer first) must agree: every layer a layer links is
drawn below it, and every layer is drawn.

In the folders named in ACYCLIC, the files include each other without a
circle: a header and the source of the same name are one unit, a unit depends
on every unit whose header one of its files includes, and no unit may depend
on itself through others.

Usage: scripts/check_includes.py [repository root]. Exit status 1 when a check
fails, with one line per offending include.
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
LAYER_CALL = re.compile(r"^\s*quorvel_layer\s*\((.*?)\)\s*$", re.M | re.S)
TOP = "python"  # src/python: the module, above every layer
ACYCLIC = ("python",)  # folders of src/ whose files include each other without a circle


def parse_layers(cmake_text):
    """name -> {"dirs": [...], "exclude": [...], "deps": [...]} in file order."""
    layers = {}
    text = re.sub(r"#[^\n]*", "", cmake_text)
    for m in LAYER_CALL.finditer(text):
        words = m.group(1).split()
        name, section = words[0], None
        spec = {"dirs": [], "exclude": [], "deps": []}
        for w in words[1:]:
            if w in ("DIRS", "EXCLUDE", "DEPS"):
                section = w.lower() if w != "DIRS" else "dirs"
                continue
            if section is not None:
                spec[section].append(w)
        spec["deps"] = [d[len("quorvel_"):] for d in spec["deps"] if d.startswith("quorvel_")]
        layers[name] = spec
    return layers


def reachable(layers, name):
    seen, todo = set(), list(layers[name]["deps"])
    while todo:
        d = todo.pop()
        if d in seen or d not in layers:
            continue
        seen.add(d)
        todo.extend(layers[d]["deps"])
    return seen


def place_of(layers, rel):
    """(layer, room index) of a path relative to src/, or None."""
    best = None
    for name, spec in layers.items():
        for i, d in enumerate(spec["dirs"]):
            if not (rel == d or rel.startswith(d + "/")):
                continue
            if any(rel.startswith(x + "/") for x in spec["exclude"]):
                continue
            if best is None or len(d) > best[2]:
                best = (name, i, len(d))
    if best is None:
        if rel.startswith(TOP + "/"):
            return (TOP, 0)
        return None
    return best[:2]


def include_circles(src, folder):
    """Circles among the units (header + source of one name) of src/folder, each
    as the list of its unit names, smallest first."""
    path = os.path.join(src, folder)
    units = sorted({os.path.splitext(f)[0] for f in os.listdir(path) if f.endswith((".h", ".cc"))})
    needs = {u: set() for u in units}
    for fn in os.listdir(path):
        if not fn.endswith((".h", ".cc")):
            continue
        with open(os.path.join(path, fn), encoding="utf-8", errors="replace") as f:
            for target in INCLUDE.findall(f.read()):
                if os.path.dirname(target) == folder and target.endswith(".h"):
                    unit = os.path.splitext(os.path.basename(target))[0]
                    if unit in needs and unit != os.path.splitext(fn)[0]:
                        needs[os.path.splitext(fn)[0]].add(unit)
    # Strongly connected components (Tarjan), iteratively.
    index, low, stack, on_stack, circles = {}, {}, [], set(), []
    for root in units:
        if root in index:
            continue
        work = [(root, iter(sorted(needs[root])))]
        index[root] = low[root] = len(index)
        stack.append(root)
        on_stack.add(root)
        while work:
            unit, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = len(index)
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(needs[child]))))
                elif child in on_stack:
                    low[unit] = min(low[unit], index[child])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[unit])
            if low[unit] == index[unit]:
                members = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    members.append(member)
                    if member == unit:
                        break
                if len(members) > 1:
                    circles.append(sorted(members))
    return circles


def drawn_order(doc_text):
    """Layer names of the architecture picture, highest first."""
    m = re.search(r"^#+\s*Layer order[^\n]*\n(.*?)^```[^\n]*\n(.*?)^```", doc_text, re.M | re.S)
    if not m:
        return None
    return [line.split()[0] for line in m.group(2).splitlines() if line.strip()]


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    src = os.path.join(root, "src")
    with open(os.path.join(src, "CMakeLists.txt")) as f:
        layers = parse_layers(f.read())
    problems = []

    with open(os.path.join(root, "docs", "architecture.md")) as f:
        drawn = drawn_order(f.read())
    if drawn is None:
        problems.append('docs/architecture.md: no "Layer order" picture')
    else:
        rank = {name: len(drawn) - i for i, name in enumerate(drawn)}
        for name, spec in layers.items():
            if name not in rank:
                problems.append(f"docs/architecture.md: layer {name} is not drawn")
                continue
            for d in spec["deps"]:
                if d in rank and rank[d] >= rank[name]:
                    problems.append(f"docs/architecture.md: {name} links {d}, which is drawn above it")
        for name in drawn:
            if name not in layers and name != TOP:
                problems.append(f"docs/architecture.md: {name} is drawn but is no layer in src/CMakeLists.txt")

    below = {name: reachable(layers, name) for name in layers}
    checked = 0
    for dirpath, _, files in os.walk(src):
        for fn in sorted(files):
            if not fn.endswith((".h", ".cc")):
                continue
            path = os.path.join(dirpath, fn)
            rel = os.path.relpath(path, src)
            here = place_of(layers, rel)
            if here is None:
                problems.append(f"src/{rel}: in no layer of src/CMakeLists.txt")
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for m in INCLUDE.finditer(text):
                target = m.group(1)
                if not os.path.isfile(os.path.join(src, target)):
                    local = os.path.normpath(os.path.join(os.path.dirname(rel), target))
                    if not os.path.isfile(os.path.join(src, local)):
                        continue  # not an engine header
                    target = local
                there = place_of(layers, target)
                checked += 1
                if there is None or here[0] == TOP:
                    continue
                line = text.count("\n", 0, m.start()) + 1
                if there[0] == here[0]:
                    if there[1] > here[1]:
                        dirs = layers[here[0]]["dirs"]
                        problems.append(f"src/{rel}:{line}: includes {target}: room {dirs[there[1]]} sits above "
                                        f"{dirs[here[1]]} in layer {here[0]}")
                elif there[0] == TOP or there[0] not in below[here[0]]:
                    problems.append(f"src/{rel}:{line}: includes {target}: layer {here[0]} does not link {there[0]}")
    for folder in ACYCLIC:
        for circle in include_circles(src, folder):
            problems.append(f"src/{folder}: include circle among {', '.join(circle)}")
    for p in problems:
        print(p)
    print(f"check_includes: {checked} includes checked, {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
