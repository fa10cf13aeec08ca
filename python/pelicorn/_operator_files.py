"""Reading the files the operator names (a theme, a configuration file, a
credential file) so that none of them can hold up or swamp the start: a FIFO
or a device would block the open or never end, so only a regular file is
read, opened without blocking, and only up to a bound."""

import os
import stat
from typing import NamedTuple, Union

FilePath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# The most each kind of file may hold: a theme as much as the console takes,
# a configuration or a credential file far more than any needs.
LONGEST_THEME = 8 * 1024
LONGEST_CONFIG = 1024 * 1024
LONGEST_CREDENTIAL_FILE = 64 * 1024


class OperatorFile(NamedTuple):
    """What was read of a file: its bytes and its mode (for a check of who may read it)."""
    data: bytes
    mode: int


def read_operator_file(path: FilePath, what: str, most: int) -> OperatorFile:
    """The whole of the regular file at path, if it holds at most `most`
    bytes; ValueError naming it (as `what 'path'`) when it is not a regular
    file or holds more, and OSError when it cannot be opened or read."""
    # O_NONBLOCK: opening a FIFO for reading waits for a writer otherwise.
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    try:
        mode = os.fstat(descriptor).st_mode
        if not stat.S_ISREG(mode):
            raise ValueError(f"{what} {os.fsdecode(path)!r} is not a regular file: a FIFO or a "
                             f"device may never end")
        data = bytearray()
        while len(data) <= most:
            chunk = os.read(descriptor, most + 1 - len(data))
            if not chunk:
                break
            data += chunk
    finally:
        os.close(descriptor)
    if len(data) > most:
        raise ValueError(f"{what} {os.fsdecode(path)!r} is larger than {most} bytes")
    return OperatorFile(bytes(data), mode)
