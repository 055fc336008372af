#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12. Idempotent:
# when every package is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev
  libhowardhinnant-date-dev
  libssl-dev zlib1g-dev libboost-dev libboost-regex-dev libxml2-dev
  libcurl4-openssl-dev libldap2-dev libkrb5-dev libnl-3-dev libnl-route-3-dev uuid-dev
  libc-ares-dev
  # fuzz targets, built with clang and run by hand
  clang libclang-rt-14-dev
  # real peers and tools the tests drive
  openssl iproute2 util-linux procps netbase socat iperf3 dnsmasq-base busybox iputils-ping ethtool
  # packet rules in the tests' network namespaces (a lost update registration)
  nftables
  python3 python3-cryptography python3-dateutil tinyproxy-bin libxml2-utils
  # the configuration database benchmark's anchor (never linked by the product)
  libsqlite3-dev
  # tunnels the benchmark compares with, and the profiler for it
  openvpn wireguard-go wireguard-tools linux-perf
  # the database RPC benchmark's anchor: redis 7 with TLS (redis-check-rdb runs as the server)
  redis-tools
  # the authentication tests' Kerberos KDC, Samba's NTLM helper with winbindd, and
  # independent Kerberos and NTLM clients
  krb5-kdc krb5-admin-server krb5-user winbind python3-gssapi python3-ntlm-auth
  # the service's unit check
  systemd
  # the network log streams' and mail client's peers (swaks needs the HMAC module for CRAM-MD5)
  rsyslog freeradius freeradius-utils python3-aiosmtpd swaks libdigest-hmac-perl
  # the directory client's peer and its tools
  slapd ldap-utils libsasl2-modules
  # the administrator rights of the user programs (pkexec through polkit)
  pkexec polkitd dbus
  # the desktop programs' autostart files and URL opener, checked and run for real
  desktop-file-utils xdg-utils
  # the manual pages, rendered with man's warnings in the install layout test
  man-db groff-base
  # the desktop programs' Qt front ends, run under Xvfb with a session bus of their own
  qt6-base-dev xvfb python3-dbus python3-gi fonts-dejavu-core
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
# The zone tables' regeneration test expects the tzdata they were generated from.
if dpkg --compare-versions "$(dpkg-query -W -f='${Version}' tzdata 2>/dev/null || echo 0)" lt 2026f; then
  missing+=(tzdata)
fi

# Another apt or dpkg run (a second clone's install, the unattended upgrades of a machine that
# has just booted) may hold the package manager's locks: wait for them, up to this many seconds,
# rather than fail at once.
APT_LOCK_WAIT=300

# The process that holds a lock on the file, as /proc/locks lists it; nothing when none does.
lock_holder() {
  local dev ino
  read -r dev ino < <(stat -L -c '%d %i' "$1" 2>/dev/null) || return 0
  local id
  id=$(printf '%02x:%02x:%d' $(( ((dev >> 8) & 0xfff) | ((dev >> 32) & ~0xfff) )) \
         $(( (dev & 0xff) | ((dev >> 12) & ~0xff) )) "$ino")
  awk -v id="$id" '$2 != "->" && $6 == id { print $5; exit }' /proc/locks
}

# Waits while another process holds any of the lock files, saying so in one line. A holder tells
# nobody when it lets go, so this looks once a second, as apt-get's own lock time-out does. After
# APT_LOCK_WAIT seconds apt-get runs anyway and reports the lock.
wait_for_apt_locks() {
  local deadline=$((SECONDS + APT_LOCK_WAIT)) said="" file holder
  while :; do
    holder=""
    for file in "$@"; do
      holder=$(lock_holder "$file")
      [ -z "$holder" ] || break
    done
    [ -n "$holder" ] || return 0
    if [ -z "$said" ]; then
      echo "waiting up to ${APT_LOCK_WAIT} s for the package manager's lock $file," \
           "held by process $holder ($(cat "/proc/$holder/comm" 2>/dev/null || echo gone))"
      said=1
    fi
    [ "$SECONDS" -lt "$deadline" ] || return 0
    sleep 1
  done
}

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  # apt-get's own time-out covers only dpkg's locks, not the package lists' nor the downloads'.
  eval "$(apt-config shell APT_LISTS Dir::State::Lists/d APT_ARCHIVES Dir::Cache::Archives/d \
            DPKG_STATUS Dir::State::status/f)"
  DPKG_ADMIN=$(dirname "$DPKG_STATUS")
  wait_for_apt_locks "${APT_LISTS}lock"
  $SUDO apt-get -o DPkg::Lock::Timeout="$APT_LOCK_WAIT" update -qq
  wait_for_apt_locks "$DPKG_ADMIN/lock-frontend" "$DPKG_ADMIN/lock" "${APT_ARCHIVES}lock"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout="$APT_LOCK_WAIT" \
    install -y -qq --no-install-recommends "${missing[@]}"
fi

# Daemons the tests start themselves never run as system services.
if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  for unit in krb5-kdc krb5-admin-server winbind rsyslog freeradius slapd; do
    if systemctl is-enabled --quiet "$unit" 2>/dev/null || systemctl is-active --quiet "$unit" 2>/dev/null; then
      $SUDO systemctl disable --now "$unit" >/dev/null 2>&1 || true
    fi
  done
fi
