#!/usr/bin/env bash
# Runs this client as the "subject" of the flow-collector yardstick kit
# (../shared/bench: run.sh, run_bench.py), uploading to a discarding ingest stand-in that runs
# outside the measured process tree (discard_ingest, built beside the program: one task, so that
# it takes little of the CPU the receivers are measured on).
#
#   bench/kit/zyproxy_subject.sh bench [run.sh arguments]
#       builds build/release, starts the stand-in, runs the kit with the subject, stops the
#       stand-in. Example (v5 only, as in the README's benchmark section):
#       bench/kit/zyproxy_subject.sh bench --peers subject,nfcapd,nfacctd,floor-parse --protos v5
#   bench/kit/zyproxy_subject.sh run PORT      the client on UDP PORT, health port PORT+1, of the
#                                             type the kit's BENCH_PROTO names (default v5)
#   bench/kit/zyproxy_subject.sh stats PORT    prints "records=N" (the client's total_flows_out)
#   bench/kit/zyproxy_subject.sh bench-proxy [run.sh arguments]
#       the same through the proxy: a web API stand-in (outside the measured tree) registers the
#       kit's four exporters 127.0.0.2-127.0.0.5, and the proxy with the four clients it starts is
#       measured as one process tree. "proxy-run PORT" and "proxy-stats PORT" are its hooks; the
#       clients listen on ZY_BENCH_BASE_PORT (default 18500), +2, +4, +6.
#
# Environment: BENCH_KIT (default ../shared/bench beside the checkout), ZY_BENCH_INGEST_PORT
# (default 18480), ZY_BENCH_PROGRAM (default build/release/cmd/zyproxy/zyproxy),
# ZY_BENCH_PROXY_RCVBUF (default 8388608: the proxy's -rcvbuf_size; empty leaves the system
# default).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
program="${ZY_BENCH_PROGRAM:-$root/build/release/cmd/zyproxy/zyproxy}"
ingest_program="$root/build/release/bench/kit/discard_ingest"
ingest_port="${ZY_BENCH_INGEST_PORT:-18480}"
base_port="${ZY_BENCH_BASE_PORT:-18500}"

case "${1:-}" in
  run)
    port="$2"
    # The kit's protocol names are the client's types.
    type="${BENCH_PROTO:-v5}"
    exec "$program" -type="$type" -host=127.0.0.1 -port="$port" -client_id=7:bench:42 \
      -custom_cols=dscp=1,flow_start_timestamp=2,flow_end_timestamp=3,flow_duration=4,device_sample_rate=5,APP=6 \
      -sample_rate=10 -servers="http://127.0.0.1:$ingest_port" -api_email=bench@example.com \
      -api_token=bench -logstash=DISABLE -metrics=none -log_level=warn -stdout
    ;;
  proxy-run)
    port="$2"
    ZY_BENCH_PROXY_RCVBUF="${ZY_BENCH_PROXY_RCVBUF-8388608}"
    exec "$program" -host=127.0.0.1 -port="$port" -base_port="$base_port" \
      -api="http://127.0.0.1:$ZY_BENCH_API_PORT/api/internal" -servers="http://127.0.0.1:$ingest_port" \
      -api_email=bench@example.com -api_token=bench -healthcheck=127.0.0.1 -sampleInterval=1000 \
      ${ZY_BENCH_PROXY_RCVBUF:+-rcvbuf_size=$ZY_BENCH_PROXY_RCVBUF} -logstash=DISABLE -metrics=none -log_level=warn -stdout
    ;;
  proxy-stats)
    total=0
    for i in 0 1 2 3; do
      out=$("$0" stats $((base_port + 2 * i)) 2>/dev/null) || { echo "client $i did not answer" >&2; continue; }
      total=$((total + ${out#records=}))
    done
    echo "records=$total"
    ;;
  stats)
    health=$(($2 + 1))
    # The health port opens a moment after the flow port; ask for up to 10 s.
    for _ in $(seq 1 100); do
      reply=$(python3 - "$health" <<'PY' || true
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
s.sendall(b"total_flows_out\n")
data = b""
while True:
    chunk = s.recv(4096)
    if not chunk:
        break
    data += chunk
    if b"}" in data:
        break
print(data.decode(errors="replace"))
PY
)
      if [[ "$reply" =~ \"flowsOut\":([0-9]+) ]]; then
        echo "records=${BASH_REMATCH[1]}"
        exit 0
      fi
      sleep 0.1
    done
    echo "no reply from the health port $health" >&2
    exit 1
    ;;
  bench)
    shift
    kit="${BENCH_KIT:-$root/../shared/bench}"
    [[ -x "$kit/run.sh" ]] || { echo "no benchmark kit at $kit (set BENCH_KIT)" >&2; exit 2; }
    "$root/scripts/deps" build >&2
    cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DZY_TESTS=OFF -DZY_BENCH=OFF >/dev/null
    cmake --build "$root/build/release" --target zyproxy discard_ingest >&2
    "$ingest_program" "$ingest_port" &
    ingest=$!
    trap 'kill "$ingest" 2>/dev/null || true' EXIT
    export ZY_BENCH_INGEST_PORT="$ingest_port" ZY_BENCH_PROGRAM="$program"
    export SUBJECT_CMD="$here/zyproxy_subject.sh run {port}"
    export SUBJECT_STATS_CMD="$here/zyproxy_subject.sh stats {port}"
    export SUBJECT_NAME="${SUBJECT_NAME:-zyproxy}" SUBJECT_PROTOS=v5,v9,ipfix,sflow SUBJECT_STOP_SIGNAL=TERM
    "$kit/run.sh" "$@"
    ;;
  bench-proxy)
    shift
    kit="${BENCH_KIT:-$root/../shared/bench}"
    [[ -x "$kit/run.sh" ]] || { echo "no benchmark kit at $kit (set BENCH_KIT)" >&2; exit 2; }
    "$root/scripts/deps" build >&2
    cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DZY_TESTS=OFF -DZY_BENCH=OFF >/dev/null
    cmake --build "$root/build/release" --target zyproxy discard_ingest >&2
    work="$(mktemp -d)"
    python3 - "$work/script.json" <<'PY'
import json, sys
devices = [{"id": str(40 + i), "company_id": "7", "device_name": "bench%d" % i,
            "sending_ips": ["127.0.0.%d" % (2 + i)], "max_flow_rate": 10000000,
            "device_sample_rate": "10",
            "custom_columns": "dscp=1,flow_start_timestamp=2,flow_end_timestamp=3,"
                              "flow_duration=4,device_sample_rate=5,APP=6"} for i in range(4)]
json.dump({"identity": {"company_id": "7", "zyproxy_device_id": "9",
                        "zyproxy_device_name": "bench-proxy"}, "devices": devices},
          open(sys.argv[1], "w"))
PY
    python3 "$root/test/fakes/fake_service.py" webapi --script "$work/script.json" \
      --record /dev/null > "$work/api.out" &
    api=$!
    "$ingest_program" "$ingest_port" &
    ingest=$!
    trap 'kill "$ingest" "$api" 2>/dev/null || true; rm -rf "$work"' EXIT
    for _ in $(seq 1 100); do
      grep -q '^PORT ' "$work/api.out" 2>/dev/null && break
      sleep 0.1
    done
    api_port=$(sed -n 's/^PORT //p' "$work/api.out" | head -1)
    export ZY_BENCH_INGEST_PORT="$ingest_port" ZY_BENCH_PROGRAM="$program" ZY_BENCH_API_PORT="$api_port"
    export SUBJECT_CMD="$here/zyproxy_subject.sh proxy-run {port}"
    export SUBJECT_STATS_CMD="$here/zyproxy_subject.sh proxy-stats {port}"
    export SUBJECT_NAME="${SUBJECT_NAME:-zyproxy-proxy}" SUBJECT_PROTOS=v5,v9,ipfix,sflow SUBJECT_STOP_SIGNAL=TERM
    "$kit/run.sh" "$@"
    ;;
  *)
    sed -n '2,23p' "$0" >&2
    exit 2
    ;;
esac
