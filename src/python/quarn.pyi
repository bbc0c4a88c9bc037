"""A small statically checked language for orchestrating calls to HTTP APIs.

The six module functions take program text (or a JSON sample) as a string and give display
text; failures raise RuntimeError with one text argument. `compile` makes a `Program` whose
script and flows run with Python values.
"""

import os
from typing import Any, Callable, Coroutine, Dict, Iterable, List, Mapping, Optional, Tuple, Union

from typing_extensions import TypedDict, Unpack

__version__: str

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

def check(src: str) -> List[str]:
    """Type-check a program; returns the list of diagnostic messages (empty == OK)."""

def is_valid(src: str) -> bool:
    """`True` if the program type-checks with no errors."""

def explain(src: str) -> str:
    """The inferred parallel-execution plan + request cost (`quarn explain`)."""

def run(src: str) -> Optional[str]:
    """Run a program's top-level script, returning its result (or `None`)."""

def inspect(json_text: str, name: str = "Root") -> str:
    """Infer quarn `type`/`contract` declarations from a JSON sample."""

def json_schema(src: str, title: str = "quarn types") -> Optional[str]:
    """Export a program's `type`/`contract` declarations as a JSON Schema string."""

def compile(src: str, name: str = "<python>") -> Program:
    """Compile a program into a quarn.Program; errors raise RuntimeError under `name`."""

class _RunOptions(TypedDict, total=False):
    """The keyword options of every run: `env` is consulted before the process environment,
    `mocks` names mock declarations to use, `record`/`replay` name a recordings file, `log`
    receives each log line (default: sys.stdout)."""

    env: Optional[Mapping[str, str]]
    mocks: Iterable[str]
    record: Optional[_Path]
    replay: Optional[_Path]
    log: Optional[Callable[[str], Any]]

class Ok:
    """The success of a fallible result, holding `value`."""

    __match_args__ = ("value",)
    @property
    def value(self) -> Any: ...
    def __init__(self, value: Any) -> None: ...

class Err:
    """The failure of a fallible result: kind, message, HTTP status and payload."""

    __match_args__ = ("kind", "message", "status", "payload")
    @property
    def kind(self) -> str: ...
    @property
    def message(self) -> str: ...
    @property
    def status(self) -> Optional[int]: ...
    @property
    def payload(self) -> Any: ...
    def __init__(
        self, kind: str, message: str = "", status: Optional[int] = None, payload: Any = None
    ) -> None: ...

class Program:
    """A compiled quarn program; made by quarn.compile(src, name)."""

    @property
    def source(self) -> str:
        """The program text it was compiled from."""
    @property
    def name(self) -> str:
        """The name its diagnostics are shown under."""
    @property
    def warnings(self) -> Tuple[str, ...]:
        """The rendered text of each warning, in order."""
    @property
    def tests(self) -> Tuple[str, ...]:
        """The descriptions of the program's tests, in order."""
    @property
    def flows(self) -> Dict[str, Dict[str, str]]:
        """Each flow's parameters with their declared types: {flow: {param: type}}."""
    def run(self, **options: Unpack[_RunOptions]) -> Any:
        """Run the top-level script and return its result as Python values (or None)."""
    def call(self, flow: str, /, *args: Any, **kwargs: Any) -> Any:
        """Run the flow `flow` with Python arguments and return what it returns.

        Keyword arguments bind the flow's parameters by name, except the _RunOptions keys."""
    def run_async(self, **options: Unpack[_RunOptions]) -> Coroutine[Any, Any, Any]:
        """Like run(), as an awaitable for asyncio; cancelling it aborts the run."""
    def call_async(self, flow: str, /, *args: Any, **kwargs: Any) -> Coroutine[Any, Any, Any]:
        """Like call(), as an awaitable for asyncio; cancelling it aborts the run."""
    def run_test(self, name: str, /, **options: Unpack[_RunOptions]) -> None:
        """Run the test `name` with its mocks; a failure raises AssertionError."""
    def explain(self) -> str:
        """The execution plan (waves of concurrent requests) and request costs."""
    def schema(self, title: str = "quarn types") -> Optional[str]:
        """The declared types as a JSON Schema document (None when there are none)."""
