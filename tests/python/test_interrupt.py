"""Ctrl-C: a run waiting on the network gives way to KeyboardInterrupt at once, with its
pending requests aborted and its connections closed, whichever entry started it."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from loopback import Answer

CHILD = textwrap.dedent("""\
    import json, os, sys, time
    import quarn
    src = sys.argv[1]
    entry = sys.argv[2]
    before = len(os.listdir("/proc/self/fd"))
    print("ready", flush=True)
    try:
        if entry == "quarn.run":
            quarn.run(src)
        elif entry == "Program.run":
            quarn.compile(src).run()
        else:
            quarn.compile(src).call("slow")
        print(json.dumps({"outcome": "finished"}), flush=True)
    except KeyboardInterrupt:
        caught = time.monotonic()
        after = len(os.listdir("/proc/self/fd"))
        print(json.dumps({"outcome": "interrupted", "at": caught, "fds": [before, after]}),
              flush=True)
""")


@pytest.mark.parametrize("entry", ["quarn.run", "Program.run", "Program.call"])
def test_sigint_mid_request_raises_keyboard_interrupt_at_once(server, entry):
    server.routes["/slow"] = Answer(200, {"v": 1}, delay=5)
    src = (f'endpoint api {{ base: "{server.base}" }}\n'
           "flow slow() {\n  fetch api /slow -> r\n  return r\n}\nslow()\n")
    child = subprocess.Popen([sys.executable, "-c", CHILD, src, entry], stdout=subprocess.PIPE,
                             text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        deadline = time.monotonic() + 10
        while not server.seen and time.monotonic() < deadline:  # the request is on its way
            time.sleep(0.02)
        assert server.seen
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        report = json.loads(child.stdout.readline())
        child.wait(timeout=10)
    finally:
        child.kill()
        child.wait()
    assert report["outcome"] == "interrupted"
    # Within 100 ms on an idle machine; the bound leaves room for a loaded one while still far
    # below the 5 s the answer takes.
    assert report["at"] - sent < 0.5
    before, after = report["fds"]
    assert after == before  # the connection to the server is closed, nothing else is left open
