#!/bin/sh
# Installs what is missing, then builds and tests each configuration below:
# Release (what users ship) and the sanitizer build. Warnings are errors here.
# A configuration is one line: build directory, then its CMake settings.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
JOBS=$(nproc)
CONFIGS='
build -DCMAKE_BUILD_TYPE=Release -DUPDATE_SANITIZE=OFF
build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATE_SANITIZE=ON
'
echo "$CONFIGS" | while read -r dir settings; do
  [ -n "$dir" ] || continue
  # shellcheck disable=SC2086 # settings are several words
  cmake -S . -B "$dir" -DUPDATE_WERROR=ON $settings >/dev/null
  cmake --build "$dir" -j "$JOBS"
  ctest --test-dir "$dir" --output-on-failure -j "$JOBS"
done
