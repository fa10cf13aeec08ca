"""How the built module loads: the interpreter version gate, its run path, what
it exports, and the pybind11 registry it shares."""

import json
import re
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

from conftest import CONSOLE_HEADERS, NATIVE, dynamic_section

LOAD = """
import importlib.util, sys
spec = importlib.util.spec_from_file_location("_web_console", sys.argv[1])
try:
    spec.loader.exec_module(importlib.util.module_from_spec(spec))
except ImportError as error:
    print("ImportError:", error)
else:
    print("loaded")
"""

MISMATCH = ("ImportError: Python version mismatch: module was compiled for Python 3.11, "
            "but the interpreter version is incompatible: {}.")


def load_module(interpreter, module, env=None):
    result = subprocess.run([str(interpreter), "-c", LOAD, str(module)], env=env,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout.rstrip("\n")


def other_interpreter(minor):
    """A working CPython 3.<minor> from pyenv or PATH, or a skip saying it is missing."""
    name = f"python3.{minor}"
    pyenv = Path(os.environ.get("PYENV_ROOT", Path.home() / ".pyenv")) / "versions"
    candidates = [*sorted(pyenv.glob(f"3.{minor}.*/bin/{name}")), shutil.which(name)]
    for candidate in filter(None, candidates):
        probe = subprocess.run([str(candidate), "-c", "import sys; print(sys.version)"],
                               capture_output=True, text=True)
        if probe.returncode == 0:
            return candidate, probe.stdout.rstrip("\n")
    pytest.skip(f"no working {name} on this machine to test the version gate with")


# 3.13 lacks a symbol the module binds at load time, so it never reaches the gate.
@pytest.mark.parametrize("minor", [10, 12])
def test_other_interpreters_are_refused(stand_in_root, minor):
    interpreter, version = other_interpreter(minor)
    (module,) = (stand_in_root / "pelicorn").glob("_web_console.cpython-311-*.so")
    assert load_module(interpreter, module) == MISMATCH.format(version)


@pytest.fixture(scope="module")
def fake_version_interpreter(tmp_path_factory):
    """This interpreter's libpython behind a main program of its own that
    answers Py_GetVersion (see native/version_host.c)."""
    target = tmp_path_factory.mktemp("fake-version") / "python-fake-version"
    libdir = sysconfig.get_config_var("LIBDIR")
    subprocess.run([os.environ.get("CC", "cc"), "-O1", "-rdynamic", "-o", str(target),
                    str(NATIVE / "version_host.c"), f"-I{sysconfig.get_paths()['include']}",
                    f"-L{libdir}", f"-Wl,-rpath,{libdir}",
                    f"-lpython{sysconfig.get_python_version()}"], check=True)
    return target


@pytest.mark.parametrize("version, loads", [
    ("3.110 (made up)", False),
    ("3.1.5", False),
    ("3.12.1 (main)", False),
    ("3.11", True),
    ("3.11.9 (main, Jan 1 2030)", True),
    ("3.11+", True),
])
def test_version_gate_reads_the_version_string(stand_in_root, fake_version_interpreter, version,
                                               loads):
    (module,) = (stand_in_root / "pelicorn").glob("_web_console.cpython-311-*.so")
    env = dict(os.environ, PELICORN_FAKE_VERSION=version, PYTHONHOME=sys.base_prefix)
    outcome = load_module(fake_version_interpreter, module, env)
    assert outcome == ("loaded" if loads else MISMATCH.format(version))


def test_run_path_finds_the_bundled_library(module_path):
    dynamic = dynamic_section(module_path)
    assert "(RUNPATH)            Library runpath: [$ORIGIN/../pelicorn.libs]" in dynamic
    assert "(RPATH)" not in dynamic
    assert "Shared library: [libpelicorn-console.so]" in dynamic
    assert (module_path.parent.parent / "pelicorn.libs" / "libpelicorn-console.so").is_file()


def exported_functions(path):
    symbols = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True,
                             text=True, check=True).stdout.split("\n")
    return sorted(line.split()[-1] for line in symbols if line.split()[1:2] in (["T"], ["W"]))


def test_only_the_entry_points_are_exported(module_path, package_dir):
    assert exported_functions(module_path) == ["PyInit__web_console"]
    (serve_module,) = package_dir.glob("_serve.cpython-311-*.so")
    assert exported_functions(serve_module) == ["PyInit__serve"]
    library = package_dir.parent / "pelicorn.libs" / "libpelicorn-console.so"
    assert exported_functions(library) == public_functions()


def public_functions():
    """The functions the console library's public header declares."""
    header = (CONSOLE_HEADERS / "pelicorn" / "console.h").read_text()
    return sorted(re.findall(r'visibility\("default"\)\)\)\s+[\w\s*]*?\**(\w+)\(', header))


def test_installed_package_shares_the_pybind11_registry():
    """Imported as a user would, with the real console library beside it."""
    probe = ("import builtins, json, pelicorn; "
             "print(json.dumps([key for key in vars(builtins) if 'pybind11' in key]))")
    result = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True,
                            cwd="/", timeout=60, check=True)
    assert json.loads(result.stdout) == ["__pybind11_internals_v4_gcc_libstdcpp_cxxabi1014__"]
