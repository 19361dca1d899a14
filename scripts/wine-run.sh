#!/usr/bin/env bash
# Runs a Windows program under Wine the way the tests need it: code page 936, quiet, and the
# test run's own prefix (VELM_WINEPREFIX, made by scripts/test.sh).
export WINEDEBUG=-all
export WINEPREFIX="${VELM_WINEPREFIX:-${WINEPREFIX:-$HOME/.wine-velm}}"
export WINEDLLOVERRIDES="mscoree,mshtml="
# Wine takes the code page from LC_ALL; it is set for Wine alone, so that this shell does not
# complain when the Linux locale itself is not installed.
exec env LC_ALL=zh_CN.UTF-8 wine "$@"
