"""Viewer logins on the real console: the viewers' credential opens the page
and the WebSocket as the writers' does, what a viewer types never reaches
the command, a wrong one waits as any wrong one does, and neither secret
reaches the log."""

import base64
import time

import pytest

from consoles import Console, fresh_loopback_address

SHELL = ("bash", "--norc", "--noprofile")
WRITER, VIEWER = "alice:s3cret pass", "bob:watch only"

# The child: calls pelicorn.serve with the JSON keyword arguments in argv[1].
SERVE = """\
import json, sys
from pelicorn import serve
print(json.dumps(serve(**json.loads(sys.argv[1]))), flush=True)
"""


def basic(credential: str) -> dict:
    return {"Authorization": "Basic " + base64.b64encode(credential.encode()).decode()}


@pytest.fixture
def two_logins():
    with Console(SHELL, script=SERVE, credential=WRITER, viewer_credential=VIEWER) as console:
        yield console
    assert "s3cret" not in console.stderr and "watch only" not in console.stderr


def test_either_login_gets_the_page_and_the_websocket(two_logins):
    for credential in (WRITER, VIEWER):
        response, body = two_logins.http(headers=basic(credential),
                                         source=fresh_loopback_address())
        assert (response.status, b"<html" in body.lower()) == (200, True), credential
        with two_logins.client(credential=credential, source=fresh_loopback_address()) as client:
            assert len(client.token) > 0, credential


def test_a_viewers_typing_never_reaches_the_command():
    script = "sleep 1; read -t 2 line; echo \"got[$line]\""
    with Console(("bash", "-c", script), script=SERVE, credential=WRITER,
                 viewer_credential=VIEWER) as console:
        with console.client(credential=VIEWER) as viewer:
            viewer.send_input("secret input\r")
            assert viewer.read_exit(10) == 0
        assert b"got[]" in viewer.output and b"secret" not in viewer.output
        with console.client(credential=WRITER) as writer:
            writer.send_input("typed\r")
            assert writer.read_exit(10) == 0
        assert b"got[typed]" in writer.output


def test_a_wrong_viewer_password_waits_like_any_wrong_one(two_logins):
    source = fresh_loopback_address()
    # Wrong ones, each tried once its address's wait is over, until the
    # wait has doubled to seconds: then the next request surely falls in it.
    refused = 0
    while refused < 6:
        response, _ = two_logins.http(headers=basic("bob:watch"), source=source)
        assert response.status in (401, 429)
        refused += response.status == 401
        if response.status == 429:
            time.sleep(0.05)
    for credential in (VIEWER, WRITER):
        response, _ = two_logins.http(headers=basic(credential), source=source)
        assert response.status == 429, credential
        assert int(response.headers["Retry-After"]) >= 1
    # No one else waits.
    response, _ = two_logins.http(headers=basic(VIEWER), source=fresh_loopback_address())
    assert response.status == 200
    two_logins.stop()
    assert any(line.endswith("(401): wrong credentials") and f"from {source}:" in line
               for line in two_logins.lines), two_logins.stderr
