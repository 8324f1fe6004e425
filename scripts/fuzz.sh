#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a
# bounded time. Usage: scripts/fuzz.sh [seconds-per-target]  (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-${FUZZ_SECONDS:-60}}"
out=build/fuzz
mkdir -p "$out"

# libstdc++ 12's <expected> needs a newer clang than the packaged libFuzzer
# toolchain; the fuzz build force-includes a small stand-in.
flags=(-std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -include tests/fuzz/expected_compat.h -Isrc)

# name | sources
targets=(
  "json_fuzz|tests/fuzz/json_fuzz.cc src/sql/json/*.cc src/sql/values/*.cc src/core/*.cc"
  "sql_parser_fuzz|tests/fuzz/sql_parser_fuzz.cc src/sql/parser/*.cc src/sql/values/*.cc src/core/*.cc"
)
libs=(-lfmt -licuuc -lpthread)

status=0
for t in "${targets[@]}"; do
  name="${t%%|*}"
  srcs="${t#*|}"
  [ -f "tests/fuzz/$name.cc" ] || { echo "fuzz: $name has no source yet, skipped"; continue; }
  echo "fuzz: building $name"
  # shellcheck disable=SC2086
  clang++ "${flags[@]}" $srcs "${libs[@]}" -o "$out/$name"
  mkdir -p "$out/$name.corpus"
  echo "fuzz: running $name for ${secs}s"
  if ! "$out/$name" -max_total_time="$secs" -max_len=8192 -timeout=10 -rss_limit_mb=4096 \
       -print_final_stats=1 "$out/$name.corpus" > "$out/$name.log" 2>&1; then
    echo "fuzz: $name FAILED"; tail -40 "$out/$name.log"; status=1
  else
    grep -E 'stat::number_of_executed_units' "$out/$name.log" || true
  fi
done
exit $status
