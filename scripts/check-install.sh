#!/usr/bin/env bash
# Checks what a user of the module gets, from the builds scripts/test.sh made:
#   - `cmake --install` of the Linux build (the library in the multiarch directory, the tools and
#     their manual pages), and the example C host built against that tree with find_package(VELMLog)
#     alone and, separately, with pkg-config alone; each writes a record that the installed
#     decoder prints;
#   - the installed systemd unit and logrotate rules pass systemd's and logrotate's own checks;
#   - the Debian packages libvelmlog1, libvelmlog-dev, velmlog-tools and velmlog-dbg: their
#     files (the operator's examples with the tools), copyright and changelog, stripped binaries
#     whose debug files velmlog-dbg holds, lintian's errors; installed by dpkg into a root of
#     their own, they make the registry root with its rights, and a purge removes it;
#   - the Windows zip holds the stripped DLL with its version resource and debug link, the tools,
#     both import libraries, the .def, the header and the README, the debug zip the DLL's debug
#     file; under Wine (VELM_WINEPREFIX) the zip's tools answer --help and --version and set up,
#     write, decode and show an installation; the example host built with MinGW from the zip
#     alone writes a record, and so do a host linked with the MSVC import library by lld-link
#     and one that CMake builds with clang-cl through the zip's package config, where clang and
#     lld-link are installed;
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
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$native/CMakeCache.txt")
multiarch=$(gcc -print-multiarch)
tools=(velm_decode velm_logger velm_status velmreg)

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
    [ "$libdir" = "lib/$multiarch" ] &&
    [ "$(readlink "$prefix/$libdir/libVELMLog.so.1")" = "libVELMLog.so.$version" ] &&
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
  flags=$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --cflags --libs velmlog) &&
    cc -Wall -Werror -o "$work/velm_example_pc" "$root/examples/velm_example.c" $flags &&
    LD_LIBRARY_PATH="$prefix/$libdir" run_native "$work/velm_example_pc" "found by pkg-config"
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

# Each tool's manual page, section 1, made from its --help: the NAME line and the synopsis.
manual_pages() {
  local tool page name
  for tool in "${tools[@]}"; do
    page="$prefix/share/man/man1/$tool.1.gz"
    name=$("$prefix/bin/$tool" --help | sed -n '2s/^ *//p')
    LC_ALL=C MANWIDTH=200 man -l "$page" >"$work/$tool.man" 2>&1 &&
      grep -qx "NAME" "$work/$tool.man" && grep -qx "SYNOPSIS" "$work/$tool.man" &&
      grep -qxF "       $name" "$work/$tool.man" ||
      { echo "$page: no NAME \"$name\" or no SYNOPSIS"; cat "$work/$tool.man"; return 1; }
  done
}
check manual-pages manual_pages

# The four packages and their files; every package has its copyright file and a changelog
# whose first entry is the package's version.
deb_file() { echo "$work"/deb/"$1"_*.deb; }
deb_list() { # PACKAGE: its files, one a line
  dpkg-deb -c "$(deb_file "$1")" | awk '{print $6}' | sed 's|^\./|/|' >"$work/$1.list"
}
deb_doc() { # PACKAGE
  local deb version
  deb=$(deb_file "$1") && version=$(dpkg-deb -f "$deb" Version) &&
    contains "$work/$1.list" "/usr/share/doc/$1/copyright" "/usr/share/doc/$1/changelog.Debian.gz" &&
    dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$1/changelog.Debian.gz" | gzip -dc |
    head -1 | grep -F "velmlog ($version) " ||
    { echo "$1: the changelog's first entry is not version $version"; return 1; }
}
deb_packages() {
  local lib=/usr/lib/$multiarch package tool
  (cd "$native" && cpack -G DEB -B "$work/deb") &&
    for package in libvelmlog1 libvelmlog-dev velmlog-tools velmlog-dbg; do
      { deb_list "$package" && deb_doc "$package"; } || return 1
    done &&
    contains "$work/libvelmlog1.list" "$lib/libVELMLog.so.$version" "$lib/libVELMLog.so.1" &&
    ! grep -E '^/usr/(include|bin)|\.so$' "$work/libvelmlog1.list" &&
    contains "$work/libvelmlog-dev.list" /usr/include/velmlog.h "$lib/libVELMLog.so" \
      "$lib/pkgconfig/velmlog.pc" "$lib/cmake/VELMLog/VELMLogConfig.cmake" &&
    ! grep 'libVELMLog\.so\.' "$work/libvelmlog-dev.list" &&
    for tool in "${tools[@]}"; do
      contains "$work/velmlog-tools.list" "/usr/bin/$tool" "/usr/share/man/man1/$tool.1.gz" || return 1
    done &&
    contains "$work/velmlog-tools.list" /usr/share/doc/VELMLog/examples/velmlog.logrotate \
      /usr/share/doc/VELMLog/examples/velm-agent.service &&
    [ "$(dpkg-deb -f "$(deb_file libvelmlog-dev)" Depends)" = "libvelmlog1 (= $version-1)" ] &&
    dpkg-deb -f "$(deb_file velmlog-tools)" Depends | grep -F "libvelmlog1 (= $version-1)" &&
    dpkg-deb -e "$(deb_file libvelmlog1)" "$work/control" &&
    [ -x "$work/control/postinst" ] && [ -x "$work/control/postrm" ] &&
    grep -qx 'activate-noawait ldconfig' "$work/control/triggers" &&
    grep "^libVELMLog 1 libvelmlog1" "$work/control/shlibs"
}
check debian-packages deb_packages

# Every binary of libvelmlog1 and velmlog-tools is stripped and has a debug link; its debug
# information is in velmlog-dbg under its build id.
deb_debug() {
  local tree="$work/deb-tree" package file id
  rm -rf "$tree" && mkdir -p "$tree" &&
    for package in libvelmlog1 velmlog-tools velmlog-dbg; do
      dpkg-deb -x "$(deb_file "$package")" "$tree" || return 1
    done &&
    for file in "$tree/usr/lib/$multiarch/libVELMLog.so.$version" "${tools[@]/#/$tree/usr/bin/}"; do
      id=$(readelf -n "$file" 2>/dev/null | sed -n 's/.*Build ID: //p') &&
        [ -n "$id" ] && readelf -S "$file" >"$work/sections" &&
        grep -q '\.gnu_debuglink' "$work/sections" && ! grep -q '\.debug_info' "$work/sections" &&
        readelf -S "$tree/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" | grep -q '\.debug_info' ||
        { echo "$file (build id $id): not stripped, no debug link or no debug file"; return 1; }
    done
}
check debian-debug-files deb_debug

# Lintian's errors fail, but for the contact address, which is a placeholder.
if command -v lintian >/dev/null; then
  check debian-lintian lintian --fail-on error \
    --suppress-tags bogus-mail-host,bogus-mail-host-in-debian-changelog "$work"/deb/*.deb
else
  skip debian-lintian "lintian not installed"
fi

# dpkg installs the packages into a root of their own: the registry root is made, readable by
# every process and written by its owner (root) alone, and a purge of the module removes it.
deb_install() {
  local root="$work/dpkg-root"
  local registry="$root/var/lib/velmlog/registry"
  local dpkg=(dpkg --root="$root" --force-depends --force-script-chrootless --force-not-root)
  mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info" &&
    touch "$root/var/lib/dpkg/status" &&
    "${dpkg[@]}" -i "$work"/deb/*.deb &&
    [ "$(stat -c %a "$registry")" = 755 ] &&
    [ "$(stat -c %a "$registry/HKEY_LOCAL_MACHINE")" = 755 ] &&
    [ -f "$root/usr/lib/$multiarch/libVELMLog.so.$version" ] &&
    "${dpkg[@]}" --purge velmlog-dbg velmlog-tools libvelmlog-dev libvelmlog1 &&
    [ ! -e "$root/var/lib/velmlog" ]
}
check debian-install deb_install

zip="$work/zip"
zip_contents() {
  (cd "$windows" && cpack -G ZIP -B "$work/pkg") &&
    mkdir -p "$zip" && (cd "$zip" && unzip -q "$work/pkg/VELMLog-$version-win32.zip") &&
    (cd "$zip" && find . -type f | sed 's|^\./||') >"$work/zip.list" &&
    contains "$work/zip.list" bin/VELMLog.dll lib/libVELMLog.dll.a lib/VELMLog.lib \
      lib/velmlog.def lib/cmake/VELMLog/VELMLogConfig.cmake include/velmlog.h README.txt \
      bin/velmreg.exe bin/velm_status.exe bin/velm_decode.exe bin/velm_logger.exe &&
    ! grep '\.debug$' "$work/zip.list" &&
    # Stripped, with its version resource; the MSVC import library names the undecorated exports.
    i686-w64-mingw32-objdump -h "$zip/bin/VELMLog.dll" >"$work/sections" &&
    ! grep '\.debug_' "$work/sections" && grep '\.rsrc' "$work/sections" &&
    i686-w64-mingw32-strings -el "$zip/bin/VELMLog.dll" >"$work/strings" &&
    grep -x "$version" "$work/strings" &&
    i686-w64-mingw32-nm "$zip/lib/VELMLog.lib" >"$work/symbols" &&
    grep ' __imp__WriteNormalLog$' "$work/symbols"
}
check windows-zip zip_contents

# The debug zip holds the DLL's debug information, a file whose name and CRC the zip's DLL
# holds in its debug link.
zip_debug() {
  mkdir -p "$work/zip-debug" &&
    (cd "$work/zip-debug" && unzip -q "$work/pkg/VELMLog-$version-win32-debug.zip") &&
    i686-w64-mingw32-objdump -h "$work/zip-debug/bin/VELMLog.dll.debug" | grep '\.debug_info' &&
    i686-w64-mingw32-objcopy --dump-section .gnu_debuglink="$work/debuglink" "$zip/bin/VELMLog.dll" \
      "$work/VELMLog.dll" &&
    /usr/bin/python3 - "$work/debuglink" "$work/zip-debug/bin/VELMLog.dll.debug" <<'PY'
import sys, zlib
link = open(sys.argv[1], "rb").read()
end = link.index(b"\0")
name = link[:end].decode()
crc = int.from_bytes(link[(end + 4) & ~3:][:4], "little")  # after the name and its padding
debug = zlib.crc32(open(sys.argv[2], "rb").read())
print("debug link:", name, hex(crc), "debug file:", hex(debug))
sys.exit(0 if name == "VELMLog.dll.debug" and crc == debug else 1)
PY
}
check windows-debug-file zip_debug

# Under Wine: the installation in the test run's prefix, in the 32-bit view of the registry.
wine_host() { # EXE TEXT: the DLL is put beside EXE
  local inst="$work/wine-inst" key='HKLM\SOFTWARE\ZYB VELM AGENT' status=0
  rm -rf "$inst" && mkdir -p "$inst/VELMLog" "$inst/VELMRun" &&
    cp "$zip/bin/VELMLog.dll" "$(dirname "$1")/" &&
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

# The zip's tools under Wine, as an operator uses them: each answers --help and --version;
# velmreg configures an installation, velm_logger writes a record through the zip's DLL beside
# it, velm_decode prints it and velm_status shows the audit log.
wine_tool() { "$root/scripts/wine-run.sh" "$zip/bin/$1.exe" "${@:2}" | tr -d '\r'; }
zip_tools() {
  local inst="$work/wine-tools" key='HKLM\SOFTWARE\ZYB VELM AGENT' tool status=0 wininst
  for tool in "${tools[@]}"; do
    wine_tool "$tool" --help >"$work/$tool.help" && grep -q "^    $tool - " "$work/$tool.help" &&
      [ "$(wine_tool "$tool" --version)" = "$tool $version" ] ||
      { echo "$tool.exe: no --help or --version"; cat "$work/$tool.help"; return 1; }
  done
  rm -rf "$inst" && mkdir -p "$inst/VELMLog" "$inst/VELMRun" &&
    wininst=$("$root/scripts/wine-run.sh" winepath -w "$inst" 2>/dev/null | tr -d '\r') || return 1
  { wine_tool velmreg add "$key" /v InstallPath /d "$wininst" /f &&
    wine_tool velmreg query "$key" /v InstallPath | grep -F "$wininst" &&
    wine_tool velm_logger --uid 8 "written by the zip's velm_logger" &&
    wine_tool velm_decode "$wininst\\VELMLog\\PluginLog.txt" | tee "$work/decoded" &&
    grep -qx "8|audit|written by the zip's velm_logger" "$work/decoded" &&
    wine_tool velm_status | grep '^Audit log'; } || status=1
  wine_tool velmreg delete "$key" /f
  return $status
}
check windows-zip-tools-wine zip_tools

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
# A project that CMake builds with clang-cl (MSVC's command line) finds the module in the zip,
# and VELMLog::VELMLog links VELMLog.lib.
msvc_cmake_host() {
  local src="$work/msvc-cmake"
  mkdir -p "$src" && ln -sf "$(command -v clang)" "$src/clang-cl" &&
    printf '%s\n' 'set(CMAKE_SYSTEM_NAME Windows)' 'set(CMAKE_SYSTEM_PROCESSOR X86)' \
      "set(CMAKE_C_COMPILER \"$src/clang-cl\")" 'set(CMAKE_C_COMPILER_TARGET i686-pc-windows-msvc)' \
      'set(CMAKE_LINKER lld-link)' 'set(CMAKE_MT llvm-mt)' \
      'set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)' >"$src/toolchain.cmake" &&
    printf '%s\n' 'cmake_minimum_required(VERSION 3.16)' 'project(MsvcHost LANGUAGES C)' \
      'find_package(VELMLog 1.0 CONFIG REQUIRED)' 'set(CMAKE_C_STANDARD_LIBRARIES "")' \
      'add_executable(msvc_cmake_host msvc_host.c)' \
      'target_compile_options(msvc_cmake_host PRIVATE /GS- /Zl)' \
      'target_link_options(msvc_cmake_host PRIVATE /entry:start /subsystem:console /nodefaultlib)' \
      'target_link_libraries(msvc_cmake_host PRIVATE VELMLog::VELMLog)' >"$src/CMakeLists.txt" &&
    sed 's/linked by lld-link/built by CMake with clang-cl/' "$work/msvc_host.c" >"$src/msvc_host.c" &&
    cmake -S "$src" -B "$src/build" -DCMAKE_TOOLCHAIN_FILE="$src/toolchain.cmake" \
      -DCMAKE_PREFIX_PATH="$zip" -DCMAKE_BUILD_TYPE=Release &&
    cmake --build "$src/build" -v >"$work/msvc-cmake.log" &&
    grep -F "$zip/lib/VELMLog.lib" "$work/msvc-cmake.log" &&
    ! grep -F libVELMLog.dll.a "$work/msvc-cmake.log" &&
    wine_host "$src/build/msvc_cmake_host.exe" "built by CMake with clang-cl"
}
if command -v clang >/dev/null && command -v lld-link >/dev/null; then
  check example-msvc-import-lib msvc_host
  check example-msvc-cmake msvc_cmake_host
else
  skip example-msvc-import-lib "clang or lld-link not installed"
  skip example-msvc-cmake "clang or lld-link not installed"
fi

# The README's first command, shortened: every record must reach the server exactly once.
check main-job "$root/scripts/run.sh" --records 300

echo "checks: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
