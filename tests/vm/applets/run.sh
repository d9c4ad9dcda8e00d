# The applets on NAND: cis (mtd0) has a bad block at 0xa0000.
. "$IN/lib.sh"
step update flashcp a.img /dev/mtd0
# flash_eraseall skips the bad block and erases the rest.
step update flash_eraseall /dev/mtd0
step update flashcp -o 0x20000 b.img /dev/mtd0
# Over the bad block the erase fails there; the block before it is erased.
step update flashcp -o 0x80000 c.img /dev/mtd0
# A partial copy (file range, flash offset) and a whole image with a last
# page of its own.
step update flashcp -g 0x800 -l 0x20000 -o 0x200000 kernel.img /dev/mtd4
step update flashcp kernel.img /dev/mtd4
readback mtd0 mtd4
expect mtd0 0x20000 b.img
expect mtd4 0 kernel.img
expect mtd4 0x200000 kernel-part.img
finish
