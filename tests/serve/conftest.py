"""Fixtures for the `quarn serve` tests: a served program in a child process (the `quarn`
command), and loopback upstreams it fetches from."""
import os
import re
import shutil
import signal
import subprocess
import sys
import sysconfig
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))
from loopback import Answer, LoopbackServer  # noqa: E402

QUARN = shutil.which("quarn") or shutil.which("quarn", path=sysconfig.get_path("scripts"))
LISTENING = re.compile(r"listening on http://([^ ]+):(\d+)")


class Served:
    """`quarn serve` running one program; `lines` collects what it writes."""

    def __init__(self, tmp_path, program, *options, expect_start=True, env=None, any_port=True):
        path = tmp_path / "served.qn"
        path.write_text(program)
        port = ["--port", "0"] if any_port else []
        # Standard output (what the program's `log` statements print) joins standard error.
        self.process = subprocess.Popen([QUARN, "serve", *port, *options, str(path)],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True, env={**os.environ, **(env or {})})
        self.lines = []
        self.ports = []
        self._seen = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        if expect_start:
            self.wait_for(lambda: self.ports, "the startup line")
            self.port = self.ports[0]
            self.base = f"http://127.0.0.1:{self.port}"

    def _read(self):
        for line in self.process.stdout:
            with self._seen:
                found = LISTENING.search(line)
                if found:
                    self.ports.append(int(found.group(2)))
                self.lines.append(line.rstrip("\n"))
                self._seen.notify_all()
        with self._seen:
            self._seen.notify_all()

    def wait_for(self, condition, what, timeout=10):
        deadline = time.monotonic() + timeout
        with self._seen:
            while not condition():
                left = deadline - time.monotonic()
                if left <= 0 or (self.process.poll() is not None and not condition()):
                    raise AssertionError(f"no {what}; stderr so far: {self.lines}")
                self._seen.wait(min(left, 0.1))

    def log_lines(self, fragment):
        with self._seen:
            return [line for line in self.lines if fragment in line]

    def stop(self, sig=signal.SIGTERM, timeout=15):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        return self.process.wait(timeout=timeout)


@pytest.fixture
def upstream():
    started = LoopbackServer()
    yield started
    started.close()


@pytest.fixture
def serve(tmp_path):
    started = []

    def start(program, *options, **keywords):
        served = Served(tmp_path, program, *options, **keywords)
        started.append(served)
        return served

    yield start
    for served in started:
        if served.process.poll() is None:
            served.process.kill()
            served.process.wait(timeout=10)


__all__ = ["Answer", "Served"]
