"""The console end to end: a real start_web_console in a child process and a
real WebSocket client (see consoles.py)."""

import os
import re
import signal
import stat
import struct
import textwrap
import time

import pytest
from websockets.exceptions import ConnectionClosed

from consoles import SERVING, Console, attach_message, short_grace, upgrade_by_hand, wait_until

SHELL = ["bash", "--norc", "--noprofile"]


def test_type_a_command_and_read_its_output():
    with Console(SHELL) as console:
        with console.client() as client:
            assert client.writable
            assert client.title.startswith("bash")
            client.send_input("echo $((6 * 7))\r")
            client.read_until(b"42\r\n")
        assert console.stop() == -signal.SIGINT
    assert re.search(r"client 127\.0\.0\.1:\d+ connected: running bash \(pid \d+\)",
                     console.stderr)
    assert re.search(r"client 127\.0\.0\.1:\d+ left", console.stderr)


def test_port_0_prints_the_chosen_port():
    with Console(SHELL, port=0) as console:
        assert console.port and console.port != 0
        line = next(l for l in console.lines if "serving on" in l)
        assert line == f"pelicorn: serving on http://127.0.0.1:{console.port}/"
        response, _ = console.http()
        assert response.status == 200


def test_resize_changes_stty_size():
    with Console(SHELL) as console, console.client() as client:
        client.resize(123, 45)
        client.send_input("stty size\r")
        client.read_until(b"45 123\r\n")
        client.resize(1000, 1)
        client.send_input("stty size\r")
        client.read_until(b"1 1000\r\n")


def test_the_command_gets_the_terminal_environment(tmp_path):
    with Console(["sh", "-c", "echo TERM=$TERM; test -t 0 && echo tty; ls /proc/$$/fd"]) \
            as console, console.client() as client:
        assert client.read_exit() == 0
        output = client.output.decode()
        assert "TERM=xterm-256color" in output
        assert "tty" in output
        # Only the terminal's 0, 1 and 2 are inherited (ls opens one of its own).
        descriptors = set(output.split("\r\n")[2].split())
        assert descriptors <= {"0", "1", "2", "3"}, output


def test_the_command_inherits_the_consoles_environment():
    env = dict(os.environ, OPERATOR_SETTING="kept")
    with Console(["sh", "-c", 'echo "[$OPERATOR_SETTING] [${LD_PRELOAD-none}]"'], env=env) \
            as console, console.client() as client:
        assert client.read_exit() == 0
    # The sanitizers' run preloads their runtime into its Pythons alone: the
    # commands a console starts run as they would anywhere else.
    sanitized = os.environ.get("PELICORN_SANITIZED")
    preload = "none" if sanitized else os.environ.get("LD_PRELOAD", "none")
    assert f"[kept] [{preload}]" in client.output.decode()


def test_exit_message_after_all_output_then_close_1000():
    script = "head -c 300000 /dev/zero | tr '\\0' x; echo; echo done; exit 7"
    with Console(["bash", "-c", script]) as console, console.client() as client:
        assert client.read_exit(20) == 7
        assert client.output.count(b"x") == 300000
        assert client.output.endswith(b"done\r\n")
        assert client.read_close() == (1000, "the command exited")
    assert "exited with status 7" in console.stderr


def test_exit_by_signal_is_128_plus_the_signal():
    with Console(["sh", "-c", "kill -TERM $$"]) as console, console.client() as client:
        assert client.read_exit() == 128 + signal.SIGTERM


def test_read_only_drops_input_but_allows_resizing():
    script = "sleep 1; stty size; read -t 2 line; echo \"got[$line]\""
    with Console(["bash", "-c", script], writable=False) as console, \
            console.client() as client:
        assert not client.writable
        client.resize(77, 33)
        client.send_input("secret input\r")
        assert client.read_exit(10) == 0
        assert b"33 77" in client.output
        assert b"got[]" in client.output
        assert b"secret" not in client.output


def test_cwd(tmp_path):
    with Console(["sh", "-c", "pwd"], cwd=str(tmp_path)) as console, \
            console.client() as client:
        assert client.read_exit() == 0
        assert client.output.strip().decode() == str(tmp_path)


def test_each_client_gets_its_own_process():
    with Console(SHELL) as console, console.client() as first, console.client() as second:
        first.send_input("echo pid=$$\r")
        second.send_input("echo pid=$$\r")
        one = re.search(rb"pid=(\d+)", first.read_until(re.compile(rb"pid=\d+"))).group(1)
        two = re.search(rb"pid=(\d+)", second.read_until(re.compile(rb"pid=\d+"))).group(1)
        assert one != two


def test_once_ends_with_true_after_the_session():
    with Console(SHELL, once=True) as console:
        with console.client() as client:
            client.send_input("exit 0\r")
            assert client.read_exit() == 0
        assert console.wait(10) == 0
        assert console.result is True


def test_once_ends_when_its_page_does_not_return_within_the_grace():
    with Console(SHELL, once=True, **short_grace()) as console:
        with console.client() as client:
            client.send_input("echo ready\r")
            client.read_until(b"ready\r\n")
        assert console.wait(10) == 0
        assert console.result is True
        assert "no page returned within the grace period" in console.stderr


def test_once_refuses_a_second_client_while_the_session_runs():
    with Console(SHELL, once=True) as console, console.client() as client:
        client.send_input("echo first\r")
        client.read_until(b"first")
        response, _ = console.http()
        assert response.status == 200, "the page, which a reload of the session needs"
        with console.connect() as second:
            second.send(attach_message())
            with pytest.raises(ConnectionClosed) as closed:
                second.recv(timeout=10)
            assert closed.value.rcvd.code == 1008
            assert closed.value.rcvd.reason == \
                "this console serves a single session, which is in use"
        client.send_input("echo still here\r")
        client.read_until(b"still here")


def test_sigint_gives_keyboard_interrupt_and_no_child_is_left():
    with Console(SHELL) as console, console.client() as client:
        client.send_input("echo pid=$$\r")
        output = client.read_until(re.compile(rb"pid=\d+"))
        pid = int(re.search(rb"pid=(\d+)", output).group(1))
        os.kill(pid, 0)  # alive
        assert console.stop(signal.SIGINT) == -signal.SIGINT
        assert "KeyboardInterrupt" in console.stderr
        assert "stopping on SIGINT" in console.stderr
        with pytest.raises(ProcessLookupError):
            os.kill(pid, 0)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP])
def test_sigterm_and_sighup_stop_gracefully(sig):
    with Console(SHELL) as console, console.client() as client:
        client.send_input("echo pid=$$\r")
        pid = int(re.search(rb"pid=(\d+)",
                            client.read_until(re.compile(rb"pid=\d+"))).group(1))
        # Default dispositions: a graceful stop, start_web_console returns True.
        assert console.stop(sig) == 0
        assert console.result is True
        assert client.read_close() == (1000, "the server is stopping")
        with pytest.raises(ProcessLookupError):
            os.kill(pid, 0)


def test_a_command_that_ignores_sighup_is_killed_after_the_grace():
    script = "trap '' HUP; echo ready; while :; do sleep 0.1; done"
    with Console(["bash", "-c", script]) as console:
        with console.client() as client:
            client.read_until(b"ready")
        start = time.monotonic()
        assert console.stop(signal.SIGTERM) == 0
        assert time.monotonic() - start < 8
        assert "sending SIGKILL" in console.stderr
        assert "signal 9" in console.stderr


def test_python_handlers_come_back_and_the_call_works_twice():
    script = textwrap.dedent("""\
        import json, os, signal, sys
        from pelicorn import start_web_console
        def fds():
            return sorted(os.listdir("/proc/self/fd"))
        handler = lambda *a: None
        signal.signal(signal.SIGHUP, handler)
        before = fds()
        kwargs = json.loads(sys.argv[1])
        first = start_web_console(**kwargs)
        second = start_web_console(**kwargs)
        print(json.dumps([first, second, fds() == before,
                          signal.getsignal(signal.SIGHUP) is handler,
                          signal.getsignal(signal.SIGPIPE) == signal.SIG_IGN,
                          signal.getsignal(signal.SIGINT) is signal.default_int_handler]),
              flush=True)
        """)
    console = Console(SHELL, once=True, script=script).start()
    try:
        for round in range(2):
            while sum(1 for l in console.lines if SERVING.match(l)) <= round:
                time.sleep(0.05)
            console.port = int(SERVING.match(
                [l for l in console.lines if SERVING.match(l)][round])["port"])
            with console.client() as client:
                client.send_input("exit\r")
                client.read_exit()
        assert console.wait(10) == 0, console.stderr
        assert console.result == [True, True, True, True, True, True]
    finally:
        if console.process.poll() is None:
            console.process.kill()


def test_unix_socket(tmp_path):
    path = tmp_path / "console.sock"
    with Console(SHELL, interface=str(path)) as console:
        assert console.unix_path == str(path)
        assert f"pelicorn: serving on unix:{path}" in console.lines
        assert stat.S_ISSOCK(path.stat().st_mode)
        assert stat.S_IMODE(path.stat().st_mode) == 0o600
        # Proxies send any Host: no loopback check on a UNIX socket.
        response, _ = console.http(headers={"Host": "console.example"})
        assert response.status == 200
        with console.client() as client:
            client.send_input("echo over unix\r")
            client.read_until(b"over unix\r\n")
        console.stop()
    assert not path.exists()


def test_unix_socket_replaces_a_stale_socket(tmp_path):
    import socket
    path = tmp_path / "stale.sock"
    stale = socket.socket(socket.AF_UNIX)
    stale.bind(str(path))
    stale.close()  # the file stays, nobody listens
    with Console(SHELL, interface=str(path)) as console:
        response, _ = console.http()
        assert response.status == 200


def test_unix_socket_in_use_or_not_a_socket(tmp_path):
    import socket
    live = tmp_path / "live.sock"
    listening = socket.socket(socket.AF_UNIX)
    listening.bind(str(live))
    listening.listen()
    regular = tmp_path / "file"
    regular.write_text("keep me")
    try:
        for path, message in [(live, "address in use"), (regular, "not a socket")]:
            console = Console(SHELL, interface=str(path)).start(expect_serving=False)
            assert console.wait(10) == 0
            assert console.result is False
            assert message in console.stderr
            assert "serving on" not in console.stderr
        assert regular.read_text() == "keep me"
        assert live.exists()
    finally:
        listening.close()


def test_ipv6_loopback():
    if not os.path.exists("/proc/net/if_inet6"):
        pytest.skip("no IPv6 on this machine")
    with Console(SHELL, interface="::1") as console:
        assert console.host == "[::1]"
        assert f"pelicorn: serving on http://[::1]:{console.port}/" in console.lines
        response, _ = console.http()
        assert response.status == 200


def test_interface_name():
    with Console(SHELL, interface="lo") as console:
        assert console.host == "127.0.0.1"
        # Bound to loopback through the name: the Host check is on.
        response, _ = console.http(headers={"Host": "evil.example"})
        assert response.status == 403


def test_flow_control_holds_output_until_acknowledged():
    # A client that has acknowledged nothing yet gets the smallest window.
    window, read = 16 * 1024, 64 * 1024
    total = 3_000_000
    script = f"head -c {total} /dev/zero | tr '\\0' x; echo; echo end"
    with Console(["bash", "-c", script]) as console, console.client() as client:
        client.acknowledge = False
        while client.unacknowledged < window:
            client.read_message(timeout=10)
        with pytest.raises(TimeoutError):
            while True:
                client.read_message(timeout=1)
        # The server stopped reading at the window (plus one read).
        assert window <= client.unacknowledged <= window + read
        held = len(client.output)
        # Acknowledging too little to bring it below three quarters of the
        # window, where the server resumes: still held.
        client.ack(client.unacknowledged - (window * 3 // 4 + 1024))
        with pytest.raises(TimeoutError):
            client.read_message(timeout=0.5)
        assert len(client.output) == held
        # Acknowledging the rest lets it flow to the end.
        client.acknowledge = True
        client.ack()
        assert client.read_exit(30) == 0
        assert client.output.count(b"x") == total
        assert client.output.endswith(b"end\r\n")


def test_a_long_paste_is_delivered_whole():
    # More input than the server's backlog limit (256 KiB), sent at once: the
    # server stops reading the client until the terminal takes it, and goes on.
    size = 20 * 65536
    script = f"stty raw -echo; echo ready; head -c {size} | wc -c"
    with Console(["sh", "-c", script]) as console, console.client() as client:
        client.read_until(b"ready")
        for _ in range(size // 65536):
            client.send_input(b"y" * 65536)
        client.read_until(re.compile(rb"\b%d\b" % size), timeout=30)
        assert client.read_exit() == 0


def test_a_stop_does_not_wait_for_a_client_that_stopped_reading():
    import fcntl
    import socket
    import termios

    from test_faults import masked_frame

    def unread_bytes(sock: socket.socket) -> int:
        return struct.unpack("i", fcntl.ioctl(sock, termios.FIONREAD, b"\0" * 4))[0]

    with Console(["yes"]) as console:
        with socket.socket() as stalled:
            stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
            stalled.connect(("127.0.0.1", console.port))
            upgrade_by_hand(stalled)
            stalled.sendall(masked_frame(attach_message()))
            wait_until(lambda: unread_bytes(stalled) >= 1024,
                       "output waits unread in the client's socket buffer")
            start = time.monotonic()
            assert console.stop(signal.SIGTERM) == 0
            # After the 3 s a stop allows a connection (stop_limit), not more.
            assert time.monotonic() - start < 15
