#!/usr/bin/env python3
"""Connects that create different files, one thread against several at once.
Each create derives its key with Argon2 (the default profile); the derivation
holds no process-wide lock, so N threads each creating its own file take about
as long as one does while the machine has N idle cores.

    PYTHONPATH=build/dev/py .venv/bin/python bench/connect_parallel.py [--threads 8] [--profile desktop]"""
import argparse
import os
import tempfile
import threading
import time

from rerevuziz import _core


def create(path, options):
    _core.connect(path, key="k", create=True, options=options).close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--profile", default="desktop")
    args = ap.parse_args()
    options = _core.DatabaseOptions(argon2_profile=args.profile)
    with tempfile.TemporaryDirectory() as tmp:
        start = time.perf_counter()
        create(os.path.join(tmp, "alone.qdb"), options)
        alone = time.perf_counter() - start
        threads = [threading.Thread(target=create, args=(os.path.join(tmp, f"t{i}.qdb"), options))
                   for i in range(args.threads)]
        start = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        together = time.perf_counter() - start
    print(f"one create: {alone:.3f} s; {args.threads} creates on {args.threads} threads: {together:.3f} s "
          f"({together / alone:.2f} x one)")


if __name__ == "__main__":
    main()
