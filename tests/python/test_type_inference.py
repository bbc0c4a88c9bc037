"""inspect: declarations inferred from a JSON sample, and invalid JSON raised as RuntimeError."""
import pytest

import quarn


def test_declarations_and_root_name():
    sample = ' \n{"id": 7, "owner": {"login": "x", "site": "http://"}, "tags": []}\r\n\t '
    expected = ("type Owner {\n  login: String\n  site: Url\n}\n\n"
                "type Root {\n  id: Integer\n  owner: Owner\n  tags: String[]\n}\n\n"
                "// root: Root\n")
    assert quarn.inspect(sample) == quarn.inspect(sample, "Root") == expected
    assert quarn.inspect('[{"a": 1}]', name="Users") == (
        "type User {\n  a: Integer\n}\n\n// root: User[]\n")
    assert quarn.inspect('{"ß": {}}', "straße") == (
        "type SS {\n}\n\ntype Straße {\n  \"ß\": SS\n}\n\n// root: Straße\n")


@pytest.mark.parametrize(
    "text, message",
    [
        ("{} x", "invalid JSON: unexpected text after the JSON value at line 1 column 4"),
        ("1 2", "invalid JSON: unexpected text after the JSON value at line 1 column 3"),
        ("1\0", "invalid JSON: unexpected text after the JSON value at line 1 column 2"),
        ('{\n  "a": }', "invalid JSON: expected a value at line 2 column 8"),
        ("[" * 129 + "]" * 129,
         "invalid JSON: nesting deeper than 128 levels at line 1 column 129"),
    ],
)
def test_invalid_json(text, message):
    with pytest.raises(RuntimeError) as raised:
        quarn.inspect(text)
    assert raised.value.args == (message,)


def test_deep_but_allowed_nesting():
    expected = "// root value has type: String" + "[]" * 128 + "\n"
    assert quarn.inspect("[" * 128 + "]" * 128) == expected
