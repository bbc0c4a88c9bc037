"""Shared pieces of the HTTP benchmarks: the peer check, the server processes (the Python one
and nginx), CPU and wall measurement of the benchmark process itself, quarn builds run side by
side in child processes, and the result table."""
import importlib
import importlib.util
import json
import os
import re
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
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
        """Connections accepted and requests answered since reset(), bookkeeping excluded."""
        with urllib.request.urlopen(self.base + "/__stats") as answer:
            stats = json.loads(answer.read())
        stats["connections"] -= 1  # the request asking
        stats["requests"] -= 1  # the /__reset answer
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


ECHO_MODULE = "/usr/lib/nginx/modules/ngx_http_echo_module.so"


def nginx_can_delay():
    """Whether nginx and its echo module (Debian: libnginx-mod-http-echo) are installed, so that
    NginxServer can answer after a delay."""
    return nginx_path() is not None and os.path.exists(ECHO_MODULE)


class NginxServer:
    """nginx with bench/nginx.conf (one worker, a fixed small JSON body) in a scratch prefix;
    the same stats()/reset() as Server, read from nginx's status page. With `delay_ms`, every
    answer waits that long on a timer of nginx's event loop first (the echo module's
    echo_sleep), so many delayed answers overlap as they do on the Python server."""

    def __init__(self, delay_ms=None):
        raise_fd_limit()
        self.prefix = tempfile.mkdtemp(prefix="quarn-bench-nginx-")
        os.makedirs(os.path.join(self.prefix, "tmp"))
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        with open(os.path.join(HERE, "nginx.conf")) as template:
            config = template.read().replace("__PORT__", str(self.port))
        if delay_ms:
            config = f"load_module {ECHO_MODULE};\n" + config.replace(
                "return 200 '{\"n\":1}';",
                f"echo_sleep {delay_ms / 1000:.3f};\n            echo '{{\"n\":1}}';")
        config_path = os.path.join(self.prefix, "nginx.conf")
        with open(config_path, "w") as out:
            out.write(config)
        self.process = subprocess.Popen(
            [nginx_path(), "-p", self.prefix, "-e", "stderr", "-c", config_path],
            preexec_fn=raise_fd_limit)
        self.base = f"http://127.0.0.1:{self.port}"
        for _ in range(100):
            try:
                self._counters()
                break
            except OSError:
                time.sleep(0.05)
        else:
            self.close()
            raise RuntimeError("nginx did not start")
        self.reset()

    def _counters(self):
        with urllib.request.urlopen(self.base + "/__status") as answer:
            text = answer.read().decode()
        accepts, _, requests = (int(n) for n in re.search(r"\n\s*(\d+) (\d+) (\d+)", text).groups())
        return accepts, requests

    def reset(self):
        self.baseline = self._counters()

    def stats(self):
        accepts, requests = self._counters()
        # Each status read is one connection and one request, counted by nginx as it is answered.
        return {"connections": accepts - self.baseline[0] - 1,
                "requests": requests - self.baseline[1] - 1}

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        shutil.rmtree(self.prefix, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def nginx_path():
    """The nginx binary, or None when it is not installed."""
    return shutil.which("nginx") or next(
        (p for p in ("/usr/sbin/nginx",) if os.access(p, os.X_OK)), None)


def quarn_site():
    """The directory the quarn module of this process is imported from."""
    found = importlib.util.find_spec("quarn")
    origin = os.path.dirname(found.origin)
    return os.path.dirname(origin) if found.submodule_search_locations else origin


# Runs one quarn program in a child process and prints its result with the wall and CPU time of
# quarn.run alone (the interpreter start and the import are not measured).
_CHILD = """
import json, resource, sys, time
import quarn
src = open(sys.argv[1]).read()
def cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime
cpu0, wall0 = cpu(), time.perf_counter()
result = quarn.run(src)
wall, used = time.perf_counter() - wall0, cpu() - cpu0
print(json.dumps({"result": result, "wall": wall, "cpu": used}))
"""


class QuarnBuilds:
    """quarn builds measured side by side, each in a child process: "quarn" is the build this
    process imports; "quarn before" the one installed in `before_site` (--target DIR of pip),
    when given. Call run(label, src) for (result text, wall s, CPU s)."""

    def __init__(self, before_site=None):
        self.sites = {"quarn": quarn_site()}
        if before_site:
            if not os.path.isdir(before_site):
                raise SystemExit(f"--quarn-before: no directory {before_site}")
            self.sites["quarn before"] = os.path.abspath(before_site)
        self.scratch = tempfile.mkdtemp(prefix="quarn-bench-src-")

    def labels(self):
        return list(self.sites)

    def run(self, label, src):
        path = os.path.join(self.scratch, "program.qn")
        with open(path, "w") as out:
            out.write(src)
        env = dict(os.environ, PYTHONPATH=self.sites[label])
        done = subprocess.run([sys.executable, "-c", _CHILD, path], env=env, capture_output=True,
                              text=True, preexec_fn=raise_fd_limit)
        if done.returncode != 0:
            raise SystemExit(f"{label} failed:\n{done.stderr}")
        report = json.loads(done.stdout.strip().splitlines()[-1])
        return report["result"], report["wall"], report["cpu"]

    def close(self):
        shutil.rmtree(self.scratch, ignore_errors=True)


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


def medians(runs):
    """[median wall, median CPU] of a client's (wall, cpu) runs: on a shared machine the median
    is steadier than the best, which one quiet moment decides."""
    return [statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs)]
