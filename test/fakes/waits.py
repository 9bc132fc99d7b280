"""Small helpers of the process-level tests: bounded waits and free loopback ports."""
import random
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


def _below_ephemeral():
    """Ports just below the kernel's ephemeral range: no dial takes one as its own port, and no
    listener given port 0 lands there, so a port found free here stays free until it is used."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    return max(1024, low - 12000), low


def _free(port):
    """Whether `port` on 127.0.0.1 can be bound now for both UDP and TCP."""
    for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
        s = socket.socket(socket.AF_INET, kind)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        finally:
            s.close()
    return True


def free_port():
    """A port free on 127.0.0.1 for UDP and TCP, below the ephemeral range."""
    low, high = _below_ephemeral()
    for _ in range(200):
        p = random.randrange(low, high)
        if _free(p):
            return p
    raise RuntimeError("no free port")


def free_port_pair():
    """An even port p with p and p + 1 free on 127.0.0.1 for UDP and TCP (a client's flow port
    and its health port), below the ephemeral range."""
    low, high = _below_ephemeral()
    for _ in range(200):
        p = random.randrange(low + low % 2, high - 1, 2)
        if _free(p) and _free(p + 1):
            return p
    raise RuntimeError("no free port pair")
