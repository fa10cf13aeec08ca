"""pelicorn.serve and the table of its settings, which the command line and
the configuration file share.

The console library checks every setting's form and range (and names the
setting when it refuses one); this module only turns Python values into what
its C entry point takes: text into bytes, durations into milliseconds, a theme
file into its JSON text.
"""

from __future__ import annotations

import datetime
import json
import os
import re
from dataclasses import dataclass
from typing import Any, Callable, Mapping, Optional, Sequence, Union

from . import _serve

# A count or duration given as zero on purpose, where zero in the C struct
# means "the default" (PELICORN_ZERO in pelicorn/console.h).
EXPLICIT_ZERO = -1

_C_INT = range(-2**31, 2**31)
_DURATION_PART = re.compile(r"(\d+(?:\.\d+)?)(ms|s|m|min|h|d)")
_UNIT_MS = {"ms": 1, "s": 1000, "m": 60_000, "min": 60_000, "h": 3_600_000, "d": 86_400_000}


@dataclass(frozen=True)
class Setting:
    """One setting: its keyword (and configuration key), its command-line
    flags, what the flag's value looks like, and what it does."""

    name: str
    flags: tuple[str, ...]
    metavar: Optional[str]  # None: a switch
    help: str


# The settings of start_web_console first, then the new ones; cmd_args is the
# command itself, and on_ready exists in Python only.
SETTINGS: tuple[Setting, ...] = (
    Setting("writable", ("-R", "--readonly"), None,
            "show the terminal but ignore what browsers type"),
    Setting("once", ("--once",), None, "serve a single session, then exit"),
    Setting("port", ("-p", "--port"), "PORT",
            "TCP port to listen on; 0 picks a free one (default: 1998)"),
    Setting("interface", ("-i", "--interface"), "INTERFACE",
            "where to listen: an IP address, a network interface name such as eth0, or a "
            "path (containing a slash) for a UNIX socket (default: 127.0.0.1, so only this "
            "machine can connect)"),
    Setting("credential", ("-c", "--credential"), "USER:PASSWORD",
            "require this user and password (HTTP basic authentication); prefer "
            "PELICORN_CREDENTIAL or --credential-file, as command-line arguments are "
            "visible to other users in `ps`"),
    Setting("cwd", ("-w", "--cwd"), "DIRECTORY",
            "working directory for COMMAND (default: the current one)"),
    Setting("max_sessions", ("--max-sessions",), "N",
            "most sessions at once; more are refused (default and ceiling: what the "
            "descriptor limit allows, at most 512)"),
    Setting("idle_timeout", ("--idle-timeout",), "DURATION",
            "hang up a session without input or output for this long, such as 15m "
            "(default: never)"),
    Setting("session_time", ("--session-time",), "DURATION",
            "hang up a session this long after it started, such as 2h (default: never)"),
    Setting("grace", ("--grace",), "DURATION",
            "how long a session without a page is held for it to come back; 0 turns "
            "resuming off; at most 1h (default: 60s)"),
    Setting("title", ("--title",), "TEXT",
            "the page's title until the program sets its own (default: COMMAND on HOST)"),
    Setting("font_size", ("--font-size",), "N", "the terminal's font size in CSS pixels, 6 to 72 "
            "(default: 15)"),
    Setting("font_family", ("--font-family",), "NAME",
            "the terminal's font, a CSS font-family list (default: DejaVu Sans Mono and "
            "other monospace fonts)"),
    Setting("theme", ("--theme",), "light|dark|FILE",
            "the terminal's colours: light, dark, or a JSON file of xterm.js theme colours "
            "(default: dark)"),
    Setting("scrollback", ("--scrollback",), "N",
            "lines kept above the screen, 0 to 100000 (default: 10000)"),
    Setting("frame_ancestors", ("--frame-ancestors",), "ORIGINS",
            "origins allowed to show the page in a frame, such as "
            "'https://dash.example.org' (default: none)"),
    Setting("tls_certificate", ("--tls-certificate",), "FILE",
            "serve HTTPS (and WSS) only, with this PEM certificate chain; the key may be in "
            "the same file if no other user can read it"),
    Setting("tls_key", ("--tls-key",), "FILE",
            "the certificate's PEM private key, readable by its owner alone (chmod 600)"),
    Setting("tls_client_ca", ("--tls-client-ca",), "FILE",
            "require a client certificate signed by a CA of this PEM file; its common name "
            "names the user in the log"),
    Setting("allow_hosts", ("--allow-host",), "NAME",
            "a host name a loopback console also answers to, for a proxy that passes the "
            "browser's Host on (*.example.org for its subdomains; repeatable)"),
    Setting("ping_interval", ("--ping-interval",), "DURATION",
            "ping a quiet browser this often, so that proxies that cut idle WebSockets keep "
            "it (default: 30s; a browser unheard for two of them is dropped)"),
    Setting("auth_header", ("--auth-header",), "NAME",
            "take the user from this header (X-Forwarded-User, Remote-User), which only a "
            "--trusted-proxy may send: from any other address it is refused"),
    Setting("trusted_proxies", ("--trusted-proxy",), "ADDRESS",
            "a proxy (address, or network such as 10.0.0.0/8) whose --auth-header and "
            "X-Forwarded-For count (repeatable)"),
    Setting("node", ("--node",), "NAME",
            "this console's name in the page's pelicorn_node cookie, which a load balancer in "
            "front of several consoles routes by (default: HOST-PORT)"),
    Setting("viewer_credential", ("--viewer-credential",), "USER:PASSWORD",
            "a second login whose pages watch but cannot type (needs --credential, and "
            "differs from it); prefer PELICORN_VIEWER_CREDENTIAL or --viewer-credential-file"),
    Setting("viewers", ("--viewer",), "NAME",
            "a user named by --auth-header or a client certificate (--tls-client-ca) who "
            "watches but cannot type, whatever the case of its letters (repeatable)"),
    Setting("shared", ("--shared",), None,
            "every browser joins one session of COMMAND instead of starting its own: all "
            "see the same terminal, and those that may type share it"),
    Setting("max_viewers", ("--max-viewers",), "N",
            "most pages a shared session takes at once, 1 to 1000; more are refused "
            "(default: 32)"),
    Setting("record", ("--record",), "DIRECTORY",
            "record each session into a file of its own in DIRECTORY (made with mode 0700 if "
            "missing), as an asciicast v2 that `asciinema play` and `pelicorn play` replay: "
            "the output, sizes, and who joined, left and resized (default: no recording)"),
    Setting("record_input", ("--record-input",), None,
            "recordings hold what writers typed too, marked with who typed it, except while "
            "the terminal does not echo it (password prompts)"),
    Setting("record_max_size", ("--record-max-size",), "SIZE",
            "most bytes of one recording, such as 50M (at least 4k); then it ends with a "
            "marker saying so and the session goes on unrecorded (default: no limit)"),
)


def parse_duration(name: str, value: Any) -> int:
    """Milliseconds from seconds (a number), a timedelta, or text such as 90s,
    15m, 2h, 1h30m or 500ms (a bare number is seconds)."""
    if isinstance(value, bool):
        raise TypeError(f"{name} must be a duration (seconds, or text such as 90s), not bool")
    if isinstance(value, datetime.timedelta):
        milliseconds = value / datetime.timedelta(milliseconds=1)
    elif isinstance(value, (int, float)):
        milliseconds = value * 1000
    elif isinstance(value, str):
        text = value.strip().lower()
        if re.fullmatch(r"\d+(?:\.\d+)?", text):
            text += "s"
        parts = _DURATION_PART.findall(text)
        if not parts or "".join(number + unit for number, unit in parts) != text:
            raise ValueError(f"{name} {value!r} is not a duration: give it as 90s, 15m, 2h "
                             f"or 1h30m")
        milliseconds = sum(float(number) * _UNIT_MS[unit] for number, unit in parts)
    else:
        raise TypeError(f"{name} must be a duration (seconds, or text such as 90s), "
                        f"not {type(value).__name__}")
    if milliseconds != milliseconds or milliseconds < 0:  # NaN or negative
        raise ValueError(f"{name} must not be negative, not {value!r}")
    return min(round(milliseconds), 2**62)


def _int(name: str, value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if value not in _C_INT:
        raise ValueError(f"{name} {value} is out of range")
    return value


def _count(name: str, value: Any) -> int:
    """A count for the C struct: 0 when unset, EXPLICIT_ZERO for a zero given."""
    if value is None:
        return 0
    return _int(name, value) or EXPLICIT_ZERO


def _duration(name: str, value: Any, zero: int) -> int:
    if value is None:
        return 0
    milliseconds = parse_duration(name, value)
    return zero if milliseconds == 0 else milliseconds


def _text(name: str, value: Any) -> Optional[bytes]:
    """None for unset or empty text; bytes as the operating system passes them."""
    if value is None:
        return None
    if isinstance(value, bytes):
        text = value
    elif isinstance(value, (str, os.PathLike)):
        text = os.fsencode(value)
    else:
        raise TypeError(f"{name} must be str or bytes, not {type(value).__name__}")
    if b"\0" in text:
        raise ValueError(f"{name} contains a NUL character")
    return text or None


def _flag(name: str, value: Any) -> bool:
    if not isinstance(value, bool):
        raise TypeError(f"{name} must be a bool, not {type(value).__name__}")
    return value


def _theme(value: Any) -> Optional[bytes]:
    """light or dark as they are; a mapping, or the JSON file a path names, as JSON text."""
    if isinstance(value, Mapping):
        return json.dumps(dict(value)).encode()
    if value in ("light", "dark", b"light", b"dark", None, "", b""):
        return _text("theme", value)
    path = _text("theme", value)
    try:
        with open(path, "rb") as file:
            return file.read()
    except OSError as error:
        raise ValueError(f"theme {os.fsdecode(path)!r} is neither light, dark nor a readable "
                         f"file: {error.strerror}") from None


def _frame_ancestors(value: Any) -> Optional[bytes]:
    if isinstance(value, (list, tuple)):
        value = " ".join(str(_text("frame_ancestors", item), "utf-8", "surrogateescape")
                         for item in value)
    return _text("frame_ancestors", value)


def _word_list(name: str, value: Any) -> Optional[bytes]:
    """Names or addresses as one space-separated list; the console library
    checks each."""
    if isinstance(value, (list, tuple)):
        for item in value:
            if not isinstance(item, (str, bytes)):
                raise TypeError(f"{name} must hold str, not {type(item).__name__}")
        value = b" ".join(_text(name, item) or b"" for item in value)
    return _text(name, value)


def _user_names(value: Any) -> Optional[bytes]:
    """User names one per line, as a name may hold spaces; a single str is
    one name. The console library checks each."""
    if value is None:
        return None
    names = [value] if isinstance(value, (str, bytes)) else value
    if not isinstance(names, (list, tuple)):
        raise TypeError(f"viewers must be a list of user names, not {type(value).__name__}")
    lines = []
    for item in names:
        if not isinstance(item, (str, bytes)):
            raise TypeError(f"viewers must hold str, not {type(item).__name__}")
        name = _text("viewers", item) or b""
        if b"\n" in name:
            raise ValueError("viewers has a name with a line break: give one name per entry")
        lines.append(name)
    return b"\n".join(lines) or None


_SIZE = re.compile(r"(\d+)\s*([kmg]?)i?b?")
_SIZE_UNIT = {"": 1, "k": 1024, "m": 1024**2, "g": 1024**3}


def _size(name: str, value: Any) -> int:
    """Bytes from a number or text such as 4096, 512k, 50M or 2G (powers of 1024);
    0 when unset."""
    if value is None:
        return 0
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        raise TypeError(f"{name} must be a number of bytes or text such as 50M, "
                        f"not {type(value).__name__}")
    if isinstance(value, str):
        match = _SIZE.fullmatch(value.strip().lower())
        if not match:
            raise ValueError(f"{name} {value!r} is not a size: give it as 4096, 512k, 50M or 2G")
        value = int(match[1]) * _SIZE_UNIT[match[2]]
    if not 0 <= value < 2**62:
        raise ValueError(f"{name} {value} is out of range")
    return value


def _command(cmd_args: Any) -> list[bytes]:
    if isinstance(cmd_args, (str, bytes)) or not isinstance(cmd_args, Sequence):
        raise TypeError(f"cmd_args must be a list of str or bytes, not {type(cmd_args).__name__}")
    command = [_text("cmd_args", arg) or b"" for arg in cmd_args]
    return command


def c_settings(cmd_args: Any, **settings: Any) -> dict:
    """The settings as the binding's struct takes them (pelicorn_settings's
    field names). Raises TypeError or ValueError naming a setting that cannot
    be converted."""
    get = settings.get
    return {
        "argv": _command(cmd_args),
        "read_only": not _flag("writable", get("writable", True)),
        "once": _flag("once", get("once", False)),
        "port": _int("port", get("port", 1998)),
        "interface": _text("interface", get("interface")),
        "credential": _text("credential", get("credential")),
        "cwd": _text("cwd", get("cwd")),
        "max_sessions": _count("max_sessions", get("max_sessions")),
        "idle_timeout_ms": _duration("idle_timeout", get("idle_timeout"), 0),
        "session_time_ms": _duration("session_time", get("session_time"), 0),
        "grace_ms": _duration("grace", get("grace"), EXPLICIT_ZERO),
        "title": _text("title", get("title")),
        "font_size": _count("font_size", get("font_size")),
        "font_family": _text("font_family", get("font_family")),
        "theme": _theme(get("theme")),
        "scrollback": _count("scrollback", get("scrollback")),
        "frame_ancestors": _frame_ancestors(get("frame_ancestors")),
        "tls_certificate": _text("tls_certificate", get("tls_certificate")),
        "tls_key": _text("tls_key", get("tls_key")),
        "tls_client_ca": _text("tls_client_ca", get("tls_client_ca")),
        "allow_hosts": _word_list("allow_hosts", get("allow_hosts")),
        "ping_interval_ms": _duration("ping_interval", get("ping_interval"), EXPLICIT_ZERO),
        "auth_header": _text("auth_header", get("auth_header")),
        "trusted_proxies": _word_list("trusted_proxies", get("trusted_proxies")),
        "node": _text("node", get("node")),
        "viewer_credential": _text("viewer_credential", get("viewer_credential")),
        "viewers": _user_names(get("viewers")),
        "shared": _flag("shared", get("shared", False)),
        "max_viewers": _count("max_viewers", get("max_viewers")),
        "record": _text("record", get("record")),
        "record_input": _flag("record_input", get("record_input", False)),
        "record_max_size": _size("record_max_size", get("record_max_size")),
    }


Duration = Union[float, str, datetime.timedelta]
Text = Union[str, bytes, "os.PathLike[str]"]


def serve(cmd_args: Sequence[Union[str, bytes]], writable: bool = True, once: bool = False,
          port: int = 1998, interface: Optional[Text] = None,
          credential: Optional[Union[str, bytes]] = None, cwd: Optional[Text] = None, *,
          max_sessions: Optional[int] = None, idle_timeout: Optional[Duration] = None,
          session_time: Optional[Duration] = None, grace: Optional[Duration] = None,
          title: Optional[Union[str, bytes]] = None, font_size: Optional[int] = None,
          font_family: Optional[Union[str, bytes]] = None,
          theme: Optional[Union[str, "os.PathLike[str]", Mapping[str, str]]] = None,
          scrollback: Optional[int] = None,
          frame_ancestors: Optional[Union[str, Sequence[str]]] = None,
          tls_certificate: Optional[Text] = None, tls_key: Optional[Text] = None,
          tls_client_ca: Optional[Text] = None,
          allow_hosts: Optional[Union[str, Sequence[str]]] = None,
          ping_interval: Optional[Duration] = None, auth_header: Optional[str] = None,
          trusted_proxies: Optional[Union[str, Sequence[str]]] = None,
          node: Optional[str] = None,
          viewer_credential: Optional[Union[str, bytes]] = None,
          viewers: Optional[Union[str, Sequence[str]]] = None, shared: bool = False,
          max_viewers: Optional[int] = None, record: Optional[Text] = None,
          record_input: bool = False, record_max_size: Optional[Union[int, str]] = None,
          on_ready: Optional[Callable[[str], object]] = None) -> bool:
    """Serve cmd_args's terminal to web browsers until the console ends.

    Takes start_web_console's settings, and more (see the README's settings
    table). Returns True when the console ended normally (signals included)
    and False when it could not start or failed, with the reason on standard
    error. A setting of the wrong type raises TypeError, a malformed or
    out-of-range one ValueError, naming the setting, before anything starts.
    on_ready(url) is called once, with "http://127.0.0.1:PORT/" (https://
    with TLS) or "unix:PATH", when the console listens and before it serves; what it
    raises ends the console and is raised here.
    """
    if on_ready is not None and not callable(on_ready):
        raise TypeError(f"on_ready must be callable, not {type(on_ready).__name__}")
    settings = c_settings(cmd_args, writable=writable, once=once, port=port,
                          interface=interface, credential=credential, cwd=cwd,
                          max_sessions=max_sessions, idle_timeout=idle_timeout,
                          session_time=session_time, grace=grace, title=title,
                          font_size=font_size, font_family=font_family, theme=theme,
                          scrollback=scrollback, frame_ancestors=frame_ancestors,
                          tls_certificate=tls_certificate, tls_key=tls_key,
                          tls_client_ca=tls_client_ca, allow_hosts=allow_hosts,
                          ping_interval=ping_interval, auth_header=auth_header,
                          trusted_proxies=trusted_proxies, node=node,
                          viewer_credential=viewer_credential, viewers=viewers, shared=shared,
                          max_viewers=max_viewers, record=record, record_input=record_input,
                          record_max_size=record_max_size)
    refusal = _serve.check(settings)
    if refusal:
        raise ValueError(refusal)
    status, raised = _serve.serve(settings, on_ready)
    if raised is not None:
        raise raised  # on_ready's own, now that the console has closed
    return status == 0
