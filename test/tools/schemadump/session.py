"""One long-lived schemadump process ("script" command) that answers commands one at a time, so
that a test pays the schema start-up once rather than once per command."""
import os
import re
import select
import subprocess

_END = re.compile(rb"\x1d(-?\d+)\n\Z")


class Session:
    def __init__(self, schemadump, timeout=60):
        self._argv = [schemadump, "script"]
        self._timeout = timeout
        self._proc = None

    def run(self, *args, stdin=None):
        """A subprocess.CompletedProcess-like answer of `schemadump ARGS` (stdin: bytes or None)."""
        line = "\t".join(args)
        if stdin is not None:
            if b"\t" in stdin:
                line += "\n"  # not a script line
            else:
                line += "\t" + stdin.decode()
        # The script reads one line per command and takes no start-up options, and its end mark
        # could occur in binary output; anything else runs in a process of its own.
        if ("\n" in line or args[0].startswith("-") or args[0] in ("script", "descset")
                or (stdin is not None and (args[0] != "encode" or len(args) != 2))):
            return subprocess.run([self._argv[0], *args], input=stdin, capture_output=True,
                                  timeout=self._timeout)
        if self._proc is None or self._proc.poll() is not None:
            self._proc = subprocess.Popen(self._argv, stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._proc.stdin.write(line.encode() + b"\n")
        self._proc.stdin.flush()
        out, rc = self._read(self._proc.stdout)
        err, _ = self._read(self._proc.stderr)
        return subprocess.CompletedProcess([self._argv[0], *args], rc, out, err)

    def _read(self, pipe):
        data = b""
        while True:
            ready, _, _ = select.select([pipe], [], [], self._timeout)
            if not ready:
                self.close()
                raise TimeoutError("schemadump script: no answer in %d s" % self._timeout)
            chunk = os.read(pipe.fileno(), 65536)
            if not chunk:
                raise EOFError("schemadump script ended: %r" % data[-200:])
            data += chunk
            m = _END.search(data)
            if m:
                return data[:m.start()], int(m.group(1))

    def close(self):
        if self._proc is not None:
            self._proc.kill()
            self._proc.wait()
            for pipe in (self._proc.stdin, self._proc.stdout, self._proc.stderr):
                pipe.close()
            self._proc = None
