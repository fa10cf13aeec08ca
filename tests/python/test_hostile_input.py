"""Malformed and hostile input against one console: each case says what a
client sends (raw bytes, or WebSocket frames after a proper upgrade) and what
it must get back (an HTTP status, a WebSocket close code, or a silent close),
and afterwards the console must still serve a new client."""

import base64
import socket
import time

import pytest
from websockets.exceptions import ConnectionClosed

from consoles import Console, fresh_loopback_address, send_a_message_too_big

CREDENTIAL = "alice:s3cret"
LOOPBACK = "Host: localhost\r\n"
UPGRADE = ("Upgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")
VERSION_13 = "Sec-WebSocket-Version: 13\r\n"


def basic(credential: bytes) -> str:
    return "Authorization: Basic " + base64.b64encode(credential).decode() + "\r\n"


AUTHORIZED = basic(CREDENTIAL.encode())


def request(head: str, body: bytes = b"") -> bytes:
    """A request from a head written as text; latin-1 keeps any byte as is."""
    return head.encode("latin-1") + b"\r\n" + body


def upgrade(headers: str, authorized: bool) -> "Raw":
    """A request for the WebSocket endpoint with these header lines."""
    return Raw(request("GET /ws HTTP/1.1\r\n" + LOOPBACK + (AUTHORIZED if authorized else "")
                       + headers))


# --- What is sent -----------------------------------------------------------

class Raw:
    """Bytes written to a fresh connection, then the response is read. With
    `piece`, they go out that many at a time, each in a segment of its own."""

    def __init__(self, data: bytes, piece: int = 0):
        self.data = data
        self.piece = piece


class Frames:
    """Frames sent on an upgraded, authorized WebSocket. Each item is bytes (a
    binary message), str (a text message) or Wire (bytes put on the socket
    as they are, bypassing the client's framing)."""

    def __init__(self, *items):
        self.items = items


class Wire(bytes):
    pass


class Slowloris:
    """A request header dribbled one byte a second, never finished."""


# --- What must come back ----------------------------------------------------

def status(code: int):
    return ("status", code)


def close_code(code: int):
    return ("close", code)


SILENT_CLOSE = ("closed", None)

# A masked frame whose opcode 0xF is reserved: not a message at all.
RESERVED_OPCODE = Wire(bytes([0x8F, 0x80]) + b"\0\0\0\0")
# A frame the client did not mask, which a server must refuse.
UNMASKED = Wire(bytes([0x82, 0x01, 0x00]))


def resize(columns: int, rows: int) -> bytes:
    return b"\x01" + columns.to_bytes(2, "big") + rows.to_bytes(2, "big")


CASES = [
    # The request line and the header.
    pytest.param(Raw(b"GARBAGE\r\n\r\n"), status(400), id="malformed-request-line"),
    pytest.param(Raw(b"GET /\r\n\r\n"), status(400), id="http-0.9-request-line"),
    pytest.param(Raw(request("GET / HTTP/1.1\r\n" + LOOPBACK + AUTHORIZED
                             + "X-Filler: " + "a" * 9000 + "\r\n")),
                 status(431), id="oversize-header"),
    pytest.param(Raw(request("GET /" + "a" * 9000 + " HTTP/1.1\r\n" + LOOPBACK + AUTHORIZED)),
                 status(431), id="oversize-target"),
    pytest.param(Raw(request("GET / HTTP/1.1\r\n" + LOOPBACK + AUTHORIZED + "X-Broken\r\n")),
                 status(400), id="header-without-colon"),
    pytest.param(Raw(request("GET / HTTP/1.1\r\n" + LOOPBACK + AUTHORIZED + "X-Nul: a\0b\r\n")),
                 status(400), id="nul-in-header"),
    pytest.param(Raw(request("GET / HTTP/1.1\r\n" + LOOPBACK + AUTHORIZED
                             + "X-Name: \xff\xfe\xc3(\r\n")),
                 status(200), id="invalid-utf8-in-header-value-is-harmless"),
    # Host, Authorization and Origin hold one value each: a request that
    # names two, or none where HTTP/1.1 requires one, could be read one way
    # by a proxy in front and another way here.
    pytest.param(Raw(request("GET / HTTP/1.1\r\nHost: \xff\xfelocalhost\r\n" + AUTHORIZED)),
                 status(400), id="invalid-utf8-in-host"),
    pytest.param(Raw(request("GET / HTTP/1.1\r\n" + AUTHORIZED)), status(400), id="no-host"),
    pytest.param(Raw(request("GET / HTTP/1.0\r\n" + AUTHORIZED)), status(403),
                 id="http-1.0-without-host-is-not-loopback"),
    pytest.param(Raw(request("GET / HTTP/1.1\r\n" + LOOPBACK + "Host: evil.example\r\n"
                             + AUTHORIZED)), status(400), id="two-hosts"),
    pytest.param(Raw(request("GET / HTTP/1.1\r\n" + LOOPBACK + "host: localhost\r\n"
                             + AUTHORIZED)), status(400), id="two-equal-hosts"),
    pytest.param(Raw(request("GET / HTTP/1.1\r\nHost: localhost,evil.example\r\n"
                             + AUTHORIZED)), status(400), id="host-joined-with-a-comma"),
    pytest.param(Raw(request("GET / HTTP/1.1\r\n" + LOOPBACK + AUTHORIZED
                             + basic(b"mallory:guess"))), status(400),
                 id="two-authorizations"),
    # Bodies and methods.
    pytest.param(Raw(request("POST / HTTP/1.1\r\n" + LOOPBACK + AUTHORIZED
                             + "Content-Length: 5\r\n", b"hello")),
                 status(413), id="request-with-a-body"),
    pytest.param(Raw(request("POST / HTTP/1.1\r\n" + LOOPBACK + AUTHORIZED
                             + "Transfer-Encoding: chunked\r\n", b"5\r\nhello\r\n0\r\n\r\n")),
                 status(413), id="chunked-body"),
    # Fed to the parser a byte at a time, a chunked body once tripped an
    # assertion inside it and aborted the whole process.
    pytest.param(Raw(request("POST / HTTP/1.1\r\n" + LOOPBACK + AUTHORIZED
                             + "Transfer-Encoding: chunked\r\n", b"0\r\nhello7.0.Enc\r\n"),
                     piece=1),
                 status(413), id="chunked-body-byte-by-byte"),
    pytest.param(Raw(request("GET / HTTP/1.1\r\n" + LOOPBACK + AUTHORIZED
                             + "Content-Length: 99999999999999999999\r\n")),
                 status(400), id="absurd-content-length"),
    *[pytest.param(Raw(request(f"{method} / HTTP/1.1\r\n" + LOOPBACK + AUTHORIZED)),
                   status(405), id=f"method-{method}")
      for method in ("PUT", "DELETE", "OPTIONS", "PATCH")],
    pytest.param(Raw(request("GET /../../etc/passwd HTTP/1.1\r\n" + LOOPBACK + AUTHORIZED)),
                 status(404), id="path-traversal"),
    # Basic authorization encodings.
    pytest.param(Raw(request("GET / HTTP/1.1\r\n" + LOOPBACK)), status(401), id="no-credentials"),
    *[pytest.param(Raw(request("GET / HTTP/1.1\r\n" + LOOPBACK + header)), status(401), id=name)
      for name, header in [
          ("auth-not-base64", "Authorization: Basic !!!!\r\n"),
          ("auth-no-colon", basic(b"alice")),
          ("auth-wrong-password", basic(b"alice:s3cre")),
          ("auth-password-prefix", basic(CREDENTIAL.encode() + b"x")),
          ("auth-empty-token", "Authorization: Basic\r\n"),
          ("auth-other-scheme", "Authorization: Bearer " + CREDENTIAL + "\r\n"),
          ("auth-truncated-base64", "Authorization: Basic "
           + base64.b64encode(CREDENTIAL.encode()).decode()[:-3] + "\r\n"),
          ("auth-non-utf8", basic(b"\xff\xfe:\xc3")),
          ("auth-nul", basic(b"alice\0:s3cret")),
      ]],
    # Upgrades that must not become sessions.
    *[pytest.param(upgrade(headers, authorized), status(code), id=name)
      for name, headers, authorized, code in [
          ("foreign-origin", UPGRADE + VERSION_13 + "Origin: http://evil.example\r\n", True, 403),
          ("null-origin", UPGRADE + VERSION_13 + "Origin: null\r\n", True, 403),
          ("two-origins", UPGRADE + VERSION_13 + "Origin: http://localhost\r\n"
           "Origin: http://evil.example\r\n", True, 400),
          # Each proxy of a chain may add a line: all of them are its list.
          ("origin-in-a-second-forwarded-host", UPGRADE + VERSION_13
           + "Origin: https://proxy.example\r\nX-Forwarded-Host: a.example\r\n"
           "X-Forwarded-Host: proxy.example\r\n", True, 101),
          ("upgrade-without-credentials", UPGRADE + VERSION_13, False, 401),
          ("upgrade-wrong-version", UPGRADE + "Sec-WebSocket-Version: 8\r\n", True, 426),
          ("upgrade-without-key", "Upgrade: websocket\r\nConnection: Upgrade\r\n" + VERSION_13,
           True, 400),
          ("websocket-path-without-upgrade", "", True, 426),
      ]],
    pytest.param(Slowloris(), SILENT_CLOSE, id="slowloris"),
    # Messages after the upgrade.
    pytest.param(Frames(Wire(b"\xde\xad\xbe\xef" * 8)), close_code(1002),
                 id="garbage-after-upgrade"),
    pytest.param(Frames(RESERVED_OPCODE), close_code(1002), id="reserved-opcode"),
    pytest.param(Frames(UNMASKED), close_code(1002), id="unmasked-frame"),
    pytest.param(Frames("ls\r"), close_code(1003), id="text-message"),
    pytest.param(Frames(b"\x7fhello"), close_code(1003), id="unknown-message-type"),
    pytest.param(Frames(b""), close_code(1007), id="empty-message"),
    pytest.param(Frames(b"\x00" + b"x" * (128 * 1024)), close_code(1009), id="oversize-message"),
    pytest.param(Frames(resize(0, 0)), close_code(1007), id="resize-0x0"),
    pytest.param(Frames(resize(65535, 65535)), close_code(1007), id="resize-65535x65535"),
    pytest.param(Frames(resize(80, 24)[:3]), close_code(1007), id="truncated-resize"),
    pytest.param(Frames(resize(80, 24) + b"\0"), close_code(1007), id="overlong-resize"),
    pytest.param(Frames(b"\x02\x00\x01"), close_code(1007), id="truncated-ack"),
    pytest.param(Frames(b"\x02\xff\xff\xff\xff", resize(80, 24), b"\x7f"), close_code(1003),
                 id="huge-ack-then-unknown-type"),
]


@pytest.fixture(scope="module")
def console():
    with Console(["sh"], credential=CREDENTIAL) as running:
        yield running


def read_status(sock: socket.socket):
    """The status code of the response, or None when the server closed first."""
    received = b""
    while b"\r\n" not in received:
        try:
            chunk = sock.recv(4096)
        except ConnectionResetError:
            return None
        if not chunk:
            return None
        received += chunk
    return int(received.split(b" ", 2)[1])


def send_raw(console, sent: Raw):
    # Each from an address of its own, so that one case's wrong credential
    # does not delay the next one's answer.
    with socket.create_connection((console.host, console.port), timeout=30,
                                  source_address=(fresh_loopback_address(), 0)) as sock:
        if not sent.piece:
            sock.sendall(sent.data)
            return ("status", read_status(sock))
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            for start in range(0, len(sent.data), sent.piece):
                sock.sendall(sent.data[start:start + sent.piece])
                time.sleep(0.002)
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused before the end: the answer is waiting to be read
        return ("status", read_status(sock))


def send_slowly(console):
    """Dribbles a header until the server gives up on it; a minute at most."""
    with socket.create_connection((console.host, console.port), timeout=5) as sock:
        sock.sendall(b"GET / HTTP/1.1\r\n")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                sock.sendall(b"X")
                sock.settimeout(1)
                if sock.recv(4096) == b"":
                    return SILENT_CLOSE
            except TimeoutError:
                continue
            except (BrokenPipeError, ConnectionResetError):
                return SILENT_CLOSE
        return ("still open after a minute", None)


def send_frames(console, items):
    with console.client(credential=CREDENTIAL) as client:
        try:
            for item in items:
                if isinstance(item, Wire):
                    client.ws.socket.sendall(item)
                else:
                    client.ws.send(item)
        except (ConnectionClosed, OSError):
            pass  # the server may have closed before the last items went out
        code, _ = client.read_close(timeout=30)
        return ("close", code)


@pytest.mark.parametrize("sent, expected", CASES)
def test_hostile_input_is_refused_and_the_console_keeps_serving(console, sent, expected):
    if isinstance(sent, Raw):
        got = send_raw(console, sent)
    elif isinstance(sent, Frames):
        got = send_frames(console, sent.items)
    else:
        got = send_slowly(console)
    assert got == expected

    with console.client(credential=CREDENTIAL) as client:
        client.send_input("echo still-$((6 * 7))\r")
        client.read_until("still-42")





def test_a_message_too_big_is_refused_with_its_close_code_and_no_reset(console):
    with socket.create_connection((console.host, console.port), timeout=30) as sock:
        assert send_a_message_too_big(sock, AUTHORIZED) == 1009
