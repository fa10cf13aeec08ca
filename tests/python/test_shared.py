"""Shared sessions (`shared`): every page joins the console's one session;
the screen for a late joiner, the latest writer's size, presence, the page
limit, a page that stalls or never reads, the command's end, a once-console,
and a read-only console's viewers."""

import re
import time

import pytest

from consoles import ATTACH, PROTOCOL
from test_faults import resident_kib
from test_settings import serving

SHELL = ["bash", "--norc", "--noprofile"]
SESSION_FULL = PROTOCOL["close_reasons"]["session_full"]


def read_until_true(client, condition, timeout: float = 30) -> None:
    """Reads messages until condition() holds."""
    deadline = time.monotonic() + timeout
    while not condition():
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"condition not met; output so far: {client.output[-300:]!r}")
        client.read_message(left)


def pages_of(client) -> list:
    read_until_true(client, lambda: client.pages is not None)
    return client.pages


def settle(*clients, marker: str = "settled") -> None:
    """Has the first client echo a marker and every client read up to it, so
    that all are caught up with the command."""
    clients[0].send_input(f"echo {marker}-$((6*7))\r")
    for client in clients:
        client.read_until(f"{marker}-42".encode(), timeout=60)


def test_pages_share_one_session_and_see_who_is_there():
    with serving(*SHELL, shared=True) as console:
        first = console.client()
        assert first.shared and first.writable and not first.resumed
        assert pages_of(first) == [(True, True, "")]
        first.send_input("PS1='$ '; echo one-$((6*7))\r")
        first.read_until(b"one-42")

        second = console.client()
        assert second.shared and second.writable and second.token == first.token
        assert pages_of(second) == [(True, False, ""), (True, True, "")]
        read_until_true(first, lambda: len(first.pages) == 2)
        assert first.pages == [(True, True, ""), (True, False, "")]

        # Either page types; both see the same command's output.
        second.send_input("echo two-$((6*7)) $$\r")
        said = re.compile(rb"two-42 (\d+)\r\n")
        pids = [said.search(client.read_until(said)).group(1) for client in (first, second)]
        assert pids[0] == pids[1]

        second.ws.close()
        read_until_true(first, lambda: len(first.pages) == 1)
        assert first.pages == [(True, True, "")]
        first.ws.close()
    assert re.search(r"joined the shared bash \(pid \d+\) as a writer: 2 pages$", console.stderr,
                     re.MULTILINE)
    # Each page's leaving, though both come from one address.
    for left in (1, 0):
        assert re.search(rf", a writer, left the shared bash \(pid \d+\): {left} pages? left$",
                         console.stderr, re.MULTILINE), left


def test_a_late_joiner_sees_the_screen_at_once_and_counts_offsets_from_it():
    with serving(*SHELL, shared=True) as console:
        first = console.client()
        first.send_input("clear; printf '\\033[31mRED\\033[0m plain'; tput cup 10 20; "
                         "printf 'AT-10-20'; sleep 60\r")
        first.read_until(b"AT-10-20")
        time.sleep(0.3)  # the screen the joiner gets has all of it
        late = console.client()
        assert not late.resumed
        # The replay is the screen, drawn from a reset: not the output that made it.
        late.read_until(b"AT-10-20")
        assert late.output.startswith(b"\x1bc")
        assert b"RED" in late.output and b"tput" not in late.output
        assert re.search(rb"\x1b\[11;21H.*AT-10-20|AT-10-20", late.output)
        first.send_input("\x03")
        settle(first, late)
        assert late.offset == first.offset


# Output the server's screen model once crashed on, with the whole console:
# a CSI opened after an escape's intermediate byte, with more arguments than
# the emulator holds; and a scroll region whose top a shorter window cuts off.
HOSTILE_OUTPUT = [
    pytest.param("printf '\\033*[" + ":" * 200 + "['", None, id="csi-after-intermediate"),
    pytest.param("printf '\\033[20;24r\\033[24;1H'", (80, 5), id="scroll-region-cut-off"),
]


@pytest.mark.parametrize("output, shrink_to", HOSTILE_OUTPUT)
def test_a_commands_output_cannot_take_the_console_down(output, shrink_to):
    with serving(*SHELL, shared=True) as console:
        writer = console.client()
        writer.send_input(output + "; echo written-$((6*7))\r")
        writer.read_until(b"written-42")
        if shrink_to:
            writer.resize(*shrink_to)
            writer.send_input("printf '\\n\\n\\n'; echo scrolled-$((6*7))\r")
            writer.read_until(b"scrolled-42")
        late = console.client()  # the screen is drawn for it from the model
        settle(writer, late)
        assert console.process.poll() is None, console.stderr


def test_the_program_gets_one_answer_to_its_queries_however_many_pages_watch():
    with serving(*SHELL, shared=True) as console:
        writer, viewer = console.client(), console.client()
        writer.send_input("printf '\\033[3;7H\\033[6n'; IFS= read -rs -d R -t 5 reply; "
                          "IFS= read -rs -t 1 more; echo \"<${reply#?}|$more>\"\r")
        for client in (writer, viewer):
            client.read_until(b"<[3;7|>")


def test_a_program_that_asks_and_never_reads_costs_bounded_memory():
    # A terminal in raw mode holds what the program leaves unread (in
    # canonical mode the kernel drops input beyond a line's room).
    asking = ("stty raw; yes \"$(printf '\\033[c')\" | head -c 8000000; echo asked-$((6*7)); "
              "exec sleep 1000")
    with serving("sh", "-c", asking, shared=True) as console:
        rss_before = resident_kib(console.process.pid)
        page = console.client()
        page.read_until(b"asked-42", timeout=240)
        # Two million queries went by: answered in full, they would wait
        # unread as 14 MB of input.
        assert resident_kib(console.process.pid) - rss_before < 6 * 1024
        late = console.client()
        assert late.shared and console.process.poll() is None


def test_the_latest_writer_sets_the_size_for_every_page():
    with serving(*SHELL, shared=True) as console:
        first, second = console.client(), console.client()
        assert first.size == second.size == (80, 24)
        first.resize(100, 30)
        for client in (first, second):
            read_until_true(client, lambda c=client: c.size == (100, 30))
        second.resize(120, 40)
        for client in (first, second):
            read_until_true(client, lambda c=client: c.size == (120, 40))
        # Typing brings the typist's own size back.
        first.send_input("stty size\r")
        for client in (first, second):
            read_until_true(client, lambda c=client: c.size == (100, 30))
        first.read_until(b"30 100")
        # A page that joins now learns the size from its hello.
        assert console.client().size == (100, 30)


def test_a_shared_session_takes_max_viewers_pages():
    with serving(*SHELL, shared=True, max_viewers=2) as console:
        first, second = console.client(), console.client()
        third = console.connect()
        third.send(bytes([ATTACH]))
        with pytest.raises(Exception) as closed:
            third.recv(timeout=10)
        assert (closed.value.rcvd.code, closed.value.rcvd.reason) == (1013, SESSION_FULL)
        # A page that leaves makes room.
        second.ws.close()
        read_until_true(first, lambda: first.pages is not None and len(first.pages) == 1)
        assert console.client().shared
    assert "the shared session has 2 pages already" in console.stderr


def test_a_page_that_never_reads_neither_slows_the_writer_nor_costs_memory():
    with serving(*SHELL, shared=True) as console:
        writer = console.client()
        stalled = console.client()
        stalled.acknowledge = False  # and it reads nothing at all from here
        settle(writer)
        rss_before = resident_kib(console.process.pid)
        writer.send_input("seq 1 1500000; echo done-$((6*7))\r")
        writer.read_until(b"done-42", timeout=240)
        assert b"\n1500000\r\n" in writer.output
        # About 10 MB went by: what the stalled page holds is bounded by its window.
        assert resident_kib(console.process.pid) - rss_before < 8 * 1024


def test_a_page_that_stalls_then_reads_skips_ahead_to_the_screen():
    with serving(*SHELL, shared=True) as console:
        writer = console.client()
        # A page that stalls still has its browser read the socket and answer
        # pings: a client that stopped reading too would, on a loaded machine
        # whose flood outlasts the keep-alive, time its own connection out.
        behind = console.client(max_queue=None)
        settle(writer, behind)
        behind.acknowledge = False
        screens_before, read_before = len(behind.screens), len(behind.output)
        writer.send_input("seq 1 400000; echo flood-$((6*7))\r")
        writer.read_until(b"flood-42", timeout=120)
        # It reads and acknowledges again: the screen, then live output.
        behind.acknowledge = True
        behind.ack()
        try:
            read_until_true(behind, lambda: len(behind.screens) > screens_before, timeout=60)
        except TimeoutError:
            raise AssertionError(
                f"no screen: the page read {len(behind.output) - read_before} more bytes of "
                f"output, flood-42 {'among' if b'flood-42' in behind.output else 'not in'} them")
        offset, screen = behind.screens[-1]
        assert screen.startswith(b"\x1bc") and b"flood-42" in screen
        # The screen's offset is where its output goes on: the two end level.
        # (The writer is compared once it has read on: output after flood-42,
        # the prompt, may be in the screen before the writer has read it.)
        settle(writer, behind, marker="after")
        assert offset <= writer.offset
        assert behind.offset == writer.offset
        # What it skipped never reached it.
        assert b"\n200000\r\n" not in behind.output[read_before:]


def test_the_commands_exit_reaches_every_page_and_the_next_starts_anew():
    with serving(*SHELL, shared=True) as console:
        first, second = console.client(), console.client()
        second.send_input("exit 7\r")
        assert first.read_exit() == second.read_exit() == 7
        assert first.read_close()[0] == second.read_close()[0] == 1000
        again = console.client()
        assert again.token != first.token and not again.resumed
        assert pages_of(again) == [(True, True, "")]


def test_a_once_console_returns_when_the_shared_command_exits():
    with serving(*SHELL, shared=True, once=True) as console:
        first, second = console.client(), console.client()
        first.send_input("exit 3\r")
        assert first.read_exit() == second.read_exit() == 3
        assert console.wait(30) == 0


def test_in_a_read_only_console_every_page_is_a_viewer():
    # The command says its terminal's size over and over; nobody can change it.
    sizes = ["sh", "-c", "while sleep 0.2; do stty size; done"]
    with serving(*sizes, shared=True, writable=False) as console:
        first, second = console.client(), console.client()
        assert not first.writable and not second.writable
        assert pages_of(second) == [(False, False, ""), (False, True, "")]
        for client in (first, second):
            client.resize(100, 30)
            client.send_input("typed\r")
        first.read_until(b"24 80")
        seen = len(first.output)
        read_until_true(first, lambda: first.output.count(b"24 80", seen) >= 5)
        assert b"30 100" not in first.output and b"typed" not in first.output
        assert first.size == second.size == (80, 24)


def test_an_unshared_console_says_so_and_gives_the_size_in_its_hello():
    with serving(*SHELL) as console:
        first = console.client()
        assert not first.shared and first.size == (80, 24) and first.pages is None
        first.resize(90, 33)
        settle(first)
        first.ws.close()
        again = console.client(token=first.token, offset=first.first_offset + len(first.output))
        assert again.resumed and again.size == (90, 33)


WRITER, VIEWER = "alice:s3cret pass", "bob:watch only"


def test_a_viewer_login_stays_a_viewer_for_every_message_type_whatever_its_token():
    with serving(*SHELL, shared=True, credential=WRITER, viewer_credential=VIEWER) as console:
        writer = console.client(credential=WRITER)
        settle(writer)
        # The writer's own token, from where the writer is: still a viewer.
        viewer = console.client(credential=VIEWER, token=writer.token, offset=writer.offset)
        assert viewer.shared and viewer.resumed and not viewer.writable and writer.writable
        assert pages_of(viewer) == [(True, False, "alice"), (False, True, "bob")]
        # Input and resizes are dropped; acknowledgements keep its output coming.
        viewer.resize(50, 10)
        viewer.send_input("echo viewer-typed\r")
        writer.send_input("stty size\r")
        settle(writer, viewer, marker="after")
        assert b"viewer-typed" not in writer.output and b"24 80" in writer.output
        assert writer.size == viewer.size == (80, 24)
        # A second attach is refused as anyone's is; the writer goes on.
        viewer.ws.send(bytes([ATTACH]))
        assert viewer.read_close()[0] == 1008
        settle(writer, marker="alone")
    assert re.search(r"\(user bob\) joined the shared bash \(pid \d+\) as a viewer: 2 pages$",
                     console.stderr, re.MULTILINE)


def test_a_viewer_cannot_type_in_an_unshared_console_either():
    ticks = ["sh", "-c", "while sleep 0.2; do echo tick; done"]
    with serving(*ticks, credential=WRITER, viewer_credential=VIEWER) as console:
        viewer = console.client(credential=VIEWER)
        assert not viewer.writable and not viewer.shared
        viewer.send_input("typed\r")
        viewer.read_until(b"tick")
        seen = len(viewer.output)
        read_until_true(viewer, lambda: viewer.output.count(b"tick", seen) >= 5)
        assert b"typed" not in viewer.output
