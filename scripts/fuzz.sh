#!/usr/bin/env bash
# Builds the fuzz targets (libFuzzer, clang, with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each one for SECONDS seconds
# (default 5) on top of its seed corpus in fuzz/corpus/<target>/.
#
#   ./scripts/fuzz.sh                 # every target, 5 seconds each
#   ./scripts/fuzz.sh 300             # every target, 5 minutes each
#   ./scripts/fuzz.sh 60 base64 ber   # some targets
#
# The build goes to ./build-fuzz (or $FUZZ_BUILD_DIR; a build folder
# configured by scripts/test.sh with clang and QUORLIX_FUZZ=ON is reused).
# Inputs the fuzzer finds go to <build>/fuzz-corpus/<target>/, never into
# the repository; a failing input is saved as
# <build>/fuzz-artifacts/<target>-crash-... and the script ends with status 1.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-5}"
shift || true
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs="${JOBS:-$(nproc)}"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in "$root"/fuzz/corpus/*/; do
    targets+=("$(basename "$dir")")
  done
fi

if [ ! -f "$build/CMakeCache.txt" ] || ! grep -q '^QUORLIX_FUZZ:BOOL=ON' "$build/CMakeCache.txt"; then
  "$root/scripts/install-deps.sh"
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUORLIX_FUZZ=ON -DQUORLIX_SANITIZE=ON -DQUORLIX_BENCH=OFF >/dev/null
fi
build_targets=()
for t in "${targets[@]}"; do build_targets+=("quorlix-fuzz-$t"); done
cmake --build "$build" -j "$jobs" --target "${build_targets[@]}"

mkdir -p "$build/fuzz-artifacts"
failed=()
for t in "${targets[@]}"; do
  work="$build/fuzz-corpus/$t"
  mkdir -p "$work"
  log="$build/fuzz-artifacts/$t.log"
  # stdin from /dev/null: an include of a language file may name any file.
  if "$build/fuzz/quorlix-fuzz-$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 \
       -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$t-" \
       "$work" "$root/fuzz/corpus/$t" </dev/null >"$log" 2>&1; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)"
    echo "fuzz $t: ok, ${runs:-?} inputs in ${seconds}s"
  else
    echo "fuzz $t: FAILED, the end of its log ($log):"
    tail -n 40 "$log"
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "Fuzz targets that failed: ${failed[*]}"
  exit 1
fi
