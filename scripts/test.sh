#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
#
# The one build is the checked build: clang with AddressSanitizer and
# UndefinedBehaviorSanitizer, and the fuzz targets, in ./build-check (or
# $BUILD_DIR). After the suite every fuzz target runs FUZZ_SECONDS seconds
# (default 3; 0 skips them) on top of its seed corpus. Two full builds (this
# one and a plain g++ one) would not fit the CI's time on two cores, so the
# plain build is left to scripts/run.sh and scripts/build.sh.
#
# SANITIZE=0 ./scripts/test.sh builds the plain way (g++, no sanitizers, into
# ./build, the folder scripts/run.sh uses) and runs the suite there, without
# fuzzing. Further arguments go to cmake.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
jobs="${JOBS:-$(nproc)}"

if [ "${SANITIZE:-1}" = "0" ]; then
  "$root/scripts/build.sh" "$@"
  cd "${BUILD_DIR:-$root/build}"
  exec ctest --output-on-failure -j "$jobs" --timeout 300
fi

build="${BUILD_DIR:-$root/build-check}"
# The benchmarks are built too (never run here: scripts/bench.sh runs them),
# so that a change that breaks one is seen at once.
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORLIX_SANITIZE=ON -DQUORLIX_FUZZ=ON -DQUORLIX_BENCH=ON "$@" >/dev/null
cmake --build "$build" -j "$jobs"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
# One test more than cores: several tests spend seconds waiting for a program
# or a time-out, and another can use the core meanwhile.
(cd "$build" && ctest --output-on-failure -j "$((jobs + 1))" --timeout 300)

seconds="${FUZZ_SECONDS:-3}"
if [ "$seconds" != "0" ]; then
  FUZZ_BUILD_DIR="$build" JOBS="$jobs" "$root/scripts/fuzz.sh" "$seconds"
fi
