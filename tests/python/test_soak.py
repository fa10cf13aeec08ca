"""Soak: thousands of clients connect, type and leave against one console.
Afterwards the serving process must hold as many descriptors as before, have
no child left (zombie or not), and its resident memory must be back near the
level it had after the first clients."""

import os
import re
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from consoles import Console, short_grace, wait_until
from test_faults import children_of, read_to_the_end, resident_kib

CYCLES = 2000
WARM_UP = 100      # cycles before the baseline is taken
CLIENTS = 4        # cycles run in parallel
MEMORY_SLACK_KIB = 1024


def descriptors(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def open_descriptors(pid: int) -> list[str]:
    """What each of pid's descriptors is, for a failure's message."""
    folder = Path(f"/proc/{pid}/fd")
    return sorted(os.readlink(entry) for entry in folder.iterdir())


def runs_the_shell(pid: int) -> bool:
    """Whether pid is (still) one of the sessions' shells, orphaned or not."""
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes() == b"sh\0"
    except (FileNotFoundError, ProcessLookupError):
        return False


def cycle(console: Console, number: int) -> int:
    """One client: connects, types a command, reads its output, and leaves
    (every other one by making the shell exit). Returns the shell's pid."""
    with console.client() as client:
        client.send_input(f"echo pid=$$ cycle={number}\r")
        output = client.read_until(re.compile(rb"pid=(\d+) cycle=%d\r" % number))
        shell = int(re.search(rb"pid=(\d+) cycle=%d\r" % number, output)[1])
        if number % 2:
            client.send_input("exit 3\r")
            read_to_the_end(client)
            assert client.exit_status == 3
    return shell


def run_cycles(console: Console, numbers: range) -> list[int]:
    with ThreadPoolExecutor(CLIENTS) as pool:
        return list(pool.map(lambda number: cycle(console, number), numbers))


def settle(console: Console) -> None:
    """Waits until every session's process has been hung up and reaped."""
    wait_until(lambda: not children_of(console.process.pid), "every session is reaped")


def test_connect_type_disconnect_cycles_leak_nothing():
    with Console(["sh"], **short_grace(1)) as console:  # hung up as each client leaves
        server = console.process.pid
        shells = run_cycles(console, range(WARM_UP))
        settle(console)
        baseline_descriptors = descriptors(server)
        baseline_memory = resident_kib(server)

        shells += run_cycles(console, range(WARM_UP, CYCLES))
        settle(console)

        # The last connections' sockets close a moment after their clients
        # leave; a leak keeps them (or others) open for good.
        wait_until(lambda: descriptors(server) <= baseline_descriptors,
                   f"the console holds its {baseline_descriptors} descriptors again "
                   f"(as the clients were done: {open_descriptors(server)})", timeout=10)
        assert [pid for pid in shells if runs_the_shell(pid)] == []
        if not os.environ.get("PELICORN_SANITIZED"):  # ASan's allocator keeps freed memory
            assert resident_kib(server) <= baseline_memory + MEMORY_SLACK_KIB
        assert console.process.poll() is None
