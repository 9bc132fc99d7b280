"""Small helpers of the process-level tests: bounded waits and free loopback ports."""
import socket
import time


def wait_until(pred, limit=60):
    """The first true value of pred(), polled every 0.1 s for at most `limit` seconds; else its
    last value."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(0.1)
    return pred()


def free_port_pair():
    """An even port p below 60000 with p and p + 1 free on 127.0.0.1 for UDP and TCP (a client's
    flow port and its health port)."""
    for _ in range(100):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        p = s.getsockname()[1]
        s.close()
        if p % 2 or p > 60000:
            continue
        ok = True
        for port in (p, p + 1):
            for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
                t = socket.socket(socket.AF_INET, kind)
                try:
                    t.bind(("127.0.0.1", port))
                except OSError:
                    ok = False
                t.close()
        if ok:
            return p
    raise RuntimeError("no free port pair")
