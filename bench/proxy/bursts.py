#!/usr/bin/python3
"""The proxy beside the kit's plain reader (floorrx) on bursty and steady NetFlow v5 streams.

Usage: bursts.py [--receiver proxy|client|floor] [--pattern NAME] [--seconds N] [--rcvbuf BYTES]
                 [--program PATH] [--kit DIR] [--kit-build DIR]

The stream comes from the kit's flowgen (../shared/bench, built into --kit-build), from four
sources 127.0.0.2-127.0.0.5, 30 records a datagram:
  burst1000   1,000 datagrams in 10 ms (100,000 a second), once a second
  top5000     5,000 datagrams as fast as flowgen sends them, once a second
  half20k     0.5 s at 20,000 a second, then 1.5 s quiet
  steady20k   20,000 datagrams a second throughout
  steady50k   50,000 one-record datagrams a second throughout
  steady5k    5,000 datagrams a second throughout

With --receiver proxy, a web API stand-in (test/fakes/fake_service.py) registers the four sources
as devices, a discarding ingest (bench/kit/discard_ingest) takes the uploads, and the proxy
(--program, a release build) starts a client for each; the records received are the sum of the
clients' "total_flows_out" over the stream, after a warm-up that starts the clients. With
--receiver client, one client (-type=v5) takes the stream on its own port, as a client the proxy
started would (it asks for its own receive buffer, 32 MiB; --rcvbuf is not used). With
--receiver floor, floorrx -m parse reads the same stream with the same receive buffer. --rcvbuf
is what the receiver asks of the kernel (0: the system's default; the proxy's -rcvbuf_size).

Prints one line of key=value pairs: records sent and received, loss in percent, the kernel's drops
at the receiving socket, and the CPU seconds of the receiver's process tree over the stream.
"""
import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

PATTERNS = {
    # name: (seconds between runs of flowgen, its arguments); None: one run for the whole stream
    "burst1000": (1.0, ["-n", "1000", "-r", "100000"]),
    "top5000": (1.0, ["-n", "5000", "-r", "0"]),
    "half20k": (2.0, ["-n", "10000", "-r", "20000"]),
    "steady20k": (None, ["-r", "20000"]),
    "steady50k": (None, ["-r", "50000", "-R", "1"]),
    "steady5k": (None, ["-r", "5000"]),
}


COLS = ("dscp=1,flow_start_timestamp=2,flow_end_timestamp=3,flow_duration=4,"
        "device_sample_rate=5,APP=6")


def client_cmd(program, port, ingest_port):
    """A client of type v5 alone on `port`, as the proxy would start it."""
    return [program, "-type=v5", "-host=127.0.0.1", f"-port={port}", "-client_id=7:bench:42",
            f"-custom_cols={COLS}", "-sample_rate=10", f"-servers=http://127.0.0.1:{ingest_port}",
            "-api_email=bench@example.com", "-api_token=bench", "-logstash=DISABLE",
            "-metrics=none", "-log_level=warn", "-stdout"]


def proxy_cmd(program, port, base, api_port, ingest_port, rcvbuf):
    """The proxy on `port`, its clients from `base` on; `rcvbuf` 0: the system's default."""
    cmd = [program, "-host=127.0.0.1", f"-port={port}", f"-base_port={base}",
           f"-api=http://127.0.0.1:{api_port}/api/internal",
           f"-servers=http://127.0.0.1:{ingest_port}", "-api_email=bench@example.com",
           "-api_token=bench", "-healthcheck=127.0.0.1", "-sampleInterval=1000",
           "-logstash=DISABLE", "-metrics=none", "-log_level=warn", "-stdout"]
    if rcvbuf:
        cmd.append(f"-rcvbuf_size={rcvbuf}")
    return cmd


def start_api(work):
    """The web API stand-in registering the four sources as devices: (process, port)."""
    devices = [{"id": str(40 + i), "company_id": "7", "device_name": "bench%d" % i,
                "sending_ips": ["127.0.0.%d" % (2 + i)], "max_flow_rate": 10000000,
                "device_sample_rate": "10", "custom_columns": COLS} for i in range(4)]
    script = os.path.join(work, "script.json")
    with open(script, "w") as f:
        json.dump({"identity": {"company_id": "7", "zyproxy_device_id": "9",
                                "zyproxy_device_name": "bench-proxy"}, "devices": devices}, f)
    api = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "test/fakes/fake_service.py"),
                            "webapi", "--script", script, "--record", "/dev/null"],
                           stdout=subprocess.PIPE, text=True)
    return api, int(api.stdout.readline().split()[1])


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def kv(text):
    out = {}
    for tok in text.split():
        if "=" in tok:
            k, v = tok.split("=", 1)
            out[k] = v
    return out


def children_by_parent():
    """The pids of every process, by the pid of its parent."""
    children = {}
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(p))
    return children


def tree_cpu(pid):
    """utime + stime, in seconds, of `pid` and every process below it."""
    tick = os.sysconf("SC_CLK_TCK")
    children = children_by_parent()
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
        todo.extend(children.get(p, []))
    return total / tick


def udp_drops(port):
    """The kernel's drops at the UDP sockets bound to `port` on 127.0.0.1 or any address."""
    drops = 0
    with open("/proc/net/udp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port:
                drops += int(fields[-1])
    return drops


def drops_timeline(port, drops0, done):
    """Prints the kernel's drops at `port` each second they grew, on standard error."""
    start, last = time.monotonic(), drops0
    while not done.wait(1):
        now = udp_drops(port)
        if now != last:
            print(f"t={time.monotonic() - start:.0f}s drops={now - drops0}", file=sys.stderr)
            last = now


def flows_out(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"total_flows_out\n")
            data = b""
            while b"}" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        return json.loads(data.decode())["flowsOut"]
    except (OSError, ValueError, KeyError):
        return None


def status(port):
    """The status text of the health port `port`, or ''."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"status\n")
            s.shutdown(socket.SHUT_WR)
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        return data.decode(errors="replace")
    except OSError:
        return ""


def send_stream(flowgen, port, pattern, seconds):
    every, args = PATTERNS[pattern]
    common = [flowgen, "-P", "v5", "-p", str(port), "-R", "30", "-m", "1500", "-S", "4", "-q"]
    sent = 0
    if every is None:
        rate = int(args[args.index("-r") + 1])
        out = subprocess.run(common + args + ["-n", str(int(rate * seconds))],
                             capture_output=True, text=True, check=True).stdout
        return int(kv(out)["records"])
    start = time.monotonic()
    k = 0
    while k * every < seconds:
        delay = start + k * every - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        out = subprocess.run(common + args, capture_output=True, text=True, check=True).stdout
        sent += int(kv(out)["records"])
        k += 1
    return sent


def run_floor(a, flowgen):
    port = free_udp_port()
    cmd = [os.path.join(a.kit_build, "floorrx"), "-p", str(port), "-m", "parse", "-i", "0"]
    # floorrx always sets its buffer: half the system's default gives the default.
    cmd += ["-B", str(a.rcvbuf if a.rcvbuf else 106496)]
    rx = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    time.sleep(0.5)
    cpu0 = tree_cpu(rx.pid)
    sent = send_stream(flowgen, port, a.pattern, a.seconds)
    time.sleep(1)
    cpu = tree_cpu(rx.pid) - cpu0
    drops = udp_drops(port)
    rx.send_signal(signal.SIGINT)
    out = rx.communicate(timeout=30)[0]
    return sent, int(kv(out)["records"]), drops, cpu


def start_ingest(a):
    port = free_udp_port()
    return port, subprocess.Popen(
        [os.path.join(os.path.dirname(a.program), "../../bench/kit/discard_ingest"), str(port)])


def measure(a, flowgen, pid, port, health):
    """Sends the stream to `port` once every health port answers; records received, the kernel's
    drops at `port` and the CPU seconds of `pid`'s tree over the stream."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        # Warm-up: a few datagrams from each source (they start the proxy's clients).
        subprocess.run([flowgen, "-P", "v5", "-p", str(port), "-n", "8", "-r", "0", "-R", "30",
                        "-m", "1500", "-S", "4", "-b", "1", "-q"], capture_output=True)
        if all(flows_out(h) is not None for h in health):
            break
        time.sleep(0.5)
    else:
        sys.exit("the clients did not start")

    def received():
        return sum(flows_out(h) or 0 for h in health)

    def settled():
        last, stable = received(), 0
        while stable < 4:
            time.sleep(1)
            now = received()
            stable = stable + 1 if now == last else 0
            last = now
        return last

    before = settled()
    drops0 = udp_drops(port)
    cpu0 = tree_cpu(pid)
    done = threading.Event()
    timeline = threading.Thread(target=drops_timeline, args=(port, drops0, done), daemon=True)
    if a.timeline:
        timeline.start()
    sent = send_stream(flowgen, port, a.pattern, a.seconds)
    done.set()
    after = settled()
    cpu = tree_cpu(pid) - cpu0
    return sent, after - before, udp_drops(port) - drops0, cpu


def stop(procs):
    for p in reversed(procs):
        p.send_signal(signal.SIGTERM)
    for p in reversed(procs):
        try:
            p.wait(timeout=40)
        except subprocess.TimeoutExpired:
            p.kill()


def run_client(a, flowgen):
    procs = []
    try:
        ingest_port, ingest = start_ingest(a)
        procs.append(ingest)
        port = a.base_port
        log = open(os.path.join(tempfile.mkdtemp(), "client.log"), "w")
        client = subprocess.Popen(client_cmd(a.program, port, ingest_port), stdout=log,
                                  stderr=subprocess.STDOUT)
        procs.append(client)
        return measure(a, flowgen, client.pid, port, [port + 1])
    finally:
        stop(procs)


def run_proxy(a, flowgen):
    work = tempfile.mkdtemp()
    procs = []
    try:
        api, api_port = start_api(work)
        procs.append(api)
        ingest_port, ingest = start_ingest(a)
        procs.append(ingest)
        port = free_udp_port()
        base = a.base_port
        log = open(os.path.join(work, "proxy.log"), "w")
        proxy = subprocess.Popen(proxy_cmd(a.program, port, base, api_port, ingest_port, a.rcvbuf),
                                 stdout=log, stderr=subprocess.STDOUT)
        procs.append(proxy)
        return measure(a, flowgen, proxy.pid, port, [base + 2 * i + 1 for i in range(4)])
    finally:
        stop(procs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--receiver", choices=["proxy", "client", "floor"], default="proxy")
    ap.add_argument("--pattern", choices=sorted(PATTERNS), default="burst1000")
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--rcvbuf", type=int, default=0)
    ap.add_argument("--program", default=os.path.join(ROOT, "build/release/cmd/zyproxy/zyproxy"))
    ap.add_argument("--kit", default=os.path.join(ROOT, "../shared/bench"))
    ap.add_argument("--kit-build", default="/tmp/flowbench-build")
    ap.add_argument("--base-port", type=int, default=18600)
    ap.add_argument("--timeline", action="store_true",
                    help="print the receiving socket's drops each second they grew")
    a = ap.parse_args()
    if not os.access(os.path.join(a.kit_build, "flowgen"), os.X_OK):
        subprocess.run(["make", "-s", "-C", a.kit, f"BIN={a.kit_build}"], check=True)
    flowgen = os.path.join(a.kit_build, "flowgen")
    run = {"proxy": run_proxy, "client": run_client, "floor": run_floor}[a.receiver]
    sent, got, drops, cpu = run(a, flowgen)
    loss = 100.0 * (sent - got) / sent if sent else 0.0
    print(f"receiver={a.receiver} pattern={a.pattern} rcvbuf={a.rcvbuf} seconds={a.seconds:g} "
          f"sent={sent} received={got} loss_pct={loss:.2f} kernel_drops={drops} cpu_s={cpu:.2f} "
          f"cpu_us_per_record={1e6 * cpu / got if got else 0:.2f}")


if __name__ == "__main__":
    main()
