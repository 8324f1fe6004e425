#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a
# bounded time. Usage: scripts/fuzz.sh [seconds-per-target]  (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-${FUZZ_SECONDS:-60}}"
out=build/fuzz
mkdir -p "$out/obj"
run_id="run$$"
trap 'rm -f "$out"/obj/*.o.run*' EXIT

# libstdc++ 12's <expected> needs a newer clang than the packaged libFuzzer
# toolchain; the fuzz build force-includes a small stand-in.
flags=(-std=c++2b -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
       -include tests/fuzz/expected_compat.h -Isrc)
link_flags=(-fsanitize=fuzzer,address,undefined)
libs=(-lfmt -licuuc -lre2 -lgmp -ldate-tz -lpthread)
cxx=(clang++)
command -v ccache >/dev/null && cxx=(ccache clang++)

# name | source folders besides core
targets=(
  "json_fuzz|sql/json sql/values"
  "sql_parser_fuzz|sql/parser sql/values"
  "statement_convert_fuzz|sql/parser sql/values"
  "jsonpath_fuzz|jsonpath sql/json sql/parser sql/values"
)

objects_of() {  # folders -> object paths, compiled in parallel
  local srcs=()
  for d in core "$@"; do srcs+=(src/$d/*.cc); done
  # Targets share folders: an object is compiled once per run (a fresh
  # machine's compiler cache is empty, so repeats would cost full compiles).
  printf '%s\n' "${srcs[@]}" | xargs -P "$(nproc)" -I{} bash -c '
    o="'"$out"'/obj/$(echo {} | tr / _).o"
    [ -f "$o.'"$run_id"'" ] && exit 0
    '"${cxx[*]} ${flags[*]}"' -c {} -o "$o" && touch "$o.'"$run_id"'"'
  for s in "${srcs[@]}"; do echo "$out/obj/$(echo "$s" | tr / _).o"; done
}

built=()
for t in "${targets[@]}"; do
  name="${t%%|*}"
  dirs="${t#*|}"
  [ -f "tests/fuzz/$name.cc" ] || { echo "fuzz: $name has no source yet, skipped"; continue; }
  echo "fuzz: building $name"
  # shellcheck disable=SC2086
  mapfile -t objs < <(objects_of $dirs)
  "${cxx[@]}" "${flags[@]}" -c "tests/fuzz/$name.cc" -o "$out/obj/$name.o"
  clang++ "${link_flags[@]}" "$out/obj/$name.o" "${objs[@]}" "${libs[@]}" -o "$out/$name"
  mkdir -p "$out/$name.corpus"
  built+=("$name")
done

# Each fuzzer runs on one thread: as many run at once as there are cores, so
# the phase takes about secs * targets / cores and every target still gets
# its full time.
status=0
declare -A running=()
finish_one() {
  local pid
  wait -n -p pid "${!running[@]}" && rc=0 || rc=$?
  local name="${running[$pid]}"
  unset "running[$pid]"
  if [ "$rc" -ne 0 ]; then
    echo "fuzz: $name FAILED"; tail -40 "$out/$name.log"; status=1
  else
    echo "fuzz: $name: $(grep -E 'stat::number_of_executed_units' "$out/$name.log" || true)"
  fi
}
for name in "${built[@]}"; do
  while [ "${#running[@]}" -ge "$(nproc)" ]; do finish_one; done
  echo "fuzz: running $name for ${secs}s"
  "$out/$name" -max_total_time="$secs" -max_len=8192 -timeout=10 -rss_limit_mb=4096 \
    -print_final_stats=1 "$out/$name.corpus" > "$out/$name.log" 2>&1 &
  running[$!]="$name"
done
while [ "${#running[@]}" -gt 0 ]; do finish_one; done
exit $status
