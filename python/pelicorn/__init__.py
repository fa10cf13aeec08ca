"""pelicorn: a command's terminal in your web browser."""

from ._async import AsyncConsole, AsyncSession
from ._console import (
                       Cell,
                       Console,
                       ConsoleError,
                       Cursor,
                       Event,
                       OutputGap,
                       Page,
                       Request,
                       Screen,
                       Session,
)
from ._settings import serve
from ._web_console import start_web_console

__version__ = "0.1.0"
__all__ = ["AsyncConsole", "AsyncSession", "Cell", "Console", "ConsoleError", "Cursor", "Event",
           "OutputGap", "Page", "Request", "Screen", "Session", "__version__", "serve",
           "start_web_console"]
