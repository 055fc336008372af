#!/usr/bin/env bash
# Installs dependencies, builds the system (optimised) and runs its main job: a real tunnel.
# Two network namespaces joined by a veth pair; the test VPN server with its TAP device in one,
# the tunnel driver (the engine through its facade, adapter vifnet0) in the other. Shows a ping
# through the tunnel and the tunnel's status, then tears everything down. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  exec sudo -- "$0" "$@"
fi

scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$(nproc)"
server_bin="$PWD/build/release/tests/vpnserver/vpn_test_server"
driver_bin="$PWD/build/release/tests/e2e/tunnel_driver"

tag="zd$$"
ns_server="${tag}s"
ns_client="${tag}c"
work="$(mktemp -d /tmp/zt-demo.XXXXXX)"

tail_pid=""
cleanup() {
  [ -z "$tail_pid" ] || kill "$tail_pid" 2>/dev/null || true
  for ns in "$ns_server" "$ns_client"; do
    if ip netns list | grep -qw "$ns"; then
      for pid in $(ip netns pids "$ns"); do kill -9 "$pid" 2>/dev/null || true; done
      ip netns delete "$ns"
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }

# Waits for a line matching the pattern from the file descriptor; echoes the lines it reads.
await_line() {
  local fd="$1" pattern="$2" line
  while IFS= read -r -t 30 -u "$fd" line; do
    printf '   %s\n' "$line"
    [[ "$line" =~ $pattern ]] && return 0
  done
  echo "demo: no '$pattern' in time" >&2
  return 1
}

step "network namespaces $ns_server (VPN server) and $ns_client (client), veth 10.88.0.1 - 10.88.0.2"
ip netns add "$ns_server"
ip netns add "$ns_client"
ip link add "${tag}a" type veth peer name "${tag}b"
ip link set "${tag}a" netns "$ns_server"
ip link set "${tag}b" netns "$ns_client"
ip -n "$ns_server" addr add 10.88.0.1/24 dev "${tag}a"
ip -n "$ns_client" addr add 10.88.0.2/24 dev "${tag}b"
for ns in "$ns_server" "$ns_client"; do ip -n "$ns" link set lo up; done
ip -n "$ns_server" link set "${tag}a" up
ip -n "$ns_client" link set "${tag}b" up

# The secret and key reach both programs through a file only root can read, never their
# command lines (which every local user can see).
(umask 077 && printf 'secret %s\nkey %s\n' "$(openssl rand -hex 128)" "$(openssl rand -hex 16)" > "$work/keys")

step "test VPN server on 10.88.0.1:4500, its TAP ${tag}t on the VPN side 10.201.0.1/24"
# The server reads its commands from a FIFO and writes its events to a file.
mkfifo "$work/server.in"
ip netns exec "$ns_server" "$server_bin" --listen 10.88.0.1:4500 --tap "${tag}t" --key-file "$work/keys" \
  --client-net 10.200.0.0/24 < "$work/server.in" > "$work/server.log" 2>&1 &
server_pid=$!
exec 8> "$work/server.in"
exec 7< <(tail -n +1 -f "$work/server.log")
tail_pid=$!
await_line 7 '^listening'
ip -n "$ns_server" addr add 10.201.0.1/24 dev "${tag}t"
ip -n "$ns_server" link set "${tag}t" mtu 1434 up
ip -n "$ns_server" route add 10.200.0.0/24 dev "${tag}t"

step "tunnel up through the facade: adapter vifnet0 10.200.0.2/24, route 10.201.0.0/24 via 10.200.0.1"
mkdir -m 700 "$work/state"
cp /etc/resolv.conf "$work/resolv.conf"
coproc DRIVER { ip netns exec "$ns_client" "$driver_bin" --debug 0 --state-dir "$work/state" \
  --server 10.88.0.1:4500 --adapter 10.200.0.2/24 --key-file "$work/keys" \
  --route 10.201.0.0/24 --gateway 10.200.0.1 --dns 10.201.0.53 --resolv-conf "$work/resolv.conf" \
  2>&1; }
driver_in="${DRIVER[1]}"
await_line "${DRIVER[0]}" '^up$'
await_line 7 '^connect '
ip -n "$ns_client" -4 addr show dev vifnet0 | sed 's/^/   /'
ip -n "$ns_client" route show 10.201.0.0/24 | sed 's/^/   /'

step "ping through the tunnel: client -> VPN side, VPN side -> client"
ip netns exec "$ns_client" ping -c 3 -i 0.3 10.201.0.1
ip netns exec "$ns_server" ping -c 3 -i 0.3 10.200.0.2

step "tunnel status (primary cipher slot, last packet ids sent and received, dead flag)"
echo status >&"$driver_in"
await_line "${DRIVER[0]}" '^status '

step "teardown"
echo down >&"$driver_in"
await_line "${DRIVER[0]}" '^down$'
echo quit >&8
await_line 7 '^stopped$'
wait "$server_pid"
exec 7<&- 8>&-
echo "demo: done"
