"""Files through the terminal (`file_transfer`): a writer's page that takes
the transfer a program offers owns it, gets its bytes as transfer data and
alone types into it (a download and an upload with Debian's lrzsz on the
page's side, checked by sha256); every other page, a late joiner's screen
and the recording see a note instead; viewers, read-only consoles, claims
without an offer, a second claim and `file_transfer` off are refused; the
owner leaving makes `sz` (even blocked on a full terminal) and `tsz` give up,
and the shell's prompt comes back."""

import base64
import hashlib
import json
import os
import re
import subprocess
import sys
import threading
import time
import zlib
from pathlib import Path

import pytest
from consoles import DOWNLOAD, PROTOCOL, TRANSFER_DATA, TRZSZ, UPLOAD, ZMODEM, wait_until
from test_settings import serving

SHELL = ["bash", "--norc", "--noprofile"]
WRITER, VIEWER = "ada:s3cret pass", "bob:watch only"
OWNED, OVER, TAKEN = (PROTOCOL["transfer_states"][name] for name in ("owned", "over", "taken"))
ZMODEM_OFFER = b"**\x18B0"
TRZSZ_OFFER = b"::TRZSZ:TRANSFER:"
# A line the file holds again and again: seen in the transfer's bytes, never
# in any page's output, a screen or a recording.
PAYLOAD_LINE = b"only-in-the-file 0123456789\n"
# trzsz's programs come with the test environment, beside its Python.
TOOLS = {**os.environ, "PATH": f"{Path(sys.executable).parent}:{os.environ['PATH']}",
         "PS1": "prompt> "}


def payload(tmp_path: Path, lines: int = 2000) -> Path:
    path = tmp_path / "report one.bin"
    path.write_bytes(PAYLOAD_LINE * lines + os.urandom(4096))
    return path


def settle(client, marker: str = "settled") -> None:
    """Has the client's shell echo a marker and reads up to it."""
    client.send_input(f"echo {marker}-$((6*7))\r")
    client.read_until(f"{marker}-42".encode(), timeout=30)


def at_a_fresh_prompt(client) -> None:
    """Interrupts what the shell's line holds (the last of a ZMODEM session's
    answers can reach it once `sz` has exited, as in any terminal) and reads
    until the shell prompts again."""
    prompts = client.output.count(b"prompt> ")
    client.send_input("\x03")
    deadline = time.monotonic() + 30
    while client.output.count(b"prompt> ") <= prompts:
        client.read_message(max(0.01, deadline - time.monotonic()))


def answer_with(rz: subprocess.Popen, owner) -> threading.Thread:
    """Sends what `rz` writes as the owner's input, from a thread of its own."""
    def answer() -> None:
        while chunk := os.read(rz.stdout.fileno(), 60000):
            owner.send_input(chunk)

    answering = threading.Thread(target=answer, daemon=True)
    answering.start()
    return answering


def relay_zmodem(owner, program: list, directory: Path, timeout: float = 60) -> None:
    """Plays the page's side of a ZMODEM transfer with Debian's lrzsz (`rz`
    to download, `sz FILE` to upload): the transfer data goes to its input,
    its answers go back as the owner's input, from the offer the owner was
    shown on; then the owner ends its transfer."""
    with subprocess.Popen(program, cwd=directory, bufsize=0, stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL) as local:
        answering = answer_with(local, owner)
        local.stdin.write(owner.output[owner.output.rindex(ZMODEM_OFFER) - 2:])
        local.stdin.write(owner.transfer_data)
        try:
            while local.poll() is None:
                try:
                    kind, data = owner.read_message(timeout=1)
                except TimeoutError:
                    continue
                if kind == TRANSFER_DATA:
                    local.stdin.write(data)
        except BrokenPipeError:
            pass
        assert local.wait(timeout) == 0
        answering.join(timeout)
    owner.end_transfer()


def same_bytes(one: Path, other: Path) -> bool:
    return hashlib.sha256(one.read_bytes()).digest() == hashlib.sha256(other.read_bytes()).digest()


def test_the_owner_gets_the_file_and_every_other_page_only_the_notes(tmp_path):
    source = payload(tmp_path)
    received = tmp_path / "received"
    received.mkdir()
    recordings = tmp_path / "recordings"
    with serving(*SHELL, shared=True, credential=WRITER, viewer_credential=VIEWER,
                 record=str(recordings), env=TOOLS) as console:
        owner = console.client(credential=WRITER)
        other_writer = console.client(credential=WRITER)
        viewer = console.client(credential=VIEWER)
        settle(owner)
        owner.send_input(f"sz '{source}'\r")
        for page in (owner, other_writer, viewer):
            page.read_until(ZMODEM_OFFER)

        viewer.start_transfer(ZMODEM, DOWNLOAD, source.stat().st_size, source.name)
        assert viewer.read_transfer_state() == OVER
        owner.start_transfer(ZMODEM, DOWNLOAD, source.stat().st_size, source.name)
        assert owner.read_transfer_state() == OWNED
        note = f"⇅ ada downloads {source.name} (".encode()
        for page in (other_writer, viewer):
            assert page.read_transfer_state() == TAKEN
            page.read_until(note)
        other_writer.start_transfer(ZMODEM, DOWNLOAD, 1, "again")
        assert other_writer.read_transfer_state() == OVER
        other_writer.send_input("echo typed-during-the-transfer\r")
        late = console.client(credential=VIEWER)

        relay_zmodem(owner, ["rz", "-q"], received)
        for page in (owner, other_writer, viewer, late):
            page.read_until("⇅ transfer done")
        at_a_fresh_prompt(other_writer)
        settle(other_writer, "after")
        console.wait_for_log(f"client 127.0.0.1 (user ada) downloads {source.name} (")
        # The transfer's bytes were acknowledged, never counted in the
        # session's offsets: the owner resumes where its output left off.
        owner.read_until(b"after-42")
        owner.ws.close()
        again = console.client(credential=WRITER, token=owner.token, offset=owner.offset)
        assert again.resumed and not again.gap
    assert same_bytes(received / source.name, source)
    assert PAYLOAD_LINE in owner.transfer_data
    for page in (owner, other_writer, viewer, late):
        assert PAYLOAD_LINE not in page.output
        assert b"typed-during-the-transfer" not in page.output
    assert all(PAYLOAD_LINE not in screen for _, screen in late.screens)
    assert not other_writer.transfer_data and not viewer.transfer_data
    (recording,) = recordings.iterdir()
    cast = recording.read_bytes()
    assert f"downloads {source.name} (".encode() in cast and b"transfer done" in cast
    assert b"only-in-the-file" not in cast


def start_talking_trzsz(owner) -> None:
    """Answers `tsz`'s offer as trzsz's client does (its action, in trzsz's
    own encoding) and reads until the program answers with its settings:
    the program has its terminal to itself by then, and the transfer runs."""
    action = json.dumps({"lang": "py", "confirm": True, "version": "1.1.7",
                         "support_dir": True, "protocol": 1}).encode()
    owner.send_input(b"#ACT:" + base64.b64encode(zlib.compress(action)) + b"\n")
    deadline = time.monotonic() + 30
    while b"#CFG:" not in owner.transfer_data:
        owner.read_message(max(0.01, deadline - time.monotonic()))


def test_a_writers_upload_goes_through_its_own_page_alone(tmp_path):
    source = payload(tmp_path)
    into = tmp_path / "the command's directory"
    into.mkdir()
    with serving(*SHELL, shared=True, cwd=str(into), env=TOOLS) as console:
        owner, other = console.client(), console.client()
        owner.send_input("rz\r")
        other.read_until(ZMODEM_OFFER)
        owner.read_until(ZMODEM_OFFER)
        owner.start_transfer(ZMODEM, UPLOAD, source.stat().st_size, source.name)
        assert owner.read_transfer_state() == OWNED
        other.send_input("echo typed-during-the-upload\r")
        relay_zmodem(owner, ["sz", "-q", str(source)], tmp_path)
        other.read_until("⇅ someone uploads report one.bin (60.1 kB)")
        other.read_until("⇅ transfer done")
        at_a_fresh_prompt(other)
        settle(other, "uploaded")
    assert same_bytes(into / source.name, source)
    assert b"typed-during-the-upload" not in other.output
    assert PAYLOAD_LINE not in other.output


# A program's offer, as a command prints it: a claim needs no more.
PRINT_AN_OFFER = "printf '**\\030B00000000000000\\r\\n'"


@pytest.mark.parametrize("settings, offer, claimant", [
    pytest.param({}, False, WRITER, id="no offer"),
    pytest.param({"file_transfer": False}, True, WRITER, id="file_transfer off"),
    pytest.param({"shared": True}, True, VIEWER, id="a viewer"),
])
def test_a_claim_is_refused_and_the_terminal_stays_the_sessions(settings, offer, claimant):
    with serving(*SHELL, credential=WRITER, viewer_credential=VIEWER, **settings) as console:
        runner = console.client(credential=WRITER)
        page = console.client(credential=claimant) if claimant != WRITER else runner
        if offer:
            runner.send_input(PRINT_AN_OFFER + "\r")
            page.read_until(ZMODEM_OFFER)
        page.start_transfer(ZMODEM, DOWNLOAD, 10, "x")
        assert page.read_transfer_state() == OVER
        page.send_input("echo typed-by-the-claimant\r")
        settle(runner)
        page.read_until(b"settled-42")
        assert (b"typed-by-the-claimant" in runner.output) == (page is runner)
        assert not page.transfer_data and "downloads" not in console.stderr


def test_a_read_only_consoles_page_never_takes_a_transfer():
    with serving("sh", "-c", PRINT_AN_OFFER + "; sleep 60", writable=False) as console:
        with console.client() as page:
            page.read_until(ZMODEM_OFFER)
            page.start_transfer(ZMODEM, DOWNLOAD, 10, "x")
            assert page.read_transfer_state() == OVER


def take_download(owner, program, source, offer, protocol):
    """The owner starts PROGRAM on SOURCE, waits for its offer and takes it."""
    owner.send_input(f"{program} '{source}'\r")
    owner.read_until(offer)
    owner.start_transfer(protocol, DOWNLOAD, source.stat().st_size, source.name)
    assert owner.read_transfer_state() == OWNED


@pytest.mark.parametrize("program, offer, protocol", [
    pytest.param("sz", ZMODEM_OFFER, ZMODEM, id="sz"),
    pytest.param("tsz", TRZSZ_OFFER, TRZSZ, id="tsz"),
])
def test_the_owner_leaving_makes_the_program_give_up_and_the_prompt_return(
        tmp_path, program, offer, protocol):
    source = payload(tmp_path)
    with serving(*SHELL, env=TOOLS) as console:
        with console.client() as owner:
            take_download(owner, program, source, offer, protocol)
            if protocol == TRZSZ:
                start_talking_trzsz(owner)
            token, offset = owner.token, owner.offset
        console.wait_for_log("transfer cut: the page left")
        with console.client(token=token, offset=offset) as back:
            back.read_until(re.compile("⇅ transfer cut: the page left.*prompt> ".encode(), re.S))
            settle(back, "back")


# Transfer data the page reads before it stops: sz is streaming the file by then.
STREAMING = 200_000


def test_sz_gives_up_when_the_owner_leaves_mid_download_with_its_window_full(tmp_path):
    source = tmp_path / "big download.bin"
    source.write_bytes(os.urandom(20_000_000))
    with serving(*SHELL, env=TOOLS) as console:
        with console.client() as owner:
            take_download(owner, "sz", source, ZMODEM_OFFER, ZMODEM)
            (tmp_path / "received").mkdir()
            with subprocess.Popen(["rz", "-q"], cwd=tmp_path / "received", bufsize=0,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL) as rz:
                # rz's answers start sz streaming the file; then the page
                # stops reading, so that its window fills and the terminal
                # stops being read with sz in the middle of its writes.
                rz.stdin.write(owner.output[owner.output.rindex(ZMODEM_OFFER) - 2:])
                answer_with(rz, owner)
                fed = 0
                while len(owner.transfer_data) < STREAMING:
                    owner.read_message(timeout=30)
                    rz.stdin.write(owner.transfer_data[fed:])
                    fed = len(owner.transfer_data)
                owner.acknowledge = False
                rz.kill()
                # Read on, acknowledging nothing, until nothing more comes:
                # the console has stopped reading the terminal for this page.
                try:
                    while True:
                        owner.read_message(timeout=1)
                except TimeoutError:
                    pass
        running = ["pgrep", "-f", f"sz {source}"]
        wait_until(lambda: subprocess.run(running, stdout=subprocess.DEVNULL,
                                          check=False).returncode != 0,
                   "sz gave up without a page to read its terminal")
        console.wait_for_log("transfer cut: the page left")
