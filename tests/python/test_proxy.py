"""A console behind Debian's nginx under /console/, configured with the very
file docs/proxies.md shows (docs/nginx-console.conf), its ports filled in."""

import base64
import contextlib
import http.client
import socket
import subprocess
import sys
from pathlib import Path
from typing import Iterator

import pytest
from websockets.exceptions import InvalidStatus
from websockets.sync.client import connect

from consoles import (FORGED_FORWARDED_FOR, SUBPROTOCOL, Client, Console, ListeningServer,
                      exercise_through_proxy, expect_remote_address, free_port,
                      fresh_loopback_address)

REPOSITORY = Path(__file__).resolve().parents[2]
DOCUMENTED_CONFIG = REPOSITORY / "docs" / "nginx-console.conf"
NGINX = Path("/usr/sbin/nginx")
# The documented addresses, whose ports the test replaces with free ones.
DOCUMENTED_PROXY_ADDRESS = "127.0.0.1:8080"
DOCUMENTED_CONSOLE_ADDRESS = "127.0.0.1:1998"
CREDENTIAL = "ann:behind the proxy"
# The documented name of the site: not a loopback one, as on a real site.
SITE = "console.example.org"

# The documented file goes into an http block of its own, with every path
# nginx writes to inside the temporary prefix.
MAIN_CONFIG = """\
events {{}}
http {{
    access_log access.log;
    client_body_temp_path temp/body;
    proxy_temp_path temp/proxy;
    fastcgi_temp_path temp/fastcgi;
    uwsgi_temp_path temp/uwsgi;
    scgi_temp_path temp/scgi;
    include {site};
}}
"""


def documented_config_for(proxy_port: int, console_port: int) -> str:
    text = DOCUMENTED_CONFIG.read_text()
    for directive in (f"listen {DOCUMENTED_PROXY_ADDRESS};",
                      f"proxy_pass http://{DOCUMENTED_CONSOLE_ADDRESS}/;"):
        assert directive in text, f"{DOCUMENTED_CONFIG} lost `{directive}`"
    return (text.replace(DOCUMENTED_PROXY_ADDRESS, f"127.0.0.1:{proxy_port}")
                .replace(DOCUMENTED_CONSOLE_ADDRESS, f"127.0.0.1:{console_port}"))


class Nginx(ListeningServer):
    """nginx in the foreground on `port` with a site's configuration (the
    text of a file for nginx's http context) in an http block of its own, in
    its own temporary prefix, beside `files` (name to text) it includes."""

    name = "nginx"

    def __init__(self, prefix: Path, site_text: str, port: int, files: dict | None = None):
        self.prefix = prefix
        self.port = port
        (prefix / "temp").mkdir()
        for name, text in (files or {}).items():
            (prefix / name).write_text(text)
        site = prefix / "pelicorn-site.conf"
        site.write_text(site_text)
        (prefix / "nginx.conf").write_text(MAIN_CONFIG.format(site=site))
        self.log = prefix / "error.log"

    def __enter__(self) -> "Nginx":
        if not NGINX.exists():
            pytest.skip(f"{NGINX} is missing: run scripts/setup (Debian package nginx-light)")
        directives = (f"daemon off; pid {self.prefix / 'nginx.pid'}; "
                      f"error_log {self.log} info; lock_file {self.prefix / 'nginx.lock'};")
        self.start([str(NGINX), "-p", str(self.prefix), "-c", "nginx.conf", "-e", str(self.log),
                    "-g", directives],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self

    @property
    def host(self) -> str:
        """The Host a browser sends to this proxy."""
        return f"127.0.0.1:{self.port}"


def test_the_proxy_page_shows_the_tested_configuration():
    page = (REPOSITORY / "docs" / "proxies.md").read_text()
    assert f"```nginx\n{DOCUMENTED_CONFIG.read_text()}```\n" in page


@pytest.fixture(scope="module")
def console():
    """A console on loopback with a credential, as one exposed through a
    proxy would be, trusting the proxy's word for the client's address."""
    program = [sys.executable, "-m", "pelicorn", "-p", "0", "-c", CREDENTIAL,
               "--trusted-proxy", "127.0.0.1", "bash", "--norc", "--noprofile"]
    with Console(program=program) as console:
        yield console


@pytest.fixture(scope="module")
def proxy(console, tmp_path_factory):
    port = free_port()
    with Nginx(tmp_path_factory.mktemp("nginx"), documented_config_for(port, console.port),
               port) as proxy:
        yield proxy


def authorization(credential: str = CREDENTIAL) -> dict:
    return {"Authorization": "Basic " + base64.b64encode(credential.encode()).decode()}


def proxy_socket(proxy: Nginx, source: str = "") -> socket.socket:
    return socket.create_connection(("127.0.0.1", proxy.port), timeout=30,
                                    source_address=(source, 0) if source else None)


def get(proxy: Nginx, path: str, headers: dict, site: str = SITE) -> tuple[int, dict, bytes]:
    """One request to the proxy, sent to the site's public name."""
    connection = http.client.HTTPConnection(site, timeout=30)
    connection.sock = proxy_socket(proxy)
    try:
        connection.request("GET", path, headers=headers)
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


@contextlib.contextmanager
def open_session(proxy: Nginx, origin: str | None, headers: dict,
                 site: str = SITE, source: str = "") -> Iterator[Client]:
    """A protocol client on the page's WebSocket at the site's public name,
    reached through the proxy (from the address `source`, when given)."""
    with connect(f"ws://{site}/console/ws", sock=proxy_socket(proxy, source), origin=origin,
                 additional_headers=headers, open_timeout=30, max_size=None,
                 compression=None, subprotocols=[SUBPROTOCOL]) as ws:
        yield Client(ws)


def test_page_is_served_under_the_sub_path(console, proxy):
    status, headers, page = get(proxy, "/console/", authorization())
    assert status == 200
    assert headers["Content-Type"].startswith("text/html")
    response, direct_page = console.http(headers=authorization())
    assert response.status == 200 and page == direct_page

    status, headers, _ = get(proxy, "/console", authorization())
    assert (status, headers["Location"]) == (301, "/console/")
    status, _, _ = get(proxy, "/console/", {})
    assert status == 401
    status, _, _ = get(proxy, "/console/", authorization(), site="localhost")
    assert status == 200


def test_session_through_the_proxy(proxy):
    # The console on loopback accepts only loopback names in Host, and checks
    # the browser's Origin (the public site) against X-Forwarded-Host: the
    # session works only when the proxy sends both as documented.
    with open_session(proxy, f"http://{SITE}", authorization()) as client:
        assert client.writable
        exercise_through_proxy(client)


def test_a_client_cannot_name_its_own_address(console, proxy):
    source = fresh_loopback_address()
    with open_session(proxy, f"http://{SITE}", {**authorization(), **FORGED_FORWARDED_FOR},
                      source=source) as client:
        expect_remote_address(client, source)
    console.wait_for_log(f"client {source} via 127.0.0.1:")


@pytest.mark.parametrize("origin, headers, status", [
    ("http://evil.example", authorization(), 403),
    (f"http://{SITE}.evil.example", authorization(), 403),
    ("null", authorization(), 403),
    (None, {}, 401),
    (None, authorization("ann:wrong"), 401),
])
def test_proxy_keeps_the_console_checks(proxy, origin, headers, status):
    with pytest.raises(InvalidStatus) as refused, open_session(proxy, origin, headers):
        pass
    assert refused.value.response.status_code == status


def test_other_site_names_are_refused(proxy):
    """A hostile page whose name resolves to the proxy (DNS rebinding) gets
    nothing, though its Origin matches the name it used."""
    site = "rebound.example"
    status, _, _ = get(proxy, "/console/", authorization(), site=site)
    assert status == 421
    with pytest.raises(InvalidStatus) as refused, \
            open_session(proxy, f"http://{site}", authorization(), site=site):
        pass
    assert refused.value.response.status_code == 421
