"""`pelicorn play FILE`: a recording (an asciicast v2 file, as `--record`
writes them) replayed on the console's own page, served on this machine's
loopback or written out as one HTML file that needs no server.

    pelicorn play [--port PORT] FILE
    pelicorn play FILE --html OUT.html
"""

from __future__ import annotations

import argparse
import http.server
import json
import os
import sys
from collections.abc import Callable
from importlib import resources
from typing import Any

# Where the page holds its recording: the replay page's template has it empty.
RECORDING_SLOT = '<script id="pelicorn-recording" type="application/json">""</script>'
# The page's own policy, sent as a header too: a recording is a program's
# output, and nothing in it may reach the network, a form or a frame.
POLICY = ("default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
          "img-src data:; connect-src 'none'; form-action 'none'; base-uri 'none'; "
          "frame-ancestors 'none'")
LOOPBACK = "127.0.0.1"
ASCIICAST_VERSION = 2
EXIT_INTERRUPTED = 128 + 2


def read_recording(path: str) -> str:
    """The text of an asciicast v2 file; ValueError saying why a file is not one."""
    try:
        with open(path, "rb") as file:
            text = file.read().decode("utf-8", "replace")
    except OSError as error:
        raise ValueError(f"cannot read {path}: {error.strerror}") from None
    first_line = text.split("\n", 1)[0]
    try:
        header = json.loads(first_line)
    except ValueError:
        header = None
    if not isinstance(header, dict) or header.get("version") != ASCIICAST_VERSION:
        raise ValueError(f"{path} is not an asciicast v2 recording (its first line is not "
                         f"a header of version 2)")
    return text


def replay_page(recording: str) -> bytes:
    """The replay page holding this recording's text."""
    template = resources.files("pelicorn").joinpath("replay.html").read_text("utf-8")
    if template.count(RECORDING_SLOT) != 1:
        raise RuntimeError("the installed replay page has no place for a recording: reinstall "
                           "pelicorn")
    # As JSON in a script element: no "<" may end the element or open a comment.
    held = json.dumps(recording).replace("<", "\\u003c")
    slot = RECORDING_SLOT.replace('""', held)
    return template.replace(RECORDING_SLOT, slot).encode("utf-8")


def write_private(path: str, data: bytes) -> None:
    """Writes data to path, readable by its owner alone as the recording is."""
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)
    with os.fdopen(descriptor, "wb") as file:
        file.write(data)


def port_of(server: Any) -> int:
    """The port a server listens on."""
    return int(server.server_address[1])


def page_server(page: bytes, port: int) -> http.server.ThreadingHTTPServer:
    """A server on the loopback that answers / with the page and nothing else."""

    class ReplayHandler(http.server.BaseHTTPRequestHandler):
        server_version = "pelicorn-play"

        def do_GET(self) -> None:
            self.answer(with_body=True)

        def do_HEAD(self) -> None:
            self.answer(with_body=False)

        def answer(self, with_body: bool) -> None:
            # Only this machine's names: a web page that made its own name
            # point here (DNS rebinding) must not read the recording.
            port_text = f":{port_of(self.server)}"
            host = self.headers.get("Host", "")
            if host not in (f"{LOOPBACK}{port_text}", f"localhost{port_text}"):
                self.send_error(403, "this replay answers only to 127.0.0.1 and localhost")
                return
            if self.path.split("?", 1)[0] != "/":
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(page)))
            self.send_header("Content-Security-Policy", POLICY)
            self.send_header("X-Content-Type-Options", "nosniff")
            self.send_header("Referrer-Policy", "no-referrer")
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            if with_body:
                self.wfile.write(page)

        def log_message(self, format: str, *args: Any) -> None:
            pass  # a replay's page loads need no log

    return http.server.ThreadingHTTPServer((LOOPBACK, port), ReplayHandler)


def build_parser(port_number: Callable[[str], int]) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="pelicorn play",
        description="Replay a recording (an asciicast v2 file, as --record writes them) on "
                    "the console's page: with play and pause, speed, seeking and its markers "
                    "as chapters. Serves it on this machine's loopback and prints the URL, "
                    "or writes it as one HTML file that needs no server (--html).")
    parser.add_argument("file", metavar="FILE", help="the recording")
    parser.add_argument("-p", "--port", type=port_number, default=0,
                        help="TCP port on 127.0.0.1 to serve the replay on (default: 0, a free "
                             "one)")
    parser.add_argument("--html", metavar="OUT.html",
                        help="write the replay to this file (readable by its owner alone) "
                             "instead of serving it")
    return parser


def main(argv: list[str], port_number: Callable[[str], int]) -> int:
    """Replays as argv says; port_number reads a port as the console's --port does."""
    parser = build_parser(port_number)
    arguments = parser.parse_args(argv)
    try:
        page = replay_page(read_recording(arguments.file))
    except ValueError as refusal:
        parser.error(str(refusal))
    if arguments.html is not None:
        try:
            write_private(arguments.html, page)
        except OSError as error:
            print(f"pelicorn: cannot write {arguments.html}: {error.strerror}", file=sys.stderr)
            return 1
        return 0
    try:
        server = page_server(page, arguments.port)
    except OSError as error:
        print(f"pelicorn: cannot listen on {LOOPBACK}:{arguments.port}: {error.strerror}",
              file=sys.stderr)
        return 1
    with server:
        url = f"http://{LOOPBACK}:{port_of(server)}/"
        print(url, flush=True)
        print(f"pelicorn: replaying {arguments.file} on {url} (Ctrl-C ends it)", file=sys.stderr,
              flush=True)
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            return EXIT_INTERRUPTED
    return 0
