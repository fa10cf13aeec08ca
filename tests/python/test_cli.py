"""The pelicorn command line: its options reach start_tty, and its errors and
exit statuses are what a shell user expects. Most runs are child processes
whose `import pelicorn` finds the recording stand-in of the console library;
the last tests run the command line on the real console."""

import importlib.metadata
import inspect
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path
from unittest.mock import ANY

import pytest
from websockets.exceptions import ConnectionClosed

from consoles import Console

CREDENTIAL_VARIABLE = "PELICORN_CREDENTIAL"
VIEWER_CREDENTIAL_VARIABLE = "PELICORN_VIEWER_CREDENTIAL"


def run_cli(stand_in_root: Path, *args: str | bytes, launcher=(sys.executable, "-m", "pelicorn"),
            **environment: str) -> subprocess.CompletedProcess:
    env = dict(os.environ, PYTHONPATH=str(stand_in_root))
    env.pop(CREDENTIAL_VARIABLE, None)
    env.pop(VIEWER_CREDENTIAL_VARIABLE, None)
    env.update(environment)
    return subprocess.run([*launcher, *args], env=env, capture_output=True, text=True,
                          timeout=60)


def serve_call(*argv: bytes, **changes):
    """What pelicorn_serve receives when only the command is given, with changes;
    how messages name the settings is left to the tests of messages."""
    call = dict(read_only=0, once=0, port=1998, interface=None, credential=None, cwd=None,
                argc=len(argv), argv=[*argv, None], max_sessions=0, idle_timeout_ms=0,
                session_time_ms=0, grace_ms=0, font_size=0, scrollback=0, on_ready=0,
                on_ready_context=0, setting_names=ANY,
                title=None, font_family=None, theme=None, frame_ancestors=None,
                tls_certificate=None, tls_key=None, tls_client_ca=None, allow_hosts=None,
                ping_interval_ms=0, auth_header=None, trusted_proxies=None, node=None,
                viewer_credential=None, viewers=None, shared=0, max_viewers=0, record=None,
                record_input=0, record_max_size=0, clipboard_writes=0, screen_reader=0,
                no_file_transfer=0)
    call.update(changes)
    return call


@pytest.mark.parametrize("args, environment, expected", [
    (["sh"], {}, serve_call(b"sh")),
    (["-p", "0", "-i", "::1", "-c", "ann:s3cret", "-w", "/tmp", "--once", "-R",
      "sh", "-c", "echo hi"], {},
     serve_call(b"sh", b"-c", b"echo hi", port=0, interface=b"::1",
                    credential=b"ann:s3cret", cwd=b"/tmp", once=1, read_only=1)),
    (["--port=65535", "--interface", "lo", "--credential", "a:b", "--cwd", "/",
      "--readonly", "top"], {},
     serve_call(b"top", port=65535, interface=b"lo", credential=b"a:b", cwd=b"/",
                    read_only=1)),
    # Everything from COMMAND on is the command's, options and `--` included.
    (["vim", "-p", "--once", "--", "x"], {},
     serve_call(b"vim", b"-p", b"--once", b"--", b"x")),
    (["--shared", "--max-viewers", "5", "sh"], {}, serve_call(b"sh", shared=1, max_viewers=5)),
    (["-p", "7", "--", "-dash", "--", "-R"], {},
     serve_call(b"-dash", b"--", b"-R", port=7)),
    (["--", "--"], {}, serve_call(b"--")),
    # Arguments arrive as the bytes the shell passed, UTF-8 or not.
    (["sh", "caf\u00e9", ""], {}, serve_call(b"sh", "caf\u00e9".encode(), b"")),
    ([b"-w", b"/tmp/\xff", b"-i", b"\xfe", b"cat", b"\xe9t\xe9"],
     {CREDENTIAL_VARIABLE: "ann:\udcff"},
     serve_call(b"cat", b"\xe9t\xe9", cwd=b"/tmp/\xff", interface=b"\xfe",
                    credential=b"ann:\xff")),
    # The environment supplies the credential; the option wins over it.
    (["sh"], {CREDENTIAL_VARIABLE: "env:pw"}, serve_call(b"sh", credential=b"env:pw")),
    (["-c", "opt:pw", "sh"], {CREDENTIAL_VARIABLE: "env:pw"},
     serve_call(b"sh", credential=b"opt:pw")),
    (["sh"], {CREDENTIAL_VARIABLE: ""}, serve_call(b"sh")),
    # Reach: TLS files as given, a host list from repeated flags.
    (["--tls-certificate", "c.pem", "--tls-key", "k.pem", "--tls-client-ca", "ca.pem",
      "--allow-host", "console.example.org", "--allow-host", "*.lan", "--ping-interval", "45s",
      "--auth-header", "X-Forwarded-User", "--trusted-proxy", "10.0.0.0/8",
      "--trusted-proxy", "::1", "--node", "console-a", "sh"], {},
     serve_call(b"sh", tls_certificate=b"c.pem", tls_key=b"k.pem", tls_client_ca=b"ca.pem",
                allow_hosts=b"console.example.org *.lan", ping_interval_ms=45_000,
                auth_header=b"X-Forwarded-User", trusted_proxies=b"10.0.0.0/8 ::1",
                node=b"console-a")),
    # Roles: users who only watch, one per line, as names may hold spaces.
    (["--auth-header", "Remote-User", "--trusted-proxy", "::1", "--viewer", "ann",
      "--viewer", "Bob Smith", "sh"], {},
     serve_call(b"sh", auth_header=b"Remote-User", trusted_proxies=b"::1",
                viewers=b"ann\nBob Smith")),
])
def test_options_reach_the_console_library(stand_in_root, recorder, args, environment, expected):
    result = run_cli(stand_in_root, *args, **environment)
    assert (result.returncode, result.stderr) == (0, "")
    assert recorder.read() == expected


def test_console_script_runs_the_command_line(stand_in_root, recorder):
    script = Path(sys.executable).parent / "pelicorn"
    if not script.exists():
        pytest.skip(f"no console script beside {sys.executable}")
    result = run_cli(stand_in_root, "-p", "5", "sh", launcher=(str(script),))
    assert result.returncode == 0, result.stderr
    assert recorder.read() == serve_call(b"sh", port=5)


@pytest.mark.parametrize("status, exit_status", [(0, 0), (2, 1), (3, 1), (4, 1), (-1, 1)])
def test_exit_status_follows_the_console_library(stand_in_root, recorder, status, exit_status):
    recorder.returns(status)
    result = run_cli(stand_in_root, "sh")
    assert result.returncode == exit_status
    assert "Traceback" not in result.stderr


@pytest.mark.parametrize("args, message", [
    ([], "the following arguments are required: COMMAND"),
    (["--"], "the following arguments are required: COMMAND"),
    (["-p", "80", "--once"], "the following arguments are required: COMMAND"),
    (["-p", "http", "sh"], "argument -p/--port: invalid port 'http'"),
    (["-p", "65536", "sh"], "argument -p/--port: invalid port 65536"),
    (["--port=-1", "sh"], "argument -p/--port: invalid port -1"),
    (["-p", "99999999999999999999", "sh"],
     "argument -p/--port: invalid port 99999999999999999999: give a number from 0 to 65535"),
    (["--ssl", "sh"], "unrecognized arguments: --ssl"),
    (["-c"], "argument -c/--credential: expected one argument"),
    ([""], "the command name is empty"),
    (["--", ""], "the command name is empty"),
])
def test_usage_errors_exit_2_without_serving(stand_in_root, recorder, args, message):
    result = run_cli(stand_in_root, *args)
    assert result.returncode == 2
    assert result.stderr.startswith("usage: pelicorn [options] [--] COMMAND [ARG...]\n")
    assert f"pelicorn: error: {message}" in result.stderr
    assert recorder.read() is None


@pytest.mark.parametrize("args, environment, message", [
    (["-c", "", "sh"], {}, "argument -c/--credential: the credential is empty"),
    # An empty option hides neither a mistake nor the variable.
    (["-c", "", "sh"], {CREDENTIAL_VARIABLE: "ann:s3cret"},
     "argument -c/--credential: the credential is empty"),
    (["--credential=s3cret", "sh"], {}, "argument -c/--credential: the credential has no colon"),
    (["-c", "ann:", "sh"], {}, "argument -c/--credential: the password is empty"),
    (["sh"], {CREDENTIAL_VARIABLE: "s3cret"},
     f"environment variable {CREDENTIAL_VARIABLE}: the credential has no colon"),
    (["sh"], {CREDENTIAL_VARIABLE: "ann:"},
     f"environment variable {CREDENTIAL_VARIABLE}: the password is empty"),
])
def test_malformed_credentials_are_usage_errors(stand_in_root, recorder, args, environment,
                                                message):
    result = run_cli(stand_in_root, *args, **environment)
    assert result.returncode == 2
    assert f"pelicorn: error: {message}" in result.stderr
    assert "s3cret" not in result.stderr
    assert recorder.read() is None


# The command line's main() on a JSON list of arguments, which can hold what no
# shell passes: a NUL.
MAIN_ON_JSON_ARGUMENTS = (sys.executable, "-c", "import json, sys\n"
                          "from pelicorn.__main__ import main\n"
                          "sys.exit(main(json.loads(sys.argv[1])))")


def test_credential_with_a_nul_is_a_usage_error(stand_in_root, recorder):
    args = json.dumps(["-c", "ann:\0s3cret", "sh"])
    result = run_cli(stand_in_root, args, launcher=MAIN_ON_JSON_ARGUMENTS)
    assert result.returncode == 2
    assert "argument -c/--credential: the credential contains a NUL character" in result.stderr
    assert "s3cret" not in result.stderr
    assert recorder.read() is None


def test_help_explains_the_credential_variable_without_showing_its_value(stand_in_root,
                                                                         recorder):
    result = run_cli(stand_in_root, "--help", **{CREDENTIAL_VARIABLE: "ann:s3cret"})
    assert result.returncode == 0
    help_text = " ".join(result.stdout.split())
    assert help_text.startswith("usage: pelicorn [options] [--] COMMAND [ARG...]")
    for option in ("--port", "--interface", "--credential", "--cwd", "--once", "--readonly",
                   "--version"):
        assert option in help_text
    assert f"environment variable {CREDENTIAL_VARIABLE}, which keeps it out of `ps`" \
        in help_text
    assert "s3cret" not in result.stdout + result.stderr
    assert recorder.read() is None


def test_version_is_the_installed_distribution_version(stand_in_root, recorder):
    result = run_cli(stand_in_root, "--version")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == f"pelicorn {importlib.metadata.version('pelicorn')}\n"
    assert recorder.read() is None


def test_installed_type_information_matches_the_module(package_dir, web_console):
    assert (package_dir / "py.typed").is_file()
    stub = {}
    exec((package_dir / "_web_console.pyi").read_text(), stub)
    typed = stub["start_web_console"]
    documented = f"start_web_console{inspect.signature(typed)}\n\n{typed.__doc__}\n"
    assert documented == web_console.start_web_console.__doc__
    assert stub["__doc__"] == web_console.__doc__


# Runs `python -m pelicorn` with the arguments that Console passes as cmd_args.
RUN_COMMAND_LINE = """\
import json, runpy, sys
sys.argv[1:] = json.loads(sys.argv[1])["cmd_args"]
runpy.run_module("pelicorn", run_name="__main__", alter_sys=True)
"""


def command_line(*args: str, **options) -> Console:
    return Console(args, script=RUN_COMMAND_LINE, **options)


def test_ctrl_c_ends_quietly_with_130():
    with command_line("-p", "0", "--", "bash", "--norc", "--noprofile") as console:
        with console.client() as client:
            client.send_input("echo $((6*7))\r")
            client.read_until(b"42\r\n")
            assert console.stop(signal.SIGINT) == 130
    assert "pelicorn: stopping on SIGINT" in console.stderr
    assert "Traceback" not in console.stderr and "KeyboardInterrupt" not in console.stderr


def test_once_session_on_the_real_console_exits_0():
    with command_line("--once", "-R", "-p", "0", "-i", "localhost", "--",
                      "sh", "-c", "echo ready") as console:
        assert console.host == "127.0.0.1"
        with console.client() as client:
            assert not client.writable
            client.read_until(b"ready")
            assert client.read_exit() == 0
        assert console.wait() == 0


@pytest.mark.parametrize("option, message", [
    (["-w", "/nonexistent/pelicorn"], "is not an existing directory"),
    # A documentation address: no machine has it, and binding sends nothing.
    (["-i", "192.0.2.1"], "cannot listen on 192.0.2.1:0: 192.0.2.1 is not an address of this machine"),
    (["-i", "2001:db8::1"],
     "cannot listen on [2001:db8::1]:0: 2001:db8::1 is not an address of this machine"),
])
def test_refused_setting_exits_1_with_the_reason(option, message):
    console = command_line("-p", "0", *option, "sh")
    console.start(expect_serving=False)
    assert console.wait() == 1
    assert message in console.stderr
    assert "Traceback" not in console.stderr


@pytest.mark.parametrize("options", [[], ["-c", "ann:s3cret"]])
def test_sessions_do_not_inherit_the_credential_variables(options):
    env = dict(os.environ, **{CREDENTIAL_VARIABLE: "ann:s3cret",
                              VIEWER_CREDENTIAL_VARIABLE: "bob:watching"})
    with command_line("-p", "0", *options, "--", "bash", "--norc", "--noprofile",
                      env=env) as console:
        with console.client(credential="ann:s3cret") as client:
            client.send_input(f'env; echo "[${{{CREDENTIAL_VARIABLE}-unset}}'
                              f'${{{VIEWER_CREDENTIAL_VARIABLE}-unset}}]"\r')
            output = client.read_until(b"[unsetunset]")
            client.send_input("exit\r")
            client.read_exit()
    assert b"s3cret" not in output and b"watching" not in output


@pytest.mark.parametrize("args, changes", [
    (["--max-sessions", "4"], dict(max_sessions=4)),
    (["--idle-timeout", "15m"], dict(idle_timeout_ms=900_000)),
    (["--session-time", "1h30m"], dict(session_time_ms=5_400_000)),
    (["--grace", "90"], dict(grace_ms=90_000)),
    (["--grace", "0"], dict(grace_ms=-1)),  # zero on purpose: no resuming
    (["--title", "Build box"], dict(title=b"Build box")),
    (["--font-size", "18", "--font-family", "Fira Code, monospace"],
     dict(font_size=18, font_family=b"Fira Code, monospace")),
    (["--theme", "light", "--scrollback", "0"], dict(theme=b"light", scrollback=-1)),
    (["--frame-ancestors", "https://dash.example.org 'self'"],
     dict(frame_ancestors=b"https://dash.example.org 'self'")),
])
def test_each_setting_has_its_flag(stand_in_root, recorder, args, changes):
    result = run_cli(stand_in_root, *args, "sh")
    assert (result.returncode, result.stderr) == (0, "")
    assert recorder.read() == serve_call(b"sh", **changes)


CONFIG = """\
command = ["top", "-d", "5"]
port = 8022
max-sessions = 4
idle_timeout = "15m"
grace = 0
title = "Build box"
theme = "colours.json"
scrollback = 500
frame_ancestors = ["https://dash.example.org", "'self'"]
writable = false
record = "casts"
record-max-size = "1M"
"""


def test_the_config_file_gives_settings_and_the_command_line_wins(stand_in_root, recorder,
                                                                  tmp_path):
    (tmp_path / "colours.json").write_text('{"background": "#fdf6e3"}')
    config = tmp_path / "console.toml"
    config.write_text(CONFIG)
    from_file = serve_call(b"top", b"-d", b"5", port=8022, read_only=1, max_sessions=4,
                           idle_timeout_ms=900_000, grace_ms=-1, title=b"Build box",
                           theme=b'{"background": "#fdf6e3"}', scrollback=500,
                           frame_ancestors=b"https://dash.example.org 'self'",
                           record=os.fsencode(tmp_path / "casts"), record_max_size=2**20)
    result = run_cli(stand_in_root, "--config", str(config))
    assert (result.returncode, result.stderr) == (0, "")
    assert recorder.read() == from_file

    result = run_cli(stand_in_root, "--config", str(config), "-p", "9000", "--grace", "2m",
                     "--theme", "dark", "sh")
    assert (result.returncode, result.stderr) == (0, "")
    assert recorder.read() == dict(from_file, argc=1, argv=[b"sh", None], port=9000,
                                   grace_ms=120_000, theme=b"dark")


@pytest.mark.parametrize("text, message", [
    ('credential = "ann:s3cret"\n', "credential cannot be set in a file: put the credential in a "
                                    "file of its own and name it with credential_file"),
    ('viewer-credential = "ann:s3cret"\n', "viewer-credential cannot be set in a file: put the "
                                           "viewer credential in a file of its own and name it "
                                           "with viewer_credential_file, or set "
                                           + VIEWER_CREDENTIAL_VARIABLE),
    ("max_sesions = 4\n", "unknown setting 'max_sesions': did you mean max_sessions?"),
    ("colour = 4\n", "unknown setting 'colour'\n"),
    ("port = [\n", "is not TOML"),
    ('command = "bash"\n', "command must be a list of strings"),
    ('port = "80"\n', "port in {config} must be an int, not str '80': write the number "
                      "without quotes, 80"),
    ("allow-host = 8\n", "allow-host in {config} must be a list of str (or one str), not int"),
])
def test_a_bad_config_file_is_a_usage_error(stand_in_root, recorder, tmp_path, text, message):
    config = tmp_path / "console.toml"
    config.write_text(text)
    result = run_cli(stand_in_root, "--config", str(config), "sh")
    assert result.returncode == 2
    assert message.format(config=config) in result.stderr
    assert "s3cret" not in result.stderr
    assert recorder.read() is None


# Files an option names that would block the start, fill the memory or end
# in a traceback: each refused at once as a usage error that names the file.
@pytest.mark.parametrize("option, make, message", [
    ("--theme", lambda path: os.mkfifo(path), "is not a regular file"),
    ("--theme", lambda path: os.symlink("/dev/zero", path), "is not a regular file"),
    ("--theme", lambda path: path.write_text("{" + " " * 8192 + "}"), "is larger than 8192 bytes"),
    ("--config", lambda path: os.mkfifo(path), "is not a regular file"),
    ("--config", lambda path: os.symlink("/dev/zero", path), "is not a regular file"),
    ("--config", lambda path: path.write_text("x = " + "[" * 5000 + "]" * 5000 + "\n"),
     "nests its arrays or tables too deeply"),
    ("--config", lambda path: path.write_text("x = {" * 5000 + "}" * 5000 + "\n"),
     "nests its arrays or tables too deeply"),
    ("--config", lambda path: path.write_bytes(b'title = "caf\xe9"\n'), "is not UTF-8 text"),
    ("--config", lambda path: path.write_text("# " + "x" * (1 << 20) + "\n"),
     "is larger than 1048576 bytes"),
    ("--credential-file", lambda path: os.mkfifo(path), "is not a regular file"),
    ("--viewer-credential-file", lambda path: os.mkfifo(path), "is not a regular file"),
    ("--credential-file", lambda path: path.write_text("ann:" + "x" * 65536),
     "is larger than 65536 bytes"),
], ids=["theme-fifo", "theme-device", "theme-too-large", "config-fifo", "config-device",
        "config-nested-arrays", "config-nested-tables", "config-not-utf8", "config-too-large",
        "credential-fifo", "viewer-credential-fifo", "credential-too-large"])
def test_an_unfit_file_is_a_usage_error_naming_it(stand_in_root, recorder, tmp_path, option,
                                                 make, message):
    path = tmp_path / "named"
    make(path)
    result = run_cli(stand_in_root, option, str(path), "sh")
    assert result.returncode == 2, result.stderr
    assert str(path) in result.stderr and message in result.stderr, result.stderr
    assert "Traceback" not in result.stderr
    assert recorder.read() is None


# Each login comes from the first of its option, its file option, its
# variable and the configuration's file setting.
@pytest.mark.parametrize("setting, option, variable", [
    ("credential", "--credential", CREDENTIAL_VARIABLE),
    ("viewer_credential", "--viewer-credential", VIEWER_CREDENTIAL_VARIABLE),
])
def test_a_login_comes_from_its_option_file_or_variable(stand_in_root, recorder, tmp_path,
                                                        setting, option, variable):
    secret = tmp_path / "credential"
    secret.write_text("ann:s3cret\n")
    secret.chmod(0o600)
    config = tmp_path / "console.toml"
    config.write_text(f'{setting}_file = "credential"\n')
    file_option = f"{option}-file"
    for args, environment, expected in [
        ([file_option, str(secret)], {}, b"ann:s3cret"),
        ([file_option, str(secret)], {variable: "env:pw"}, b"ann:s3cret"),
        ([option, "opt:pw", file_option, str(secret)], {}, b"opt:pw"),
        ([], {variable: "env:pw"}, b"env:pw"),
        (["--config", str(config)], {}, b"ann:s3cret"),
        (["--config", str(config)], {variable: "env:pw"}, b"env:pw"),
    ]:
        result = run_cli(stand_in_root, *args, "sh", **environment)
        assert (result.returncode, result.stderr) == (0, ""), args
        recorded = recorder.read()
        assert recorded[setting] == expected, args
        # The other login is not taken from this one's sources.
        assert recorded[({"credential", "viewer_credential"} - {setting}).pop()] is None, args

    secret.chmod(0o644)
    result = run_cli(stand_in_root, file_option, str(secret), "sh")
    assert result.returncode == 0
    assert "can be read by other users (chmod 600 it)" in result.stderr
    secret.write_text("ann\n")
    result = run_cli(stand_in_root, file_option, str(secret), "sh")
    assert result.returncode == 2
    assert "the credential has no colon" in result.stderr
    result = run_cli(stand_in_root, "sh", **{variable: "s3cret"})
    assert result.returncode == 2
    assert f"environment variable {variable}: the credential has no colon" in result.stderr
    assert "s3cret" not in result.stderr


def test_the_url_file_gets_the_url_once_listening(stand_in_root, recorder, tmp_path):
    url_file = tmp_path / "url"
    result = run_cli(stand_in_root, "--url-file", str(url_file), "-p", "0", "sh")
    assert (result.returncode, result.stderr) == (0, "")
    assert recorder.read()["on_ready"] == 1
    assert url_file.read_text() == "http://127.0.0.1:1998/\n"  # what the stand-in listens on


@pytest.mark.parametrize("args, message", [
    (["--grace", "2h"], "--grace must be from 0 (no resuming) to 1 hour, not 7200 s"),
    (["--max-sessions", "0"], "--max-sessions must be 1 to 512, not 0"),
    (["--theme", "solarized"], "--theme 'solarized' is neither light, dark nor a readable file"),
    (["--idle-timeout", "soon"], "--idle-timeout 'soon' is not a duration"),
    (["--frame-ancestors", "*"], "--frame-ancestors has \"*\""),
    (["--viewer-credential", "bob:s3cret"], "--viewer-credential needs --credential"),
    (["-c", "ann:s3cret", "--viewer-credential", "ann:s3cret"],
     "--viewer-credential is the same as --credential"),
    (["--viewer", "ann"], "--viewer needs --auth-header or --tls-client-ca"),
    (["-i", "999.1.1.1"], '--interface "999.1.1.1" is not an IPv4 address: give four numbers '
                          "from 0 to 255"),
])
def test_a_refused_setting_is_a_usage_error_naming_it(args, message):
    """The real console library's checks, before anything listens."""
    env = {name: value for name, value in os.environ.items()
           if name not in (CREDENTIAL_VARIABLE, VIEWER_CREDENTIAL_VARIABLE)}
    result = subprocess.run([sys.executable, "-m", "pelicorn", *args, "sh"],
                            capture_output=True, text=True, timeout=60, env=env)
    assert result.returncode == 2, result.stderr
    assert f"pelicorn: error: {message}" in result.stderr
    assert "serving on" not in result.stderr
    assert "s3cret" not in result.stderr


def test_a_config_files_refused_value_names_its_key_and_the_file(tmp_path):
    """The real console library's checks, naming the key as the file has it."""
    config = tmp_path / "console.toml"
    config.write_text("max-sessions = 0\n")
    result = subprocess.run([sys.executable, "-m", "pelicorn", "--config", str(config), "sh"],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 2, result.stderr
    assert f"error: max-sessions in {config} must be 1 to 512, not 0" in result.stderr


def test_the_url_file_of_a_real_console(tmp_path):
    url_file = tmp_path / "url"
    with command_line("-p", "0", "--url-file", str(url_file), "--", "sh") as console:
        deadline = time.monotonic() + 10
        while not url_file.exists():
            assert time.monotonic() < deadline
            time.sleep(0.05)
        assert url_file.read_text() == console.base_url + "\n"


def test_a_config_file_on_the_real_console_with_an_option_over_it(tmp_path):
    config = tmp_path / "console.toml"
    config.write_text('title = "from the file"\nmax_sessions = 1\n')
    with command_line("--config", str(config), "-p", "0", "--title", "from the option",
                      "--", "bash", "--norc", "--noprofile") as console:
        with console.client() as client:
            assert client.title == "from the option"
            with pytest.raises((ConnectionClosed, AssertionError)):
                console.client().read_close()  # max_sessions from the file


@pytest.mark.parametrize("options, warned", [
    (["-i", "0.0.0.0"], True),
    (["-i", "0.0.0.0", "-c", "ann:s3cret"], False),
    ([], False),
])
def test_listening_beyond_loopback_without_a_credential_is_served_with_a_warning(options,
                                                                                 warned):
    with command_line("-p", "0", *options, "sh") as console:
        serving = console.lines.index(next(line for line in console.lines
                                           if line.startswith("pelicorn: serving on")))
        console.stop()
    warnings = [line for line in console.lines if "warning:" in line]
    assert len(warnings) == (1 if warned else 0), console.stderr
    if warned:
        assert console.lines[serving + 1] == warnings[0]
        assert warnings[0].startswith("pelicorn: warning: no credential is set: anyone who can "
                                      "reach http://0.0.0.0:")
