#!/usr/bin/env bash
# One TCP stream (iperf3) from one network namespace to another, in one run:
#   veth       the bare veth pair between them
#   ours       through our tunnel: tunnel_driver (engine through the facade) -> vpn_test_server
#   service    through the tunnelsvc service, connected by the test RPC client after a TLS login
#              to vpn_test_server's control side (key exchange period longer than the run)
#   openvpn    through OpenVPN 2.6: TAP, AES-128-GCM, TLS mode with a small PKI made here
#   wireguard  through wireguard-go
# Prints Mbit/s of each, the ratios of ours to the others, the service's to ours, and the CPU
# seconds per GB of our client process and of the service. Ours is measured three times in the
# same tunnel: one stream, the download direction (iperf3 -R) and four streams (-P 4), each with
# its client CPU. Needs root.
#
# usage: bench/tunnel-throughput.sh [BUILD_DIR]   (default: build/release, built when missing)
# SECONDS_PER_RUN (default 10) sets the length of each iperf3 run; BENCHMARKS picks some of
# "veth ours service openvpn wireguard"; PERF_DATA=FILE records a profile of our client during its run.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${1:-build/release}"
duration="${SECONDS_PER_RUN:-10}"
[ "$(id -u)" -eq 0 ] || { echo "needs root" >&2; exit 1; }
for tool in iperf3 openvpn wireguard-go wg openssl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

if [[ " ${BENCHMARKS:-ours service} " == *" ours "* || " ${BENCHMARKS:-ours service} " == *" service "* ]] &&
  { [ ! -x "$build_dir/tests/vpnserver/vpn_test_server" ] || [ ! -x "$build_dir/tests/e2e/tunnel_driver" ] ||
    [ ! -x "$build_dir/vpn/tunnelsvc/src/service/tunnelsvc" ] || [ ! -x "$build_dir/tests/rpcclient/tunnelsvc_rpcclient" ]; }; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build_dir" --target vpn_test_server tunnel_driver tunnelsvc tunnelsvc_rpcclient
fi
server_bin="$(realpath -m "$build_dir/tests/vpnserver/vpn_test_server")"
driver_bin="$(realpath -m "$build_dir/tests/e2e/tunnel_driver")"
service_bin="$(realpath -m "$build_dir/vpn/tunnelsvc/src/service/tunnelsvc")"
rpcclient_bin="$(realpath -m "$build_dir/tests/rpcclient/tunnelsvc_rpcclient")"

tag="zb$$"
ns_server="${tag}s"
ns_client="${tag}c"
work="$(mktemp -d /tmp/zt-bench.XXXXXX)"
pids=()

source bench/netns-pki.sh

# iperf3 from the client namespace to the address, with further iperf3 client arguments; sets
# mbit and bytes.
measure() {
  local target="$1" server
  shift
  ip netns exec "$ns_server" iperf3 -s -B "$target" >/dev/null 2>&1 &
  server=$!
  pids+=($server)
  disown "$server"
  in_server timeout 10 bash -c 'until ss -ltn | grep -q ":5201 "; do sleep 0.1; done'
  in_client iperf3 -c "$target" -t "$duration" -J -Z "$@" > "$work/iperf.json" || true
  kill "$server" 2>/dev/null || true
  read -r mbit bytes < <(python3 - "$work/iperf.json" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
if "error" in data:
    sys.exit("iperf3: " + data["error"])
end = data["end"]
print("%.0f %d" % (end["sum_received"]["bits_per_second"] / 1e6, end["sum_received"]["bytes"]))
PY
  )
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

bench_veth() {
  make_namespaces
  measure 10.88.0.1
}

# The test VPN server in the server namespace with these options, its TAP set up as the far end
# of the tunnel (10.201.0.1, the clients' net 10.200.0.0/24 routed into it).
start_server() {
  ip netns exec "$ns_server" "$server_bin" --listen 10.88.0.1:4500 --tap "${tag}t" "$@" \
    < /dev/null > "$work/server.log" 2>&1 &
  pids+=($!)
  disown
  wait_for_line "$work/server.log" "listening"
  in_server ip addr add 10.201.0.1/24 dev "${tag}t"
  in_server ip link set "${tag}t" mtu 1434 up
  in_server ip route add 10.200.0.0/24 dev "${tag}t"
}

bench_ours() {
  make_namespaces
  # The secret and key go through a file only root can read, never the command lines.
  (umask 077 && printf 'secret %s\nkey %s\n' "$(openssl rand -hex 128)" "$(openssl rand -hex 16)" > "$work/keys")
  start_server --key-file "$work/keys" --client-net 10.200.0.0/24
  mkdir -p "$work/state"
  # The driver keeps the tunnel up while its input stays open.
  mkfifo "$work/driver.in"
  # Started without a shell function around it, so that $! is the driver itself (ip execs it).
  ip netns exec "$ns_client" "$driver_bin" --debug 0 --state-dir "$work/state" --server 10.88.0.1:4500 --adapter 10.200.0.2/24 \
    --key-file "$work/keys" --route 10.201.0.0/24 --gateway 10.200.0.1 \
    < "$work/driver.in" > "$work/driver.log" 2>&1 &
  local driver=$!
  pids+=($driver)
  disown "$driver"
  exec 9> "$work/driver.in"
  wait_for_line "$work/driver.log" "^up$"
  local before after run args
  for run in one "-R" "-P 4"; do
    args=()
    [ "$run" = one ] || read -r -a args <<< "$run"
    before="$(cpu_ticks "$driver")"
    if [ -n "${PERF_DATA:-}" ] && [ "$run" = one ]; then
      perf record -q -g -p "$driver" -o "$PERF_DATA" -- sleep "$duration" 2>/dev/null &
    fi
    measure 10.201.0.1 "${args[@]}"
    after="$(cpu_ticks "$driver")"
    ours_mbit[$run]="$mbit"
    ours_cpu[$run]="$(python3 -c 'import sys; b, a, hz, n = map(int, sys.argv[1:]); print("%.2f" % ((a - b) / hz / (n / 1e9)))' \
      "$before" "$after" "$(getconf CLK_TCK)" "$bytes")"
  done
  mbit="${ours_mbit[one]}"
  cpu_per_gb="${ours_cpu[one]}"
  echo "down" >&9
  exec 9>&-
  timeout 20 tail --pid="$driver" -f /dev/null || true
}

bench_service() {
  make_namespaces
  make_pki
  local pki="$work/pki"
  cat "$pki/server.crt" "$pki/ca.crt" > "$pki/chain.pem"
  (umask 077 && printf 'bench-%s\n' "$(openssl rand -hex 12)" > "$work/password")
  start_server --tls-cert "$pki/chain.pem" --tls-key "$pki/server.key" --user bench \
    --password-file "$work/password" --client-ip 10.200.0.2/24 --routes "0x03,10.201.0.0/24" --cep 3600
  # The service's paths in the work directory; its resolv.conf is a copy bound over the real one
  # in a mount namespace of its own.
  mkdir -m 700 "$work/svc" "$work/svc/config"
  cp /etc/resolv.conf "$work/svc/resolv.conf"
  # shellcheck disable=SC2016  # expanded by the inner shell
  ip netns exec "$ns_client" env ZT_STATE_DIR="$work/svc/state" ZT_CONFIG_DIR="$work/svc/config" \
    ZT_LOCK_PROBE_DIR="$work/svc" unshare --mount --propagation private /bin/sh -c \
    'mount --bind "$1" /etc/resolv.conf && shift && exec "$@"' sh "$work/svc/resolv.conf" "$service_bin" "$work/svc" \
    < /dev/null > "$work/service.log" 2>&1 &
  local service=$!
  pids+=("$service")
  disown "$service"
  wait_for_line "$work/service.log" "is running"
  local fingerprint
  fingerprint="$(openssl x509 -in "$pki/server.crt" -noout -fingerprint -md5 | cut -d= -f2)"
  # The RPC client stays connected (the owner must) and answers the certificate question.
  mkfifo "$work/rpc.in"
  ip netns exec "$ns_client" env HOME="$work" "$rpcclient_bin" --fingerprint "$fingerprint" < "$work/rpc.in" > "$work/rpc.log" 2>&1 &
  pids+=($!)
  disown
  exec 9> "$work/rpc.in"
  wait_for_line "$work/rpc.log" "^ready"
  printf 'connect 10.88.0.1:4500 bench %s\nwait 3 30000\n' "$(cat "$work/password")" >&9
  wait_for_line "$work/rpc.log" "^wait ok state=3"
  in_client timeout 10 bash -c 'until ip route show 10.201.0.0/24 | grep -q .; do sleep 0.1; done'
  local before after
  before="$(cpu_ticks "$service")"
  measure 10.201.0.1
  after="$(cpu_ticks "$service")"
  printf 'quit\n' >&9
  exec 9>&-
  kill -TERM "$service" 2>/dev/null || true
  timeout 30 tail --pid="$service" -f /dev/null || true
  service_cpu_per_gb="$(python3 -c 'import sys; b, a, hz, n = map(int, sys.argv[1:]); print("%.2f" % ((a - b) / hz / (n / 1e9)))' \
    "$before" "$after" "$(getconf CLK_TCK)" "$bytes")"
}

bench_openvpn() {
  make_namespaces
  make_pki
  local pki="$work/pki" common=(--dev-type tap --proto udp --data-ciphers AES-128-GCM --cipher AES-128-GCM
    --disable-dco --dh none --ca "$work/pki/ca.crt" --verb 3 --ping 5)
  ip netns exec "$ns_server" openvpn "${common[@]}" --dev "${tag}o" --local 10.88.0.1 --port 1194 --tls-server \
    --cert "$pki/server.crt" --key "$pki/server.key" --ifconfig 10.89.0.1 255.255.255.0 \
    --remote-cert-tls client > "$work/openvpn-server.log" 2>&1 &
  pids+=($!)
  disown
  ip netns exec "$ns_client" openvpn "${common[@]}" --dev "${tag}o" --remote 10.88.0.1 1194 --nobind --tls-client \
    --cert "$pki/client.crt" --key "$pki/client.key" --ifconfig 10.89.0.2 255.255.255.0 \
    --remote-cert-tls server > "$work/openvpn-client.log" 2>&1 &
  pids+=($!)
  disown
  wait_for_line "$work/openvpn-client.log" "Initialization Sequence Completed"
  wait_for_line "$work/openvpn-server.log" "Initialization Sequence Completed"
  measure 10.89.0.1
}

bench_wireguard() {
  make_namespaces
  local ns side peer_side
  umask 077
  for side in s c; do
    wg genkey > "$work/wg-$side.key"
    wg pubkey < "$work/wg-$side.key" > "$work/wg-$side.pub"
  done
  # wireguard-go keeps its control socket under /var/run/wireguard by interface name, so the
  # two ends need different names.
  for side in s c; do
    ns="${tag}$side"
    if [ "$side" = s ]; then peer_side=c; else peer_side=s; fi
    WG_PROCESS_FOREGROUND=1 ip netns exec "$ns" wireguard-go "${tag}w$side" > "$work/wg-$side.log" 2>&1 &
    pids+=($!)
    disown
    ip netns exec "$ns" timeout 10 bash -c 'until ip link show "$0" >/dev/null 2>&1; do sleep 0.1; done' "${tag}w$side"
    local endpoint=()
    [ "$side" = c ] && endpoint=(endpoint 10.88.0.1:51820)
    ip netns exec "$ns" wg set "${tag}w$side" private-key "$work/wg-$side.key" listen-port 51820 \
      peer "$(cat "$work/wg-$peer_side.pub")" allowed-ips 10.90.0.0/24 "${endpoint[@]}"
    ip netns exec "$ns" ip addr add "10.90.0.$([ "$side" = s ] && echo 1 || echo 2)/24" dev "${tag}w$side"
    ip netns exec "$ns" ip link set "${tag}w$side" up
  done
  measure 10.90.0.1
}

declare -A result ours_mbit ours_cpu
for name in ${BENCHMARKS:-veth ours service openvpn wireguard}; do
  "bench_$name"
  result[$name]="$mbit"
  extra=""
  [ "$name" = ours ] && extra="  (client CPU ${cpu_per_gb} s/GB)"
  [ "$name" = service ] && extra="  (service CPU ${service_cpu_per_gb} s/GB)"
  printf '%-10s %6s Mbit/s%s\n' "$name:" "$mbit" "$extra"
  if [ "$name" = ours ]; then
    for run in "-R" "-P 4"; do
      printf '%-10s %6s Mbit/s  (client CPU %s s/GB)\n' "ours $run:" "${ours_mbit[$run]}" "${ours_cpu[$run]}"
    done
  fi
done
cleanup

[ -n "${result[ours]:-}" ] || exit 0
if [ -n "${result[service]:-}" ]; then
  python3 -c 'import sys; s, o = map(float, sys.argv[1:]); print(f"service/ours: {s / o:.2f}  (target 0.90)")' \
    "${result[service]}" "${result[ours]}"
fi
python3 - "${result[ours]}" "${result[openvpn]:-0}" "${result[wireguard]:-0}" "${result[veth]:-0}" \
  "${ours_mbit["-R"]:-0}" "${ours_cpu[one]:-0}" "${ours_cpu["-R"]:-0}" "${ours_cpu["-P 4"]:-0}" <<'PY'
import sys
ours, openvpn, wireguard, veth, download = map(float, sys.argv[1:6])
cpu = list(map(float, sys.argv[6:]))
for name, other, target in (("openvpn", openvpn, "target 1.5"), ("wireguard", wireguard, "target 1.0, aim 2.0"),
                            ("veth", veth, "")):
    if other:
        print(f"ours/{name + ':':<11} {ours / other:.2f}" + (f"  ({target})" if target else ""))
if veth:
    print(f"ours -R/veth:    {download / veth:.2f}")
checks = [("client CPU <= 2.5 s/GB", max(cpu) <= 2.5)]
if veth:
    checks += [("one stream >= 0.3x veth", ours >= 0.3 * veth), ("download >= 0.25x veth", download >= 0.25 * veth)]
if wireguard:
    checks.append(("one stream >= 5x wireguard", ours >= 5 * wireguard))
print("targets: " + ", ".join(f"{name} {'met' if ok else 'MISSED'}" for name, ok in checks))
PY
