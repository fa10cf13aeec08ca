"""Sessions that outlive their connection: resuming by token and output
offset, the output replayed exactly, stale and guessed tokens, takeover, the
grace period's end, and pages of another protocol version."""

import os
import re
import secrets
import signal
import threading
import time

import pytest
from websockets.exceptions import ConnectionClosed

from consoles import JOB, SUBPROTOCOL, Client, Console, short_grace, wait_until
from test_faults import process_stat

SHELL = ["bash", "--norc", "--noprofile"]
LAST = 200_000


def shell_pid(client) -> int:
    """The pid of the shell behind a client, as the shell itself says."""
    said = re.compile(secrets.token_hex(4).encode() + rb"-(\d+)-")  # the echoed line has "$$"
    client.send_input(f"echo {said.pattern[:8].decode()}-$$-\r")
    return int(said.findall(client.read_until(said))[-1])


def numbers_in(output: bytes) -> list[int]:
    return [int(number) for number in re.findall(rb"(?<=[\r\n])(\d+)\r\n", output)]


@pytest.mark.parametrize("cut_after", [1, 300_000])
def test_a_resumed_session_gets_exactly_the_output_it_missed(cut_after):
    # Cut early (the command blocks on the full window while no page is
    # there) and late (most of the output already read).
    with Console(SHELL) as console:
        first = console.client()
        pid = shell_pid(first)
        first.send_input(f"seq 1 {LAST}; echo all-$((6 * 7))\r")
        start = len(first.output)
        first.read_until(b"\r1\r\n")
        while len(first.output) - start < cut_after and b"all-42" not in first.output:
            first.read_message()
        processed = len(first.output)
        first.ws.close()

        second = console.client(token=first.token, offset=first.first_offset + processed)
        assert (second.resumed, second.gap) == (True, False)
        assert second.token == first.token
        assert second.first_offset == first.first_offset + processed
        second.read_until(b"all-42", timeout=60)
        assert numbers_in(first.output[start:] + second.output) == list(range(1, LAST + 1))
        assert shell_pid(second) == pid
        second.ws.close()
    assert re.search(rf"client 127\.0\.0\.1:\d+ resumed bash \(pid {pid}\)$", console.stderr,
                     re.MULTILINE)
    assert first.token.hex() not in console.stderr


def test_an_offset_no_longer_held_resumes_without_the_gap_and_says_so():
    with Console(SHELL) as console:
        first = console.client()
        pid = shell_pid(first)  # read and acknowledged: the server no longer holds it
        first.ws.close()
        seen = len(first.output)
        for offset in (0, seen + 1):  # acknowledged, and never written
            resumed = console.client(token=first.token, offset=offset)
            assert (resumed.resumed, resumed.gap) == (True, True), offset
            assert shell_pid(resumed) == pid
            # It gets the screen the output left, drawn from a reset as output
            # that ends where the held output does; or, while that screen is
            # longer than all output so far, only what follows its last read
            # (the shell redrawing its prompt on the size change).
            if resumed.first_offset < seen:
                assert resumed.output.startswith(b"\x1bc"), offset
            seen = resumed.first_offset + len(resumed.output)
            resumed.ws.close()


def test_a_resume_with_a_gap_shows_the_screen_of_a_program_that_never_repaints():
    # A full-screen program that ignores size changes: only the server's
    # screen can show the page what it drew. It paints twice, as programs
    # that repaint on start do (a screen longer than all the output so far
    # cannot be drawn as the output before its end).
    paint = r'\033[2J\033[H' + r'\r\nfiller line of text' * 20
    drawn = (rf'printf "\033[?1049h{paint}{paint}\033[Hfull screen\033[3;5H\033[1;31mmarker-%d'
             r'\033[0m\033[?25l\033]2;the title\007" 42; exec sleep 600')
    with Console(["sh", "-c", drawn]) as console:
        first = console.client()
        first.read_until("\x07")
        end = first.first_offset + len(first.output)
        first.ws.close()
        resumed = console.client(token=first.token, offset=0)
        assert (resumed.resumed, resumed.gap) == (True, True)
        # The screen is drawn as output that ends where the held output does.
        assert resumed.first_offset < end
        while resumed.first_offset + len(resumed.output) < end:
            resumed.read_message()
        screen = resumed.output
        assert resumed.first_offset + len(screen) == end
        assert screen.startswith(b"\x1bc")
        for part in (b"\x1b[?1049h", b"full screen", b"\x1b[0;1;31;49mmarker-42", b"\x1b[?25l",
                     b"\x1b]2;the title\x07"):
            assert part in screen, part
        # The cursor is left after the marker, on the third row.
        assert screen.endswith(b"\x1b[3;14H")


def test_a_gap_resume_on_a_large_screen_leaves_the_console_answering():
    # The held output is folded into the screen when a page resumes with a
    # gap: line feeds in a scroll region, erases, screen fills, repeats and
    # inserted lines each moved every cell of a 1000x300 screen in the
    # emulator, and 250 KB of them held the console's thread for minutes.
    stream = "\\n".join(["x", "\\033[2J\\033#8\\033[999999b\\033[L\\033[3S"])
    with Console(SHELL) as console:
        first = console.client()
        first.resize(1000, 300)
        first.send_input("stty size\r")
        first.read_until(b"300 1000")
        first.send_input(f"printf '\\033[2;299r\\033[299;1H'; yes \"$(printf '{stream}')\" | "
                         "head -c 250000; printf '\\033[r'; echo; echo written-$((6*7))\r")
        first.read_until(b"written-42", timeout=60)
        first.ws.close()
        resumed = []
        resuming = threading.Thread(
            target=lambda: resumed.append(console.client(token=first.token, offset=0, timeout=60)))
        resuming.start()
        while resuming.is_alive():  # each has its own deadline: 10 s
            response, _ = console.http("GET", "/")
            assert response.status == 200
        resuming.join()
        assert resumed and (resumed[0].resumed, resumed[0].gap) == (True, True)
        resumed[0].send_input("echo after-$((6*7))\r")
        resumed[0].read_until(b"after-42", timeout=60)


def test_unknown_and_stale_tokens_start_a_new_session_that_sees_nothing_else():
    with Console(SHELL) as console:
        other = console.client()
        other_pid = shell_pid(other)
        other.send_input("echo secret-$((6 * 7))\r")
        other.read_until(b"secret-42")

        ended = console.client()
        ended.send_input("exit 3\r")
        assert ended.read_exit() == 3

        for token in (secrets.token_bytes(16), other.token[:-1] + bytes([other.token[-1] ^ 1]),
                      ended.token):
            with console.client(token=token, offset=0) as fresh:
                assert not fresh.resumed and not fresh.gap
                assert fresh.token not in (token, other.token)
                assert fresh.first_offset == 0
                assert shell_pid(fresh) != other_pid
                assert b"secret" not in fresh.output
        other.send_input("echo still-mine\r")
        other.read_until(b"still-mine")


def test_a_busy_once_console_resumes_its_session_and_refuses_any_other():
    with Console(SHELL, once=True) as console:
        first = console.client()
        pid = shell_pid(first)
        first.ws.close()
        with pytest.raises(ConnectionClosed) as refused:
            console.client(token=secrets.token_bytes(16))
        assert refused.value.rcvd.code == 1008
        resumed = console.client(token=first.token, offset=len(first.output))
        assert shell_pid(resumed) == pid
        resumed.send_input("exit\r")
        assert resumed.read_exit() == 0
        assert console.wait(10) == 0


def test_a_read_only_viewer_resumes_its_session_too():
    with Console(["sh", "-c", "echo ready; while :; do sleep 0.2; echo tick; done"],
                 writable=False) as console:
        first = console.client()
        first.read_until(b"ready")
        first.ws.close()
        viewer = console.client(token=first.token, offset=len(first.output))
        assert (viewer.resumed, viewer.gap, viewer.writable) == (True, False, False)
        viewer.read_until(b"tick")
        assert b"ready" not in viewer.output, "nothing repeated"


def test_a_second_page_with_the_token_takes_the_session_over():
    with Console(SHELL) as console:
        first = console.client()
        pid = shell_pid(first)
        second = console.client(token=first.token, offset=len(first.output))
        assert second.resumed
        assert first.read_close() == (4001, "this session was taken over by another page")
        assert shell_pid(second) == pid
        second.ws.close()


def test_the_grace_periods_end_hangs_the_command_up(tmp_path):
    marker = tmp_path / "hung-up"
    command = f"trap 'echo hup > {marker}; exit' HUP; echo ready; while :; do sleep 0.1; done"
    with Console(["sh", "-c", command], **short_grace(1500)) as console:
        client = console.client()
        client.read_until(b"ready")
        client.ws.close()
        console.wait_for_log("is held for 1 s")
        assert not marker.exists(), "hung up before the grace period's end"
        wait_until(marker.exists, "the command got SIGHUP", timeout=15)
        console.wait_for_log("no page returned within the grace period: hanging up")
        assert console.returncode is None


def test_stopping_the_server_ends_held_sessions():
    with Console(SHELL) as console:
        client = console.client()
        pid = shell_pid(client)
        client.ws.close()
        wait_until(lambda: "is held for" in console.stderr, "the session is held")
        assert console.stop(signal.SIGTERM) == 0
    wait_until(lambda: process_stat(pid) is None, "the held shell is gone", timeout=10)


def test_a_page_of_another_protocol_version_is_told_to_reload():
    with Console(SHELL) as console:
        current = console.connect()
        assert current.subprotocol == SUBPROTOCOL
        current.close()
        for older in (None, ["pelicorn.2"]):
            with console.connect(subprotocols=older) as outdated:
                with pytest.raises(ConnectionClosed) as closed:
                    outdated.recv(timeout=10)
            assert (closed.value.rcvd.code, closed.value.rcvd.reason) == \
                (4000, "this page is out of date: reload it"), older
        assert "connected" not in console.stderr, "no command for an outdated page"


@pytest.mark.parametrize("grace_ms", [None, 1500])
def test_the_hello_says_how_long_a_session_is_held(grace_ms):
    with Console(SHELL, **(short_grace(grace_ms) if grace_ms else {})) as console:
        with console.client() as client:
            assert client.grace_ms == (grace_ms or 60_000)


def test_the_console_says_while_a_job_holds_the_terminal():
    def next_job_message(client: Client) -> bytes:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            kind, payload = client.read_message(timeout=deadline - time.monotonic())
            if kind == JOB:
                return payload
        raise AssertionError("no job message")

    with Console(SHELL) as console:
        client = console.client()
        client.send_input("sleep 30\r")
        assert next_job_message(client) == b"\x01"
        client.send_input("\x03")
        assert next_job_message(client) == b"\x00"
        client.send_input("sleep 30\r")
        assert next_job_message(client) == b"\x01"
        # A page that takes the session over while the job runs hears of it after its hello.
        with console.client(token=client.token, offset=client.first_offset + len(client.output)) as resumed:
            assert resumed.resumed
            assert next_job_message(resumed) == b"\x01"
        client.ws.close()
