"""Certificates for consoles that serve TLS, made with openssl for a test."""

import datetime
import os
import secrets
import shutil
import ssl
import subprocess
from pathlib import Path

OPENSSL = shutil.which("openssl")


def openssl(*args: str, cwd: Path) -> None:
    subprocess.run([OPENSSL, *args], cwd=cwd, check=True, capture_output=True, timeout=60)


def make_ca(folder: Path, name: str) -> None:
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-days", "2", "-subj", f"/CN={name}", "-keyout", f"{name}.key", "-out", f"{name}.pem",
            cwd=folder)


def make_certificate(folder: Path, ca: str, name: str, *extensions: str) -> None:
    """name.pem signed by ca, with its key in name.key (mode 600)."""
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-subj", f"/CN={name}", "-keyout", f"{name}.key", "-out", f"{name}.csr", cwd=folder)
    (folder / "extensions").write_text("\n".join(extensions) + "\n")
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
            "-CAcreateserial", "-days", "2", "-extfile", "extensions", "-out", f"{name}.pem",
            cwd=folder)
    os.chmod(folder / f"{name}.key", 0o600)


def make_chain(folder: Path, ca: str, name: str, intermediates: int) -> None:
    """name.pem: a client certificate for name, then the intermediate CAs
    between it and ca, the one that signed it first (as a client sends them)."""
    issuer = ca
    for level in range(intermediates):
        intermediate = f"{name}-intermediate-{level}"
        make_certificate(folder, issuer, intermediate, "basicConstraints=critical,CA:TRUE",
                         "keyUsage=critical,keyCertSign")
        issuer = intermediate
    make_certificate(folder, issuer, name, "extendedKeyUsage=clientAuth")
    chain = [folder / f"{name}.pem"] + [folder / f"{name}-intermediate-{level}.pem"
                                        for level in reversed(range(intermediates))]
    (folder / f"{name}.pem").write_text("".join(path.read_text() for path in chain))


def client_context(pki: Path, certificate: str = "") -> ssl.SSLContext:
    context = ssl.create_default_context(cafile=str(pki / "ca.pem"))
    if certificate:
        context.load_cert_chain(pki / f"{certificate}.pem", pki / f"{certificate}.key")
    return context


# ASN.1 tags of the string types a common name may have (RFC 5280's
# DirectoryString), which openssl's own tools will not all write.
UTF8_STRING, PRINTABLE_STRING, TELETEX_STRING, UNIVERSAL_STRING, BMP_STRING = 12, 19, 20, 28, 30


def der(tag: int, content: bytes) -> bytes:
    """One DER element: its tag, its length and its content."""
    size = len(content)
    if size < 0x80:
        return bytes([tag, size]) + content
    length = size.to_bytes((size.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(length)]) + length + content


def make_certificate_with_names(folder: Path, ca: str, name: str,
                                *common_names: tuple[int, bytes]) -> None:
    """name.pem signed by ca (an EC key), whose subject holds these common
    names, each as its string type's tag and raw bytes, which may be anything:
    the certificate is put together here and only signed by openssl."""
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-out", f"{name}.key", cwd=folder)
    os.chmod(folder / f"{name}.key", 0o600)
    openssl("pkey", "-in", f"{name}.key", "-pubout", "-outform", "DER", "-out", f"{name}.spki",
            cwd=folder)
    common_name = der(0x06, bytes.fromhex("550403"))

    def subject(*names: tuple[int, bytes]) -> bytes:
        return der(0x30, b"".join(der(0x31, der(0x30, common_name + der(tag, value)))
                                  for tag, value in names))

    def utc_time(moment: datetime.datetime) -> bytes:
        return der(0x17, moment.strftime("%y%m%d%H%M%SZ").encode())

    now = datetime.datetime.now(datetime.timezone.utc)
    ecdsa_with_sha256 = der(0x30, der(0x06, bytes.fromhex("2a8648ce3d040302")))
    client_auth = der(0x30, der(0x06, bytes.fromhex("551d25")) +
                      der(0x04, der(0x30, der(0x06, bytes.fromhex("2b06010505070302")))))
    to_be_signed = der(0x30, b"".join([
        der(0xa0, der(0x02, b"\x02")),                   # version 3
        der(0x02, b"\x01" + secrets.token_bytes(8)),      # serial number
        ecdsa_with_sha256,
        subject((UTF8_STRING, ca.encode())),             # the issuer: make_ca's subject
        der(0x30, utc_time(now - datetime.timedelta(hours=1)) +
            utc_time(now + datetime.timedelta(days=2))),
        subject(*common_names),
        (folder / f"{name}.spki").read_bytes(),
        der(0xa3, der(0x30, client_auth)),
    ]))
    (folder / f"{name}.tbs").write_bytes(to_be_signed)
    openssl("dgst", "-sha256", "-sign", f"{ca}.key", "-out", f"{name}.sig", f"{name}.tbs",
            cwd=folder)
    signature = der(0x03, b"\x00" + (folder / f"{name}.sig").read_bytes())
    certificate = der(0x30, to_be_signed + ecdsa_with_sha256 + signature)
    (folder / f"{name}.pem").write_text(ssl.DER_cert_to_PEM_cert(certificate))
