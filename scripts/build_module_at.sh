#!/usr/bin/env bash
# Builds the Python module of another commit, for benchmarks that compare
# builds: the commit's tree is unpacked into DIR (no worktree is registered)
# and built in DIR/build with only the module and its in-tree package, so
# the module to put on PYTHONPATH is DIR/build/py. It uses this checkout's
# .venv (the Python the module is built for) and the shared ccache.
#
#   scripts/build_module_at.sh COMMIT DIR [JOBS]
set -euo pipefail

if [[ $# -lt 2 ]]; then
  echo "usage: $0 COMMIT DIR [JOBS]" >&2
  exit 2
fi
commit=$1
dir=$2
jobs=${3:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
python=$root/.venv/bin/python

if [[ ! -x $python ]]; then
  echo "no $python: run 'make bootstrap' in $root first" >&2
  exit 1
fi
rev=$(git -C "$root" rev-parse --verify "$commit^{commit}")
mkdir -p "$dir"
if [[ ! -f $dir/CMakeLists.txt ]]; then
  git -C "$root" archive "$rev" | tar -x -C "$dir"
fi
cmake -S "$dir" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$python" \
  -DQUORVEL_DEV_PACKAGE=ON -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_UNITY_BUILD=OFF
# dev_package copies the Python sources next to the module it does not build.
cmake --build "$dir/build" -j "$jobs" --target _core dev_package
echo "module of $rev: PYTHONPATH=$dir/build/py"
