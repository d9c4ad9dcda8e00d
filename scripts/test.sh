#!/bin/sh
# Installs what is missing, then builds and tests each configuration below,
# warnings as errors, each building only what it runs:
#
#   release  build/        Release (what users ship, with the benchmarks
#                          built): every test, the power-cut sweep and the
#                          boot check last, with U-Boot as the judge of each
#                          environment copy (scripts/uboot-judge.sh, built
#                          in the background)
#   asan     build-asan/   ASan+UBSan: every test, the power-cut sweep
#                          included; built from a copy of the tree at another
#                          path with a space in it, into a folder outside
#                          that copy's build/, so that a test leaning on the
#                          clone's path or on ./build fails here
#   tsan     build-tsan/   ThreadSanitizer: the tests of the threaded parts
#                          (label "threads")
#   armhf    build-armhf/  the recorder's 32-bit ARM binary
#                          (scripts/cross-armhf.sh --writers): the host tests
#                          and the device tests that reach each writer and a
#                          complete update, under qemu-arm
#   vm       build-vm/     the armhf tool in ARM virtual machines on Debian's
#                          kernel with the kernel's own flash, each scenario
#                          of tests/vm held against the Release build's
#                          sandbox (scripts/vm-armhf.sh; README "On a real
#                          kernel"); each VM bounded by a host-side timeout
#
# A configuration is two functions, NAME_build and NAME_test, and its name
# in CONFIGS. The first one builds in the foreground; the tests mostly wait
# (the tool's real pauses, servers' stalls), so the others build one after
# another while the first one's tests run, their output in LOGS/NAME.log,
# shown when a build fails. The tests then run configuration by
# configuration, in the order of CONFIGS.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
JOBS=$(nproc)
export JOBS
LOGS=build-logs
CONFIGS="release asan tsan armhf vm"

release_build() {
  cmake -S . -B build -DUPDATE_WERROR=ON -DCMAKE_BUILD_TYPE=Release -DUPDATE_SANITIZE=OFF >/dev/null
  cmake --build build -j "$JOBS"
}
# The tests labelled "judge" (the power-cut sweep, the boot check) ask a real
# boot loader as well (scripts/uboot-judge.sh): they run last, once its
# build, started with the background builds, is done.
release_test() {
  rc=0
  ctest --test-dir build --output-on-failure -j "$JOBS" -LE judge || rc=$?
  judge_wait || return 1
  UPDATE_UBOOT_JUDGE=$PWD/scripts/uboot-judge.sh \
    ctest --test-dir build --output-on-failure -j "$JOBS" -L judge || rc=$?
  return "$rc"
}

# The boot loader's judges, built beside the other background builds.
judge_start() {
  say "judge: building ($LOGS/judge.log)"
  ./scripts/uboot-judge.sh build >"$LOGS/judge.log" 2>&1 &
  JUDGE_PID=$!
}
judge_wait() {
  [ -n "${JUDGE_PID:-}" ] || judge_start
  if ! wait "$JUDGE_PID"; then
    tail -n 100 "$LOGS/judge.log"
    say "judge: build failed"
    return 1
  fi
  say "judge: built"
}

# The copy keeps the files' times, so that a second run rebuilds only what
# changed; it holds what git would commit (tracked and new files, not the
# ignored ones).
ASAN_TREE="build-asan/src tree"
ASAN_BUILD="build-asan/build tree"
copy_tree() {
  rm -rf "$1"
  mkdir -p "$1"
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    # shellcheck disable=SC2016
    git ls-files -z -c -o --exclude-standard |
      xargs -0 sh -c 'for f; do [ -e "$f" ] || [ -L "$f" ] && printf "%s\0" "$f"; done; true' sh
  else
    find . -path './build*' -prune -o ! -type d -print0
  fi | tar --null -T - -cf - | tar -xf - -C "$1"
}
asan_build() {
  copy_tree "$ASAN_TREE"
  cmake -S "$ASAN_TREE" -B "$ASAN_BUILD" -DUPDATE_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DUPDATE_SANITIZE=ON -DUPDATE_BENCH=OFF >/dev/null
  cmake --build "$ASAN_BUILD" -j "$JOBS"
}
asan_test() {
  ctest --test-dir "$ASAN_BUILD" --output-on-failure -j "$JOBS"
}

tsan_build() {
  cmake -S . -B build-tsan -DUPDATE_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DUPDATE_SANITIZE_THREAD=ON -DUPDATE_BENCH=OFF >/dev/null
  cmake --build build-tsan -j "$JOBS" --target tests_threads
}
# A race report ends the process at once (exit status 66), so no test can
# pass over one, whether it comes from a test or from a tool it runs.
tsan_test() {
  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan -L threads --output-on-failure -j "$JOBS"
}

# Installs the cross compiler and the armhf libraries when missing.
armhf_build() {
  ./scripts/cross-armhf.sh --build-only
}
armhf_test() {
  ./scripts/cross-armhf.sh --writers
}

# The armhf tool alone, for when the armhf configuration is not in CONFIGS.
vm_build() {
  ./scripts/cross-armhf.sh --tool-only
}
vm_test() {
  ./scripts/vm-armhf.sh --build build --armhf build-armhf
}

# Each step's start, in seconds from the command's own.
START=$(date +%s)
say() {
  echo "== $(($(date +%s) - START)) s: $*"
}

first=${CONFIGS%% *}
rest=${CONFIGS#"$first"}
mkdir -p "$LOGS"
say "$first: building"
"${first}_build"
(
  for c in $rest; do
    say "$c: building ($LOGS/$c.log)"
    if ! "${c}_build" >"$LOGS/$c.log" 2>&1; then
      tail -n 100 "$LOGS/$c.log"
      say "$c: build failed"
      exit 1
    fi
  done
  say "builds done"
) &
builds=$!
case " $CONFIGS " in *" release "*) judge_start ;; esac
status=0
say "$first: testing"
"${first}_test" || status=$?
say "$first: tests ended"
wait "$builds" || exit 1
[ "$status" -eq 0 ] || exit "$status"
for c in $rest; do
  say "$c: testing"
  "${c}_test"
done
say "all configurations passed: $CONFIGS"
