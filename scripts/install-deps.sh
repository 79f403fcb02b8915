#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: when
# everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  g++ cmake make pkg-config
  # The test command's checked build: clang with the sanitizer and libFuzzer
  # run-time libraries.
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev
  libboost-dev
  libcrypto++-dev
  libgmp-dev
  zlib1g-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libnetfilter-queue-dev iptables nftables iproute2
  # A minimal Debian lacks these: the protocol and service databases, the
  # process tools some tests use, a font for the windows, and the character
  # maps with which a test builds its own comma-decimal locale.
  netbase procps fonts-dejavu-core locales
  # The configuration program's window tests with real input: an X server
  # of their own and clicks and keys through its XTest extension.
  xvfb xdotool
  # The update processor's power-cut test makes the ext4 file system its
  # runs are cut on.
  e2fsprogs
  # The Debian package (scripts/package.sh, cpack -G DEB): the run-time
  # libraries' packages are found by dpkg-shlibdeps, which needs file.
  dpkg-dev file
  # The package's unit tests enable and invoke the unit the way Debian's
  # maintainer scripts do (deb-systemd-helper, systemctl); the file layer's
  # test watches the real disk calls of a durable replacement.
  init-system-helpers systemd strace
  # The life-cycle test boots a container of its own with systemd-nspawn,
  # installs the package there and checks its programs with Debian's
  # hardening-check.
  systemd-container devscripts
  # The package's tests read its manual pages with man, as an administrator
  # does.
  man-db
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "Installing missing packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
