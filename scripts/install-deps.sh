#!/bin/sh
# Installs the Debian packages the build, the tests and the device sandbox need.
# Idempotent: does nothing when everything is present.
set -eu
PKGS="build-essential cmake pkg-config libgtest-dev libgmock-dev googletest \
libbenchmark-dev libcurl4-openssl-dev libmbedtls-dev libmxml-dev zlib1g-dev \
busybox-static libfuse3-dev fuse3 clang-format iproute2 util-linux procps python3 zip"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends $missing
