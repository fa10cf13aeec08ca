"""pelicorn.serve's hand-off to the console library"""

from collections.abc import Callable

# The rows of the settings table: field, name, kind, options, metavar, default,
# help, and whether it is one of start_tty's settings.
SETTINGS: tuple[tuple[str, str, str, str, str, str, str, bool], ...]

def serve(settings: dict[str, object], on_ready: Callable[[str], object] | None
          ) -> tuple[int, BaseException | None]:
    """Serves until the console ends; returns the console library's status and what on_ready raised, or None."""

def check(settings: dict[str, object]) -> str:
    """The reason the settings are refused (naming the setting), or an empty string."""
