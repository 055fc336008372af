#!/usr/bin/env bash
# The database's TLS RPC against redis 7 with TLS, in the same run, on loopback.
# Our side: build/<tree>/bench/tinydb_rpc (Release), two calls (no result; a row of INT and a
# 64-character STRING) over 1 connection and over 8. Anchor: redis-benchmark --tls over 1 and 8
# connections (ping_mbulk, set, get, 64-byte values). redis runs as Debian's redis-check-rdb
# through a link named redis-server (package redis-tools: no system service appears).
# Prints calls/s, p50 and p99 of each, and the ratios against redis's mean of its three tests.
#
# usage: bench/tinydb-rpc.sh [BUILD_DIR] [CALLS_PER_CONNECTION]
set -euo pipefail
build=${1:-build/release}
calls=${2:-20000}
bench_bin="$build/bench/tinydb_rpc"
[[ -x "$bench_bin" ]] || { echo "missing $bench_bin (Release build, target tinydb_rpc)" >&2; exit 2; }
for tool in redis-benchmark redis-check-rdb redis-cli openssl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 2; }
done

work=$(mktemp -d)
redis_pid=""
cleanup() {
  [[ -n "$redis_pid" ]] && kill "$redis_pid" 2>/dev/null && wait "$redis_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -nodes -subj /CN=localhost \
  -keyout "$work/redis.key" -out "$work/redis.crt" 2>/dev/null
ln -s "$(command -v redis-check-rdb)" "$work/redis-server"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$work/redis-server" --port 0 --bind 127.0.0.1 --tls-port "$port" --tls-cert-file "$work/redis.crt" \
  --tls-key-file "$work/redis.key" --tls-ca-cert-file "$work/redis.crt" --tls-auth-clients no \
  --save "" --appendonly no --dir "$work" >"$work/redis.log" 2>&1 &
redis_pid=$!
for _ in $(seq 100); do
  redis-cli --tls --insecure -p "$port" ping >/dev/null 2>&1 && break
  sleep 0.1
done

for c in 1 8; do
  redis-benchmark --tls --insecure -p "$port" -P 1 -c "$c" -n $((calls * c)) -t ping_mbulk,set,get -d 64 --csv \
    | sed "s/^/redis,$c,/" >>"$work/redis.csv"
done
HOME="$work" "$bench_bin" "$calls" >"$work/ours.csv"

/usr/bin/python3 - "$work/redis.csv" "$work/ours.csv" <<'PY'
import csv, sys
redis = {}
for row in csv.reader(open(sys.argv[1])):
    if row[2] == "test":
        continue
    # redis,connections,test,rps,avg,min,p50,p95,p99,max (latencies in ms)
    redis.setdefault(int(row[1]), []).append((row[2], float(row[3]), float(row[6]) * 1000, float(row[8]) * 1000))
print("%-14s %5s %10s %9s %9s" % ("run", "conns", "calls/s", "p50 us", "p99 us"))
for conns, rows in sorted(redis.items()):
    for name, rps, p50, p99 in rows:
        print("%-14s %5d %10.0f %9.1f %9.1f" % ("redis " + name, conns, rps, p50, p99))
for row in csv.reader(open(sys.argv[2])):
    name, conns, rps, p50, p99 = row[0], int(row[1]), float(row[2]), float(row[3]), float(row[4])
    anchor = redis[conns]
    mean_rps = sum(r[1] for r in anchor) / len(anchor)
    mean_p50 = sum(r[2] for r in anchor) / len(anchor)
    print("%-14s %5d %10.0f %9.1f %9.1f   x%.2f calls/s, x%.2f p50 of redis" %
          ("tinydb " + name, conns, rps, p50, p99, rps / mean_rps, p50 / mean_p50))
PY
