"""pelicorn.AsyncConsole: pelicorn.Console for asyncio.

The console still serves on its own native thread; what this adds is the
waiting. Its events are read by the event loop itself (the events pipe is
watched with add_reader), authorize may be a coroutine function, and a
session's waits (expect, wait_idle, wait, output) are the same steps as
Session's, each step a quick call that does not block, taken again on the
loop until it is answered: no thread is started for a call.
"""

from __future__ import annotations

import asyncio
import inspect
import json
import os
import re
import time
from collections.abc import AsyncIterator, Awaitable, Callable, Sequence
from typing import Any, Self, cast

from ._console import (
    _EVENTS_HELD,
    _RUNNING,
    Console,
    ConsoleError,
    Event,
    OutputGap,
    Request,
    Session,
    _Result,
    _Steps,
    answer_of,
    event_of,
    put_dropping,
    request_of,
)

# How often a waiting step looks again.
_POLL = 0.005


class AsyncSession(Session):
    """A Session whose waits are awaited: expect, wait_idle and wait are
    coroutines, output() an async iterator. send, paste, resize, screen,
    record and hangup are answered at once and stay plain calls."""

    async def _awaiting(self, steps: _Steps[_Result]) -> _Result:
        try:
            request = next(steps)
            while True:
                deadline = time.monotonic() + request[-1]
                while True:
                    status = self._wait_once(request, blocking=False)
                    if status != _RUNNING or time.monotonic() >= deadline:
                        break
                    await asyncio.sleep(_POLL)
                request = steps.send(status)
        except StopIteration as done:
            result: _Result = done.value
            return result

    # Session's waits, awaited: their overrides differ from Session's in
    # what they return, a coroutine or an async iterator of the same.

    async def expect(  # type: ignore[override]
            self, pattern: str | re.Pattern[str], timeout: float = 10.0, *,
            output: bool = False) -> re.Match[str]:
        return await self._awaiting(self._expect_steps(pattern, timeout, output))

    async def wait_idle(  # type: ignore[override]
            self, quiet: float = 0.5, timeout: float = 10.0) -> None:
        await self._awaiting(self._idle_steps(quiet, timeout))

    async def wait(  # type: ignore[override]
            self, timeout: float | None = None) -> int | None:
        return await self._awaiting(self._exit_steps(timeout))

    def output(self) -> AsyncIterator[bytes | OutputGap]:  # type: ignore[override]
        return self._async_output_from(self._output_end())

    async def _async_output_from(self, offset: int) -> AsyncIterator[bytes | OutputGap]:
        while True:
            pieces, offset, ended = self._read(offset, 0)
            for piece in pieces:
                yield piece
            if ended:
                return
            if not pieces:
                await asyncio.sleep(_POLL)


class AsyncConsole:
    """pelicorn.Console for asyncio: the same settings, and

        async with pelicorn.AsyncConsole(["bash"], port=0) as console:
            session = await console.open_session()
            session.send("echo hello\\n")
            await session.expect("hello")
            async for event in console.events(): ...

    authorize may be a plain callable (run in the loop's default executor)
    or a coroutine function (awaited in the loop); either way the console
    refuses a connection whose answer takes longer than authorize_timeout.
    """

    def __init__(self, cmd_args: Sequence[str | bytes], *,
                 authorize: Callable[[Request], str | Awaitable[str | None] | None] | None = None,
                 authorize_timeout: float = 5.0, **settings: Any) -> None:
        if authorize is not None and not callable(authorize):
            raise TypeError(f"authorize must be callable, not {type(authorize).__name__}")
        self._console = Console(cmd_args, authorize_timeout=authorize_timeout, **settings)
        self._console._session_type = AsyncSession
        self._authorize = authorize
        self._console._program_decides = authorize is not None  # the loop asks it
        self._queues: list[asyncio.Queue[Event | None]] = []
        self._pending = b""
        self._ended: asyncio.Future[bool] | None = None
        self._descriptor = -1

    async def start(self) -> Self:
        """Starts the console; returns once it listens (raises as Console.start)."""
        loop = asyncio.get_running_loop()
        handle = self._console._start_handle()
        self._ended = loop.create_future()
        self._descriptor = handle.events()
        loop.add_reader(self._descriptor, self._on_events)
        return self

    def _end(self) -> asyncio.Future[bool]:
        """Done once the console has ended."""
        if self._ended is None:
            raise ConsoleError("the console has not been started: call start() first")
        return self._ended

    @property
    def url(self) -> str:
        return self._console.url

    @property
    def port(self) -> int | None:
        return self._console.port

    async def stop(self) -> None:
        """Stops the console; returns when everything is reaped."""
        handle = self._console._handle
        if handle is None:
            return
        handle.request_stop()
        await asyncio.shield(self._end())
        self._console.stop()  # the thread is done: this only joins it

    async def wait(self, timeout: float | None = None) -> bool:
        """Waits for the console to end by itself: True when it has."""
        self._console._started()
        try:
            await asyncio.wait_for(asyncio.shield(self._end()), timeout)
            return True
        except TimeoutError:
            return False

    async def sessions(self) -> list[AsyncSession]:
        return cast(list[AsyncSession], self._console.sessions())

    async def open_session(self) -> AsyncSession:
        return cast(AsyncSession, self._console.open_session())

    def events(self) -> AsyncIterator[Event]:
        """The console's events from now on, until it ends."""
        self._console._started()
        events: asyncio.Queue[Event | None] = asyncio.Queue[Event | None](_EVENTS_HELD)
        if self._end().done():
            events.put_nowait(None)
        self._queues.append(events)
        return self._events_of(events)

    async def _events_of(self, events: asyncio.Queue[Event | None]) -> AsyncIterator[Event]:
        try:
            while (event := await events.get()) is not None:
                yield event
        finally:
            self._queues.remove(events)

    def _on_events(self) -> None:
        try:
            chunk = os.read(self._descriptor, 1 << 16)
        except BlockingIOError:
            return
        if not chunk:
            asyncio.get_running_loop().remove_reader(self._descriptor)
            for events in self._queues:
                put_dropping(events, None)
            if not self._end().done():
                self._end().set_result(True)
            return
        *lines, self._pending = (self._pending + chunk).split(b"\n")
        for line in lines:
            message = json.loads(line)
            if message["event"] == "authorize":
                asyncio.get_running_loop().create_task(self._decide(message))
                continue
            event = event_of(message)
            for events in self._queues:
                put_dropping(events, event)

    async def _decide(self, message: dict[str, Any]) -> None:
        request = request_of(message)
        decide = self._authorize
        assert decide is not None  # only then are admissions asked for
        role: object
        try:
            if inspect.iscoroutinefunction(decide):
                role = await decide(request)
            else:
                role = await asyncio.get_running_loop().run_in_executor(None, decide, request)
                if inspect.isawaitable(role):
                    role = await role
        except Exception as error:
            role = error
        role, reason = answer_of(role)
        self._console._handle.answer(message["request"], role, reason)

    async def __aenter__(self) -> Self:
        return await self.start()

    async def __aexit__(self, *exc: object) -> None:
        await self.stop()

    def __repr__(self) -> str:
        return repr(self._console).replace("pelicorn.Console", "pelicorn.AsyncConsole")
