"""explain: the report of an accepted program, the rendered diagnostics of a rejected one."""
import pytest

import quarn

WORKED_EXAMPLE = """
endpoint Api { base: "https://api.example.com" }
fetch Api /users -> users
fetch Api /posts -> posts
log users
log posts
flow load(id: Int) budget(requests: 3) {
  fetch Api /users/{id} -> u
  return u
}
server Backend { route GET /health -> { return "ok" } }
test "loads a user" {
  fetch Api /users/1 -> u
  assert u.id == 1
}
"""


def test_worked_example():
    assert quarn.explain(WORKED_EXAMPLE) == (
        "execution plan (inferred parallelism + request cost)\n"
        + "=" * 52 + "\n"
        "\n"
        "main:  [\u2264 2 requests, up to 2 in parallel, 1 hop deep]\n"
        "  wave 1:  \u2016 2 requests in parallel\n"
        "    \u2022 fetch Api /users -> users\n"
        "    \u2022 fetch Api /posts -> posts\n"
        "  wave 2:\n"
        "    \u2022 log\n"
        "  wave 3:\n"
        "    \u2022 log\n"
        "\n"
        "flow load(id):  [\u2264 1 request, up to 1 in parallel, 1 hop deep]"
        "  (budget: requests \u2264 3)\n"
        "  wave 1:\n"
        "    \u2022 fetch Api /users/{..} -> u\n"
        "  wave 2:\n"
        "    \u2022 return\n"
        "\n"
        "server Backend:\n"
        "  route GET /health:  [\u2264 0 requests, up to 0 in parallel, 0 hops deep]\n"
        "    wave 1:\n"
        "      \u2022 return\n"
        "\n"
        'test "loads a user":\n'
        "  wave 1:\n"
        "    \u2022 fetch Api /users/1 -> u\n"
        "  wave 2:\n"
        "    \u2022 assert\n"
    )


def test_empty_program_is_the_header_alone():
    assert quarn.explain("") == (
        "execution plan (inferred parallelism + request cost)\n" + "=" * 52 + "\n")


def test_errors_are_raised_rendered_and_agree_with_is_valid():
    src = "endpoint api { base: \"http://x\" }\nfetch apx /users -> users\nlog users\n"
    assert not quarn.is_valid(src)
    with pytest.raises(RuntimeError) as raised:
        quarn.explain(src)
    (text,) = raised.value.args
    assert text.startswith("error: unknown endpoint `apx`\n  --> <python>:2:7\n")
    assert "= help: did you mean `api`?" in text


def test_warnings_do_not_stop_explain():
    src = ('endpoint api { base: "http://x" }\n'
           "fetch api /a -> a\nfetch api /a -> b\nfetch api /unused -> c\nlog a\nlog b\n")
    messages = quarn.check(src)
    assert messages and quarn.is_valid(src)
    assert quarn.explain(src).startswith("execution plan")
