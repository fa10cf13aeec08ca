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

from certificates import (BMP_STRING, OPENSSL, PRINTABLE_STRING, TELETEX_STRING, UNIVERSAL_STRING,
                          UTF8_STRING, client_context, make_ca, make_certificate,
                          make_certificate_with_names, make_chain)
from consoles import fresh_loopback_address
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


@pytest.mark.parametrize("option", ["--tls-certificate", "--tls-key", "--tls-client-ca"])
def test_a_tls_file_that_would_block_is_refused_at_once(pki, tmp_path, option):
    files = {"--tls-certificate": pki / "console.pem", "--tls-key": pki / "console.key",
             "--tls-client-ca": pki / "ca.pem", option: tmp_path / "fifo"}
    os.mkfifo(files[option])
    options = [arg for name, path in files.items() for arg in (name, str(path))]
    refused = Console(program=[sys.executable, "-m", "pelicorn", "-p", "0", *options,
                               "true"]).start(expect_serving=False)
    assert refused.wait(30) == 1
    assert f'{option} "{files[option]}" is not a file this process can read' in refused.stderr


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


# A common name as each string type a certificate may hold it, and the user
# it names; None: the certificate names no one and its client is refused.
COMMON_NAMES = [
    ([(UTF8_STRING, "guest".encode())], "guest"),
    ([(PRINTABLE_STRING, b"guest")], "guest"),
    ([(TELETEX_STRING, b"guest")], "guest"),
    ([(BMP_STRING, "guest".encode("utf-16-be"))], "guest"),
    ([(UNIVERSAL_STRING, "guest".encode("utf-32-be"))], "guest"),
    ([(UTF8_STRING, "zoë".encode())], "zoë"),
    ([(BMP_STRING, "zoë".encode("utf-16-be"))], "zoë"),
    ([(UTF8_STRING, b"gu\0est")], None),
    ([(BMP_STRING, "gu\x1b[2Jest".encode("utf-16-be"))], None),
    ([(UTF8_STRING, b"guest"), (UTF8_STRING, b"ann")], None),
]


@pytest.mark.parametrize("common_names, user", COMMON_NAMES,
                         ids=["utf8", "printable", "teletex", "bmp", "universal", "utf8-beyond-ascii",
                              "bmp-beyond-ascii", "nul", "control", "two-common-names"])
def test_a_certificates_name_is_read_in_any_string_type_or_refused(pki, common_names, user):
    make_certificate_with_names(pki, "ca", "named", *common_names)
    script = 'echo "user[$PELICORN_USER]"; read -t 2 line; echo "got[$line]"'
    with Console(program=[sys.executable, "-m", "pelicorn", "-p", "0",
                          "--tls-certificate", str(pki / "console.pem"),
                          "--tls-key", str(pki / "console.key"),
                          "--tls-client-ca", str(pki / "ca.pem"),
                          "--viewer", "guest", "--viewer", "zoë", "bash", "-c", script],
                 tls=client_context(pki, "named")) as console:
        if user is None:
            with pytest.raises((OSError, ConnectionClosed, InvalidHandshake)):
                with console.client() as client:
                    client.read_until(b"user[")
            console.wait_for_log("refused the client certificate of 127.0.0.1:")
            return
        # Both names are viewers: what the client types never reaches the command.
        with console.client() as client:
            client.read_until(f"user[{user}]".encode())
            client.send_input("typed\r")
            assert client.read_exit(10) == 0
        assert b"got[]" in client.output
        logged = "".join(chr(byte) if 0x20 <= byte < 0x7f else f"\\x{byte:02x}"
                         for byte in user.encode())
        console.wait_for_log(f"(user {logged}) connected")


# A client's chain may hold ten certificates, the CA's included: more are
# refused before they are checked.
@pytest.mark.parametrize("intermediates, accepted", [(2, True), (8, True), (9, False)])
def test_a_client_chain_of_up_to_ten_certificates_is_accepted(pki, intermediates, accepted):
    name = f"chained-{intermediates}"
    make_chain(pki, "ca", name, intermediates)
    with tls_console(pki, "--tls-client-ca", str(pki / "ca.pem"), client=name) as console:
        if not accepted:
            with pytest.raises((OSError, ConnectionClosed, InvalidHandshake)):
                with console.client():
                    pass
            console.wait_for_log("failed: certificate verify failed")
            return
        with console.client() as client:
            client.send_input("echo $((40+2))\r")
            client.read_until(b"42")


def test_an_address_whose_handshakes_keep_failing_gets_no_more_for_a_while(pki):
    """Each failed handshake costs the console's one thread: an address with
    many is closed before its next, and another address is served."""
    failing = fresh_loopback_address()
    no_certificate = client_context(pki)
    with tls_console(pki, "--tls-client-ca", str(pki / "ca.pem"), client="ann") as console:
        for _ in range(200):
            with socket.create_connection(("127.0.0.1", console.port), timeout=10,
                                          source_address=(failing, 0)) as raw:
                with pytest.raises(OSError):  # ssl.SSLError is one
                    with no_certificate.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                        tls.recv(1)  # TLS 1.3: a refusal is heard on the first read
            if "before its TLS handshake" in console.stderr:
                break
        console.wait_for_log(f"closed a connection from {failing}:")
        with console.client(source=fresh_loopback_address()) as client:
            client.send_input("echo $((40+2))\r")
            client.read_until(b"42")
