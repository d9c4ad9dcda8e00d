#!/bin/sh
# Installs what is missing, then builds and tests each configuration below:
# Release (what users ship, with the benchmarks built) and the sanitizer
# build; then the tests of the threaded parts (label "threads") under
# ThreadSanitizer. Each builds only what it runs. Warnings are errors here.
# A configuration is one line: build directory, then its CMake settings.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
JOBS=$(nproc)
CONFIGS='
build -DCMAKE_BUILD_TYPE=Release -DUPDATE_SANITIZE=OFF
build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATE_SANITIZE=ON -DUPDATE_BENCH=OFF
'
echo "$CONFIGS" | while read -r dir settings; do
  [ -n "$dir" ] || continue
  # shellcheck disable=SC2086 # settings are several words
  cmake -S . -B "$dir" -DUPDATE_WERROR=ON $settings >/dev/null
  cmake --build "$dir" -j "$JOBS"
  ctest --test-dir "$dir" --output-on-failure -j "$JOBS"
done

# A race report ends the process at once (exit status 66), so no test can
# pass over one, whether it comes from a test or from a tool it runs. Only
# what those tests need is built.
cmake -S . -B build-tsan -DUPDATE_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DUPDATE_SANITIZE_THREAD=ON -DUPDATE_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$JOBS" --target tests_threads
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan -L threads --output-on-failure -j "$JOBS"
