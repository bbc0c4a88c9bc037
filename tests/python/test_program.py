"""quarn.compile and Program: attributes, pickling, flows called with Python values, value
conversion both ways, argument binding and validation, env, mocks, recordings, log routing and
many threads sharing one Program."""
import json
import math
import pickle
import threading

import pytest

import quarn
from loopback import Answer

FLOWS = """\
type User { id: Int, name: String }
contract Order {
  id: Int where (> 0)
  total: Float where (>= 0)
}
flow echo(value: Json) { return value }
flow pair(a: Int, b: String) { return [a, b] }
flow total(order: Order) { return order.total }
flow greet(user: User) { return "hi {user.name}" }
flow variable() { return $QUARN_TEST_VALUE }
flow nothing() { let a = 1 }
"""


@pytest.fixture(scope="module")
def flows():
    return quarn.compile(FLOWS, "flows.qn")


def program(base, body, settings=""):
    return f'endpoint api {{\n  base: "{base}"\n  {settings}\n}}\n{body}\n'


# ---------------------------------------------------------------------------------------------
# The Program object

def test_compile_errors_raise_the_rendered_diagnostics_under_the_name():
    with pytest.raises(RuntimeError) as raised:
        quarn.compile("fetch nowhere /x -> y\nreturn y", "broken.qn")
    (text,) = raised.value.args
    assert text.startswith("error: ") and "broken.qn:1:" in text
    with pytest.raises(RuntimeError) as default_name:
        quarn.compile("fetch nowhere /x -> y")
    assert "<python>:1:" in default_name.value.args[0]


def test_attributes_warnings_flows_explain_and_schema(flows):
    assert flows.name == "flows.qn" and flows.source == FLOWS
    assert flows.warnings == ()
    assert flows.flows["pair"] == {"a": "Int", "b": "String"}
    assert list(flows.flows) == ["echo", "pair", "total", "greet", "variable", "nothing"]
    flows.flows["pair"]["a"] = "changed"  # a copy: the Program stays as it was
    assert flows.flows["pair"]["a"] == "Int"
    assert flows.explain() == quarn.explain(FLOWS)
    schema = json.loads(flows.schema(title="mine"))
    assert schema["title"] == "mine" and "Order" in schema["$defs"]
    assert json.loads(flows.schema()) == json.loads(quarn.json_schema(FLOWS))
    assert quarn.compile("return 1").schema() is None


def test_warnings_are_rendered_under_the_program_name():
    src = 'endpoint api { base: "http://127.0.0.1:9" }\nfetch api /a -> unused\nreturn 1'
    (warning,) = quarn.compile(src, "w.qn").warnings
    assert warning.startswith("warning: request") and "w.qn:2:" in warning


def test_a_program_is_immutable_and_hashed_by_identity(flows):
    with pytest.raises(AttributeError):
        flows.name = "other"
    with pytest.raises(TypeError):
        quarn.Program()
    twin = quarn.compile(FLOWS, "flows.qn")
    assert twin != flows and len({flows, twin, flows}) == 2
    assert "flows.qn" in repr(flows) and "echo" in repr(flows)


def test_pickling_recompiles_from_source_and_name(flows):
    restored = pickle.loads(pickle.dumps(flows))
    assert isinstance(restored, quarn.Program)
    assert (restored.source, restored.name) == (flows.source, flows.name)
    assert restored.call("pair", 1, "x") == [1, "x"]


def test_help_shows_every_method_with_its_signature():
    import inspect
    import pydoc
    text = pydoc.render_doc(quarn.Program, renderer=pydoc.plaintext)
    for name in ["run", "call", "run_async", "call_async", "run_test", "explain", "schema"]:
        method = getattr(quarn.Program, name)
        assert f"{name}(self" in text and method.__doc__.strip() in text
    assert str(inspect.signature(quarn.Program.call)) == (
        "(self, flow, /, *args, env=None, mocks=(), record=None, replay=None, log=None, "
        "**kwargs)")
    assert str(inspect.signature(quarn.compile)) == "(src, name='<python>')"


# ---------------------------------------------------------------------------------------------
# Values both ways

NESTED = {"users": [{"id": 1, "tags": ["a", None]}, {"id": 2, "ok": True, "score": 0.5}]}


@pytest.mark.parametrize("value", [
    pytest.param(None, id="None"),
    pytest.param(True, id="bool"),
    pytest.param(0, id="zero"),
    pytest.param(-(2 ** 63), id="smallest int"),
    pytest.param(2 ** 63 - 1, id="largest int"),
    pytest.param(2.5, id="float"),
    pytest.param("", id="empty str"),
    pytest.param("h\u00e9llo \u2603 \U0001F600", id="non-ASCII str"),
    pytest.param([], id="empty list"),
    pytest.param({}, id="empty dict"),
    pytest.param(NESTED, id="nested"),
    pytest.param(quarn.Ok({"a": [1]}), id="Ok"),
    pytest.param(quarn.Err("NotFound", "no user", 404, {"id": 3}), id="Err"),
    pytest.param(quarn.Err("Error", "plain"), id="Err without status"),
    pytest.param([quarn.Ok(None), quarn.Err("Timeout", "slow", None, None)], id="results in a list"),
])
def test_values_round_trip(flows, value):
    result = flows.call("echo", value)
    assert result == value and type(result) is type(value)


@pytest.mark.parametrize("value, expected", [
    pytest.param((1, 2), [1, 2], id="a tuple becomes a list"),
    pytest.param({"b": 1, "a": 2}, {"a": 2, "b": 1}, id="dict keys come back sorted"),
    pytest.param(1.0, 1.0, id="an integral float stays float"),
])
def test_values_that_come_back_in_canonical_form(flows, value, expected):
    result = flows.call("echo", value)
    assert result == expected and list(json.dumps(result)) == list(json.dumps(expected))


def cyclic_list():
    value = [1]
    value.append(value)
    return value


def cyclic_dict():
    value = {"a": {}}
    value["a"]["back"] = value
    return value


def deep(depth):
    value = 0
    for _ in range(depth):
        value = [value]
    return value


@pytest.mark.parametrize("value, error, message", [
    pytest.param(2 ** 63, OverflowError, "argument `value`: int does not fit in 64 bits",
                 id="big int"),
    pytest.param({"n": [0, -(2 ** 64)]}, OverflowError, "argument `value.n[1]`: int does not fit",
                 id="big int inside"),
    pytest.param(math.nan, ValueError, "argument `value`: a float must be finite, not nan",
                 id="NaN"),
    pytest.param([math.inf], ValueError, "argument `value[0]`: a float must be finite", id="inf"),
    pytest.param({1: "a"}, TypeError, "argument `value`: dict keys must be str, not int (1)",
                 id="non-str key"),
    pytest.param({"users": [{}, {}, {}, {"id": object()}]}, TypeError,
                 "argument `value.users[3].id`: quarn cannot take a value of type object",
                 id="unsupported type, with its path"),
    pytest.param({"a b": {1.5}}, TypeError, 'argument `value["a b"]`: quarn cannot take a value '
                 "of type set", id="a key that is no name"),
    pytest.param(b"bytes", TypeError, "type bytes", id="bytes"),
    pytest.param(cyclic_list(), ValueError, "argument `value[1]`: contains itself",
                 id="list cycle"),
    pytest.param(cyclic_dict(), ValueError, "argument `value.a.back`: contains itself",
                 id="dict cycle"),
    pytest.param(deep(600), ValueError, "nests deeper than 512 levels", id="too deep"),
    pytest.param("\ud800", ValueError, "lone surrogate", id="lone surrogate"),
])
def test_values_quarn_cannot_hold(flows, value, error, message):
    with pytest.raises(error) as raised:
        flows.call("echo", value)
    assert message in str(raised.value)


def test_shared_values_that_are_no_cycle_convert(flows):
    shared = [1, 2]
    assert flows.call("echo", [shared, shared, {"x": shared}]) == [[1, 2], [1, 2], {"x": [1, 2]}]


def test_results_come_back_as_python_values():
    src = 'return { n: 3, f: 0.25, s: "x", l: [true, null], d: 1500ms, ok: Ok(1) }'
    assert quarn.compile(src).run() == {
        "n": 3, "f": 0.25, "s": "x", "l": [True, None], "d": 1500, "ok": quarn.Ok(1)}
    assert quarn.compile('return "3"').run() == "3" and quarn.compile("return 3").run() == 3
    assert quarn.compile("let a = 1").run() is None


def test_ok_and_err_are_small_immutable_values():
    err = quarn.Err("NotFound", "gone", 404, {"id": 1})
    assert (err.kind, err.message, err.status, err.payload) == ("NotFound", "gone", 404, {"id": 1})
    assert repr(err) == "quarn.Err('NotFound', 'gone', 404, {'id': 1})"
    assert repr(quarn.Ok([1])) == "quarn.Ok([1])"
    assert quarn.Ok(1) == quarn.Ok(1) != quarn.Ok(2) and quarn.Ok(1) != quarn.Err("Ok", "")
    assert hash(quarn.Ok("a")) == hash(quarn.Ok("a"))
    assert pickle.loads(pickle.dumps(err)) == err
    with pytest.raises(AttributeError):
        err.status = 500
    with pytest.raises(TypeError):
        quarn.Err("Timeout", "slow", status="504")
    match quarn.Ok(5):
        case quarn.Ok(value):
            assert value == 5


# ---------------------------------------------------------------------------------------------
# Binding and validation

@pytest.mark.parametrize("args, kwargs, message", [
    pytest.param((1,), {}, "flow `pair` missing required argument 'b'", id="missing"),
    pytest.param((1, "x", 3), {}, "flow `pair` takes 2 arguments but 3 were given",
                 id="surplus"),
    pytest.param((1,), {"c": "x"}, "flow `pair` got an unexpected keyword argument 'c'",
                 id="unknown"),
    pytest.param((1, "x"), {"a": 2}, "flow `pair` got multiple values for argument 'a'",
                 id="twice"),
])
def test_binding_errors_name_the_flow_and_parameter(flows, args, kwargs, message):
    with pytest.raises(TypeError) as raised:
        flows.call("pair", *args, **kwargs)
    assert str(raised.value) == message


def test_arguments_bind_by_position_and_name(flows):
    assert flows.call("pair", 1, "x") == flows.call("pair", b="x", a=1) == [1, "x"]
    assert flows.call("nothing") is None
    with pytest.raises(ValueError, match="declares no flow `missing`"):
        flows.call("missing")
    with pytest.raises(TypeError, match="missing required argument 'flow'"):
        flows.call()
    with pytest.raises(TypeError, match="takes no positional arguments"):
        flows.run(1)


@pytest.mark.parametrize("order, message", [
    pytest.param({"id": 0, "total": 5.0}, "id", id="id not positive"),
    pytest.param({"id": 3, "total": -1.5}, "total", id="negative total"),
])
def test_arguments_are_validated_against_contracts(flows, order, message):
    with pytest.raises(ValueError) as raised:
        flows.call("total", order)
    assert str(raised.value).startswith("argument `order`: ") and message in str(raised.value)
    assert flows.call("total", {"id": 3, "total": 4.5}) == 4.5


def test_arguments_are_data_never_program_text(flows):
    sneaky = '" + $QUARN_TEST_SECRET + "'
    assert flows.call("greet", {"id": 1, "name": sneaky}, env={"QUARN_TEST_SECRET": "s3"}) == (
        "hi " + sneaky)


# ---------------------------------------------------------------------------------------------
# env, mocks, recordings and log

def test_env_is_consulted_before_the_process_environment(flows, monkeypatch):
    monkeypatch.setenv("QUARN_TEST_VALUE", "from process")
    assert flows.call("variable") == "from process"
    assert flows.call("variable", env={"QUARN_TEST_VALUE": "from env"}) == "from env"
    monkeypatch.delenv("QUARN_TEST_VALUE")
    assert flows.call("variable") is None
    with pytest.raises(TypeError, match="env"):
        flows.call("variable", env={"QUARN_TEST_VALUE": 1})
    with pytest.raises(TypeError, match="env"):
        flows.call("variable", env=["QUARN_TEST_VALUE"])


def test_env_supplies_credentials(server):
    server.routes["/me"] = Answer(200, {"ok": True})
    src = program(server.base, "fetch api /me -> me\nreturn me", "auth: Bearer($QUARN_TOKEN)")
    assert quarn.compile(src).run(env={"QUARN_TOKEN": "t0k"}) == {"ok": True}
    assert server.seen[-1].headers["Authorization"] == "Bearer t0k"


MOCKED = """\
endpoint users { base: "http://127.0.0.1:9" }
mock users { GET /users/{id} -> { id: 1, name: "Ann" } }
flow name(id: Int) {
  fetch users /users/{id} -> user
  return user.name
}
"""


def test_mocks_answer_for_their_endpoint():
    mocked = quarn.compile(MOCKED)
    assert mocked.call("name", 1, mocks=["users"]) == "Ann"
    assert mocked.call("name", 1, mocks=("users",)) == "Ann"
    with pytest.raises(RuntimeError, match="request to `users/users/1` failed"):
        mocked.call("name", 1)
    with pytest.raises(ValueError, match="declares no mock `nobody`"):
        mocked.call("name", 1, mocks=["nobody"])
    with pytest.raises(TypeError, match="not a single str"):
        mocked.call("name", 1, mocks="users")


def test_record_then_replay_from_python(server, tmp_path):
    cassette = tmp_path / "cassette.json"
    server.routes["/users/1"] = Answer(200, {"name": "Ann"})
    recorded = quarn.compile(program(server.base, MOCKED.split("\n", 2)[2]
                                     .replace("users /", "api /")))
    assert recorded.call("name", 1, record=cassette) == "Ann"
    assert list(json.loads(cassette.read_text())["entries"]) == ["GET api/users/1"]
    server.close()  # nothing answers now: the replay must not reach the network
    assert recorded.call("name", 1, replay=str(cassette)) == "Ann"
    with pytest.raises(RuntimeError, match="no recorded response"):
        recorded.call("name", 2, replay=cassette)
    with pytest.raises(RuntimeError):
        recorded.call("name", 1, replay=tmp_path / "missing.json")
    with pytest.raises(ValueError, match="cannot be used together"):
        recorded.call("name", 1, record=cassette, replay=cassette)


LOGGING = 'flow shout(n: Int) {\n  log "n is {n}"\n  log [n, n]\n  return n\n}\nshout(2)'


def test_log_lines_go_to_sys_stdout(capsys):
    assert quarn.compile(LOGGING).call("shout", 7) == 7
    assert capsys.readouterr().out == "n is 7\n[7,7]\n"


def test_log_lines_go_to_a_callable():
    lines = []
    assert quarn.compile(LOGGING).run(log=lines.append) == 2
    assert lines == ["n is 2", "[2,2]"]


def test_an_exception_in_the_log_callable_ends_the_run():
    def broken(line):
        raise KeyError(line)

    with pytest.raises(KeyError, match="n is 2"):
        quarn.compile(LOGGING).run(log=broken)
    with pytest.raises(TypeError, match="callable"):
        quarn.compile(LOGGING).run(log="stdout")


# ---------------------------------------------------------------------------------------------
# Threads

def test_many_threads_share_one_program(server):
    server.routes["/slow"] = Answer(200, {"v": 1}, delay=0.2)
    shared = quarn.compile(program(server.base, "flow get(n: Int) {\n  fetch api /slow -> r\n"
                                   "  return [n, r.v, $QUARN_THREAD]\n}"))
    results, errors = {}, []

    def worker(n):
        try:
            results[n] = shared.call("get", n, env={"QUARN_THREAD": str(n)})
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
    import time
    start = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert results == {n: [n, 1, str(n)] for n in range(8)}
    assert time.perf_counter() - start < 1.2  # one after the other takes 1.6 s
