#!/usr/bin/env bash
# Runs a Windows program under Wine the way the tests need it: code page 936, quiet, and the
# test run's own prefix (VELM_WINEPREFIX, made by scripts/test.sh). VELM_WINE_LOCALE gives
# another locale, and with it another ANSI code page (en_US.UTF-8: 1252).
#
# VELM_HANG_SECONDS: a program still running after that many seconds is taken for hung. The
# stacks of all its threads are printed (frames of the program itself with their function and
# line), the program is ended, and it fails: a hang shows where it was, and never passes.
export WINEDEBUG=-all
export WINEPREFIX="${VELM_WINEPREFIX:-${WINEPREFIX:-$HOME/.wine-velm}}"
export WINEDLLOVERRIDES="mscoree,mshtml="
# Wine takes the code page from LC_ALL; it is set for Wine alone, so that this shell does not
# complain when the Linux locale itself is not installed.
locale=${VELM_WINE_LOCALE:-zh_CN.UTF-8}
if [ -z "${VELM_HANG_SECONDS:-}" ]; then
  exec env LC_ALL="$locale" wine "$@"
fi

program=$1
env LC_ALL="$locale" wine "$@" &
pid=$!

report_hang() {
  local name winpid
  name=$(basename "$program")
  echo "HUNG: $name still runs after $VELM_HANG_SECONDS s; the stacks of its threads:"
  winpid=$(winedbg --command "info proc" 2>/dev/null | grep -iF "'$name'" | awk '{print $1}' | head -1)
  if [ -n "$winpid" ]; then
    # A frame of the program reads "in <name> (+0xOFFSET)"; it is loaded at 0x400000.
    timeout 120 winedbg --command "bt all" "0x$winpid" 2>&1 | while IFS= read -r line; do
      echo "$line"
      if [[ $line =~ in\ ${name%.exe}\ \(\+0x([0-9a-f]+)\) ]]; then
        printf '        %s\n' "$(printf '0x%x' $((0x400000 + 0x${BASH_REMATCH[1]})) |
          i686-w64-mingw32-addr2line -f -C -e "$program" 2>/dev/null | paste -sd' ')"
      fi
    done
  fi
  kill -9 "$pid" 2>/dev/null
}

for ((second = 0; second < VELM_HANG_SECONDS; ++second)); do
  sleep 1
  kill -0 "$pid" 2>/dev/null || break
done
if kill -0 "$pid" 2>/dev/null; then
  report_hang
  wait "$pid"
  exit 124
fi
wait "$pid"
