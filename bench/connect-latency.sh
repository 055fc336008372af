#!/usr/bin/env bash
# Connection latency of our VPN client against OpenVPN 2.6 (TAP, AES-128-GCM, TLS mode, RSA 2048
# both, each client checking the server's certificate against the test CA), ten rounds each, in
# one run:
#   start     client start to the first echo reply through the tunnel
#   restart   server stopped with SIGTERM and started again: its ready line ("listening";
#             OpenVPN's "link local (bound)") to the first reply, both clients retrying every
#             second (ours --reconnect-ms 1000; OpenVPN --connect-retry 1 1 and --tls-timeout 1,
#             its server with --explicit-exit-notify)
# The probe sends an echo request every 10 ms. Prints medians and 90th percentiles in ms and
# ours/OpenVPN for each (target: ours no slower on both). Needs root.
#
# usage: bench/connect-latency.sh [BUILD_DIR]   (default: build/release, built when missing)
# ROUNDS (default 10) sets the rounds per measurement.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${1:-build/release}"
rounds="${ROUNDS:-10}"
[ "$(id -u)" -eq 0 ] || { echo "needs root" >&2; exit 1; }
for tool in openvpn openssl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
if [ ! -x "$build_dir/tests/vpnserver/vpn_test_server" ] || [ ! -x "$build_dir/tests/e2e/vpn_client_driver" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build_dir" --target vpn_test_server vpn_client_driver
fi
server_bin="$(realpath -m "$build_dir/tests/vpnserver/vpn_test_server")"
driver_bin="$(realpath -m "$build_dir/tests/e2e/vpn_client_driver")"

tag="zl$$"
ns_server="${tag}s"
ns_client="${tag}c"
work="$(mktemp -d /tmp/zt-latency.XXXXXX)"
pids=()

source bench/netns-pki.sh

# Milliseconds of the wall clock, without starting a process.
now_ms() { local us=${EPOCHREALTIME/./}; echo $(( us / 1000 )); }

# Waits (up to 30 s) for a line matching the pattern in the file, looking every 10 ms.
wait_for_line_fast() {
  local file="$1" pattern="$2" tries=3000
  until grep -q -- "$pattern" "$file" 2>/dev/null; do
    tries=$(( tries - 1 ))
    [ "$tries" -gt 0 ] || { echo "timed out waiting for '$pattern' in $file:" >&2; tail -20 "$file" >&2; return 1; }
    sleep 0.01
  done
}

# The probe: from the client namespace it sends an echo request to TARGET every 10 ms (send
# errors while no route exists are ignored) until the first reply, 30 s at most, and prints
# "reply MS" (wall clock). With LOG and PATTERN it also looks for the pattern in LOG at every
# probe and prints "ready MS" for the first time it is there. It is started and its socket
# opened before the event it times, so that the start of Python does not count.
cat > "$work/probe.py" <<'PY'
import os, re, select, socket, struct, sys, time
target = sys.argv[1]
watch = (sys.argv[2], re.compile(sys.argv[3])) if len(sys.argv) > 3 else None
now_ms = lambda: time.time_ns() // 1000000
sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
ident = os.getpid() & 0xFFFF
def packet(seq):
    header = struct.pack("!BBHHH", 8, 0, 0, ident, seq & 0xFFFF)
    total = sum(struct.unpack("!4H", header))
    total = (total >> 16) + (total & 0xFFFF)
    total += total >> 16
    return struct.pack("!BBHHH", 8, 0, ~total & 0xFFFF, ident, seq & 0xFFFF)
def ready_seen():
    try:
        with open(watch[0], errors="replace") as log:
            return any(watch[1].search(line) for line in log)
    except FileNotFoundError:
        return False
print("armed", flush=True)
deadline = time.monotonic() + 30
seq = 0
while time.monotonic() < deadline:
    if watch and ready_seen():
        print("ready", now_ms(), flush=True)
        watch = None
    seq += 1
    try:
        sock.sendto(packet(seq), (target, 0))
    except OSError:
        pass
    end = time.monotonic() + 0.01
    while (left := end - time.monotonic()) > 0:
        if select.select([sock], [], [], left)[0]:
            data, source = sock.recvfrom(2048)
            head = (data[0] & 15) * 4
            if source[0] == target and data[head] == 0 and struct.unpack("!H", data[head + 4:head + 6])[0] == ident:
                print("reply", now_ms(), flush=True)
                sys.exit(0)
sys.exit("no reply from " + target)
PY

# Starts the probe (arguments as probe.py's) and waits until it is armed.
probe_arm() {
  : > "$work/probe.out"
  in_client python3 "$work/probe.py" "$@" > "$work/probe.out" 2>&1 &
  probe_pid=$!
  until grep -q '^armed' "$work/probe.out"; do
    kill -0 "$probe_pid" 2>/dev/null || { cat "$work/probe.out" >&2; return 1; }
    sleep 0.01
  done
}

# Waits for the probe's end; sets reply_ms and ready_ms.
probe_result() {
  wait "$probe_pid" || { cat "$work/probe.out" >&2; return 1; }
  reply_ms=$(awk '$1 == "reply" {print $2}' "$work/probe.out")
  ready_ms=$(awk '$1 == "ready" {print $2}' "$work/probe.out")
}

write_password() {
  umask 077
  printf 'bench-%s\n' "$(openssl rand -hex 8)" > "$work/password"
}

ours_server() {
  ip netns exec "$ns_server" "$server_bin" --listen 10.88.0.1:4500 --tap "${tag}t" --tls-cert "$work/pki/server.crt" \
    --tls-key "$work/pki/server.key" --user bench --password-file "$work/password" \
    --client-ip 10.200.0.2/24 --routes "0x03,10.201.0.0/24" > "$work/ours-server.log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  disown
  wait_for_line_fast "$work/ours-server.log" "^listening"
  in_server ip addr add 10.201.0.1/24 dev "${tag}t"
  in_server ip link set "${tag}t" mtu 1434 up
  in_server ip route replace 10.200.0.0/24 dev "${tag}t"
}

ours_client() {
  # The driver keeps the tunnel up while its input stays open: a FIFO held by descriptor 9.
  # Started without a shell function around it, so that $! is the driver itself (ip execs it).
  rm -f "$work/driver.in"
  mkfifo "$work/driver.in"
  ip netns exec "$ns_client" env SSL_CERT_FILE="$work/pki/ca.crt" "$driver_bin" --server 10.88.0.1:4500 \
    --user bench --password-file "$work/password" --cert verify --reconnect-ms 1000 --state-dir "$work/state" \
    < "$work/driver.in" > "$work/ours-driver.log" 2>&1 &
  pids+=($!)
  disown
  exec 9> "$work/driver.in"
}

openvpn_common=()
openvpn_server() {
  openvpn_common=(--dev-type tap --proto udp --data-ciphers AES-128-GCM --cipher AES-128-GCM --disable-dco
    --dh none --ca "$work/pki/ca.crt" --verb 3 --ping 5)
  : > "$work/openvpn-server.log"
  ip netns exec "$ns_server" openvpn "${openvpn_common[@]}" --dev "${tag}o" --local 10.88.0.1 --port 1194 \
    --tls-server --cert "$work/pki/server.crt" --key "$work/pki/server.key" --ifconfig 10.89.0.1 255.255.255.0 \
    --remote-cert-tls client --explicit-exit-notify > "$work/openvpn-server.log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  disown
  # In point-to-point TLS mode the server's "Initialization Sequence Completed" only follows a
  # client's handshake; it is ready for one once its socket is bound.
  wait_for_line_fast "$work/openvpn-server.log" "link local (bound)"
}

openvpn_client() {
  ip netns exec "$ns_client" openvpn "${openvpn_common[@]}" --dev "${tag}o" --remote 10.88.0.1 1194 --nobind \
    --tls-client --cert "$work/pki/client.crt" --key "$work/pki/client.key" --ifconfig 10.89.0.2 255.255.255.0 \
    --remote-cert-tls server --connect-retry 1 1 --tls-timeout 1 > "$work/openvpn-client.log" 2>&1 &
  pids+=($!)
  disown
}

stop_server() {
  kill -TERM "$server_pid"
  while kill -0 "$server_pid" 2>/dev/null; do sleep 0.05; done
}

# One start round and one restart round of a kind; appends to the result files.
round() {
  local kind="$1" target ready t0
  make_namespaces
  mkdir -p "$work/state"
  if [ "$kind" = ours ]; then
    target=10.201.0.1 ready='^listening'
  else
    target=10.89.0.1 ready='link local \(bound\)'
  fi
  "${kind}_server"
  probe_arm "$target"
  t0=$(now_ms)
  "${kind}_client"
  probe_result
  echo $(( reply_ms - t0 )) >> "$work/$kind-start"

  stop_server
  # The old log holds the ready line too; the server's TAP (the probe's target) went with it.
  : > "$work/$kind-server.log"
  probe_arm "$target" "$work/$kind-server.log" "$ready"
  "${kind}_server"
  probe_result
  echo $(( reply_ms - ready_ms )) >> "$work/$kind-restart"
  cleanup
}

make_pki
write_password
for _ in $(seq "$rounds"); do
  round ours
  round openvpn
done

python3 - "$work" <<'PY'
import statistics, sys
work = sys.argv[1]
def load(name):
    return sorted(int(line) for line in open(f"{work}/{name}"))
def p90(values):
    return values[min(len(values) - 1, int(round(0.9 * (len(values) - 1))))]
for what in ("start", "restart"):
    ours, other = load("ours-" + what), load("openvpn-" + what)
    print(f"{what:8} ours    median {statistics.median(ours):7.0f} ms  p90 {p90(ours):6d} ms")
    print(f"{what:8} openvpn median {statistics.median(other):7.0f} ms  p90 {p90(other):6d} ms")
    print(f"{what:8} ours/openvpn median {statistics.median(ours) / statistics.median(other):.2f}  "
          f"p90 {p90(ours) / p90(other):.2f}  (target <= 1.00)")
PY
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs: on a shared machine the figures are noisy"
