"""run_async and call_async: many runs at once on the one shared loop thread, results and
errors delivered to asyncio, a loop that keeps running meanwhile, and cancellation that aborts
the run's requests."""
import asyncio
import os
import threading
import time

import pytest

import quarn
from loopback import Answer


def program(base):
    return (f'endpoint api {{ base: "{base}" }}\n'
            "flow get(n: Int) {\n  fetch api /item/{n} -> r\n  log \"got {n}\"\n"
            "  return [n, r.v, $QUARN_ASYNC]\n}\n"
            "fetch api /item/0 -> r\nreturn r\n")


def test_concurrent_calls_share_one_loop_thread(server):
    for n in range(20):
        server.routes[f"/item/{n}"] = Answer(200, {"v": n * 10}, delay=0.3)
    compiled = quarn.compile(program(server.base))
    lines = []

    async def main():
        threads_before = threading.active_count()
        calls = [compiled.call_async("get", n, env={"QUARN_ASYNC": f"e{n}"}, log=lines.append)
                 for n in range(20)]
        results = await asyncio.gather(*calls)
        return results, threading.active_count() - threads_before

    start = time.perf_counter()
    results, new_threads = asyncio.run(main())
    assert results == [[n, n * 10, f"e{n}"] for n in range(20)]
    assert sorted(lines) == sorted(f"got {n}" for n in range(20))
    assert new_threads <= 1  # the shared loop's thread, started by the first call ever
    assert time.perf_counter() - start < 2  # one after the other takes 6 s


def test_run_async_and_errors_arrive_as_exceptions(server):
    server.routes["/item/0"] = Answer(200, {"v": 5})
    compiled = quarn.compile(program(server.base))

    async def main():
        assert await compiled.run_async() == {"v": 5}
        with pytest.raises(RuntimeError, match="request to `api/item/9` failed"):
            await compiled.call_async("get", 9)
        with pytest.raises(TypeError, match="missing required argument 'n'"):
            compiled.call_async("get")
        with pytest.raises(KeyError):
            await compiled.call_async("get", 0, env={"QUARN_ASYNC": "x"},
                                      log=lambda line: {}["missing"])

    asyncio.run(main())


def test_without_a_running_loop_the_call_is_refused():
    with pytest.raises(RuntimeError, match="no running event loop"):
        quarn.compile("return 1").run_async()


def test_the_asyncio_loop_keeps_ticking_during_a_slow_run(server):
    server.routes["/item/1"] = Answer(200, {"v": 1}, delay=0.6)
    compiled = quarn.compile(program(server.base))

    async def main():
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                await asyncio.sleep(0.02)
                ticks += 1

        ticking = asyncio.create_task(ticker())
        result = await compiled.call_async("get", 1)
        ticking.cancel()
        return result, ticks

    result, ticks = asyncio.run(main())
    assert result[:2] == [1, 1]
    assert ticks >= 15  # 30 in 0.6 s when nothing blocks the loop


def open_connections(port):
    """Inodes of this process's established TCP connections to `port` on loopback."""
    ours = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            ours.add(os.readlink(f"/proc/self/fd/{fd}"))
        except OSError:
            pass
    with open("/proc/net/tcp") as table:
        rows = [line.split() for line in table.readlines()[1:]]
    return {row[9] for row in rows if int(row[2].split(":")[1], 16) == port and row[3] == "01"
            and f"socket:[{row[9]}]" in ours}


@pytest.mark.parametrize("yields_first", [True, False], ids=["while awaiting", "before starting"])
def test_cancelling_the_task_aborts_the_run(server, yields_first):
    server.routes["/item/2"] = Answer(200, {"v": 2}, delay=3)
    server.routes["/item/3"] = Answer(200, {"v": 3})
    compiled = quarn.compile(program(server.base))

    async def main():
        task = asyncio.create_task(compiled.call_async("get", 2))
        deadline = time.monotonic() + 5
        while not server.seen and time.monotonic() < deadline:
            if yields_first:
                await asyncio.sleep(0.02)
            else:  # the run starts at the call; the task itself has not taken a step yet
                time.sleep(0.02)
        pending = open_connections(server.port)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        deadline = time.monotonic() + 2
        while open_connections(server.port) & pending and time.monotonic() < deadline:
            await asyncio.sleep(0.02)
        closed = not open_connections(server.port) & pending
        # The shared loop goes on serving other runs.
        return pending, closed, await compiled.call_async("get", 3)

    pending, closed, result = asyncio.run(main())
    assert len(pending) == 1 and closed  # the pending request's connection was closed
    assert result[:2] == [3, 3]
    assert [seen.path for seen in server.seen] == ["/item/2", "/item/3"]


def test_a_forked_child_starts_a_loop_of_its_own():
    compiled = quarn.compile("return 7")

    async def once():
        return await compiled.run_async()

    assert asyncio.run(once()) == 7  # the parent's shared loop is running now
    child = os.fork()
    if child == 0:
        try:
            os._exit(0 if asyncio.run(asyncio.wait_for(once(), 5)) == 7 else 1)
        except BaseException:  # noqa: BLE001 - any failure is the child's exit status
            os._exit(2)
    _, status = os.waitpid(child, 0)
    assert os.waitstatus_to_exitcode(status) == 0
