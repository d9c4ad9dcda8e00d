#!/bin/sh
# Builds the fuzz targets with clang's libFuzzer (ASan + UBSan) and runs each
# for SECONDS (default 30), starting from the seed corpora in tests/fuzz/corpus.
# Inputs found on the way are kept under build-fuzz/corpus, never in the tree.
# Prints the executions per target; exits non-zero when a target found a crash,
# a sanitizer report or a broken property (the input is saved as crash-* in
# build-fuzz/findings/TARGET).
set -eu
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-30}
JOBS=${FUZZ_JOBS:-4}
./scripts/install-deps.sh
ROOT=$(pwd)
BUILD=$ROOT/build-fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD" -DUPDATE_FUZZ=ON -DUPDATE_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$JOBS" >/dev/null

TARGETS=$(cd "$BUILD/tests/fuzz" && ls fuzz_* | sed -n 's/^fuzz_\([a-z_]*\)$/\1/p')
rm -rf "$BUILD/findings"
for t in $TARGETS; do
  mkdir -p "$BUILD/corpus/$t" "$BUILD/findings/$t"
done

LSAN_OPTIONS=suppressions=$ROOT/tests/fuzz/lsan.supp
export LSAN_OPTIONS

# One target: its log and its status file land under findings/TARGET.
run_one() {
  t=$1
  dir=$BUILD/findings/$t
  # Standard output carries the tool's own messages: closed (-close_fd_mask=1).
  status=0
  ( cd "$dir" && "$BUILD/tests/fuzz/fuzz_$t" -max_total_time="$SECONDS_EACH" -timeout=25 \
      -rss_limit_mb=2048 -close_fd_mask=1 -print_final_stats=1 \
      "$BUILD/corpus/$t" "$ROOT/tests/fuzz/corpus/$t" >"$dir/log" 2>&1 ) || status=$?
  echo "$status" >"$dir/status"
}
# JOBS targets at a time.
i=0
for t in $TARGETS; do
  run_one "$t" &
  i=$((i + 1))
  [ $((i % JOBS)) -eq 0 ] && wait
done
wait

failed=0
printf '%-14s %12s %10s %8s  %s\n' target executions exec/s corpus result
for t in $TARGETS; do
  dir=$BUILD/findings/$t
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  rate=$(sed -n 's/.*exec\/s: *\([0-9]*\).*/\1/p' "$dir/log" | tail -1)
  corpus=$(ls "$BUILD/corpus/$t" | wc -l)
  if [ "$(cat "$dir/status")" = 0 ]; then
    result=clean
  else
    result="FINDING (see $dir/log)"
    failed=1
  fi
  printf '%-14s %12s %10s %8s  %s\n' "$t" "${execs:-0}" "${rate:-0}" "$corpus" "$result"
done
exit $failed
