#!/usr/bin/env bash
# Installs dependencies, builds the system (optimised) and runs its main job: a real tunnel
# through the tunnelsvc service. Two network namespaces joined by a veth pair; the test VPN
# server (TLS control side and TAP device) in one, the service (engine, adapter vifnet0, RPC
# server) in the other. The command-line RPC client logs in to the service like a user program,
# asks it to connect and accepts the VPN server's certificate by its MD5 fingerprint. Shows
# pings through the tunnel both ways and the decoded status, disconnects, stops the service and
# checks that resolv.conf is as before and vifnet0 is gone. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  exec sudo -- "$0" "$@"
fi

scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$(nproc)" --target vpn_test_server tunnelsvc tunnelsvc_rpcclient
server_bin="$PWD/build/release/tests/vpnserver/vpn_test_server"
service_bin="$PWD/build/release/vpn/tunnelsvc/src/service/tunnelsvc"
rpcclient_bin="$PWD/build/release/tests/rpcclient/tunnelsvc_rpcclient"

tag="zd$$"
ns_server="${tag}s"
ns_client="${tag}c"
work="$(mktemp -d /tmp/zt-demo.XXXXXX)"

# Bound of every wait below: it only catches a hang. On quiet cores each step takes a second or
# less; on a loaded machine (every core busy) the service's start, the login and the connection
# take many times as long.
bound=180

tail_pid=""
cleanup() {
  [ -z "$tail_pid" ] || kill "$tail_pid" 2>/dev/null || true
  [ -z "${service_tail:-}" ] || kill "$service_tail" 2>/dev/null || true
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

# Waits up to the bound for a line matching the pattern from the file descriptor; echoes the
# lines it reads.
line_seen=""
rpc_lines=""
await_line() {
  local fd="$1" pattern="$2" line left status
  local deadline=$((SECONDS + bound))
  while left=$((deadline - SECONDS)); [ "$left" -gt 0 ]; do
    status=0
    IFS= read -r -t "$left" -u "$fd" line || status=$?
    # read's status is above 128 when the time ran out, 1 at the end of the output.
    [ "$status" -le 128 ] || break
    if [ "$status" -ne 0 ]; then
      echo "demo: the output ended before '$pattern'" >&2
      return 1
    fi
    printf '   %s\n' "$line"
    rpc_lines+="$line"$'\n'
    if [[ "$line" =~ $pattern ]]; then
      line_seen="$line"
      return 0
    fi
  done
  echo "demo: no '$pattern' within ${bound} s" >&2
  return 1
}

# Waits up to the bound for the background process to end; its exit status.
await_exit() {
  local pid="$1" what="$2"
  local deadline=$((SECONDS + bound))
  while kill -0 "$pid" 2>/dev/null; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "demo: $what still running ${bound} s later" >&2
      return 1
    fi
    sleep 0.1
  done
  wait "$pid"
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
# client 10.200.0.2/24, name server 10.201.0.53 and the route to 10.201.0.0/24. Its log exists
# before it starts, so that following it never depends on when the server's shell opens it.
mkfifo "$work/server.in"
: > "$work/server.log"
ip netns exec "$ns_server" "$server_bin" --listen 10.88.0.1:4500 --tap "${tag}t" \
  --tls-cert "$pki/chain.pem" --tls-key "$pki/server.key" --user demo --password-file "$work/password" \
  --client-ip 10.200.0.2/24 --dns1 10.201.0.53 --dns-suffix demo.example --routes "0x03,10.201.0.0/24" \
  < "$work/server.in" >> "$work/server.log" 2>&1 &
server_pid=$!
exec 8> "$work/server.in"
exec 7< <(tail -n +1 -f "$work/server.log")
tail_pid=$!
await_line 7 '^listening'
ip -n "$ns_server" addr add 10.201.0.1/24 dev "${tag}t"
ip -n "$ns_server" link set "${tag}t" mtu 1434 up
ip -n "$ns_server" route add 10.200.0.0/24 dev "${tag}t"

step "tunnelsvc in $ns_client: its files in $work/svc, resolv.conf a copy bound over the real one"
# A private mount namespace for the service, so the machine's own resolv.conf is never touched;
# state (name servers, routes, instance lock) and configuration live in the work directory. Its
# log exists before it starts, as the server's.
mkdir -m 700 "$work/svc" "$work/svc/config"
: > "$work/service.log"
cp /etc/resolv.conf "$work/svc/resolv.conf"
cp /etc/resolv.conf "$work/resolv.before"
# shellcheck disable=SC2016  # expanded by the inner shell
ip netns exec "$ns_client" env ZT_STATE_DIR="$work/svc/state" ZT_CONFIG_DIR="$work/svc/config" \
  ZT_LOCK_PROBE_DIR="$work/svc" unshare --mount --propagation private /bin/sh -c \
  'mount --bind "$1" /etc/resolv.conf && shift && exec "$@"' sh "$work/svc/resolv.conf" "$service_bin" "$work/svc" \
  < /dev/null >> "$work/service.log" 2>&1 &
service_pid=$!
exec 6< <(tail -n +1 -f "$work/service.log")
service_tail=$!
await_line 6 'is running$'

step "RPC client logs in (owner eligible); connect as 'demo'; the certificate is accepted by fingerprint"
fingerprint="$(openssl x509 -in "$pki/server.pem" -noout -fingerprint -md5 | cut -d= -f2)"
echo "   server certificate MD5 $fingerprint"
coproc RPC { ip netns exec "$ns_client" env HOME="$work" "$rpcclient_bin" --fingerprint "$fingerprint" \
  --connect-timeout "$((bound * 1000))" 2>&1; }
rpc_in="${RPC[1]}"
await_line "${RPC[0]}" '^ready '
# The password goes over the client's standard input, never a command line.
printf 'connect 10.88.0.1:4500 demo %s\n' "$(cat "$work/password")" >&"$rpc_in"
await_line "${RPC[0]}" '^connect code=0 id='
vpn_id="$(sed -E 's/.* id=([0-9]+).*/\1/' <<< "$line_seen")"
await_line "${RPC[0]}" '^certificate .* accepted'
echo "wait 3 $((bound * 1000))" >&"$rpc_in"
await_line "${RPC[0]}" '^wait (ok|timeout)'
[[ "$line_seen" == "wait ok state=3" ]] || { echo "demo: not connected" >&2; exit 1; }
await_line 7 '^routes sent'
# The route arrives in the client's main loop just after the connection; wait for it.
route_deadline=$((SECONDS + bound))
while [ -z "$(ip -n "$ns_client" route show 10.201.0.0/24)" ]; do
  if [ "$SECONDS" -ge "$route_deadline" ]; then
    echo "demo: no route to 10.201.0.0/24 within ${bound} s" >&2
    exit 1
  fi
  sleep 0.1
done
ip -n "$ns_client" -4 addr show dev vifnet0 | sed 's/^/   /'
ip -n "$ns_client" route show 10.201.0.0/24 | sed 's/^/   /'
grep -E '^(nameserver|search)' "$work/svc/resolv.conf" | sed 's/^/   resolv.conf: /'

step "ping through the tunnel: client -> VPN side, VPN side -> client"
# Three replies each way, however late (a loaded machine may lose a request): until the bound.
ip netns exec "$ns_client" ping -c 3 -i 0.3 -w "$bound" 10.201.0.1
ip netns exec "$ns_server" ping -c 3 -i 0.3 -w "$bound" 10.200.0.2

step "status: the service's record, decoded, and the last status event"
echo status >&"$rpc_in"
await_line "${RPC[0]}" '^status code=0 '
grep '^event status' <<< "$rpc_lines" | tail -1 | sed 's/^/   last event: /'

step "disconnect, stop the service"
echo "disconnect $vpn_id" >&"$rpc_in"
await_line "${RPC[0]}" '^disconnect code=0'
echo "wait 0 $((bound * 1000))" >&"$rpc_in"
await_line "${RPC[0]}" '^wait (ok|timeout)'
[[ "$line_seen" == "wait ok state=0" ]] || { echo "demo: not disconnected" >&2; exit 1; }
echo quit >&"$rpc_in"
kill -TERM "$service_pid"
await_line 6 'is stopping$'
await_exit "$service_pid" "the service" || true
kill "$service_tail" 2>/dev/null || true
exec 6<&-
if cmp -s "$work/resolv.before" "$work/svc/resolv.conf"; then
  echo "   resolv.conf: as before the connection"
else
  echo "demo: resolv.conf differs from before" >&2
  exit 1
fi
if ip -n "$ns_client" link show vifnet0 >/dev/null 2>&1; then
  echo "demo: vifnet0 still there" >&2
  exit 1
fi
echo "   vifnet0: gone"
echo quit >&8
await_line 7 '^stopped$'
await_exit "$server_pid" "the test VPN server"
exec 7<&- 8>&-
echo "demo: done"
