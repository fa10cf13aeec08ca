"""Shared sessions (`shared`): every page joins the console's one session;
the screen for a late joiner, the latest writer's size, presence, the page
limit, a page that stalls or never reads, the command's end, a once-console,
and a read-only console's viewers."""

import re
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
from websockets.exceptions import ConnectionClosed

from consoles import ATTACH, PRESENCE, PROTOCOL, fresh_loopback_address
from test_faults import resident_kib
from test_settings import serving

SHELL = ["bash", "--norc", "--noprofile"]
SESSION_FULL = PROTOCOL["close_reasons"]["session_full"]
WRITER, VIEWER = "alice:s3cret pass", "bob:watch only"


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


def late_joiner(console, writer):
    """A page that joins now, its screen drawn from the console's model,
    caught up with the writer."""
    late = console.client()
    settle(writer, late)
    return late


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
        late_joiner(console, writer)
        assert console.process.poll() is None, console.stderr


def test_a_wide_character_repeated_on_the_largest_screen_leaves_the_console_serving():
    with serving(*SHELL, shared=True) as console:
        writer = console.client()
        writer.resize(1000, 1000)
        read_until_true(writer, lambda: writer.size == (1000, 1000))
        writer.send_input("printf '\\347\\225\\214\\033[999999b'; echo repeated-$((6*7))\r")
        writer.read_until(b"repeated-42", timeout=60)
        late = late_joiner(console, writer)
        assert console.process.poll() is None, console.stderr
        # Its screen of half a million wide characters came in messages within the limit.
        assert sum(len(screen) for _, screen in late.screens) + len(late.output) > 1_500_000
        assert late.largest_payload <= PROTOCOL["max_output_payload"]


def test_joiners_that_never_read_a_large_screen_hold_their_windows_of_it_at_most(tmp_path):
    # Cells each in a colour of its own: the screen drawn for a joiner is
    # about 12 MB, and each joiner used to hold a copy of it queued whole.
    colours = tmp_path / "colours.py"
    colours.write_text("import sys\nsys.stdout.write(''.join(\n"
                       "    f'\\033[38;2;{i % 256};{i // 256 % 256};7mx' for i in range(600000)))\n")
    stalled = 31
    with serving(*SHELL, shared=True, max_viewers=64) as console:
        writer = console.client()
        writer.resize(1000, 1000)
        read_until_true(writer, lambda: writer.size == (1000, 1000))
        writer.send_input(f"{sys.executable} {colours}; echo; echo drawn-$((6*7))\r")
        writer.read_until(b"drawn-42", timeout=120)
        rss_before = resident_kib(console.process.pid)
        pages = [console.connect() for _ in range(stalled)]
        for page in pages:
            page.send(bytes([ATTACH]))  # and never reads again
        read_until_true(writer, lambda: len(writer.pages) == stalled + 1, timeout=120)
        settle(writer)
        assert resident_kib(console.process.pid) - rss_before < 64 * 1024
        # A joiner that reads gets all of the screen, through its window.
        late = console.client()
        settle(writer, late, marker="late")
        drawn = b"".join(screen for _, screen in late.screens) + late.output
        assert len(drawn) > 8_000_000 and b"drawn-42" in drawn


def test_a_joiner_is_shown_only_what_the_pages_drew():
    with serving(*SHELL, shared=True) as console:
        writer = console.client()
        # A C1 CSI as UTF-8 turns mouse tracking on in xterm.js; an APC's
        # text is ignored there.
        writer.send_input("s=sec; printf '\\302\\233?1000hone \\033_%sret\\033\\\\two' $s; "
                          "echo; echo shown-$((6*7))\r")
        writer.read_until(b"shown-42")
        # A hyperlink, whose target is longer than the emulator's strings.
        target = "https://example.com/" + "path/" * 20
        writer.send_input(f"printf '\\033]8;;{target}\\033\\\\linked\\033]8;;\\033\\\\'; "
                          "echo; echo linked-$((6*7))\r")
        writer.read_until(b"linked-42")
        late = late_joiner(console, writer)
        shown = b"".join(screen for _, screen in late.screens) + late.output
        assert b"one two" in shown and b"\x1b[?1000h" in shown
        assert b"\xc2\x9b" not in shown and b"secret" not in shown
        assert f"\x1b]8;;{target}\x1b\\linked\x1b]8;;\x1b\\".encode() in shown


def test_the_program_gets_one_answer_to_its_queries_however_many_pages_watch():
    with serving(*SHELL, shared=True) as console:
        writer, viewer = console.client(), console.client()
        writer.send_input("printf '\\033[3;7H\\033[6n'; IFS= read -rs -d R -t 5 reply; "
                          "IFS= read -rs -t 1 more; echo \"<${reply#?}|$more>\"\r")
        for client in (writer, viewer):
            client.read_until(b"<[3;7|>")


@pytest.mark.parametrize("theme, background", [(None, "dark"), ("light", "light")])
def test_vim_learns_the_pages_background_from_the_console(theme, background):
    settings = {"theme": theme} if theme else {}
    with serving(*SHELL, shared=True, **settings) as console:
        writer = console.client()
        writer.send_input("TERM=xterm-256color vim -u NONE -N -i NONE\r")
        writer.read_until(b"\x1b[?1049h", timeout=30)
        # Vim asks for the background colour as it starts and sets
        # 'background' once the answer comes, which can be after the first
        # echo (which then says vim's default): the echo is asked for until
        # vim says it has the answer (v:termrbgresp).
        said = re.compile(rb"answered=1 background=(dark|light)")
        deadline = time.monotonic() + 30
        while not said.search(writer.output) and time.monotonic() < deadline:
            writer.send_input(":echo 'answered=' . (v:termrbgresp != '') . ' background=' . &background\r")
            try:
                writer.read_until(said, timeout=1)
            except TimeoutError:
                pass
        assert said.search(writer.output).group(1).decode() == background
        writer.send_input(":q!\r")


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


def test_a_storm_of_joins_is_told_in_few_presence_messages_and_ends_right_on_every_page():
    joiners = 320
    # Two addresses: the console holds at most 256 connections of one.
    sources = [fresh_loopback_address() for _ in range(2)]
    with serving(*SHELL, shared=True) as console, ThreadPoolExecutor(16) as pool:
        writer = console.client()
        settle(writer)
        told = 0
        counted = writer.read_message

        def read_counting(timeout: float = 10):
            nonlocal told
            kind, payload = counted(timeout)
            told += kind == PRESENCE
            return kind, payload

        writer.read_message = read_counting
        storm = [pool.submit(console.client, source=sources[i % 2], max_queue=None)
                 for i in range(joiners)]
        # The writer's echo stays prompt while the pages pour in.
        for echo in range(1000):
            settle(writer, marker=f"echo{echo}")
            if all(page.done() for page in storm):
                break
        pages = [writer] + [page.result() for page in storm]
        read_until_true(writer, lambda: len(writer.pages) == joiners + 1, timeout=60)
        assert told < joiners / 2
        for page in pages[1:]:
            read_until_true(page, lambda: page.pages is not None
                            and len(page.pages) == joiners + 1, timeout=60)
        # Each page is marked as itself, once, and the lists agree on the rest.
        marked = [[you for _, you, _ in page.pages] for page in pages]
        assert sorted(row.index(True) for row in marked) == list(range(joiners + 1))
        assert all(row.count(True) == 1 for row in marked)
        assert all((role, name) == (True, "") for page in pages for role, _, name in page.pages)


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


def refused_attach(console, **login) -> tuple:
    page = console.connect(**login)
    page.send(bytes([ATTACH]))
    with pytest.raises(Exception) as closed:
        page.recv(timeout=10)
    return closed.value.rcvd.code, closed.value.rcvd.reason


def test_max_viewers_bounds_the_viewers_and_never_locks_a_writer_out():
    with serving(*SHELL, shared=True, max_viewers=2, credential=WRITER,
                 viewer_credential=VIEWER) as console:
        writer = console.client(credential=WRITER)
        viewers = [console.client(credential=VIEWER) for _ in range(2)]
        assert refused_attach(console, credential=VIEWER) == (1013, SESSION_FULL)
        # However many places the viewers hold, writers join, fresh or with their token.
        others = [console.client(credential=WRITER), console.client(credential=WRITER,
                                                                    token=writer.token)]
        assert all(page.writable and page.shared for page in others)
        # A viewer that leaves makes room for another: the writer, a viewer
        # and the two other writers are left.
        viewers[1].ws.close()
        read_until_true(writer, lambda: writer.pages is not None and len(writer.pages) == 4
                        and sum(not role for role, _, _ in writer.pages) == 1)
        assert not console.client(credential=VIEWER).writable
    assert "the shared session has 2 viewers already" in console.stderr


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


def test_every_page_behind_or_not_draws_the_last_line_before_the_exit():
    lines = 300000
    with serving("sh", "-c", f"read go; seq 1 {lines}", shared=True) as console:
        writer = console.client()
        viewers = [console.client() for _ in range(10)]
        stalled, slow = viewers[0], viewers[1]
        read_until_true(writer, lambda: writer.pages is not None and len(writer.pages) == 11)

        def read_to_the_close(page, pace: float = 0) -> None:
            try:
                while True:
                    page.read_message(120)
                    time.sleep(pace)
            except ConnectionClosed as closed:
                page.close_code = closed.rcvd.code if closed.rcvd else None

        readers = [threading.Thread(target=read_to_the_close, args=(page, 0.002 if page is slow
                                                                     else 0))
                   for page in [writer] + viewers[1:]]
        writer.send_input("go\r")
        for reader in readers:
            reader.start()
        for reader in readers:
            reader.join(180)
        read_to_the_close(stalled)  # it reads only now, all it was sent
        for name, page in [("writer", writer), ("stalled", stalled), ("slow", slow)] + [
                (f"viewer {i}", viewer) for i, viewer in enumerate(viewers[2:], 2)]:
            assert (page.exit_status, page.close_code) == (0, 1000), name
            assert f"{lines - 1}\r\n{lines}\r\n".encode() in page.drawn, (name, page.drawn[-200:])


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
