"""Two consoles behind one nginx, routed by the page's cookie as
docs/nginx-scaling.conf shows (its ports filled in): a reload and a cut
connection come back to the console that holds the session; a console that
is gone sends the page to the other, which starts a new session."""

import contextlib
import http.client
import socket
import sys
from pathlib import Path
from typing import Iterator

import pytest
from websockets.sync.client import connect

from consoles import (FORGED_FORWARDED_FOR, SUBPROTOCOL, Client, Console, attach_message,
                      expect_remote_address, free_port, fresh_loopback_address)
from test_proxy import Nginx

REPOSITORY = Path(__file__).resolve().parents[2]
SITE_FILE = REPOSITORY / "docs" / "nginx-scaling.conf"
INCLUDED_FILE = REPOSITORY / "docs" / "pelicorn-proxy.conf"
NODES = {"console-a": "127.0.0.1:1998", "console-b": "127.0.0.1:1999"}
SITE = "console.example.org"


def start_console(node: str) -> Console:
    return Console(program=[sys.executable, "-m", "pelicorn", "-p", "0", "--node", node,
                            "--trusted-proxy", "127.0.0.1", "bash", "--norc",
                            "--noprofile"]).start()


@pytest.fixture
def consoles():
    started = {node: start_console(node) for node in NODES}
    yield started
    for console in started.values():
        if console.returncode is None:
            console.stop()


@pytest.fixture
def proxy(consoles, tmp_path) -> Iterator[int]:
    port = free_port()
    text = SITE_FILE.read_text().replace("127.0.0.1:8080", f"127.0.0.1:{port}")
    for node, documented in NODES.items():
        assert documented in text, f"{SITE_FILE} lost {documented}"
        text = text.replace(documented, f"127.0.0.1:{consoles[node].port}")
    with Nginx(tmp_path, text, port, {INCLUDED_FILE.name: INCLUDED_FILE.read_text()}):
        yield port


def load_page(proxy: int, node: str = "") -> str:
    """The page through the proxy (with the cookie of `node`, if given);
    returns the node its cookie names."""
    connection = http.client.HTTPConnection(SITE, proxy, timeout=30)
    connection.sock = socket.create_connection(("127.0.0.1", proxy), timeout=30)
    try:
        connection.request("GET", "/", headers={"Cookie": f"pelicorn_node={node}"} if node else {})
        response = connection.getresponse()
        response.read()
        assert response.status == 200
        cookie = response.getheader("Set-Cookie")
    finally:
        connection.close()
    assert cookie.startswith("pelicorn_node=") and "HttpOnly" in cookie
    return cookie.split(";")[0].split("=", 1)[1]


@contextlib.contextmanager
def session(proxy: int, node: str, attach: bytes = attach_message(),
            headers: dict | None = None, source: str = "") -> Iterator[Client]:
    with connect(f"ws://{SITE}:{proxy}/ws",
                 sock=socket.create_connection(("127.0.0.1", proxy),
                                               source_address=(source, 0) if source else None),
                 origin=f"http://{SITE}:{proxy}",
                 additional_headers={"Cookie": f"pelicorn_node={node}", **(headers or {})},
                 open_timeout=30,
                 max_size=None, compression=None, subprotocols=[SUBPROTOCOL]) as ws:
        yield Client(ws, attach)


def test_a_session_comes_back_to_its_console(consoles, proxy):
    node = load_page(proxy)
    assert node in NODES
    with session(proxy, node) as client:
        client.send_input("marker=$((6*7)); echo mark''ed\r")
        client.read_until(b"marked")
        token = client.token
    # Reloads and cut connections, each routed by the cookie alone.
    for _ in range(4):
        assert load_page(proxy, node) == node
        with session(proxy, node, attach_message(token, 0)) as client:
            assert client.resumed
            client.send_input("echo =$marker=\r")
            client.read_until(b"=42=")


def test_a_console_gone_sends_the_page_to_another(consoles, proxy):
    node = load_page(proxy)
    with session(proxy, node) as client:
        token = client.token
    consoles[node].stop()
    other = load_page(proxy, node)
    assert other != node and other in NODES
    with session(proxy, node, attach_message(token, 0)) as client:
        assert not client.resumed
        client.send_input("echo fresh\r")
        client.read_until(b"fresh")


def test_a_client_cannot_name_its_own_address(consoles, proxy):
    node = load_page(proxy)
    source = fresh_loopback_address()
    with session(proxy, node, headers=FORGED_FORWARDED_FOR, source=source) as client:
        expect_remote_address(client, source)
    consoles[node].wait_for_log(f"client {source} via 127.0.0.1:")
