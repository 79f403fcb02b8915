#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the main job: the
# configuration program quorlix-gui against the engine double (a stand-in
# for the mail engine on 127.0.0.1, with a channel key made here).
# Without a display the program runs on Qt's offscreen platform and is
# ended by SIGTERM after RUN_SECONDS (default 5) seconds.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
build="${BUILD_DIR:-$root/build}"
gui="$build/gui3/source/main/quorlix-gui"
double="$build/testing/engine-double/quorlix-engine-double"
if [ ! -x "$gui" ] || [ ! -x "$double" ]; then
  echo "Build finished in $build, but quorlix-gui or the engine double is missing (scripts/test.sh runs the tests)."
  exit 1
fi

work="$(mktemp -d)"
double_pid=""
finish() {
  exec 3>&- 2>/dev/null || true
  [ -n "$double_pid" ] && wait "$double_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT

# 48 random bytes as Base64: the channel key of this run only.
key="$(head -c 48 /dev/urandom | base64 -w0)"
mkfifo "$work/double-in"
"$double" "$key" "quorlix-gui-chan" <"$work/double-in" >"$work/double-out" &
double_pid=$!
exec 3>"$work/double-in"   # the double serves until this closes
port=""
for _ in $(seq 50); do
  port="$(sed -n 's/^port //p' "$work/double-out" 2>/dev/null | head -n1)"
  [ -n "$port" ] && break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "The engine double did not start." >&2
  exit 1
fi
echo "Engine double listening on 127.0.0.1:$port"

# The settings file of this run goes to a folder of its own, not to ~/.quorlix.
export HOME="$work/home"
mkdir -p "$HOME/.quorlix"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM=offscreen
  status=0
  timeout --preserve-status -s TERM "${RUN_SECONDS:-5}" "$gui" -h 127.0.0.1 -p "$port" -k "$key" || status=$?
else
  status=0
  "$gui" -h 127.0.0.1 -p "$port" -k "$key" || status=$?
fi
echo "quorlix-gui ended with status $status"
exit "$status"
