#!/usr/bin/python3
"""Posts metric families to an "/expo" endpoint the way real sources write them.

usage: post_families.py URL text
         a page written by python3-prometheus-client (a counter, a gauge, a summary and a
         histogram), posted with the client library's own Content-Type
       post_families.py URL delimited|delimited-cut PB2_DIR
         three MetricFamily messages built with python3-protobuf (module metrics_pb2 generated
         by protoc into PB2_DIR), each behind its varint length; "delimited-cut" drops the last
         byte of the third
Prints the reply's status, a blank, then its body.
"""
import sys
import urllib.error
import urllib.request

DELIMITED = ("application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=delimited")


def text_body():
    import prometheus_client as pc
    reg = pc.CollectorRegistry()
    c = pc.Counter("requests", "Requests served.", ["method", "code"], registry=reg)
    c.labels("get", "200").inc(3)
    g = pc.Gauge("temp", "Temperature.", registry=reg)
    g.set(-2.5)
    s = pc.Summary("latency_seconds", "Latency.", registry=reg)
    s.observe(0.25)
    h = pc.Histogram("size_bytes", "Sizes.", buckets=[10, 100], registry=reg)
    h.observe(50)
    return pc.generate_latest(reg), pc.CONTENT_TYPE_LATEST


def delimited_body(pb2_dir, cut):
    # The generated package path begins with "io", the name of a standard module: import the
    # module from its own directory.
    sys.path.insert(0, pb2_dir + "/io/prometheus/client")
    from google.protobuf.internal.encoder import _VarintBytes
    import metrics_pb2 as pb
    out = b""
    specs = [("snmp", pb.COUNTER), ("temp", pb.GAUGE), ("udr", pb.UNTYPED)]
    for i, (name, typ) in enumerate(specs):
        fam = pb.MetricFamily(name=name, help="family %d" % i, type=typ)
        m = fam.metric.add()
        if typ == pb.COUNTER:
            m.label.add(name="port", value="3")
            m.label.add(name="name", value="ifHCInOctets")
            m.counter.value = 10
        elif typ == pb.GAUGE:
            m.label.add(name="room", value="a")
            m.gauge.value = -2.5
            m.timestamp_ms = 1700000000123
        else:
            m.label.add(name="src_as", value="65000")
            m.label.add(name="inet_src_addr", value="2001:db8::1")
            m.untyped.value = 1
        data = fam.SerializeToString()
        chunk = _VarintBytes(len(data)) + data
        if cut and i == len(specs) - 1:
            chunk = chunk[:-1]
        out += chunk
    return out, DELIMITED


def main():
    url, mode = sys.argv[1], sys.argv[2]
    if mode == "text":
        body, ctype = text_body()
    else:
        body, ctype = delimited_body(sys.argv[3], mode == "delimited-cut")
    req = urllib.request.Request(url, data=body, method="POST", headers={"Content-Type": ctype})
    try:
        with urllib.request.urlopen(req, timeout=20) as r:
            status, reply = r.status, r.read()
    except urllib.error.HTTPError as e:
        status, reply = e.code, e.read()
    sys.stdout.write("%d\n\n" % status)
    sys.stdout.write(reply.decode("utf-8", "replace"))


if __name__ == "__main__":
    main()
