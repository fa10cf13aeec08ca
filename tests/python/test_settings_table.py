"""The settings table reaches every place a setting is given: each row's
keyword, option and configuration key arrive in its field of pelicorn_serve
(through the recording stand-in), and the reference in docs/settings.md is
the table's."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

REFERENCE = Path(__file__).parents[2] / "docs" / "settings.md"

# The table as the package reads it, in a child that imports the stand-in.
TABLE = """\
import dataclasses, json
from pelicorn._settings import SETTINGS, reference_table
print(json.dumps({"rows": [dataclasses.asdict(row) | {"aliases": row.aliases}
                           for row in SETTINGS], "reference": reference_table()}))
"""

SERVE = """\
import json, sys
from pelicorn import serve
serve(["sh"], **json.loads(sys.argv[1]))
"""

# A value of each kind: as Python (and TOML) gives it, the values its option
# is given with (each after the option; none: a switch), and the field it
# makes.
SAMPLES = {
    "switch": (True, [], 1),
    "inverted_switch": (False, [], 1),
    "port": (8022, ["8022"], 8022),
    "count": (4, ["4"], 4),
    "duration": ("90s", ["90s"], 90_000),
    "time_limit": ("2m", ["2m"], 120_000),
    "text": ("Name-1", ["Name-1"], b"Name-1"),
    "file": ("/etc/x.pem", ["/etc/x.pem"], b"/etc/x.pem"),
    "login": ("ann:pw", ["ann:pw"], b"ann:pw"),
    "words": (["a.example", "b.example"], ["a.example", "b.example"], b"a.example b.example"),
    "lines": (["Ann", "Bob Smith"], ["Ann", "Bob Smith"], b"Ann\nBob Smith"),
    "theme": ("light", ["light"], b"light"),
    "size": ("50M", ["50M"], 50 * 2**20),
}


def child(stand_in_root: Path, *args: str) -> subprocess.CompletedProcess:
    env = {name: value for name, value in os.environ.items()
           if not name.startswith("PELICORN_CREDENTIAL")
           and not name.startswith("PELICORN_VIEWER_CREDENTIAL")}
    env["PYTHONPATH"] = str(stand_in_root)
    return subprocess.run([sys.executable, *args], env=env, capture_output=True, text=True,
                          timeout=60)


@pytest.fixture(scope="module")
def table(stand_in_root):
    result = child(stand_in_root, "-c", TABLE)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_the_reference_is_the_tables(table):
    text = REFERENCE.read_text()
    made = re.search(r"<!-- the settings table: made by scripts/settings-reference -->\n"
                     r"(.*?)<!-- end of the settings table -->", text, re.S)
    assert made, "docs/settings.md has lost its settings table's markers"
    assert made[1] == table["reference"], "run scripts/settings-reference"


def test_every_row_has_a_known_kind_and_its_own_keys(table):
    rows = table["rows"]
    assert {row["kind"] for row in rows} <= set(SAMPLES)
    options = [option for row in rows for option in row["options"]]
    keys = [key for row in rows for key in (row["name"], *row["aliases"])]
    assert len(options) == len(set(options)) and len(keys) == len(set(keys))


def test_each_setting_reaches_its_field_by_keyword_option_and_file(stand_in_root, recorder,
                                                                   tmp_path, table):
    for row in table["rows"]:
        python_value, option_values, field_value = SAMPLES[row["kind"]]
        option = row["options"][-1]
        given = [option] if not option_values else [
            word for value in option_values for word in (option, value)]
        ways = {"keyword": ("-c", SERVE, json.dumps({row["name"]: python_value})),
                "option": ("-m", "pelicorn", *given, "sh")}
        if row["kind"] != "login":  # a file names the login's file instead
            config = tmp_path / f"{row['name']}.toml"
            config.write_text(f"{row['name']} = {json.dumps(python_value)}\n")
            ways["file"] = ("-m", "pelicorn", "--config", str(config), "sh")
        for way, args in ways.items():
            result = child(stand_in_root, *args)
            assert result.returncode == 0, (row["name"], way, result.stderr)
            recorded = recorder.read()
            assert recorded[row["field"]] == field_value, (row["name"], way, recorded)
