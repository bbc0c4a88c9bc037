"""A small statically checked language for orchestrating calls to HTTP APIs.

Every function takes program text (or a JSON sample) as a string; failures raise
RuntimeError with one text argument.
"""

from typing import List, Optional

__version__: str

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
