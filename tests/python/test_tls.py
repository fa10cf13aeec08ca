"""A console that serves HTTPS and WSS itself (--tls-certificate, --tls-key,
--tls-client-ca), started by the command line, with certificates this test
makes with openssl: curl and a WebSocket client over TLS, plain HTTP on the
TLS port, key files others can read, and client certificates."""

import os
import shutil
import socket
import subprocess
import sys
from pathlib import Path

import pytest
from websockets.exceptions import ConnectionClosed, InvalidHandshake

from certificates import OPENSSL, client_context, make_ca, make_certificate
from consoles import Console, send_a_message_too_big

CURL = shutil.which("curl")
pytestmark = pytest.mark.skipif(not OPENSSL or not CURL,
                                reason="openssl and curl are needed: run scripts/setup --tests")


@pytest.fixture(scope="module")
def pki(tmp_path_factory) -> Path:
    """A CA, the console's certificate for 127.0.0.1 and localhost, a client
    certificate for ann, and one for eve from a CA the console does not know."""
    folder = tmp_path_factory.mktemp("pki")
    make_ca(folder, "ca")
    make_ca(folder, "other-ca")
    make_certificate(folder, "ca", "console", "subjectAltName=IP:127.0.0.1,DNS:localhost")
    make_certificate(folder, "ca", "ann", "extendedKeyUsage=clientAuth")
    make_certificate(folder, "other-ca", "eve", "extendedKeyUsage=clientAuth")
    return folder


def tls_console(pki: Path, *options: str, client: str = "") -> Console:
    return Console(program=[sys.executable, "-m", "pelicorn", "-p", "0",
                            "--tls-certificate", str(pki / "console.pem"),
                            "--tls-key", str(pki / "console.key"), *options,
                            "bash", "--norc", "--noprofile"],
                   tls=client_context(pki, client))


def curl(pki: Path, url: str, *options: str) -> subprocess.CompletedProcess:
    return subprocess.run([CURL, "--silent", "--show-error", "--cacert", str(pki / "ca.pem"),
                           *options, url], capture_output=True, timeout=60)


@pytest.fixture(scope="module")
def console(pki):
    with tls_console(pki) as console:
        yield console


def test_serves_the_page_and_a_session_over_tls_only(pki, console):
    assert console.scheme == "https"
    page = curl(pki, console.base_url)
    assert page.returncode == 0, page.stderr
    assert b"<html" in page.stdout.lower()
    for newest, works in (("1.2", True), ("1.3", True), ("1.1", False)):
        # --tlsv1.0 lets curl offer the old versions the console must turn down.
        result = curl(pki, console.base_url, "--tlsv1.0", "--tls-max", newest, "-o", "/dev/null")
        assert (result.returncode == 0) == works, (newest, result.stderr)
    with console.client() as client:
        client.send_input("echo over-$((6*7))\r")
        client.read_until(b"over-42")
    assert "serving on https://127.0.0.1:" in console.stderr


def test_plain_http_on_the_tls_port_is_told_to_use_https(console):
    with socket.create_connection(("127.0.0.1", console.port), timeout=30) as plain:
        plain.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        answer = b""
        while chunk := plain.recv(4096):
            answer += chunk
    assert answer.startswith(b"HTTP/1.1 400 Bad Request\r\n")
    assert b"speaks HTTPS only" in answer and b"https://" in answer


def test_a_message_too_big_is_refused_with_its_close_code_and_no_reset(pki, console):
    plain = socket.create_connection(("127.0.0.1", console.port), timeout=30)
    with client_context(pki).wrap_socket(plain, server_hostname="127.0.0.1") as sock:
        assert send_a_message_too_big(sock) == 1009


def test_a_weak_cipher_is_turned_down(pki, console):
    result = curl(pki, console.base_url, "--tls-max", "1.2", "--ciphers", "AES128-SHA")
    assert result.returncode != 0


# Each refusal names the option, the file, what is wrong and what to do, in
# words of its own rather than OpenSSL's.
@pytest.mark.parametrize("arrange, message", [
    (lambda folder: os.chmod(folder / "console.key", 0o644),
     '--tls-key "{folder}/console.key" can be read by other users: make it readable by its '
     'owner alone (chmod 600)'),
    (lambda folder: shutil.copy(folder / "ann.key", folder / "console.key"),
     '--tls-key "{folder}/console.key" holds a key that is not the certificate\'s: give the key '
     'the certificate was made for'),
    (lambda folder: shutil.copy(folder / "ca.pem", folder / "console.key"),
     '--tls-key "{folder}/console.key" holds no private key (a PEM block such as -----BEGIN '
     'PRIVATE KEY-----)'),
    (lambda folder: (folder / "console.pem").write_text("not a certificate\n"),
     '--tls-certificate "{folder}/console.pem" holds no PEM certificate (a -----BEGIN '
     'CERTIFICATE----- block): give the file of the certificate and its chain'),
], ids=["key-readable-by-others", "key-of-another-certificate", "key-file-without-a-key",
        "not-a-certificate"])
def test_unusable_tls_files_are_refused_with_a_reason(pki, tmp_path, arrange, message):
    for name in ("console.pem", "console.key", "ann.key", "ca.pem"):
        shutil.copy(pki / name, tmp_path / name)
    arrange(tmp_path)
    refused = tls_console(tmp_path).start(expect_serving=False)
    assert refused.wait(30) == 1
    assert message.format(folder=tmp_path) in refused.stderr, refused.stderr
    assert "no start line" not in refused.stderr and "mismatch" not in refused.stderr


@pytest.mark.parametrize("mode", [0o644, 0o600])
def test_a_certificate_without_its_key_asks_for_the_key(pki, tmp_path, mode):
    shutil.copy(pki / "console.pem", tmp_path / "console.pem")
    os.chmod(tmp_path / "console.pem", mode)
    program = [sys.executable, "-m", "pelicorn", "-p", "0", "--tls-certificate",
               str(tmp_path / "console.pem"), "true"]
    refused = Console(program=program).start(expect_serving=False)
    assert refused.wait(30) == 1
    assert (f'--tls-certificate "{tmp_path}/console.pem" holds the certificate but not its '
            f"private key: give the key's file with --tls-key") in refused.stderr


def test_the_key_may_share_the_certificates_file_if_others_cannot_read_it(pki, tmp_path):
    both = tmp_path / "both.pem"
    both.write_bytes((pki / "console.pem").read_bytes() + (pki / "console.key").read_bytes())
    program = [sys.executable, "-m", "pelicorn", "-p", "0", "--tls-certificate", str(both),
               "true"]
    os.chmod(both, 0o644)
    refused = Console(program=program).start(expect_serving=False)
    assert refused.wait(30) == 1
    assert "put the key in a file of its own" in refused.stderr
    os.chmod(both, 0o600)
    with Console(program=program, tls=client_context(pki)) as console:
        assert curl(pki, console.base_url).returncode == 0


@pytest.mark.parametrize("certificate, accepted", [("ann", True), ("", False), ("eve", False)],
                         ids=["signed-by-the-ca", "none", "signed-by-another-ca"])
def test_client_certificates_are_checked_in_the_handshake(pki, certificate, accepted):
    with tls_console(pki, "--tls-client-ca", str(pki / "ca.pem"),
                     client=certificate) as console:
        if not accepted:
            # Under TLS 1.3 the client learns of the refusal on its first read.
            with pytest.raises((OSError, ConnectionClosed, InvalidHandshake)):
                with console.client():
                    pass
            options = ["--cert", str(pki / f"{certificate}.pem"),
                       "--key", str(pki / f"{certificate}.key")] if certificate else []
            assert curl(pki, console.base_url, *options).returncode != 0
            return
        with console.client() as client:
            client.send_input("echo $((40+2))\r")
            client.read_until(b"42")
        console.wait_for_log("(user ann) connected")
