#!/bin/bash
# A real boot loader as the judge of a boot environment copy: Debian's
# U-Boot source (qemu_arm), rebuilt for each environment size the layouts
# use with autoboot and preboot off (a copy's own bootcmd or preboot would
# otherwise run), booted under qemu-system-arm with the copy as its
# environment flash (read-only).
#
#   scripts/uboot-judge.sh build                 builds both judges
#   scripts/uboot-judge.sh judge SIZE COPY       SIZE 0x20000 or 0x80000
#
# judge prints "valid" and the copy's variables as U-Boot loaded them
# (NAME=VALUE a line, without those U-Boot sets itself at every boot), or
# "invalid" when U-Boot falls back to its default environment; exit 0 or 1.
# The judges go to build-vm/uboot/SIZE/u-boot.bin. Installs what is missing.
set -eu
cd "$(dirname "$0")/.."
DIR=$PWD/build-vm/uboot
SIZES="0x20000 0x80000"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo

build() {
  local wanted="" p size
  for p in bison flex dpkg-dev qemu-system-arm gcc-arm-linux-gnueabihf python3; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || wanted="$wanted $p"
  done
  if [ -n "$wanted" ]; then
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
      --no-install-recommends $wanted
  fi
  mkdir -p "$DIR"
  if [ ! -d "$DIR/src" ]; then
    # The source package through lists of our own, so that the machine's
    # apt configuration stays as it is.
    local apt=$DIR/apt
    mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$DIR/dl"
    echo 'deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main' \
      >"$apt/sources.list"
    local o=(-o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/nonexistent
      -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache")
    apt-get "${o[@]}" update -qq
    (cd "$DIR/dl" && apt-get "${o[@]}" source --download-only -qq u-boot 2>&1 |
      grep -v '^W: Download is performed unsandboxed' >&2 || true)
    # apt checked the files against the signed lists; the uploader's own key
    # is not on the machine, which dpkg-source only warns about.
    dpkg-source -q -x "$DIR"/dl/u-boot_*.dsc "$DIR/src.new" >/dev/null 2>&1
    mv "$DIR/src.new" "$DIR/src"
  fi
  for size in $SIZES; do
    [ -f "$DIR/$size/u-boot.bin" ] && continue
    make -s -C "$DIR/src" O="$DIR/$size" CROSS_COMPILE=arm-linux-gnueabihf- qemu_arm_defconfig >/dev/null
    sed -i "s/^CONFIG_ENV_SIZE=.*/CONFIG_ENV_SIZE=$size/; s/^CONFIG_USE_PREBOOT=y/# CONFIG_USE_PREBOOT is not set/;
      s/^CONFIG_AUTOBOOT=y/# CONFIG_AUTOBOOT is not set/" "$DIR/$size/.config"
    make -s -C "$DIR/src" O="$DIR/$size" CROSS_COMPILE=arm-linux-gnueabihf- olddefconfig all \
      -j "${JOBS:-$(nproc)}" >"$DIR/$size.log" 2>&1 || { tail -n 30 "$DIR/$size.log" >&2; exit 1; }
  done
}

# The console of one boot with IMAGE as the environment flash: printenv,
# then poweroff (the prompt waits for them: autoboot is off).
boot() {
  local size=$1 image=$2
  (sleep 3; printf 'printenv\r'; sleep 2; printf 'poweroff\r') |
    timeout -k 5 120 qemu-system-arm -M virt -nographic -nic none -monitor none -serial stdio \
      -bios "$DIR/$size/u-boot.bin" -drive if=pflash,unit=1,format=raw,file="$image",readonly=on \
      2>&1 | tr -d '\r'
}

judge() {
  local size=$1 copy=$2 out
  [ -f "$DIR/$size/u-boot.bin" ] || { echo "uboot-judge: no judge for $size (run build)" >&2; exit 2; }
  TMP=$(mktemp -d)
  trap 'rm -rf "$TMP"' EXIT
  # pflash of the virt machine: 64 MiB, the copy at its start.
  python3 - "$copy" "$size" "$TMP/env.img" "$TMP/empty.img" <<'EOF'
import sys
copy, size, image, empty = sys.argv[1], int(sys.argv[2], 0), sys.argv[3], sys.argv[4]
flash = 64 << 20
data = open(copy, 'rb').read()[:size]
open(image, 'wb').write(data + b'\xff' * (flash - len(data)))
# An empty copy with its CRC: what U-Boot shows for it is its own.
import struct, zlib
body = b'\xff' * (size - 4)
open(empty, 'wb').write(struct.pack('<I', zlib.crc32(body)) + body + b'\xff' * (flash - size))
EOF
  out=$(boot "$size" "$TMP/env.img")
  if ! grep -q '^Loading Environment from Flash\.\.\. OK' <<<"$out"; then
    echo invalid
    return 1
  fi
  echo valid
  # What U-Boot shows for an empty copy is its own (made once per judge).
  if [ ! -f "$DIR/$size/own" ]; then
    boot "$size" "$TMP/empty.img" | printenv_lines >"$TMP/own"
    mv "$TMP/own" "$DIR/$size/own"
  fi
  printenv_lines <<<"$out" | grep -v -x -F -f "$DIR/$size/own" || true
}

# The NAME=VALUE lines printenv showed.
printenv_lines() {
  sed -n '/=> printenv/,/^Environment size/p' | grep '=' | grep -v '^=> '
}

case "${1:-}" in
  build) build ;;
  judge) [ $# -eq 3 ] || { echo "usage: $0 judge SIZE COPY" >&2; exit 2; }; judge "$2" "$3" ;;
  *) echo "usage: $0 build | judge SIZE COPY" >&2; exit 2 ;;
esac
