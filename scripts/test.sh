#!/bin/sh
# Installs what is missing, builds the normal and the sanitizer configuration
# and runs every test of both.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
JOBS=$(nproc)
for cfg in build:OFF build-asan:ON; do
  dir=${cfg%%:*}; san=${cfg##*:}
  cmake -S . -B "$dir" -DUPDATE_SANITIZE="$san" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$dir" -j "$JOBS"
  ctest --test-dir "$dir" --output-on-failure -j "$JOBS"
done
