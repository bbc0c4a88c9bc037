"""The pytest plugin installed with quarn: `test` declarations of test_*.qn and *_test.qn files
collected as items, selected with -k, reported by -v and in JUnit XML, run with --quarn-env
and --quarn-replay, and failures shown with their message."""
import json
import xml.etree.ElementTree as ElementTree

pytest_plugins = "pytester"

BILLING = """\
endpoint billing { base: "http://127.0.0.1:9" }
mock billing { GET /invoices/{id} -> { id: 7, total: 120.5 } }
test "an invoice reads through its mock" {
  using mock billing
  fetch billing /invoices/7 -> invoice
  assert invoice.total == 120.5
}
test "a failing check" {
  using mock billing
  fetch billing /invoices/7 -> invoice
  assert invoice.total == 1
}
"""

VARIABLE = 'test "reads a variable" {\n  assert $QUARN_PLUGIN == "set"\n}\n'


def test_tests_are_collected_run_and_reported(pytester):
    pytester.makefile(".qn", test_billing=BILLING, variable_test=VARIABLE, helpers=VARIABLE)
    result = pytester.runpytest("-v", "--junit-xml=report.xml", "--quarn-env",
                                "QUARN_PLUGIN=set")
    result.assert_outcomes(passed=2, failed=1)
    result.stdout.fnmatch_lines([
        "*test_billing.qn::an invoice reads through its mock PASSED*",
        "*test_billing.qn::a failing check FAILED*",
        "*variable_test.qn::reads a variable PASSED*",
    ])
    result.stdout.fnmatch_lines([
        '*quarn test "a failing check" failed: assertion failed: invoice.total == 1*'])
    cases = ElementTree.parse(pytester.path / "report.xml").getroot().iter("testcase")
    assert sorted(case.get("name") for case in cases) == [
        "a failing check", "an invoice reads through its mock", "reads a variable"]


def test_k_selects_and_env_is_needed(pytester):
    pytester.makefile(".qn", test_billing=BILLING, variable_test=VARIABLE)
    selected = pytester.runpytest("-k", "invoice")
    selected.assert_outcomes(passed=1, deselected=2)
    unset = pytester.runpytest("-k", "variable")
    unset.assert_outcomes(failed=1, deselected=2)
    bad = pytester.runpytest("--quarn-env", "NOEQUALS")
    assert "--quarn-env expects KEY=VALUE" in bad.stderr.str()


def test_replay_answers_from_a_recordings_file(pytester):
    pytester.makefile(".qn", test_replayed='endpoint api { base: "http://127.0.0.1:9" }\n'
                      'test "a replayed answer" {\n  fetch api /n -> n\n  assert n == 5\n}\n')
    cassette = pytester.path / "cassette.json"
    cassette.write_text(json.dumps({"entries": {"GET api/n": {"ok": 5}},
                                    "quarn_recordings": 1}))
    pytester.runpytest("--quarn-replay", str(cassette)).assert_outcomes(passed=1)
    pytester.runpytest().assert_outcomes(failed=1)  # nothing listens on port 9


def test_a_program_that_does_not_compile_is_a_collection_error(pytester):
    pytester.makefile(".qn", test_broken="fetch nowhere /x -> y\n")
    result = pytester.runpytest()
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines(["*unknown endpoint `nowhere`*"])
