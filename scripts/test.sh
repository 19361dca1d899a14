#!/usr/bin/env bash
# Builds libVELMLog.so and VELMLog.dll with all their tests and runs their suites: natively, under
# AddressSanitizer with UndefinedBehaviorSanitizer and under ThreadSanitizer, and under Wine for
# the DLL; then runs the fuzz targets for a bounded time each (scripts/fuzz.sh). Ends with a line
# "N passed, N failed".
#
# The native suite includes the proof program (crash test, faults, soak). CI (CI=true) gives the
# soak 300 s and each fuzz target 60 s; other runs 60 s and 20 s. VELM_SOAK_SECONDS,
# VELM_CRASH_ROUNDS and VELM_FUZZ_SECONDS set them for longer runs.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh" || exit 1

jobs=${VELM_JOBS:-$(nproc)}
if [ "${CI:-}" = true ]; then
  export VELM_SOAK_SECONDS=${VELM_SOAK_SECONDS:-300} VELM_FUZZ_SECONDS=${VELM_FUZZ_SECONDS:-60}
else
  export VELM_SOAK_SECONDS=${VELM_SOAK_SECONDS:-60} VELM_FUZZ_SECONDS=${VELM_FUZZ_SECONDS:-20}
fi
set -e
cmake --preset native >/dev/null
cmake --build --preset native -j "$jobs"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
for preset in asan tsan fuzz; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done
set +e

# One Wine prefix per test run, made once.
export VELM_WINEPREFIX="$root/build/windows/wineprefix"
# A Windows test program still running after 9 minutes (sooner than any time-out) is taken for hung:
# scripts/wine-run.sh prints the stacks of its threads, then ends it.
export VELM_HANG_SECONDS=540
rm -rf "$VELM_WINEPREFIX"
WINEPREFIX="$VELM_WINEPREFIX" WINEDEBUG=-all LC_ALL=zh_CN.UTF-8 WINEDLLOVERRIDES="mscoree,mshtml=" \
  wineboot -i >/dev/null 2>&1
WINEPREFIX="$VELM_WINEPREFIX" wineserver -w

# Counts the test cases of a suite from the programs' XML results: "passed failed skipped".
# A program that ended without its results (a crash, a time-out) counts as one failure.
count_cases() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import glob, sys, xml.etree.ElementTree as ET
results, programs = sys.argv[1], int(sys.argv[2])
passed = failed = skipped = found = 0
for path in glob.glob(results + "/*.xml"):
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError:
        continue
    found += 1
    for case in root.iter("testcase"):
        if case.find("failure") is not None:
            failed += 1
        elif case.get("result") == "skipped" or case.find("skipped") is not None:
            skipped += 1
        elif case.get("status", "run") == "run":
            passed += 1
print(passed, failed + max(0, programs - found), skipped)
PY
}

passed=0
failed=0
skipped=0
for preset in native windows asan tsan; do
  echo "== $preset suite"
  log="$root/build/$preset/ctest.log"
  rm -rf "$root/build/$preset/results"
  # Each suite runs once: a failing or hanging one fails the run.
  ctest --preset "$preset" -j 2 2>&1 | tee "$log"
  programs=$(ctest --preset "$preset" -N | sed -n 's/^Total Tests: //p')
  read -r p f s < <(count_cases "$root/build/$preset/results" "${programs:-2}")
  # A suite that failed in ctest's eyes never passes here, whatever its results say.
  if ! grep -q '100% tests passed' "$log"; then f=$((f > 0 ? f : 1)); fi
  echo "$preset: $p passed, $f failed, $s skipped"
  passed=$((passed + p))
  failed=$((failed + f))
  skipped=$((skipped + s))
done
echo "== install, packages and example hosts"
"$root/scripts/check-install.sh" build/native build/windows 2>&1 | tee "$root/build/checks.log"
read -r p f s < <(sed -n 's/^checks: \([0-9]*\) passed, \([0-9]*\) failed, \([0-9]*\) skipped$/\1 \2 \3/p' \
  "$root/build/checks.log")
passed=$((passed + ${p:-0}))
failed=$((failed + ${f:-1}))
skipped=$((skipped + ${s:-0}))
WINEPREFIX="$VELM_WINEPREFIX" wineserver -k 2>/dev/null

# Each fuzz target counts as one case.
echo "== fuzz targets"
"$root/scripts/fuzz.sh" | tee "$root/build/fuzz/fuzz.log"
last=$(tail -1 "$root/build/fuzz/fuzz.log")
if [[ $last =~ ^([0-9]+)\ passed,\ ([0-9]+)\ failed$ ]]; then
  p=${BASH_REMATCH[1]} f=${BASH_REMATCH[2]}
else
  p=0 f=1
fi
echo "fuzz: $p passed, $f failed"
passed=$((passed + p))
failed=$((failed + f))
echo "($skipped skipped)"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
