"""pelicorn.serve and the table of its settings, which the command line and
the configuration file share.

The table is the console library's (console/include/pelicorn/settings.def),
read from the binding: each row gives a setting's keyword, its kind (which
says how its value is converted here), its options and its help. The console
library checks every setting's form and range (and names the setting when it
refuses one); this module only turns Python values into what its C entry
point takes: text into bytes, durations into milliseconds, a theme file into
its JSON text.
"""

from __future__ import annotations

import datetime
import difflib
import inspect
import json
import math
import os
import re
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

from . import _serve
from ._operator_files import LONGEST_THEME, read_operator_file

# A count or duration given as zero on purpose, where zero in the C struct
# means "the default" (PELICORN_ZERO in pelicorn/console.h).
EXPLICIT_ZERO = -1

_C_INT = range(-2**31, 2**31)
_SHORT = 40  # the longest text a type error quotes
_DURATION_PART = re.compile(r"(\d+(?:\.\d+)?)(ms|s|m|min|h|d)")
_UNIT_MS = {"ms": 1, "s": 1000, "m": 60_000, "min": 60_000, "h": 3_600_000, "d": 86_400_000}


@dataclass(frozen=True)
class Setting:
    """One row of the settings table."""

    field: str  # its field in pelicorn_settings
    name: str  # its keyword, configuration key, and name in messages
    kind: str  # how its value is converted (see settings.def)
    options: tuple[str, ...]  # its command-line options
    metavar: str | None  # what an option's value looks like; None: a switch
    default: str  # the default, as the reference says it
    help: str  # what it does, in Markdown
    positional: bool  # one of start_web_console's settings, so positional in serve too

    @property
    def is_switch(self) -> bool:
        return self.kind in ("switch", "inverted_switch")

    @property
    def repeatable(self) -> bool:
        """Whether its option may be given more than once, each adding to a list."""
        return self.kind in ("words", "lines")

    @property
    def long_option(self) -> str:
        return next(option for option in self.options if option.startswith("--"))

    @property
    def aliases(self) -> tuple[str, ...]:
        """Configuration keys beside its name: its option's, where the two
        differ (allow_host for allow_hosts). A switch's option says the
        opposite of some names (readonly), so switches have none."""
        key = self.long_option[2:].replace("-", "_")
        return () if self.is_switch or key == self.name else (key,)

    @property
    def python_default(self) -> Any:
        return {"inverted_switch": True, "switch": False, "port": 1998}.get(self.kind)

    @property
    def variable(self) -> str | None:
        """The environment variable that may give a login."""
        return f"PELICORN_{self.name.upper()}" if self.kind == "login" else None


SETTINGS: tuple[Setting, ...] = tuple(
    Setting(field, name, kind, tuple(options.split()), metavar or None, default, help,
            positional)
    for field, name, kind, options, metavar, default, help, positional in _serve.SETTINGS)
BY_NAME: dict[str, Setting] = {setting.name: setting for setting in SETTINGS}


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
    if math.isnan(milliseconds) or milliseconds < 0:
        raise ValueError(f"{name} must not be negative, not {value!r}")
    return min(round(milliseconds), 2**62)


def _kind_of(value: Any) -> str:
    """A value's type as a message names it, with the value when it is short
    text: what the user wrote is easier to spot than its type."""
    kind = type(value).__name__
    return f"{kind} {value!r}" if isinstance(value, str) and len(value) <= _SHORT else kind


def _int(name: str, value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        hint = ""
        if isinstance(value, str) and value.strip().isdigit():
            hint = f": write the number without quotes, {value.strip()}"
        raise TypeError(f"{name} must be an int, not {_kind_of(value)}{hint}")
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


_SIZE = re.compile(r"(\d+)\s*([kmg]?)i?b?")
_SIZE_UNIT = {"": 1, "k": 1024, "m": 1024**2, "g": 1024**3}


def _size(name: str, value: Any) -> int:
    """Bytes from a number or text such as 4096, 512k, 50M or 2G (powers of
    1024); 0 when unset."""
    if value is None:
        return 0
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        raise TypeError(f"{name} must be a number of bytes or text such as 50M, "
                        f"not {_kind_of(value)}")
    if isinstance(value, str):
        match = _SIZE.fullmatch(value.strip().lower())
        if not match:
            raise ValueError(f"{name} {value!r} is not a size: give it as 4096, 512k, 50M or 2G")
        value = int(match[1]) * _SIZE_UNIT[match[2]]
    if not 0 <= value < 2**62:
        raise ValueError(f"{name} {value} is out of range")
    return int(value)


def _text(name: str, value: Any) -> bytes | None:
    """None for unset or empty text; bytes as the operating system passes them."""
    if value is None:
        return None
    if isinstance(value, bytes):
        text = value
    elif isinstance(value, (str, os.PathLike)):
        text = os.fsencode(value)
    else:
        raise TypeError(f"{name} must be text (str or bytes), not {_kind_of(value)}")
    if b"\0" in text:
        raise ValueError(f"{name} contains a NUL character")
    return text or None


def _flag(name: str, value: Any) -> bool:
    if not isinstance(value, bool):
        raise TypeError(f"{name} must be True or False, not {_kind_of(value)}")
    return value


def _theme(name: str, value: Any) -> bytes | None:
    """light or dark as they are; a mapping, or the JSON file a path names, as JSON text."""
    if isinstance(value, Mapping):
        return json.dumps(dict(value)).encode()
    if value in ("light", "dark", b"light", b"dark", None, "", b""):
        return _text(name, value)
    path = _text(name, value)
    assert path is not None
    try:
        return read_operator_file(path, name, LONGEST_THEME).data
    except OSError as error:
        raise ValueError(f"{name} {os.fsdecode(path)!r} is neither light, dark nor a readable "
                         f"file: {error.strerror}") from None


def _word_list(name: str, value: Any) -> bytes | None:
    """Names or addresses as one space-separated list; the console library
    checks each."""
    if isinstance(value, (list, tuple)):
        for item in value:
            if not isinstance(item, (str, bytes)):
                raise TypeError(f"{name} must hold str, not {_kind_of(item)}")
        value = b" ".join(_text(name, item) or b"" for item in value)
    elif value is not None and not isinstance(value, (str, bytes)):
        raise TypeError(f"{name} must be a list of str (or one str), not {_kind_of(value)}")
    return _text(name, value)


def _user_names(name: str, value: Any) -> bytes | None:
    """User names one per line, as a name may hold spaces; a single str is
    one name. The console library checks each."""
    if value is None:
        return None
    names = [value] if isinstance(value, (str, bytes)) else value
    if not isinstance(names, (list, tuple)):
        raise TypeError(f"{name} must be a list of user names, not {_kind_of(value)}")
    lines = []
    for item in names:
        if not isinstance(item, (str, bytes)):
            raise TypeError(f"{name} must hold str, not {_kind_of(item)}")
        user = _text(name, item) or b""
        if b"\n" in user:
            raise ValueError(f"{name} has a name with a line break: give one name per entry")
        lines.append(user)
    return b"\n".join(lines) or None


def _command(cmd_args: Any) -> list[bytes]:
    if isinstance(cmd_args, (str, bytes)):
        raise TypeError(f"cmd_args must be a list of the command and its arguments, such as "
                        f"[\"bash\", \"-l\"], not one {type(cmd_args).__name__}: "
                        f"write [{cmd_args!r}]")
    if not isinstance(cmd_args, Sequence):
        raise TypeError(f"cmd_args must be a list of the command and its arguments, such as "
                        f"[\"bash\", \"-l\"], not {_kind_of(cmd_args)}")
    return [_text("cmd_args", arg) or b"" for arg in cmd_args]


def did_you_mean(given: str, known: Sequence[str]) -> str:
    """": did you mean NAME?" when a known name is close to the one given."""
    close = difflib.get_close_matches(given, known, n=1, cutoff=0.6)
    return f": did you mean {close[0]}?" if close else ""


# What each kind of setting becomes in pelicorn_settings, from its Python
# value (the setting's default when not given); `name` is how a refusal
# names it.
_CONVERTERS: dict[str, Callable[[str, Any], Any]] = {
    "switch": lambda name, value: int(_flag(name, value)),
    "inverted_switch": lambda name, value: int(not _flag(name, value)),
    "port": _int,
    "count": _count,
    "duration": lambda name, value: _duration(name, value, EXPLICIT_ZERO),
    "time_limit": lambda name, value: _duration(name, value, 0),
    "text": _text,
    "file": _text,
    "login": _text,
    "words": _word_list,
    "lines": _user_names,
    "theme": _theme,
    "size": _size,
}


def c_settings(cmd_args: Any, settings: Mapping[str, Any],
               names: Mapping[str, str] | None = None) -> dict[str, Any]:
    """The settings as the binding's struct takes them, by pelicorn_settings's
    field names. `names` says how messages name a setting where its user gave
    it otherwise than by keyword (an option, a configuration file's key).
    Raises TypeError or ValueError naming a setting that cannot be
    converted."""
    names = names or {}
    fields: dict[str, Any] = {
        "argv": _command(cmd_args),
        "setting_names": "".join(f"{name} {spelled}\n" for name, spelled in names.items())
                         .encode("utf-8", "surrogateescape") or None,
    }
    for setting in SETTINGS:
        value = settings.get(setting.name, setting.python_default)
        fields[setting.field] = _CONVERTERS[setting.kind](names.get(setting.name, setting.name),
                                                          value)
    return fields


Duration = float | str | datetime.timedelta
Text = str | bytes | os.PathLike[str]


def _signature() -> inspect.Signature:
    """serve's: cmd_args and start_web_console's settings, in its order, then
    the others and on_ready by keyword."""
    parameters = [inspect.Parameter("cmd_args", inspect.Parameter.POSITIONAL_OR_KEYWORD,
                                    annotation=Sequence[str | bytes])]
    for setting in SETTINGS:
        kind = (inspect.Parameter.POSITIONAL_OR_KEYWORD if setting.positional
                else inspect.Parameter.KEYWORD_ONLY)
        parameters.append(inspect.Parameter(setting.name, kind, default=setting.python_default,
                                            annotation=_ANNOTATIONS[setting.kind]))
    parameters.append(inspect.Parameter("on_ready", inspect.Parameter.KEYWORD_ONLY,
                                        default=None,
                                        annotation=Callable[[str], object] | None))
    return inspect.Signature(parameters, return_annotation=bool)


_ANNOTATIONS: dict[str, Any] = {
    "switch": bool, "inverted_switch": bool, "port": int, "count": int | None,
    "duration": Duration | None, "time_limit": Duration | None, "text": Text | None,
    "file": Text | None, "login": str | bytes | None,
    "words": str | Sequence[str] | None, "lines": str | Sequence[str] | None,
    "theme": Text | Mapping[str, str] | None, "size": int | str | None,
}
SIGNATURE = _signature()


def serve(cmd_args: Sequence[str | bytes], *args: Any, **keywords: Any) -> bool:
    """Serve cmd_args's terminal to web browsers until the console ends.

    Takes start_web_console's settings in its order, and every other setting
    by keyword (docs/settings.md). Returns True when the console ended
    normally (signals included) and False when it could not start or failed,
    with the reason on standard error. A setting of the wrong type raises
    TypeError, a malformed or out-of-range one ValueError, naming the
    setting, before anything starts. on_ready(url) is called once, with
    "http://127.0.0.1:PORT/" (https:// with TLS) or "unix:PATH", when the
    console listens and before it serves; what it raises ends the console and
    is raised here.
    """
    try:
        given = SIGNATURE.bind(cmd_args, *args, **keywords).arguments
    except TypeError:
        unknown = next((name for name in keywords if name not in SIGNATURE.parameters), None)
        if unknown is None:
            raise
        raise TypeError(f"serve() got an unexpected keyword argument {unknown!r}"
                        f"{did_you_mean(unknown, list(SIGNATURE.parameters))}") from None
    on_ready = given.pop("on_ready", None)
    return serve_settings(given.pop("cmd_args"), given, on_ready)


# What help() and inspect show: the keywords the table gives serve.
serve.__signature__ = SIGNATURE  # type: ignore[attr-defined]


def serve_settings(cmd_args: Any, settings: Mapping[str, Any],
                   on_ready: Callable[[str], object] | None = None,
                   names: Mapping[str, str] | None = None) -> bool:
    """serve, with the settings by keyword and how messages name them (see
    c_settings)."""
    if on_ready is not None and not callable(on_ready):
        raise TypeError(f"on_ready must be callable, not {type(on_ready).__name__}")
    fields = c_settings(cmd_args, settings, names)
    refusal = _serve.check(fields)
    if refusal:
        raise ValueError(refusal)
    status, raised = _serve.serve(fields, on_ready)
    if raised is not None:
        raise raised  # on_ready's own, now that the console has closed
    return status == 0


def reference_table() -> str:
    """The settings reference's table (docs/settings.md), in Markdown."""
    lines = ["| option | keyword / TOML key | default | what it does |",
             "|--------|--------------------|---------|--------------|"]
    for setting in SETTINGS:
        options = ", ".join(f"`{option}`" for option in setting.options)
        if setting.metavar:
            options = options[:-1] + f" {setting.metavar.replace('|', chr(92) + '|')}`"
        keys = f"`{setting.name}`"
        if setting.kind == "login":
            keys += f" (in a file: `{setting.name}_file`; also `{setting.variable}`)"
        elif setting.aliases:
            keys += " (in a file also " + ", ".join(f"`{alias}`" for alias in setting.aliases) + ")"
        lines.append(f"| {options} | {keys} | {setting.default} | "
                     f"{setting.help.replace('|', chr(92) + '|')} |")
    return "\n".join(lines) + "\n"


def checked_settings(cmd_args: Any, settings: Mapping[str, Any]) -> dict[str, Any]:
    """The settings of a console that a program holds (pelicorn.Console), by
    keyword, converted and checked as serve checks them: TypeError or
    ValueError naming the setting."""
    known = [setting.name for setting in SETTINGS]
    unknown = next((name for name in settings if name not in known), None)
    if unknown is not None:
        raise TypeError(f"{unknown!r} is not a setting: pelicorn.Console takes the settings of "
                        f"pelicorn.serve{did_you_mean(unknown, known)}")
    fields = c_settings(cmd_args, settings)
    refusal = _serve.check(fields)
    if refusal:
        raise ValueError(refusal)
    return fields
