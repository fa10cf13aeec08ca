"""pelicorn.Console, the console a program holds, with real consoles and
real clients.

Each test's program runs in a child interpreter (the test process never
loads the console library, see conftest.py), which checks what it sees with
asserts and prints what the test checks from outside: what is left running,
what the log says.
"""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

TESTS = Path(__file__).parent

PRELUDE = f"""\
import json, os, re, sys, threading, time
sys.path.insert(0, {str(TESTS)!r})
import pelicorn
from consoles import reaching, wait_until, HELLO_WRITABLE
SHELL = ["bash", "--norc", "--noprofile"]

def descriptors():
    return sorted(os.listdir("/proc/self/fd"))
"""


def run_program(code: str, timeout: float = 60, **env: str) -> subprocess.CompletedProcess:
    """Runs code (after PRELUDE) in a child interpreter; fails the test with
    its output unless it exits 0."""
    # A child that hangs shows where, before the test's own timeout.
    watchdog = f"import faulthandler; faulthandler.dump_traceback_later({timeout - 5}, exit=True)\n"
    result = subprocess.run([sys.executable, "-c", watchdog + PRELUDE + textwrap.dedent(code)],
                            capture_output=True, text=True,
                            env={**os.environ, "PS1": "$ ", **env})
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stdout}\n{result.stderr}"
    return result


def last_json(result: subprocess.CompletedProcess):
    return json.loads(result.stdout.strip().splitlines()[-1])


def gone(pid: int) -> bool:
    return not Path(f"/proc/{pid}").exists()


def test_a_program_drives_a_shell_and_reads_its_screen_output_and_end():
    run_program("""
        with pelicorn.Console(SHELL, port=0) as console:
            assert console.url == f"http://127.0.0.1:{console.port}/"
            events = console.events()
            session = console.open_session()
            assert [s.id for s in console.sessions()] == [session.id]
            assert session.size == (80, 24) and session.pages == []
            output = session.output()
            session.resize(100, 30)
            session.expect(r"^\\$")  # the prompt: what is typed from here is echoed after it
            session.send("printf '\\\\033]0;the title\\\\007'; echo one $((40+2))\\n")
            found = session.expect(r"one (\\d+)")
            assert found.group(1) == "42"
            screen = session.screen()
            assert (screen.columns, screen.rows) == (100, 30) and session.size == (100, 30)
            assert len(screen.lines) == 30 and screen.lines[2] == "$"
            assert screen.text.splitlines()[1] == "one 42"
            assert screen.cursor == (2, 2, True) and screen.title == "the title"
            assert not screen.alternate
            # The cells carry attributes and colours.
            session.send("printf '\\\\033[1;31mR\\\\033[0m\\\\033[38;2;1;2;3mG\\\\033[0m\\\\n'\\n")
            session.expect(r"\\nRG")
            row = next(r for r in session.screen().cells if r[0].text == "R")
            assert row[0].bold and row[0].foreground == 1 and not row[1].bold
            assert row[1].foreground == (1, 2, 3) and row[2].text == ""
            # The output stream, from when output() was called.
            seen = b""
            while b"one 42" not in seen:
                seen += next(output)
            session.wait_idle(quiet=0.2)
            session.send("exit 3\\n")
            assert session.wait(timeout=10) == 3
            assert list(output)[-1:] != []  # the rest, then the iterator ends
            kinds = [(e.kind, e.session) for e in (next(events), next(events))]
            assert kinds == [("session_started", session.id), ("session_ended", session.id)]
        print("ok")
    """)


def test_expect_shows_the_screen_it_last_saw_when_time_runs_out_and_matches_output_too():
    run_program("""
        with pelicorn.Console(SHELL, port=0) as console:
            session = console.open_session()
            session.send("echo visible\\n")
            try:
                session.expect("never there", timeout=0.5)
                raise AssertionError("no timeout")
            except TimeoutError as error:
                assert "never there" in str(error) and "visible" in str(error), error
            # Against the output: each expect reads on from where the last matched.
            session.send("echo a1; echo a2\\n")
            assert session.expect(r"a\\d", output=True).group(0) == "a1"  # the echoed command line
            assert session.expect(r"a\\d", output=True).group(0) == "a2"
            assert session.expect(r"a\\d", output=True).group(0) == "a1"
        print("ok")
    """)


def test_a_paste_is_bracketed_when_the_program_asks_and_cannot_end_itself():
    run_program(r"""
        # Shows each line read, its escapes as ^[ (bash alone: no command
        # that a sanitized run would load its runtime into).
        SHOW = "stty -echo; while IFS= read -r l; do printf '%s\n' \"${l//$'\e'/^[}\"; done\n"
        with pelicorn.Console(SHELL, port=0) as console:
            session = console.open_session()
            session.send(SHOW)
            session.wait_idle(quiet=0.3)  # readline has turned bracketing off for the loop
            session.paste("plain\n")
            session.expect("^plain$")
            session.send("\x03")
            session.wait_idle(quiet=0.3)  # Ctrl-C flushes what was typed ahead
            session.send("printf '\\033[?2004h'; " + SHOW)
            session.wait_idle(quiet=0.3)
            session.paste("in\x1b[201~jected\x1b[20\x1b[200~1~ text")
            session.send("\n")  # the loop reads a line at a time
            found = session.expect(r"\^\[\[200~(.*?)\^\[\[201~")
            assert found.group(1) == "injected text", found.group(1)
        print("ok")
    """)


def test_shared_session_the_program_drives_is_the_one_pages_join():
    result = run_program("""
        with pelicorn.Console(SHELL, port=0, shared=True) as console:
            events = console.events()
            session = console.open_session()
            assert console.open_session().id == session.id  # the one shared session
            session.send("echo before-$((1+1))\\n")
            session.expect("before-2")
            with reaching(console.url).client() as late:
                wait_until(lambda: late.read_message(10) and any(
                    b"before-2" in screen for _, screen in late.screens), "the screen it joins at")
                [page] = session.pages
                assert page.role == "writer" and page.address == "127.0.0.1"
                late.send_input("echo from-the-page\\r")
                session.expect("^from-the-page$")
                late.read_until(b"from-the-page")
            wait_until(lambda: session.pages == [], "the page to leave")
            session.hangup()
            session.wait(10)
            got = [next(events) for _ in range(4)]
            assert [e.kind for e in got] == ["session_started", "joined", "left", "session_ended"]
            assert got[1].role == "writer" and got[1].session == session.id
        print(json.dumps(session.pid))
    """)
    assert gone(last_json(result))


def test_a_session_a_page_started_is_not_the_programs_to_drive_unless_shared():
    run_program("""
        with pelicorn.Console(SHELL, port=0) as console:
            with reaching(console.url).client() as page:
                page.send_input("echo hi\\r")
                page.read_until(b"hi")
                [session] = console.sessions()
                assert len(session.pages) == 1
                try:
                    session.send("x")
                    raise AssertionError("drove a page's session")
                except pelicorn.ConsoleError as error:
                    assert "shared=True" in str(error)
                session.hangup()
                assert page.read_close() == (4002, "the program holding the console hung the session up")
        print("ok")
    """)


def test_stop_from_another_thread_with_pages_attached_and_a_paste_in_flight_leaves_nothing():
    result = run_program("""
        before = descriptors()
        console = pelicorn.Console(SHELL, port=0, shared=True).start()
        session = console.open_session()
        session.send("while read -r line; do :; done\\n")  # reads the pastes
        pages = [reaching(console.url).client() for _ in range(2)]
        pasting = threading.Thread(target=lambda: [session.paste("y" * 65536)
                                                   for _ in range(20)])
        stopping = threading.Thread(target=console.stop)
        pasting.start()
        stopping.start()
        stopping.join(30)
        assert not stopping.is_alive()
        pasting.join(30)
        for page in pages:
            page.read_close()
            page.ws.close()
        console.stop()  # again: nothing more to do
        try:
            console.sessions()
            raise AssertionError("listed the sessions of a console that has ended")
        except pelicorn.ConsoleError:
            pass
        pid = session.pid
        del console, session
        wait_until(lambda: descriptors() == before, "every descriptor to be closed")
        print(json.dumps(pid))
    """)
    assert gone(last_json(result))


def test_two_consoles_in_one_process_and_one_left_running_at_interpreter_exit():
    result = run_program("""
        first = pelicorn.Console(SHELL, port=0).start()
        second = pelicorn.Console(SHELL, port=0).start()
        assert first.port != second.port
        one, two = first.open_session(), second.open_session()
        one.send("echo first\\n"); two.send("echo second\\n")
        one.expect("first"); two.expect("second")
        assert [s.id for s in second.sessions()] == [two.id]
        first.stop()
        two.send("echo still\\n")
        two.expect("still")
        # A thread of the program's still reads the output when the
        # interpreter exits, and another waits for the command's end.
        threading.Thread(target=lambda: [None for _ in two.output()], daemon=True).start()
        threading.Thread(target=two.wait, daemon=True).start()
        print(json.dumps([one.pid, two.pid]))
        # second still runs: the interpreter's exit stops it.
    """)
    assert all(gone(pid) for pid in last_json(result))
    assert "terminate" not in result.stderr


def test_a_program_session_counts_toward_the_session_limit():
    run_program("""
        with pelicorn.Console(SHELL, port=0, max_sessions=1) as console:
            events = console.events()
            console.open_session()
            try:
                console.open_session()
                raise AssertionError("a second session")
            except pelicorn.ConsoleError as error:
                assert "1 sessions already" in str(error), error
            try:
                reaching(console.url).client().read_message()
                raise AssertionError("a page got a session")
            except Exception as error:
                assert "1013" in str(error), error  # try again later
            event = next(e for e in events if e.kind == "refused")
            assert "1 sessions already" in event.reason and event.address == "127.0.0.1"
        print("ok")
    """)


def test_a_once_console_ends_by_itself_and_wait_says_so():
    run_program("""
        console = pelicorn.Console(SHELL, port=0, once=True).start()
        assert not console.wait(timeout=0.1)
        session = console.open_session()
        session.send("exit 0\\n")
        assert console.wait(timeout=20)
        console.stop()
        print("ok")
    """)


@pytest.mark.parametrize("authorize, code", [
    ("lambda request: 'viewer' if request.header('x-app') == 'yes' else None", None),
    ("lambda request: time.sleep(3) or 'writer'", 403),
    ("lambda request: 1 / 0", 403),
    ("lambda request: None", 403),
    ("lambda request: 'admin'", 403),
])
def test_authorize_decides_each_connection_within_its_bound(authorize, code):
    result = run_program(f"""
        authorize = {authorize}
        with pelicorn.Console(SHELL, port=0, authorize=authorize,
                              authorize_timeout=1) as console:
            reach = reaching(console.url)
            if {code!r} is None:
                with reach.client(headers={{"X-App": "yes"}}) as page:
                    assert not page.writable
                    [session] = console.sessions()
                    assert session.pages[0].role == "viewer"
            started = time.monotonic()
            try:
                reach.client()
                raise AssertionError("let in")
            except Exception as error:
                assert "403" in str(error), error
            assert time.monotonic() - started < 3
            # The console served on meanwhile.
            response, _ = reach.http()
            assert response.status in (200, 403)
        print("ok")
    """)
    assert "did not admit" in result.stderr


def test_bad_arguments_are_refused_naming_what_is_wrong():
    run_program("""
        def refused(kind, call, words):
            try:
                call()
            except kind as error:
                assert words in str(error), (words, str(error))
                return
            raise AssertionError(f"{call} was not refused")

        refused(TypeError, lambda: pelicorn.Console(SHELL, prot=0), "'prot' is not a setting")
        refused(TypeError, lambda: pelicorn.Console(SHELL, port="80"), "port must be an int")
        refused(ValueError, lambda: pelicorn.Console(SHELL, font_size=500), "font_size")
        refused(TypeError, lambda: pelicorn.Console("bash"), "cmd_args")
        refused(TypeError, lambda: pelicorn.Console(SHELL, authorize=3), "authorize must be callable")
        refused(ValueError, lambda: pelicorn.Console(["no-such-command-here"]).start(),
                "no-such-command-here")
        with pelicorn.Console(SHELL, port=0) as taken:
            refused(OSError, lambda: pelicorn.Console(SHELL, port=taken.port).start(), "")
            refused(pelicorn.ConsoleError, taken.start, "started already")
            session = taken.open_session()
            refused(TypeError, lambda: session.send(12), "data must be str or bytes")
            refused(ValueError, lambda: session.resize(0, 10), "columns must be 1 to 1000")
            refused(TypeError, lambda: session.resize(80, 2.5), "rows must be an int")
            refused(ValueError, lambda: session.expect("x", timeout=-1), "timeout must not be negative")
            refused(TypeError, lambda: session.expect(3), "pattern must be str")
        refused(pelicorn.ConsoleError, lambda: pelicorn.Console(SHELL).url, "not been started")
        refused(pelicorn.ConsoleError, lambda: session.send("x"), "")
        with pelicorn.Console(SHELL, port=0, writable=False) as watched:
            refused(pelicorn.ConsoleError, lambda: watched.open_session().send("x"), "read-only")
        print("ok")
    """)


def test_asyncio_console_drives_a_session_decides_admissions_and_streams_events():
    run_program("""
        import asyncio

        async def admit(request):
            await asyncio.sleep(0)
            return "viewer" if request.header("x-app") == "yes" else None

        async def main():
            async with pelicorn.AsyncConsole(SHELL, port=0, shared=True, authorize=admit) as console:
                events = console.events()
                session = await console.open_session()
                session.send("echo async-$((2*3))\\n")
                assert (await session.expect(r"async-(\\d)")).group(1) == "6"
                await session.wait_idle(quiet=0.1)
                output = session.output()
                reach = reaching(console.url)
                # The loop stays free while a page waits for its admission.
                page = await asyncio.to_thread(reach.client, headers={"X-App": "yes"})
                assert not page.writable
                page.ws.close()
                try:
                    await asyncio.to_thread(reach.client)
                    raise AssertionError("let in")
                except Exception as error:
                    assert "403" in str(error), error
                session.send("exit 5\\n")
                assert await session.wait(timeout=10) == 5
                assert b"exit 5" in b"".join([piece async for piece in output])
                kinds = []
                async for event in events:
                    kinds.append(event.kind)
                    if event.kind == "session_ended":
                        break
                assert kinds[:2] == ["session_started", "joined"], kinds
                assert "refused" in kinds and kinds[-1] == "session_ended", kinds
            assert await console.wait(0)

        asyncio.run(main())
        print("ok")
    """)
