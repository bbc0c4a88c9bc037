"""Shared fixtures: loopback servers started and stopped by the tests themselves."""
import pytest

from loopback import LoopbackServer


@pytest.fixture
def server():
    started = LoopbackServer()
    yield started
    started.close()
