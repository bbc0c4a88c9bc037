"""json_schema: the exported document, None without declarations, and parse errors raised."""
import json

import pytest

import quarn


def test_document_and_title():
    src = "type User { id: Int, email: Email? }\nlet broken = unknown_name"
    text = quarn.json_schema(src)
    assert text == quarn.json_schema(src, title="quarn types")
    assert len(text.splitlines()) == 23 and not text.endswith("\n")
    document = json.loads(text)
    assert document["$schema"] == "https://json-schema.org/draft/2020-12/schema"
    assert document["$defs"]["User"]["required"] == ["id"]
    assert json.loads(quarn.json_schema(src, 'say "hi"'))["title"] == 'say "hi"'


def test_no_declarations_gives_none():
    assert quarn.json_schema("") is None
    assert quarn.json_schema('endpoint api { base: "https://x" }\nlet a = 1') is None


def test_parse_error_is_raised_rendered():
    with pytest.raises(RuntimeError) as raised:
        quarn.json_schema("type T { a: Int ")
    assert raised.value.args[0].startswith("error: ")
    assert "--> <python>:1:" in raised.value.args[0]
