"""The page and the HTTP side of the console."""

import gzip
import re
import socket

import pytest

from consoles import SUBPROTOCOL, Console


@pytest.fixture(scope="module")
def console():
    with Console(["bash", "--norc", "--noprofile"]) as console:
        yield console


def test_page_headers(console):
    response, body = console.http()
    assert response.status == 200
    assert response.headers["Content-Type"] == "text/html; charset=utf-8"
    assert response.headers["Cache-Control"] == "no-cache"
    assert response.headers["Vary"] == "Accept-Encoding"
    assert response.headers["X-Content-Type-Options"] == "nosniff"
    assert response.headers["Content-Security-Policy"] == "frame-ancestors 'none'"
    assert response.headers["ETag"].startswith('"')
    assert b"<html" in body.lower()
    assert "Content-Encoding" not in response.headers
    again, same = console.http(path="/index.html?x=1")
    assert again.status == 200 and same == body


def test_gzip_when_accepted_and_available(console):
    plain, body = console.http()
    response, compressed = console.http(headers={"Accept-Encoding": "gzip, br"})
    assert response.status == 200
    assert response.headers["Content-Encoding"] == "gzip"
    assert gzip.decompress(compressed) == body
    # Each encoding is its own representation, with its own validator.
    assert response.headers["ETag"] != plain.headers["ETag"]
    cached, _ = console.http(headers={"Accept-Encoding": "gzip",
                                      "If-None-Match": response.headers["ETag"]})
    assert cached.status == 304
    stale, _ = console.http(headers={"If-None-Match": response.headers["ETag"]})
    assert stale.status == 200
    refused, identity = console.http(headers={"Accept-Encoding": "gzip;q=0"})
    assert "Content-Encoding" not in refused.headers and identity == body


def test_etag_gives_304(console):
    response, _ = console.http()
    etag = response.headers["ETag"]
    cached, body = console.http(headers={"If-None-Match": etag})
    assert cached.status == 304
    assert body == b""
    assert cached.headers["ETag"] == etag
    other, _ = console.http(headers={"If-None-Match": '"something-else"'})
    assert other.status == 200


def test_head(console):
    response, body = console.http("HEAD")
    assert response.status == 200
    assert body == b""
    assert int(response.headers["Content-Length"]) > 0


@pytest.mark.parametrize("method, path, status", [
    ("GET", "/nope", 404), ("GET", "/ws/x", 404), ("POST", "/", 405),
    ("DELETE", "/index.html", 405), ("GET", "/ws", 426),
])
def test_other_paths_and_methods(console, method, path, status):
    response, _ = console.http(method, path)
    assert response.status == status
    if status == 405:
        assert response.headers["Allow"] == "GET, HEAD"
    if status == 426:  # the protocol version, for a page whose WebSocket failed to open
        assert response.headers["Sec-WebSocket-Protocol"] == SUBPROTOCOL


def test_request_body_is_refused(console):
    response, _ = console.http("POST", "/", headers={"Content-Length": "5"}, body=b"hello")
    assert response.status == 413


def test_oversized_header_is_refused(console):
    response, _ = console.http(headers={"X-Big": "x" * 9000})
    assert response.status == 431


def test_keep_alive_serves_several_requests(console):
    with socket.create_connection(("127.0.0.1", console.port), timeout=10) as sock:
        request = f"GET /nope HTTP/1.1\r\nHost: 127.0.0.1:{console.port}\r\n\r\n".encode()
        sock.sendall(request + request)
        received = b""
        while received.count(b"HTTP/1.1 404") < 2:
            chunk = sock.recv(65536)
            assert chunk, received
            received += chunk


def test_a_silent_connection_does_not_stop_others(console):
    with socket.create_connection(("127.0.0.1", console.port), timeout=10) as sock:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: local")  # and nothing more
        response, _ = console.http()
        assert response.status == 200


def test_refusals_are_logged(console):
    response, _ = console.http(headers={"Host": "evil.example"})
    assert response.status == 403
    console.wait_for_log(re.compile(r"refused GET / from 127\.0\.0\.1:\S* \(403\)"))
