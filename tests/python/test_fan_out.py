"""Fan-out (`for id in ids max N`) against a real loopback server in a child process: results in
input order, per-element Results, the `max` bound checked before anything is sent, the
endpoint's concurrency limit as the server measures it, identical GETs sent once, log lines in
element order, and a hundred thousand elements in bounded memory."""
import os
import subprocess
import sys
import textwrap
import time

import pytest

import quarn
from counting_server import CountingServer


@pytest.fixture(scope="module")
def counting():
    started = CountingServer()
    yield started
    started.close()


@pytest.fixture
def api(counting):
    counting.reset()
    return counting


def program(base, script, settings=""):
    return (f'endpoint api {{\n  base: "{base}"\n  {settings}\n}}\n'
            "type Item { id: Int }\n" + textwrap.dedent(script))


def test_results_join_in_input_order_whatever_order_they_arrive_in(api):
    # Later elements answer first: the list still follows the input.
    src = program(api.base, """\
        let ids = [0, 1, 2, 3, 4, 5, 6, 7]
        fetch api /items/{id} params { delay: (7 - id) * 15 } for id in ids max 8 -> items: Item[]
        return items
        """)
    assert quarn.check(src) == []
    assert quarn.compile(src).run() == [{"id": n} for n in range(8)]
    assert api.stats()["requests"] == 8


def test_each_element_is_a_result_or_the_first_failure_names_its_index(api):
    as_results = program(api.base, """\
        fetch api /odd-missing/{n} for n in [0, 1, 2, 3] -> rs: Result<Item, NotFound>[]
        return rs
        """)
    results = quarn.compile(as_results).run()
    assert [type(r).__name__ for r in results] == ["Ok", "Err", "Ok", "Err"]
    assert results[0].value == {"id": 0} and results[1].kind == "NotFound"

    plain = program(api.base, """\
        fetch api /odd-missing/{n} for n in [0, 2, 4, 5, 7] -> rs: Item[]
        return rs
        """)
    with pytest.raises(RuntimeError) as failure:
        quarn.run(plain)
    assert "element 3 of the fan-out `for n in [0, 2, 4, 5, 7]` failed: request to " \
           "`api/odd-missing/5` failed: NotFound (404)" in str(failure.value)


def test_a_list_longer_than_max_fails_before_any_request(api):
    src = program(api.base, """\
        fetch api /ids params { n: 5 } -> ids: Int[]
        fetch api /items/{id} for id in ids max 3 -> items
        return items
        """)
    with pytest.raises(RuntimeError) as failure:
        quarn.run(src)
    assert "the fan-out `for id in ids max 3` got a list of 5 elements, more than its `max 3`" \
        in str(failure.value)
    assert api.stats()["paths"] == {"/ids": 1}


@pytest.mark.parametrize("limit", [1, 7])
def test_never_more_requests_in_flight_than_the_endpoint_allows(api, limit):
    # Two fan-outs and a flow fanning out too, all on one endpoint: the limit holds across them.
    src = program(api.base, f"""\
        flow load(n: Int) -> Item {{
          fetch api /items/{{n}} params {{ delay: 20, via: "flow" }} -> item: Item
          return item
        }}
        fetch api /ids params {{ n: 40 }} -> ids: Int[]
        parallel {{
          fetch api /items/{{id}} params {{ delay: 20 }} for id in ids max 40 -> a
          fetch api /items/{{id}} params {{ delay: 20, b: 1 }} for id in ids max 40 -> b
        }}
        load(id) for id in ids max 40 -> c
        return [a.length(), b.length(), c.length()]
        """, settings=f"concurrency: {limit}")
    assert quarn.compile(src).run() == [40, 40, 40]
    stats = api.stats()
    assert stats["requests"] == 121
    assert stats["max_open"] == limit


def test_identical_gets_in_flight_are_sent_once(api):
    src = program(api.base, """\
        fetch api /ids params { n: 1000 } -> ids: Int[]
        fetch api /same for id in ids max 1000 -> same
        return same.length()
        """, settings="concurrency: 200")
    assert quarn.compile(src).run() == 1000
    assert api.stats()["paths"] == {"/ids": 1, "/same": 1}


def test_logs_of_fanned_out_flow_calls_come_in_element_order(api):
    # Element 0 is the slowest: its lines still come first, as if the calls ran in turn.
    src = program(api.base, """\
        flow show(n: Int) {
          log "start {n}"
          fetch api /items/{n} params { delay: (4 - n) * 40 } -> item: Item
          log "done {item.id}"
        }
        log "before"
        show(n) for n in [0, 1, 2, 3, 4] max 5
        log "after"
        """)
    lines = []
    started = time.monotonic()
    quarn.compile(src).run(log=lines.append)
    elapsed = time.monotonic() - started
    assert lines == ["before"] + [f"{word} {n}" for n in range(5) for word in ("start", "done")] \
        + ["after"]
    assert elapsed < 0.16 * 5 / 2  # the calls overlapped: one after another takes 0.4 s


def test_flow_calls_side_by_side_in_parallel_overlap_and_log_in_program_order(api):
    src = program(api.base, """\
        flow slow(n: Int) -> Item {
          log "asking {n}"
          fetch api /items/{n} params { delay: 300 } -> item: Item
          log "got {item.id}"
          return item
        }
        log "first"
        parallel {
          slow(1) -> a
          slow(2) -> b
          slow(3) -> c
        }
        log "last"
        return [a.id, b.id, c.id]
        """)
    lines = []
    started = time.monotonic()
    assert quarn.compile(src).run(log=lines.append) == [1, 2, 3]
    elapsed = time.monotonic() - started
    assert lines == ["first", "asking 1", "got 1", "asking 2", "got 2", "asking 3", "got 3",
                     "last"]
    assert elapsed < 0.75  # one after another takes 0.9 s


def test_a_hundred_thousand_elements_in_bounded_memory(api, tmp_path):
    # Run by the command in a child process of its own, so its peak memory is its own.
    count = 100_000
    src = program(api.base, f"""\
        fetch api /ids params {{ n: {count} }} -> ids: Int[]
        fetch api /items/{{id}} for id in ids max {count} -> items
        return items.length()
        """, settings="concurrency: 64")
    path = tmp_path / "many.qn"
    path.write_text(src)
    small = tmp_path / "few.qn"
    small.write_text(src.replace(str(count), "1000"))
    quarn_command = os.path.join(os.path.dirname(sys.executable), "quarn")
    if not os.path.exists(quarn_command):
        quarn_command = "quarn"

    def peak_kib(script):
        process = subprocess.Popen([quarn_command, "run", str(script)], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        _, status, usage = os.wait4(process.pid, 0)
        out = process.stdout.read()
        assert os.waitstatus_to_exitcode(status) == 0, process.stderr.read()
        return out.strip(), usage.ru_maxrss

    few_out, few_peak = peak_kib(small)
    many_out, many_peak = peak_kib(path)
    assert (few_out, many_out) == ("1000", str(count))
    # What grows with the list is the list itself and its results, a few hundred bytes each:
    # no frame, socket or handle per queued element.
    assert many_peak - few_peak < 120 * 1024, (few_peak, many_peak)
    assert api.stats()["max_open"] <= 64
