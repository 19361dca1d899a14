#!/usr/bin/env bash
# Restarts during an upload backlog, measured end to end on the native build: service hosts
# (oxservice.exe) that write records faster than they can upload them are killed one after the
# other, then a last host uploads what is left. Reports the renames the server confirmed, the
# files on the server and the records lost (written, but neither on the server nor left in the
# log directory), the records on the server more than once, and the temporary files left there. A
# rename that replaced a file on the server shows as fewer files than renames, and as records lost.
#
#   bench/restart_backlog.sh [hosts] [records per host] [seconds per host] [drain seconds] [fault]
#
# fault is a fault of tests/ftp_server.py, such as nosize (a server without SIZE); default none.
# Defaults: 20 hosts of 30000 records (300 BlackBox files each), killed after 8 s, then up to
# 250 s for the last host. Takes about 7 minutes. Uses the binaries of build/native (built first)
# or of VELM_BIN when set; everything else lives in a temporary directory removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
hosts=${1:-20}
records=${2:-30000}
seconds=${3:-8}
drain=${4:-250}
fault=${5:-none}

if [ -z "${VELM_BIN:-}" ]; then
  cmake --preset native >/dev/null
  cmake --build --preset native -j 3 --target VELMLog velm_test_host velmreg velm_decode >/dev/null
  bin="$root/build/native"
  lib="$bin/libVELMLog.so"
  host="$bin/tests/velm_test_host"
  velmreg="$bin/tools/velmreg"
  decode="$bin/tools/velm_decode"
else
  lib="$VELM_BIN/libVELMLog.so"
  host="$VELM_BIN/velm_test_host"
  velmreg="$VELM_BIN/velmreg"
  decode="$VELM_BIN/velm_decode"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/velm-backlog.XXXXXX")
server_pid=""
host_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$host_pid" ]; then kill -9 "$host_pid" 2>/dev/null || true; fi
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

export VELM_REGISTRY_ROOT="$work/registry"
install="$work/install"
mkdir -p "$install/VELMLog" "$install/VELMRun" "$work/ftp" "$work/bin"
printf '[LocalKey]\r\nserver ip=127.0.0.1\r\n[terminal id]\r\nid=12\r\n' >"$install/velmclient.ini"
reg() { "$velmreg" "$@" >/dev/null; }
setting='HKLM\SOFTWARE\ZYB VELM AGENT\QXLog\SETTING'
reg add 'HKLM\SOFTWARE\ZYB VELM AGENT' /v InstallPath /t REG_SZ /d "$install" /f
reg add "$setting" /v BlackBoxSize /t REG_DWORD /d 1 /f       # a rotation at every 100th record
reg add "$setting" /v ProcessInterval /t REG_DWORD /d 300 /f  # ms
reg add "$setting" /v RotationInterval /t REG_DWORD /d 1000 /f

user=backlogftp
password=qwzxplmokn
/usr/bin/python3 "$root/tests/ftp_server.py" --root "$work/ftp" --port-file "$work/ftp.port" \
  --user "$user" --password "$password" --fault "$fault" >/dev/null &
server_pid=$!
for _ in $(seq 200); do [ -s "$work/ftp.port" ] && break; sleep 0.05; done
read -r ftp_port control_port <"$work/ftp.port"
exec 3<>"/dev/tcp/127.0.0.1/$control_port" # the server lives as long as this connection
reg add "$setting" /v FtpUser /t REG_SZ /d "$user" /f
reg add "$setting" /v FtpPort /t REG_DWORD /d "$ftp_port" /f
printf '%s\n' "$password" | reg secret "$setting" /v FtpPassword

cp "$host" "$work/bin/oxservice.exe"
start=$(date +%s)
for i in $(seq 0 $((hosts - 1))); do
  "$work/bin/oxservice.exe" "$lib" net 1 records "$records" $((i * records + 1)) backlog \
    sleep 600000 >/dev/null 2>&1 &
  host_pid=$!
  sleep "$seconds"
  kill -9 "$host_pid"
  wait "$host_pid" 2>/dev/null || true
  host_pid=""
done
killed=$(date +%s)
"$work/bin/oxservice.exe" "$lib" net 1 drain "$install/VELMLog" $((drain * 1000)) unload \
  >"$work/last.out" 2>&1 || true
end=$(date +%s)

echo "STATS" >&3
read -r stats <&3
renames=$(sed -n 's/.*renames=\([0-9]*\).*/\1/p' <<<"$stats")
final=$(find "$work/ftp" -maxdepth 1 -type f -name 'data*' | wc -l)
temporary=$(find "$work/ftp" -maxdepth 1 -type f ! -name 'data*' | wc -l)
written=$((hosts * records))
# Every record that is still somewhere: on the server under a final name, or in the log directory.
found=$( (find "$work/ftp" -maxdepth 1 -type f -name 'data*' -print0 | xargs -0 -r "$decode";
  find "$install/VELMLog" -maxdepth 1 -type f \( -name 'BlackBoxFile_*' -o -name PluginLog.txt \) \
    -print0 | xargs -0 -r "$decode") | cut -d'|' -f1 | sort -un | wc -l)
left=$(find "$install/VELMLog" -maxdepth 1 -type f -name 'BlackBoxFile_*' | wc -l)
twice=$(find "$work/ftp" -maxdepth 1 -type f -name 'data*' -print0 | xargs -0 -r "$decode" |
  cut -d'|' -f1 | sort -n | uniq -d | wc -l)
echo "hosts killed: $hosts in $((killed - start)) s, last host: $(tr -d '\n' <"$work/last.out") in $((end - killed)) s"
echo "server: $stats"
echo "renames confirmed: $renames; files on the server: $final final, $temporary temporary"
echo "records written: $written; records lost: $((written - found)); on the server twice: $twice; BlackBox files left locally: $left"
[ "$final" -eq "$renames" ] && [ "$found" -eq "$written" ]
