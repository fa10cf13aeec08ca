"""What a hostile client may try, against one real console each: an end to
the close handshake that never comes, password guessing with a timing
shortcut, descriptors held by the thousand, a once-console's first start
failing, and repeatable refusals flooding the log. The console must stay up,
keep serving, and keep its rightful user able to get in."""

import base64
import concurrent.futures
import errno
import os
import re
import resource
import socket
import struct
import sys
import threading
import time
from pathlib import Path

import pytest
from websockets.exceptions import ConnectionClosed

from conftest import NATIVE, build_shared_object
from consoles import (CHILD, HELLO, SUBPROTOCOL, TOKEN_BYTES, Console, attach_message,
                      fresh_loopback_address, short_grace, upgrade_request, wait_until)
from test_faults import (assert_serves, assert_serves_alive, input_frame,
                         masked_frame, receive, reset, resident_kib, upgraded_socket)

CREDENTIAL = "alice:s3cret pass"


def basic(credential: str) -> dict:
    return {"Authorization": "Basic " + base64.b64encode(credential.encode()).decode()}


def lines_with(console: Console, text: str) -> list[str]:
    return [line for line in console.lines if text in line]


# --- Frames a raw client reads ------------------------------------------------

class Frames:
    """Reads the server's frames off a raw upgraded socket."""

    def __init__(self, sock: socket.socket):
        self.sock = sock
        self.buffer = b""

    def next(self) -> tuple[int, bytes]:
        """(opcode, payload) of the next frame."""
        while True:
            frame = self._parse()
            if frame:
                return frame
            self.buffer += receive(self.sock)

    def _parse(self):
        if len(self.buffer) < 2:
            return None
        opcode, length, at = self.buffer[0] & 0x0F, self.buffer[1] & 0x7F, 2
        if length == 126:
            if len(self.buffer) < 4:
                return None
            (length,), at = struct.unpack(">H", self.buffer[2:4]), 4
        elif length == 127:
            if len(self.buffer) < 10:
                return None
            (length,), at = struct.unpack(">Q", self.buffer[2:10]), 10
        if len(self.buffer) < at + length:
            return None
        payload, self.buffer = self.buffer[at:at + length], self.buffer[at + length:]
        return opcode, payload

    def until_close(self) -> int:
        """Reads up to the close frame; returns its code."""
        while True:
            opcode, payload = self.next()
            if opcode == 0x8:
                return struct.unpack(">H", payload[:2])[0]


# --- The close handshake ----------------------------------------------------------

def exit_the_shell(console, sock, frames):
    sock.sendall(input_frame(b"exit\n"))
    return 1000


def take_over(console, sock, frames):
    opcode, payload = frames.next()
    assert opcode == 0x2 and payload[0] == HELLO
    token = payload[2:2 + TOKEN_BYTES]
    console.client(token=token).ws.close()
    return 4001


@pytest.mark.parametrize("cause", [exit_the_shell, take_over], ids=["exit", "takeover"])
def test_a_client_silent_after_answering_the_close_leaves_the_console_running(cause):
    # It answers the close frame and keeps its end open: the stream's own
    # timeout used to fire then with a read behind the close, and abort.
    with Console(["sh"]) as console:
        sock = upgraded_socket(console)
        frames = Frames(sock)
        expected = cause(console, sock, frames)
        assert frames.until_close() == expected
        sock.sendall(masked_frame(struct.pack(">H", 1000), opcode=0x8))
        wait_until(lambda: lines_with(console, "no reply to the close in time")
                   or console.process.poll() is not None, "the close is given up on")
        assert console.process.poll() is None, console.stderr
        assert sock.recv(1) == b"", "the socket was closed"
        sock.close()
        assert_serves(console)


# --- A once-console whose first session cannot start ---------------------------------

@pytest.fixture(scope="module")
def failing_spawn(tmp_path_factory) -> Path:
    return build_shared_object(NATIVE / "failing_spawn.c",
                               tmp_path_factory.mktemp("failing-spawn") / "failing_spawn.so",
                               "-ldl")


@pytest.mark.parametrize("error, code", [(errno.EMFILE, 1013), (errno.EPERM, 1011)],
                         ids=["no descriptors", "refused"])
def test_a_once_console_whose_first_start_fails_serves_the_next_client(failing_spawn, error,
                                                                          code):
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(failing_spawn)]))
    env = dict(os.environ, LD_PRELOAD=preload, PELICORN_FAIL_FORKPTY=str(error))
    with Console(["sh"], once=True, env=env) as console:
        with pytest.raises(ConnectionClosed) as refused:
            console.client()
        assert refused.value.rcvd.code == code, console.stderr
        with console.client() as client:
            client.send_input("exit 3\n")
            assert client.read_exit() == 3
        assert console.wait(30) == 0, console.stderr
        assert console.result is True


# --- Guessing the password --------------------------------------------------------

@pytest.fixture
def guarded():
    with Console(["sh"], credential=CREDENTIAL) as console:
        yield console


def test_after_a_wrong_credential_its_address_gets_429_unchecked_and_no_one_else_waits(guarded):
    source = fresh_loopback_address()
    response, _ = guarded.http(headers=basic("alice:guess"), source=source)
    assert response.status == 401
    assert response.getheader("WWW-Authenticate", "").startswith("Basic ")
    # Even the right credential is not checked now: its answer would give it
    # away. It is answered at once, not held for the wait: a 200 would say so.
    response, _ = guarded.http(headers=basic(CREDENTIAL), source=source)
    assert response.status == 429
    assert int(response.getheader("Retry-After")) >= 1
    response, _ = guarded.http(source=source)
    assert response.status == 401, "a request without a credential is challenged as ever"
    response, _ = guarded.http(headers=basic(CREDENTIAL), source=fresh_loopback_address())
    assert response.status == 200, "another address does not wait"

    time.sleep(int(response.getheader("Retry-After") or 1))
    with guarded.client(credential=CREDENTIAL, source=source) as client:
        client.send_input("echo welcome\n")
        client.read_until(b"welcome")


def guess_and_give_up(console, source: str, seconds: float) -> None:
    """Sends wrong credentials from source, each on a connection of its own
    that is dropped 30 ms later, answered or not."""
    request = (b"GET / HTTP/1.1\r\nHost: localhost\r\nAuthorization: Basic " +
               base64.b64encode(b"alice:guess") + b"\r\n\r\n")
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with socket.create_connection((console.host, console.port), timeout=5,
                                      source_address=(source, 0)) as sock:
            sock.sendall(request)
            sock.settimeout(0.03)
            try:
                sock.recv(4096)
            except (TimeoutError, ConnectionResetError):
                pass


def open_descriptors(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def test_guesses_that_give_up_early_hold_no_descriptors_and_are_checked_rarely(guarded):
    before = open_descriptors(guarded.process.pid)
    source = fresh_loopback_address()
    with concurrent.futures.ThreadPoolExecutor(20) as pool:
        for done in [pool.submit(guess_and_give_up, guarded, source, 3) for _ in range(20)]:
            done.result()
    # A late answer used to hold each connection open for its wait, up to 4 s.
    wait_until(lambda: open_descriptors(guarded.process.pid) <= before + 4,
               "the guessers' descriptors are closed", timeout=2)
    guarded.stop()
    checked = [line for line in guarded.lines if line.endswith("(401): wrong credentials")]
    summary = [line for line in guarded.lines if re.search(
        rf"wrong credentials from {re.escape(source)}: \d+ more", line)]
    held_back = int(summary[0].split(": ")[2].split()[0].replace(",", "")) if summary else 0
    # The waits double from 0.1 s: about five checks fit in three seconds.
    assert 1 <= len(checked) + held_back <= 8, guarded.stderr


# --- One address holding connections by the hundred -----------------------------------

FEW_DESCRIPTORS = """\
import resource
resource.setrlimit(resource.RLIMIT_NOFILE, (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
""" + CHILD


def test_idle_connections_from_one_address_leave_room_for_everyone_else():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    attacker = fresh_loopback_address()
    with Console(["sh"], script=FEW_DESCRIPTORS) as console:
        idle = []
        try:
            for _ in range(400):
                idle.append(socket.create_connection((console.host, console.port), timeout=5,
                                                     source_address=(attacker, 0)))
            started = time.monotonic()
            response, _ = console.http(source=fresh_loopback_address())
            assert response.status == 200
            # Not after the 15 s an idle connection is allowed: no waiting in line.
            assert time.monotonic() - started < 10, "served before the idle ones time out"
            with console.client(source=fresh_loopback_address()) as client:
                client.send_input("echo in\n")
                client.read_until(b"in")
            # The attacker's extra connections were closed at once.
            for sock in idle:
                sock.setblocking(False)
            wait_until(lambda: sum(1 for sock in idle if _open(sock)) < 256,
                       "fewer than 256 of the attacker's connections are open", timeout=10)
        finally:
            for sock in idle:
                sock.close()
    assert lines_with(console, f"refused a connection from {attacker}:"), console.stderr


def test_behind_a_trusted_proxy_each_client_has_its_own_share_of_connections():
    """The proxy's connections each count against the client its request
    names: one client behind it cannot use up the share of the others."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    program = [sys.executable, "-m", "pelicorn", "-p", "0", "--trusted-proxy", "127.0.0.1", "sh"]
    with Console(program=program) as console:
        def status_for(client: str, held: list) -> int:
            sock = socket.create_connection((console.host, console.port), timeout=10)
            held.append(sock)  # kept open: a keep-alive connection of the proxy's
            sock.sendall(f"HEAD / HTTP/1.1\r\nHost: 127.0.0.1:{console.port}\r\n"
                         f"X-Forwarded-For: {client}\r\n\r\n".encode())
            return int(sock.recv(4096).split(b" ", 2)[1])

        held = []
        try:
            greedy = [status_for("10.9.0.1", held) for _ in range(260)]
            assert greedy == [200] * 256 + [429] * 4
            assert [status_for("10.9.0.2", held) for _ in range(3)] == [200] * 3
        finally:
            for sock in held:
                sock.close()
    assert lines_with(console, "refused HEAD / from 10.9.0.1 via 127.0.0.1:"), console.stderr
    assert lines_with(console, "(429): 256 connections from its address are open already")


def _open(sock: socket.socket) -> bool:
    try:
        return sock.recv(1) != b""
    except BlockingIOError:
        return True
    except ConnectionResetError:
        return False


# --- Refusals a client repeats at will ---------------------------------------------------

def raw_exchange(console, request: bytes) -> bytes:
    with socket.create_connection((console.host, console.port), timeout=10) as sock:
        sock.sendall(request)
        return sock.recv(4096)


def failed_handshake(console, state):
    assert raw_exchange(console, upgrade_request().replace(b"Version: 13", b"Version: 12")) \
        .startswith(b"HTTP/1.1 4")


def malformed_attach(console, state):
    ws = console.connect()
    ws.send(b"\x03\x01")
    with pytest.raises(ConnectionClosed):
        ws.recv(10)


def busy_once_console(console, state):
    if "holder" not in state:
        state["holder"] = console.client()
    with pytest.raises(ConnectionClosed):
        console.client()


def takeover(console, state):
    previous = state.get("holder") or console.client()
    state["holder"] = console.client(token=previous.token)
    previous.ws.close()


def wrong_credential_from_a_new_address(console, state):
    response, _ = console.http(headers=basic("alice:guess"), source=fresh_loopback_address())
    assert response.status == 401


@pytest.mark.parametrize("repeat, kwargs, lines_about, most", [
    (failed_handshake, {}, "WebSocket handshake", 2),
    (malformed_attach, {}, "attach needs 0 or 24 bytes|protocol errors", 2),
    (busy_once_console, dict(once=True), r"single session is in use|WebSockets \(1008\)", 2),
    (takeover, {}, "took the session over|takeovers|resumed", 4),
    # Each address's line is its first: only the cap over all clients holds.
    (wrong_credential_from_a_new_address, dict(credential=CREDENTIAL), "wrong credentials", 11),
], ids=lambda value: value.__name__ if callable(value) else None)
def test_a_repeated_refusal_costs_the_log_a_few_lines(repeat, kwargs, lines_about, most):
    state = {}
    with Console(["sh"], **kwargs) as console:
        for _ in range(40):
            repeat(console, state)
        if "holder" in state:
            state["holder"].ws.close()
        console.stop()
    lines = [line for line in console.lines if re.search(lines_about, line)]
    assert 1 <= len(lines) <= most, console.stderr
    assert re.search(r": \d+ more in the last 10 s$", lines[-1]), console.stderr


def test_a_subprotocol_offered_over_two_header_lines_is_heard():
    with Console(["sh"]) as console:
        request = upgrade_request().replace(
            b"Sec-WebSocket-Protocol: ",
            b"Sec-WebSocket-Protocol: chat\r\nSec-WebSocket-Protocol: ")
        with socket.create_connection((console.host, console.port), timeout=10) as sock:
            sock.sendall(request)
            response = b""
            while b"\r\n\r\n" not in response:
                response += receive(sock)
            assert response.startswith(b"HTTP/1.1 101 ")
            assert f"Sec-WebSocket-Protocol: {SUBPROTOCOL}\r\n".encode() in response
            sock.sendall(masked_frame(attach_message()))
            opcode, payload = Frames(sock).next()
            assert (opcode, payload[0]) == (0x2, HELLO), "not closed as an outdated page"


# --- A paste held back while the command floods --------------------------------------------

FLOOD_READING_NOTHING = ["sh", "-c", "stty raw -echo; echo ready; sleep 0.5; exec yes"]


def paste_behind_a_flood(console, stop) -> socket.socket:
    """A raw client that reads all the output it gets, acknowledges none of it
    (its acknowledgements wait behind its paste), and pastes more than the
    server reads into a command that reads nothing."""
    sock = upgraded_socket(console)
    while b"ready" not in receive(sock):
        pass

    def drain():
        try:
            while not stop.is_set() and sock.recv(1 << 16):
                pass
        except OSError:
            pass

    threading.Thread(target=drain, daemon=True).start()
    chunk = input_frame(b"x" * 65000)
    sent = 0
    sock.settimeout(2)
    try:
        while sent < 2 * 1024 * 1024:
            sock.sendall(chunk)
            sent += len(chunk)
    except TimeoutError:
        pass  # held back: the server reads no more
    assert sent > 256 * 1024
    return sock


def test_a_paste_held_back_behind_a_flood_holds_about_a_window_per_session():
    sessions = 8
    with Console(FLOOD_READING_NOTHING, **short_grace()) as console:
        assert_serves_alive(console)
        time.sleep(0.5)
        before = resident_kib(console.process.pid)
        stop = threading.Event()
        socks = [paste_behind_a_flood(console, stop) for _ in range(sessions)]
        time.sleep(3)  # the floods run on, unacknowledged
        grown = resident_kib(console.process.pid) - before
        stop.set()
        for sock in socks:
            reset(sock)
        # Each held about 2.5 MB when everything sent was kept for a resume.
        # The sanitizer's allocator keeps what is freed in quarantine, so
        # there the resident size says nothing of what the server holds.
        if not os.environ.get("PELICORN_SANITIZED"):
            assert grown < sessions * 1.25 * 1024, f"the server grew by {grown} KiB"
        assert_serves_alive(console)
