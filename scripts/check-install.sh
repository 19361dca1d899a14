#!/usr/bin/env bash
# Checks what a user of the module gets, from the builds scripts/test.sh made:
#   - `cmake --install` of the Linux build, and the example C host built against that tree with
#     find_package(VELMLog) alone and, separately, with pkg-config alone; each writes a record
#     that the installed decoder prints;
#   - the installed systemd unit and logrotate rules pass systemd's and logrotate's own checks;
#   - the Debian package holds the library, the header, the tools, the package files and the
#     operator's examples;
#   - the Windows zip holds the stripped DLL with its version resource, both import libraries,
#     the header and the README; the example host built with MinGW from the zip alone writes a
#     record under Wine (VELM_WINEPREFIX), and so does a host linked with the MSVC import
#     library by lld-link, where clang and lld-link are installed;
#   - the main job (scripts/run.sh) with 300 records.
# Prints one line per check and ends with "checks: N passed, N failed, N skipped".
#
#   check-install.sh NATIVE_BUILD_DIR WINDOWS_BUILD_DIR
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
native=$(cd "$1" && pwd)
windows=$(cd "$2" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/velm-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
version=$(sed -n 's/^Version: //p' "$native/velmlog.pc")

passed=0 failed=0 skipped=0
check() { # NAME COMMAND...: runs the command with its output in a log, shown when it fails
  local name=$1 log="$work/$1.log"
  shift
  if "$@" >"$log" 2>&1; then
    echo "ok      $name"
    passed=$((passed + 1))
  else
    echo "FAILED  $name"
    sed 's/^/        /' "$log" | tail -n 30
    failed=$((failed + 1))
  fi
}
skip() {
  echo "skipped $1 ($2)"
  skipped=$((skipped + 1))
}
contains() { # FILE-LIST-FILE ENTRY...: every entry is listed
  local list=$1 entry
  shift
  for entry in "$@"; do grep -qx -- "$entry" "$list" || { echo "missing: $entry"; return 1; }; done
}

# A configured installation for the native hosts, in a registry of its own.
export VELM_REGISTRY_ROOT="$work/registry"
prefix="$work/prefix"
setup_native() {
  cmake --install "$native" --prefix "$prefix" &&
    [ "$(readlink "$prefix/lib/libVELMLog.so.1")" = "libVELMLog.so.$version" ] &&
    [ "$("$prefix/bin/velm_decode" --version)" = "velm_decode $version" ] &&
    [ "$("$prefix/bin/velmreg" --version)" = "velmreg $version" ] &&
    [ "$("$prefix/bin/velm_logger" --version)" = "velm_logger $version" ] &&
    [ "$("$prefix/bin/velm_status" --version)" = "velm_status $version" ] &&
    mkdir -p "$work/inst/VELMLog" "$work/inst/VELMRun" &&
    "$prefix/bin/velmreg" add 'HKLM\SOFTWARE\ZYB VELM AGENT' /v InstallPath /d "$work/inst" /f
}
# The host writes its record; the installed decoder must print it.
run_native() { # HOST TEXT
  "$1" "$2" && "$prefix/bin/velm_decode" "$work/inst/VELMLog/PluginLog.txt" | tee "$work/decoded" &&
    grep -qx "7|audit|$2" "$work/decoded"
}
cmake_host() {
  cmake -S "$root/examples" -B "$work/example" -DCMAKE_PREFIX_PATH="$prefix" &&
    cmake --build "$work/example" && run_native "$work/example/velm_example" "found by CMake"
}
pkgconfig_host() {
  local flags
  flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs velmlog) &&
    cc -Wall -Werror -o "$work/velm_example_pc" "$root/examples/velm_example.c" $flags &&
    LD_LIBRARY_PATH="$prefix/lib" run_native "$work/velm_example_pc" "found by pkg-config"
}
check install-tree setup_native
# WriteDebug's format attribute makes a wrong argument an error in the host's -Werror build.
format_checked() {
  printf '#include "velmlog.h"\nvoid f(void) { WriteDebug(1, "%%s", 5); }\n' >"$work/format.c" &&
    ! cc -Wall -Werror -fsyntax-only -I"$prefix/include" "$work/format.c" &&
    sed -i 's/"%s", 5/"%d", 5/' "$work/format.c" &&
    cc -Wall -Werror -fsyntax-only -I"$prefix/include" "$work/format.c"
}
check header-format-attribute format_checked
check example-find-package cmake_host
check example-pkg-config pkgconfig_host
# The installed logger finds the installed module by its run path and takes lines on stdin; the
# decoder reads standard input.
logger_stdin() {
  printf 'first line\nsecond line\n' | "$prefix/bin/velm_logger" --uid 9 &&
    "$prefix/bin/velm_decode" "$work/inst/VELMLog/PluginLog.txt" >"$work/decoded" &&
    grep -x "9|audit|first line" "$work/decoded" && grep -x "9|audit|second line" "$work/decoded" &&
    "$prefix/bin/velm_decode" --json - <"$work/inst/VELMLog/PluginLog.txt" >"$work/decoded" &&
    grep -F '"file":"(standard input)"' "$work/decoded" | grep -F '"uid":9,"category":"audit","text":"first line"}' &&
    "$prefix/bin/velm_status" | grep '^Audit log'
}
check logger-stdin logger_stdin
# The operator's examples: the systemd unit names its host oxservice.exe and the registry root
# and, pointed at a host of this check, passes systemd's verification; the logrotate rules parse.
examples="$prefix/share/doc/VELMLog/examples"
service_unit() {
  mkdir -p "$work/service" && cp "$prefix/bin/velm_status" "$work/service/oxservice.exe" &&
    grep -qx 'ExecStart=/[^ ]*/oxservice\.exe' "$examples/velm-agent.service" &&
    grep -qx 'Environment=VELM_REGISTRY_ROOT=/var/lib/velmlog/registry' "$examples/velm-agent.service" &&
    sed -e "s|^ExecStart=.*|ExecStart=$work/service/oxservice.exe|" \
      -e "s|^WorkingDirectory=.*|WorkingDirectory=$work/service|" \
      "$examples/velm-agent.service" >"$work/service/velm-agent.service" &&
    systemd-analyze verify "$work/service/velm-agent.service"
}
if command -v systemd-analyze >/dev/null; then
  check example-systemd-unit service_unit
else
  skip example-systemd-unit "systemd-analyze is not installed"
fi
logrotate_rules() {
  grep -q '^/[^ ]*/VELMRun/QXLog\.txt {$' "$examples/velmlog.logrotate" &&
    logrotate --debug --state "$work/logrotate.state" "$examples/velmlog.logrotate"
}
if command -v logrotate >/dev/null; then
  check example-logrotate logrotate_rules
else
  skip example-logrotate "logrotate is not installed"
fi

deb_contents() {
  (cd "$native" && cpack -G DEB -B "$work/deb") &&
    dpkg-deb -c "$work"/deb/*.deb | awk '{print $NF}' | sed 's|^\./|/|' >"$work/deb.list" &&
    contains "$work/deb.list" /usr/lib/libVELMLog.so.$version /usr/include/velmlog.h \
      /usr/bin/velm_decode /usr/bin/velmreg /usr/bin/velm_logger /usr/bin/velm_status \
      /usr/lib/pkgconfig/velmlog.pc \
      /usr/lib/cmake/VELMLog/VELMLogConfig.cmake \
      /usr/share/doc/VELMLog/examples/velmlog.logrotate \
      /usr/share/doc/VELMLog/examples/velm-agent.service
}
check debian-package deb_contents

zip="$work/zip"
zip_contents() {
  (cd "$windows" && cpack -G ZIP -B "$work/pkg") &&
    mkdir -p "$zip" && (cd "$zip" && unzip -q "$work/pkg/VELMLog-$version-win32.zip") &&
    (cd "$zip" && find . -type f | sed 's|^\./||') >"$work/zip.list" &&
    contains "$work/zip.list" bin/VELMLog.dll lib/libVELMLog.dll.a lib/VELMLog.lib \
      include/velmlog.h README.txt &&
    # Stripped, with its version resource; the MSVC import library names the undecorated exports.
    i686-w64-mingw32-objdump -h "$zip/bin/VELMLog.dll" >"$work/sections" &&
    ! grep '\.debug' "$work/sections" && grep '\.rsrc' "$work/sections" &&
    i686-w64-mingw32-strings -el "$zip/bin/VELMLog.dll" >"$work/strings" &&
    grep -x "$version" "$work/strings" &&
    i686-w64-mingw32-nm "$zip/lib/VELMLog.lib" >"$work/symbols" &&
    grep ' __imp__WriteNormalLog$' "$work/symbols"
}
check windows-zip zip_contents

# Under Wine: the installation in the test run's prefix, in the 32-bit view of the registry.
wine_host() { # EXE TEXT
  local inst="$work/wine-inst" key='HKLM\SOFTWARE\ZYB VELM AGENT' status=0
  rm -rf "$inst" && mkdir -p "$inst/VELMLog" "$inst/VELMRun" && cp "$zip/bin/VELMLog.dll" "$work/" &&
    "$root/scripts/wine-run.sh" reg add "$key" /v InstallPath /t REG_SZ /reg:32 /f \
      /d "$("$root/scripts/wine-run.sh" winepath -w "$inst" 2>/dev/null | tr -d '\r')" || return 1
  "$root/scripts/wine-run.sh" "$1" "$2" || status=$?
  "$root/scripts/wine-run.sh" reg delete "$key" /reg:32 /f
  [ "$status" -eq 0 ] && "$native/tools/velm_decode" "$inst/VELMLog/PluginLog.txt" | tee "$work/decoded" &&
    grep -qx "7|audit|$2" "$work/decoded"
}
mingw_host() {
  i686-w64-mingw32-gcc -Wall -Werror -o "$work/velm_example.exe" "$root/examples/velm_example.c" \
    -I"$zip/include" -L"$zip/lib" -lVELMLog &&
    wine_host "$work/velm_example.exe" "built with MinGW from the zip"
}
check example-mingw-wine mingw_host

msvc_host() {
  # No C run-time: the entry point calls the module and returns.
  printf '#include "velmlog.h"\nint start(void) {\n  WriteNormalLog(7, 1, "linked by lld-link");\n  return 0;\n}\n' \
    >"$work/msvc_host.c" &&
    clang --target=i686-pc-windows-msvc -ffreestanding -I"$zip/include" -c "$work/msvc_host.c" \
      -o "$work/msvc_host.obj" &&
    lld-link /nologo /entry:start /subsystem:console /nodefaultlib /out:"$work/msvc_host.exe" \
      "$work/msvc_host.obj" "$zip/lib/VELMLog.lib" &&
    wine_host "$work/msvc_host.exe" "linked by lld-link"
}
if command -v clang >/dev/null && command -v lld-link >/dev/null; then
  check example-msvc-import-lib msvc_host
else
  skip example-msvc-import-lib "clang or lld-link not installed"
fi

# The README's first command, shortened: every record must reach the server exactly once.
check main-job "$root/scripts/run.sh" --records 300

echo "checks: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
