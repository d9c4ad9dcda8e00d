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
# (NAME=VALUE a line, without those U-Boot sets itself at every boot, which
# follow as "set-by-boot NAME" lines), or "invalid" when U-Boot falls back
# to its default environment; exit 0 or 1. A judgement is kept by the
# copy's digest.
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
    local install="$SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends"
    # A fresh machine may have no package lists yet.
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $install $wanted ||
      { $SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq &&
        DEBIAN_FRONTEND=noninteractive $install $wanted; }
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
  # The first size is built whole; the others start from a copy of its
  # tree, so that only what uses the environment's size is built again.
  local first=""
  for size in $SIZES; do
    if [ ! -f "$DIR/$size/u-boot.bin" ]; then
      rm -rf "$DIR/$size"
      if [ -n "$first" ]; then
        cp -a "$DIR/$first" "$DIR/$size"
        rm -f "$DIR/$size/own"
      else
        make -s -C "$DIR/src" O="$DIR/$size" CROSS_COMPILE=arm-linux-gnueabihf- qemu_arm_defconfig >/dev/null
      fi
      sed -i "s/^CONFIG_ENV_SIZE=.*/CONFIG_ENV_SIZE=$size/; s/^CONFIG_USE_PREBOOT=y/# CONFIG_USE_PREBOOT is not set/;
        s/^CONFIG_AUTOBOOT=y/# CONFIG_AUTOBOOT is not set/" "$DIR/$size/.config"
      make -s -C "$DIR/src" O="$DIR/$size" CROSS_COMPILE=arm-linux-gnueabihf- olddefconfig u-boot.bin \
        -j "${JOBS:-$(nproc)}" >"$DIR/$size.log" 2>&1 || { tail -n 30 "$DIR/$size.log" >&2; exit 1; }
    fi
    first=${first:-$size}
  done
}

# The console of one boot with IMAGE as the environment flash: printenv at
# the first prompt, poweroff at the next (autoboot is off, so the prompt
# waits for them); a fixed wait would cost seconds a judgement.
boot() {
  python3 - "$DIR/$1/u-boot.bin" "$2" <<'EOF'
import os, select, subprocess, sys, time
bios, image = sys.argv[1], sys.argv[2]
qemu = subprocess.Popen(
    ['qemu-system-arm', '-M', 'virt', '-nographic', '-nic', 'none', '-monitor', 'none',
     '-serial', 'stdio', '-bios', bios,
     '-drive', 'if=pflash,unit=1,format=raw,file=' + image + ',readonly=on'],
    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
out = b''
commands = [b'printenv\r', b'poweroff\r']
sent = 0
end = time.monotonic() + 120
while time.monotonic() < end:
    ready, _, _ = select.select([qemu.stdout], [], [], 1)
    if not ready:
        continue
    chunk = os.read(qemu.stdout.fileno(), 65536)
    if not chunk:
        break
    out += chunk
    if sent < len(commands) and out.count(b'\n=> ') > sent:
        qemu.stdin.write(commands[sent])
        qemu.stdin.flush()
        sent += 1
if qemu.poll() is None:
    qemu.kill()
qemu.wait()
sys.stdout.write(out.decode('latin-1').replace('\r', ''))
EOF
}

# A judgement is kept by the copy's digest: a power-cut sweep meets the same
# few copies again and again.
judge() {
  local size=$1 copy=$2 sum kept
  [ -f "$DIR/$size/u-boot.bin" ] || { echo "uboot-judge: no judge for $size (run build)" >&2; exit 2; }
  sum=$(head -c "$((size))" "$copy" | sha256sum)
  kept=$DIR/$size/judged/${sum%% *}
  if [ ! -f "$kept" ]; then
    mkdir -p "$DIR/$size/judged"
    judge_once "$size" "$copy" >"$kept.$$"
    mv "$kept.$$" "$kept"
  fi
  cat "$kept"
  [ "$(head -n 1 "$kept")" = valid ]
}

judge_once() {
  local size=$1 copy=$2 out
  TMP=$(mktemp -d)
  trap 'rm -rf "$TMP"' EXIT
  # pflash of the virt machine: 64 MiB, the copy at its start (the rest is
  # never read as the environment).
  head -c "$((size))" "$copy" >"$TMP/env.img"
  truncate -s 64M "$TMP/env.img"
  chmod a-w "$TMP/env.img"
  out=$(boot "$size" "$TMP/env.img")
  if ! grep -q '^Loading Environment from Flash\.\.\. OK' <<<"$out"; then
    echo invalid
    return
  fi
  echo valid
  # What U-Boot shows for an empty copy is its own (made once per judge).
  if [ ! -f "$DIR/$size/own" ]; then
    python3 -c 'import struct, sys, zlib
size = int(sys.argv[1], 0)
body = b"\xff" * (size - 4)
sys.stdout.buffer.write(struct.pack("<I", zlib.crc32(body)) + body)' "$size" >"$TMP/empty.img"
    truncate -s 64M "$TMP/empty.img"
    boot "$size" "$TMP/empty.img" | printenv_lines >"$TMP/own"
    mv "$TMP/own" "$DIR/$size/own"
  fi
  # Those it sets itself it shows whatever the copy holds: named apart.
  printenv_lines <<<"$out" | awk -F= 'NR == FNR { own[$1]; next } !($1 in own)' "$DIR/$size/own" -
  cut -d= -f1 "$DIR/$size/own" | sed 's/^/set-by-boot /'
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
