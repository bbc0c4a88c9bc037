"""The module surface: version, functions, signatures, docstrings and argument errors."""
import array
import collections
import inspect as pyinspect

import pytest

import quarn

FUNCTIONS = ["check", "is_valid", "explain", "run", "inspect", "json_schema"]


def test_module_is_one_extension_with_version_first():
    assert quarn.__file__.endswith(".so")
    assert quarn.__doc__ == ""
    assert quarn.__version__ == "0.1.0"
    public = [name for name in vars(quarn) if not name.startswith("__") or name == "__version__"]
    # The six functions first, then the compiled-program surface beside them.
    assert public == ["__version__"] + FUNCTIONS + ["compile", "Program", "Ok", "Err"]


@pytest.mark.parametrize(
    "name, signature, description",
    [
        ("check", "(src)",
         "Type-check a program; returns the list of diagnostic messages (empty == OK)."),
        ("is_valid", "(src)", "`True` if the program type-checks with no errors."),
        ("explain", "(src)",
         "The inferred parallel-execution plan + request cost (`quarn explain`)."),
        ("run", "(src)", "Run a program's top-level script, returning its result (or `None`)."),
        ("inspect", "(json_text, name='Root')",
         "Infer quarn `type`/`contract` declarations from a JSON sample."),
        ("json_schema", "(src, title='quarn types')",
         "Export a program's `type`/`contract` declarations as a JSON Schema string."),
    ],
)
def test_signatures_and_docstrings(name, signature, description):
    function = getattr(quarn, name)
    assert str(pyinspect.signature(function)) == signature
    assert function.__doc__ == description
    for parameter in pyinspect.signature(function).parameters.values():
        assert parameter.kind is pyinspect.Parameter.POSITIONAL_OR_KEYWORD


@pytest.mark.parametrize(
    "call, fragment",
    [
        (lambda: quarn.check(), "'src'"),
        (lambda: quarn.check(b"fetch api /"), "'src'"),
        (lambda: quarn.is_valid(None), "'src'"),
        (lambda: quarn.run(b"x"), "'src'"),
        (lambda: quarn.explain(src=3), "'src'"),
        (lambda: quarn.inspect(), "'json_text'"),
        (lambda: quarn.inspect("{}", None), "'name'"),
        (lambda: quarn.inspect("{}", name=b"X"), "'name'"),
        (lambda: quarn.json_schema("", title=None), "'title'"),
        (lambda: quarn.json_schema(title="t"), "'src'"),
        (lambda: quarn.check("", "extra"), "at most 1 argument"),
        (lambda: quarn.inspect("{}", "A", "B"), "at most 2 arguments"),
        (lambda: quarn.check(source=""), "'source'"),
        (lambda: quarn.json_schema("", src=""), "'src'"),
    ],
)
def test_argument_errors_are_type_errors_naming_the_parameter(call, fragment):
    with pytest.raises(TypeError, match=fragment):
        call()


class Custom:
    pass


@pytest.mark.parametrize(
    "value, shown",
    [(3, "int"), (None, "NoneType"), (Custom(), "Custom"),
     (collections.OrderedDict(), "collections.OrderedDict"), (array.array("b"), "array.array")],
)
def test_type_errors_name_the_type_as_the_interpreter_does(value, shown):
    with pytest.raises(TypeError) as raised:
        quarn.check(value)
    assert str(raised.value) == f"check() argument 'src' must be str, not {shown}"


def test_keyword_and_positional_arguments_bind_alike():
    assert quarn.check(src="") == quarn.check("") == []
    assert quarn.inspect(json_text="1", name="X") == quarn.inspect("1", "X")


def test_lone_surrogates_raise_encode_error_not_crash():
    with pytest.raises(UnicodeEncodeError):
        quarn.check("let a = \ud800")
    with pytest.raises(UnicodeEncodeError):
        quarn.inspect("{}", name="\udfff")
