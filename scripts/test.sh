#!/bin/sh
# Installs what is missing, then builds and tests each configuration below:
# Release (what users ship, with the benchmarks built) and the sanitizer
# build; then the tests of the threaded parts (label "threads") under
# ThreadSanitizer. Each builds only what it runs. Warnings are errors here.
#
# The tests mostly wait (the tool's real pauses, servers' stalls), so the
# sanitizer builds compile while the Release tests run; their output goes to
# DIR/build.log, shown when a build fails.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
JOBS=$(nproc)

cmake -S . -B build -DUPDATE_WERROR=ON -DCMAKE_BUILD_TYPE=Release -DUPDATE_SANITIZE=OFF >/dev/null
cmake -S . -B build-asan -DUPDATE_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DUPDATE_SANITIZE=ON -DUPDATE_BENCH=OFF >/dev/null
cmake -S . -B build-tsan -DUPDATE_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DUPDATE_SANITIZE_THREAD=ON -DUPDATE_BENCH=OFF >/dev/null

cmake --build build -j "$JOBS"
(cmake --build build-asan -j "$JOBS" >build-asan/build.log 2>&1 &&
  cmake --build build-tsan -j "$JOBS" --target tests_threads >build-tsan/build.log 2>&1) &
sanitizer_builds=$!
release=0
ctest --test-dir build --output-on-failure -j "$JOBS" || release=$?
if ! wait "$sanitizer_builds"; then
  tail -n 100 build-asan/build.log build-tsan/build.log 2>/dev/null
  exit 1
fi
[ "$release" -eq 0 ] || exit "$release"
# The power-cut sweep (label "powercut") runs the same code paths as the
# complete updates the sanitizer build does run, a hundred times over; on a
# 2-core machine it would add about a quarter to the command's time.
ctest --test-dir build-asan --output-on-failure -j "$JOBS" -LE powercut
# A race report ends the process at once (exit status 66), so no test can
# pass over one, whether it comes from a test or from a tool it runs.
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan -L threads --output-on-failure -j "$JOBS"

# --- vm: the recorder's binary on a real Linux kernel ---------------------
# The armhf tool (build-armhf, built here when the armhf configuration has
# not) in ARM virtual machines on Debian's kernel, with the kernel's own
# flash; each scenario of tests/vm is held against the Release build's
# sandbox (README "On a real kernel"). About 2 minutes on two cores; each VM
# is bounded by a host-side timeout.
./scripts/cross-armhf.sh --tool-only
./scripts/vm-armhf.sh --build build --armhf build-armhf
