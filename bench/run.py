#!/usr/bin/env python3
"""Measures the web console against this machine's own limits.

Every figure is a pair measured in the same run: the console (a real server
process, a real WebSocket client process over loopback) beside a baseline
measured by the same harness, usually a bare pseudo-terminal. Prints a table
and writes the figures as JSON. Needs pelicorn installed in this Python, a
C++17 compiler and Boost (for the measuring client, bench/client.cpp).

    python3 bench/run.py            # the full run, a few minutes on 2 cores
    python3 bench/run.py --quick    # tiny sizes, to check the harness works
    python3 bench/run.py --only throughput --baseline REF
                                    # figure 1 also for REF's console, in turns

The browser figures (bench/browser.mjs) also need Node.js and the browser
tests' Playwright with Debian's Chromium (`npm ci --prefix tests/browser`).
"""

import argparse
import asyncio
import base64
import concurrent.futures
import contextlib
import functools
import itertools
import json
import multiprocessing
import os
import platform
import re
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
from contextlib import contextmanager
from dataclasses import asdict, dataclass
from pathlib import Path
from typing import Iterator, Optional

from websockets.asyncio.client import connect

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench" / "harness"
RESULTS = ROOT / "bench" / "results"
# Where the servers' logs go: beside the JSON (main sets it).
logs = RESULTS / "logs"
CLIENT_SOURCE = ROOT / "bench" / "client.cpp"
PROTOCOL_HEADER = ROOT / "console" / "core" / "protocol.hpp"
CLIENT = BUILD / "bench-client"
BROWSER_SCRIPT = ROOT / "bench" / "browser.mjs"
PLAYWRIGHT = ROOT / "tests" / "browser" / "node_modules" / "playwright-core"

# The shell the console runs where a figure needs one: Debian's dash, light and
# free of the user's start-up files, so the figures do not depend on them.
SHELL = "sh"
PROMPT = "pelicorn-bench$ "
# Turns the terminal raw, says it is ready, then echoes every byte unchanged.
RAW_ECHO = ["sh", "-c", "stty raw -echo; printf R; exec cat"]
FLOOD = ["yes", "pelicorn flood"]
# The bounds of the console's flow-control window (docs/protocol.md), stated with the figures.
WINDOW = {"minimum_bytes": 16 * 1024, "maximum_bytes": 1024 * 1024}

# The protocol's constants, from the vectors the C++ and the page's unit tests check.
PROTOCOL = json.loads((ROOT / "tests" / "protocol" / "vectors.json").read_text())
OUTPUT, HELLO, EXIT = (PROTOCOL["server_types"][name] for name in ("output", "hello", "exit"))
INPUT, ACK, ATTACH = (PROTOCOL["client_types"][name] for name in ("input", "ack", "attach"))
SUBPROTOCOL = PROTOCOL["subprotocol"]
TOKEN_BYTES = PROTOCOL["token_bytes"]


@dataclass(frozen=True)
class Sizes:
    output_mb: int             # throughput: megabytes the command writes
    throughput_rounds: int     # alternating runs of console and bare terminal
    echo_rounds: int           # keystroke round trips on each side
    sessions: int              # concurrent shells
    backpressure_seconds: float
    slow_reader_rate: int      # bytes per second the slow client takes
    interrupt_rounds: int
    flood_before_interrupt: int  # output bytes received before each Ctrl-C
    startup_rounds: int
    browser_lines: int         # browser throughput: `seq 1 N` typed into the page
    browser_rounds: int        # alternating runs of the console and straight terminal.write
    browser_interrupts: int    # Ctrl-C rounds in the page


FULL = Sizes(200, 5, 5000, 200, 30, 1_000_000, 20, 1_000_000, 20, 1_000_000, 5, 20)
QUICK = Sizes(4, 1, 200, 10, 2, 1_000_000, 3, 100_000, 3, 10_000, 1, 2)


@dataclass(frozen=True)
class LoadSizes:
    """Sizes of the figures that load one console with other clients."""
    fairness_blocks: int       # quiet and flooded blocks of echo round trips, alternating
    fairness_rounds: int       # round trips per block
    flood_sessions: int        # sessions flooding beside the echo in a flooded block
    liar_seconds: float        # how long the acknowledgement liar runs
    liar_interval_ms: int      # time between its acknowledgements
    guess_seconds: float       # how long the password guesser runs


LOAD_SIZES = {FULL: LoadSizes(10, 200, 20, 12, 5, 10), QUICK: LoadSizes(2, 20, 3, 2, 5, 2)}


# ---- processes --------------------------------------------------------------

def build_client() -> Path:
    """Compiles the measuring client unless it is newer than its source."""
    newest_source = max(CLIENT_SOURCE.stat().st_mtime, PROTOCOL_HEADER.stat().st_mtime)
    if CLIENT.exists() and CLIENT.stat().st_mtime >= newest_source:
        return CLIENT
    BUILD.mkdir(parents=True, exist_ok=True)
    print("compiling the measuring client (once)...", file=sys.stderr, flush=True)
    compiler = os.environ.get("CXX", "g++")
    partial = CLIENT.with_name(f"{CLIENT.name}.{os.getpid()}")
    subprocess.run([compiler, "-std=c++17", "-O2", "-I", str(ROOT / "console"), "-o", str(partial),
                    str(CLIENT_SOURCE), "-lutil", "-lssl", "-lcrypto"],
                   check=True)
    partial.replace(CLIENT)  # whole, even when another run compiles at the same time
    return CLIENT


SCREEN_SOURCES = [ROOT / "bench" / "screen_model.cpp",
                  *(ROOT / "console" / "core" / f"{name}.cpp"
                    for name in ("screen_model", "screen_keeper", "output_history"))]
SCREEN_BENCH = BUILD / "screen-model-bench"


def build_screen_bench() -> Path:
    """Compiles the screen model's measurement (with libvterm) unless it is newer than its sources."""
    newest = max(source.stat().st_mtime for source in SCREEN_SOURCES)
    if SCREEN_BENCH.exists() and SCREEN_BENCH.stat().st_mtime >= newest:
        return SCREEN_BENCH
    BUILD.mkdir(parents=True, exist_ok=True)
    compiler = os.environ.get("CXX", "g++")
    partial = SCREEN_BENCH.with_name(f"{SCREEN_BENCH.name}.{os.getpid()}")
    subprocess.run([compiler, "-std=c++17", "-O2", f"-I{ROOT / 'console'}", "-o", str(partial),
                    *map(str, SCREEN_SOURCES), "-lvterm"], check=True)
    partial.replace(SCREEN_BENCH)
    return SCREEN_BENCH


SLOW_DISK_SOURCE = ROOT / "bench" / "slow_disk.c"
SLOW_DISK = BUILD / "slow-disk.so"


def build_slow_disk() -> Path:
    """Compiles the slow disk's write() (bench/slow_disk.c) unless it is newer than its source."""
    if SLOW_DISK.exists() and SLOW_DISK.stat().st_mtime >= SLOW_DISK_SOURCE.stat().st_mtime:
        return SLOW_DISK
    BUILD.mkdir(parents=True, exist_ok=True)
    partial = SLOW_DISK.with_name(f"{SLOW_DISK.name}.{os.getpid()}")
    subprocess.run([os.environ.get("CC", "cc"), "-O2", "-shared", "-fPIC", "-o", str(partial),
                    str(SLOW_DISK_SOURCE), "-ldl"], check=True)
    partial.replace(SLOW_DISK)
    return SLOW_DISK


def baseline_package(ref: str) -> Path:
    """REF's pelicorn, built once per commit into a folder of its own that goes
    first on a server's PYTHONPATH, so that one run can measure it beside the
    installed one. Builds from `git archive`, so the work tree is untouched."""
    commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--verify", f"{ref}^{{commit}}"],
                            stdout=subprocess.PIPE, text=True, check=True).stdout.strip()
    target = BUILD / f"baseline-{commit[:12]}"
    if (target / "pelicorn").is_dir():
        return target
    print(f"building {ref} ({commit[:12]}) for the baseline (once, minutes)...",
          file=sys.stderr, flush=True)
    BUILD.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=BUILD) as scratch:
        tree = Path(scratch) / "tree"
        archive = subprocess.Popen(["git", "-C", str(ROOT), "archive", commit], stdout=subprocess.PIPE)
        with tarfile.open(fileobj=archive.stdout, mode="r|") as files:
            files.extractall(tree)
        if archive.wait():
            raise RuntimeError(f"git archive {commit} failed")
        partial = Path(scratch) / "package"
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check",
                        "--no-build-isolation", "--no-deps", "--target", str(partial), str(tree)],
                       check=True, env={**os.environ, "CMAKE_BUILD_PARALLEL_LEVEL": "2"})
        partial.replace(target)
    return target


def baseline_env(package: Path) -> dict:
    """A server's environment that imports pelicorn from `package`, checked."""
    env = {"PYTHONPATH": str(package)}
    found = subprocess.run([sys.executable, "-c", "import pelicorn; print(pelicorn.__file__)"],
                           stdout=subprocess.PIPE, text=True, check=True,
                           env={**os.environ, **env}).stdout.strip()
    if not Path(found).is_relative_to(package):
        raise RuntimeError(f"the baseline imports pelicorn from {found}, not {package}")
    return env


def subprotocol_of(ref: str) -> str:
    """The protocol version the console of `ref` speaks, from its header: the
    measuring client asks for it (figure 1 uses only messages that have kept
    their form: attach, output, ack and exit)."""
    header = subprocess.run(["git", "-C", str(ROOT), "show", f"{ref}:console/core/protocol.hpp"],
                            stdout=subprocess.PIPE, text=True, check=True).stdout
    return re.search(r'subprotocol = "([^"]+)"', header)[1]


# The baseline for figure 1 (--baseline REF): the ref, its package folder and
# its protocol version (main sets it).
baseline = None


def run_client(*args, wait=True):
    """Runs the measuring client; returns its JSON, or the process when not waiting."""
    command = [str(CLIENT), *map(str, args)]
    if not wait:
        return subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    done = subprocess.run(command, stdout=subprocess.PIPE, text=True, timeout=600)
    if done.returncode:
        raise RuntimeError(f"the measuring client failed: {' '.join(command)}")
    return json.loads(done.stdout)


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


SERVE = """
import sys, time
from pelicorn import start_web_console
print(time.monotonic_ns(), flush=True)
sys.exit(0 if start_web_console(sys.argv[2:], port=int(sys.argv[1])) else 1)
"""


def serve_script(**settings) -> str:
    """A server's script that runs pelicorn.serve, the call that takes every
    setting, with these (the pairs that compare settings use it on both sides)."""
    return f"""
import sys, time
from pelicorn import serve
print(time.monotonic_ns(), flush=True)
sys.exit(0 if serve(sys.argv[2:], port=int(sys.argv[1]), **{settings!r}) else 1)
"""


class Server:
    """start_web_console in a child Python process (the call holds the GIL)."""

    def __init__(self, command, log_name, env=None, port=None, script=None):
        # Port 0 unless one is asked for: the console takes a free port and
        # says which, so that no other process can take it between a check
        # and the console's listen, and the harness never measures another
        # console that got there first.
        self.port = port or 0
        logs.mkdir(parents=True, exist_ok=True)
        self.log_path = logs / f"server-{log_name}.log"
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen(
            [sys.executable, "-c", script or SERVE, str(self.port), *command],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.log, text=True,
            env={**os.environ, **(env or {})})
        self.pid = self.process.pid
        line = self.process.stdout.readline()
        if not line:
            self.stop()
            raise RuntimeError(f"the console did not start ({self.log_path}):\n"
                               f"{self.log_path.read_text()}")
        self.started_ns = int(line)

    def __enter__(self):
        deadline = time.monotonic() + 60
        while self.process.poll() is None and time.monotonic() < deadline:
            if not self.port:
                serving = re.search(r"serving on https?://[^/]*:(\d+)/", self.log_path.read_text())
                if not serving:
                    time.sleep(0.01)
                    continue
                self.port = int(serving[1])
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                time.sleep(0.01)
        self.stop()
        # The log goes with the test's temporary folder: say what it says.
        raise RuntimeError(f"the console is not listening ({self.log_path}):\n"
                           f"{self.log_path.read_text()}")

    def __exit__(self, *_):
        self.stop()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self.log.close()

    def rss_bytes(self) -> int:
        """Resident memory of the server process alone (its children are separate)."""
        for line in Path(f"/proc/{self.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
        raise RuntimeError("the server process has no VmRSS")

    def cpu_seconds(self) -> float:
        fields = Path(f"/proc/{self.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def uri(self) -> str:
        return f"ws://127.0.0.1:{self.port}/ws"


# ---- statistics ---------------------------------------------------------------

def percentile(samples, fraction):
    ordered = sorted(samples)
    return ordered[max(0, min(len(ordered) - 1, round(fraction * len(ordered)) - 1))]


def micros(samples_ns, fraction):
    return percentile(samples_ns, fraction) / 1000


def millis(samples_ns, fraction=0.5):
    return percentile(samples_ns, fraction) / 1e6


# ---- figures --------------------------------------------------------------------

def output_file(megabytes: int) -> Path:
    """A file of `megabytes` million bytes of 100-byte text lines."""
    path = BUILD / f"output-{megabytes}MB.txt"
    if path.exists() and path.stat().st_size == megabytes * 1_000_000:
        return path
    line = bytes(range(33, 33 + 99)) + b"\n"
    block = line * 10_000
    partial = path.with_name(f"{path.name}.{os.getpid()}")
    with open(partial, "wb") as out:
        for _ in range(megabytes):
            out.write(block)
    partial.replace(path)
    return path


def drain_in_turns(rounds: int, targets: dict) -> dict:
    """Runs of `drain` for each target (name: (its server or None, the
    measuring client's target)), one of each in turn, `rounds` times, so that
    a burst of load hits all alike. Each run gets its rate (and its server's
    CPU seconds); every run must have received the same bytes."""
    runs = {name: [] for name in targets}
    for _ in range(rounds):
        for name, (server, target) in targets.items():
            cpu_before = server.cpu_seconds() if server else 0.0
            run = run_client("drain", 0, 0, *target)
            if server:
                run["server_cpu_seconds"] = server.cpu_seconds() - cpu_before
            run["bytes_per_second"] = run["bytes"] / run["seconds"]
            runs[name].append(run)
    if len({run["bytes"] for named in runs.values() for run in named}) != 1:
        raise RuntimeError(f"output was lost or added: {runs}")
    return runs


def median_rate(runs) -> float:
    return statistics.median(run["bytes_per_second"] for run in runs)


def throughput(sizes: Sizes) -> dict:
    command = ["cat", str(output_file(sizes.output_mb))]
    with contextlib.ExitStack() as servers:
        server = servers.enter_context(Server(command, "throughput"))
        targets = {"bare": (None, ("pty", *command)), "console": (server, ("ws", server.port))}
        if baseline:
            old = servers.enter_context(Server(command, "throughput-baseline",
                                               env=baseline_env(baseline["package"])))
            targets["baseline"] = (old, ("ws", old.port, baseline["subprotocol"]))
        runs = drain_in_turns(sizes.throughput_rounds, targets)
    console_runs, bare_runs = runs["console"], runs["bare"]
    console, bare = median_rate(console_runs), median_rate(bare_runs)
    result = {
        "bytes": bare_runs[0]["bytes"],
        "console_bytes_per_second": console,
        "bare_pty_bytes_per_second": bare,
        "ratio": console / bare,
        # Shares of one core over the transfer: a client near 1.0 would be the limit.
        "client_cpu_share": max(r["client_cpu_seconds"] / r["seconds"] for r in console_runs),
        "server_cpu_share": max(r["server_cpu_seconds"] / r["seconds"] for r in console_runs),
        "console_runs": console_runs,
        "bare_runs": bare_runs,
        "goal_met": console / bare >= 0.9,
    }
    if baseline:
        # The same console, unshared, built from an earlier commit: what a
        # change since then costs figure 1.
        before = median_rate(runs["baseline"])
        result["baseline"] = {"ref": baseline["ref"], "commit": baseline["package"].name,
                              "console_bytes_per_second": before, "runs": runs["baseline"],
                              "ratio": console / before, "goal_met": console / before >= 0.95}
    return result


def take_turns(blocks: int, rounds: int, bare_arguments, console_arguments, key="samples_ns"):
    """Lists of the measuring client (its `key`, and with it the samples) for
    the bare terminal and the console, taken in alternating blocks so that a
    burst of load hits both alike."""
    bare, console = {}, {}
    for _ in range(blocks):
        for runs, arguments in ((bare, bare_arguments), (console, console_arguments)):
            for name, values in run_client(*arguments(rounds)).items():
                runs.setdefault(name, []).extend(values)
    return bare, console


def echo_latency(sizes: Sizes) -> dict:
    with Server(RAW_ECHO, "echo") as server:
        bare_runs, console_runs = take_turns(
            25, max(1, sizes.echo_rounds // 25),
            lambda rounds: ("echo", rounds, "pty", *RAW_ECHO),
            lambda rounds: ("echo", rounds, "ws", server.port))
    bare, console = bare_runs["samples_ns"], console_runs["samples_ns"]
    result = {
        "round_trips": len(console),
        "console_p50_us": micros(console, 0.5), "console_p99_us": micros(console, 0.99),
        "bare_pty_p50_us": micros(bare, 0.5), "bare_pty_p99_us": micros(bare, 0.99),
    }
    result["goal_p99_us"] = 2 * result["bare_pty_p99_us"] + 200
    result["goal_met"] = result["console_p99_us"] <= result["goal_p99_us"]
    return result


async def read_output_until(ws, marker: bytes) -> None:
    """Reads (and acknowledges) output until marker has arrived, or any
    output at all when the marker is empty."""
    seen = None
    while seen is None or marker not in seen:
        message = await ws.recv()
        if message[0] == EXIT:
            raise RuntimeError("the shell exited early")
        if message[0] == OUTPUT:
            seen = (seen or b"")[-len(marker):] + message[1:]
            await ws.send(bytes([ACK]) + (len(message) - 1).to_bytes(4, "big"))


async def open_session(uri: str):
    ws = await connect(uri, compression=None, max_size=None, open_timeout=120, ping_interval=None,
                       subprotocols=[SUBPROTOCOL])
    await ws.send(bytes([ATTACH]))  # a new session
    await read_output_until(ws, b"")  # the first output: the prompt has begun
    return ws


async def echoes(ws, number: int) -> bool:
    # The shell prints "pelicorn-echo-N"; the terminal's echo of the typed
    # line still has the quotes in it, so it cannot match.
    await ws.send(bytes([INPUT]) + f"echo pelicorn-''echo-{number}\r".encode())
    try:
        await asyncio.wait_for(read_output_until(ws, f"pelicorn-echo-{number}".encode()), 60)
        return True
    except (asyncio.TimeoutError, RuntimeError):
        return False


async def open_and_check_sessions(server: "Server", count: int) -> dict:
    warm_up = await open_session(server.uri())  # first-session allocations are not per session
    await warm_up.close()
    await asyncio.sleep(0.5)
    idle_rss = server.rss_bytes()
    start = time.monotonic()
    sessions = await asyncio.gather(*(open_session(server.uri()) for _ in range(count)))
    open_seconds = time.monotonic() - start
    await asyncio.sleep(0.5)
    open_rss = server.rss_bytes()
    echoed = await asyncio.gather(*(echoes(ws, n) for n, ws in enumerate(sessions)))
    await asyncio.gather(*(ws.close() for ws in sessions))
    per_session = (open_rss - idle_rss) / count
    return {
        "sessions": count,
        "open_all_seconds": open_seconds,
        "idle_rss_bytes": idle_rss,
        "open_rss_bytes": open_rss,
        "rss_per_session_bytes": per_session,
        "echoed": sum(echoed),
        "goal_met": per_session < 64 * 1024 and all(echoed),
    }


def scale(sizes: Sizes) -> dict:
    with Server([SHELL], "scale") as server:
        return asyncio.run(open_and_check_sessions(server, sizes.sessions))


def idle_rss_after_warm_up(server: "Server") -> int:
    """The server's RSS once a first session has come and gone (its
    allocations are made once, not per session) and the server is idle."""
    run_client("drain", 0, 0.2, "ws", server.port)
    time.sleep(0.5)
    return server.rss_bytes()


def rss_while_running(server: "Server", client: subprocess.Popen, seconds: float, stalled: str):
    """The server's RSS every 100 ms while a client that should take `seconds` runs."""
    samples = []
    deadline = time.monotonic() + seconds + 60
    while client.poll() is None and time.monotonic() < deadline:
        samples.append(server.rss_bytes())
        time.sleep(0.1)
    if client.poll() is None:
        client.kill()
        raise RuntimeError(stalled)
    return samples


def backpressure(sizes: Sizes) -> dict:
    with Server(FLOOD, "backpressure") as server:
        baseline = idle_rss_after_warm_up(server)
        client = run_client("drain", sizes.slow_reader_rate, sizes.backpressure_seconds,
                            "ws", server.port, wait=False)
        samples = rss_while_running(server, client, sizes.backpressure_seconds,
                                    "the slow reader stalled: did flow control stop for good?")
        run = json.loads(client.stdout.read())
        if client.returncode or run["exited"]:
            raise RuntimeError("the slow reader failed or the flood stopped")
    growth = max(samples) - baseline
    return {
        "window": WINDOW,
        "seconds": run["seconds"],
        "reader_bytes_per_second": run["bytes"] / run["seconds"],
        "baseline_rss_bytes": baseline,
        "max_rss_bytes": max(samples),
        "growth_bytes": growth,
        "rss_samples_bytes": samples,
        "goal_met": growth < 4 * 1024 * 1024,
    }


def interrupt(sizes: Sizes) -> dict:
    shell = ["env", f"PS1={PROMPT}", SHELL]
    with Server(shell, "interrupt") as server:
        bare_runs, console_runs = take_turns(
            4, max(1, sizes.interrupt_rounds // 4),
            lambda rounds: ("interrupt", rounds, PROMPT, sizes.flood_before_interrupt, "pty", *shell),
            lambda rounds: ("interrupt", rounds, PROMPT, sizes.flood_before_interrupt, "ws", server.port))
    bare, console = bare_runs["samples_ns"], console_runs["samples_ns"]
    drained = console_runs["drained_bytes"]
    return {
        "rounds": len(console),
        "flood_bytes_before_interrupt": sizes.flood_before_interrupt,
        "console_p50_ms": millis(console), "console_max_ms": max(console) / 1e6,
        "bare_pty_p50_ms": millis(bare), "bare_pty_max_ms": max(bare) / 1e6,
        # Output that was on its way when Ctrl-C was pressed: what the window let out.
        "console_drained_bytes": drained,
        "console_drained_p50_bytes": percentile(drained, 0.5),
        "console_drained_max_bytes": max(drained),
        "bare_pty_drained_p50_bytes": percentile(bare_runs["drained_bytes"], 0.5),
        "goal_met": millis(console) < 100,
    }


# A process that only listens: the floor of how soon this harness can see a port open.
LISTEN_ONLY = """
import signal, socket, sys, time
print(time.monotonic_ns(), flush=True)
listener = socket.create_server(("127.0.0.1", int(sys.argv[1])))
signal.pause()
"""


def time_to_listen(server_script: str, port: int, *command) -> int:
    # The client polls before the server starts, so it sees the port open at once.
    waiter = run_client("wait-listen", port, wait=False)
    server = Server(command, "startup", port=port, script=server_script)
    try:
        connected_ns = json.loads(waiter.communicate(timeout=60)[0])["connected_ns"]
        return connected_ns - server.started_ns
    finally:
        server.stop()


def startup(sizes: Sizes) -> dict:
    to_listen = [time_to_listen(SERVE, free_port(), SHELL) for _ in range(sizes.startup_rounds)]
    floor = [time_to_listen(LISTEN_ONLY, free_port()) for _ in range(sizes.startup_rounds)]
    bare_prompt = run_client("first-byte", sizes.startup_rounds, "pty", SHELL)["samples_ns"]
    with Server([SHELL], "startup") as server:
        to_prompt = run_client("first-byte", sizes.startup_rounds, "ws", server.port)["samples_ns"]
    result = {
        "rounds": sizes.startup_rounds,
        "listen_p50_ms": millis(to_listen), "listen_max_ms": max(to_listen) / 1e6,
        "bare_listen_p50_ms": millis(floor),
        "first_prompt_byte_p50_ms": millis(to_prompt),
        "first_prompt_byte_max_ms": max(to_prompt) / 1e6,
        "bare_pty_first_prompt_byte_p50_ms": millis(bare_prompt),
    }
    result["goal_met"] = result["listen_p50_ms"] < 20 and result["first_prompt_byte_p50_ms"] < 20
    return result


# A terminal that takes its part from the first key typed after it says it is
# raw ("R"): F makes it flood like `yes`; any other key is echoed, and so is
# everything after it. One console can then serve floods and an echo at once.
FLOOD_KEY = "F"
FLOOD_OR_ECHO = ["sh", "-c", "stty raw -echo; printf R; key=$(dd bs=1 count=1 2>/dev/null); "
                 f'[ "$key" = {FLOOD_KEY} ] && exec yes "pelicorn flood"; printf %s "$key"; exec cat']


@contextmanager
def flooding(sessions: int, *target):
    """Keeps `sessions` terminals of the target (as the measuring client takes
    it) flooding, read at full speed by one client process; the dict yielded
    receives that client's figures once the flood has stopped."""
    client = subprocess.Popen([str(CLIENT), "flood", str(sessions), FLOOD_KEY, *map(str, target)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        if client.stdout.readline() != "flooding\n":
            raise RuntimeError("the flooding client did not start (its error is above)")
        run = {}
        yield run
        output = client.communicate(timeout=60)[0]  # closing its input stops it
        if client.returncode:
            raise RuntimeError("the flooding client failed (its error is above)")
        run.update(json.loads(output))
    finally:
        if client.poll() is None:
            client.kill()
            client.wait()


# The console holds a session for a minute after its client leaves; a
# millisecond's grace instead ends a block's sessions with it.
SERVE_NO_GRACE = serve_script(grace="1ms")


def wait_for_commands_to_end(server: "Server") -> None:
    """Waits until the server has no command left running, so that one
    block's hang-ups do not weigh on the next block."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        tasks = Path(f"/proc/{server.pid}/task")
        if not any((task / "children").read_text().split() for task in tasks.iterdir()):
            return
        time.sleep(0.02)
    raise RuntimeError(f"the console's commands did not end: see {server.log_path}")


def fairness(sizes: Sizes) -> dict:
    load = LOAD_SIZES[sizes]
    echoes = {"quiet": [], "flooded": [], "bare_quiet": [], "bare_flooded": []}
    floods = []
    with Server(FLOOD_OR_ECHO, "fairness", script=SERVE_NO_GRACE) as server:
        console, bare = ("ws", server.port), ("pty", *FLOOD_OR_ECHO)

        def echo(*target):
            return run_client("echo", load.fairness_rounds, *target)["samples_ns"]

        for _ in range(load.fairness_blocks):
            echoes["quiet"] += echo(*console)
            with flooding(load.flood_sessions, *console) as flood:
                cpu_before, start = server.cpu_seconds(), time.monotonic()
                echoes["flooded"] += echo(*console)
                flood["server_cpu_share"] = (server.cpu_seconds() - cpu_before) / (time.monotonic() - start)
            floods.append(flood)
            wait_for_commands_to_end(server)
            # The machine's own part: the same echo beside the same floods,
            # each terminal read by a thread of its own, no server between.
            echoes["bare_quiet"] += echo(*bare)
            with flooding(load.flood_sessions, *bare):
                echoes["bare_flooded"] += echo(*bare)
    if any(flood["bytes"] == 0 for flood in floods):
        raise RuntimeError(f"a flood sent nothing: {floods}")
    result = {
        "flood_sessions": load.flood_sessions,
        "round_trips_each": len(echoes["quiet"]),
        **{f"{name}_p{round(100 * fraction)}_us": micros(samples, fraction)
           for name, samples in echoes.items() for fraction in (0.5, 0.99)},
        "flood_bytes_per_second": sum(f["bytes"] for f in floods) / sum(f["seconds"] for f in floods),
        # Shares of one core while flooding: a client near 1.0 would be the limit.
        "client_cpu_share": max(f["client_cpu_seconds"] / f["seconds"] for f in floods),
        "server_cpu_share": max(f["server_cpu_share"] for f in floods),
        "floods": floods,
    }
    result["goal_p99_us"] = 3 * result["quiet_p99_us"] + 1000
    result["goal_met"] = result["flooded_p99_us"] <= result["goal_p99_us"]
    return result


SERVE_READ_ONLY = """
import sys, time
from pelicorn import start_web_console
print(time.monotonic_ns(), flush=True)
sys.exit(0 if start_web_console(sys.argv[2:], port=int(sys.argv[1]), writable=False) else 1)
"""


def ack_liar(sizes: Sizes) -> dict:
    load = LOAD_SIZES[sizes]
    with Server(FLOOD, "ack-liar", script=SERVE_READ_ONLY) as server:
        baseline = idle_rss_after_warm_up(server)
        client = run_client("liar", load.liar_interval_ms, load.liar_seconds, "ws", server.port,
                            wait=False)
        samples = rss_while_running(server, client, load.liar_seconds, "the lying client hung")
        run = json.loads(client.stdout.read())
        if client.returncode:
            raise RuntimeError(f"the lying client failed: see {server.log_path}")
    growth = max(samples) - baseline
    return {
        **run,
        "baseline_rss_bytes": baseline,
        "max_rss_bytes": max(samples),
        "growth_bytes": growth,
        "rss_samples_bytes": samples,
        "goal_met": growth < 4 * MIB,
    }


# ---- resuming ---------------------------------------------------------------------

# A command that writes a line every 10 ms: a resumed session always has
# output to show, held while no client was there or written just after.
TICKING = ["sh", "-c", "while :; do echo tick; sleep 0.01; done"]


async def attach(uri: str, token: bytes = b"", offset: int = 0):
    """A connection attached to a new session, or resuming `token`'s from
    `offset`; returns it with the hello's token and offset."""
    ws = await connect(uri, compression=None, max_size=None, open_timeout=120, ping_interval=None,
                       subprotocols=[SUBPROTOCOL])
    await ws.send(bytes([ATTACH]) + (token + offset.to_bytes(8, "big") if token else b""))
    hello = await ws.recv()
    if hello[0] != HELLO:
        raise RuntimeError(f"expected hello, got message type {hello[0]}")
    token_end = 2 + TOKEN_BYTES
    return ws, hello[2:token_end], int.from_bytes(hello[token_end:token_end + 8], "big")


async def first_output(ws) -> int:
    """Reads (and acknowledges) up to the first output message; returns its size."""
    while True:
        message = await ws.recv()
        if message[0] == OUTPUT:
            await ws.send(bytes([ACK]) + (len(message) - 1).to_bytes(4, "big"))
            return len(message) - 1
        if message[0] == EXIT:
            raise RuntimeError("the command exited")


async def measure_resumes(uri: str, rounds: int) -> dict:
    ws, token, offset = await attach(uri)
    hello_ns, first_byte_ns = [], []
    for _ in range(rounds):
        offset += await first_output(ws)
        await ws.close()
        await asyncio.sleep(0.05)  # the command goes on writing meanwhile
        start = time.perf_counter_ns()
        ws, resumed_token, resumed_at = await attach(uri, token, offset)
        hello_ns.append(time.perf_counter_ns() - start)
        if resumed_token != token or resumed_at != offset:
            raise RuntimeError("the session did not resume where the client left it")
        offset += await first_output(ws)
        first_byte_ns.append(time.perf_counter_ns() - start)
    await ws.close()
    return {"rounds": rounds, "hello_samples_ns": hello_ns, "first_byte_samples_ns": first_byte_ns}


# Connections open at once while the held sessions are made: few, so that
# what the server keeps afterwards is the sessions', not the connections'
# (freed memory stays with the allocator, and RSS never shrinks back).
HELD_BATCH = 10


async def held_session_memory(server: "Server", count: int) -> dict:
    """Server RSS growth per session with `count` shells held: each opened,
    shown its prompt and left, a few at a time."""
    warm_up = await open_session(server.uri())
    await warm_up.close()
    await asyncio.sleep(0.5)
    idle_rss = server.rss_bytes()
    for _ in range(0, count, HELD_BATCH):
        sessions = await asyncio.gather(*(open_session(server.uri()) for _ in range(HELD_BATCH)))
        await asyncio.gather(*(ws.close() for ws in sessions))
    await asyncio.sleep(0.5)
    held = -(-count // HELD_BATCH) * HELD_BATCH
    return {"held_sessions": held, "held_rss_per_session_bytes": (server.rss_bytes() - idle_rss) / held}


def resume(sizes: Sizes) -> dict:
    with Server(TICKING, "resume") as server:
        resumes = asyncio.run(measure_resumes(server.uri(), sizes.startup_rounds))
    with Server([SHELL], "held") as server:
        held = asyncio.run(held_session_memory(server, sizes.sessions))
    with Server([SHELL], "attached") as server:
        held["live_rss_per_session_bytes"] = \
            asyncio.run(open_and_check_sessions(server, sizes.sessions))["rss_per_session_bytes"]
    first_byte_ms = millis(resumes["first_byte_samples_ns"])
    beyond_live = held["held_rss_per_session_bytes"] - held["live_rss_per_session_bytes"]
    return {
        **resumes,
        **held,
        "hello_p50_ms": millis(resumes["hello_samples_ns"]),
        "first_byte_p50_ms": first_byte_ms,
        "first_byte_max_ms": millis(resumes["first_byte_samples_ns"], 1.0),
        "held_beyond_live_bytes": beyond_live,
        "goal_met": first_byte_ms < 50 and beyond_live < 64 * 1024,
    }


# ---- guessing the password -------------------------------------------------------

GUESS_CREDENTIAL = "alice:the right one"
# The console under the common descriptor limit, with a credential.
SERVE_GUARDED = """
import resource, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), hard))
from pelicorn import start_web_console
print(time.monotonic_ns(), flush=True)
sys.exit(0 if start_web_console(sys.argv[2:], port=int(sys.argv[1]),
                                credential=%r) else 1)
""" % GUESS_CREDENTIAL
GUESSERS = 50            # parallel connections of the guessing address
GIVE_UP_AFTER = 0.03     # each waits this long for an answer, then drops it
ATTACKER, RIGHTFUL_USER = "127.0.0.1", "127.0.0.2"
# The waits after wrong credentials (docs/protocol.md): from 0.1 s, doubling, up to 4 s.
FIRST_WAIT, LONGEST_WAIT = 0.1, 4.0


def basic_request(credential: str) -> bytes:
    token = base64.b64encode(credential.encode()).decode()
    return f"GET / HTTP/1.1\r\nHost: localhost\r\nAuthorization: Basic {token}\r\n\r\n".encode()


def status_within(port: int, source: str, request: bytes, seconds: float):
    """The status of the answer to request, or None when none came in time."""
    with socket.create_connection(("127.0.0.1", port), timeout=10,
                                  source_address=(source, 0)) as sock:
        sock.sendall(request)
        sock.settimeout(seconds)
        received = b""
        try:
            while b"\r\n" not in received:
                chunk = sock.recv(4096)
                if not chunk:
                    return None
                received += chunk
        except (TimeoutError, ConnectionResetError):
            return None
        return int(received.split(b" ", 2)[1])


def schedule_checks(seconds: float) -> int:
    """How many credentials one address can have checked in `seconds` when
    every check fails: one at once, then one after each wait."""
    checks, at, wait = 1, 0.0, FIRST_WAIT
    while at + wait <= seconds:
        at += wait
        checks += 1
        wait = min(wait * 2, LONGEST_WAIT)
    return checks


def rightful_login_ms(port: int) -> float:
    started = time.monotonic_ns()
    status = status_within(port, RIGHTFUL_USER, basic_request(GUESS_CREDENTIAL), 30)
    if status != 200:
        raise RuntimeError(f"the rightful user got {status}")
    return (time.monotonic_ns() - started) / 1e6


def guessing(sizes: Sizes) -> dict:
    """One address guessing the password on 50 connections, each giving up
    after 30 ms (a timing shortcut: a late answer would mean "wrong"); beside
    it, the rightful user logging in from another address."""
    seconds = LOAD_SIZES[sizes].guess_seconds
    with Server([SHELL], "guessing", script=SERVE_GUARDED) as server:
        alone_ms = [rightful_login_ms(server.port) for _ in range(5)]
        answers = {"checked_401": 0, "refused_429": 0, "none_in_time": 0}
        counting = threading.Lock()
        stop = time.monotonic() + seconds

        def guess(worker: int):
            count = 0
            while time.monotonic() < stop:
                status = status_within(server.port, ATTACKER,
                                       basic_request(f"alice:guess {worker}-{count}"),
                                       GIVE_UP_AFTER)
                count += 1
                key = {401: "checked_401", 429: "refused_429"}.get(status, "none_in_time")
                with counting:
                    answers[key] += 1

        with concurrent.futures.ThreadPoolExecutor(GUESSERS + 1) as pool:
            guessers = [pool.submit(guess, worker) for worker in range(GUESSERS)]
            time.sleep(min(1.0, seconds / 4))
            during_ms = []
            while time.monotonic() < stop - 0.5:
                during_ms.append(rightful_login_ms(server.port))
                time.sleep(0.25)
            for guesser in guessers:
                guesser.result()
    allowed = schedule_checks(seconds)
    worst_ms = max(during_ms)
    return {
        "seconds": seconds,
        "guessers": GUESSERS,
        "give_up_after_ms": GIVE_UP_AFTER * 1000,
        **answers,
        "guesses": sum(answers.values()),
        "checks_per_second": answers["checked_401"] / seconds,
        "schedule_checks": allowed,
        "schedule_checks_per_second": allowed / seconds,
        "rightful_alone_ms": alone_ms,
        "rightful_during_attack_ms": during_ms,
        "rightful_during_attack_max_ms": worst_ms,
        "goal_met": answers["checked_401"] <= allowed and worst_ms < 1000,
    }


def browser(sizes: Sizes) -> dict:
    """The page in Chromium, with the renderer it picks: output typed into it
    beside the same bytes written straight into its terminal, and Ctrl-C."""
    if not PLAYWRIGHT.exists():
        raise RuntimeError("the browser figures need the browser tests' Playwright: "
                           "run `npm ci --prefix tests/browser` first")
    shell = ["env", f"PS1={PROMPT}", SHELL]
    with Server(shell, "browser") as server:
        done = subprocess.run(
            ["node", str(BROWSER_SCRIPT), f"http://127.0.0.1:{server.port}/", PROMPT,
             "--lines", str(sizes.browser_lines), "--rounds", str(sizes.browser_rounds),
             "--interrupts", str(sizes.browser_interrupts), "--server-pid", str(server.pid)],
            stdout=subprocess.PIPE, text=True, timeout=900)
    if done.returncode:
        raise RuntimeError("the browser measurement failed (its errors are above)")
    result = json.loads(done.stdout)
    # The command alone: its output read from a bare terminal by the native
    # client, the page's end-to-end rate can be no better than this.
    bare_runs = [run_client("drain", 0, 0, "pty", "seq", "1", str(sizes.browser_lines))
                 for _ in range(sizes.browser_rounds)]
    result["bare_pty_runs"] = bare_runs
    result["bare_pty_bytes_per_second"] = statistics.median(
        run["bytes"] / run["seconds"] for run in bare_runs)
    result["throughput_goal_met"] = result["ratio"] >= 0.85
    result["interrupt_goal_met"] = result["interrupt_p50_ms"] <= 50
    result["goal_met"] = result["throughput_goal_met"] and result["interrupt_goal_met"]
    return result


def screen_model(sizes: Sizes) -> dict:
    """The server's screen model (libvterm): its heap with 1,000 lines of
    scrollback, its CPU per MB of output (set beside figure 1's rate, it says
    why the model is kept off the console's hot path), and a serialisation."""
    done = subprocess.run([str(build_screen_bench()), str(max(1, sizes.output_mb // 10))],
                          stdout=subprocess.PIPE, text=True, check=True, timeout=600)
    result = json.loads(done.stdout)
    result["plain_cpu_seconds_per_mb"] = result["plain_seconds"] / (result["plain_bytes"] / 1e6)
    result["repaint_cpu_seconds_per_mb"] = result["repaint_seconds"] / (result["repaint_bytes"] / 1e6)
    result["keep_cpu_seconds_per_mb"] = result["keep_seconds"] / (result["plain_bytes"] / 1e6)
    result["goal_met"] = result["model_bytes"] < 512 * 1024
    return result


# ---- TLS ------------------------------------------------------------------------------



def throwaway_certificate(folder: Path) -> tuple:
    """A self-signed certificate for 127.0.0.1 and its key (readable by its
    owner alone, as the console requires), made with openssl for this run."""
    openssl = shutil.which("openssl")
    if not openssl:
        raise RuntimeError("the TLS figures need openssl: run scripts/setup --tests")
    certificate, key = folder / "console.pem", folder / "console.key"
    subprocess.run([openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key),
                    "-out", str(certificate)], check=True, capture_output=True, timeout=60)
    key.chmod(0o600)
    return certificate, key


def tls(sizes: Sizes) -> dict:
    """Figure 1's output over TLS beside the same over plain TCP, in turns;
    and the time from the TCP connect (through the TLS handshake, the
    upgrade and the attach) to the prompt's first byte, for both."""
    command = ["cat", str(output_file(sizes.output_mb))]
    shell = [SHELL]
    with tempfile.TemporaryDirectory() as folder:
        certificate, key = throwaway_certificate(Path(folder))
        serve_plain = serve_script()
        serve_tls = serve_script(tls_certificate=str(certificate), tls_key=str(key))
        with Server(command, "tls-plain", script=serve_plain) as plain, \
                Server(command, "tls", script=serve_tls) as secure:
            runs = drain_in_turns(sizes.throughput_rounds, {
                "plain": (plain, ("ws", plain.port)),
                "tls": (secure, ("wss", secure.port, certificate))})
        with Server(shell, "tls-plain-prompt", script=serve_plain) as plain, \
                Server(shell, "tls-prompt", script=serve_tls) as secure:
            plain_prompt, tls_prompt = take_turns(
                4, max(1, sizes.startup_rounds // 4),
                lambda rounds: ("first-byte", rounds, "ws", plain.port),
                lambda rounds: ("first-byte", rounds, "wss", secure.port, certificate))
    plain_rate, tls_rate = median_rate(runs["plain"]), median_rate(runs["tls"])
    connect_plain, connect_tls = plain_prompt["connect_samples_ns"], tls_prompt["connect_samples_ns"]
    return {
        "bytes": runs["plain"][0]["bytes"],
        "plain_bytes_per_second": plain_rate,
        "tls_bytes_per_second": tls_rate,
        "ratio": tls_rate / plain_rate,
        "server_cpu_share": {name: max(r["server_cpu_seconds"] / r["seconds"] for r in named)
                             for name, named in runs.items()},
        "plain_runs": runs["plain"],
        "tls_runs": runs["tls"],
        "connect_to_prompt_rounds": len(connect_tls),
        "plain_connect_to_prompt_p50_ms": millis(connect_plain),
        "tls_connect_to_prompt_p50_ms": millis(connect_tls),
        "tls_connect_to_prompt_max_ms": max(connect_tls) / 1e6,
        "plain_connect_samples_ns": connect_plain,
        "tls_connect_samples_ns": connect_tls,
        "throughput_goal_met": tls_rate / plain_rate >= 0.85,
        # The bound of figure 6's prompt, now with the TLS handshake inside it.
        "connect_goal_met": millis(connect_tls) < 20,
    }


# ---- shared sessions -------------------------------------------------------------

# The console with one session shared by every page that attaches, as many
# as the memory figure attaches.
SERVE_SHARED = serve_script(shared=True, max_viewers=1000)
# The same, ending the session as soon as its last page leaves.
SERVE_SHARED_NO_GRACE = serve_script(shared=True, max_viewers=1000, grace=0)
VIEWERS, STALLED_VIEWERS = 10, 1
# Shown last by the commands below, so that a page that has it has the whole screen.
JOIN_MARK = "pelicorn-joined"
# Longer than the console waits after output before it trims the heap.
QUIET_SECONDS = 2
# A command that shows 2,000 lines (more than a screen, within 1,000 lines of
# scrollback and more), then the mark, and stays.
SHOWN_THEN_IDLE = ["sh", "-c", f"seq 1 2000; echo {JOIN_MARK}; exec sleep 3600"]


def on_cue(go: Path, then: str, *arguments) -> list:
    """A command that says "R", then runs the shell code `then` (with
    `arguments` as $1...) once `go` exists: every page attaches before the
    output it is measured on begins."""
    return ["sh", "-c", f'printf R; while [ ! -e "$0" ]; do sleep 0.005; done; {then}',
            str(go), *map(str, arguments)]


@contextmanager
def watching(server: "Server", pages: int, stalled: int = 0):
    """`pages` pages attached to the server's shared session by one client
    process, `stalled` of them never reading; yields that process, whose JSON
    (bytes read by each) follows once the command has exited."""
    client = subprocess.Popen([str(CLIENT), "watch", str(pages), str(stalled), "ws", str(server.port)],
                              stdout=subprocess.PIPE, text=True)
    try:
        if client.stdout.readline() != "watching\n":
            raise RuntimeError("the watching client did not start (its error is above)")
        yield client
    finally:
        if client.poll() is None:
            client.terminate()
        client.wait()
        client.stdout.close()


def writer_run(server: "Server", go: Path, viewers: int) -> dict:
    """Figure 1's output read by one page of the shared session, with
    `viewers` other pages attached (the first of them never reading)."""
    writer = subprocess.Popen([str(CLIENT), "drain-from", "R", "ws", str(server.port)],
                              stdout=subprocess.PIPE, text=True)
    try:
        if writer.stdout.readline() != "ready\n":
            raise RuntimeError("the writer did not see its command start (its error is above)")
        with contextlib.ExitStack() as pages:
            watchers = pages.enter_context(watching(server, viewers, STALLED_VIEWERS)) \
                if viewers else None
            cpu_before = server.cpu_seconds()
            go.touch()
            run = json.loads(writer.communicate(timeout=600)[0])
            run["server_cpu_seconds"] = server.cpu_seconds() - cpu_before
            if watchers:
                run["viewer_bytes"] = json.loads(watchers.communicate(timeout=60)[0])["bytes"]
    finally:
        go.unlink(missing_ok=True)
        if writer.poll() is None:
            writer.kill()
            writer.wait()
    if writer.returncode or not run["exited"]:
        raise RuntimeError(f"the writer failed: see {server.log_path}")
    run["bytes_per_second"] = run["bytes"] / run["seconds"]
    return run


def shared_memory(sizes: Sizes, go: Path) -> dict:
    """Server RSS: idle after a first session came and went (what is made once
    is not counted per session); with a session that has shown 110,000 lines
    (1,000 kept as scrollback) to one page and drawn its screen for a late
    one, once its output has been quiet long enough for the console to give
    the flood's freed memory back (heap_trimmer); and with `sizes.sessions`
    more pages attached."""
    long_then_idle = on_cue(go, f"seq 1 110000; echo {JOIN_MARK}; exec sleep 3600")
    with Server(long_then_idle, "shared-memory", script=SERVE_SHARED_NO_GRACE) as server:
        with watching(server, 1):
            pass
        wait_for_commands_to_end(server)
        time.sleep(0.5)
        rss = {"idle": server.rss_bytes()}
        with watching(server, 1):
            go.touch()
            run_client("join", 1, JOIN_MARK, "ws", server.port)
            time.sleep(QUIET_SECONDS)
            rss["session"] = server.rss_bytes()
            with watching(server, sizes.sessions):
                time.sleep(0.5)
                rss["viewers"] = server.rss_bytes()
    return rss


def shared_against_unshared(sizes: Sizes, go: Path, name: str, then: str, *arguments) -> dict:
    """The writer of a shared session alone and with viewers attached (one
    never reading), against the one page of the same console unshared, in
    turns, for the command `then`; and the server's CPU seconds per MB."""
    command = on_cue(go, then, *arguments)
    runs = {"unshared": [], "alone": [], "viewed": []}
    with Server(command, f"{name}-unshared", script=SERVE) as unshared, \
            Server(command, f"{name}-shared", script=SERVE_SHARED) as shared:
        for _ in range(sizes.throughput_rounds):
            runs["unshared"].append(writer_run(unshared, go, 0))
            runs["alone"].append(writer_run(shared, go, 0))
            runs["viewed"].append(writer_run(shared, go, VIEWERS))
    # Alone, the writer reads all the output. Beside faster pages it may fall
    # a window behind and skip ahead to the screen (docs/protocol.md), so its
    # rate is that of the command's output as it reaches the writer: all of
    # it over the time from the first byte to the exit.
    command_bytes = runs["unshared"][0]["bytes"]
    if any(run["bytes"] != command_bytes for run in runs["alone"] + runs["unshared"]):
        raise RuntimeError(f"a page alone lost or gained output: {runs}")
    for run in runs["viewed"]:
        run["bytes_per_second"] = command_bytes / run["seconds"]
    rates = {kind: median_rate(each) for kind, each in runs.items()}
    cpu = {kind: statistics.median(run["server_cpu_seconds"] for run in each) / (command_bytes / 1e6)
           for kind, each in runs.items()}
    return {
        "bytes": command_bytes,
        **{f"{kind}_bytes_per_second": rate for kind, rate in rates.items()},
        **{f"{kind}_cpu_seconds_per_mb": seconds for kind, seconds in cpu.items()},
        "alone_ratio": rates["alone"] / rates["unshared"],
        "viewed_ratio": rates["viewed"] / rates["unshared"],
        "cpu_ratio": cpu["alone"] / cpu["unshared"],
        "runs": runs,
        "throughput_goal_met": min(rates["alone"], rates["viewed"]) / rates["unshared"] >= 0.9,
        "cpu_goal_met": cpu["alone"] <= 2 * cpu["unshared"],
    }


def sharing(sizes: Sizes) -> dict:
    """A shared session: the writer's throughput alone and with viewers
    attached (one never reading) against the same console unshared, for
    figure 1's 100-byte lines and for seq's short ones; the time a late
    page takes to get the screen; the server's memory per viewer and per
    shared session with 1,000 lines of scrollback."""
    path = output_file(sizes.output_mb)
    # `seq 1 3000000` writes 25.9 MB to the terminal; as many per 200 MB of figure 1's.
    seq_lines = sizes.output_mb * 15_000
    with tempfile.TemporaryDirectory() as folder:
        go = Path(folder) / "go"
        lines = shared_against_unshared(sizes, go, "shared-lines", 'exec cat "$1"', path)
        short = shared_against_unshared(sizes, go, "shared-seq", f"exec seq 1 {seq_lines}")
        rss = shared_memory(sizes, go)
    with Server(SHOWN_THEN_IDLE, "shared-join", script=SERVE_SHARED) as server, \
            watching(server, 1):
        joins = run_client("join", sizes.startup_rounds, JOIN_MARK, "ws", server.port)["samples_ns"]
    per_viewer = (rss["viewers"] - rss["session"]) / sizes.sessions
    # With its two pages' connections: an upper bound.
    per_session = rss["session"] - rss["idle"]
    return {
        "viewers": VIEWERS, "stalled_viewers": STALLED_VIEWERS,
        "lines": lines, "seq": short,
        "seq_lines": seq_lines,
        "join_samples_ns": joins,
        "join_p50_ms": millis(joins),
        "idle_rss_bytes": rss["idle"],
        "rss_per_viewer_bytes": per_viewer,
        "rss_per_shared_session_bytes": per_session,
        "throughput_goal_met": lines["throughput_goal_met"] and short["throughput_goal_met"],
        "cpu_goal_met": lines["cpu_goal_met"] and short["cpu_goal_met"],
        "join_goal_met": millis(joins) < 10,
        "memory_goal_met": per_viewer < 32 * 1024 and per_session < 512 * 1024,
    }


# ---- junk client certificate chains ------------------------------------------------

# Clients that send a chain of junk certificates to a console that asks for one.
JUNK_CLIENTS = 4
# OpenSSL's own bound on a peer's chain, which such a client fills; and the
# console's (console/net/tls_context.cpp), which it can fill at most now.
OPENSSL_CHAIN_BYTES, CONSOLE_CHAIN_BYTES = 100 * 1024, 10 * 2048
# The handshakes an address may have fail at once (core/handshake_budget.hpp).
HANDSHAKE_BURST = 16


def openssl_certificate(folder: Path, name: str, ca: str = "") -> tuple:
    """name.pem and name.key: self-signed, or signed by the CA `ca`."""
    run = functools.partial(subprocess.run, check=True, capture_output=True, timeout=60, cwd=folder)
    if not ca:
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-days", "1", "-subj", f"/CN={name}", "-keyout", f"{name}.key",
             "-out", f"{name}.pem"])
    else:
        run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-subj", f"/CN={name}", "-keyout", f"{name}.key", "-out", f"{name}.csr"])
        run(["openssl", "x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey",
             f"{ca}.key", "-CAcreateserial", "-days", "1", "-out", f"{name}.pem"])
    (folder / f"{name}.key").chmod(0o600)
    return folder / f"{name}.pem", folder / f"{name}.key"


def junk_chain(folder: Path, name: str, most_bytes: int, junk: list) -> tuple:
    """A self-signed certificate (and its key) followed by as many of the
    junk ones as keep the TLS 1.3 Certificate message within most_bytes (5
    bytes of framing an entry), repeated as needed; and the message's size."""
    certificate, key = openssl_certificate(folder, name)
    pieces = [certificate.read_text()]
    size = 4 + 5 + len(ssl.PEM_cert_to_DER_cert(pieces[0]))
    for text in itertools.cycle(junk):
        if size + 5 + len(ssl.PEM_cert_to_DER_cert(text)) > most_bytes:
            break
        size += 5 + len(ssl.PEM_cert_to_DER_cert(text))
        pieces.append(text)
    chain = folder / f"{name}-chain.pem"
    chain.write_text("".join(pieces))
    return chain, key, size


def refused_handshake(port: int, source: str, context: ssl.SSLContext) -> bool:
    """One TLS handshake from `source`; False when the console completed it."""
    with socket.create_connection(("127.0.0.1", port), timeout=30,
                                  source_address=(source, 0)) as raw:
        try:
            with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                tls.recv(1)  # TLS 1.3: the client hears of a refusal on its first read
        except (ssl.SSLError, OSError):
            return True
    return False


def handshake_cpu_ms(server: "Server", context: ssl.SSLContext, rounds: int,
                     sources: Iterator) -> float:
    """The console's CPU per refused handshake, each from an address of its
    own so that no address runs out of handshakes."""
    before = server.cpu_seconds()
    for _ in range(rounds):
        if not refused_handshake(server.port, next(sources), context):
            raise RuntimeError("the console accepted a handshake it should refuse")
    return (server.cpu_seconds() - before) * 1000 / rounds


def wait_until_true(condition, seconds: float) -> None:
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError(f"waited {seconds} s in vain")
        time.sleep(0.05)


def send_junk(port: int, source: str, cafile: Path, chain: Path, chain_key: Path,
              stop, attempts, client: int) -> None:
    """One client sending a junk chain from `source` until told to stop."""
    context = ssl.create_default_context(cafile=str(cafile))
    context.load_cert_chain(chain, chain_key)
    while not stop.is_set():
        refused_handshake(port, source, context)
        with attempts.get_lock():
            attempts[client] += 1


async def tls_echo_ns(uri: str, context: ssl.SSLContext, rounds: int, seconds: float) -> list:
    """Echo round trips over WSS: `rounds` of them, and more until `seconds` have passed."""
    ws = await connect(uri, ssl=context, compression=None, max_size=None, open_timeout=120,
                       ping_interval=None, subprotocols=[SUBPROTOCOL])
    await ws.send(bytes([ATTACH]))
    await read_output_until(ws, b"")
    samples = []
    until = time.monotonic() + seconds
    for number in itertools.count():
        if number >= rounds and time.monotonic() >= until:
            break
        started = time.monotonic_ns()
        if not await echoes(ws, number):
            raise RuntimeError("the rightful user's echo did not come back")
        samples.append(time.monotonic_ns() - started)
    await ws.close()
    return samples


def junk_chains(sizes: Sizes) -> dict:
    """A console asking for client certificates: its CPU per refused
    handshake for a client with no certificate, with a chain of junk as large
    as OpenSSL allows and with one as large as the console allows; then the
    rightful user's echo alone and beside four clients, each at an address
    of its own, sending the costliest junk chain (the console's bound) again
    and again."""
    rounds, echo_rounds, echo_seconds = (200, 300, 5) if sizes is FULL else (10, 20, 0.5)
    loopback = (f"127.0.{n >> 8 & 255}.{n & 255}" for n in itertools.count(2 * 256 + 1)
                if 0 < n & 255 < 255)
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        certificate, key = throwaway_certificate(folder)
        openssl_certificate(folder, "ca")
        user_certificate, user_key = openssl_certificate(folder, "rightful", ca="ca")
        junk = [openssl_certificate(folder, f"junk{n}")[0].read_text() for n in range(24)]
        chains = {"openssl_bound": junk_chain(folder, "big", OPENSSL_CHAIN_BYTES - 1024, junk),
                  "console_bound": junk_chain(folder, "small", CONSOLE_CHAIN_BYTES - 64, junk)}

        def context(chain: Optional[Path] = None, chain_key: Optional[Path] = None):
            client = ssl.create_default_context(cafile=str(certificate))
            if chain:
                client.load_cert_chain(chain, chain_key)
            return client

        contexts = {"no_certificate": context(),
                    **{bound: context(chain, chain_key)
                       for bound, (chain, chain_key, _) in chains.items()}}
        script = serve_script(tls_certificate=str(certificate), tls_key=str(key),
                              tls_client_ca=str(folder / "ca.pem"))
        before = None
        if baseline:  # the same refusals by REF's console (--baseline REF)
            with Server([SHELL], "junk-chains-baseline", script=script,
                        env=baseline_env(baseline["package"])) as old:
                before = {kind: handshake_cpu_ms(old, client, rounds, loopback)
                          for kind, client in contexts.items()}
        with Server([SHELL], "junk-chains", script=script) as server:
            cpu_ms = {kind: handshake_cpu_ms(server, client, rounds, loopback)
                      for kind, client in contexts.items()}
            rightful = context(user_certificate, user_key)
            uri = f"wss://127.0.0.1:{server.port}/ws"
            alone = asyncio.run(tls_echo_ns(uri, rightful, echo_rounds, echo_seconds))
            # In processes of their own, so that they do not hold up the
            # measuring client's interpreter.
            stop = multiprocessing.Event()
            attempts = multiprocessing.Array("i", JUNK_CLIENTS)
            chain, chain_key, _ = chains["console_bound"]
            senders = [multiprocessing.Process(target=send_junk, args=(
                server.port, next(loopback), certificate, chain, chain_key, stop, attempts, n))
                for n in range(JUNK_CLIENTS)]
            for sender in senders:
                sender.start()
            # Past the burst each address gets at once: the steady attack.
            wait_until_true(lambda: min(attempts[:]) > HANDSHAKE_BURST, 120)
            cpu_before, wall_before = server.cpu_seconds(), time.monotonic()
            beside = asyncio.run(tls_echo_ns(uri, rightful, echo_rounds, echo_seconds))
            cpu_share = (server.cpu_seconds() - cpu_before) / (time.monotonic() - wall_before)
            stop.set()
            for sender in senders:
                sender.join(60)
    return {
        "handshakes_per_kind": rounds,
        "chain_bytes": {bound: size for bound, (_, _, size) in chains.items()},
        "refused_handshake_cpu_ms": cpu_ms,
        # None when too few handshakes ran for the CPU clock's ticks (--quick).
        "junk_to_no_certificate_ratio": {
            bound: cpu_ms[bound] / cpu_ms["no_certificate"] if cpu_ms["no_certificate"] else None
            for bound in chains},
        **({"baseline": {"ref": baseline["ref"], "commit": baseline["package"].name,
                         "refused_handshake_cpu_ms": before}} if before else {}),
        "echo_rounds": echo_rounds,  # at least: as many more as fit in echo_seconds
        "echo_alone_p50_ms": millis(alone),
        "echo_beside_junk_p50_ms": millis(beside),
        "echo_beside_junk_p99_ms": millis(beside, 0.99),
        "junk_attempts": sum(attempts[:]),
        "server_cpu_share_beside_junk": cpu_share,
        "echo_alone_samples_ns": alone,
        "echo_beside_junk_samples_ns": beside,
        # OpenSSL's bound is refused before the chain is read; the clients
        # sending the console's own bound run out of handshakes at once.
        "goal_met": cpu_ms["openssl_bound"] < 3 * cpu_ms["no_certificate"] and
                    millis(beside) < 2 * millis(alone) + 5,
    }


def recording(sizes: Sizes) -> dict:
    """Figure 1's output from a console that records every session, beside
    the same console not recording, in turns; and from one whose recordings
    go to a slow disk (bench/slow_disk.c), which must cost the recording, not
    the session. The file's size against the output's, from one run."""
    command = ["cat", str(output_file(sizes.output_mb))]
    with tempfile.TemporaryDirectory(dir=BUILD) as folder:
        disk, slow = Path(folder) / "disk", Path(folder) / "slow"
        with Server(command, "recording-off", script=serve_script()) as off, \
                Server(command, "recording", script=serve_script(record=str(disk))) as on, \
                Server(command, "recording-slow", script=serve_script(record=str(slow)),
                       env={"LD_PRELOAD": str(build_slow_disk())}) as slow_on:
            runs = drain_in_turns(sizes.throughput_rounds, {
                "off": (off, ("ws", off.port)), "on": (on, ("ws", on.port)),
                "slow": (slow_on, ("ws", slow_on.port))})
        file_bytes = min(path.stat().st_size for path in disk.glob("*.cast"))
        slow_log = (logs / "server-recording-slow.log").read_text()
    off_rate, on_rate, slow_rate = (median_rate(runs[name]) for name in ("off", "on", "slow"))
    output_bytes = runs["off"][0]["bytes"]
    return {
        "bytes": output_bytes,
        "off_bytes_per_second": off_rate,
        "on_bytes_per_second": on_rate,
        "slow_disk_bytes_per_second": slow_rate,
        "ratio": on_rate / off_rate,
        "slow_disk_ratio": slow_rate / off_rate,
        "file_bytes": file_bytes,
        "file_to_output": file_bytes / output_bytes,
        # The slow disk gives the recordings up rather than hold the sessions back.
        "slow_disk_recordings_given_up": slow_log.count("the session goes on unrecorded"),
        "server_cpu_share": {name: max(r["server_cpu_seconds"] / r["seconds"] for r in named)
                             for name, named in runs.items()},
        "runs": runs,
        "goal_met": on_rate / off_rate >= 0.9 and slow_rate / off_rate >= 0.9,
    }


# What a transfer program writes as it offers a ZMODEM download (sz's first header).
ZMODEM_OFFER = "**\x18B0"


class PeakMemory:
    """Samples servers' resident memory every few milliseconds while it is
    entered, keeping each one's peak."""

    def __init__(self, **servers):
        self.servers = servers
        self.peaks = {name: server.rss_bytes() for name, server in servers.items()}
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)

    def _sample(self) -> None:
        while not self._done.wait(0.005):
            for name, server in self.servers.items():
                self.peaks[name] = max(self.peaks[name], server.rss_bytes())

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *_):
        self._done.set()
        self._thread.join()


def file_transfer(sizes: Sizes) -> dict:
    """Figure 1's file as a file transfer's download: a command offers a
    ZMODEM transfer, the measuring client takes it and presses Enter, and the
    command `cat`s the file, which the console sends to the client alone as
    transfer data, acknowledged as output is; beside figure 1's `cat` on the
    same kind of console, in turns. The console's peak memory during each.
    (The transfer programs' own pace is theirs: this is the console's.)"""
    path = output_file(sizes.output_mb)
    offer_then_cat = ["sh", "-c", f"printf '{ZMODEM_OFFER}00000000000000\\r\\n'; read go; "
                                  f"exec cat '{path}'"]
    runs = {"output": [], "transfer": []}
    with Server(["cat", str(path)], "transfer-output") as plain, \
            Server(offer_then_cat, "transfer") as transfer:
        idle = {"output": plain.rss_bytes(), "transfer": transfer.rss_bytes()}
        with PeakMemory(output=plain, transfer=transfer) as memory:
            for _ in range(sizes.throughput_rounds):
                for name, server, mode in (("output", plain, ("drain", 0, 0)),
                                           ("transfer", transfer, ("transfer-drain", ZMODEM_OFFER))):
                    cpu_before = server.cpu_seconds()
                    run = run_client(*mode, "ws", server.port)
                    run["server_cpu_seconds"] = server.cpu_seconds() - cpu_before
                    run["bytes_per_second"] = run["bytes"] / run["seconds"]
                    runs[name].append(run)
    if min(run["bytes"] for run in runs["transfer"]) < runs["output"][0]["bytes"]:
        raise RuntimeError(f"the transfer lost bytes: {runs}")
    output_rate, transfer_rate = median_rate(runs["output"]), median_rate(runs["transfer"])
    return {
        "bytes": runs["output"][0]["bytes"],
        "output_bytes_per_second": output_rate,
        "transfer_bytes_per_second": transfer_rate,
        "ratio": transfer_rate / output_rate,
        "idle_rss_bytes": idle,
        "peak_rss_bytes": memory.peaks,
        "server_cpu_share": {name: max(r["server_cpu_seconds"] / r["seconds"] for r in named)
                             for name, named in runs.items()},
        "runs": runs,
        "goal_met": transfer_rate / output_rate >= 0.5 and
                    memory.peaks["transfer"] - idle["transfer"] < 64 * MIB,
    }


FIGURES = {
    "throughput": throughput,
    "echo_latency": echo_latency,
    "scale": scale,
    "backpressure": backpressure,
    "interrupt": interrupt,
    "startup": startup,
    "fairness": fairness,
    "ack_liar": ack_liar,
    "resume": resume,
    "guessing": guessing,
    "browser": browser,
    "screen_model": screen_model,
    "tls": tls,
    "junk_chains": junk_chains,
    "sharing": sharing,
    "recording": recording,
    "file_transfer": file_transfer,
}


# ---- report ---------------------------------------------------------------------

MIB = 1024 * 1024


CPU_PARTIES = {"chromium": "Chromium", "command": "command", "kernel_workers": "kernel workers",
               "server": "console"}


def cpu_summary(cpu: dict, parties) -> str:
    """How busy the machine was, and these parties' CPU seconds, from bench/browser.mjs."""
    used = ", ".join(f"{CPU_PARTIES[party]} {cpu['cpu_seconds'][party]:.2f} s" for party in parties)
    share = cpu["machine_busy_share"]
    busy = "busy share unmeasured" if share is None else f"{share:.0%} busy"
    return f"machine {busy}: {used}"


def rate_row(figure: str, rate: float, baseline_rate: float, baseline: str, goal: float, met: bool,
             console: str = ""):
    """The row of a throughput figure: two rates and their ratio against its goal."""
    return (figure, f"{rate / 1e6:.1f} MB/s{console}", f"{baseline_rate / 1e6:.1f} MB/s {baseline}",
            f"ratio {rate / baseline_rate:.2f} >= {goal:.2f}", met)


def p50_max_ms(p50: float, most: float, digits: int = 1) -> str:
    return f"p50 {p50:.{digits}f} ms (max {most:.{digits}f})"


def p50_p99_us(p50: float, p99: float) -> str:
    return f"p50 {p50:.0f} us, p99 {p99:.0f} us"


def table_rows(figures: dict):
    """(figure, console, baseline, goal, met) for each figure measured; met is
    None for a figure that only says where the time goes."""
    if t := figures.get("throughput"):
        yield rate_row("1 output throughput", t["console_bytes_per_second"],
                       t["bare_pty_bytes_per_second"], "bare pty", 0.9, t["goal_met"])
        if old := t.get("baseline"):
            yield rate_row(f"1b against {old['ref']}", t["console_bytes_per_second"],
                           old["console_bytes_per_second"], f"console of {old['ref']}", 0.95,
                           old["goal_met"])
    if e := figures.get("echo_latency"):
        yield ("2 keystroke echo", p50_p99_us(e["console_p50_us"], e["console_p99_us"]),
               p50_p99_us(e["bare_pty_p50_us"], e["bare_pty_p99_us"]) + " bare pty",
               f"p99 <= {e['goal_p99_us']:.0f} us", e["goal_met"])
    if s := figures.get("scale"):
        yield ("3 concurrent shells",
               f"{s['sessions']} open in {s['open_all_seconds']:.2f} s, "
               f"{s['rss_per_session_bytes'] / 1024:.1f} KiB each, {s['echoed']}/{s['sessions']} echo",
               f"idle server {s['idle_rss_bytes'] / MIB:.1f} MiB",
               "< 64 KiB/session, all echo", s["goal_met"])
    if b := figures.get("backpressure"):
        yield ("4 backpressure",
               f"+{b['growth_bytes'] / MIB:.2f} MiB over {b['seconds']:.0f} s "
               f"at {b['reader_bytes_per_second'] / 1e6:.2f} MB/s",
               f"idle server {b['baseline_rss_bytes'] / MIB:.1f} MiB; window "
               f"{b['window']['minimum_bytes'] // 1024} KiB-{b['window']['maximum_bytes'] // MIB} MiB",
               "growth < 4 MiB", b["goal_met"])
    if i := figures.get("interrupt"):
        yield ("5 Ctrl-C to prompt",
               p50_max_ms(i["console_p50_ms"], i["console_max_ms"])
               + f", {i['console_drained_p50_bytes'] / 1024:.0f} KiB drained",
               f"p50 {i['bare_pty_p50_ms']:.1f} ms bare pty",
               "p50 < 100 ms", i["goal_met"])
    if s := figures.get("startup"):
        yield ("6 start-up",
               f"listen {s['listen_p50_ms']:.1f} ms, prompt {s['first_prompt_byte_p50_ms']:.1f} ms (p50)",
               f"listen {s['bare_listen_p50_ms']:.1f} ms, prompt "
               f"{s['bare_pty_first_prompt_byte_p50_ms']:.1f} ms bare",
               "both < 20 ms", s["goal_met"])
    if f := figures.get("fairness"):
        yield ("7 fairness",
               p50_p99_us(f["flooded_p50_us"], f["flooded_p99_us"])
               + f" echo beside {f['flood_sessions']} floods "
               f"({f['flood_bytes_per_second'] / 1e6:.0f} MB/s)",
               p50_p99_us(f["quiet_p50_us"], f["quiet_p99_us"]) + " echo alone; bare pty "
               f"p99 {f['bare_quiet_p99_us']:.0f} us alone, {f['bare_flooded_p99_us']:.0f} us beside floods",
               f"p99 <= {f['goal_p99_us']:.0f} us", f["goal_met"])
    if a := figures.get("ack_liar"):
        yield ("8 acknowledgement liar",
               f"+{a['growth_bytes'] / MIB:.2f} MiB over {a['seconds']:.0f} s, "
               f"client receive buffer {a['receive_buffer_bytes']} B",
               f"idle server {a['baseline_rss_bytes'] / MIB:.1f} MiB",
               "growth < 4 MiB", a["goal_met"])
    if b := figures.get("browser"):
        yield rate_row(f"9 page throughput ({b['renderer']})", b["console_bytes_per_second"],
                       b["terminal_write_bytes_per_second"],
                       f"terminal.write; the command alone {b['bare_pty_bytes_per_second'] / 1e6:.1f} "
                       "MB/s on a bare pty", 0.85, b["throughput_goal_met"])
        yield (f"9a page CPU per run ({b['renderer']})",
               cpu_summary(b["console_cpu"], ("chromium", "command", "kernel_workers", "server")),
               cpu_summary(b["terminal_write_cpu"], ("chromium",)),
               "none: where the time goes", None)
        yield (f"10 page Ctrl-C ({b['renderer']})",
               p50_max_ms(b["interrupt_p50_ms"], b["interrupt_max_ms"], digits=0)
               + f", drained p50 {b['drained_p50_bytes'] / 1024:.0f} KiB",
               "keydown to the prompt drawn", "p50 <= 50 ms", b["interrupt_goal_met"])
    if g := figures.get("guessing"):
        yield ("12 password guessing",
               f"{g['checks_per_second']:.2f} checks/s of {g['guesses'] / g['seconds']:.0f} "
               f"guesses/s; rightful user in {g['rightful_during_attack_max_ms']:.0f} ms (max)",
               f"schedule {g['schedule_checks_per_second']:.2f} checks/s; user alone "
               f"{max(g['rightful_alone_ms']):.0f} ms",
               "checks <= schedule; user < 1 s", g["goal_met"])
    if r := figures.get("resume"):
        yield ("11 resume",
               "first byte " + p50_max_ms(r["first_byte_p50_ms"], r["first_byte_max_ms"])
               + f" after the connection; {r['held_rss_per_session_bytes'] / 1024:.1f} KiB "
               "per held session",
               f"{r['live_rss_per_session_bytes'] / 1024:.1f} KiB per attached session",
               "< 50 ms; held < attached + 64 KiB", r["goal_met"])
    if m := figures.get("screen_model"):
        yield ("13 screen model",
               f"{m['model_bytes'] / 1024:.0f} KiB with {m['scrollback_lines']} lines of scrollback; "
               f"folds {1 / m['plain_cpu_seconds_per_mb']:.1f} MB/s of lines, "
               f"{1 / m['repaint_cpu_seconds_per_mb']:.1f} MB/s of repaints; "
               f"serialised in {m['serialise_seconds'] * 1e3:.2f} ms ({m['serialised_bytes'] / 1024:.0f} KiB); "
               f"the keeper's copy {m['keep_cpu_seconds_per_mb'] * 1e6:.0f} us/MB",
               "80x24, libvterm 0.1.4; output in 4 KiB writes",
               "< 512 KiB", m["goal_met"])
    if t := figures.get("tls"):
        yield rate_row("14 TLS throughput", t["tls_bytes_per_second"], t["plain_bytes_per_second"],
                       "plain", 0.85, t["throughput_goal_met"], console=" over TLS")
        yield ("15 TLS connect to prompt",
               p50_max_ms(t["tls_connect_to_prompt_p50_ms"], t["tls_connect_to_prompt_max_ms"])
               + " over TLS",
               f"p50 {t['plain_connect_to_prompt_p50_ms']:.1f} ms plain",
               "p50 < 20 ms", t["connect_goal_met"])
    if j := figures.get("junk_chains"):
        cpu = j["refused_handshake_cpu_ms"]
        yield ("19 refused junk chain",
               f"{cpu['openssl_bound']:.2f} ms CPU at {j['chain_bytes']['openssl_bound'] // 1024} KB, "
               f"{cpu['console_bound']:.2f} ms at {j['chain_bytes']['console_bound'] // 1024} KB",
               f"{cpu['no_certificate']:.2f} ms with no certificate",
               "100 KB < 3x", cpu["openssl_bound"] < 3 * cpu["no_certificate"])
        yield (f"20 echo beside {JUNK_CLIENTS} junk chains",
               f"p50 {j['echo_beside_junk_p50_ms']:.1f} ms, p99 {j['echo_beside_junk_p99_ms']:.1f} ms"
               f" (console CPU {j['server_cpu_share_beside_junk']:.0%})",
               f"p50 {j['echo_alone_p50_ms']:.1f} ms alone", "p50 < 2x + 5 ms",
               j["echo_beside_junk_p50_ms"] < 2 * j["echo_alone_p50_ms"] + 5)
    if h := figures.get("sharing"):
        for kind, what in (("lines", "100-byte lines"), ("seq", "seq's lines")):
            s = h[kind]
            yield rate_row(f"16 shared writer alone, {what}", s["alone_bytes_per_second"],
                           s["unshared_bytes_per_second"], "unshared", 0.9,
                           s["alone_ratio"] >= 0.9)
            yield rate_row(f"16 shared writer with {h['viewers']} viewers, {what}",
                           s["viewed_bytes_per_second"], s["unshared_bytes_per_second"], "unshared",
                           0.9, s["viewed_ratio"] >= 0.9,
                           console=f" ({h['stalled_viewers']} never reading)")
            yield (f"16 shared CPU per MB, {what}",
                   f"{s['alone_cpu_seconds_per_mb']:.3f} s/MB shared",
                   f"{s['unshared_cpu_seconds_per_mb']:.3f} s/MB unshared",
                   f"ratio {s['cpu_ratio']:.2f} <= 2", s["cpu_goal_met"])
        yield ("17 late join to the screen",
               p50_max_ms(h["join_p50_ms"], max(h["join_samples_ns"]) / 1e6) + " at the client",
               "from the TCP connect", "p50 < 10 ms", h["join_goal_met"])
        yield ("18 shared session memory",
               f"{h['rss_per_viewer_bytes'] / 1024:.1f} KiB per viewer; "
               f"{h['rss_per_shared_session_bytes'] / 1024:.0f} KiB per session with its screen",
               f"idle server {h['idle_rss_bytes'] / MIB:.1f} MiB",
               "< 32 KiB; < 512 KiB", h["memory_goal_met"])
    if r := figures.get("recording"):
        yield rate_row("21 recording on", r["on_bytes_per_second"], r["off_bytes_per_second"],
                       "recording off", 0.9, r["ratio"] >= 0.9,
                       console=f" (file {r['file_to_output']:.2f} x the output)")
        yield rate_row("22 recording to a slow disk", r["slow_disk_bytes_per_second"],
                       r["off_bytes_per_second"], "recording off", 0.9,
                       r["slow_disk_ratio"] >= 0.9,
                       console=f" ({r['slow_disk_recordings_given_up']} recordings given up)")


    if f := figures.get("file_transfer"):
        grew = (f["peak_rss_bytes"]["transfer"] - f["idle_rss_bytes"]["transfer"]) / MIB
        yield rate_row("23 file transfer download", f["transfer_bytes_per_second"],
                       f["output_bytes_per_second"], "output (figure 1)", 0.5, f["ratio"] >= 0.5,
                       console=f" (peak RSS {f['peak_rss_bytes']['transfer'] / MIB:.1f} MiB, "
                               f"+{grew:.1f} MiB)")


def format_table(figures: dict) -> str:
    rows = [("figure", "console", "baseline (same run)", "goal", "met")]
    met = {True: "yes", False: "NO", None: "-"}
    rows += [(*row[:4], met[row[4]]) for row in table_rows(figures)]
    widths = [max(len(row[column]) for row in rows) for column in range(5)]
    lines = ["| " + " | ".join(cell.ljust(width) for cell, width in zip(row, widths)) + " |"
             for row in rows]
    lines.insert(1, "|" + "|".join("-" * (width + 2) for width in widths) + "|")
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="tiny sizes, to check the harness")
    parser.add_argument("--only", action="append", choices=FIGURES, help="run only this figure (repeatable)")
    parser.add_argument("--json", type=Path, default=RESULTS / "latest.json", help="where to write the figures")
    parser.add_argument("--baseline", metavar="REF",
                        help="measure figure 1 (and 19) also for the console of this git commit")
    options = parser.parse_args()

    sizes = QUICK if options.quick else FULL
    global logs, baseline
    logs = options.json.parent / "logs"
    build_client()
    if options.baseline:
        baseline = {"ref": options.baseline, "package": baseline_package(options.baseline),
                    "subprotocol": subprotocol_of(options.baseline)}
    load_before = os.getloadavg()[0]
    figures = {}
    for name in options.only or FIGURES:
        print(f"measuring {name}...", file=sys.stderr, flush=True)
        figures[name] = FIGURES[name](sizes)

    report = {
        "command": " ".join(["python3", "bench/run.py", *sys.argv[1:]]),
        "machine": {"cpus": os.cpu_count(), "kernel": platform.release(),
                    # Others' work on a shared machine slows both sides of each pair.
                    "load_average_before": load_before, "load_average_after": os.getloadavg()[0]},
        "sizes": asdict(sizes),
        "figures": figures,
    }
    options.json.parent.mkdir(parents=True, exist_ok=True)
    options.json.write_text(json.dumps(report, indent=2) + "\n")
    print(format_table(figures))
    print(f"load average {load_before:.1f} before, {os.getloadavg()[0]:.1f} after, "
          f"on {os.cpu_count()} CPUs; figures in {options.json}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
