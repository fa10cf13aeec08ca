"""Fixtures shared by the Python tests.

The tests never import the installed package into the pytest process itself:
the module under test there is loaded against a recording stand-in for the
console library, and anything that needs the real library runs in a child.
"""

import importlib.util
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

NATIVE = Path(__file__).parent / "native"
CONSOLE_HEADERS = Path(__file__).parents[2] / "console" / "include"


def installed_package_dir() -> Path:
    """The installed pelicorn package, found without importing it."""
    spec = importlib.util.find_spec("pelicorn")
    if spec is None or not spec.submodule_search_locations:
        pytest.exit("pelicorn is not installed: run `pip install .` first", returncode=4)
    return Path(spec.submodule_search_locations[0])


def build_shared_object(source: Path, target: Path, *flags: str) -> Path:
    cc = os.environ.get("CC", "cc")
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", str(target), str(source), *flags],
                   check=True)
    return target


def dynamic_section(path: Path) -> str:
    """readelf's listing of a shared object's dynamic section: its run path and
    the libraries it needs."""
    return subprocess.run(["readelf", "-d", "-W", str(path)], capture_output=True, text=True,
                          check=True).stdout


@pytest.fixture(scope="session")
def package_dir() -> Path:
    return installed_package_dir()


@pytest.fixture(scope="session")
def module_path(package_dir) -> Path:
    (path,) = package_dir.glob("_web_console.cpython-311-*.so")
    return path


@pytest.fixture(scope="session")
def stand_in_root(tmp_path_factory, package_dir) -> Path:
    """A copy of the installed package beside a pelicorn.libs/ that holds the
    recording stand-in under the real library's name. Put this folder first on
    PYTHONPATH and `import pelicorn` talks to the stand-in."""
    root = tmp_path_factory.mktemp("stand-in")
    shutil.copytree(package_dir, root / "pelicorn",
                    ignore=shutil.ignore_patterns("__pycache__"))
    libs = root / "pelicorn.libs"
    libs.mkdir()
    build_shared_object(NATIVE / "recording_console.c", libs / "libpelicorn-console.so",
                        "-Wl,-soname,libpelicorn-console.so", f"-I{CONSOLE_HEADERS}")
    return root


@pytest.fixture(scope="session")
def web_console(stand_in_root):
    """The extension module, loaded in this process against the stand-in."""
    assert "pelicorn._web_console" not in sys.modules, \
        "the real console library is loaded in the test process"
    (path,) = (stand_in_root / "pelicorn").glob("_web_console.cpython-311-*.so")
    spec = importlib.util.spec_from_file_location("_web_console", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Recorder:
    """Reads back what the stand-in's start_tty or pelicorn_serve received."""

    def __init__(self, path: Path):
        self.path = path

    def returns(self, status: int) -> None:
        os.environ["PELICORN_STATUS"] = str(status)

    def read(self):
        """The recorded call as a dict, or None when start_tty was not called."""
        if not self.path.exists():
            return None
        call = {"argv": []}
        for line in self.path.read_text().splitlines():
            name, value = line.split(" ", 1)
            if value.startswith('"'):
                text = bytes.fromhex(value.strip('"'))
            elif value == "null":
                text = None
            else:
                call[name] = int(value)
                continue
            if name == "argv":
                call["argv"].append(text)
            else:
                call[name] = text
        self.path.unlink()
        return call


@pytest.fixture
def recorder(tmp_path, monkeypatch):
    monkeypatch.setenv("PELICORN_RECORD", str(tmp_path / "start_tty.record"))
    monkeypatch.setenv("PELICORN_STATUS", "0")
    return Recorder(tmp_path / "start_tty.record")
