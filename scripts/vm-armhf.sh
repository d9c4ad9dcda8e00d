#!/bin/bash
# Runs the armhf tool on a real Linux kernel: each scenario of tests/vm boots
# its own ARM virtual machine (qemu-system-arm -M virt, software emulation,
# Debian 12's armmp kernel, nandsim as the recorder's NAND, an initramfs of
# Debian's busybox-static and mtd-utils), runs the scenario's run.sh there
# and again in the sandbox (sim/devsim) on the same board, and compares the
# two: flash data and spare bytes of every partition, and the console; with
# --judge a real U-Boot (scripts/uboot-judge.sh) judges the boot environment
# copies.
#
#   scripts/vm-armhf.sh [--build DIR] [--armhf DIR] [--jobs N] [--timeout S]
#                       [--judge] [SCENARIO...]
#
# --build: the host build whose devsim and tool run the sandbox side
# (default build); --armhf: the armhf build whose tool runs in the VM
# (default build-armhf; its `update` is built by scripts/cross-armhf.sh
# --tool-only when missing). The VM's parts are fetched once into build-vm/
# (Debian packages only, through apt-get download) and each run's results go
# to build-vm/out/SCENARIO. A VM has no network; its only writable share is
# its own output folder. Each prints PASS or FAIL; the last line is the
# count, as "vm: N passed, N failed". Installs what is missing (root or sudo).
set -eu
cd "$(dirname "$0")/.."
REPO=$PWD

BUILD=build
ARMHF=build-armhf
VM_JOBS=$(nproc)
# Software emulation on a loaded 2-core machine is many times slower than
# the few seconds a scenario takes on an idle one.
TIMEOUT=300
JUDGE=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) BUILD=$2; shift 2 ;;
    --armhf) ARMHF=$2; shift 2 ;;
    --jobs) VM_JOBS=$2; shift 2 ;;
    --timeout) TIMEOUT=$2; shift 2 ;;
    --judge) JUDGE=1; shift ;;
    -*) echo "usage: $0 [--build DIR] [--armhf DIR] [--jobs N] [--timeout S] [--judge] [SCENARIO...]" >&2
        exit 2 ;;
    *) break ;;
  esac
done
BUILD=$(cd "$BUILD" && pwd)
SCENARIOS=("$@")
if [ ${#SCENARIOS[@]} -eq 0 ]; then
  for d in tests/vm/*/run.sh; do
    SCENARIOS+=("$(basename "$(dirname "$d")")")
  done
fi

VM=$REPO/build-vm
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
APT="$SUDO apt-get -o DPkg::Lock::Timeout=900 -y -qq --no-install-recommends"

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

install_host() {
  local wanted="" p
  for p in qemu-system-arm kmod cpio binutils-arm-linux-gnueabihf python3; do
    installed "$p" || wanted="$wanted $p"
  done
  if [ -n "$wanted" ]; then
    # shellcheck disable=SC2086
    $APT install $wanted
  fi
  if [ ! -x "$ARMHF/update" ]; then
    ./scripts/cross-armhf.sh --tool-only
  fi
  ARMHF=$(cd "$ARMHF" && pwd)
}

# download DIR PACKAGE: into DIR, once; a version the lists name but the
# archive has replaced since is fetched again after an update of the lists.
download() {
  local dir=$1 p=$2 name=${2%:armhf}
  ls "$dir/${name}_"*.deb >/dev/null 2>&1 && return 0
  if ! (cd "$dir" && apt-get download -qq "$p" 2>/dev/null); then
    $SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
    (cd "$dir" && apt-get download -qq "$p" 2>&1 | grep -v '^W: Download is performed unsandboxed' >&2 || true)
  fi
  ls "$dir/${name}_"*.deb >/dev/null 2>&1 || { echo "vm: could not fetch $p" >&2; exit 1; }
}

# The kernel, busybox and mtd-utils as Debian ships them for armhf, not
# installed: only extracted into the VM's tree.
GUEST_PKGS="busybox-static mtd-utils"
fetch_guest() {
  local kernel deps p
  kernel=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^:]*\).*/\1/p' | head -n 1)
  if [ -z "$kernel" ]; then
    $SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
    kernel=$(apt-cache depends linux-image-armmp:armhf |
      sed -n 's/^ *Depends: \(linux-image-[0-9][^:]*\).*/\1/p' | head -n 1)
  fi
  deps=$(apt-cache depends mtd-utils:armhf | sed -n 's/^ *Depends: \([^:<>]*\):armhf.*/\1/p' |
    grep -v '^libc6$' || true)
  mkdir -p "$VM/debs"
  for p in "$kernel" $GUEST_PKGS $deps; do
    download "$VM/debs" "$p:armhf"
  done
  KERNEL_PKG=$kernel
  KVER=${kernel#linux-image-}
  # The headers and the kernel's build programs (the host's architecture)
  # for the board module; the headers package is not installed, as it would
  # pull in the armhf compiler.
  mkdir -p "$VM/kdebs"
  for p in "linux-headers-$KVER:armhf" "linux-headers-${KVER%-*}-common" \
    "linux-kbuild-$(echo "$KVER" | cut -d. -f1,2)"; do
    download "$VM/kdebs" "$p"
  done
  if [ ! -f "$VM/kh/.$KVER" ]; then
    rm -rf "$VM/kh"
    mkdir -p "$VM/kh"
    for p in "$VM"/kdebs/*.deb; do dpkg-deb -x "$p" "$VM/kh"; done
    # The headers' Makefile names the common tree by its installed path.
    sed -i "s|include /usr/src/|include $VM/kh/usr/src/|" "$VM/kh/usr/src/linux-headers-$KVER/Makefile"
    touch "$VM/kh/.$KVER"
  fi
  if [ ! -f "$VM/x/.$KVER" ]; then
    rm -rf "$VM/x"
    mkdir -p "$VM/x"
    for p in "$VM"/debs/*.deb; do dpkg-deb -x "$p" "$VM/x"; done
    touch "$VM/x/.$KVER"
  fi
}

# Every shared library FILE needs, found among the extracted packages' and
# the host's armhf libraries (the cross build's own), copied into ROOT/lib.
copy_libs() {
  local root=$1 file=$2 lib dir found
  for lib in $(arm-linux-gnueabihf-readelf -d "$file" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
    [ -e "$root/lib/arm-linux-gnueabihf/$lib" ] && continue
    found=""
    for dir in "$VM/x/lib/arm-linux-gnueabihf" "$VM/x/usr/lib/arm-linux-gnueabihf" \
      /usr/lib/arm-linux-gnueabihf /lib/arm-linux-gnueabihf; do
      if [ -e "$dir/$lib" ]; then found="$dir/$lib"; break; fi
    done
    [ -n "$found" ] || { echo "vm: no armhf library $lib for $file" >&2; exit 1; }
    cp -L "$found" "$root/lib/arm-linux-gnueabihf/$lib"
    copy_libs "$root" "$root/lib/arm-linux-gnueabihf/$lib"
  done
}

# The modules that a recorder's flash and the VM's shares need, and theirs.
GUEST_MODULES="nandsim ubi ubifs mtdblock zstd deflate virtio_mmio 9pnet_virtio 9p loop ext4 crc32c_generic"
copy_module() {
  local root=$1 name=$2 path dep
  path=$(cd "$VM/x" && find "lib/modules/$KVER" -name "$name.ko" -o -name "${name//_/-}.ko" | head -n 1)
  [ -n "$path" ] || { echo "vm: no module $name in $KERNEL_PKG" >&2; exit 1; }
  [ -e "$root/$path" ] && return 0
  mkdir -p "$root/$(dirname "$path")"
  cp "$VM/x/$path" "$root/$path"
  for dep in $(modinfo -F depends "$VM/x/$path" | tr ',' ' '); do
    copy_module "$root" "$dep"
  done
}

# The recorder's board drivers (tests/vm/module) for this kernel, and its
# services, built for armhf.
build_board() {
  rm -rf "$VM/module"
  cp -r tests/vm/module "$VM/module"
  make -s -C "$VM/kh/usr/src/linux-headers-$KVER" M="$VM/module" ARCH=arm \
    CROSS_COMPILE=arm-linux-gnueabihf- DEB_BUILD_ARCH=amd64 DEB_HOST_ARCH=armhf \
    DEB_HOST_GNU_TYPE=arm-linux-gnueabihf modules >"$VM/module.log" 2>&1 ||
    { cat "$VM/module.log" >&2; exit 1; }
  arm-linux-gnueabihf-gcc -static -O2 -Wall -Werror -o "$VM/service" tests/vm/service.c
}

# The initramfs: busybox as /bin, the board's tools from mtd-utils under
# /usr/lib/mtd-utils (off the command path: the recorder's own nandwrite and
# ubiupdatevol take other options), the tool as /usr/bin/update, the init.
MTD_TOOLS="nanddump nandwrite flash_erase ubiformat ubiattach ubidetach ubimkvol ubiupdatevol ubinfo mtdinfo"
make_initramfs() {
  local root=$VM/root t m
  rm -rf "$root"
  mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,usr/lib/mtd-utils,lib/arm-linux-gnueabihf,proc,sys,dev,tmp,in,out,etc}
  cp "$VM/x/bin/busybox" "$root/bin/busybox"
  # The board's mt (its agent's control) must win over the toolbox's tape
  # applet, which its shell would run first: the applet is renamed, as in
  # the sandbox's copy.
  python3 -c 'import sys; p = sys.argv[1]; d = open(p, "rb").read()
open(p, "wb").write(d.replace(b"\0mount\0mt\0mv\0", b"\0mount\0mu\0mv\0", 1))' "$root/bin/busybox"
  for t in $MTD_TOOLS; do
    cp "$VM/x/usr/sbin/$t" "$root/usr/lib/mtd-utils/$t"
    copy_libs "$root" "$root/usr/lib/mtd-utils/$t"
  done
  cp "$ARMHF/update" "$root/usr/bin/update"
  copy_libs "$root" "$root/usr/bin/update"
  cp -L /usr/lib/arm-linux-gnueabihf/ld-linux-armhf.so.3 "$root/lib/ld-linux-armhf.so.3"
  for m in $GUEST_MODULES; do copy_module "$root" "$m"; done
  cp "$VM/x/lib/modules/$KVER/modules.order" "$VM/x/lib/modules/$KVER/modules.builtin" "$VM/x/lib/modules/$KVER/modules.builtin.modinfo" \
    "$root/lib/modules/$KVER/" 2>/dev/null || true
  mkdir -p "$root/lib/modules/$KVER/extra"
  cp "$VM/module/vmboard.ko" "$root/lib/modules/$KVER/extra/"
  depmod -b "$root" "$KVER"
  for t in nandwrite nandwrite_mboot ubiupdatevol; do cp tests/vm/programs/$t "$root/usr/sbin/"; done
  for t in mt pg_ctl flash_tool loadtools; do cp tests/vm/programs/$t "$root/usr/bin/"; done
  for t in daemon core postgres; do cp "$VM/service" "$root/usr/bin/$t"; done
  # The recorder's /lib: the C library also under its versioned name.
  cp -L /usr/lib/arm-linux-gnueabihf/libcrypt.so.1 "$root/lib/libcrypt.so.1"
  cp -L /usr/lib/arm-linux-gnueabihf/libc.so.6 \
    "$root/lib/libc-$(dpkg-query -W -f='${source:Upstream-Version}' libc6:armhf).so"
  printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root/etc/passwd"
  printf 'root:x:0:\n' >"$root/etc/group"
  cp tests/vm/init "$root/init"
  chmod 755 "$root/init"
  (cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$VM/initrd.cpio"
  cp "$VM/x/boot/vmlinuz-$KVER" "$VM/vmlinuz"
}

# nandsim's partitions (in erase blocks) and bad blocks (absolute block
# numbers) from the board's mtd.conf; the chip is layout 9's 128 MiB one.
nandsim_args() {
  python3 - "$1" <<'EOF'
import sys
parts, bad, start = [], [], 0
for line in open(sys.argv[1]):
    line = line.split('#')[0].split()
    if not line:
        continue
    f = dict(w.split('=', 1) for w in line[1:] if '=' in w)
    eb = int(f['erasesize'], 16)
    size = int(f['size'], 16)
    parts.append(size // eb)
    for b in f.get('bad', '').split(','):
        if b:
            bad.append(start + int(b, 16) // eb)
    start += size // eb
print('first_id_byte=0xec second_id_byte=0xa1 third_id_byte=0x00 fourth_id_byte=0x15'
      ' parts=' + ','.join(map(str, parts)) + (' badblocks=' + ','.join(map(str, bad)) if bad else ''))
EOF
}

# One scenario in its own VM: the inputs (run.sh, the board, the scenario's
# files) shared read-only, OUT writable; the console is the serial line.
run_vm() {
  local name=$1 in=$2 out=$3
  local cmdline=sim/boards/default/proc/cmdline
  nandsim_args "$in/board/sim/mtd.conf" >"$in/nandsim.args"
  [ -f "$in/board/proc/cmdline" ] && cmdline=$in/board/proc/cmdline
  timeout -k 10 "$TIMEOUT" qemu-system-arm -M virt,highmem=off -cpu cortex-a15 -smp 1 -m 384 \
    -nographic -monitor none -serial stdio -nic none -no-reboot \
    -kernel "$VM/vmlinuz" -initrd "$VM/initrd.cpio" -append "$(tr -d '\n' <"$cmdline") console=ttyAMA0 quiet panic=-1" \
    -fsdev local,id=in,path="$in",security_model=none,readonly=on \
    -device virtio-9p-device,fsdev=in,mount_tag=in \
    -fsdev local,id=out,path="$out",security_model=none \
    -device virtio-9p-device,fsdev=out,mount_tag=out \
    </dev/null >"$out/serial.log" 2>&1
}

# The same run.sh in the sandbox, on the same board and inputs.
run_devsim() {
  local in=$1 keep=$2
  rm -rf "$keep"
  timeout -k 10 "$TIMEOUT" "$REPO/sim/devsim" run --simdir "$BUILD/sim" --tool "$BUILD/update" \
    --board "$in/board" --keep "$keep" -- /bin/sh -c "IN='/host$in' OUT=/tmp/out ENV=devsim; mkdir -p /tmp/out; . '/host$in/run.sh'" \
    >"$keep.log" 2>&1 || true
}

one_scenario() {
  local name=$1 dir=$VM/out/$1 start rc=0
  start=$(date +%s)
  rm -rf "$dir"
  mkdir -p "$dir/in" "$dir/kernel"
  cp -r tests/vm/"$name"/. "$dir/in/"
  [ -d "$dir/in/board" ] || cp -r tests/vm/board "$dir/in/board"
  cp tests/vm/lib.sh tests/vm/recorder.sh "$dir/in/"
  cp -r sim/boards/default "$dir/in/default"
  if [ -x "$dir/in/prepare.sh" ]; then
    (cd "$dir/in" && ./prepare.sh "$BUILD" "$ARMHF") >"$dir/prepare.log" 2>&1 || rc=$?
  fi
  if [ "$rc" -eq 0 ]; then
    run_vm "$name" "$dir/in" "$dir/kernel" || rc=$?
    if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
      echo "the VM outlived ${TIMEOUT} s" >"$dir/failure"
    fi
    run_devsim "$dir/in" "$dir/devsim"
    if [ ! -s "$dir/failure" ]; then
      python3 tests/vm/compare.py "$dir/in" "$dir/kernel" "$dir/devsim" >"$dir/failure" 2>&1 && rm -f "$dir/failure"
    fi
  else
    echo "prepare.sh failed (see $dir/prepare.log)" >"$dir/failure"
  fi
  # One write, so that the reports of scenarios ending together never mix.
  if [ -e "$dir/failure" ]; then
    printf 'FAIL %s (%s s)\n%s\n' "$name" "$(($(date +%s) - start))" \
      "$(sed 's/^/    /' "$dir/failure" | head -n 40)"
  else
    # The sandbox's kept flash is the board's whole chip: kept only for a
    # failure to look at.
    rm -rf "$dir/devsim"
    printf 'PASS %s (%s s)\n' "$name" "$(($(date +%s) - start))"
  fi
}

install_host
fetch_guest
build_board
make_initramfs
# With --judge, a real U-Boot judges the boot environment copies the
# scenarios leave on the kernel's flash (tests/vm/compare.py). Building it
# takes about 2.5 minutes on two cores, more than the test command can
# spend here, so it is asked for.
if [ "$JUDGE" = 1 ]; then
  ./scripts/uboot-judge.sh build
  export UBOOT_JUDGE=$REPO/scripts/uboot-judge.sh
fi
mkdir -p "$VM/out"
running=0
for s in "${SCENARIOS[@]}"; do
  [ -f "tests/vm/$s/run.sh" ] || { echo "vm: no scenario $s" >&2; exit 2; }
  if [ "$running" -ge "$VM_JOBS" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  one_scenario "$s" &
  running=$((running + 1))
done
wait
passed=0
failed=0
for s in "${SCENARIOS[@]}"; do
  if [ -e "$VM/out/$s/failure" ]; then failed=$((failed + 1)); else passed=$((passed + 1)); fi
done
echo "vm: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
