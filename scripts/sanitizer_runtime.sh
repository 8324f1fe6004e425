#!/usr/bin/env bash
# Prints what an uninstrumented program (Python) must preload to load a
# library of the sanitizer build folder $1: the compiler's AddressSanitizer
# runtime, which must come first, and its C++ runtime, which the sanitizer's
# interceptors (of exceptions among others) look up when they start.
set -euo pipefail
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$1/CMakeCache.txt")
if "$cxx" --version | grep -qi clang; then
  asan=$("$cxx" -print-file-name="libclang_rt.asan-$(uname -m).so")
else
  asan=$("$cxx" -print-file-name=libasan.so)
fi
cxxrt=$("$cxx" -print-file-name=libstdc++.so)
for lib in "$asan" "$cxxrt"; do
  [[ -f "$lib" ]] || { echo "no $lib for $cxx" >&2; exit 1; }
done
echo "$(realpath "$asan"):$(realpath "$cxxrt")"
