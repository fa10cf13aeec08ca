"""Faults a console must survive: clients that vanish or flood, commands
that flood, exit or ignore SIGHUP, a stop with many live sessions, a port
already taken, and one process serving two consoles in turn."""

import json
import os
import re
import signal
import socket
import struct
import threading
import time
from contextlib import ExitStack
from pathlib import Path

from websockets.exceptions import ConnectionClosed

from consoles import OUTPUT, SERVING, Console

UPGRADE_REQUEST = (b"GET /ws HTTP/1.1\r\nHost: localhost\r\n"
                   b"Upgrade: websocket\r\nConnection: Upgrade\r\n"
                   b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   b"Sec-WebSocket-Version: 13\r\n\r\n")


# --- Processes, as /proc shows them -------------------------------------------

def process_stat(pid: int):
    """(state, parent pid) of a process, or None when it no longer exists."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return None
    fields = text.rsplit(")", 1)[1].split()
    return fields[0], int(fields[1])


def children_of(pid: int) -> list[int]:
    """Every process whose parent is pid, zombies included."""
    children = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = process_stat(int(entry))
            if stat and stat[1] == pid:
                children.append(int(entry))
    return children


def wait_until(condition, what: str, timeout: float = 30):
    """Polls condition until it holds; fails with what after timeout seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting until {what}"
        time.sleep(0.05)


def resident_kib(pid: int) -> int:
    status = Path(f"/proc/{pid}/status").read_text()
    return int(re.search(r"^VmRSS:\s+(\d+) kB", status, re.MULTILINE)[1])


def session_pids(console: Console, count: int) -> list[int]:
    """The pids of the console's count session processes, once all are started."""
    wait_until(lambda: len(children_of(console.process.pid)) == count,
               f"the console runs {count} processes")
    return children_of(console.process.pid)


# --- Raw connections ----------------------------------------------------------

def receive(sock: socket.socket) -> bytes:
    data = sock.recv(65536)
    assert data, "the server closed the connection"
    return data


def upgraded_socket(console: Console) -> socket.socket:
    """A connection upgraded to a WebSocket by hand: nothing reads it behind
    the test's back, so the test controls exactly how it ends."""
    sock = socket.create_connection((console.host, console.port), timeout=10)
    sock.sendall(UPGRADE_REQUEST)
    response = b""
    while b"\r\n\r\n" not in response:
        response += receive(sock)
    assert response.startswith(b"HTTP/1.1 101 "), response
    return sock


def reset(sock: socket.socket) -> None:
    """Closes with a TCP reset instead of an orderly shutdown."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def read_to_the_end(client, timeout: float = 30):
    """Reads until the server closes. Returns the close code and whether any
    output came after the exit message."""
    output_after_exit = False
    try:
        while True:
            kind, _ = client.read_message(timeout)
            output_after_exit |= kind == OUTPUT and client.exit_status is not None
    except ConnectionClosed as closed:
        return (closed.rcvd.code if closed.rcvd else None), output_after_exit


def assert_serves(console: Console) -> None:
    with console.client() as client:
        client.send_input("echo serving-$((6 * 7))\r")
        client.read_until("serving-42")


# --- Faults -------------------------------------------------------------------

def test_a_client_vanishing_mid_flood_ends_only_its_own_session():
    with Console(["yes", "flood"]) as console:
        sock = upgraded_socket(console)
        received = 0
        while received < 16 * 1024:  # a window's worth of output, unacknowledged
            received += len(receive(sock))
        (flood,) = session_pids(console, 1)
        reset(sock)

        wait_until(lambda: process_stat(flood) is None, "the flooding command is reaped")
        with console.client() as client:
            client.read_until("flood\r\nflood")
        assert console.process.poll() is None


def test_input_flooding_a_command_that_reads_nothing_keeps_the_server_small():
    # A raw terminal keeps every byte (a canonical one drops what overflows
    # its line), so the server has to hold the flood back itself.
    flood = 64 * 1024 * 1024
    with Console(["sh", "-c", "stty raw; echo ready; exec sleep 1000"]) as console:
        with console.client() as client:
            client.read_until("ready")
            before = resident_kib(console.process.pid)

            def send_flood():
                try:
                    for _ in range(flood // 65536):
                        client.send_input(b"x" * 65536)
                except (ConnectionClosed, OSError):
                    pass  # the test hangs up on a send held back by the server

            sender = threading.Thread(target=send_flood, daemon=True)
            sender.start()
            sender.join(10)  # held back for good, or done if the server swallowed it all
            grown = resident_kib(console.process.pid) - before
            client.ws.socket.shutdown(socket.SHUT_RDWR)
            sender.join(30)
        assert grown < 8 * 1024, f"the server grew by {grown} KiB"
        with console.client() as client:
            client.read_until("ready")


def test_clients_leaving_right_after_the_upgrade_do_not_stop_the_console():
    # Hanging up a command the moment it is forked must not reach the server:
    # the new process briefly shares its signal handling.
    with Console(["sh"]) as console:
        for _ in range(300):
            with upgraded_socket(console):
                pass
        assert console.process.poll() is None, console.stderr
        wait_until(lambda: not children_of(console.process.pid), "every session is reaped")
        assert_serves(console)


def test_all_output_arrives_before_the_exit_status():
    command = "head -c 5000000 /dev/zero | base64; exit 7"
    with Console(["sh", "-c", command]) as console:
        with console.client() as client:
            assert read_to_the_end(client, timeout=300) == (1000, False)
        assert client.exit_status == 7
        encoded = client.output.translate(None, b"\r\n")
        assert len(encoded) == 4 * -(-5_000_000 // 3)


def test_a_command_ignoring_sighup_is_killed_after_the_grace():
    command = "trap '' HUP; echo ready; exec sleep 1000"
    with Console(["sh", "-c", command]) as console:
        with console.client() as client:
            client.read_until("ready")
            (stubborn,) = session_pids(console, 1)

        wait_until(lambda: process_stat(stubborn) is None, "the command is killed and reaped")
        assert "did not end on SIGHUP: sending SIGKILL" in console.stderr


def test_sigterm_with_live_sessions_ends_them_all_and_removes_the_socket(tmp_path):
    path = tmp_path / "console.sock"
    with Console(["sh"], interface=str(path)) as console, ExitStack() as clients:
        for _ in range(20):
            clients.enter_context(console.client())
        shells = session_pids(console, 20)

        assert console.stop(signal.SIGTERM, timeout=60) == 0
        assert console.result is True
        assert [pid for pid in shells if process_stat(pid) is not None] == []
        assert not path.exists()


# Calls the library itself to see its status, with a command that leaves a
# mark if it is ever started.
CALL_START_TTY = """\
import ctypes, json, sys
from pathlib import Path
import pelicorn
kwargs = json.loads(sys.argv[1])
library = ctypes.CDLL(str(Path(pelicorn.__file__).parents[1] / "pelicorn.libs"
                          / "libpelicorn-console.so"))
argv = (ctypes.c_char_p * 4)(*[a.encode() for a in kwargs["cmd_args"]], None)
status = library.start_tty(1, 0, kwargs["port"], None, None, None, 3, argv)
print(json.dumps(status), flush=True)
"""


def test_a_port_in_use_is_a_clear_error_and_starts_nothing(tmp_path):
    marker = tmp_path / "started"
    with socket.create_server(("127.0.0.1", 0)) as taken:
        port = taken.getsockname()[1]
        console = Console(["sh", "-c", f"touch {marker}"], port=port, script=CALL_START_TTY)
        console.start(expect_serving=False)
        assert console.wait(30) == 0
    assert console.result == 3
    assert f"127.0.0.1:{port}" in console.stderr and "in use" in console.stderr
    assert "serving on" not in console.stderr
    assert not marker.exists()


# Serves two once-consoles in a row and reports what each returned and how
# many descriptors the process held before, between and after.
TWO_IN_A_ROW = """\
import json, os, sys
from pelicorn import start_web_console
kwargs = json.loads(sys.argv[1])
descriptors = lambda: len(os.listdir("/proc/self/fd"))
report = {"descriptors": [descriptors()], "results": []}
for _ in range(2):
    report["results"].append(start_web_console(**kwargs))
    report["descriptors"].append(descriptors())
print(json.dumps(report), flush=True)
"""


def serving_ports(console: Console) -> list[int]:
    """The port of every "serving on" line the console has logged so far."""
    return [int(match["port"]) for match in map(SERVING.match, console.lines) if match]


def test_two_consoles_one_after_the_other_in_one_process():
    with Console(["sh"], once=True, script=TWO_IN_A_ROW) as console:
        for round in (1, 2):
            wait_until(lambda: len(serving_ports(console)) == round, f"console {round} serves")
            console.port = serving_ports(console)[-1]
            with console.client() as client:
                client.send_input(f"exit {round}\r")
                read_to_the_end(client)
                assert client.exit_status == round
        assert console.wait(30) == 0
    assert console.result["results"] == [True, True]
    first, between, after = console.result["descriptors"]
    assert first == between == after
