#!/usr/bin/env bash
# The main job: builds the module and runs the demo service host against an FTP server on
# loopback, showing its counters, then says whether every record reached the server exactly once.
# `scripts/run.sh --help` says more.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<'EOF'
NAME
    run.sh - run VELMLog's main job: records written, rotated and uploaded by FTP

SYNOPSIS
    scripts/run.sh [--records N] [--keep] [--verbose] [--wine]
    scripts/run.sh --help

DESCRIPTION
    Builds the module and a demo host and runs the host under the name oxservice.exe, so
    that the module works as in the agent's service: the host writes N records (every
    tenth an alarm), the module rotates them into BlackBox files every 1.5 s and uploads
    them to an FTP server on 127.0.0.1 that lives as long as the job. Everything lives in
    a new temporary directory: installation, registry, server; it is removed at the end.
    The FTP password is made for the run and reaches the server and the registry through
    a file of the run's directory and standard input, never a command line.

    While it runs, one line of counters is refreshed about once a second: records
    written, rotations, BlackBox files pending, entries of file.txt (failed uploads
    waiting), files uploaded. The closing line says whether every record arrived on the
    server exactly once, each with the uid, category and text it was written with (the
    demo host's --check compares the server's files with what it wrote, and lists what
    differs). Stopping the job (Ctrl-C) stops its host and its server.

OPTIONS
    --records N  write N records (default 1000)
    --keep       keep the run's directory (installation, trace, server files) and say where
    --verbose    show the build, the host's output and the module's trace as it grows
    --wine       run the same job with VELMLog.dll in a Windows demo host under Wine
    --help       show this text

EXIT STATUS
    0  every record reached the server exactly once, as written
    1  the build failed, or records were lost, duplicated or changed
    2  wrong usage
EOF
}

records=1000
keep=0
verbose=0
wine=0
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --records) [ $# -ge 2 ] || { echo "run.sh: --records needs a number" >&2; exit 2; }; records=$2; shift ;;
    --records=*) records=${1#*=} ;;
    --keep) keep=1 ;;
    --verbose) verbose=1 ;;
    --wine) wine=1 ;;
    *) echo "run.sh: unknown option $1 (see scripts/run.sh --help)" >&2; exit 2 ;;
  esac
  shift
done
if ! [[ $records =~ ^[0-9]+$ ]] || [ "$records" -lt 1 ] || [ "$records" -gt 1000000 ]; then
  echo "run.sh: --records $records: give a number from 1 to 1000000" >&2
  exit 2
fi

say() { printf '%s\n' "$*"; }
work=$(mktemp -d "${TMPDIR:-/tmp}/velm-demo.XXXXXX")
host_pid="" server_pid="" tail_pid="" tr_pid=""
# Ends the --verbose view of the trace: tail first, then its filter, which writes out what it
# still holds once its input ends.
stop_trace_view() {
  [ -n "$tail_pid" ] && kill "$tail_pid" 2>/dev/null && wait "$tail_pid" 2>/dev/null
  tail_pid=""
  if [ -n "$tr_pid" ]; then
    exec 4>&-
    wait "$tr_pid" 2>/dev/null
    tr_pid=""
  fi
}
cleanup() {
  set +e
  stop_trace_view
  if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then
    kill "$host_pid" 2>/dev/null
    wait "$host_pid" 2>/dev/null
  fi
  if [ "$wine" -eq 1 ] && [ -d "$work/wineprefix" ]; then
    WINEPREFIX="$work/wineprefix" wineserver -k 2>/dev/null
  fi
  exec 3>&- 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  if [ "$keep" -eq 1 ]; then
    say "The run's directory is kept: $work (trace: install/VELMRun/QXLog.txt, server: ftp/)"
  else
    rm -rf "$work"
  fi
  true
}
trap cleanup EXIT
trap 'printf "\nstopped: the host and the server are stopped\n"; exit 130' INT TERM HUP

# Build, quietly unless --verbose; one build at a time in the tree's build directory, so that
# two runs at once do not build over each other.
"$root/scripts/install-deps.sh"
build_log="$work/build.log"
build() { # PRESET TARGET...
  local preset=$1
  shift
  (cd "$root" && cmake --preset "$preset" && cmake --build --preset "$preset" -j "${VELM_JOBS:-$(nproc)}" --target "$@")
}
mkdir -p "$root/build"
say "building the module and the demo host..."
(
  flock 8
  if [ "$verbose" -eq 1 ]; then
    build native VELMLog velm_demo_host velmreg velm_decode
    [ "$wine" -eq 0 ] || build windows VELMLog velm_demo_host velmreg
  else
    { build native VELMLog velm_demo_host velmreg velm_decode &&
      { [ "$wine" -eq 0 ] || build windows VELMLog velm_demo_host velmreg; }; } >"$build_log" 2>&1 ||
      { tail -n 30 "$build_log"; exit 1; }
  fi
) 8>"$root/build/.run.lock" || { say "FAILED: the build failed"; exit 1; }
native="$root/build/native"
decode="$native/tools/velm_decode"

# The machine as the agent's installer leaves it, in a registry of its own.
install="$work/install"
logdir="$install/VELMLog"
trace="$install/VELMRun/QXLog.txt"
mkdir -p "$logdir" "$install/VELMRun" "$work/ftp" "$work/bin"
printf '[LocalKey]\r\nserver ip=127.0.0.1\r\n[terminal id]\r\nid=12\r\n' >"$install/velmclient.ini"
if [ "$wine" -eq 1 ]; then
  say "preparing a Wine prefix for the run..."
  export VELM_WINEPREFIX="$work/wineprefix"
  WINEPREFIX="$VELM_WINEPREFIX" WINEDEBUG=-all LC_ALL=zh_CN.UTF-8 WINEDLLOVERRIDES="mscoree,mshtml=" \
    wineboot -i >/dev/null 2>&1
  winpath() { "$root/scripts/wine-run.sh" winepath -w "$1" 2>/dev/null | tr -d '\r'; }
  reg() { "$root/scripts/wine-run.sh" "$root/build/windows/tools/velmreg.exe" "$@" >/dev/null; }
  install_path=$(winpath "$install")
else
  export VELM_REGISTRY_ROOT="$work/registry"
  reg() { "$native/tools/velmreg" "$@" >/dev/null; }
  install_path=$install
fi
setting='HKLM\SOFTWARE\ZYB VELM AGENT\QXLog\SETTING'
reg add 'HKLM\SOFTWARE\ZYB VELM AGENT' /v InstallPath /t REG_SZ /d "$install_path" /f
reg add "$setting" /v BlackBoxSize /t REG_DWORD /d 4 /f        # KB: a rotation every few 100 records
reg add "$setting" /v RotationInterval /t REG_DWORD /d 1500 /f # ms, instead of three minutes
reg add "$setting" /v ProcessInterval /t REG_DWORD /d 1000 /f  # ms, instead of one minute

# The FTP account exists for this run only; its password is made here and kept in a file only
# the user can read.
user=demoupload
password=""
for byte in $(od -An -N10 -tu1 /dev/urandom); do
  password+=$(printf "\\$(printf '%03o' $((97 + byte % 26)))")
done
(umask 077 && printf '%s\n' "$password" >"$work/ftp.pass")
unset password
/usr/bin/python3 "$root/tests/ftp_server.py" --root "$work/ftp" --port-file "$work/ftp.port" \
  --user "$user" --password-file "$work/ftp.pass" --log "$work/ftp.log" >/dev/null &
server_pid=$!
for _ in $(seq 200); do [ -s "$work/ftp.port" ] && break; sleep 0.05; done
[ -s "$work/ftp.port" ] || { say "FAILED: the FTP server did not start (see $work/ftp.log)"; exit 1; }
read -r ftp_port control_port <"$work/ftp.port"
exec 3<>"/dev/tcp/127.0.0.1/$control_port" # the server lives as long as this connection
reg add "$setting" /v FtpUser /t REG_SZ /d "$user" /f
reg add "$setting" /v FtpPort /t REG_DWORD /d "$ftp_port" /f
reg secret "$setting" /v FtpPassword <"$work/ftp.pass"

timeout_ms=$((120000 + records * 20))
if [ "$wine" -eq 1 ]; then
  cp "$root/build/windows/tools/velm_demo_host.exe" "$work/bin/oxservice.exe"
  host=("$root/scripts/wine-run.sh" "$work/bin/oxservice.exe" "$(winpath "$root/build/windows/VELMLog.dll")"
    "$(winpath "$logdir")" "$records" "$timeout_ms")
  say "running VELMLog.dll in oxservice.exe under Wine: $records records, FTP on 127.0.0.1:$ftp_port"
else
  cp "$native/tools/velm_demo_host" "$work/bin/oxservice.exe"
  host=("$work/bin/oxservice.exe" "$native/libVELMLog.so" "$logdir" "$records" "$timeout_ms")
  say "running libVELMLog.so in oxservice.exe: $records records, FTP on 127.0.0.1:$ftp_port"
fi

count_files() { compgen -G "$1" | wc -l || true; }
counters() {
  local written pending failed=0 uploaded
  written=$(grep -ac -e 'Write Normal' -e 'Write Alarm' "$trace" 2>/dev/null || true)
  pending=$(count_files "$logdir/BlackBoxFile_*.velm")
  if [ -f "$logdir/file.txt" ]; then failed=$("$decode" --lenient "$logdir/file.txt" 2>/dev/null | wc -l || true); fi
  uploaded=$(count_files "$work/ftp/data*")
  # Every rotation made a BlackBox file that is either still here or on the server.
  printf 'written %s/%s  rotated %s  pending %s  file.txt %s  uploaded %s' \
    "${written:-0}" "$records" $((pending + uploaded)) "$pending" "$failed" "$uploaded"
}

start=$SECONDS
status=0
if [ "$verbose" -eq 1 ]; then
  : >"$trace"
  "${host[@]}" &
  host_pid=$!
  # tail reads the trace to its end once the host has ended, and then ends by itself.
  exec 4> >(sed -u 's/\r//g')
  tr_pid=$!
  tail -n +1 -F --pid="$host_pid" "$trace" 2>/dev/null >&4 &
  tail_pid=$!
  wait "$host_pid" || status=$?
  wait "$tail_pid" 2>/dev/null || true
  tail_pid=""
  stop_trace_view
else
  "${host[@]}" >"$work/host.log" 2>&1 &
  host_pid=$!
  while kill -0 "$host_pid" 2>/dev/null; do
    if [ -t 1 ]; then printf '\r%s\033[K' "$(counters)"; fi
    sleep 1
  done
  wait "$host_pid" || status=$?
  if [ -t 1 ]; then printf '\r%s\033[K\n' "$(counters)"; else say "$(counters)"; fi
fi
host_pid=""

# Each record on the server against what the host wrote: uid, category and text.
checked=0
"$native/tools/velm_demo_host" --check "$records" "$work/ftp" >"$work/check.txt" 2>&1 || checked=$?
elapsed=$((SECONDS - start))
files=$(count_files "$work/ftp/data*")
if [ "$status" -eq 0 ] && [ "$checked" -eq 0 ]; then
  say "OK: every one of the $records records reached the server exactly once, as written ($files files, ${elapsed} s)"
  exit 0
fi
[ "$verbose" -eq 1 ] || { say "host output:"; sed 's/^/  /' "$work/host.log"; }
say "what reached the server:"
sed 's/^/  /' "$work/check.txt"
say "FAILED: not every record reached the server once as written; host status $status" \
  "(run with --verbose --keep to see the trace)"
exit 1
