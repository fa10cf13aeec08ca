"""Installing pelicorn as its users do, each time into a new environment and
ending with a session on a real console: the README's first command in a clean
clone with Debian's Python first on PATH, the sdist with no Node.js on PATH,
and the repaired wheel. Each builds the package anew, a minute or two each:
`-m "not install"` leaves them out of a quick run."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

from conftest import dynamic_section
from certificates import OPENSSL, client_context, make_ca, make_certificate
from consoles import Console

pytestmark = pytest.mark.install

ROOT = Path(__file__).resolve().parents[2]
SHELL = ["bash", "--norc", "--noprofile"]
# A root login's PATH on a fresh Debian 12: Debian's python3 is the first one.
DEBIAN_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
NODE_PROGRAMS = {"node", "nodejs", "npm", "npx", "corepack"}
BUILD_TIMEOUT = 900


def run(*args, **options) -> subprocess.CompletedProcess:
    """Runs a build step; a failure shows the end of its output."""
    result = subprocess.run([str(arg) for arg in args], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, timeout=BUILD_TIMEOUT, **options)
    assert result.returncode == 0, f"{args} failed:\n{result.stdout[-4000:]}"
    return result


def serves_a_session(console: Console) -> None:
    """The page, one shell session, then Ctrl-C ends the console as it should."""
    with console:
        response, _ = console.http()
        assert response.status == 200
        assert response.headers["Content-Type"].startswith("text/html")
        with console.client() as client:
            client.send_input("echo $((6 * 7))\r")
            client.read_until(b"42\r\n")
        assert console.stop(signal.SIGINT) == 130, console.stderr


def new_environment(path: Path, **env) -> Path:
    """A new virtual environment of this interpreter's Python; returns its bin/."""
    run(sys.executable, "-m", "venv", path, **env)
    return path / "bin"


def readme_first_command() -> str:
    """The first command shown under the README's "Try it"."""
    section = (ROOT / "README.md").read_text().split("\n## Try it\n", 1)[1]
    return re.search(r"^    (\S.*)$", section, re.MULTILINE)[1]


def clean_clone(destination: Path) -> Path:
    """This repository as a newcomer clones it: what is committed, plus any
    uncommitted change to tracked files, and nothing built or ignored."""
    if not (ROOT / ".git").exists():
        pytest.skip("not a git checkout: nothing to clone")
    git = ["git", "-C", str(ROOT)]
    stash = subprocess.run([*git, "stash", "create"], capture_output=True, text=True, check=True)
    commit = stash.stdout.strip() or "HEAD"
    run("git", "clone", "--quiet", "--shared", "--no-checkout", ROOT, destination)
    run("git", "-C", destination, "checkout", "--quiet", "--detach", commit)
    return destination


def newcomer_environment() -> dict:
    """This environment with Debian's default PATH and no trace of another Python."""
    env = {name: value for name, value in os.environ.items()
           if not name.startswith(("PYTHON", "PYENV", "VIRTUAL_ENV", "PELICORN"))}
    env["PATH"] = DEBIAN_PATH
    return env


def test_readme_first_command_serves_in_a_clean_clone_with_debians_python(tmp_path):
    found = shutil.which("python3", path=DEBIAN_PATH)
    if found != "/usr/bin/python3":
        pytest.skip(f"Debian's python3 is not first on its default PATH (found {found})")
    # The test runs the command's two halves on their own, the console on a free port.
    setup, console_command = readme_first_command().split(" && ")
    assert (setup, console_command) == ("scripts/setup", ".venv/bin/pelicorn bash")
    clone = clean_clone(tmp_path / "pelicorn")
    env = newcomer_environment()

    run("bash", "-c", setup, cwd=clone, env=env)

    assert "home = /usr/bin\n" in (clone / ".venv" / "pyvenv.cfg").read_text()
    program, *args = console_command.split()
    serves_a_session(Console(program=[str(clone / program), "-p", "0", *args], env=env))


@pytest.fixture(scope="module")
def distributions(tmp_path_factory) -> tuple[Path, Path]:
    """The sdist and the repaired wheel that scripts/dist makes."""
    out = tmp_path_factory.mktemp("dist")
    run(ROOT / "scripts" / "dist", out)
    (sdist,) = out.glob("*.tar.gz")
    (wheel,) = out.glob("*.whl")
    return sdist, wheel


def path_without_node(farm: Path) -> str:
    """A PATH of one folder that holds every program on this PATH but Node.js's."""
    farm.mkdir()
    for folder in os.environ["PATH"].split(os.pathsep):
        for program in Path(folder).glob("*") if Path(folder).is_dir() else ():
            link = farm / program.name
            if program.name not in NODE_PROGRAMS and not link.exists():
                link.symlink_to(program)
    return str(farm)


def test_sdist_builds_without_node_and_serves(distributions, tmp_path):
    sdist, _ = distributions
    top = sdist.name.removesuffix(".tar.gz")
    with tarfile.open(sdist) as archive:
        names = set(archive.getnames())
    assert {f"{top}/LICENSE", f"{top}/web/prebuilt/index_html_data.inc"} <= names
    assert not any("node_modules" in name for name in names)

    env = dict(os.environ, PATH=path_without_node(tmp_path / "bin"),
               CMAKE_BUILD_PARALLEL_LEVEL="2")
    assert shutil.which("node", path=env["PATH"]) is shutil.which("npm", path=env["PATH"]) is None
    bin_dir = new_environment(tmp_path / "venv", env=env)
    build = run(bin_dir / "python", "-m", "pip", "install", "-v", "--disable-pip-version-check",
                sdist, env=env)
    # The build's own output shows, and the page came bundled.
    assert "Building CXX object" in build.stdout
    assert "Bundling the terminal page" not in build.stdout

    serves_a_session(Console(program=[str(bin_dir / "pelicorn"), "-p", "0", "--", *SHELL],
                             env=env))


@pytest.fixture(scope="module")
def wheel_programs(distributions, tmp_path_factory) -> Path:
    """The bin/ of a new environment with the repaired wheel installed."""
    bin_dir = new_environment(tmp_path_factory.mktemp("wheel") / "venv")
    run(bin_dir / "python", "-m", "pip", "install", "--disable-pip-version-check", distributions[1])
    return bin_dir


def test_repaired_wheel_keeps_its_layout_and_serves(distributions, wheel_programs, tmp_path):
    _, wheel = distributions
    assert re.fullmatch(r"pelicorn-[\d.]+-cp311-cp311-manylinux_2_\d+_x86_64\.whl", wheel.name)
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        archive.extractall(tmp_path / "unpacked")
    modules = [f"pelicorn/{name}.cpython-311-x86_64-linux-gnu.so"
               for name in ("_serve", "_web_console")]
    # auditwheel brings OpenSSL (for TLS on a machine without libssl) and
    # libvterm (the console's screen model) along, renamed with a hash so
    # that they cannot clash with other copies.
    libraries = sorted(name for name in names if ".so" in name)
    vendored = [name for name in libraries
                if re.fullmatch(r"pelicorn\.libs/lib(crypto|ssl)-[0-9a-f]+\.so\.3", name)]
    assert len(vendored) == 2, libraries
    assert [name for name in libraries if name not in vendored and "libvterm" not in name] == \
        ["pelicorn.libs/libpelicorn-console.so", *modules]
    assert [name for name in libraries if "libvterm" in name] == \
        [name for name in libraries if re.fullmatch(r"pelicorn\.libs/libvterm-\w+\.so[\d.]*", name)]
    assert len([name for name in libraries if "libvterm" in name]) == 1
    assert any(re.fullmatch(r"pelicorn-[\d.]+\.dist-info/licenses/LICENSE", name)
               for name in names)
    assert "pelicorn/replay.html" in names  # the page `pelicorn play` fills in
    for module in modules:
        dynamic = dynamic_section(tmp_path / "unpacked" / module)
        # auditwheel, grafting libvterm in, writes the path as an RPATH.
        assert [path for _, path in re.findall(r"\((RUNPATH|RPATH)\)\s+Library r\w+: \[(.*)\]",
                                                dynamic)] == ["$ORIGIN/../pelicorn.libs"]

    serves_a_session(Console(program=[str(wheel_programs / "pelicorn"), "-p", "0", "--", *SHELL]))


# Run by unshare in a mount namespace of its own: hides the system's OpenSSL
# (/dev/null, empty, over each library), checks that the loader can no longer
# load it, then becomes the console ("$@").
WITHOUT_SYSTEM_OPENSSL = """
for library in "$SYSTEM_LIBSSL" "$SYSTEM_LIBCRYPTO"; do
  mount --bind /dev/null "$library" || exit 97
done
if "$PYTHON" -c "import ctypes; ctypes.CDLL('libssl.so.3'); ctypes.CDLL('libcrypto.so.3')" 2>/dev/null
then
  echo "the system's OpenSSL still loads: it was not hidden" >&2
  exit 98
fi
exec "$@"
"""


def system_library(name: str) -> Path:
    """Where the dynamic loader finds the system's copy of library `name`."""
    listed = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
    found = re.search(rf"^\s+{re.escape(name)} \(libc6,x86-64\) => (\S+)$", listed, re.MULTILINE)
    if not found:
        pytest.skip(f"this machine has no {name} to hide")
    return Path(found[1]).resolve()


def test_wheel_serves_tls_with_its_own_openssl_where_the_system_has_none(wheel_programs, tmp_path):
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("hiding the system's OpenSSL needs root and unshare (a mount namespace)")
    if not OPENSSL:
        pytest.skip("openssl is needed to make the certificate: run scripts/setup --tests")
    make_ca(tmp_path, "ca")
    make_certificate(tmp_path, "ca", "console", "subjectAltName=IP:127.0.0.1")
    env = dict(os.environ, SYSTEM_LIBSSL=str(system_library("libssl.so.3")),
               SYSTEM_LIBCRYPTO=str(system_library("libcrypto.so.3")),
               PYTHON=str(wheel_programs / "python"))
    # The client is this test's process, outside the namespace.
    console = Console(program=["unshare", "--mount", "--propagation", "private",
                               "sh", "-c", WITHOUT_SYSTEM_OPENSSL, "sh",
                               str(wheel_programs / "pelicorn"), "-p", "0",
                               "--tls-certificate", str(tmp_path / "console.pem"),
                               "--tls-key", str(tmp_path / "console.key"), "--", *SHELL],
                      env=env, tls=client_context(tmp_path))
    console.start(timeout=60)
    assert console.scheme == "https"
    # The console runs on the copies the wheel carries, not the system's.
    maps = Path(f"/proc/{console.process.pid}/maps").read_text()
    assert re.search(r"/pelicorn\.libs/libssl-[0-9a-f]+\.so\.3$", maps, re.MULTILINE), maps
    assert "libssl.so.3" not in maps
    serves_a_session(console)
