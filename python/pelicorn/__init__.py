"""pelicorn: a command's terminal in your web browser."""

from ._web_console import start_web_console

__version__ = "0.1.0"
__all__ = ["start_web_console", "__version__"]
