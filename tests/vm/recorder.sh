#!/bin/sh
# recorder.sh BUILD ARMHF_BUILD, in a scenario's input folder: a recorder of layout 9 (yaffs2 root) with older images of its own and both
# boot environment copies valid, and a signed, encrypted package of kernel,
# program and u-boot: one carrying the armhf tool for the VM, one carrying
# the host's for the sandbox (same images, same key).
set -eu
build=$1
armhf=$2
pkgtool=$build/tools/pkgtool
random() { python3 -c "import random,sys; random.seed($2); sys.stdout.buffer.write(random.randbytes($1))"; }
mkdir -p board/program board/dev img
random 300000 41 >img/kernel
random $((100 * (2048 + 64))) 42 >img/program
random 200000 43 >img/uboot
random 280000 51 >board/dev/mtd4
random $((90 * 2048)) 52 >board/dev/mtd5
random 190000 53 >board/dev/mtd1
python3 - <<'PY'
import struct, zlib
env = bytearray(0x80000)
vars = b"bootcmd=nand read 0x0\0bootdelay=1\0"
env[4:4 + len(vars)] = vars
struct.pack_into('<I', env, 0, zlib.crc32(env[4:4 + 0x1fffc]))
for part in ('mtd2', 'mtd7'):
    open('board/dev/' + part, 'wb').write(env)
# The program's pages as a yaffs2 root takes them: without spare bytes.
prog = open('img/program', 'rb').read()
open('img/program-data', 'wb').write(b''.join(prog[p:p + 2048] for p in range(0, len(prog), 2112)))
PY
printf 'PUB:A1203\nNEW:A1203\nINN:TQKDV300R003B03\nBUILD:2024-03-18 10:22:33\n' >board/program/.version
"$pkgtool" keygen --bits 2048 --out img/key >/dev/null
cp img/key.pub board/.pub_key
for side in kernel devsim; do
    tool=$build/update
    [ "$side" = kernel ] && tool=$armhf/update
    mkdir -p "pkg-$side"
    "$pkgtool" build -o "pkg-$side/Program.bin" --inner TQKDV300R003B04 --pub A1204 --field4 vm \
        --compat 'QKD-K400-T8-B$QKD-K400-T16-B' --kernel img/kernel --program img/program \
        --uboot img/uboot --tool "$tool" --encrypt --key img/key >/dev/null
done
