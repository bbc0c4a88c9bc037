"""Shared pieces of the HTTP benchmarks: the peer check, the server process, CPU and wall
measurement of the benchmark process itself, and the result table."""
import importlib
import json
import os
import resource
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))


def require_peers(names):
    """Imports the peer clients; prints what is missing and how to get it, then exits."""
    missing = []
    for name in names:
        try:
            importlib.import_module(name)
        except ImportError:
            missing.append(name)
    if missing:
        print(f"missing peer packages: {', '.join(missing)}\n"
              f"install them with:  python3 -m pip install -r {os.path.join(HERE, 'requirements.txt')}",
              file=sys.stderr)
        sys.exit(2)


def raise_fd_limit():
    """1000 concurrent connections need more descriptors than some shells allow."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = min(hard, 16384) if hard != resource.RLIM_INFINITY else 16384
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


class Server:
    """bench/http_server.py in a child process; the port is read from its "ready" line."""

    def __init__(self, *args):
        raise_fd_limit()
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "http_server.py"), *args],
            stdout=subprocess.PIPE, text=True, preexec_fn=raise_fd_limit)
        line = self.process.stdout.readline().split()
        if len(line) != 2 or line[0] != "ready":
            self.close()
            raise RuntimeError("the benchmark server did not start")
        self.port = int(line[1])
        self.base = f"http://127.0.0.1:{self.port}"

    def stats(self):
        with urllib.request.urlopen(self.base + "/__stats") as answer:
            stats = json.loads(answer.read())
        stats["connections"] -= 1  # the request asking
        return stats

    def reset(self):
        urllib.request.urlopen(self.base + "/__reset").read()

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def cpu_seconds():
    """User plus system CPU time of this process (the server's is its own process's)."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def measure(action):
    """Runs `action()` once; returns (its value, wall seconds, CPU seconds of this process)."""
    cpu0, wall0 = cpu_seconds(), time.perf_counter()
    value = action()
    wall, cpu = time.perf_counter() - wall0, cpu_seconds() - cpu0
    return value, wall, cpu


def table(header, rows):
    """Prints rows of strings as a left-aligned table."""
    widths = [max(len(str(row[i])) for row in [header] + rows) for i in range(len(header))]
    line = "  ".join("{:<%d}" % w for w in widths)
    print(line.format(*header))
    print("  ".join("-" * w for w in widths))
    for row in rows:
        print(line.format(*[str(cell) for cell in row]))


def verdict(ok):
    return "met" if ok else "MISSED"
