#!/usr/bin/env python3
"""Runs the exit and fork matrix of tests/python/test_exit_matrix.py many
times and counts what went wrong: crashes (a signal), sanitizer reports,
acknowledged writes lost, programs that did not exit (QUORVEL_EXIT_MATRIX_TIMEOUT
seconds, 600 by default), forked children that hung, other differences.

    PYTHONPATH=build/dev/py .venv/bin/python scripts/exit_matrix.py --runs 200
    # the sanitizer module: preload its runtime, as `make test-asan` does
    LD_PRELOAD=$(bash scripts/sanitizer_runtime.sh build/asan) PYTHONMALLOC=malloc \\
      ASAN_OPTIONS=detect_leaks=0 PYTHONPATH=build/asan/py .venv/bin/python scripts/exit_matrix.py --runs 50

A run is one program of the matrix; --runs N runs the programs in turn until
N have run (--kinds and --endings narrow them, e.g. --endings sigint for
Ctrl-C during the exit, or --kinds with the callback programs' kinds, such as
tool_raises or vector_float, whose endings are sigint and late).
--each N runs each kind N times instead (its endings in turn) and reports
the crashes of each kind, e.g. the binding's conversions of the program's
objects:

    PYTHONPATH=build/dev/py .venv/bin/python scripts/exit_matrix.py --binding --each 60

JOBS (default 2) programs run at once."""
import argparse
import collections
import concurrent.futures
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
import test_exit_matrix as matrix  # noqa: E402


def classify(problem):
    if problem.startswith("did not exit within"):
        return "programs that hung"
    if "forked children hung" in problem:
        return "forked children hung"
    if problem.startswith("sanitizer report"):
        return "sanitizer reports"
    if problem.startswith("exit status -"):
        return "crashes"
    if "acknowledged" in problem:
        return "acknowledged writes lost"
    return "other"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=len(matrix.CASES))
    ap.add_argument("--kinds", nargs="*", help="only these kinds of program (e.g. fork_connect)")
    ap.add_argument("--endings", nargs="*", help="only these endings (e.g. sigint: Ctrl-C once the exit has begun)")
    ap.add_argument("--binding", action="store_true",
                    help="only the binding's conversions of the program's objects (param_dict, ...)")
    ap.add_argument("--each", type=int, help="run each kind this many times; report each kind's crashes")
    ap.add_argument("--jobs", type=int, default=int(os.environ.get("JOBS", "2")))
    args = ap.parse_args()
    kinds = list(args.kinds or []) + (matrix.BINDING_KINDS if args.binding else [])
    cases = [c for c in matrix.CASES
             if (not kinds or c[0] in kinds) and (not args.endings or c[1] in args.endings)]
    if args.each:
        by_kind = collections.defaultdict(list)
        for case in cases:
            by_kind[case[0]].append(case)
        plan = [of_kind[i % len(of_kind)] for of_kind in by_kind.values() for i in range(args.each)]
    else:
        plan = [cases[i % len(cases)] for i in range(args.runs)]
    counts = collections.Counter()
    crashes_of = collections.Counter()
    failed_runs = 0
    with tempfile.TemporaryDirectory() as tmp, concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = {pool.submit(matrix.problems, kind, ending, os.path.join(tmp, f"run{i}")): (kind, ending)
                   for i, (kind, ending) in enumerate(plan)}
        for future in concurrent.futures.as_completed(futures):
            kind, ending = futures[future]
            found = future.result()
            if found:
                failed_runs += 1
                print(f"--- {kind} / {ending}:", *found, sep="\n", flush=True)
            for what in {classify(problem) for problem in found}:
                counts[what] += 1
                if what == "crashes":
                    crashes_of[kind] += 1
    if args.each:
        print("crashes of each kind:")
        for kind in dict.fromkeys(case[0] for case in plan):
            print(f"  {kind}: {crashes_of[kind]} of {args.each}")
    print(f"{len(plan)} runs, {failed_runs} with problems; runs with each:")
    for what in ("crashes", "sanitizer reports", "acknowledged writes lost", "programs that hung", "forked children hung",
                 "other"):
        print(f"  {what}: {counts[what]}")
    return 1 if failed_runs else 0


if __name__ == "__main__":
    sys.exit(main())
