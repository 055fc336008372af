# shellcheck shell=bash disable=SC2154
# What the benchmarks share: two network namespaces joined by a veth pair, waiting for a line
# in a log file, and a small PKI (CA, server and client certificates, RSA 2048). Sourced by
# the benchmark scripts, which set tag, ns_server, ns_client, work and pids first.

cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for ns in "$ns_server" "$ns_client"; do
    if ip netns list | grep -qw "$ns"; then
      for pid in $(ip netns pids "$ns"); do kill -9 "$pid" 2>/dev/null || true; done
      ip netns delete "$ns"
    fi
  done
  pids=()
}
trap 'cleanup; rm -rf "$work"' EXIT

in_server() { ip netns exec "$ns_server" "$@"; }
in_client() { ip netns exec "$ns_client" "$@"; }

# Fresh namespaces joined by a veth pair 10.88.0.1 (server side) - 10.88.0.2 (client side).
make_namespaces() {
  cleanup
  ip netns add "$ns_server"
  ip netns add "$ns_client"
  ip link add "${tag}a" type veth peer name "${tag}b"
  ip link set "${tag}a" netns "$ns_server"
  ip link set "${tag}b" netns "$ns_client"
  in_server ip addr add 10.88.0.1/24 dev "${tag}a"
  in_client ip addr add 10.88.0.2/24 dev "${tag}b"
  for ns in "$ns_server" "$ns_client"; do
    ip netns exec "$ns" ip link set lo up
  done
  in_server ip link set "${tag}a" up
  in_client ip link set "${tag}b" up
}

# Waits until the file has a line matching the pattern (up to 30 s).
wait_for_line() {
  local file="$1" pattern="$2"
  # shellcheck disable=SC2016  # expanded by the inner shell
  timeout 30 bash -c 'until grep -q -- "$1" "$0" 2>/dev/null; do sleep 0.1; done' "$file" "$pattern" || {
    echo "timed out waiting for '$pattern' in $file:" >&2
    tail -20 "$file" >&2
    return 1
  }
}

make_pki() {
  local dir="$work/pki"
  mkdir -p "$dir"
  (
    cd "$dir" || exit 1
    openssl req -x509 -newkey rsa:2048 -sha256 -days 3650 -nodes -subj "/CN=bench CA" \
      -keyout ca.key -out ca.crt 2>/dev/null
    for role in server client; do
      openssl req -newkey rsa:2048 -sha256 -nodes -subj "/CN=bench $role" -keyout "$role.key" -out "$role.csr" \
        2>/dev/null
      printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=%s\n' \
        "$([ "$role" = server ] && echo serverAuth || echo clientAuth)" > "$role.ext"
      # The server's address as its name, for clients that check it (ours does).
      [ "$role" = client ] || echo "subjectAltName=IP:10.88.0.1" >> "$role.ext"
      openssl x509 -req -in "$role.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -days 3650 -sha256 \
        -extfile "$role.ext" -out "$role.crt" 2>/dev/null
    done
  )
}
