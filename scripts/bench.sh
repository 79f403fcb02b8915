#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every benchmark
# (quorlix-bench-*), each case side by side with its anchor. Pass names to
# run only some of them: ./scripts/bench.sh crypto channel
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" -DQUORLIX_BENCH=ON
build="${BUILD_DIR:-$root/build}"
status=0
for exe in $(find "$build/bench" -type f -name 'quorlix-bench-*' -perm -u+x | sort); do
  name="${exe##*/quorlix-bench-}"
  if [ $# -gt 0 ]; then
    case " $* " in *" $name "*) ;; *) continue ;; esac
  fi
  "$exe" || status=$?
done
exit "$status"
