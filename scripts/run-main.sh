#!/bin/sh
# Builds the tool and runs it inside a fresh device sandbox.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)"
exec ./sim/devsim run --tool build/update -- /usr/bin/update -v
