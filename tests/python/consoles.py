"""Helpers for tests that need a real console: start one, talk to it, stop it.

A console runs `start_web_console(...)` from the installed package in a child
Python process (never in the test process itself, see conftest.py):

    with Console(["bash", "--norc"], port=0) as console:
        with console.client() as client:
            client.send_input("echo hi\\r")
            client.read_until(b"hi")
    console.returncode, console.result, console.stderr

`Console.start()` waits for the `pelicorn: serving on ...` line and learns the
real port from it; `stop()` sends a signal and waits. `Client` wraps a
`websockets` sync connection and speaks docs/protocol.md: it attaches (to a new
session, or resumes one by its token and offset), sends input and resize
messages, acknowledges output as it reads it, and reads the exit status.
"""

from __future__ import annotations

import base64
import http.client
import inspect
import itertools
import json
import os
import re
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Optional, Sequence, Union

from websockets.exceptions import ConnectionClosed
from websockets.sync.client import ClientConnection, connect, unix_connect

SERVING = re.compile(r"^pelicorn: serving on (?:(?P<scheme>https?)://(?P<host>\[[^\]]+\]|[^:/]+):(?P<port>\d+)/"
                     r"|unix:(?P<path>.+))$")

# The child: calls start_web_console with the JSON keyword arguments in argv[1]
# and prints what it returned.
CHILD = """\
import json, sys
from pelicorn import start_web_console
result = start_web_console(**json.loads(sys.argv[1]))
print(json.dumps(result), flush=True)
"""
# The same through `serve`, for the settings start_web_console does not take.
SERVE = """\
import json, sys
from pelicorn import serve
result = serve(**json.loads(sys.argv[1]))
print(json.dumps(result), flush=True)
"""

# The protocol's constants, from the vectors the C++ and the page's unit tests check.
PROTOCOL = json.loads((Path(__file__).parents[1] / "protocol" / "vectors.json").read_text())
OUTPUT, HELLO, EXIT, JOB, SIZE, PRESENCE, SCREEN = (
    PROTOCOL["server_types"][name] for name in ("output", "hello", "exit", "job", "size", "presence", "screen"))
INPUT, RESIZE, ACK, ATTACH = (PROTOCOL["client_types"][name] for name in ("input", "resize", "ack", "attach"))
SUBPROTOCOL = PROTOCOL["subprotocol"]
HELLO_WRITABLE, HELLO_RESUMED, HELLO_GAP, HELLO_SHARED = (
    PROTOCOL["hello_flags"][name] for name in ("writable", "resumed", "gap", "shared"))
PRESENCE_WRITER, PRESENCE_YOU = (PROTOCOL["presence_flags"][name] for name in ("writer", "you"))
TRANSFER, TRANSFER_DATA, TRANSFER_STATE = (
    PROTOCOL["client_types"]["transfer"], PROTOCOL["server_types"]["transfer_data"],
    PROTOCOL["server_types"]["transfer_state"])
ZMODEM, TRZSZ = PROTOCOL["transfer_protocols"]["zmodem"], PROTOCOL["transfer_protocols"]["trzsz"]
UPLOAD, DOWNLOAD = PROTOCOL["transfer_directions"]["upload"], PROTOCOL["transfer_directions"]["download"]
HELLO_TITLE_AT = PROTOCOL["hello_title_at"]
TOKEN_BYTES = PROTOCOL["token_bytes"]


def short_grace(milliseconds: int = 1500, script: Optional[str] = None) -> dict:
    """Console's keyword arguments for a console that holds a session without
    a page for this long instead of a minute: the grace setting, which `serve`
    takes (start_web_console does not), so the child calls `serve` unless
    `script` (which must call it too) replaces it."""
    return {"script": script or SERVE, "grace": f"{milliseconds}ms"}


def attach_message(token: bytes = b"", offset: int = 0) -> bytes:
    """The attach message: a new session, or the resume of `token` from `offset`."""
    return bytes([ATTACH]) + (token + struct.pack(">Q", offset) if token else b"")


def wait_until(condition, what: str, timeout: float = 30):
    """Polls condition until it holds; fails with what after timeout seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting until {what}"
        time.sleep(0.05)


def restore_interrupt() -> None:
    """Runs in a child before it executes Python. A test run started in the
    background (`nohup`, `&` in a script) hands SIGINT down ignored, and a
    child that inherits that ignores Ctrl-C; with the default back, Python
    installs its KeyboardInterrupt handler as it does in a terminal."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


class Console:
    """A console served in a child Python process.

    Keyword arguments are those of start_web_console; `port` defaults to 0
    here. `script` replaces the child's program (it gets the same JSON argv[1]);
    `program` replaces the whole child: a command line such as an installed
    `pelicorn -p 0 bash`. `run_in` is the child's working directory. `tls`
    is the client side's TLS context for a console that serves HTTPS.
    """

    def __init__(self, cmd_args: Sequence[str] = ("bash", "--norc", "--noprofile"),
                 script: str = CHILD, env: Optional[dict] = None, run_in=None,
                 program: Optional[Sequence[str]] = None,
                 tls: Optional[ssl.SSLContext] = None, **kwargs):
        kwargs.setdefault("port", 0)
        self.kwargs = {"cmd_args": list(cmd_args), **kwargs}
        self.script = script
        self.env = env
        self.run_in = run_in
        self.program = program
        self.tls = tls
        self.scheme = "http"                # "https" when the console serves TLS
        self.process: Optional[subprocess.Popen] = None
        self.lines: list[str] = []          # stderr lines, as they come
        self.host: Optional[str] = None     # "127.0.0.1" or "[::1]"
        self.port: Optional[int] = None
        self.unix_path: Optional[str] = None
        self._serving = threading.Event()
        self._reader: Optional[threading.Thread] = None
        self._stdout = ""

    # -- life cycle -------------------------------------------------------

    def start(self, timeout: float = 10, expect_serving: bool = True) -> "Console":
        """Starts the child; waits for the serving line (or for the child to end)."""
        self.process = subprocess.Popen(
            self.program or [sys.executable, "-c", self.script, json.dumps(self.kwargs)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, errors="backslashreplace", env=self.env, cwd=self.run_in,
            preexec_fn=restore_interrupt)
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()
        if not expect_serving:
            return self
        deadline = time.monotonic() + timeout
        while not self._serving.wait(0.05):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.wait(5)
                raise AssertionError(f"the console did not start serving:\n{self.stderr}")
        return self

    def _read_stderr(self) -> None:
        try:
            for line in self.process.stderr:
                self._take_line(line)
        except (OSError, ValueError):
            pass  # wait() closed the pipe

    def _take_line(self, line: str) -> None:
        line = line.rstrip("\n")
        self.lines.append(line)
        match = SERVING.match(line)
        if match and not self._serving.is_set():
            if match["path"]:
                self.unix_path = match["path"]
            else:
                self.host, self.port = match["host"], int(match["port"])
                self.scheme = match["scheme"]
            self._serving.set()

    def wait(self, timeout: float = 10) -> int:
        """Waits for the child to end; returns its exit code (negative: signal)."""
        self.process.wait(timeout)
        if not self.process.stdout.closed:
            self._stdout += self.process.stdout.read()
            self.process.stdout.close()
        if self._reader:
            self._reader.join(30)  # the child is gone: its stderr ends soon
        self.process.stderr.close()
        return self.process.returncode

    def stop(self, sig: int = signal.SIGINT, timeout: float = 30) -> int:
        """Sends sig to the child and waits for it to end; returns its exit code."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
        return self.wait(timeout)

    def __enter__(self) -> "Console":
        if self.process is None:
            self.start()
        return self

    def __exit__(self, *exc) -> None:
        try:
            self.stop(signal.SIGTERM)  # only waits when it has ended already
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.wait()

    # -- results ----------------------------------------------------------

    @property
    def returncode(self) -> Optional[int]:
        return self.process.returncode

    @property
    def result(self):
        """What start_web_console returned (True/False), or None if it raised."""
        text = self._stdout.strip()
        return json.loads(text) if text else None

    @property
    def stderr(self) -> str:
        return "\n".join(self.lines)

    def wait_for_log(self, pattern: Union[str, re.Pattern], timeout: float = 10) -> None:
        """Waits until the console's log shows pattern. A running console's
        stderr reaches the test through a reader thread, so a line the console
        wrote before a client saw the result may still be on its way."""
        found = (lambda: pattern in self.stderr) if isinstance(pattern, str) \
            else (lambda: pattern.search(self.stderr))
        try:
            wait_until(found, f"the log shows {pattern!r}", timeout)
        except AssertionError as e:
            raise AssertionError(f"{e}; the log:\n{self.stderr}") from None

    # -- addresses --------------------------------------------------------

    @property
    def base_url(self) -> str:
        """http(s)://HOST:PORT/ (for a UNIX socket: http://localhost/)."""
        if self.unix_path:
            return "http://localhost/"
        return f"{self.scheme}://{self.host}:{self.port}/"

    @property
    def ws_url(self) -> str:
        return "ws" + self.base_url[len("http"):] + "ws"

    def http(self, method: str = "GET", path: str = "/", headers: Optional[dict] = None,
             body: Optional[bytes] = None, source: Optional[str] = None,
             ) -> tuple[http.client.HTTPResponse, bytes]:
        """One HTTP request (over the UNIX socket too); returns the response and
        body. `source` is the client's own address (see fresh_loopback_address)."""
        if self.unix_path:
            connection = _UnixHTTPConnection(self.unix_path)
        elif self.scheme == "https":
            connection = http.client.HTTPSConnection(
                self.host.strip("[]"), self.port, timeout=10, context=self.tls,
                source_address=(source, 0) if source else None)
        else:
            connection = http.client.HTTPConnection(
                self.host.strip("[]"), self.port, timeout=10,
                source_address=(source, 0) if source else None)
        try:
            connection.putrequest(method, path, skip_host="Host" in (headers or {}),
                                  skip_accept_encoding=True)
            for name, value in (headers or {}).items():
                connection.putheader(name, value)
            connection.endheaders(body)
            response = connection.getresponse()
            return response, response.read()
        finally:
            connection.close()

    def client(self, path: str = "ws", credential: Optional[str] = None,
               origin: Optional[str] = None, headers: Optional[dict] = None,
               timeout: float = 10, source: Optional[str] = None, token: bytes = b"",
               offset: int = 0, max_queue: Optional[int] = 16) -> "Client":
        """A protocol client connected to this console's WebSocket (from the
        address `source`, when given), attached to a new session or, given a
        token, resuming that one from offset. With max_queue None, it reads its
        socket however many messages wait unread, as a browser does."""
        return Client(self.connect(path, credential, origin, headers, timeout, source,
                                   max_queue=max_queue),
                      attach_message(token, offset))

    def connect(self, path: str = "ws", credential: Optional[str] = None,
                origin: Optional[str] = None, headers: Optional[dict] = None,
                timeout: float = 10, source: Optional[str] = None,
                subprotocols: Optional[list] = [SUBPROTOCOL],
                max_queue: Optional[int] = 16) -> ClientConnection:
        """A bare WebSocket connection to this console, not yet attached."""
        extra = dict(headers or {})
        if credential is not None:
            extra["Authorization"] = "Basic " + base64.b64encode(credential.encode()).decode()
        options = dict(additional_headers=extra, origin=origin, open_timeout=timeout,
                       max_size=None, compression=None, subprotocols=subprotocols,
                       max_queue=max_queue)
        if "legacy" in inspect.signature(connect).parameters:
            options["legacy"] = True  # websockets >= 17.1: a connection, not a context
        if source:
            options["source_address"] = (source, 0)
        if self.scheme == "https":
            options["ssl"] = self.tls
        if self.unix_path:
            ws = unix_connect(self.unix_path, "ws://localhost/" + path, **options)
        else:
            ws = connect(self.ws_url[:-len("ws")] + path, **options)
        return ws


def exercise_through_proxy(client: "Client") -> None:
    """Resizes, types and reads, then reads more output than the console sends
    before it waits for acknowledgements, so that they have to travel back
    through whatever is in between, and reads the exit status."""
    client.resize(101, 37)
    client.send_input("stty size; echo $((6*7))\r")
    client.read_until(b"37 101\r\n42\r\n")
    client.send_input("seq 40000; exit 3\r")
    client.read_until(b"\n40000\r\n", timeout=120)
    assert client.read_exit() == 3


# The address a client names in its own X-Forwarded-For header, hoping that
# a console which trusts the proxy takes it for the client's.
FORGED_FORWARDED_FOR = {"X-Forwarded-For": "203.0.113.7"}


def expect_remote_address(client: "Client", address: str) -> None:
    """The command of the client's session has `address` as the client's."""
    client.send_input('echo "<$PELICORN_REMOTE_ADDR>"\r')
    client.read_until(f"<{address}>".encode())


def upgrade_request(headers: str = "") -> bytes:
    """A request for the WebSocket endpoint, with these extra header lines."""
    return ("GET /ws HTTP/1.1\r\nHost: localhost\r\n" + headers +
            "Upgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            f"Sec-WebSocket-Protocol: {SUBPROTOCOL}\r\n\r\n").encode()


def upgrade_by_hand(sock: socket.socket, headers: str = "") -> bytes:
    """Upgrades sock (plain or TLS) to a WebSocket with upgrade_request(headers);
    returns what came after the answer's head."""
    sock.sendall(upgrade_request(headers))
    received = b""
    while b"\r\n\r\n" not in received:
        chunk = sock.recv(4096)
        assert chunk, "the server closed the connection"
        received += chunk
    head, rest = received.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 101 "), head
    return rest


def send_a_message_too_big(sock: socket.socket, headers: str = "") -> int:
    """Upgrades sock (plain or TLS) to a WebSocket with these extra header
    lines, sends a 4 MiB message to its end and reads until the console
    closes; returns the code of the close frame that came. The console
    refuses the message as soon as its header arrives, and must read the
    rest and close cleanly: a reset, which can also take the close frame
    with it, raises here."""
    received = upgrade_by_hand(sock, headers)
    length = 4 << 20
    sock.sendall(bytes([0x82, 0x80 | 127]) + length.to_bytes(8, "big") + b"mask")
    for _ in range(length // 65536):
        sock.sendall(b"x" * 65536)
        time.sleep(0.001)
    while chunk := sock.recv(65536):
        received += chunk
    assert received[:1] == b"\x88", f"not a close frame: {received[:16]!r}"
    return int.from_bytes(received[2:4], "big")


_loopback_hosts = itertools.count(2)


def free_port() -> int:
    """A TCP port of 127.0.0.1 that no one listens on now."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class ListeningServer:
    """A server of the test's own (a proxy in front of a console) in a child
    process in the foreground, listening on 127.0.0.1:`port` and writing its
    messages to `log`. A subclass sets `name`, `port` and `log` and calls
    start() from its __enter__; leaving the context stops the server."""

    name = "the server"
    port: int
    log: Path
    process: Optional[subprocess.Popen] = None

    def start(self, command: Sequence[str], timeout: float = 30, **options) -> None:
        """Runs the command, and waits until it listens; fails, with its log,
        when it exits first or does not listen within `timeout` seconds."""
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, **options)
        deadline = time.monotonic() + timeout
        while True:
            if self.process.poll() is not None:
                raise AssertionError(f"{self.name} exited with {self.process.returncode}:\n"
                                     f"{self.log_text()}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise AssertionError(f"{self.name} is not listening on port {self.port}:\n"
                                         f"{self.log_text()}") from None
                time.sleep(0.05)

    def log_text(self) -> str:
        return self.log.read_text(errors="replace") if self.log.exists() else "(no log)"

    def __exit__(self, *exc_info) -> None:
        self.process.terminate()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def fresh_loopback_address() -> str:
    """An address of 127.0.0.0/8 that no other client of this test run has
    used: the console counts wrong credentials per client address, so a
    client that means to fail without slowing the others down comes from
    one of its own."""
    while True:
        n = next(_loopback_hosts)
        if 0 < n & 255 < 255:
            return f"127.{n >> 16 & 255}.{n >> 8 & 255}.{n & 255}"


class _UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path: str):
        super().__init__("localhost", timeout=10)
        self.unix_path = path

    def connect(self) -> None:
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.unix_path)


def parse_presence(payload: bytes) -> list:
    """The pages a presence message lists: (writer, you, name) each."""
    (count,), at, pages = struct.unpack(">H", payload[:2]), 2, []
    for _ in range(count):
        flags, length = payload[at], payload[at + 1]
        pages.append((bool(flags & PRESENCE_WRITER), bool(flags & PRESENCE_YOU),
                      payload[at + 2:at + 2 + length].decode()))
        at += 2 + length
    assert at == len(payload), "trailing bytes in a presence message"
    return pages


class Client:
    """A WebSocket client that speaks the console protocol."""

    def __init__(self, ws: ClientConnection, attach: bytes = attach_message(),
                 hello_timeout: float = 10):
        self.ws = ws
        ws.send(attach)
        self.output = b""                 # every output byte read since the hello
        self.exit_status: Optional[int] = None
        self.pages: Optional[list] = None # the latest presence: (writer, you, name) per page
        self.screens: list = []           # (offset, bytes) of each screen message read
        self.transfer_data = b""          # every transfer data byte read
        self.transfer_states: list = []   # each transfer state message's state, in order
        self.drawn = b""                  # what the page draws from: the latest screen on
        self.largest_payload = 0          # the most bytes an output or screen message carried
        self.acknowledge = True           # acknowledge output as it is read
        self.unacknowledged = 0           # output bytes read and not acknowledged
        kind, payload = self._receive(hello_timeout)
        assert kind == HELLO, f"expected hello, got type {kind}"
        self.writable = bool(payload[0] & HELLO_WRITABLE)
        self.resumed = bool(payload[0] & HELLO_RESUMED)
        self.gap = bool(payload[0] & HELLO_GAP)
        self.shared = bool(payload[0] & HELLO_SHARED)
        self.token = payload[1:1 + TOKEN_BYTES]
        self.first_offset, self.grace_ms, columns, rows = struct.unpack(
            ">QIHH", payload[1 + TOKEN_BYTES:HELLO_TITLE_AT - 1])
        self.size = (columns, rows)       # the terminal's, from the hello and size messages
        self.offset = self.first_offset   # the session offset of the next output byte
        self.title = payload[HELLO_TITLE_AT - 1:].decode()

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc) -> None:
        self.ws.close()

    def send_input(self, data: Union[str, bytes]) -> None:
        self.ws.send(bytes([INPUT]) + (data.encode() if isinstance(data, str) else data))

    def resize(self, columns: int, rows: int) -> None:
        self.ws.send(bytes([RESIZE]) + struct.pack(">HH", columns, rows))

    def ack(self, count: Optional[int] = None) -> None:
        """Acknowledges count output bytes (all unacknowledged ones by default)."""
        count = self.unacknowledged if count is None else count
        self.unacknowledged -= count
        try:
            self.ws.send(bytes([ACK]) + struct.pack(">I", count))
        except ConnectionClosed:
            pass  # the server closed after the output; the next read says how

    def start_transfer(self, protocol: int = ZMODEM, direction: int = DOWNLOAD, total: int = 0,
                       names: str = "") -> None:
        """Takes the file transfer the command offers, as a page whose person accepted."""
        self.ws.send(bytes([TRANSFER, 1, protocol, direction]) + struct.pack(">Q", total)
                     + names.encode())

    def end_transfer(self) -> None:
        """Says this page's side of its file transfer is over."""
        self.ws.send(bytes([TRANSFER, 0]))

    def read_transfer_state(self, timeout: float = 10) -> int:
        """Reads until the next transfer state message; returns its state."""
        deadline = time.monotonic() + timeout
        seen = len(self.transfer_states)
        while len(self.transfer_states) == seen:
            self.read_message(max(0.01, deadline - time.monotonic()))
        return self.transfer_states[seen]

    def _receive(self, timeout: float) -> tuple[int, bytes]:
        message = self.ws.recv(timeout=timeout)
        assert isinstance(message, bytes), "the server sent a text frame"
        return message[0], message[1:]

    def read_message(self, timeout: float = 10) -> tuple[int, bytes]:
        """Reads one message, recording (and acknowledging) output and exit."""
        kind, payload = self._receive(timeout)
        if kind == OUTPUT:
            self.output += payload
            self.drawn += payload
            self.largest_payload = max(self.largest_payload, len(payload))
            self.offset += len(payload)
            self.unacknowledged += len(payload)
            if self.acknowledge:
                self.ack()
        elif kind == TRANSFER_DATA:
            self.transfer_data += payload
            self.unacknowledged += len(payload)  # acknowledged as output is
            if self.acknowledge:
                self.ack()
        elif kind == TRANSFER_STATE:
            self.transfer_states.append(payload[0])
        elif kind == EXIT:
            (self.exit_status,) = struct.unpack(">i", payload)
        elif kind == SIZE:
            self.size = struct.unpack(">HH", payload)
        elif kind == PRESENCE:
            self.pages = parse_presence(payload)
        elif kind == SCREEN:
            (self.offset,) = struct.unpack(">Q", payload[:8])
            self.screens.append((self.offset, payload[8:]))
            self.drawn = payload[8:]
            self.largest_payload = max(self.largest_payload, len(payload) - 8)
            self.unacknowledged += len(payload) - 8  # screen bytes count as output does
            if self.acknowledge:
                self.ack()
        return kind, payload

    def read_until(self, pattern: Union[bytes, str, re.Pattern], timeout: float = 10) -> bytes:
        """Reads output until pattern (bytes, text or compiled bytes regex)
        appears in all the output read so far; returns that output."""
        if isinstance(pattern, str):
            pattern = pattern.encode()
        found = (pattern.search if isinstance(pattern, re.Pattern)
                 else lambda text: pattern in text)
        deadline = time.monotonic() + timeout
        while not found(self.output):
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"{pattern!r} not seen in output: {self.output[-500:]!r}")
            kind, _ = self.read_message(left)
            if kind == EXIT and not found(self.output):
                raise AssertionError(f"exited ({self.exit_status}) before {pattern!r}: "
                                     f"{self.output[-500:]!r}")
        return self.output

    def read_exit(self, timeout: float = 10) -> int:
        """Reads until the exit message; returns the exit status."""
        deadline = time.monotonic() + timeout
        while self.exit_status is None:
            self.read_message(max(0.01, deadline - time.monotonic()))
        return self.exit_status

    def read_close(self, timeout: float = 10) -> tuple[Optional[int], str]:
        """Reads (and records) messages until the server closes; returns the
        close code and reason."""
        deadline = time.monotonic() + timeout
        try:
            while True:
                self.read_message(max(0.01, deadline - time.monotonic()))
        except ConnectionClosed as closed:
            if closed.rcvd is None:
                return None, ""
            return closed.rcvd.code, closed.rcvd.reason


def reaching(url: str) -> Console:
    """A Console that starts nothing: it reaches the console already serving
    at url ("http://HOST:PORT/"), for its clients and HTTP requests."""
    found = SERVING.match("pelicorn: serving on " + url)
    console = Console()
    console.scheme, console.host, console.port = (found["scheme"], found["host"],
                                                  int(found["port"]))
    return console
