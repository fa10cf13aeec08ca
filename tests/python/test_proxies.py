"""A console behind Debian's Caddy, HAProxy and Apache, each run with the very
recipe docs/ shows (its ports filled in), as an unprivileged process of the
test's own in a temporary folder: the console at the root of one site and
under /console/ of another, with its credential, and the names the proxy
passes on in Host allowed with --allow-host."""

import base64
import contextlib
import http.client
import os
import socket
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterator

import pytest
from websockets.exceptions import InvalidStatus
from websockets.sync.client import connect

from consoles import (FORGED_FORWARDED_FOR, SUBPROTOCOL, Client, Console, ListeningServer,
                      exercise_through_proxy, expect_remote_address, free_port,
                      fresh_loopback_address)

REPOSITORY = Path(__file__).resolve().parents[2]
DOCS = REPOSITORY / "docs"
# The documented addresses, whose ports the test replaces with free ones.
DOCUMENTED_PROXY_PORT = ":8080"
DOCUMENTED_CONSOLE_ADDRESS = "127.0.0.1:1998"
CREDENTIAL = "ann:behind the proxy"
# The documented sites: the console at the root of one, under /console/ of the other.
ROOT_SITE, PATH_SITE = "console.example.org", "www.example.org"

APACHE_MAIN = """\
ServerRoot {prefix}
ServerName localhost
PidFile {prefix}/apache.pid
DefaultRuntimeDir {prefix}
Mutex file:{prefix} default
ErrorLog {prefix}/error.log
LogLevel warn
{modules}
Include {site}
"""
APACHE_MODULES = ("mpm_event", "authz_core", "alias", "proxy", "proxy_http", "proxy_wstunnel")


@dataclass(frozen=True)
class Recipe:
    """A documented proxy configuration and how to run the proxy on it."""
    name: str
    program: str                 # the Debian package's executable
    file: str                    # the recipe in docs/
    command: Callable[[Path, Path], list[str]]  # (folder, site file) -> command line


def caddy_command(folder: Path, site: Path) -> list[str]:
    return ["caddy", "run", "--adapter", "caddyfile", "--config", str(site)]


def haproxy_command(folder: Path, site: Path) -> list[str]:
    return ["haproxy", "-db", "-f", str(site)]


def apache_command(folder: Path, site: Path) -> list[str]:
    modules = "\n".join(f"LoadModule {name}_module /usr/lib/apache2/modules/mod_{name}.so"
                        for name in APACHE_MODULES)
    main = folder / "apache2.conf"
    main.write_text(APACHE_MAIN.format(prefix=folder, modules=modules, site=site))
    # -X: one process in the foreground, none that switches users.
    return ["apache2", "-X", "-f", str(main)]


RECIPES = [
    Recipe("caddy", "/usr/bin/caddy", "caddy-console.Caddyfile", caddy_command),
    Recipe("haproxy", "/usr/sbin/haproxy", "haproxy-console.cfg", haproxy_command),
    Recipe("apache", "/usr/sbin/apache2", "apache-console.conf", apache_command),
]


class Proxy(ListeningServer):
    """One proxy in the foreground on a free port in front of `console`, its
    state in `folder`."""

    def __init__(self, recipe: Recipe, folder: Path, console: Console):
        self.recipe = recipe
        self.name = recipe.name
        self.console = console
        self.folder = folder
        self.port = free_port()
        text = (DOCS / recipe.file).read_text()
        for documented in (DOCUMENTED_PROXY_PORT, DOCUMENTED_CONSOLE_ADDRESS):
            assert documented in text, f"{recipe.file} lost {documented}"
        site = folder / recipe.file
        site.write_text(text.replace(DOCUMENTED_PROXY_PORT, f":{self.port}")
                            .replace(DOCUMENTED_CONSOLE_ADDRESS, f"127.0.0.1:{console.port}"))
        self.command = recipe.command(folder, site)
        self.log = folder / "proxy.log"

    def __enter__(self) -> "Proxy":
        if not Path(self.recipe.program).exists():
            pytest.skip(f"{self.recipe.program} is missing: run scripts/setup --tests")
        # Caddy keeps its state under HOME and XDG folders: the test's own.
        env = dict(os.environ, HOME=str(self.folder), XDG_DATA_HOME=str(self.folder),
                   XDG_CONFIG_HOME=str(self.folder))
        with open(self.log, "wb") as log:
            self.start(self.command, cwd=self.folder, env=env, stdout=log, stderr=log)
        return self

    def socket(self, source: str = "") -> socket.socket:
        return socket.create_connection(("127.0.0.1", self.port), timeout=30,
                                        source_address=(source, 0) if source else None)

    def get(self, site: str, path: str, headers: dict) -> tuple[int, http.client.HTTPMessage, bytes]:
        """One request for the site's public name (with the proxy's port, as a
        browser sends it)."""
        connection = http.client.HTTPConnection(f"{site}:{self.port}", timeout=30)
        connection.sock = self.socket()
        try:
            connection.request("GET", path, headers=headers)
            response = connection.getresponse()
            # The headers as a case-blind mapping: HAProxy writes names in lower case.
            return response.status, response.headers, response.read()
        finally:
            connection.close()

    @contextlib.contextmanager
    def session(self, site: str, base: str, origin, headers: dict,
                source: str = "") -> Iterator[Client]:
        with connect(f"ws://{site}:{self.port}{base}ws", sock=self.socket(source), origin=origin,
                     additional_headers=headers, open_timeout=30, max_size=None,
                     compression=None, subprotocols=[SUBPROTOCOL]) as ws:
            yield Client(ws)


def authorization(credential: str = CREDENTIAL) -> dict:
    return {"Authorization": "Basic " + base64.b64encode(credential.encode()).decode()}


@pytest.fixture(scope="module", params=RECIPES, ids=[recipe.name for recipe in RECIPES])
def proxy(request, tmp_path_factory):
    """A proxy from its recipe in front of a console of its own, on loopback
    with a credential, answering to the two sites and trusting the proxy's
    word for the client's address."""
    recipe = request.param
    program = [sys.executable, "-m", "pelicorn", "-p", "0", "-c", CREDENTIAL,
               "--allow-host", ROOT_SITE, "--allow-host", PATH_SITE,
               "--trusted-proxy", "127.0.0.1",
               "bash", "--norc", "--noprofile"]
    with Console(program=program) as console, \
            Proxy(recipe, tmp_path_factory.mktemp(recipe.name), console) as proxy:
        yield proxy


# The two places each recipe serves the console: (site, path of the page).
PLACES = [(ROOT_SITE, "/"), (PATH_SITE, "/console/")]


@pytest.mark.parametrize("site, base", PLACES, ids=["root", "sub-path"])
def test_page_and_session_through_the_proxy(proxy, site, base):
    _, direct_page = proxy.console.http(headers=authorization())
    status, headers, page = proxy.get(site, base, authorization())
    assert (status, page) == (200, direct_page)
    assert proxy.get(site, base, {})[0] == 401
    with proxy.session(site, base, f"http://{site}:{proxy.port}", authorization()) as client:
        exercise_through_proxy(client)


def test_a_client_cannot_name_its_own_address(proxy):
    source = fresh_loopback_address()
    with proxy.session(ROOT_SITE, "/", f"http://{ROOT_SITE}:{proxy.port}",
                       {**authorization(), **FORGED_FORWARDED_FOR}, source) as client:
        expect_remote_address(client, source)
    proxy.console.wait_for_log(f"client {source} via 127.0.0.1:")


def test_the_sub_path_without_its_slash_is_redirected(proxy):
    status, headers, _ = proxy.get(PATH_SITE, "/console", authorization())
    assert status == 301
    assert headers["Location"].endswith("/console/")


@pytest.mark.parametrize("origin, headers, status", [
    ("http://evil.example", authorization(), 403),
    (f"http://{ROOT_SITE}.evil.example", authorization(), 403),
    (None, authorization("ann:wrong"), 401),
])
def test_the_console_checks_hold_behind_the_proxy(proxy, origin, headers, status):
    with pytest.raises(InvalidStatus) as refused, \
            proxy.session(ROOT_SITE, "/", origin, headers):
        pass
    assert refused.value.response.status_code == status


def test_other_site_names_are_refused(proxy):
    """A hostile page whose name resolves to the proxy (DNS rebinding) gets
    neither the page nor a session, though its Origin matches its name."""
    site = "rebound.example"
    status, _, page = proxy.get(site, "/", authorization())
    assert status != 200 or b"<html" not in page.lower()
    with pytest.raises(InvalidStatus):
        with proxy.session(site, "/", f"http://{site}:{proxy.port}", authorization()):
            pass
