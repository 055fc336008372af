#!/bin/sh
# Installs the desktop programs' folders of a build tree with prefix /usr into a temporary DESTDIR and
# checks what lands there: the programs in /usr/local/zanto/vpnclient, the three desktop entries
# (valid) in /usr/share/applications. Only programs built in the tree are expected.
# usage: desktop_install_test.sh BUILD_DIR
set -eu
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
status=0
for program in TunnelQt TunnelWatch TunnelPane TunnelMenu; do
  script="$build/vpn/client/linux/$program/cmake_install.cmake"
  [ -f "$script" ] || continue
  if [ "$program" != TunnelQt ] && [ ! -x "$build/vpn/client/linux/$program/$program" ]; then
    continue
  fi
  DESTDIR="$root" cmake -DCMAKE_INSTALL_PREFIX=/usr -P "$script" > /dev/null
  if [ "$program" != TunnelQt ] && [ ! -x "$root/usr/local/zanto/vpnclient/$program" ]; then
    echo "missing: /usr/local/zanto/vpnclient/$program"
    status=1
  fi
done
for entry in TunnelPane TunnelMenu TunnelWatch; do
  file="$root/usr/share/applications/$entry.desktop"
  if [ ! -f "$file" ]; then
    echo "missing: /usr/share/applications/$entry.desktop"
    status=1
  elif ! desktop-file-validate "$file"; then
    status=1
  fi
done
grep -qx 'NoDisplay=true' "$root/usr/share/applications/TunnelWatch.desktop" || { echo "TunnelWatch shown in menus"; status=1; }
grep -qx 'Categories=Settings;Network;' "$root/usr/share/applications/TunnelPane.desktop" || { echo "TunnelPane categories"; status=1; }
exit $status
