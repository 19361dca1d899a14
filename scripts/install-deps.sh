#!/usr/bin/env bash
# Installs what the builds and tests need on Debian 12; does nothing when it is all there.
set -euo pipefail

packages=(cmake g++ make pkgconf unzip clang lld llvm python3 python3-pyftpdlib vsftpd libcurl4-openssl-dev googletest logrotate
  libbenchmark-dev g++-mingw-w64-i686-posix wine wine32:i386 libclang-rt-14-dev help2man lintian)

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
# The tests start vsftpd themselves, on loopback with a configuration of their own; the system
# service that the package starts on port 21 is not wanted: stopped and disabled when this script
# installed it.
if [[ " ${missing[*]} " == *" vsftpd "* ]] && command -v systemctl >/dev/null &&
  [ -d /run/systemd/system ]; then
  $sudo systemctl disable --now vsftpd.service || true
fi
