"""The pelicorn command line: serve a command's terminal to web browsers,
or replay a recording.

    python -m pelicorn [options] [--] COMMAND [ARG...]
    python -m pelicorn play [--port PORT | --html OUT.html] FILE
"""

import argparse
import os
import stat
import sys
import tomllib
from typing import Any, Optional

from . import __version__, _play, serve
from ._settings import SETTINGS, Setting

CREDENTIAL_VARIABLE = "PELICORN_CREDENTIAL"
VIEWER_CREDENTIAL_VARIABLE = "PELICORN_VIEWER_CREDENTIAL"
# The logins, each with the variable that may give it; each may also come
# from a file named by NAME_file (--NAME-file).
LOGINS = {"credential": CREDENTIAL_VARIABLE, "viewer_credential": VIEWER_CREDENTIAL_VARIABLE}
# Settings a configuration file may not hold: a secret belongs in a file of
# its own (credential_file) or the environment; callables are Python's.
NOT_IN_CONFIG = {name: f"put the {name.replace('_', ' ')} in a file of its own and name it "
                       f"with {name}_file, or set {variable}"
                 for name, variable in LOGINS.items()}
# What a shell reports for a process that ended on SIGINT.
EXIT_INTERRUPTED = 128 + 2


def port_number(text: str) -> int:
    try:
        port = int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid port {text!r}: give a number from 0 to 65535")
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"invalid port {port}: give a number from 0 to 65535")
    return port


def credential(text: str) -> str:
    """A USER:PASSWORD credential. Its text never appears in a message: it may
    be the password alone."""
    if not text:
        raise argparse.ArgumentTypeError("the credential is empty: give USER:PASSWORD")
    # The console library reads text up to its first NUL, which would cut the
    # password short, or off.
    if "\0" in text:
        raise argparse.ArgumentTypeError("the credential contains a NUL character")
    _, colon, password = text.partition(":")
    if not colon:
        raise argparse.ArgumentTypeError("the credential has no colon: give USER:PASSWORD")
    if not password:
        raise argparse.ArgumentTypeError("the password is empty: give USER:PASSWORD")
    return text


def natural(text: str) -> int:
    try:
        return int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid number {text!r}")


# What each setting's flag value becomes; the console library checks the range.
FLAG_TYPES = {"port": port_number, "credential": credential, "max_sessions": natural,
              "max_viewers": natural,
              "font_size": natural, "scrollback": natural, "viewer_credential": credential}


# Settings whose flag may be given more than once, each adding to a list.
REPEATABLE = {"allow_hosts", "trusted_proxies", "viewers"}
# A file may name a setting by its flag where the two differ.
FLAG_NAMES = {"allow_host": "allow_hosts", "trusted_proxy": "trusted_proxies",
              "viewer": "viewers"}


def add_setting(parser: argparse.ArgumentParser, setting: Setting) -> None:
    if setting.metavar is None:
        # -R/--readonly turns writable off; --once and --shared turn theirs on.
        value = setting.name != "writable"
        parser.add_argument(*setting.flags, dest=setting.name, action="store_const",
                            const=value, default=argparse.SUPPRESS, help=setting.help)
        return
    parser.add_argument(*setting.flags, dest=setting.name, metavar=setting.metavar,
                        type=FLAG_TYPES.get(setting.name, str), default=argparse.SUPPRESS,
                        action="append" if setting.name in REPEATABLE else "store",
                        help=setting.help)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="pelicorn",
        usage="%(prog)s [options] [--] COMMAND [ARG...]",
        description="Run COMMAND on a terminal that web browsers open at "
                    "http://INTERFACE:PORT/ (one copy of COMMAND per browser).",
        epilog=f"The credential can also come from the environment variable "
               f"{CREDENTIAL_VARIABLE}, which keeps it out of `ps` output and shell "
               f"history, or from --credential-file; -c takes precedence over both. The "
               f"viewer credential comes the same ways: --viewer-credential, "
               f"{VIEWER_CREDENTIAL_VARIABLE}, --viewer-credential-file. "
               f"Durations are written as 90s, 15m, 2h or 1h30m. The --config file takes "
               f"the settings by their keyword names, with _ or - (command = [\"htop\"], "
               f"max_sessions = 4, writable = false, credential_file = \"FILE\"; never "
               f"the credential itself); options given here win over it. Put `--` before COMMAND when COMMAND itself starts with a dash, or is play: `pelicorn play FILE` replays a recording (see `pelicorn play --help`). Exit "
               f"status: 0 when the console ended normally, 1 when it failed, 2 for a "
               f"usage error, 130 after Ctrl-C.",
    )
    for setting in SETTINGS:
        add_setting(parser, setting)
    parser.add_argument("--credential-file", metavar="FILE", default=argparse.SUPPRESS,
                        help="read USER:PASSWORD from FILE (its first line), which keeps it "
                             "out of `ps` and of the environment")
    parser.add_argument("--viewer-credential-file", metavar="FILE", default=argparse.SUPPRESS,
                        help="read the viewer credential, USER:PASSWORD, from FILE (its first "
                             "line)")
    parser.add_argument("--config", metavar="FILE",
                        help="read settings from this TOML file")
    parser.add_argument("--url-file", metavar="FILE",
                        help="write the console's URL to FILE once it listens (for scripts "
                             "that use port 0)")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    parser.add_argument("command", nargs=argparse.REMAINDER, metavar="COMMAND [ARG...]",
                        help="the command to run, with its arguments")
    return parser


def read_config(parser: argparse.ArgumentParser, path: str) -> dict[str, Any]:
    """The settings of a TOML file, by their keyword names."""
    try:
        with open(path, "rb") as file:
            table = tomllib.load(file)
    except OSError as error:
        parser.error(f"cannot read the configuration file {path}: {error.strerror}")
    except tomllib.TOMLDecodeError as error:
        parser.error(f"the configuration file {path} is not TOML: {error}")
    files = {f"{name}_file" for name in LOGINS}
    known = {setting.name for setting in SETTINGS} | {"command"} | files
    config = {}
    for key, value in table.items():
        name = key.replace("-", "_")
        name = FLAG_NAMES.get(name, name)
        if name in NOT_IN_CONFIG:
            parser.error(f"{path}: {key} cannot be set in a file: {NOT_IN_CONFIG[name]}")
        if name not in known:
            parser.error(f"{path}: unknown setting {key!r}")
        config[name] = value
    # Files a configuration names are found beside it.
    folder = os.path.dirname(os.path.abspath(path))
    for name in ("theme", *files, "tls_certificate", "tls_key", "tls_client_ca", "record"):
        if isinstance(config.get(name), str) and config[name] not in ("light", "dark"):
            config[name] = os.path.join(folder, os.path.expanduser(config[name]))
    if "command" in config and not (isinstance(config["command"], list) and
                                    all(isinstance(arg, str) for arg in config["command"])):
        parser.error(f"{path}: command must be a list of strings, such as [\"bash\", \"-l\"]")
    return config


def read_credential_file(parser: argparse.ArgumentParser, path: str) -> str:
    try:
        with open(path, "rb") as file:
            status = os.fstat(file.fileno())
            first_line = file.read(64 * 1024).split(b"\n", 1)[0].rstrip(b"\r")
    except OSError as error:
        parser.error(f"cannot read the credential file {path}: {error.strerror}")
    if status.st_mode & (stat.S_IRGRP | stat.S_IROTH):
        print(f"pelicorn: warning: the credential file {path} can be read by other users "
              f"(chmod 600 it)", file=sys.stderr)
    try:
        return credential(os.fsdecode(first_line))
    except argparse.ArgumentTypeError as refusal:
        parser.error(f"the credential file {path}: {refusal}")


def read_login(parser: argparse.ArgumentParser, name: str, variable: str,
               given: dict[str, Any], settings: dict[str, Any]) -> None:
    """Sets settings[name] from the first of the option, its file option, the
    environment variable and the configuration's file setting."""
    file_setting = f"{name}_file"
    named_file = settings.pop(file_setting, None)  # the option's, else the configuration's
    if name in given:
        return
    if file_setting in given:
        settings[name] = read_credential_file(parser, named_file)
    elif os.environ.get(variable):
        try:
            settings[name] = credential(os.environ[variable])
        except argparse.ArgumentTypeError as refusal:
            parser.error(f"environment variable {variable}: {refusal}")
    elif named_file is not None:
        settings[name] = read_credential_file(parser, named_file)


def parse_arguments(argv: list[str] | None) -> argparse.Namespace:
    """The command line's settings over the configuration file's, with each
    login from the first of its option (-c), its file option
    (--credential-file), its variable (PELICORN_CREDENTIAL) and the
    configuration's file setting (credential_file)."""
    parser = build_parser()
    arguments = parser.parse_args(argv)
    # argparse leaves the separator in a trailing positional; everything after
    # it belongs to the command, including any later `--`.
    if arguments.command[:1] == ["--"]:
        arguments.command = arguments.command[1:]
    config = read_config(parser, arguments.config) if arguments.config else {}
    given = vars(arguments)
    settings = {**config, **{name: value for name, value in given.items()
                             if name not in ("command", "config", "url_file")}}
    command = arguments.command or config.get("command")
    if not command:
        parser.error("the following arguments are required: COMMAND")
    if not command[0]:
        parser.error("the command name is empty")
    settings.pop("command", None)
    for name, variable in LOGINS.items():
        read_login(parser, name, variable, given, settings)
    return argparse.Namespace(parser=parser, command=command, settings=settings,
                              url_file=arguments.url_file)


def as_bytes(text: str | None) -> bytes | None:
    """The bytes the operating system gave for an argument or variable, so
    that names that are not UTF-8 reach the console unchanged."""
    return None if text is None else os.fsencode(text)


def url_writer(path: Optional[str]):
    """on_ready for --url-file: the URL and a newline, whole or not at all."""
    if path is None:
        return None

    def write_url(url: str) -> None:
        partial = f"{path}.partial"
        with open(partial, "w") as file:
            file.write(url + "\n")
        os.replace(partial, path)
    return write_url


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    # A command named play is served with `pelicorn -- play`.
    if argv[:1] == ["play"]:
        return _play.main(argv[1:], port_number)
    arguments = parse_arguments(argv)
    # Every session's command inherits this environment: the secrets stop here.
    for variable in LOGINS.values():
        os.environ.pop(variable, None)
    try:
        served = serve([as_bytes(arg) for arg in arguments.command],
                       on_ready=url_writer(arguments.url_file), **arguments.settings)
    except (TypeError, ValueError) as refusal:
        arguments.parser.error(str(refusal))
    except OSError as error:
        # --url-file could not be written: the console has closed already.
        print(f"pelicorn: cannot write the URL to {arguments.url_file}: {error.strerror}",
              file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
    return 0 if served else 1


if __name__ == "__main__":
    sys.exit(main())
