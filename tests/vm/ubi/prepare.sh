#!/bin/sh
# The recorder on a UBI root (the kernel's command line names it); the
# program partition holds its older image as on the yaffs2 board.
set -eu
sh ./recorder.sh "$@"
mkdir -p board/proc
echo 'console=ttyS0,115200 mem=256M ubi.mtd=5 root=ubi0:rootfs rootfstype=ubifs rw' >board/proc/cmdline
