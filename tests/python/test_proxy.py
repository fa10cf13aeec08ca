"""A console behind Debian's nginx under /console/, configured with the very
file the README shows (docs/nginx-console.conf), its ports filled in."""

import socket
import subprocess
import time
from pathlib import Path

import pytest

REPOSITORY = Path(__file__).resolve().parents[2]
DOCUMENTED_CONFIG = REPOSITORY / "docs" / "nginx-console.conf"
NGINX = Path("/usr/sbin/nginx")
# The documented addresses, replaced by the test's free ports.
DOCUMENTED_PROXY_ADDRESS = "listen 127.0.0.1:8080;"
DOCUMENTED_CONSOLE_ADDRESS = "proxy_pass http://127.0.0.1:1998/;"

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


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def documented_config_for(proxy_port: int, console_port: int) -> str:
    text = DOCUMENTED_CONFIG.read_text()
    for documented in (DOCUMENTED_PROXY_ADDRESS, DOCUMENTED_CONSOLE_ADDRESS):
        assert text.count(documented) == 1, f"{DOCUMENTED_CONFIG} lost `{documented}`"
    return (text.replace(DOCUMENTED_PROXY_ADDRESS, f"listen 127.0.0.1:{proxy_port};")
                .replace(DOCUMENTED_CONSOLE_ADDRESS,
                         f"proxy_pass http://127.0.0.1:{console_port}/;"))


def wait_until_listening(process: subprocess.Popen, port: int, log: Path) -> None:
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if process.poll() is not None:
            pytest.fail(f"nginx exited with {process.returncode}:\n{log.read_text()}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    pytest.fail(f"nginx is not listening on port {port}:\n{log.read_text()}")


class Nginx:
    """nginx in the foreground with the documented configuration, in its own
    temporary prefix."""

    def __init__(self, prefix: Path, console_port: int):
        self.prefix = prefix
        self.port = free_port()
        (prefix / "temp").mkdir()
        site = prefix / "pelicorn-console.conf"
        site.write_text(documented_config_for(self.port, console_port))
        (prefix / "nginx.conf").write_text(MAIN_CONFIG.format(site=site))
        self.log = prefix / "error.log"
        self.process = None

    def __enter__(self) -> "Nginx":
        if not NGINX.exists():
            pytest.skip(f"{NGINX} is missing: run scripts/setup (Debian package nginx-light)")
        directives = (f"daemon off; pid {self.prefix / 'nginx.pid'}; "
                      f"error_log {self.log} info; lock_file {self.prefix / 'nginx.lock'};")
        self.process = subprocess.Popen(
            [str(NGINX), "-p", str(self.prefix), "-c", "nginx.conf", "-e", str(self.log),
             "-g", directives],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until_listening(self.process, self.port, self.log)
        return self

    def __exit__(self, *exc_info) -> None:
        self.process.terminate()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    @property
    def host(self) -> str:
        """The Host a browser sends to this proxy."""
        return f"127.0.0.1:{self.port}"


def test_readme_shows_the_tested_configuration():
    readme = (REPOSITORY / "README.md").read_text()
    assert f"```nginx\n{DOCUMENTED_CONFIG.read_text()}```\n" in readme
