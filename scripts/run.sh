#!/usr/bin/env bash
# The main job: builds libVELMLog.so and runs the demo service host. Under the name oxservice.exe
# it loads the module, writes audit records, reports the network up and waits while the module
# rotates them into BlackBox files and uploads them to an FTP server on loopback. Then it shows
# what arrived on the server and the module's trace. Everything lives in a temporary directory
# (installation, registry, server) that is removed at the end, so the script can be run again.
# Exit status 0 when every record arrived on the server exactly once.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh"

cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)" --target VELMLog velm_demo_host velmreg velm_decode
build="$root/build/native"
records=${VELM_DEMO_RECORDS:-1000}

work=$(mktemp -d "${TMPDIR:-/tmp}/velm-demo.XXXXXX")
server_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The machine as the agent's installer leaves it, in a registry of its own.
export VELM_REGISTRY_ROOT="$work/registry"
install="$work/install"
mkdir -p "$install/VELMLog" "$install/VELMRun" "$work/ftp" "$work/bin"
printf '[LocalKey]\r\nserver ip=127.0.0.1\r\n[terminal id]\r\nid=12\r\n' >"$install/velmclient.ini"
reg() { "$build/tools/velmreg" "$@" >/dev/null; }
setting='HKLM\SOFTWARE\ZYB VELM AGENT\QXLog\SETTING'
reg add 'HKLM\SOFTWARE\ZYB VELM AGENT' /v InstallPath /t REG_SZ /d "$install" /f
reg add "$setting" /v BlackBoxSize /t REG_DWORD /d 4 /f        # KB: a rotation every few 100 records
reg add "$setting" /v RotationInterval /t REG_DWORD /d 1500 /f # ms, instead of three minutes
reg add "$setting" /v ProcessInterval /t REG_DWORD /d 1000 /f  # ms, instead of one minute

# The FTP account exists for this run only; its password is made here and goes in on stdin.
user=demoupload
password=""
for byte in $(od -An -N10 -tu1 /dev/urandom); do
  password+=$(printf "\\$(printf '%03o' $((97 + byte % 26)))")
done
/usr/bin/python3 "$root/tests/ftp_server.py" --root "$work/ftp" --port-file "$work/ftp.port" \
  --user "$user" --password "$password" --log "$work/ftp.log" >/dev/null &
server_pid=$!
for _ in $(seq 200); do [ -s "$work/ftp.port" ] && break; sleep 0.05; done
read -r ftp_port control_port <"$work/ftp.port"
exec 3<>"/dev/tcp/127.0.0.1/$control_port" # the server lives as long as this connection
reg add "$setting" /v FtpUser /t REG_SZ /d "$user" /f
reg add "$setting" /v FtpPort /t REG_DWORD /d "$ftp_port" /f
printf '%s\n' "$password" | reg secret "$setting" /v FtpPassword
echo "FTP server on 127.0.0.1:$ftp_port, installation in $install"

cp "$build/tools/velm_demo_host" "$work/bin/oxservice.exe"
status=0
"$work/bin/oxservice.exe" "$build/libVELMLog.so" "$install/VELMLog" "$records" 120000 || status=$?

echo
echo "== on the server ($work/ftp)"
ls -l "$work/ftp" | tail -n +2
arrived=0
if compgen -G "$work/ftp/*" >/dev/null; then
  arrived=$("$build/tools/velm_decode" "$work"/ftp/* | wc -l)
  echo "first records:"
  "$build/tools/velm_decode" "$work"/ftp/data* | sort -t'|' -k1,1n | sed -n '1,3s/^/  /p'
fi
echo "$arrived records on the server, $records written"

echo
echo "== trace ($install/VELMRun/QXLog.txt), one line per record left out"
grep -av -e 'Write Normal' -e 'Write Alarm' "$install/VELMRun/QXLog.txt" | tr -d '\r' || true
echo "($(grep -ac -e 'Write Normal' -e 'Write Alarm' "$install/VELMRun/QXLog.txt") record lines)"

unique=0
if [ "$arrived" -gt 0 ]; then
  unique=$("$build/tools/velm_decode" "$work"/ftp/* | cut -d'|' -f1 | sort -u | wc -l)
fi
if [ "$status" -ne 0 ] || [ "$arrived" -ne "$records" ] || [ "$unique" -ne "$records" ]; then
  echo "FAILED: host status $status, $arrived records arrived ($unique distinct) of $records"
  exit 1
fi
echo
echo "OK: all $records records were rotated, uploaded once each, and removed locally"
