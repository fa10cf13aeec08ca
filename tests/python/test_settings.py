"""pelicorn.serve and the settings beyond start_web_console's, on the real
console: on_ready, the refusals that name the setting, each limit as a client
meets it, and the page's options as the server hands them out."""

import gzip
import json
import re
import subprocess
import sys
import time
from contextlib import ExitStack

import pytest
from websockets.exceptions import ConnectionClosed

from consoles import Console

SHELL = ("bash", "--norc", "--noprofile")

# The child: calls pelicorn.serve with the JSON keyword arguments in argv[1].
SERVE = """\
import json, sys
from pelicorn import serve
print(json.dumps(serve(**json.loads(sys.argv[1]))), flush=True)
"""


def serving(*command: str, **settings) -> Console:
    return Console(command or SHELL, script=SERVE, **settings)


def run_python(code: str, *args: str, timeout: float = 60) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


# on_ready records its URL, shows that the console takes connections by then,
# and stops the console; serve then returns.
ON_READY = """\
import json, os, signal, socket, sys
from pelicorn import serve
calls = []
def ready(url):
    calls.append(url)
    if url.startswith("unix:"):
        probe = socket.socket(socket.AF_UNIX)
        probe.connect(url[len("unix:"):])
    else:
        host, port = url[len("http://"):].rstrip("/").rsplit(":", 1)
        probe = socket.create_connection((host.strip("[]"), int(port)), timeout=5)
    probe.close()
    os.kill(os.getpid(), signal.SIGTERM)
served = serve(["sh"], port=0, on_ready=ready, **json.loads(sys.argv[1]))
print(json.dumps([calls, served]))
"""


@pytest.mark.parametrize("where", ["tcp", "unix"])
def test_on_ready_gets_the_url_once_when_the_console_listens(tmp_path, where):
    settings = {"interface": str(tmp_path / "console.sock")} if where == "unix" else {}
    result = run_python(ON_READY, json.dumps(settings))
    assert result.returncode == 0, result.stderr
    (url,), served = json.loads(result.stdout)
    assert served is True
    serving_line = re.search(r"pelicorn: serving on (\S+)", result.stderr)[1]
    assert url == serving_line
    if where == "unix":
        assert url == f"unix:{tmp_path / 'console.sock'}"
    else:
        assert re.fullmatch(r"http://127\.0\.0\.1:\d+/", url) and not url.endswith(":0/")


def test_what_on_ready_raises_ends_the_console_and_is_raised_by_serve():
    result = run_python("from pelicorn import serve\n"
                        "def ready(url): raise LookupError('no dashboard to tell')\n"
                        "serve(['sh'], port=0, on_ready=ready)\n")
    assert result.returncode == 1
    assert "LookupError: no dashboard to tell" in result.stderr
    assert "stopping: the caller's on_ready failed" in result.stderr


# Each case in one child: (keywords, exception name, text its message contains).
REFUSALS = [
    ({"max_sessions": 0}, "ValueError", "max_sessions must be 1 to 512, not 0"),
    ({"max_sessions": "2"}, "TypeError", "max_sessions must be an int, not str '2': write the "
                                         "number without quotes, 2"),
    ({"idle_timeout": "soon"}, "ValueError", "idle_timeout 'soon' is not a duration"),
    ({"idle_timeout": 0.5}, "ValueError", "idle_timeout must be from 1 s to 30 days"),
    ({"session_time": -1}, "ValueError", "session_time must not be negative"),
    ({"session_time": True}, "TypeError", "session_time must be a duration"),
    ({"grace": "2h"}, "ValueError", "grace must be from 0 (no resuming) to 1 hour, not 7200 s"),
    ({"title": "a\x07b"}, "ValueError", "title \"a\\x07b\" must be UTF-8 text without control"),
    ({"title": 3}, "TypeError", "title must be text (str or bytes), not int"),
    ({"font_size": 100}, "ValueError", "font_size must be 6 to 72, not 100"),
    ({"font_family": "x;y"}, "ValueError", "font_family \"x;y\" must be a list of font names"),
    ({"theme": "solarized"}, "ValueError", "theme 'solarized' is neither light, dark nor a "
                                           "readable file"),
    ({"theme": {"background": "url(x)"}}, "ValueError", "theme's \"background\" is"),
    ({"scrollback": 10**6}, "ValueError", "scrollback must be 0 to 100000, not 1000000"),
    ({"frame_ancestors": "*"}, "ValueError", "frame_ancestors has \"*\""),
    ({"frame_ancestors": ["https://a.example", "https:"]}, "ValueError",
     "frame_ancestors has \"https:\""),
    ({"port": 70000}, "ValueError", "port must be 0 to 65535"),
    ({"port": 2**40}, "ValueError", "port 1099511627776 is out of range"),
    ({"interface": "bad name"}, "ValueError", "interface \"bad name\" is neither"),
    ({"credential": "ann"}, "ValueError", "credential must have the form user:password"),
    ({"viewer_credential": "bob:watch"}, "ValueError", "viewer_credential needs credential"),
    ({"credential": "ann:pw", "viewer_credential": "ann:pw"}, "ValueError",
     "viewer_credential is the same as credential"),
    ({"credential": "ann:pw", "viewer_credential": "bob"}, "ValueError",
     "viewer_credential must have the form user:password"),
    ({"viewers": ["ann"]}, "ValueError", "viewers needs auth_header or tls_client_ca"),
    ({"viewers": ["ann", 3]}, "TypeError", "viewers must hold str, not int"),
    ({"viewers": "ann\nbob", "auth_header": "Remote-User", "trusted_proxies": "::1"},
     "ValueError", "viewers has a name with a line break"),
    ({"record_input": True}, "ValueError", "record_input needs record"),
    ({"record": "/tmp", "record_max_size": "1k"}, "ValueError",
     "record_max_size must be at least 4096 bytes (or 0 for no limit), not 1024"),
    ({"record": "/tmp", "record_max_size": "lots"}, "ValueError",
     "record_max_size 'lots' is not a size"),
    ({"on_ready": "http://x"}, "TypeError", "on_ready must be callable, not str"),
    ({"no_such_setting": 1}, "TypeError", "unexpected keyword argument 'no_such_setting'"),
    ({"max_sesions": 1}, "TypeError", "unexpected keyword argument 'max_sesions': did you mean "
                                      "max_sessions?"),
    ({"interface": "999.1.1.1"}, "ValueError", 'interface "999.1.1.1" is not an IPv4 address'),
    ({"cmd_args": "bash -l"}, "TypeError", "cmd_args must be a list of the command and its "
                                           "arguments, such as [\"bash\", \"-l\"], not one str: "
                                           "write ['bash -l']"),
]

TRY_EACH = """\
import json, sys
from pelicorn import serve
outcomes = []
for settings in json.loads(sys.argv[1]):
    try:
        serve(**{"cmd_args": ["sh"], "port": 0, **settings})
        outcomes.append(["served", ""])
    except Exception as error:
        outcomes.append([type(error).__name__, str(error)])
print(json.dumps(outcomes))
"""


def test_a_bad_setting_raises_naming_it_before_anything_starts():
    result = run_python(TRY_EACH, json.dumps([settings for settings, _, _ in REFUSALS]))
    assert result.returncode == 0, result.stderr
    assert "serving on" not in result.stderr
    for (settings, kind, message), (raised, text) in zip(REFUSALS, json.loads(result.stdout)):
        assert (raised, message in text) == (kind, True), (settings, raised, text)


def test_what_the_machine_refuses_is_false_as_for_start_web_console():
    console = serving("no-such-command-here")
    console.start(expect_serving=False)
    assert console.wait() == 0
    assert console.result is False
    assert "cannot run \"no-such-command-here\": not found in PATH" in console.stderr


def test_the_third_session_of_two_is_refused_and_a_freed_slot_is_taken_again():
    with serving(max_sessions=2) as console, ExitStack() as stack:
        first = stack.enter_context(console.client())
        stack.enter_context(console.client())
        with pytest.raises((ConnectionClosed, AssertionError)):
            third = console.client()
            third.read_close()
        console.wait_for_log("the console serves 2 sessions already")
        first.send_input("exit\r")
        first.read_exit()
        deadline = time.monotonic() + 20
        while True:  # the slot is free once the first session has ended
            try:
                with console.client() as again:
                    again.send_input("echo $((40+2))\r")
                    again.read_until(b"42")
                break
            except (ConnectionClosed, AssertionError):
                assert time.monotonic() < deadline, console.stderr
                time.sleep(0.2)


def test_max_sessions_above_what_descriptors_allow_is_capped_with_a_word():
    script = ("import json, resource, sys\n"
              "resource.setrlimit(resource.RLIMIT_NOFILE, (48, resource.getrlimit("
              "resource.RLIMIT_NOFILE)[1]))\n" + SERVE)
    with Console(["sh"], script=script, max_sessions=512) as console:
        assert re.search(r"max_sessions is 512, but the descriptor limit \(ulimit -n\) leaves "
                         r"room for (\d+): serving at most \1", console.stderr)


def test_an_idle_session_is_hung_up_and_told_why_and_activity_keeps_it():
    with serving(idle_timeout="2s") as console:
        with console.client() as busy:
            for _ in range(8):  # 4 s of typing, twice the timeout
                busy.send_input("\r")
                time.sleep(0.5)
            busy.send_input("echo still $((1+1))\r")
            busy.read_until(b"still 2")
            started = time.monotonic()
            code, reason = busy.read_close(timeout=20)
        assert (code, reason) == (4002, "the session was idle for 2 s: the console hung it up")
        assert 1.5 < time.monotonic() - started < 15
        console.wait_for_log(re.compile(r"bash \(pid \d+\): the session was idle for 2 s"))


def test_a_session_ends_at_its_time_limit_however_busy():
    with serving("sh", "-c", "while :; do echo tick; sleep 0.2; done", session_time=2) as console:
        with console.client() as client:
            client.read_until(b"tick")
            started = time.monotonic()
            code, reason = client.read_close(timeout=20)
        assert (code, reason) == (4002, "the session reached its time limit of 2 s: the console "
                                        "hung it up")
        assert time.monotonic() - started < 15
        # The command was hung up, not left running.
        console.wait_for_log(re.compile(r"sh \(pid \d+\) was ended by signal 1\b"))


def test_grace_zero_ends_a_session_whose_page_left():
    with serving(grace=0) as console:
        with console.client() as client:
            client.send_input("echo $$\r")
            token = client.token
        console.wait_for_log("resuming is off")
        with console.client(token=token) as again:
            assert not again.resumed


def test_a_session_is_held_for_the_grace_given():
    with serving(grace="90s") as console:
        with console.client() as client:
            client.send_input("echo hi\r")
            client.read_until(b"hi")
        console.wait_for_log("is held for 90 s for its page to return")


def test_page_options_and_frame_ancestors_reach_the_page(tmp_path):
    theme = tmp_path / "theme.json"
    theme.write_text(json.dumps({"background": "#fdf6e3", "foreground": "#657b83"}))
    with serving(title="</script><b>Kiosk", font_size=20, font_family="Fira Code, monospace",
                 theme=str(theme), scrollback=0, clipboard_writes=True, screen_reader=True,
                 file_transfer=False,
                 frame_ancestors="https://dash.example.org 'self'") as console:
        response, page = console.http()
        gzipped, compressed = console.http(headers={"Accept-Encoding": "gzip"})
    assert response.headers["Content-Security-Policy"] == \
        "frame-ancestors https://dash.example.org 'self'"
    options = re.search(rb'<script id="pelicorn-options" type="application/json">(.*?)</script>',
                        page)[1]
    assert json.loads(options) == {
        "title": "</script><b>Kiosk", "fontSize": 20, "fontFamily": "Fira Code, monospace",
        "theme": {"background": "#fdf6e3", "foreground": "#657b83"}, "scrollback": 0,
        "clipboardWrites": True, "screenReader": True, "fileTransfer": False}
    assert b"<b>Kiosk" not in page
    assert gzipped.headers["Content-Encoding"] == "gzip"
    assert gzip.decompress(compressed) == page
    assert gzipped.headers["ETag"] != response.headers["ETag"]


def test_the_page_is_served_as_built_without_options():
    with serving() as console:
        response, page = console.http()
    assert response.headers["Content-Security-Policy"] == "frame-ancestors 'none'"
    assert b'<script id="pelicorn-options" type="application/json">{}</script>' in page
