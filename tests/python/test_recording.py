"""Recordings (`record`): each session kept as an asciicast v2 that Debian's
asciinema reads back; the input only with echo on, who typed, joined, left
and resized in a shared session, the size limit, and a disk that fills up or
turns read-only, which cost the recording and never the session."""

import fcntl
import http.client
import json
import os
import pty
import re
import signal
import stat
import subprocess
import sys
import termios
from contextlib import contextmanager
from pathlib import Path

import pytest

from test_console_api import run_program
from test_settings import serving

SHELL = ("bash", "--norc", "--noprofile")
CUT_MARKER = "recording stopped: the file reached its size limit"
FILE_NAME = re.compile(r"\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ_(?P<user>[A-Za-z0-9._-]+)_[0-9a-f]{8}\.cast")


def recordings(directory: Path) -> list[Path]:
    return sorted(directory.glob("*.cast"))


def read_cast(path: Path) -> tuple[dict, list]:
    """The header and the events, each line parsed as asciinema parses it."""
    header, *events = (json.loads(line) for line in path.read_text().splitlines())
    assert all(len(event) == 3 for event in events)
    times = [event[0] for event in events]
    assert times == sorted(times), "events out of time order"
    return header, events


def controlled_by_stdin() -> None:
    """In a child: a session of its own, whose controlling terminal is its stdin."""
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


def asciinema_cat(path: Path) -> bytes:
    """What `asciinema cat` prints for the file: the output as it was. It
    opens /dev/tty, so it runs with a pseudo-terminal of its own."""
    leader, follower = pty.openpty()
    try:
        result = subprocess.run(["asciinema", "cat", str(path)], stdin=follower,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=controlled_by_stdin, timeout=60)
    finally:
        os.close(leader)
        os.close(follower)
    assert result.returncode == 0, result.stderr
    return result.stdout


def marker_before(events: list, index: int) -> str:
    """The last marker before events[index]."""
    return next(label for _, kind, label in reversed(events[:index]) if kind == "m")


def test_asciinema_reads_back_the_output_exactly_with_sizes_and_markers(tmp_path):
    record = tmp_path / "casts"
    # A euro sign written in two pieces, split inside its bytes.
    split = "printf 'pr\\342\\202'; sleep 0.2; printf '\\254ice\\n'"
    with serving(*SHELL, "--rcfile", "/secret/arguments", record=str(record), record_input=True,
                 credential="ann:s3cret-pw") as console:
        with console.client(credential="ann:s3cret-pw") as client:
            client.resize(100, 30)
            client.send_input(f"{split}; echo done-$((6*7))\r")
            client.read_until("done-42\r\n")
            client.send_input("exit\r")
            client.read_exit()
    (path,) = recordings(record)
    assert stat.S_IMODE(record.stat().st_mode) == 0o700
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert FILE_NAME.fullmatch(path.name)["user"] == "ann"
    assert "€" in client.output.decode()
    assert asciinema_cat(path) == client.output

    header, events = read_cast(path)
    assert (header["version"], header["width"], header["height"]) == (2, 80, 24)
    assert header["command"] == "bash" and isinstance(header["timestamp"], int)
    text = path.read_text()
    assert "s3cret" not in text and "/secret/arguments" not in text
    resize = next(i for i, e in enumerate(events) if e[1] == "r")
    assert events[resize][2] == "100x30" and marker_before(events, resize) == "ann resized to 100x30"
    answer = next(i for i, e in enumerate(events) if e[1] == "o" and "done-42" in e[2])
    assert resize < answer  # the size is in place: sent before the command line was
    assert "ann typed" in [label for _, kind, label in events if kind == "m"]
    assert [label for _, kind, label in events if kind == "m"][0] == "ann joined as a writer"
    assert events[-1] == [events[-1][0], "m", "ann left"]


# A script, so that no line editor turns echo off for the lines around the password.
ASK_PASSWORD = ("bash", "-c", "read -p 'name: ' name; read -s -p 'Password: ' pw; echo; "
                "echo \"got $name ${#pw}\"; read -p 'more: ' more; echo \"bye $more\"")


def test_a_password_typed_at_read_s_is_not_recorded_even_with_the_input(tmp_path):
    with serving(*ASK_PASSWORD, record=str(tmp_path), record_input=True) as console:
        with console.client() as client:
            client.read_until("name: ")
            client.send_input("ann\r")
            # read -s turns echo off before it shows its prompt.
            client.read_until("Password: ")
            client.send_input("hunter2-swordfish\r")
            client.read_until("got ann 17")
            client.send_input("that-is-all\r")
            client.read_until("bye that-is-all")
            client.read_exit()
    (path,) = recordings(tmp_path)
    _, events = read_cast(path)
    assert [data for _, kind, data in events if kind == "i"] == ["ann\r", "that-is-all\r"]
    assert "hunter2" not in path.read_text()


def test_a_shared_session_says_who_joined_typed_resized_and_left(tmp_path):
    as_user = lambda name: {"X-Forwarded-User": name}  # noqa: E731
    with serving("cat", shared=True, record=str(tmp_path), record_input=True,
                 auth_header="X-Forwarded-User", trusted_proxies="127.0.0.1",
                 viewers=["carol"]) as console:
        ann = console.client(headers=as_user("ann"))
        bob = console.client(headers=as_user("bob"))
        carol = console.client(headers=as_user("carol"))
        for client, line in ((ann, "from ann"), (carol, "from carol"), (bob, "from bob"),
                             (ann, "ann again")):
            if client is bob:
                bob.resize(90, 20)
            client.send_input(line + "\r")  # a viewer's input goes nowhere
            if client is not carol:
                ann.read_until(f"{line}\r\n{line}\r\n")
        carol.ws.close()
        ann.pages = None
        while ann.pages is None or len(ann.pages) != 2:  # the console has seen carol leave
            ann.read_message()
        ann.send_input("settled\r")
        ann.read_until("settled\r\nsettled\r\n")
        for client in (ann, bob):
            client.ws.close()
    (path,) = recordings(tmp_path)
    assert FILE_NAME.fullmatch(path.name)["user"] == "ann"
    _, events = read_cast(path)
    inputs = [(marker_before(events, i), data) for i, (_, kind, data) in enumerate(events)
              if kind == "i"]
    assert inputs == [("ann typed", "from ann\r"), ("bob typed", "from bob\r"),
                      ("ann typed", "ann again\r"), ("carol left", "settled\r")]
    markers = [label for _, kind, label in events if kind == "m"]
    assert markers[:3] == ["ann joined as a writer", "bob joined as a writer",
                           "carol joined as a viewer"]
    assert markers[3:-2] == ["ann typed", "bob resized to 90x20", "bob typed", "ann typed",
                             "carol left"]
    assert sorted(markers[-2:]) == ["ann left", "bob left"]
    resize = next(i for i, e in enumerate(events) if e[1:] == ["r", "90x20"])
    assert marker_before(events, resize) == "bob resized to 90x20"


def flood_and_answer(client) -> None:
    """Has the shell write 3 MB at once, then shows it still answers."""
    client.send_input("head -c 3000000 /dev/zero | tr '\\0' x; echo; echo end-$((6*7))\r")
    client.read_until("end-42", timeout=60)
    client.send_input("echo still-here-$((2*3))\r")
    client.read_until("still-here-6")


def test_the_size_limit_cuts_the_recording_mid_flood_and_the_session_goes_on(tmp_path):
    limit = 64 * 1024
    with serving(*SHELL, record=str(tmp_path), record_max_size=limit) as console:
        with console.client() as client:
            flood_and_answer(client)
        console.wait_for_log("reached its size limit of 65536 bytes")
    (path,) = recordings(tmp_path)
    assert path.stat().st_size <= limit
    _, events = read_cast(path)
    assert events[-1][1:] == ["m", CUT_MARKER]
    assert not any(kind == "i" for _, kind, _ in events)  # no input without record_input
    assert asciinema_cat(path) == client.output[:len(asciinema_cat(path))]
    assert console.stderr.count("size limit") == 1


def test_a_directory_that_cannot_be_made_is_refused_at_the_start(tmp_path):
    (tmp_path / "file").write_text("")
    console = serving(*SHELL, record=str(tmp_path / "file" / "casts"))
    console.start(expect_serving=False)
    assert console.wait() == 0
    assert console.result is False
    assert f'record: cannot keep recordings in "{tmp_path}/file/casts": Not a directory' \
        in console.stderr


@contextmanager
def small_disk(path: Path, size: str):
    """A tmpfs of this size at path; skips where mounting is not allowed."""
    path.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0700", "tmpfs",
                              str(path)], capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", str(path)], check=True)


def test_a_full_disk_costs_the_recording_once_and_never_the_session(tmp_path):
    with small_disk(tmp_path / "disk", "128k") as disk:
        with serving(*SHELL, record=str(disk)) as console:
            with console.client() as client:
                flood_and_answer(client)
                console.wait_for_log("No space left on device; the session goes on unrecorded")
        assert console.stderr.count("the session goes on unrecorded") == 1
        (path,) = recordings(disk)
        assert path.read_text().startswith('{"version": 2')


def test_a_directory_made_read_only_mid_session_costs_only_new_recordings(tmp_path):
    record = tmp_path / "casts"
    with small_disk(record, "1m"):
        with serving(*SHELL, record=str(record)) as console:
            first = console.client()
            first.send_input("echo before-$((1+1))\r")
            first.read_until("before-2")
            # A read-only mount over the directory: files open in it stay writable.
            subprocess.run(["mount", "--bind", str(record), str(record)], check=True)
            try:
                subprocess.run(["mount", "-o", "remount,bind,ro", str(record)], check=True)
                second = console.client()
                console.wait_for_log(re.compile(r"not recorded: cannot make .*Read-only file system"))
                second.send_input("echo second-$((2+2))\r")
                second.read_until("second-4")
                first.send_input("echo after-$((3+3))\r")
                first.read_until("after-6")
                for client in (first, second):
                    client.ws.close()
            finally:
                subprocess.run(["umount", str(record)], check=True)
        (path,) = recordings(record)
        assert "after-6" in path.read_text()
        assert console.stderr.count("not recorded") == 1


CAST = ('{"version": 2, "width": 80, "height": 24, "timestamp": 1797610000}\n'
        '[0.5, "o", "</script><!-- hi"]\n')


def test_play_serves_the_replay_on_the_loopback_to_its_own_names_only(tmp_path):
    recording = tmp_path / "session.cast"
    recording.write_text(CAST)
    with subprocess.Popen([sys.executable, "-m", "pelicorn", "play", "--port", "0",
                           str(recording)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True) as player:
        try:
            url = player.stdout.readline().strip()
            assert re.fullmatch(r"http://127\.0\.0\.1:\d+/", url), url
            port = int(url.rsplit(":", 1)[1].rstrip("/"))
            answers = {}
            for host, path in ((f"127.0.0.1:{port}", "/"), (f"localhost:{port}", "/?paused"),
                               ("attacker.example", "/"), (f"127.0.0.1:{port}", "/other")):
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                connection.request("GET", path, headers={"Host": host})
                response = connection.getresponse()
                answers[host, path] = (response.status,
                                       response.getheader("Content-Security-Policy"),
                                       response.read())
                connection.close()
        finally:
            player.send_signal(signal.SIGINT)
            player.wait(10)
    status, policy, page = answers[f"127.0.0.1:{port}", "/"]
    assert status == 200 and "connect-src 'none'" in policy
    # The recording's text is in the page, and cannot end its script element.
    assert b'\\u003c/script>\\u003c!-- hi' in page and b"</script><!--" not in page
    assert answers[f"localhost:{port}", "/?paused"][0] == 200
    assert answers["attacker.example", "/"][0] == 403
    assert answers[f"127.0.0.1:{port}", "/other"][0] == 404
    assert player.returncode == 130


def test_play_writes_a_private_page_and_refuses_what_is_no_recording(tmp_path):
    recording = tmp_path / "session.cast"
    recording.write_text(CAST)
    out = tmp_path / "replay.html"
    play = lambda *args: subprocess.run([sys.executable, "-m", "pelicorn", "play", *args],  # noqa: E731
                                        capture_output=True, text=True, timeout=60)
    assert play(str(recording), "--html", str(out)).returncode == 0
    assert stat.S_IMODE(out.stat().st_mode) == 0o600
    assert "Content-Security-Policy" in out.read_text()
    (tmp_path / "notes.txt").write_text("just text\n")
    refused = play(str(tmp_path / "notes.txt"), "--html", str(tmp_path / "no.html"))
    assert refused.returncode == 2
    assert "notes.txt is not an asciicast v2 recording" in refused.stderr
    assert not (tmp_path / "no.html").exists()


def test_a_session_recorded_midway_begins_with_its_screen_and_goes_on_to_its_end(tmp_path):
    cast = tmp_path / "midway.cast"
    run_program(f"""
        cast = {str(cast)!r}
        with pelicorn.Console(SHELL, port=0) as console:
            session = console.open_session()
            session.resize(100, 30)
            session.expect(r"^\\$")
            session.send("echo before-$((6*7))\\n")
            session.expect(r"\\nbefore-42\\n\\$")
            session.record(cast)
            assert os.stat(cast).st_mode & 0o777 == 0o600
            session.send("echo after-$((6*7))\\n")
            session.expect(r"\\nafter-42\\n\\$")
            session.wait_idle(quiet=0.2)
            recorded = session.screen().text
            session.send("exit\\n")
            assert session.wait(timeout=10) == 0
        # The file played back on a terminal of its size draws the screen the
        # session had, from before the recording began.
        replay = ["sh", "-c", f"read go; asciinema cat {{cast}}; echo; echo REPLAYED; read done"]
        with pelicorn.Console(replay, port=0) as console:
            session = console.open_session()
            session.resize(100, 30)
            session.send("\\n")
            session.expect(r"REPLAYED")
            replayed = session.screen().text
            assert replayed.startswith(recorded), (replayed, recorded)
            assert "before-42" in recorded
        print("ok")
    """)
    header, events = read_cast(cast)
    assert (header["width"], header["height"]) == (100, 30) and header["command"] == "bash"
    first, *later = (data for _, kind, data in events if kind == "o")
    assert "before-42" in first and "after-42" not in first
    played = asciinema_cat(cast)
    assert played.index(b"before-42") < played.index(b"after-42") < played.index(b"exit")


def test_record_refuses_an_existing_file_a_link_a_missing_directory_and_bad_arguments(tmp_path):
    (tmp_path / "taken.cast").write_text("kept")
    (tmp_path / "link.cast").symlink_to(tmp_path / "target.cast")
    run_program(f"""
        home = {str(tmp_path)!r}

        def refused(call, error):
            try:
                call()
            except error as refusal:
                return refusal
            raise AssertionError(f"not refused with {{error.__name__}}")

        with pelicorn.Console(SHELL, port=0) as console:
            session = console.open_session()
            for name, error in (("taken.cast", FileExistsError), ("link.cast", FileExistsError),
                                ("missing/x.cast", FileNotFoundError)):
                path = os.path.join(home, name)
                assert refused(lambda: session.record(path), error).filename == path
            for bad, error in ((b"x", TypeError), ("", ValueError), ("a\\0b", ValueError)):
                refused(lambda: session.record(bad), error)
        print("ok")
    """)
    assert (tmp_path / "taken.cast").read_text() == "kept"
    assert not (tmp_path / "target.cast").exists()


def test_a_session_the_console_records_is_recorded_midway_too_within_the_same_limits(tmp_path):
    limit = 64 * 1024
    midway = tmp_path / "midway.cast"
    run_program(f"""
        with pelicorn.Console(SHELL, port=0, record={str(tmp_path / "casts")!r},
                              record_max_size={limit}) as console:
            session = console.open_session()
            session.expect(r"^\\$")
            session.record({str(midway)!r})
            session.send("echo typed-$((6*7))\\n")
            session.expect(r"\\ntyped-42\\n\\$")
            session.send("yes | head -c 300000; echo flooded\\n")
            session.expect(r"^flooded", timeout=30)
        print("ok")
    """)
    (whole,) = recordings(tmp_path / "casts")
    assert stat.S_IMODE((tmp_path / "casts").stat().st_mode) == 0o700
    for path in (whole, midway):
        _, events = read_cast(path)
        assert path.stat().st_size <= limit and events[-1][1:] == ["m", CUT_MARKER]
        assert ["m", "anonymous typed"] in [event[1:] for event in events]


def test_a_console_in_the_background_refuses_a_recording_directory_it_cannot_make(tmp_path):
    (tmp_path / "file").write_text("")
    run_program(f"""
        try:
            pelicorn.Console(SHELL, port=0, record={str(tmp_path / "file" / "casts")!r}).start()
        except ValueError as refused:
            assert "record" in str(refused), refused
        else:
            raise AssertionError("the console started")
        print("ok")
    """)


def test_an_asyncio_session_records_with_a_plain_call(tmp_path):
    cast = tmp_path / "async.cast"
    run_program(f"""
        import asyncio

        async def main():
            async with pelicorn.AsyncConsole(SHELL, port=0) as console:
                session = await console.open_session()
                assert session.record({str(cast)!r}) is None
                session.send("echo async-$((2*3))\\n")
                await session.expect(r"\\nasync-6")
                session.hangup()

        asyncio.run(main())
        print("ok")
    """)
    assert b"async-6" in asciinema_cat(cast)
