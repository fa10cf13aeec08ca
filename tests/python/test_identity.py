"""The user named by a trusted proxy (--auth-header, --trusted-proxy): nginx
signs users in by their Basic credentials and names them in
X-Forwarded-User, as a single sign-on proxy does. The command sees the user
and the client's address, the log names them, a session stays its user's,
and the header from anyone but the proxy is refused."""

import base64
import contextlib
import sys
from typing import Iterator

import pytest
from websockets.exceptions import InvalidStatus
from websockets.sync.client import connect

from consoles import SUBPROTOCOL, Client, Console, attach_message, free_port, fresh_loopback_address
from test_proxy import Nginx

PASSWORDS = {"ann": "ann's secret", "bob": "bob's secret", "zoë": "zoë's secret"}
# The proxy connects to the console from 127.0.0.1, the one address trusted;
# clients come from other loopback addresses.
SITE_CONFIG = """\
# The sign-in: each user's Basic credential, and no one else.
    map $http_authorization $signed_in_user {{
        default "";
{users}
    }}
    server {{
        listen 127.0.0.1:{port};
        location / {{
            if ($signed_in_user = "") {{
                return 401;
            }}
            proxy_pass http://127.0.0.1:{console_port};
            proxy_set_header Authorization "";
            proxy_set_header X-Forwarded-User $signed_in_user;
            proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
            proxy_set_header X-Forwarded-Host $http_host;
            proxy_set_header Host 127.0.0.1:{console_port};
            proxy_http_version 1.1;
            proxy_set_header Upgrade $http_upgrade;
            proxy_set_header Connection "upgrade";
            proxy_read_timeout 1h;
            proxy_buffering off;
        }}
    }}
"""


def basic(user: str) -> str:
    return "Basic " + base64.b64encode(f"{user}:{PASSWORDS[user]}".encode()).decode()


@pytest.fixture(scope="module")
def console():
    program = [sys.executable, "-m", "pelicorn", "-p", "0", "--auth-header", "X-Forwarded-User",
               "--trusted-proxy", "127.0.0.1", "bash", "--norc", "--noprofile"]
    with Console(program=program) as console:
        yield console


@pytest.fixture(scope="module")
def proxy(console, tmp_path_factory):
    users = "\n".join(f'        "{basic(user)}" {user};' for user in PASSWORDS)
    port = free_port()
    site = SITE_CONFIG.format(port=port, users=users, console_port=console.port)
    with Nginx(tmp_path_factory.mktemp("nginx-identity"), site, port):
        yield port


@contextlib.contextmanager
def signed_in(proxy: int, user: str, source: str,
              attach: bytes = attach_message()) -> Iterator[Client]:
    """A session opened through the proxy as `user`, from the address `source`."""
    with connect(f"ws://127.0.0.1:{proxy}/ws", source_address=(source, 0),
                 origin=f"http://127.0.0.1:{proxy}",
                 additional_headers={"Authorization": basic(user)}, open_timeout=30,
                 max_size=None, compression=None, subprotocols=[SUBPROTOCOL]) as ws:
        yield Client(ws, attach)


@pytest.mark.parametrize("user, logged", [("ann", "ann"), ("zoë", "zo\\xc3\\xab")])
def test_the_command_and_the_log_know_the_user_and_the_client(console, proxy, user, logged):
    source = fresh_loopback_address()
    with signed_in(proxy, user, source) as client:
        client.send_input('echo "<$PELICORN_USER@$PELICORN_REMOTE_ADDR>"\r')
        client.read_until(f"<{user}@{source}>".encode())
    console.wait_for_log(f"client {source} via 127.0.0.1:")
    console.wait_for_log(f"(user {logged}) connected")


def test_a_session_is_its_users_alone(console, proxy):
    source = fresh_loopback_address()
    with signed_in(proxy, "ann", source) as ann:
        ann.send_input("ann_was_here=1\r")
        token = ann.token
    # Bob holds ann's token: he gets a session of his own, not hers.
    with signed_in(proxy, "bob", source, attach_message(token, 0)) as bob:
        assert not bob.resumed and bob.token != token
        bob.send_input('echo "<$PELICORN_USER:${ann_was_here:-none}>"\r')
        bob.read_until(b"<bob:none>")
    with signed_in(proxy, "ann", source, attach_message(token, 0)) as ann:
        assert ann.resumed
        ann.send_input('echo "<$PELICORN_USER:$ann_was_here>"\r')
        ann.read_until(b"<ann:1>")
    console.wait_for_log("presented the token of another user's session")


@pytest.mark.parametrize("headers, status", [
    ({"X-Forwarded-User": "ann"}, 403),
    ({}, 401),
], ids=["header-from-an-untrusted-address", "no-header"])
def test_only_the_trusted_proxy_names_users(console, headers, status):
    with pytest.raises(InvalidStatus) as refused:
        console.client(source=fresh_loopback_address(), headers=headers)
    assert refused.value.response.status_code == status
    response, _ = console.http(headers=headers, source=fresh_loopback_address())
    assert response.status == status
