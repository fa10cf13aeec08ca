"""Faults a console must survive: clients that vanish or flood, commands
that flood, exit or ignore SIGHUP, a stop with many live sessions, a port
already taken, and one process serving two consoles in turn."""

import json
import os
import re
import select
import signal
import socket
import struct
import threading
import time
from contextlib import ExitStack, contextmanager
from pathlib import Path

import pytest
from websockets.exceptions import ConnectionClosed

from consoles import (ACK, OUTPUT, SERVING, Console, attach_message, short_grace,
                      upgrade_by_hand, upgrade_request, wait_until)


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
    upgrade_by_hand(sock)
    sock.sendall(masked_frame(attach_message()))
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


@contextmanager
def acknowledging_aside(client):
    """Acknowledges the client's output from a thread of its own while the
    body reads it, as a page's event loop does. The server reads nothing of
    a client while its paste waits, so an acknowledgement may wait behind the
    paste in a full socket: it must not stop the reading meanwhile, or the
    server's output and close would wait on this client in turn. So, as a
    page's send does, it never waits for room in the socket: the client's
    send would wait holding the connection's lock, which its reading needs."""
    client.acknowledge = False
    done = threading.Event()

    def has_room() -> bool:
        try:
            return bool(select.select([], [client.ws.socket], [], 0)[1])
        except (ValueError, OSError):  # closed (or closing): nothing more to acknowledge
            return False

    def acknowledge() -> None:
        acknowledged = 0
        while not done.wait(0.005):
            read = len(client.output)
            if read > acknowledged and has_room():
                try:
                    client.ws.send(bytes([ACK]) + struct.pack(">I", read - acknowledged))
                except ConnectionClosed:
                    return
                acknowledged = read

    thread = threading.Thread(target=acknowledge, daemon=True)
    thread.start()
    try:
        yield
    finally:
        done.set()
        thread.join(30)


def assert_serves(console: Console) -> None:
    with console.client() as client:
        client.send_input("echo serving-$((6 * 7))\r")
        client.read_until("serving-42")


# --- Faults -------------------------------------------------------------------

def test_a_client_vanishing_mid_flood_ends_only_its_own_session():
    with Console(["yes", "flood"], **short_grace()) as console:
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
    # the new process briefly shares its signal handling. (A grace of 1 ms:
    # each session is hung up right after it was started.)
    with Console(["sh"], **short_grace(1)) as console:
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
    with Console(["sh", "-c", command], **short_grace()) as console:
        with console.client() as client:
            client.read_until("ready")
            (stubborn,) = session_pids(console, 1)

        wait_until(lambda: process_stat(stubborn) is None, "the command is killed and reaped")
        console.wait_for_log("did not end on SIGHUP: sending SIGKILL")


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


# --- The session's orders of events -------------------------------------------

def masked_frame(payload: bytes, opcode: int = 0x2) -> bytes:
    """One final client frame, masked as a client must (with a zero mask, so
    the payload goes out as it is)."""
    if len(payload) < 126:
        length = bytes([0x80 | len(payload)])
    else:
        length = bytes([0x80 | 126]) + struct.pack(">H", len(payload))
    return bytes([0x80 | opcode]) + length + b"\0\0\0\0" + payload


def ack_frame(count: int) -> bytes:
    return masked_frame(b"\x02" + struct.pack(">I", count))


def input_frame(data: bytes) -> bytes:
    return masked_frame(b"\x00" + data)


def ignoring_sighup(name: str) -> list[str]:
    return ["sh", "-c", f"trap '' HUP; echo {name}; exec sleep 1000"]


@pytest.mark.parametrize("stop_signal", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP],
                         ids=lambda s: s.name)
def test_a_stop_signal_during_opening_handshakes_ends_the_console_cleanly(stop_signal):
    with Console(ignoring_sighup("ready")) as console:
        with console.client() as client:
            client.read_until("ready")
            (stubborn,) = session_pids(console, 1)
            handshaking = []
            for _ in range(4):
                sock = socket.create_connection((console.host, console.port), timeout=10)
                sock.sendall(upgrade_request())
                handshaking.append(sock)
            console.process.send_signal(stop_signal)
            returncode = console.wait(30)
            for sock in handshaking:
                sock.close()
        expected = -signal.SIGINT if stop_signal == signal.SIGINT else 0
        assert returncode == expected, console.stderr
        # Killed after its grace even though it ignores SIGHUP, and reaped.
        wait_until(lambda: process_stat(stubborn) is None, "the command is gone", timeout=10)


def test_a_once_session_ending_while_another_client_handshakes():
    for _ in range(5):
        with Console(["sh", "-c", "echo bye"], once=True) as console:
            first = upgraded_socket(console)
            others = []
            for _ in range(3):
                sock = socket.create_connection((console.host, console.port), timeout=10)
                sock.sendall(upgrade_request())
                others.append(sock)
            assert console.wait(30) == 0, console.stderr
            assert console.result is True
            for sock in [first, *others]:
                sock.close()


def test_acknowledging_output_never_read_does_not_grow_the_server():
    with Console(["yes"], writable=False) as console:
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)  # the smallest allowed
        sock.connect((console.host, console.port))
        upgrade_by_hand(sock)
        sock.sendall(masked_frame(attach_message()))
        received = b""
        while b"y\r\n" not in received:  # the flood reaches this client
            received += receive(sock)
        before = resident_kib(console.process.pid)
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline:
            sock.sendall(ack_frame(0xFFFFFFFF))
            time.sleep(0.003)
        grown = resident_kib(console.process.pid) - before
        reset(sock)
        # It grew by about 15 MB a second when acknowledgements were trusted.
        # ASan's allocator holds freed memory back for a while, and every
        # message the server sends passes through it.
        limit = 32 * 1024 if os.environ.get("PELICORN_SANITIZED") else 8 * 1024
        assert grown < limit, f"the server grew by {grown} KiB"
        assert_serves_readonly(console)


def assert_serves_readonly(console: Console) -> None:
    with console.client() as client:
        client.read_until("y\r\ny")


def paused_paste(console: Console) -> tuple[socket.socket, int]:
    """A raw client that pasted more than the server buffers into a command
    that reads nothing, so the server has stopped reading it. Returns it and
    the command's pid."""
    sock = upgraded_socket(console)
    while b"ready" not in receive(sock):
        pass
    (command,) = session_pids(console, 1)
    sock.setblocking(False)
    chunk = input_frame(b"x" * 65000)
    sent = 0
    try:
        while sent < 2 * 1024 * 1024:
            sent += sock.send(chunk)
    except BlockingIOError:
        pass  # held back: the server reads no more
    sock.setblocking(True)
    assert sent > 256 * 1024
    return sock, command


READS_NOTHING = ["sh", "-c", "stty raw -echo; echo ready; exec sleep 1000"]


def test_a_client_vanishing_while_its_paste_is_held_back_ends_its_session():
    with Console(READS_NOTHING, **short_grace()) as console:
        sock, command = paused_paste(console)
        reset(sock)
        wait_until(lambda: process_stat(command) is None, "the command is hung up", timeout=15)
        assert_serves_alive(console)


def test_a_once_console_returns_when_its_paused_client_vanishes():
    with Console(READS_NOTHING, once=True, **short_grace()) as console:
        sock, _ = paused_paste(console)
        reset(sock)
        assert console.wait(15) == 0, console.stderr
        assert console.result is True


def assert_serves_alive(console: Console) -> None:
    with console.client() as client:
        client.read_until("ready")


def test_a_long_paste_into_a_command_that_exits_while_output_flows():
    # The paste keeps reading paused while the command's output and its end
    # arrive: the exit must come after all output, on one write at a time.
    command = ("stty raw -echo; head -c 300000 | wc -c; "
               "head -c 3000000 /dev/zero | od -v | head -c 2000000; exit 5")
    for _ in range(3):
        with Console(["sh", "-c", command]) as console:
            with console.client() as client:
                for _ in range(10):
                    client.send_input(b"p" * 65536)
                with acknowledging_aside(client):
                    code, output_after_exit = read_to_the_end(client, timeout=60)
            assert (code, output_after_exit, client.exit_status) == (1000, False, 5)
            assert console.process.poll() is None, console.stderr
            assert "no reply to the close" not in console.stderr


def test_a_relative_cwd_runs_the_program_it_validated(tmp_path):
    (tmp_path / "sub" / "sub").mkdir(parents=True)
    for where, says in [(tmp_path / "sub", "checked"), (tmp_path / "sub" / "sub", "other")]:
        script = where / "run.sh"
        script.write_text(f"#!/bin/sh\necho ran-{says} in $PWD\n")
        script.chmod(0o755)
    with Console(["./run.sh"], cwd="sub", once=True, run_in=tmp_path) as console:
        with console.client() as client:
            client.read_exit()
        assert b"ran-checked in " + str(tmp_path / "sub").encode() in client.output


def test_a_second_ctrl_c_during_a_stop_ends_it_at_once():
    with Console(ignoring_sighup("ready")) as console:
        stalled = upgraded_socket(console)  # reads nothing: the stop waits for it
        with console.client() as client:
            client.read_until("ready")
            commands = session_pids(console, 2)
            console.process.send_signal(signal.SIGINT)
            console.wait_for_log("stopping on SIGINT")
            second = time.monotonic()
            console.process.send_signal(signal.SIGINT)
            console.wait(30)
            # A gentle stop takes three seconds here (the stalled close, then
            # SIGKILL after the grace); the second Ctrl-C cuts it short.
            assert time.monotonic() - second < 2, console.stderr
        stalled.close()
        assert "stopping at once on SIGINT" in console.stderr
        assert [pid for pid in commands if process_stat(pid) is not None] == []


# Counts SIGINTs with a handler of its own, as a program that handles Ctrl-C does.
COUNTING_INTERRUPTS = """\
import json, signal, sys
from pelicorn import start_web_console
interrupts = []
signal.signal(signal.SIGINT, lambda *_: interrupts.append(1))
result = start_web_console(**json.loads(sys.argv[1]))
signal.signal(signal.SIGINT, signal.SIG_IGN)  # the test's burst may outlast the call
print(json.dumps([result, len(interrupts) > 0]), flush=True)
"""


def test_a_burst_of_ctrl_c_reaches_the_programs_handler_never_the_default():
    with Console(["sh"], script=COUNTING_INTERRUPTS) as console:
        assert_serves(console)
        for _ in range(2000):  # across the stop and the hand-back of the signals
            if console.process.poll() is not None:
                break
            os.kill(console.process.pid, signal.SIGINT)
            time.sleep(0.0002)
        assert console.wait(30) == 0, console.stderr
        assert console.result == [True, True]


# A descriptor limit small enough that the session limit derived from it is a few.
LOW_DESCRIPTOR_LIMIT = """\
import json, resource, sys
from pelicorn import serve
resource.setrlimit(resource.RLIMIT_NOFILE, (48, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
print(json.dumps(serve(**json.loads(sys.argv[1]))), flush=True)
"""


def test_sessions_beyond_the_limit_are_refused_and_the_others_keep_running():
    with Console(["sh"], **short_grace(script=LOW_DESCRIPTOR_LIMIT)) as console, \
            ExitStack() as stack:
        clients, refused = [], None
        for _ in range(40):
            try:
                clients.append(stack.enter_context(console.client()))
            except ConnectionClosed as closed:
                refused = closed.rcvd
                break
            except AssertionError:  # closed before the hello: read the close
                break
        assert refused is not None and refused.code == 1013, console.stderr
        assert "try again later" in refused.reason
        console.wait_for_log(re.compile(r"refused WebSocket from .*: the console serves \d+ sessions already"))
        for client in clients:  # every running session still answers
            client.send_input("echo still-$((40 + 2))\r")
            client.read_until("still-42")
        clients.pop().ws.close()
        wait_until(lambda: len(children_of(console.process.pid)) < len(clients) + 1,
                   "the closed session is gone")
        time.sleep(0.2)
        assert_serves(console)
