#!/bin/sh
# The main job: builds the tool and the package builder, makes a signed and
# encrypted firmware package on the host, and shows a simulated recorder
# (the device sandbox) reading its versions and writing a kernel image with
# the tool's own flash applets.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)"

demo="$(pwd)/build/demo"
pkgtool=build/tools/pkgtool
rm -rf "$demo"
mkdir -p "$demo/board"
head -c 262144 /dev/urandom >"$demo/u-boot.bin"
head -c 1048576 /dev/urandom >"$demo/uImage"
head -c 4194304 /dev/urandom >"$demo/program.img"

echo "== package builder (host)"
"$pkgtool" keygen --bits 2048 --out "$demo/key"
"$pkgtool" build -o "$demo/Program.bin" --inner PQKDV500R002B01 --pub V5.0.2.1 \
    --field4 demo --compat 'QKD-K400-T8-B$QKD-K400-T16-B' --uboot "$demo/u-boot.bin" \
    --kernel "$demo/uImage" --program "$demo/program.img" --tool build/update \
    --encrypt --key "$demo/key"
"$pkgtool" info "$demo/Program.bin"
"$pkgtool" verify --pubkey "$demo/key.pub" "$demo/Program.bin"

echo "== simulated recorder"
cp "$demo/key.pub" "$demo/board/.pub_key"
exec ./sim/devsim run --board "$demo/board" --keep "$demo/device" -- sh -c "
  update -v
  update flash_eraseall /dev/mtd4 >/dev/null
  update flashcp '$demo/uImage' /dev/mtd4 >/dev/null
  cmp -n 1048576 '$demo/uImage' /dev/mtd4 && echo 'kernel written and verified on /dev/mtd4'
  echo \"board events: \$(grep -c '^mtd erase' /sim/events) erases, \$(grep -c '^mtd write' /sim/events) writes\"
"
