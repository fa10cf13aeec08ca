"""pelicorn.serve's hand-off to the console library"""

from typing import Callable, Optional

def serve(settings: dict[str, object], on_ready: Optional[Callable[[str], object]]) -> int:
    """Serves until the console ends; returns the console library's status."""
    ...

def check(settings: dict[str, object]) -> str:
    """The reason the settings are refused (naming the setting), or an empty string."""
    ...
