"""The command under Ctrl-C and SIGTERM: `quarn run` ends with 130 or 143 at once, and a
recording run keeps the responses it recorded before the signal."""
import json
import signal
import subprocess
import sys
import time

import pytest

sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parents[1] / "python"))

from loopback import Answer, LoopbackServer  # noqa: E402
from test_cli import QUARN, installed_command, write  # noqa: E402,F401


@pytest.fixture
def server():
    started = LoopbackServer()
    yield started
    started.close()


@pytest.mark.parametrize("signal_number, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_a_stopped_recording_run_keeps_what_it_recorded(tmp_path, server, signal_number, status):
    server.routes["/fast"] = Answer(200, {"n": 1})
    server.routes["/slow"] = Answer(200, {"n": 2}, delay=5)
    program = write(tmp_path, "p.qn", f'endpoint api {{ base: "{server.base}" }}\n'
                    "fetch api /fast -> a\nfetch api /slow/{a.n} -> b\nreturn b\n")
    cassette = tmp_path / "cassette.json"
    child = subprocess.Popen([QUARN, "run", "--record", str(cassette), str(program)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 10
        while len(server.seen) < 2 and time.monotonic() < deadline:
            time.sleep(0.02)
        sent = time.monotonic()
        child.send_signal(signal_number)
        stdout, stderr = child.communicate(timeout=10)
        took = time.monotonic() - sent
    finally:
        child.kill()
        child.wait()
    assert (child.returncode, stdout) == (status, ""), stderr
    assert "interrupted" in stderr
    assert took < 1
    assert list(json.loads(cassette.read_text())["entries"]) == ["GET api/fast"]


def test_a_signal_outside_a_run_ends_the_command_with_its_status(tmp_path):
    child = subprocess.Popen([QUARN, "lsp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    time.sleep(0.3)
    child.send_signal(signal.SIGTERM)
    child.communicate(timeout=10)
    assert child.returncode == 143
