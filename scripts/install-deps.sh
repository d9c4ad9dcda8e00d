#!/bin/sh
# Installs the Debian packages the build, the tests and the device sandbox need.
# Idempotent: does nothing when everything is present.
set -eu
PKGS="build-essential cmake pkg-config libgtest-dev libgmock-dev googletest \
libbenchmark-dev libcurl4-openssl-dev libssl-dev libmbedtls-dev libmxml-dev libyaml-dev zlib1g-dev \
busybox-static mtd-utils libfuse3-dev fuse3 clang-format iproute2 util-linux procps python3 zip \
tftpd-hpa nginx-light python3-pyftpdlib openssl curl nftables vde-switch vde-wirefilter clang-14 libclang-rt-14-dev llvm-14"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
# The servers (tftpd-hpa, nginx) run only inside device sandboxes, started
# by devsim; their packages must not start host services. A policy that
# refuses every start holds during the install, and goes again only if this
# script put it there.
POLICY=/usr/sbin/policy-rc.d
own_policy=""
if [ ! -e "$POLICY" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$POLICY" >/dev/null
  $SUDO chmod 755 "$POLICY"
  own_policy=1
fi
trap '[ -z "$own_policy" ] || $SUDO rm -f "$POLICY"' EXIT
$SUDO apt-get update -qq
$SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends $missing
