#!/usr/bin/env bash
# Installs dependencies, builds the system (optimised) and runs its main job: a real tunnel.
# Two network namespaces joined by a veth pair; the test VPN server (TLS control side and TAP
# device) in one, the VPN client driver (client, engine through its facade, adapter vifnet0) in
# the other. The client logs in over TLS, checking the server's certificate against a test CA
# made here; the tunnel's secret and key come from that login. Shows pings through the tunnel
# both ways and the tunnel's status, then tears everything down. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  exec sudo -- "$0" "$@"
fi

scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$(nproc)"
server_bin="$PWD/build/release/tests/vpnserver/vpn_test_server"
driver_bin="$PWD/build/release/tests/e2e/vpn_client_driver"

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

step "test CA and server certificate for 10.88.0.1 (RSA 2048, openssl), password file of mode 0600"
pki="$work/pki"
mkdir -m 700 "$pki"
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj "/CN=Demo VPN CA" \
  -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=10.88.0.1" \
  -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
printf 'subjectAltName=IP:10.88.0.1\nextendedKeyUsage=serverAuth\n' > "$pki/server.ext"
openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -days 2 \
  -sha256 -extfile "$pki/server.ext" -out "$pki/server.pem" 2>/dev/null
cat "$pki/server.pem" "$pki/ca.pem" > "$pki/chain.pem"
openssl x509 -in "$pki/server.pem" -noout -subject -ext subjectAltName | sed 's/^/   /'
# The password reaches both programs through a file only root can read, never their command
# lines (which every local user can see).
(umask 077 && printf 'demo-%s\n' "$(openssl rand -hex 12)" > "$work/password")

step "test VPN server on 10.88.0.1:4500 (TLS and UDP), its TAP ${tag}t on the VPN side 10.201.0.1/24"
# The server reads its commands from a FIFO and writes its events to a file. It gives the
# client 10.200.0.2/24, name server 10.201.0.53 and the route to 10.201.0.0/24.
mkfifo "$work/server.in"
ip netns exec "$ns_server" "$server_bin" --listen 10.88.0.1:4500 --tap "${tag}t" \
  --tls-cert "$pki/chain.pem" --tls-key "$pki/server.key" --user demo --password-file "$work/password" \
  --client-ip 10.200.0.2/24 --dns1 10.201.0.53 --dns-suffix demo.example --routes "0x03,10.201.0.0/24" \
  < "$work/server.in" > "$work/server.log" 2>&1 &
server_pid=$!
exec 8> "$work/server.in"
exec 7< <(tail -n +1 -f "$work/server.log")
tail_pid=$!
await_line 7 '^listening'
ip -n "$ns_server" addr add 10.201.0.1/24 dev "${tag}t"
ip -n "$ns_server" link set "${tag}t" mtu 1434 up
ip -n "$ns_server" route add 10.200.0.0/24 dev "${tag}t"

step "login as 'demo', certificate verified against the test CA; adapter vifnet0 and route from the server"
mkdir -m 700 "$work/state"
cp /etc/resolv.conf "$work/resolv.conf"
coproc DRIVER { ip netns exec "$ns_client" env SSL_CERT_FILE="$pki/ca.pem" "$driver_bin" --debug 0 \
  --state-dir "$work/state" --server 10.88.0.1:4500 --user demo --password-file "$work/password" \
  --cert verify --resolv-conf "$work/resolv.conf" 2>&1; }
driver_in="${DRIVER[1]}"
await_line "${DRIVER[0]}" '^up$'
await_line 7 '^routes sent'
# The route arrives in the client's main loop just after "up"; wait for it to be installed.
for _ in $(seq 100); do
  [ -z "$(ip -n "$ns_client" route show 10.201.0.0/24)" ] || break
  sleep 0.1
done
ip -n "$ns_client" -4 addr show dev vifnet0 | sed 's/^/   /'
ip -n "$ns_client" route show 10.201.0.0/24 | sed 's/^/   /'
grep -E '^(nameserver|search)' "$work/resolv.conf" | sed 's/^/   resolv.conf: /'

step "ping through the tunnel: client -> VPN side, VPN side -> client"
ip netns exec "$ns_client" ping -c 3 -i 0.3 10.201.0.1
ip netns exec "$ns_server" ping -c 3 -i 0.3 10.200.0.2

step "tunnel status (client running, key exchange state, cipher slot in use, safe-LAN state)"
echo status >&"$driver_in"
await_line "${DRIVER[0]}" '^state '

step "teardown"
echo down >&"$driver_in"
await_line "${DRIVER[0]}" '^down$'
echo quit >&8
await_line 7 '^stopped$'
wait "$server_pid"
exec 7<&- 8>&-
echo "demo: done"
