"""Events a client or a shortage can repeat many times a second (idle
connections closed, a session held again and again for a page that left,
connections that cannot be accepted for want of descriptors) are logged once per kind in ten seconds, and the rest as one
line that counts them."""

import re
import socket
import time

from consoles import CHILD, Console, fresh_loopback_address

# The console's own descriptors run out after a few connections.
FEW_DESCRIPTORS = """\
import resource
resource.setrlimit(resource.RLIMIT_NOFILE, (40, 40))
""" + CHILD


def wait_closed(sockets, timeout):
    """Waits until the server has closed every socket."""
    deadline = time.monotonic() + timeout
    for sock in sockets:
        sock.settimeout(max(0.1, deadline - time.monotonic()))
        assert sock.recv(1) == b""


def test_idle_connections_closed_at_once_are_logged_in_two_lines():
    with Console(["sh"]) as console:
        idle = [socket.create_connection((console.host, console.port)) for _ in range(20)]
        try:
            wait_closed(idle, 60)  # after the 15 s allowed for a request
        finally:
            for sock in idle:
                sock.close()
        console.stop()
    lines = [line for line in console.lines if "idle or slow" in line]
    assert len(lines) == 2, console.stderr
    assert lines[0].startswith("pelicorn: closed an idle or slow connection from 127.0.0.1:")
    assert lines[1] == ("pelicorn: closed idle or slow connections from 127.0.0.1: "
                        "19 more in the last 10 s")


def test_running_out_of_descriptors_is_logged_once_and_served_through():
    summary = re.compile(r"pelicorn: cannot accept connections: (\d+) more in the last 10 s")
    with Console(["sh"], script=FEW_DESCRIPTORS) as console:
        # From as many addresses: one address alone is refused before the end.
        held = [socket.create_connection((console.host, console.port),
                                         source_address=(fresh_loopback_address(), 0))
                for _ in range(60)]
        # The console tries to accept ten times a second; the count of the
        # tries it did not log comes once their ten seconds are over.
        console.wait_for_log(summary, timeout=30)
        before_summary = console.stderr[:summary.search(console.stderr).start()]
        refusals = [line for line in before_summary.splitlines() if "cannot accept" in line]
        assert len(refusals) == 1, console.stderr
        assert "Too many open files" in refusals[0]
        assert int(summary.search(console.stderr)[1]) >= 5
        for sock in held:
            sock.close()
        response, _ = console.http()
        assert response.status == 200


def test_a_session_left_again_and_again_is_logged_as_held_once():
    with Console(["sh"]) as console:
        with console.client() as first:
            token = first.token
        for _ in range(5):
            with console.client(token=token) as again:
                assert again.resumed
        console.stop()
    held = [line for line in console.lines if "is held for" in line]
    assert len(held) == 1, console.stderr
    summary = [line for line in console.lines if line.startswith("pelicorn: held sessions")]
    assert len(summary) == 1, console.stderr
    counted = re.fullmatch(r"pelicorn: held sessions from 127\.0\.0\.1: (\d+) more in the last "
                           r"10 s", summary[0])
    assert counted and 1 <= int(counted[1]) <= 5, summary[0]
