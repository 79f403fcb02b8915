#!/usr/bin/env bash
# Builds the Debian package of the product: a release build without tests in
# ./build-deb, installed under /opt/quorlix (a folder a package may own; set
# QUORLIX_INSTALL_DIR to choose another), and `cpack -G DEB` there.
#   ./scripts/package.sh            -> build-deb/quorlix-desktop_<version>_<arch>.deb
# Environment: QUORLIX_INSTALL_DIR (default /opt/quorlix), QUORLIX_VERSION
# (default: the build's, 100), JOBS (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

settings=(-DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DQUORLIX_BENCH=OFF
          -DCMAKE_INSTALL_PREFIX=/usr
          -DQUORLIX_INSTALL_DIR="${QUORLIX_INSTALL_DIR:-/opt/quorlix}")
if [ -n "${QUORLIX_VERSION:-}" ]; then
  settings+=(-DQUORLIX_VERSION="$QUORLIX_VERSION")
fi
if command -v ccache >/dev/null; then
  settings+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build-deb "${settings[@]}"
cmake --build build-deb -j"${JOBS:-2}"
(cd build-deb && cpack -G DEB)
ls -1 build-deb/*.deb
