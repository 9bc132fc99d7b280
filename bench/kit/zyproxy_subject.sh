#!/usr/bin/env bash
# Runs this client as the "subject" of the flow-collector yardstick kit
# (../shared/bench: run.sh, run_bench.py), uploading to a discarding ingest stand-in that runs
# outside the measured process tree.
#
#   bench/kit/zyproxy_subject.sh bench [run.sh arguments]
#       builds build/release, starts the stand-in, runs the kit with the subject, stops the
#       stand-in. Example (v5 only, as in the README's benchmark section):
#       bench/kit/zyproxy_subject.sh bench --peers subject,nfcapd,nfacctd,floor-parse --protos v5
#   bench/kit/zyproxy_subject.sh run PORT      the client on UDP PORT, health port PORT+1, of the
#                                             type the kit's BENCH_PROTO names (default v5)
#   bench/kit/zyproxy_subject.sh stats PORT    prints "records=N" (the client's total_flows_out)
#
# Environment: BENCH_KIT (default ../shared/bench beside the checkout), ZY_BENCH_INGEST_PORT
# (default 18480), ZY_BENCH_PROGRAM (default build/release/cmd/zyproxy/zyproxy).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
program="${ZY_BENCH_PROGRAM:-$root/build/release/cmd/zyproxy/zyproxy}"
ingest_port="${ZY_BENCH_INGEST_PORT:-18480}"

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
    "$root/scripts/deps" >&2
    cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$root/build/release" --target zyproxy >&2
    python3 "$here/discard_ingest.py" "$ingest_port" &
    ingest=$!
    trap 'kill "$ingest" 2>/dev/null || true' EXIT
    export ZY_BENCH_INGEST_PORT="$ingest_port" ZY_BENCH_PROGRAM="$program"
    export SUBJECT_CMD="$here/zyproxy_subject.sh run {port}"
    export SUBJECT_STATS_CMD="$here/zyproxy_subject.sh stats {port}"
    export SUBJECT_NAME="${SUBJECT_NAME:-zyproxy}" SUBJECT_PROTOS=v5,v9,ipfix,sflow SUBJECT_STOP_SIGNAL=TERM
    "$kit/run.sh" "$@"
    ;;
  *)
    sed -n '2,16p' "$0" >&2
    exit 2
    ;;
esac
