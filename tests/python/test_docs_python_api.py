"""The examples of docs/python-api.md run as they are written: each in a
child interpreter, the pytest ones under pytest, and the one a person takes
over with a WebSocket client as that person."""

import re
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from consoles import reaching

PAGE = Path(__file__).parents[2] / "docs" / "python-api.md"
EXAMPLES = re.findall(r"```python\n(.*?)```", PAGE.read_text(), re.S)
FILES = {example.split("\n", 1)[0][2:]: example for example in EXAMPLES
         if re.match(r"# \w+\.py\n", example)}
TAKEN_OVER = [example for example in EXAMPLES if "joined" in example]
SCRIPTS = [example for example in EXAMPLES
           if example not in FILES.values() and example not in TAKEN_OVER]


@pytest.mark.parametrize("example", SCRIPTS, ids=lambda text: text.split("\n")[-2].strip()[:40])
def test_the_example_runs(example):
    result = subprocess.run([sys.executable, "-c", example], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "not yet" not in result.stdout


def test_the_fixture_and_the_test_that_uses_it_pass_under_pytest(tmp_path):
    assert set(FILES) == {"conftest.py", "test_vim.py"}
    for name, text in FILES.items():
        (tmp_path / name).write_text(text)
    result = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                             str(tmp_path)], capture_output=True, text=True, timeout=120,
                            cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "1 passed" in result.stdout


def test_a_person_joins_the_programs_session_and_takes_it_over():
    (example,) = TAKEN_OVER
    program = subprocess.Popen([sys.executable, "-c", example], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    # A program that waits for ever is ended, which ends the reads below.
    watchdog = threading.Timer(60, program.kill)
    watchdog.start()
    try:
        url = program.stdout.readline().strip()
        with reaching(url).client() as person:
            assert program.stdout.readline().startswith("127.0.0.1 joined as a writer")
            person.read_until(b"over to you\r\n")
            person.send_input("exit 7\r")
            stdout, stderr = program.communicate(timeout=30)
        assert program.returncode == 0, stdout + stderr
        assert stdout.strip().endswith("exit status 7")
    finally:
        watchdog.cancel()
        program.kill()
