#!/usr/bin/env python3
"""The figures of pelicorn.Console, the console a program holds, each a ratio
to a baseline measured in the same run:

  cpu      a CPU-bound Python loop while a console in the same process serves
           a flood to a page, against the same loop with no console (goal:
           at least 0.95 of its speed);
  echo     send("echo X") -> expect("X") in a console's session, against the
           same round trip with pexpect on a bare pseudo-terminal (goal: p50
           within 2x);
  screen   screen() of a 200x50 screen of coloured text (goal: p50 under 1 ms),
           beside the time of an empty call to the console for scale.

    python3 bench/python_api.py [--quick] [--json PATH]

The page is a protocol client in a child process, so that only the console
shares this process with the loop. Runs alternate between the two sides of
a pair, so that a change in the machine's load falls on both.
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import time
from pathlib import Path

import pexpect

import pelicorn

ROOT = Path(__file__).resolve().parents[1]
SHELL = ["bash", "--norc", "--noprofile"]

# The page: attaches, then reads and acknowledges output until SIGTERM, when
# it says how many bytes it read.
PAGE = f"""
import signal, sys
sys.path.insert(0, {str(ROOT / "tests" / "python")!r})
from consoles import reaching
page = reaching(sys.argv[1]).client(max_queue=None)
read = 0
signal.signal(signal.SIGTERM, lambda *_: (print(read, flush=True), sys.exit()))
print("attached", flush=True)
while True:
    kind, payload = page.read_message(60)
    read += len(payload)
    page.output = b""  # counted, not kept
"""


def loop_seconds(rounds: int) -> float:
    """The time a fixed CPU-bound loop takes."""
    started = time.perf_counter()
    total = 0
    for number in range(rounds):
        total += number * number % 7
    return time.perf_counter() - started


def cpu_figure(runs: int, rounds: int) -> dict:
    """Runs alternate: the loop while a page reads a flood, then the loop
    once the page has left (its session hung up with it: grace=0)."""
    with_console, alone, flood_bytes = [], [], 0
    with pelicorn.Console(["bash", "-c", "while :; do printf '%s\\n' {1..2000}; done"],
                          port=0, grace=0) as console:
        for _ in range(runs):
            page = subprocess.Popen([sys.executable, "-c", PAGE, console.url],
                                    stdout=subprocess.PIPE, text=True)
            try:
                assert page.stdout.readline().strip() == "attached"
                time.sleep(0.2)  # the flood under way
                with_console.append(loop_seconds(rounds))
            finally:
                page.terminate()
                flood_bytes += int(page.communicate(timeout=30)[0].strip() or 0)
            wait_for(lambda: not console.sessions(), "the flooding session to end")
            alone.append(loop_seconds(rounds))
    # The loop's speed is the inverse of its time: the ratio of the medians.
    speed = statistics.median(alone) / statistics.median(with_console)
    return {"speed_ratio": speed, "goal": ">= 0.95", "flood_bytes": flood_bytes,
            "alone_s": alone, "with_console_s": with_console}


def wait_for(condition, what: str, timeout: float = 30) -> None:
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError(f"waited {timeout} s for {what}")
        time.sleep(0.01)


def echo_figure(rounds: int) -> dict:
    console_ns, bare_ns = [], []
    with pelicorn.Console(SHELL, port=0) as console:
        session = console.open_session()
        session.expect(r"[$#]$")
        bare = pexpect.spawn(SHELL[0], SHELL[1:], encoding="utf-8", echo=False)
        bare.delaybeforesend = None  # pexpect waits 50 ms before each send by default
        bare.expect(r"[$#] $")
        try:
            for number in range(rounds):
                # The shell computes the marker, so the echoed command never matches it.
                started = time.perf_counter_ns()
                session.send(f"echo R$(({number}+1000000))\n")
                session.expect(f"^R{number + 1000000}$")
                console_ns.append(time.perf_counter_ns() - started)
                started = time.perf_counter_ns()
                bare.sendline(f"echo R$(({number}+1000000))")
                bare.expect(f"R{number + 1000000}\r\n")
                bare_ns.append(time.perf_counter_ns() - started)
        finally:
            bare.close(force=True)
    console_p50, bare_p50 = statistics.median(console_ns), statistics.median(bare_ns)
    return {"p50_ratio": console_p50 / bare_p50, "goal": "<= 2", "console_p50_ms":
            console_p50 / 1e6, "pexpect_p50_ms": bare_p50 / 1e6}


def screen_figure(rounds: int) -> dict:
    taken_ns, empty_ns = [], []
    with pelicorn.Console(SHELL, port=0) as console:
        session = console.open_session()
        session.resize(200, 50)
        # 50 rows of 200 cells, each cell's colour its own.
        session.send("stty -echo; for r in $(seq 50); do for c in $(seq 200); do "
                     "printf '\\033[38;5;%dm\\033[48;2;%d;%d;0m%s' $((c%256)) $r $c "
                     "$((c%10)); done; done; printf '\\033[0m'; echo; echo painted\n")
        session.expect("^painted$", timeout=60)
        for _ in range(rounds):
            started = time.perf_counter_ns()
            screen = session.screen()
            taken_ns.append(time.perf_counter_ns() - started)
            started = time.perf_counter_ns()
            session.size  # a call answered by the console's thread, for scale
            empty_ns.append(time.perf_counter_ns() - started)
        assert (screen.columns, screen.rows) == (200, 50)
        assert screen.row(10)[5].background is not None
    return {"p50_ms": statistics.median(taken_ns) / 1e6, "goal": "< 1 ms",
            "listing_p50_ms": statistics.median(empty_ns) / 1e6}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="tiny sizes: checks the harness")
    parser.add_argument("--json", type=Path, help="write the figures here")
    options = parser.parse_args()
    quick = options.quick
    figures = {
        "cpu": cpu_figure(runs=2 if quick else 7, rounds=200_000 if quick else 3_000_000),
        "echo": echo_figure(rounds=5 if quick else 200),
        "screen": screen_figure(rounds=5 if quick else 300),
    }
    print("| figure | measured | goal |")
    print("|---|---|---|")
    print(f"| loop speed beside a flooding console | {figures['cpu']['speed_ratio']:.3f} "
          f"of alone ({figures['cpu']['flood_bytes'] / 1e6:.0f} MB to the page meanwhile) "
          f"| >= 0.95 |")
    print(f"| send -> expect p50, to pexpect's | {figures['echo']['p50_ratio']:.2f}x "
          f"({figures['echo']['console_p50_ms']:.2f} ms to "
          f"{figures['echo']['pexpect_p50_ms']:.2f} ms) | <= 2x |")
    print(f"| screen() of 200x50 in colour, p50 | {figures['screen']['p50_ms']:.3f} ms "
          f"(a listing: {figures['screen']['listing_p50_ms']:.3f} ms) | < 1 ms |")
    if options.json:
        options.json.write_text(json.dumps(figures, indent=2))


if __name__ == "__main__":
    main()
