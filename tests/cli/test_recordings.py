"""Recordings files shared safely: concurrent recorders of one cassette lose nothing, and
`--redact` keeps credentials out of cassettes while replay still finds every entry."""
import json
import os
import subprocess

from test_cli import QUARN, cli, demo_api, installed_command, write  # noqa: F401

PROGRAM = """\
endpoint shop {{
  base: "http://127.0.0.1:8765"
  timeout: 2s
}}
fetch shop /users/{user} -> found: Result<Int, NotFound>
match found {{
  Ok(v) => "found"
  Err(e) => "done"
}} -> outcome
return outcome
"""


def test_concurrent_recorders_lose_no_entry(tmp_path, demo_api):
    cassette = tmp_path / "shared.json"
    rounds = 12
    for round_number in range(rounds):
        programs = [write(tmp_path, f"p{side}.qn",
                          demo_api(PROGRAM.format(user=1000 * side + round_number)))
                    for side in (1, 2)]
        recorders = [subprocess.Popen([QUARN, "run", "--record", str(cassette), str(program)],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                     for program in programs]
        for recorder in recorders:
            stdout, stderr = recorder.communicate(timeout=60)
            assert (recorder.returncode, stdout) == (0, "done\n"), stderr
    entries = json.loads(cassette.read_text())["entries"]
    assert sorted(entries) == sorted(f"GET shop/users/{1000 * side + n}"
                                     for side in (1, 2) for n in range(rounds))
    leftovers = [p.name for p in tmp_path.iterdir() if p.name.endswith(".tmp")]
    assert leftovers == []


REDACTED = """\
endpoint shop {
  base: "http://127.0.0.1:8765"
  timeout: 2s
}
fetch shop /users/1 params { token: $SHOP_TOKEN } -> ann
fetch shop /users/{$SHOP_TOKEN} -> odd: Result<Int, NotFound>
match odd {
  Ok(v) => "found"
  Err(e) => ann.name
} -> name
return name
"""


def test_redacted_cassettes_replay(tmp_path, demo_api):
    secret = "s3cr/t 42"
    program = write(tmp_path, "p.qn", demo_api(REDACTED))
    cassette = tmp_path / "c.json"
    env = {**os.environ, "SHOP_TOKEN": secret}
    run = lambda *args, token=secret: subprocess.run(  # noqa: E731
        [QUARN, "run", *map(str, args)], capture_output=True, text=True, timeout=60,
        env={**env, "SHOP_TOKEN": token})

    recorded = run("--record", cassette, "--redact", "SHOP_TOKEN", "--redact", "UNSET_NAME",
                   program)
    assert (recorded.returncode, recorded.stdout) == (0, "Ann\n"), recorded.stderr
    text = cassette.read_text()
    assert "s3cr" not in text
    assert sorted(json.loads(text)["entries"]) == [
        "GET shop/users/1?token=<SHOP_TOKEN>", "GET shop/users/<SHOP_TOKEN>"]

    # Replay computes keys the same way, whatever value the variable has there.
    offline = write(tmp_path, "offline.qn", REDACTED.replace("8765", "9"))
    for token in (secret, "a dummy for CI"):
        replayed = run("--replay", cassette, "--redact", "SHOP_TOKEN", offline, token=token)
        assert (replayed.returncode, replayed.stdout) == (0, "Ann\n"), replayed.stderr

    # Messages are redacted too.
    missing = run("--replay", write(tmp_path, "empty.json",
                                     '{"quarn_recordings": 1, "entries": {}}'),
                  "--redact", "SHOP_TOKEN", offline)
    assert missing.returncode == 1
    assert "token=<SHOP_TOKEN>" in missing.stderr and "s3cr" not in missing.stderr


def test_a_link_at_the_cassette_is_not_followed(tmp_path, demo_api):
    empty = '{"quarn_recordings": 1, "entries": {}}'
    victim = write(tmp_path, "victim.json", empty)
    cassette = tmp_path / "c.json"
    cassette.symlink_to(victim)
    program = write(tmp_path, "p.qn", demo_api(PROGRAM.format(user=99)))
    result = cli("run", "--record", cassette, program)
    assert result.returncode == 2 and "symbolic link" in result.stderr
    assert victim.read_text() == empty and cassette.is_symlink()


HEADERS = """\
endpoint shop {
  base: "http://127.0.0.1:8765"
}
fetch shop /users/1 headers { "X-Shop-Key": $SHOP_TOKEN, Accept: "application/json" } -> u
return u.name
"""


def test_request_headers_are_neither_keys_nor_recorded(tmp_path, demo_api):
    program = write(tmp_path, "p.qn", demo_api(HEADERS))
    cassette = tmp_path / "c.json"
    run = lambda *args, token: subprocess.run(  # noqa: E731
        [QUARN, "run", *map(str, args)], capture_output=True, text=True, timeout=60,
        env={**os.environ, "SHOP_TOKEN": token})
    recorded = run("--record", cassette, program, token="h3ader-secret")
    assert (recorded.returncode, recorded.stdout) == (0, "Ann\n"), recorded.stderr
    text = cassette.read_text()
    assert "h3ader-secret" not in text and "X-Shop-Key" not in text
    assert sorted(json.loads(text)["entries"]) == ["GET shop/users/1"]
    # Another header value replays the same entry.
    replayed = run("--replay", cassette, program, token="other")
    assert (replayed.returncode, replayed.stdout) == (0, "Ann\n"), replayed.stderr
