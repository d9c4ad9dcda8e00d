# A complete two-stage update from the USB stick: kernel, program and u-boot
# written, the boot environment copies rewritten, the update record, the
# reset. The operator confirms the boot loader's write.
. "$IN/lib.sh"
readback mtd1 mtd2 mtd4 mtd5:0x100000 mtd7
keepfile /var/runtime/log/update_record.log
expect mtd4 0 img/kernel
expect mtd5 0 img/program-data
expect mtd1 0 img/uboot
cp "$IN/pkg-$ENV/Program.bin" /mnt/usb/Program.bin
until_reset sh -c 'echo y | update -local /mnt/usb all u-boot'
finish
