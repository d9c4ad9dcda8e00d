#!/bin/sh
# The recorder and its package, then one byte of each package's payload
# changed after signing.
set -eu
sh ./recorder.sh "$@"
for side in kernel devsim; do
    python3 - "pkg-$side/Program.bin" <<'PY'
import sys
p = sys.argv[1]
d = bytearray(open(p, 'rb').read())
d[len(d) // 2] ^= 0x01
open(p, 'wb').write(d)
PY
done
