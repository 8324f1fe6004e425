#!/usr/bin/env bash
# Prints the AddressSanitizer runtime of the compiler a build folder was
# configured with, for LD_PRELOAD: an uninstrumented program (Python) that
# loads an instrumented library must load the runtime first.
set -euo pipefail
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$1/CMakeCache.txt")
if "$cxx" --version | grep -qi clang; then
  lib=$("$cxx" -print-file-name="libclang_rt.asan-$(uname -m).so")
else
  lib=$("$cxx" -print-file-name=libasan.so)
fi
[[ -f "$lib" ]] || { echo "no AddressSanitizer runtime found for $cxx" >&2; exit 1; }
realpath "$lib"
