#!/usr/bin/env bash
# Times the phases of .ci/run one by one: wall-clock, and the CPU seconds
# (user + system, children included) that show the cost whatever else the
# machine runs. Usage: scripts/ci_phases.sh REPORT [PHASE...]
# Phases, in .ci/run's order: bootstrap configure build test-cpp test-python
# asan-configure asan-build asan-test fuzz (default: all). On a fresh clone,
# limited to two cores and without a compiler cache:
#   CCACHE_DISABLE=1 taskset -c 0,1 bash scripts/ci_phases.sh /tmp/ci-phases.txt
# (nproc, and so the job count of every make target, follows the CPU affinity.)
set -uo pipefail
cd "$(dirname "$0")/.."
report="$1"
shift
phases=("$@")
[ ${#phases[@]} -eq 0 ] && phases=(bootstrap configure build test-cpp test-python asan-configure asan-build asan-test fuzz)
root="$PWD"
logs="$root/build/ci-phases"
mkdir -p "$logs"
export CI=true
status=0
run_phase() {
  case "$1" in
    bootstrap) make bootstrap ;;
    configure) make "$root/build/dev/build.ninja" ;;
    build) make build ;;
    test-cpp) make test-cpp ;;
    test-python) make test-python ;;
    asan-configure) make "$root/build/asan/build.ninja" ;;
    asan-build) make bootstrap && cmake --build build/asan -j "$(nproc)" ;;
    asan-test) make test-asan ;;
    fuzz) env FUZZ_SECONDS=30 make fuzz ;;
    *) echo "unknown phase $1" >&2; return 2 ;;
  esac
}
printf '%-15s %8s %8s  %s\n' phase wall_s cpu_s "rc (nproc=$(nproc))" >> "$report"
for p in "${phases[@]}"; do
  t0=$(date +%s.%N)
  # `times` runs in this shell (a pipe or $(...) would ask a fresh subshell,
  # which has no finished children); its second line is the children's
  # user and system time as XmY.Zs.
  times > "$logs/times.before"
  if run_phase "$p" > "$logs/$p.log" 2>&1; then rc=0; else rc=$?; status=1; fi
  times > "$logs/times.after"
  t1=$(date +%s.%N)
  cpu=$(python3 -c '
import re, sys
def secs(path):
    line = open(path).read().splitlines()[1]
    return sum(float(m) * 60 + float(s) for m, s in re.findall(r"(\d+)m([\d.]+)s", line))
print(f"{secs(sys.argv[2]) - secs(sys.argv[1]):.0f}")' "$logs/times.before" "$logs/times.after")
  printf '%-15s %8.0f %8s  %d\n' "$p" "$(echo "$t1 - $t0" | bc)" "$cpu" "$rc" >> "$report"
done
exit $status
