"""pelicorn: a command's terminal in your web browser."""

from ._settings import serve
from ._web_console import start_web_console

__version__ = "0.1.0"
__all__ = ["__version__", "serve", "start_web_console"]
