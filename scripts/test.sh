#!/usr/bin/env bash
# Builds libVELMLog.so and VELMLog.dll with all their tests and runs both suites: natively, and
# under Wine for the DLL. Ends with a line "N passed, N failed".
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh" || exit 1

jobs=$(nproc)
set -e
cmake --preset native >/dev/null
cmake --build --preset native -j "$jobs"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
set +e

# One Wine prefix per test run, made once.
export VELM_WINEPREFIX="$root/build/windows/wineprefix"
rm -rf "$VELM_WINEPREFIX"
WINEPREFIX="$VELM_WINEPREFIX" WINEDEBUG=-all LC_ALL=zh_CN.UTF-8 WINEDLLOVERRIDES="mscoree,mshtml=" \
  wineboot -i >/dev/null 2>&1
WINEPREFIX="$VELM_WINEPREFIX" wineserver -w

passed=0
failed=0
for preset in native windows; do
  echo "== $preset suite"
  log="$root/build/$preset/ctest.log"
  ctest --preset "$preset" -j 2 2>&1 | tee "$log"
  p=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' "$log")
  f=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*(Failed|Timeout|Not Run|Exception|SEGFAULT)' "$log")
  if ! grep -q 'tests passed' "$log"; then f=$((f > 0 ? f : 1)); fi
  passed=$((passed + p))
  failed=$((failed + f))
done
WINEPREFIX="$VELM_WINEPREFIX" wineserver -k 2>/dev/null
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
