# Sourced by the whole-agent benchmarks: the peers the agent sends to. The local collector
# (aggregator, API and sibling in one) when it is built, otherwise a UDP listener that keeps
# every datagram (the API then points at a closed port and registration fails fast).
#   start_peers DIR        sets peer_args (agent options), peer_env, datagrams (file or "")
#   metric_last NAME       the last value of a running total the aggregator received
#   stop_peers

peer_pids=()

start_peers() {
  local dir=$1 collect=${root:?}/build/tools/collect/da-zurid-collect
  local base=$((20000 + RANDOM % 30000))
  peer_args=(-host-id=42 -api-token=bench -fetch-config=false -run-dir="$dir/run" -lock-dir="$dir")
  peer_env=()
  datagrams=$dir/datagrams.txt
  # The datagrams are kept in every case: the figures are read from them.
  python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 24)
s.bind(("127.0.0.1", int(sys.argv[2])))
open(sys.argv[1] + ".ready", "w").close()
with open(sys.argv[1], "wb") as f:
    while True:
        f.write(s.recv(65536) + b"\n")
        f.flush()
' "$datagrams" "$base" &
  peer_pids+=($!)
  # An agent started before the listener has bound would send its datagrams to a closed port
  # (a short capture file's whole output, on a loaded machine).
  for _ in $(seq 200); do
    [[ -e $datagrams.ready ]] && break
    sleep 0.05
  done
  peer_args+=(-aggr-uri="127.0.0.1:$base")
  if [[ -x "$collect" ]]; then
    # The collector takes the API and the sibling; the aggregator stays with the listener.
    "$collect" serve --data-dir "$dir/collect" --aggr "127.0.0.1:$((base + 1))" --api "127.0.0.1:$((base + 2))" \
      --http "127.0.0.1:$((base + 3))" --run-dir "$dir/run" --host-id 42 --token bench \
      >"$dir/collect.out" 2>"$dir/collect.log" &
    peer_pids+=($!)
    for _ in $(seq 100); do
      [[ $(grep -c . "$dir/collect.out" 2>/dev/null) -ge 2 ]] && break
      sleep 0.1
    done
    peer_args+=("$(grep -m1 '^-api-uri=' "$dir/collect.out")")
    peer_env=("$(grep -m1 '^SSL_CERT_FILE=' "$dir/collect.out")")
    peers="UDP listener; API and sibling: da-zurid-collect"
  else
    peer_args+=(-api-uri=https://127.0.0.1:1/api)
    peers="UDP listener; no API, no sibling (da-zurid-collect is not built)"
  fi
}

metric_last() {
  { grep -h -o "$1 [0-9.e+]* d" "$datagrams" 2>/dev/null || true; } | tail -1 | cut -d' ' -f2
}

stop_peers() {
  local p
  for p in "${peer_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${peer_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  peer_pids=()
}
