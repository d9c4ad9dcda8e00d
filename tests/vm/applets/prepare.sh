#!/bin/sh
# Images of whole pages, random so that no page is blank.
set -eu
head -c $((2 * 0x20000)) /dev/urandom >a.img
head -c $((3 * 0x20000)) /dev/urandom >b.img
head -c $((4 * 0x20000)) /dev/urandom >c.img
head -c $((0x100000 + 0x800)) /dev/urandom >kernel.img
dd if=kernel.img of=kernel-part.img bs=2048 skip=1 count=64 2>/dev/null
