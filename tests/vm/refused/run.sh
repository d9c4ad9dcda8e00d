# A package changed after signing is refused before an image is erased:
# kernel, program and u-boot keep the recorder's own images, no update is
# recorded, and the recorder restarts. (The boot environment copies are
# rewritten for the new version before the package's check; both sides
# must agree on them.)
. "$IN/lib.sh"
readback mtd1 mtd2 mtd4 mtd5:0x100000 mtd7
keepfile /var/runtime/log/update_record.log
expect mtd4 0 board/dev/mtd4
expect mtd5 0 board/dev/mtd5
expect mtd1 0 board/dev/mtd1
cp "$IN/pkg-$ENV/Program.bin" /mnt/usb/Program.bin
until_reset sh -c 'echo y | update -local /mnt/usb all u-boot'
finish
