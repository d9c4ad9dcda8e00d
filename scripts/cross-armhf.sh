#!/bin/sh
# Optional: builds the tool, pkgtool and the host tests for the recorder's
# 32-bit ARM (Debian's cross compiler and armhf libraries) into build-armhf/
# and runs the host tests under qemu-arm. With --device it also runs the
# device tests: the armhf tool and tests under qemu-arm inside the sandbox.
# With --writers it runs, besides the host tests, the device tests that reach
# each writer and a complete update (the test command's share, which fits its
# time on two cores). With --build-only it builds everything and runs
# nothing; with --tool-only it builds the tool alone (the VM's need).
# Installs what is missing; needs root (or sudo) for that.
set -eu
cd "$(dirname "$0")/.."

DEVICE=0
TOOL_ONLY=0
BUILD_ONLY=0
for arg in "$@"; do
  case "$arg" in
    --device) DEVICE=1 ;;
    --writers) DEVICE=writers ;;
    --build-only) BUILD_ONLY=1 ;;
    --tool-only) TOOL_ONLY=1 ;;
    *) echo "usage: $0 [--device | --writers | --build-only | --tool-only]" >&2; exit 2 ;;
  esac
done

# The device tests of --writers: NAND and UBI (writer), NOR (writer_nor,
# flashcp, flash_eraseall), eMMC (writer_emmc), the boot environment
# (env_rewrite), and complete two-stage updates of every image type
# (app_e2e_install).
WRITER_TESTS='^(writer|writer_nor|writer_emmc|flashcp|flash_eraseall|env_rewrite|app_e2e_install)$'

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
APT="$SUDO apt-get -o DPkg::Lock::Timeout=900 -y -qq --no-install-recommends"

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

# The libraries the tool, its tests and the sandbox's interposer link with.
# GoogleTest is header and static library only, so it is built from the same
# version as the host's.
ARMHF_DEV="libcurl4-openssl-dev libssl-dev libmbedtls-dev libmxml-dev libyaml-dev zlib1g-dev libgtest-dev \
libgmock-dev libfuse3-dev libstdc++6"
HOST_PKGS="g++-arm-linux-gnueabihf qemu-user-static"

# A Multi-Arch: same library must have the same version on both architectures.
# Where the archive still has the installed amd64 version for armhf, that one
# is taken, so that nothing of the host changes; otherwise apt moves the amd64
# package up to the armhf one.
pins_for() {
  $APT -s install "$@" 2>/dev/null | sed -n 's/^Inst \([^ ]*\):armhf .*/\1/p' | while read -r p; do
    v=$(dpkg-query -W -f='${Version}' "$p:amd64" 2>/dev/null) || continue
    apt-cache madison "$p:armhf" | awk -F'|' -v v="$v" '{gsub(/ /, "", $2)} $2 == v {found=1} END {exit !found}' \
      && echo "$p:armhf=$v"
  done
}

install_cross() {
  ./scripts/install-deps.sh
  dpkg --print-foreign-architectures | grep -qx armhf || {
    $SUDO dpkg --add-architecture armhf
    $SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
  }
  wanted=""
  for p in $HOST_PKGS; do installed "$p" || wanted="$wanted $p"; done
  for p in $ARMHF_DEV; do installed "$p:armhf" || wanted="$wanted $p:armhf"; done
  [ -z "$wanted" ] && return 0
  apt-cache policy "libc6:armhf" | grep -q 'Candidate: [0-9]' \
    || $SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
  # qemu-user-static without its recommends: binfmt-support would register
  # the emulators in the host's global binfmt_misc, which nothing here needs.
  pins=$(pins_for $wanted)
  # shellcheck disable=SC2086
  $APT install $wanted $pins
}

install_cross

# Benchmarks under emulation say nothing about the board: not built.
BUILD=build-armhf
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake \
  -DCMAKE_BUILD_TYPE=Release -DUPDATE_WERROR=ON -DUPDATE_BENCH=OFF >/dev/null
if [ "$TOOL_ONLY" = 1 ]; then
  cmake --build "$BUILD" -j "$JOBS" --target update
  exit 0
fi
cmake --build "$BUILD" -j "$JOBS"
file -b "$BUILD/update"
[ "$BUILD_ONLY" = 1 ] && exit 0
case "$DEVICE" in
  1) ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" -L 'host|device' ;;
  writers)
    # One run of the host tests' names and the writers', so that the slow
    # device tests start beside the host tests.
    host=$(ctest --test-dir "$BUILD" -N -L host | sed -n 's/^ *Test *#[0-9]*: //p' | paste -sd'|')
    ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" \
      -R "^(${host})\$|${WRITER_TESTS}" ;;
  *) ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" -L host ;;
esac
