"""The benchmark harness, run end to end at tiny sizes so that it keeps working.

Speed is never checked here: only what holds on any machine, however loaded.
"""

import json
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
# The browser figure needs the browser tests' Playwright: the browser suite
# runs it (tests/browser/bench.test.mjs).
FIGURES = {"throughput", "echo_latency", "scale", "backpressure", "interrupt", "startup",
           "fairness", "ack_liar", "resume", "guessing", "tls", "junk_chains", "sharing", "recording",
           "file_transfer"}


def test_quick_run_measures_every_figure(tmp_path):
    results = tmp_path / "bench.json"
    only = [argument for figure in sorted(FIGURES) for argument in ("--only", figure)]
    done = subprocess.run(
        [sys.executable, str(ROOT / "bench" / "run.py"), "--quick", *only, "--json", str(results)],
        capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr

    figures = json.loads(results.read_text())["figures"]
    assert set(figures) == FIGURES
    table = done.stdout
    # Figures 9 and 10 are the browser's.
    assert all(f"| {number} " in table for number in [*range(1, 9), 11, 12, *range(14, 24)]), table

    # Every session opened by one client echoes, and a flood read at 1 MB/s
    # does not pile up in the server: without flow control it would grow by
    # tens of megabytes even in this short run.
    scale = figures["scale"]
    assert scale["echoed"] == scale["sessions"]
    assert figures["backpressure"]["growth_bytes"] < 16 * 1024 * 1024
    # Nor does output that a client claims to have read but never did.
    assert figures["ack_liar"]["growth_bytes"] < 16 * 1024 * 1024
    # The echo was measured beside floods that did flow.
    fairness = figures["fairness"]
    assert all(flood["bytes"] > 0 for flood in fairness["floods"]), fairness["floods"]
    # Every resume continued where its client left off (the harness checks
    # token and offset).
    assert len(figures["resume"]["first_byte_samples_ns"]) == figures["resume"]["rounds"]
    # The harness refuses runs whose output lost or gained bytes; this is the
    # byte count both sides agreed on (4 MB of lines, each LF sent as CR LF).
    assert figures["throughput"]["bytes"] == 4_040_000
    # The same bytes arrived over TLS, where the client checked the
    # console's certificate, and every prompt came through it.
    tls = figures["tls"]
    assert tls["bytes"] == 4_040_000
    assert len(tls["tls_connect_samples_ns"]) == tls["connect_to_prompt_rounds"] > 0
    # Every junk chain was refused (the harness checks), at the console's
    # bound and beyond OpenSSL's, and the rightful user's echo came through
    # beside the clients sending them.
    junk = figures["junk_chains"]
    assert junk["chain_bytes"]["openssl_bound"] > 96 * 1024 > junk["chain_bytes"]["console_bound"]
    assert len(junk["echo_beside_junk_samples_ns"]) >= junk["echo_rounds"]
    assert junk["junk_attempts"] > 0
    # A recording held all of the output it was measured with.
    recording = figures["recording"]
    assert recording["bytes"] == 4_040_000 and recording["file_bytes"] > recording["bytes"]
    # The transfer's owner got all of figure 1's bytes as transfer data.
    transfer = figures["file_transfer"]
    assert all(run["bytes"] >= 4_040_000 for run in transfer["runs"]["transfer"])
    # In a shared session the writer alone got all of the output, as the
    # page of the console unshared did, and every viewer but the one that
    # never reads got output too; for seq's lines as for figure 1's.
    sharing = figures["sharing"]
    assert sharing["lines"]["bytes"] == 4_040_000
    assert sharing["seq"]["bytes"] == len("".join(f"{i}\r\n" for i in range(1, sharing["seq_lines"] + 1)))
    for kind in ("lines", "seq"):
        viewers = [run["viewer_bytes"] for run in sharing[kind]["runs"]["viewed"]]
        assert all(counts[0] == 0 and all(counts[1:]) for counts in viewers), viewers
    # No guess is checked beyond the schedule, however the guesser times it.
    guessing = figures["guessing"]
    assert guessing["checked_401"] <= guessing["schedule_checks"], guessing
    # Each Ctrl-C round counts the output that still arrived after it.
    assert len(figures["interrupt"]["console_drained_bytes"]) == figures["interrupt"]["rounds"]


def test_quick_run_of_the_background_console_figures(tmp_path):
    results = tmp_path / "python_api.json"
    done = subprocess.run([sys.executable, str(ROOT / "bench" / "python_api.py"), "--quick",
                           "--json", str(results)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    figures = json.loads(results.read_text())
    assert set(figures) == {"cpu", "echo", "screen"}
    # The page read the flood while the loop ran beside it.
    assert figures["cpu"]["flood_bytes"] > 0
