#!/bin/sh
# The main job: builds the tool and the package builder, makes a signed and
# encrypted firmware package of the tool itself on the host, and runs a
# complete two-stage update of it on a simulated recorder (the device
# sandbox), fetched over HTTP from the sandbox's own server; then shows what
# was written where, from the board's events, and the versions: those it
# runs until its reboot, and the package's, which it runs after it.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)"

demo="$(pwd)/build/demo"
inner=TQKDV300R003B04
pub=A1204
pkgtool=build/tools/pkgtool
rm -rf "$demo"
mkdir -p "$demo/board/program" "$demo/serve"
head -c 2097152 /dev/urandom >"$demo/uImage"
# The program partition takes pages with their spare bytes (2048 + 64).
head -c $((2112 * 2048)) /dev/urandom >"$demo/program.img"

echo "== package builder (host)"
"$pkgtool" keygen --bits 2048 --out "$demo/key"
"$pkgtool" build -o "$demo/serve/Program.bin" --inner "$inner" --pub "$pub" \
    --field4 demo --compat 'QKD-K400-T8-B$QKD-K400-T16-B' --kernel "$demo/uImage" \
    --program "$demo/program.img" --tool build/update --encrypt --key "$demo/key"
"$pkgtool" info "$demo/serve/Program.bin"
"$pkgtool" verify --pubkey "$demo/key.pub" "$demo/serve/Program.bin"

echo "== simulated recorder"
cp "$demo/key.pub" "$demo/board/.pub_key"
printf 'PUB:A1203\nNEW:A1203\nINN:TQKDV300R003B03\nBUILD:2024-03-18 10:22:33\n' \
    >"$demo/board/program/.version"
# Host paths appear under /host inside the sandbox.
rc=0
./sim/devsim run --board "$demo/board" --serve "$demo/serve" --keep "$demo/device" \
    --timeout 300 -- sh -c "
  update -v | grep -i version
  echo '== update -mycloud http://127.0.0.1/Program.bin all -wait'
  update -mycloud http://127.0.0.1/Program.bin all -wait >/tmp/update.out 2>&1
  rc=\$?
  grep -E 'Start update process|Launch update cmd|To decrypt|update (uImage|program)|success|failed' /tmp/update.out
  echo \"update exit status: \$rc\"
  echo '== what was written where (board events)'
  awk '\$1 == \"mtd\" && \$2 == \"erase\" { n[\$3]++ } END { for (p in n) print \"  \" p \": \" n[p] \" erase blocks\" }' /sim/events | sort
  grep -E '^exec /usr/sbin/nandwrite' /sim/events | sed 's/^exec /  /'
  grep -E '^(stop |sigterm)' /sim/events | sed 's/^/  /'
  echo \"  reboot requests: \$(grep -c '^write /proc/rmc/test' /sim/events) (-wait)\"
  cmp -n 2097152 '/host$demo/uImage' /dev/mtd4 && echo 'kernel on /dev/mtd4 verified byte for byte'
  echo '== update record'
  cat /var/runtime/log/update_record.log
  echo '== versions running now (until the reboot)'
  update -v | grep -i version
  exit \$rc
" || rc=$?
# -wait holds the reboot back, so the old program partition still runs:
# the new versions are the package's, which the recorder runs after it.
if [ "$rc" -eq 0 ]; then
    echo "== versions after the reboot: the package's, public $pub, inner $inner"
else
    echo "== the update failed (status $rc): the recorder keeps its versions"
fi
exit "$rc"
