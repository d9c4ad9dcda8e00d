# A complete two-stage update on a UBI root board: the program written whole
# (nandwrite -p, its pages with no spare bytes of their own), u-boot through
# nandwrite_mboot, the kernel, the boot environment copies rewritten, the
# reset.
. "$IN/lib.sh"
readback mtd1 mtd2 mtd4 mtd5:0x100000 mtd7
keepfile /var/runtime/log/update_record.log
expect mtd4 0 img/kernel
expect mtd5 0 img/program
expect mtd1 0 img/uboot
cp "$IN/pkg-$ENV/Program.bin" /mnt/usb/Program.bin
until_reset sh -c 'echo y | update -local /mnt/usb all u-boot'
finish
