"""pelicorn.Console: a console that runs in the background of a program,
which drives and reads its sessions.

The console serves on a native thread of its own, without the interpreter
lock; every call here is answered by that thread, and the ones that wait
(for output, a screen, the end) release the lock while they do. Its events
come through a pipe that one thread per console reads: it hands them to the
program's iterators and callbacks, and passes connections to admit to the
program's authorize callable, on threads of its own, within a time bound the
console keeps (an answer that comes late is a refusal).
"""

from __future__ import annotations

import asyncio
import atexit
import concurrent.futures
import json
import math
import os
import queue
import re
import sys
import threading
import time
import traceback
import weakref
from collections.abc import Callable, Generator, Iterator, Sequence
from dataclasses import dataclass, field
from typing import Any, NamedTuple, Self, TypeVar
from urllib.parse import urlsplit

from . import _serve
from ._settings import checked_settings

# The console library's statuses (pelicorn/console.h).
_OK, _BAD_ARGUMENT, _LISTEN_FAILED, _INTERNAL_ERROR = 0, 2, 3, 4
_RUNNING, _NO_SESSION, _REFUSED, _ENDED = 5, 6, 7, 8

# A wait the program cannot interrupt is cut into waits this long.
_WAIT_SLICE = 0.25
# What a wait's steps yield: ("output", offset, seconds) or ("exit",
# seconds); each is sent the library's status, and returns the result.
_Result = TypeVar("_Result")
_Steps = Generator[tuple[Any, ...], int, _Result]
# The most columns, and rows, of a terminal.
_MOST_CELLS = 1000
# The events each iterator holds for a reader that does not read.
_EVENTS_HELD = 10_000


class ConsoleError(RuntimeError):
    """A console or session call that cannot be carried out: the console has
    ended, the session has, or it is not the program's to drive."""


@dataclass(frozen=True)
class Event:
    """Something that happened in the console.

    kind is one of "session_started", "session_ended", "joined", "left",
    "refused" and "skipped" (the reader fell behind and `count` events were
    dropped). The other fields are set where they apply: session (its id),
    pid, status (a session's exit status), user, role ("writer" or "viewer"),
    address, reason, count, program (a session the program started)."""

    kind: str
    session: int | None = None
    pid: int | None = None
    status: int | None = None
    user: str | None = None
    role: str | None = None
    address: str | None = None
    reason: str | None = None
    count: int | None = None
    program: bool | None = None


@dataclass(frozen=True)
class Request:
    """A connection that asks to be let in, for authorize(): the user its
    login, certificate or proxy names (empty when none), its address, and its
    request's headers (names as the client sent them)."""

    user: str
    address: str
    headers: dict[str, str] = field(default_factory=dict)

    def header(self, name: str) -> str | None:
        """A header's value by its name in any case, or None."""
        wanted = name.lower()
        return next((value for key, value in self.headers.items() if key.lower() == wanted),
                    None)


class Page(NamedTuple):
    """A browser page attached to a session."""

    user: str
    role: str
    address: str


class Cursor(NamedTuple):
    row: int
    column: int
    visible: bool


class Cell(NamedTuple):
    """One cell of a screen: its text (empty when blank), its width, its
    attributes, and its colours (None: the default, an int: a palette index,
    a tuple: red, green, blue)."""

    text: str
    width: int
    bold: bool
    italic: bool
    underline: int
    blink: bool
    reverse: bool
    strike: bool
    foreground: int | tuple[int, int, int] | None
    background: int | tuple[int, int, int] | None


class OutputGap(NamedTuple):
    """What Session.output() yields when its reader fell so far behind that
    output it had not read was dropped: this many bytes."""

    skipped: int


class Screen:
    """What a session's terminal showed at one moment, from the console's own
    model of it."""

    def __init__(self, taken: Any) -> None:
        self._taken = taken
        self.columns: int = taken.columns
        self.rows: int = taken.rows
        self.lines: list[str] = taken.text.split("\n")[:self.rows]
        self.text: str = "\n".join(self.lines).rstrip("\n")
        self.cursor = Cursor(*taken.cursor)
        self.title: str = taken.title
        self.alternate: bool = taken.alternate

    def row(self, row: int) -> list[Cell]:
        """The cells of one row, from the left."""
        return [Cell(*cell) for cell in self._taken.row(row)]

    @property
    def cells(self) -> list[list[Cell]]:
        """Every cell, row by row."""
        return [self.row(row) for row in range(self.rows)]

    def __repr__(self) -> str:
        return f"<Screen {self.columns}x{self.rows} cursor={tuple(self.cursor)}>"


def _timeout_ms(name: str, timeout: float | None) -> int:
    """A timeout in seconds (None: for ever) as the library's milliseconds."""
    if timeout is None:
        return -1
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"{name} must be a number of seconds or None, not "
                        f"{type(timeout).__name__}")
    if math.isnan(timeout) or timeout < 0:
        raise ValueError(f"{name} must not be negative, not {timeout!r}")
    return min(round(timeout * 1000), 2**62)


def _wait_in_slices(wait: Callable[[int], int], timeout: float | None) -> int:
    """Calls wait(milliseconds) in slices, so that Ctrl-C reaches the program
    between them, until it returns something other than _RUNNING or the time is up."""
    deadline = None if timeout is None else time.monotonic() + timeout
    while True:
        left = _WAIT_SLICE if deadline is None else min(_WAIT_SLICE, deadline - time.monotonic())
        status = wait(max(0, round(left * 1000)))
        if status != _RUNNING or (deadline is not None and time.monotonic() >= deadline):
            return status


class Session:
    """A session of a console: its command on its terminal.

    A program drives the sessions it opened (Console.open_session) and, in a
    shared console, the shared one; a session a browser started in a console
    that is not shared is that page's: it can be listed, waited for and hung
    up, and the other calls raise ConsoleError."""

    def __init__(self, console: Console, listed: dict[str, Any]) -> None:
        self._console = console
        self.id: int = listed["id"]
        self.pid: int = listed["pid"]
        self.user: str = listed["user"]
        self._listed = listed
        self._expect_offset: int | None = None
        self._exit_status: int | None = None

    def _call(self, status: int) -> None:
        if status == _OK:
            return
        if status == _REFUSED:
            raise ConsoleError(f"session {self.id} belongs to the page that started it: in a "
                               f"console that is not shared, a program drives only the sessions "
                               f"it opens (pass shared=True to drive a session browsers watch)")
        if status == _BAD_ARGUMENT:
            raise ValueError(f"session {self.id}: the console refused the arguments")
        if status == _ENDED:
            raise ConsoleError("the console has ended")
        raise ConsoleError(f"session {self.id} has ended")

    def _fresh(self) -> dict[str, Any]:
        for listed in self._console._listed():
            if listed["id"] == self.id:
                self._listed = listed
        return self._listed

    @property
    def pages(self) -> list[Page]:
        """The browser pages attached now (user, role, address)."""
        return [Page(**page) for page in self._fresh()["pages"]]

    @property
    def size(self) -> tuple[int, int]:
        """The terminal's (columns, rows)."""
        listed = self._fresh()
        return listed["columns"], listed["rows"]

    def send(self, data: str | bytes) -> None:
        """Types data into the terminal, as a writer's keys would."""
        self._console._check_writable()
        self._call(self._console._handle.send(self.id, _as_bytes("data", data)))

    def paste(self, text: str | bytes) -> None:
        """Pastes text: bracketed when the program asked for it, with the
        bracketing markers removed from the text."""
        self._console._check_writable()
        self._call(self._console._handle.paste(self.id, _as_bytes("text", text)))

    def resize(self, columns: int, rows: int) -> None:
        """Sets the terminal's size, 1 to 1000 columns and rows."""
        for name, value in (("columns", columns), ("rows", rows)):
            if isinstance(value, bool) or not isinstance(value, int):
                raise TypeError(f"{name} must be an int, not {type(value).__name__}")
            if not 1 <= value <= _MOST_CELLS:
                raise ValueError(f"{name} must be 1 to {_MOST_CELLS}, not {value}")
        self._call(self._console._handle.resize(self.id, columns, rows))

    def screen(self) -> Screen:
        """What the terminal shows now."""
        taken = self._console._handle.screen(self.id)
        if isinstance(taken, int):
            self._call(taken)
        return Screen(taken)

    def record(self, path: str | os.PathLike[str]) -> None:
        """Records the session from now on into the new file path, an
        asciicast v2 whose first frame is the screen as it is now, then the
        output, resizes and markers as a `record` setting's recording has
        them (record_input and record_max_size apply), beside any recording
        of the session that goes on already. Raises FileExistsError when path
        exists (a symbolic link too), another OSError when the file cannot be
        made."""
        if not isinstance(path, (str, os.PathLike)):
            raise TypeError(f"path must be str or os.PathLike, not {type(path).__name__}")
        name = os.fsencode(path)
        if not name or b"\0" in name:
            raise ValueError(f"path must be a file's name, not {path!r}")
        status, error = self._console._handle.record(self.id, name)
        if error:
            raise OSError(error, os.strerror(error), os.fsdecode(name))
        self._call(status)

    def _output_end(self) -> int:
        status, end, _quiet = self._console._handle.output_state(self.id)
        self._call(status)
        return int(end)

    def expect(self, pattern: str | re.Pattern[str], timeout: float = 10.0, *,
               output: bool = False) -> re.Match[str]:
        """Waits until the regular expression matches the screen's text (with
        output=True: the output since the last expect that read it, or since
        the session started) and returns the match; in a pattern given as
        text, ^ and $ match at each line's start and end. Raises TimeoutError,
        showing the screen, when timeout seconds pass first."""
        return self._waiting(self._expect_steps(pattern, timeout, output))

    def wait_idle(self, quiet: float = 0.5, timeout: float = 10.0) -> None:
        """Waits until the command's output has been quiet for `quiet` seconds;
        TimeoutError when timeout seconds pass first."""
        return self._waiting(self._idle_steps(quiet, timeout))

    def wait(self, timeout: float | None = None) -> int | None:
        """Waits for the command to end: its exit status (128 + the signal
        that ended it), or None when timeout seconds passed first."""
        return self._waiting(self._exit_steps(timeout))

    def output(self) -> Iterator[bytes | OutputGap]:
        """The output from now on, as it comes, until the session ends. A
        reader that falls more than 1 MiB behind gets an OutputGap saying how
        much it missed, then the output kept."""
        return self._output_from(self._output_end())

    def _output_from(self, offset: int) -> Iterator[bytes | OutputGap]:
        while True:
            piece, offset, ended = self._read(offset, round(_WAIT_SLICE * 1000))
            yield from piece
            if ended:
                return

    def _read(self, offset: int, wait_ms: int) -> tuple[list[bytes | OutputGap], int, bool]:
        """What output() yields next from offset: the pieces, the offset after
        them, and whether the session has ended and all was read."""
        status, data, offset, skipped = self._console._handle.read(self.id, offset, 1 << 16,
                                                                   wait_ms)
        if status not in (_OK, _RUNNING, _ENDED):
            self._call(status)
        return ([OutputGap(skipped)] if skipped else []) + ([data] if data else []), offset, \
            status == _ENDED

    # Each wait is written once, as steps: a generator that yields what it
    # waits for, ("output", offset, seconds) or ("exit", seconds), is sent
    # the library's status when that came or the time was up, and returns
    # the result. _waiting carries the steps out blocking, AsyncSession
    # through the event loop.

    def _waiting(self, steps: _Steps[_Result]) -> _Result:
        try:
            request = next(steps)
            while True:
                request = steps.send(self._wait_once(request, blocking=True))
        except StopIteration as done:
            result: _Result = done.value
            return result

    def _wait_once(self, request: tuple[Any, ...], blocking: bool) -> int:
        milliseconds = round(request[-1] * 1000) if blocking else 0
        if request[0] == "output":
            return int(self._console._handle.wait_output(self.id, request[1], milliseconds))
        status, exit_status = self._console._handle.wait_session(self.id, milliseconds)
        self._exit_status = exit_status
        return int(status)

    def _expect_steps(self, pattern: str | re.Pattern[str], timeout: float,
                      output: bool) -> _Steps[re.Match[str]]:
        compiled = re.compile(pattern, re.MULTILINE) if isinstance(pattern, str) else pattern
        if not isinstance(compiled, re.Pattern):
            raise TypeError(f"pattern must be str or re.Pattern, not {type(pattern).__name__}")
        deadline = time.monotonic() + _timeout_ms("timeout", timeout) / 1000
        search = self._search_output if output else self._search_screen
        while True:
            found, end = search(compiled)
            if found is not None:
                return found
            left = deadline - time.monotonic()
            if left <= 0:
                break
            status = yield ("output", end, min(left, _WAIT_SLICE))
            if status == _ENDED:
                found, _ = search(compiled)
                if found is not None:
                    return found
                break
            if status not in (_OK, _RUNNING):
                self._call(status)
        raise TimeoutError(f"{compiled.pattern!r} did not appear within {timeout} s; the "
                           f"screen showed:\n{self._last_screen_text()}")

    def _search_screen(self, compiled: re.Pattern[str]) -> tuple[re.Match[str] | None, int]:
        end = self._output_end()  # before the screen: output after it wakes the wait
        return compiled.search(self.screen().text), end

    def _search_output(self, compiled: re.Pattern[str]) -> tuple[re.Match[str] | None, int]:
        start = self._expect_offset or 0
        status, data, offset, _skipped = self._console._handle.read(self.id, start, 1 << 21, 0)
        if status not in (_OK, _RUNNING, _ENDED):
            self._call(status)
        text = data.decode("utf-8", "surrogateescape")
        found = compiled.search(text)
        if found is not None:
            self._expect_offset = offset - len(text[found.end():].encode("utf-8",
                                                                          "surrogateescape"))
            return found, offset
        return None, offset

    def _last_screen_text(self) -> str:
        try:
            return self.screen().text
        except ConsoleError as error:
            return f"(no screen: {error})"

    def _idle_steps(self, quiet: float, timeout: float) -> _Steps[None]:
        quiet_ms = _timeout_ms("quiet", quiet)
        deadline = time.monotonic() + _timeout_ms("timeout", timeout) / 1000
        while True:
            status, end, still_ms = self._console._handle.output_state(self.id)
            self._call(status)
            if still_ms >= quiet_ms:
                return None
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"the output of session {self.id} was not quiet for "
                                   f"{quiet} s within {timeout} s")
            if (yield ("output", end, min(left, (quiet_ms - still_ms) / 1000))) == _ENDED:
                return None

    def _exit_steps(self, timeout: float | None) -> _Steps[int | None]:
        deadline = None if timeout is None else time.monotonic() + _timeout_ms("timeout",
                                                                               timeout) / 1000
        while True:
            left = _WAIT_SLICE if deadline is None else min(_WAIT_SLICE,
                                                            deadline - time.monotonic())
            status = yield ("exit", max(0.0, left))
            if status != _RUNNING:
                self._call(status)
                return self._exit_status
            if deadline is not None and time.monotonic() >= deadline:
                return None

    def hangup(self) -> None:
        """Hangs the command up (SIGHUP, SIGKILL after 2 s) and ends the session."""
        self._call(self._console._handle.hang_up(self.id))

    def __repr__(self) -> str:
        return f"<Session {self.id} pid={self.pid}>"


def _as_bytes(name: str, data: str | bytes) -> bytes:
    if isinstance(data, str):
        return data.encode()
    if isinstance(data, (bytes, bytearray, memoryview)):
        return bytes(data)
    raise TypeError(f"{name} must be str or bytes, not {type(data).__name__}")


class _EventPump:
    """Reads one console's events and hands them on: to each iterator's
    queue, to the callbacks, and, for admissions, to authorize."""

    def __init__(self, console: Console, descriptor: int,
                 authorize: Callable[[Request], str | None] | None) -> None:
        self._console = weakref.ref(console)
        self._handle = console._handle
        self._descriptor = descriptor
        self._authorize = authorize
        self._lock = threading.Lock()
        self._queues: list[queue.Queue[Event | None]] = []
        self._callbacks: list[Callable[[Event], object]] = []
        self._ended = False
        self._deciders = (concurrent.futures.ThreadPoolExecutor(4, "pelicorn-authorize")
                          if authorize else None)
        self._thread = threading.Thread(target=self._run, name="pelicorn-events", daemon=True)
        self._thread.start()

    def subscribe(self) -> queue.Queue[Event | None]:
        events: queue.Queue[Event | None] = queue.Queue[Event | None](_EVENTS_HELD)
        with self._lock:
            if self._ended:
                events.put(None)
            else:
                self._queues.append(events)
        return events

    def unsubscribe(self, events: queue.Queue[Event | None]) -> None:
        with self._lock:
            if events in self._queues:
                self._queues.remove(events)

    def add_callback(self, callback: Callable[[Event], object]) -> None:
        with self._lock:
            self._callbacks.append(callback)

    def _run(self) -> None:
        pending = b""
        while True:
            try:
                chunk = os.read(self._descriptor, 1 << 16)
            except OSError:
                chunk = b""
            if not chunk:
                break
            *lines, pending = (pending + chunk).split(b"\n")
            for line in lines:
                self._dispatch(json.loads(line))
        with self._lock:
            self._ended = True
            for events in self._queues:
                put_dropping(events, None)
        if self._deciders:
            self._deciders.shutdown(wait=False, cancel_futures=True)

    def _dispatch(self, message: dict[str, Any]) -> None:
        if message["event"] == "authorize":
            assert self._deciders is not None  # made when authorize is given, as it is here
            self._deciders.submit(self._decide, message)
            return
        event = event_of(message)
        with self._lock:
            queues, callbacks = list(self._queues), list(self._callbacks)
        for events in queues:
            put_dropping(events, event)
        for callback in callbacks:
            try:
                callback(event)
            except Exception as error:  # a callback's failure is the program's, not ours
                _report_callback_error(callback, error)

    def _decide(self, message: dict[str, Any]) -> None:
        assert self._authorize is not None  # only then are admissions asked for
        role: object
        try:
            role = self._authorize(request_of(message))
        except Exception as error:
            role = error
        self._handle.answer(message["request"], *answer_of(role))


def request_of(message: dict[str, Any]) -> Request:
    """The Request of an authorize event."""
    return Request(message["user"], message["address"], message["headers"])


def answer_of(role: object) -> tuple[str | None, str]:
    """The console's answer to what authorize returned (or raised): a role
    or None, and the reason for the log when it refuses."""
    if isinstance(role, BaseException):
        return None, f"authorize raised {type(role).__name__}: {role}"
    if role is None:
        return None, "authorize returned None"
    if role not in ("writer", "viewer"):
        return None, f"authorize returned {role!r}, not 'writer', 'viewer' or None"
    return role, ""


def event_of(message: dict[str, Any]) -> Event:
    """The Event of an event line."""
    fields = dict(message)
    return Event(fields.pop("event"), **fields)


def put_dropping(events: queue.Queue[Event | None] | asyncio.Queue[Event | None],
                 event: Event | None) -> None:
    """Queues an event; a full queue loses its oldest, and tells of it."""
    while True:
        try:
            events.put_nowait(event)
            return
        except (queue.Full, asyncio.QueueFull):
            try:
                dropped = events.get_nowait()
                if dropped is not None:
                    events.put_nowait(Event("skipped", count=1))
            except (queue.Empty, queue.Full, asyncio.QueueEmpty, asyncio.QueueFull):
                pass


def _report_callback_error(callback: Callable[[Event], object], error: Exception) -> None:
    print(f"pelicorn: the event callback {callback!r} raised:", file=sys.stderr)
    traceback.print_exception(error, file=sys.stderr)


_running: weakref.WeakSet[Console] = weakref.WeakSet()


@atexit.register
def _stop_running_consoles() -> None:
    for console in list(_running):
        console.stop()


class Console:
    """A console that serves cmd_args in the background of this program.

    Takes every setting of pelicorn.serve, by the same names and with the
    same checks (TypeError or ValueError naming the setting, raised here),
    and two of its own: authorize, a callable given a Request for each new
    connection that returns "writer", "viewer" or None (refused), called on a
    thread of its own and bounded by authorize_timeout seconds (default 5);
    and on_event, a callable given each Event on the events thread.

        with pelicorn.Console(["bash"], port=0) as console:
            session = console.open_session()
            session.send("echo hello\\n")
            session.expect("hello")
    """

    def __init__(self, cmd_args: Sequence[str | bytes], *,
                 authorize: Callable[[Request], str | None] | None = None,
                 authorize_timeout: float = 5.0,
                 on_event: Callable[[Event], object] | None = None, **settings: Any) -> None:
        for name, value in (("authorize", authorize), ("on_event", on_event)):
            if value is not None and not callable(value):
                raise TypeError(f"{name} must be callable, not {type(value).__name__}")
        self._authorize_ms = _timeout_ms("authorize_timeout", authorize_timeout)
        if self._authorize_ms == 0:
            raise ValueError("authorize_timeout must be more than 0")
        self._settings = checked_settings(cmd_args, settings)
        self._authorize = authorize
        self._program_decides = authorize is not None
        self._on_event = on_event
        self._handle: Any = None
        self._pump: _EventPump | None = None
        self._lock = threading.Lock()
        self._stopped = False

    def start(self) -> Console:
        """Starts the console and returns once it listens. Raises OSError
        when it cannot listen (a port in use), ValueError when the machine
        refuses a setting (a command or directory that is not there), and
        ConsoleError for anything else."""
        with self._lock:
            handle = self._start_handle()
            self._pump = _EventPump(self, handle.events(), self._authorize)
            if self._on_event is not None:
                self._pump.add_callback(self._on_event)
            _running.add(self)
        return self

    def _start_handle(self) -> Any:
        """Starts the console in the library, raising what went wrong."""
        if self._handle is not None or self._stopped:
            raise ConsoleError("this console was started already: make a new Console")
        status, handle, why = _serve.Console.start(self._settings)
        if status == _LISTEN_FAILED:
            raise OSError(why)
        if status == _BAD_ARGUMENT:
            raise ValueError(why)
        if status != _OK or handle is None:
            raise ConsoleError(why or "the console could not start")
        self._handle = handle
        if self._program_decides:
            handle.authorize(self._authorize_ms)
        return handle

    def _started(self) -> Any:
        if self._handle is None:
            raise ConsoleError("the console has not been started: call start() first")
        return self._handle

    @property
    def url(self) -> str:
        """Where the console listens: http://ADDRESS:PORT/ (https:// with
        TLS), or unix:PATH."""
        return str(self._started().url)

    @property
    def port(self) -> int | None:
        """The TCP port it listens on (None on a UNIX socket)."""
        url = self.url
        return None if url.startswith("unix:") else urlsplit(url).port

    def stop(self) -> None:
        """Stops the console as SIGTERM would: sessions closed, commands hung
        up, then killed after 2 s; returns when everything is reaped."""
        with self._lock:
            self._stopped = True
            handle = self._handle
        if handle is not None:
            handle.stop()
            _running.discard(self)

    def wait(self, timeout: float | None = None) -> bool:
        """Waits for the console to end by itself (a once console): True when
        it has, False when timeout seconds passed first."""
        handle = self._started()
        _timeout_ms("timeout", timeout)
        return _wait_in_slices(handle.wait, timeout) != _RUNNING

    def _listed(self) -> list[dict[str, Any]]:
        listed = self._started().sessions()
        if listed is None:
            raise ConsoleError("the console has ended")
        sessions: list[dict[str, Any]] = json.loads(listed)
        return sessions

    _session_type = Session

    def sessions(self) -> list[Session]:
        """The live sessions."""
        return [self._session_type(self, listed) for listed in self._listed()]

    def open_session(self) -> Session:
        """Starts a session of the command without a browser (in a shared
        console: the shared session, started if it is not running), counted
        toward max_sessions. Raises ConsoleError when there is no room."""
        status, session_id, why = self._started().open_session()
        if status != _OK:
            raise ConsoleError(f"cannot open a session: {why}")
        for listed in self._listed():
            if listed["id"] == session_id:
                return self._session_type(self, listed)
        raise ConsoleError(f"session {session_id} ended as it started")

    def events(self) -> Iterator[Event]:
        """The console's events from now on, in order, until it ends (or the
        iterator is closed). A reader that falls 10 000 events behind loses
        the oldest, and gets an Event("skipped", count=N) for them."""
        self._started()
        assert self._pump is not None  # made with the handle
        return self._events_of(self._pump, self._pump.subscribe())

    @staticmethod
    def _events_of(pump: _EventPump, events: queue.Queue[Event | None]) -> Iterator[Event]:
        try:
            while True:
                event = events.get()
                if event is None:
                    return
                yield event
        finally:
            pump.unsubscribe(events)

    def _check_writable(self) -> None:
        if self._settings["read_only"]:
            raise ConsoleError("the console is read-only (writable=False), so its sessions "
                               "take no input: to let browsers only watch a session the "
                               "program types into, use shared=True with "
                               "authorize=lambda request: 'viewer'")

    def __enter__(self) -> Self:
        if self._handle is None:
            self.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def __repr__(self) -> str:
        state = "not started" if self._handle is None else self.url
        return f"<pelicorn.Console {state}>"
