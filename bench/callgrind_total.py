"""The instructions one function runs, inclusive, when a Python snippet runs
under callgrind with a given module on PYTHONPATH: for the benches that
compare builds by instructions, which do not vary from run to run as times
do on a shared machine."""

import os
import shutil
import subprocess
import sys
import tempfile


def require_valgrind():
    if shutil.which("valgrind") is None:
        sys.exit("valgrind is not installed (apt-get install valgrind)")


def inclusive_instructions(build, function, code, *args):
    """Instructions of every call of `function` (a callgrind name pattern,
    e.g. "*load_catalog*") while `python -c code args...` runs with `build`
    on PYTHONPATH."""
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "callgrind.out")
        env = dict(os.environ, PYTHONPATH=build)
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", f"--toggle-collect={function}",
                        sys.executable, "-c", code, *args], env=env, check=True, capture_output=True)
        with open(out) as f:
            for line in f:
                if line.startswith(("summary:", "totals:")):
                    return int(line.split()[1])
    raise RuntimeError("callgrind wrote no total")
