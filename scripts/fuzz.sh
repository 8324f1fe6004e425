#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a
# bounded time. Usage: scripts/fuzz.sh [seconds-per-target]  (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
secs="${1:-${FUZZ_SECONDS:-60}}"
out=build/fuzz
mkdir -p "$out/obj" "$out/unity"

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

# The engine's sources are compiled as the CI build compiles them: a folder's
# sources in batches of 32, one translation unit each (about half the CPU of
# compiling them one by one, the headers being parsed once per batch), and
# the sources that src/CMakeLists.txt keeps out of the batches on their own.
batch=32
mapfile -t alone < <(sed -n 's|.*CURRENT_SOURCE_DIR}/\([^ )]*\.cc\) PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON.*|src/\1|p' \
                       src/CMakeLists.txt)
declare -A folder_objs=()
units=()
batch_folder() {  # folder -> unity sources under $out/unity, their objects in folder_objs
  local d="$1" name i=0 n=0 f objs=() unit="" text=""
  name="$(echo "$d" | tr / _)"
  flush() {
    [ -z "$text" ] && return 0
    unit="$out/unity/${name}_$n.cc"
    # Rewritten only when its list changes, so ccache sees the same file.
    [ -f "$unit" ] && [ "$(cat "$unit")" = "$text" ] || printf '%s\n' "$text" > "$unit"
    units+=("$unit"); objs+=("$out/obj/${name}_$n.o")
    n=$((n + 1)); i=0; text=""
  }
  for f in src/"$d"/*.cc; do
    if printf '%s\n' "${alone[@]}" | grep -qxF "$f"; then
      units+=("$f"); objs+=("$out/obj/$(echo "$f" | tr / _).o"); continue
    fi
    text+="${text:+$'\n'}#include \"$root/$f\""
    i=$((i + 1))
    [ "$i" -eq "$batch" ] && flush
  done
  flush
  folder_objs[$d]="${objs[*]}"
}

built=()
for t in "${targets[@]}"; do
  name="${t%%|*}"
  [ -f "tests/fuzz/$name.cc" ] || { echo "fuzz: $name has no source yet, skipped"; continue; }
  for d in core ${t#*|}; do
    [ -n "${folder_objs[$d]+x}" ] || batch_folder "$d"
  done
  units+=("tests/fuzz/$name.cc")
  built+=("$name")
done

# Every unit once, as many at a time as there are cores, largest first.
echo "fuzz: compiling ${#units[@]} translation units"
object_of() {
  case "$1" in
    "$out"/unity/*) local b="${1##*/}"; echo "$out/obj/${b%.cc}.o" ;;
    *) echo "$out/obj/$(echo "$1" | tr / _).o" ;;
  esac
}
for u in "${units[@]}"; do
  if [[ "$u" == "$out"/unity/* ]]; then
    size=$(sed 's/^#include "\(.*\)"$/\1/' "$u" | xargs cat | wc -l)
  else
    size=$(wc -l < "$u")
  fi
  printf '%s %s %s\n' "$size" "$u" "$(object_of "$u")"
done | sort -rn | cut -d' ' -f2- |
  xargs -P "$(nproc)" -L 1 bash -c "${cxx[*]} ${flags[*]} -c \"\$0\" -o \"\$1\""

for name in "${built[@]}"; do
  for t in "${targets[@]}"; do [ "${t%%|*}" = "$name" ] && dirs="core ${t#*|}"; done
  objs=("$(object_of "tests/fuzz/$name.cc")")
  # shellcheck disable=SC2086
  for d in $dirs; do objs+=(${folder_objs[$d]}); done
  echo "fuzz: linking $name"
  clang++ "${link_flags[@]}" "${objs[@]}" "${libs[@]}" -o "$out/$name"
  mkdir -p "$out/$name.corpus"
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
