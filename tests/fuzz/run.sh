#!/usr/bin/env bash
# Builds the libFuzzer targets with AddressSanitizer and UndefinedBehavior-
# Sanitizer (clang-14, into build-fuzz) and runs each for the given number of
# seconds, starting from its corpus in tests/fuzz/corpus/<name>. New inputs go
# to a scratch directory, so the corpus in the repository stays as it is.
# Exits non-zero on the first crash, leak or sanitizer report.
#
# Usage: tests/fuzz/run.sh [seconds per fuzzer, default 60]
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${root}/build-fuzz"

cmake -S "${root}" -B "${build}" -G Ninja \
  -DTICKLOOM_BUILD_FUZZ=ON -DTICKLOOM_BUILD_MODULE=OFF -DTICKLOOM_BUILD_TESTS=OFF \
  -DCMAKE_CXX_COMPILER=clang++-14 -DTICKLOOM_SANITIZE=address,undefined -DTICKLOOM_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

targets=()
for source in "${root}"/tests/fuzz/*_fuzz.cpp; do
  targets+=("$(basename "${source}" .cpp)")
done
cmake --build "${build}" -j2 --target "${targets[@]}"

scratch="$(mktemp -d)"
trap 'rm -rf "${scratch}"' EXIT

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

for target in "${targets[@]}"; do
  corpus="${root}/tests/fuzz/corpus/${target%_fuzz}"
  mkdir -p "${scratch}/${target}"
  echo "== ${target}: ${seconds}s"
  "${build}/${target}" -max_total_time="${seconds}" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="${scratch}/" "${scratch}/${target}" "${corpus}" \
    || { echo "${target} failed; reproducer(s):"; ls "${scratch}"/crash-* "${scratch}"/leak-* \
           "${scratch}"/timeout-* 2>/dev/null; cp "${scratch}"/crash-* "${scratch}"/leak-* \
           "${scratch}"/timeout-* "${build}/" 2>/dev/null; exit 1; }
done
