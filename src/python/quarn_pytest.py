"""pytest plugin for quarn programs: the `test` declarations of `test_*.qn` and `*_test.qn`
files become test items, named by their description. The quarn extension does all the work:
this module only maps files, options and outcomes onto pytest.

Options: ``--quarn-replay PATH`` answers every request from a recordings file, and
``--quarn-env KEY=VALUE`` (repeatable) sets a variable for the tests ahead of the process
environment.
"""
import pytest

import quarn


def pytest_addoption(parser):
    group = parser.getgroup("quarn", "quarn programs")
    group.addoption("--quarn-replay", metavar="PATH", default=None,
                    help="answer the requests of quarn tests from this recordings file")
    group.addoption("--quarn-env", metavar="KEY=VALUE", action="append", default=[],
                    help="set a variable for quarn tests (repeatable)")


_VARIABLES = pytest.StashKey()


def pytest_configure(config):
    # Read once, so a malformed setting is a usage error before anything runs.
    config.stash[_VARIABLES] = _variables(config)


def pytest_collect_file(file_path, parent):
    name = file_path.name
    if file_path.suffix == ".qn" and (name.startswith("test_") or name.endswith("_test.qn")):
        return QuarnFile.from_parent(parent, path=file_path)
    return None


def _variables(config):
    variables = {}
    for setting in config.getoption("quarn_env"):
        key, equals, value = setting.partition("=")
        if not equals or not key:
            raise pytest.UsageError(f"--quarn-env expects KEY=VALUE, not {setting!r}")
        variables[key] = value
    return variables


class QuarnFile(pytest.File):
    """A quarn program; each of its tests is an item. A program that does not compile is a
    collection error showing its diagnostics."""

    def collect(self):
        try:
            program = quarn.compile(self.path.read_text(encoding="utf-8"), str(self.path))
        except RuntimeError as error:
            raise self.CollectError(str(error)) from None
        for name in program.tests:
            yield QuarnTest.from_parent(self, name=name, program=program)


class QuarnTestFailed(Exception):
    """A quarn test's failure; its text is the failure message."""


class QuarnTest(pytest.Item):
    def __init__(self, *, program, **kwargs):
        super().__init__(**kwargs)
        self.program = program
        # No fixtures: some plugins' hooks read an item's fixture values and fail without them.
        self.funcargs = {}

    def runtest(self):
        try:
            self.program.run_test(self.name, env=self.config.stash[_VARIABLES],
                                  replay=self.config.getoption("quarn_replay"))
        except AssertionError as failure:
            raise QuarnTestFailed(str(failure)) from None

    def repr_failure(self, excinfo, style=None):
        if isinstance(excinfo.value, QuarnTestFailed):
            return f'quarn test "{self.name}" failed: {excinfo.value}'
        return super().repr_failure(excinfo, style)

    def reportinfo(self):
        return self.path, None, f"quarn test: {self.name}"
