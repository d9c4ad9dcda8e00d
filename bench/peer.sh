#!/bin/sh
# bench/peer.sh [BUILD_DIR] [ROUNDS]: our complete update of the 64 MiB
# package against Debian's SWUpdate, mtd-utils and cp on one board of one
# sandbox, alternating for ROUNDS rounds (default 5), each write checked
# afterwards (bench/README.md). Installs swupdate and mtd-utils where
# missing. A benchmark: not part of the test command.
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
rounds=${2:-5}

missing=""
for p in swupdate mtd-utils cpio openssl python3; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  # swupdate's package would start its service: a policy that refuses every
  # start holds during the install (as in scripts/install-deps.sh).
  POLICY=/usr/sbin/policy-rc.d
  own_policy=""
  if [ ! -e "$POLICY" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$POLICY" >/dev/null
    $SUDO chmod 755 "$POLICY"
    own_policy=1
  fi
  trap '[ -z "$own_policy" ] || $SUDO rm -f "$POLICY"' EXIT
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
    --no-install-recommends $missing
fi
cmake --build "$build" --target bench_peer >/dev/null

work="$build/benchdata/peer"
rm -rf "$work"
mkdir -p "$work"
cd "$work"
# The program image of bench_update's 64 MiB package: pages of 2048 data and
# 64 spare bytes; SWUpdate and mtd-utils write its data alone.
pages=$(( (64 * 1048576 - 2 * 1048576) / 2112 ))
head -c $((pages * 2112)) /dev/urandom > program.img
python3 -c '
import sys
src, dst = open("program.img", "rb"), open("program.data", "wb")
while page := src.read(2112):
    dst.write(page[:2048])
'
# The run's own signing key and certificate, made here and used once.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/O=bench/CN=peer" \
  -keyout peer.key.pem -out peer.cert.pem 2>/dev/null
digest=$(sha256sum program.data | cut -d' ' -f1)
cat > sw-description <<SW
software =
{
	version = "1.0.0";
	hardware-compatibility: [ "1.0" ];
	images: (
		{
			filename = "program.data";
			device = "/dev/mtd5";
			type = "flash";
			sha256 = "$digest";
		}
	);
}
SW
openssl cms -sign -in sw-description -out sw-description.sig -signer peer.cert.pem \
  -inkey peer.key.pem -outform DER -nosmimecap -binary
printf '%s\n' sw-description sw-description.sig program.data | cpio -o -H crc --quiet > peer.swu
rm -f peer.key.pem

"$repo/sim/devsim" run --simdir "$build/sim" --tool "$build/update" --timeout 3000 -- \
  "/host$build/bench/bench_peer" "$rounds" "/host$work"
