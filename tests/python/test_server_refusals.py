"""What the console refuses: bad arguments at start, requests without the
credential, foreign origins and host names, protocol violations."""

import base64
import concurrent.futures
import http.client
import signal
import time

import pytest
from websockets.exceptions import ConnectionClosed, InvalidStatus
from websockets.sync.client import connect

from consoles import Console, fresh_loopback_address

SHELL = ["bash", "--norc", "--noprofile"]


@pytest.mark.parametrize("kwargs, message", [
    (dict(cmd_args=["nosuchcmd-pelicorn"]), 'cannot run "nosuchcmd-pelicorn": not found in PATH'),
    (dict(cmd_args=[]), "no command given"),
    (dict(cmd_args=[""]), "the command name is empty"),
    (dict(cmd_args=["/etc/passwd"]), 'cannot run "/etc/passwd": no executable file'),
    (dict(port=65536), "port must be 0 to 65535"),
    (dict(port=-1), "port must be 0 to 65535"),
    (dict(credential="no-colon-here"), "credential must have the form user:password"),
    # Python text reaches the console up to its NUL: no password is left.
    (dict(credential="ann:\0secret"), "credential's password is empty"),
    (dict(cwd="/nonexistent/dir"), 'cwd "/nonexistent/dir" is not an existing'),
    (dict(cwd="/etc/passwd"), "is not an existing directory"),
    (dict(interface="not an interface!"), "is neither an IP address"),
])
def test_bad_arguments_give_false_and_a_message(kwargs, message):
    kwargs = {"cmd_args": SHELL, **kwargs}
    console = Console(**kwargs).start(expect_serving=False)
    assert console.wait(10) == 0
    assert console.result is False
    assert message in console.stderr
    assert all(line.startswith("pelicorn: ") for line in console.lines)
    assert "serving on" not in console.stderr
    assert "no-colon-here" not in console.stderr


@pytest.mark.parametrize("interface, message", [
    ("nosuchif0", 'interface "nosuchif0" is no network interface of this machine'),
    ("192.0.2.1", "cannot listen on 192.0.2.1:"),
])
def test_listen_failures_give_false_and_a_message(interface, message):
    console = Console(SHELL, interface=interface).start(expect_serving=False)
    assert console.wait(10) == 0
    assert console.result is False
    assert message in console.stderr


def test_port_in_use():
    with Console(SHELL) as first:
        second = Console(SHELL, port=first.port).start(expect_serving=False)
        assert second.wait(10) == 0
        assert second.result is False
        assert "Address already in use" in second.stderr


def basic(credential):
    return "Basic " + base64.b64encode(credential.encode()).decode()


@pytest.fixture(scope="module")
def protected():
    with Console(SHELL, credential="alice:s3cret pass") as console:
        yield console
    assert "s3cret" not in console.stderr


@pytest.mark.parametrize("authorization", [
    None, basic("alice:wrong"), basic("bob:s3cret pass"), basic("alice:s3cret pass "),
    "Bearer abc", "Basic", "Basic !!!",
])
def test_401_without_or_with_wrong_credentials(protected, authorization):
    headers = {"Authorization": authorization} if authorization else {}
    source = fresh_loopback_address()
    response, _ = protected.http(headers=headers, source=source)
    assert response.status == 401
    assert response.headers["WWW-Authenticate"] == 'Basic realm="pelicorn", charset="UTF-8"'
    # From an address of its own: the first has a wrong credential's wait to serve.
    with pytest.raises(InvalidStatus) as refused:
        connect(protected.ws_url, additional_headers=headers, open_timeout=10,
                source_address=(fresh_loopback_address(), 0))
    assert refused.value.response.status_code == 401


def test_the_right_credential_opens_page_and_websocket(protected):
    response, _ = protected.http(headers={"Authorization": basic("alice:s3cret pass")})
    assert response.status == 200
    with protected.client(credential="alice:s3cret pass") as client:
        client.send_input("echo authorised\r")
        client.read_until(b"authorised\r\n")


def guess(console, seconds, source):
    """Tries wrong passwords one after another on one keep-alive connection
    for about `seconds`; returns the statuses of the answers."""
    connection = http.client.HTTPConnection(console.host, console.port, timeout=30,
                                            source_address=(source, 0))
    statuses = []
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            connection.request("GET", "/", headers={
                "Authorization": basic(f"alice:guess{len(statuses)}")})
            response = connection.getresponse()
            response.read()
            statuses.append(response.status)
    finally:
        connection.close()
    return statuses


@pytest.fixture
def guarded():
    with Console(SHELL, credential="alice:s3cret pass") as console:
        yield console


def test_a_guesser_gets_its_answers_at_once_and_few_of_them_checked(guarded):
    source = fresh_loopback_address()
    statuses = guess(guarded, 2, source)
    # Unchecked, one connection got tens of thousands of answers a second;
    # now it gets as many, but between wrong ones (401) it waits (429), and
    # the waits double from 0.1 s: about five checks fit in two seconds.
    assert set(statuses) == {401, 429}
    assert 1 <= statuses.count(401) <= 6
    assert len(statuses) > 20, "no answer waits"

    # The rightful user elsewhere does not wait at all.
    started = time.monotonic()
    response, _ = guarded.http(headers={"Authorization": basic("alice:s3cret pass")},
                               source=fresh_loopback_address())
    assert response.status == 200
    assert time.monotonic() - started < 2


def test_guessing_in_parallel_holds_up_no_one_else_and_is_logged_in_a_few_lines(guarded):
    source = fresh_loopback_address()
    wrong = {"Authorization": basic("alice:guess")}
    with concurrent.futures.ThreadPoolExecutor(40) as pool:
        answers = [pool.submit(guarded.http, headers=wrong, source=source) for _ in range(40)]
        started = time.monotonic()
        for headers in ({"Authorization": basic("alice:s3cret pass")}, {}):
            response, _ = guarded.http(headers=headers, source=fresh_loopback_address())
            assert response.status in (200, 401)
        assert time.monotonic() - started < 2
        statuses = [answer.result()[0].status for answer in answers]
        assert set(statuses) <= {401, 429} and 401 in statuses, statuses

    assert guarded.stop(signal.SIGTERM) == 0
    lines = [line for line in guarded.lines if f"from {source}" in line]
    assert 2 <= len(lines) <= 4, guarded.stderr
    assert any(f"refused GET / from {source}:" in line and line.endswith(
        "(401): wrong credentials") for line in lines), guarded.stderr
    assert "guess" not in guarded.stderr and "s3cret" not in guarded.stderr


@pytest.fixture(scope="module")
def console():
    with Console(SHELL) as console:
        yield console


@pytest.mark.parametrize("origin, headers, allowed", [
    (None, {}, True),
    ("http://127.0.0.1:{port}", {}, True),
    ("http://evil.example", {}, False),
    ("null", {}, False),
    ("http://127.0.0.1:1", {}, False),
    ("https://127.0.0.1:{port}", {}, True),  # the scheme is the proxy's business
    ("https://proxy.example", {"X-Forwarded-Host": "proxy.example"}, True),
    ("https://evil.example", {"X-Forwarded-Host": "proxy.example"}, False),
])
def test_origin_check(console, origin, headers, allowed):
    origin = origin.format(port=console.port) if origin else None
    if allowed:
        with console.client(origin=origin, headers=headers):
            pass
    else:
        with pytest.raises(InvalidStatus) as refused:
            console.client(origin=origin, headers=headers)
        assert refused.value.response.status_code == 403


@pytest.mark.parametrize("host, status", [
    ("127.0.0.1:{port}", 200), ("localhost:{port}", 200), ("localhost", 200),
    ("app.localhost:{port}", 200), ("127.0.0.2", 200), ("[::1]:{port}", 200),
    ("evil.example", 403), ("evil.example:{port}", 403), ("localhost.evil.example", 403),
    ("10.0.0.1", 403), ("", 400), ("localhost, evil.example", 400),
])
def test_loopback_host_names_only(console, host, status):
    response, _ = console.http(headers={"Host": host.format(port=console.port)})
    assert response.status == status


def test_non_loopback_host_is_refused_for_the_websocket_too(console):
    upgrade = {"Host": "rebound.example", "Upgrade": "websocket", "Connection": "Upgrade",
               "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version": "13"}
    response, _ = console.http(path="/ws", headers=upgrade)
    assert response.status == 403


@pytest.mark.parametrize("message, code", [
    ("text frame", 1003),
    (b"\x07abc", 1003),
    (b"", 1007),
    (b"\x01\x00\x00\x00\x18", 1007),
    (b"\x01\x03\xe9\x00\x18", 1007),
    (b"\x01\x00\x50", 1007),
    (b"\x02\x00", 1007),
    (b"\x00" + b"x" * 65537, 1009),
])
def test_protocol_violations_close_the_connection(console, message, code):
    with console.client() as client:
        client.ws.send(message)
        assert client.read_close()[0] == code


def test_the_largest_input_message_is_accepted(console):
    with console.client() as client:
        client.send_input(b"#" + b"x" * 65535)
        client.send_input(b"\x03echo fine\r")
        client.read_until(b"fine\r\n")
