#!/usr/bin/env bash
# Runs each libFuzzer target of the fuzz build over its seed corpus in fuzz/corpus/ for a bounded
# time: VELM_FUZZ_SECONDS per target (default 60), VELM_FUZZ_JOBS targets at a time (default 2).
# New inputs collect in build/fuzz/corpus/, crashes in build/fuzz/artifacts/. Prints one line per
# target with its executions, and ends with "N passed, N failed" (a target that crashed, leaked
# or broke a property fails).
#
#   scripts/fuzz.sh [target...]     targets by name (url_decode, ...); all of them by default
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz"
seconds=${VELM_FUZZ_SECONDS:-60}
parallel=${VELM_FUZZ_JOBS:-2}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in "$root"/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

run_target() {
  local name=$1 log="$build/logs/$1.log"
  mkdir -p "$build/corpus/$name" "$build/artifacts"
  "$build/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" \
    "$build/corpus/$name" "$root/fuzz/corpus/$name" >"$log" 2>&1
  local rc=$? runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ $rc -eq 0 ]; then
    echo "fuzz $name: ${runs:-0} executions in ${seconds} s, passed"
  else
    echo "fuzz $name: ${runs:-0} executions, FAILED (exit $rc), see $log"
    grep -E 'ERROR|property violated|SUMMARY|Test unit written' "$log" | head -5
  fi
  return $rc
}

rm -rf "$build/logs"
mkdir -p "$build/logs"
passed=0
failed=0
pids=()
names=()
wait_one() {
  wait "${pids[0]}" && passed=$((passed + 1)) || failed=$((failed + 1))
  pids=("${pids[@]:1}")
  names=("${names[@]:1}")
}
for name in "${targets[@]}"; do
  if [ ! -x "$build/fuzz/${name}_fuzz" ]; then
    echo "fuzz $name: no such target in $build/fuzz"
    failed=$((failed + 1))
    continue
  fi
  run_target "$name" &
  pids+=($!)
  names+=("$name")
  [ ${#pids[@]} -ge "$parallel" ] && wait_one
done
while [ ${#pids[@]} -gt 0 ]; do wait_one; done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
