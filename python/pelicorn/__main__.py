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
from collections.abc import Callable
from typing import Any

from . import __version__, _play
from ._operator_files import LONGEST_CONFIG, LONGEST_CREDENTIAL_FILE, read_operator_file
from ._settings import BY_NAME, SETTINGS, Setting, did_you_mean, serve_settings

# The logins, each with the variable that may give it; each may also come
# from a file named by NAME_file (--NAME-file).
LOGINS = {setting.name: setting.variable for setting in SETTINGS if setting.variable}
CREDENTIAL_VARIABLE = LOGINS["credential"]
VIEWER_CREDENTIAL_VARIABLE = LOGINS["viewer_credential"]
# Settings a configuration file may not hold: a secret belongs in a file of
# its own (credential_file) or the environment; callables are Python's.
NOT_IN_CONFIG = {name: f"put the {name.replace('_', ' ')} in a file of its own and name it "
                       f"with {name}_file, or set {variable}"
                 for name, variable in LOGINS.items()}
LARGEST_PORT = 65535
# What a shell reports for a process that ended on SIGINT.
EXIT_INTERRUPTED = 128 + 2


def port_number(text: str) -> int:
    try:
        port = int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"invalid port {text!r}: give a number from 0 to 65535") from None
    if not 0 <= port <= LARGEST_PORT:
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
        raise argparse.ArgumentTypeError(f"invalid number {text!r}") from None


# What an option's value becomes, by the setting's kind (str for the rest);
# the console library checks the range.
OPTION_TYPES: dict[str, Callable[[str], Any]] = {"port": port_number, "count": natural,
                                                 "login": credential}
# The configuration keys: each setting's name and aliases.
CONFIG_KEYS = {key: setting.name for setting in SETTINGS
               for key in (setting.name, *setting.aliases)}


def option_help(setting: Setting) -> str:
    """--help's text for a setting: its help and default, without Markdown."""
    # An inverted switch's default is its setting's (writable), not its option's.
    default = "" if setting.kind == "inverted_switch" else f" (default: {setting.default})"
    text = f"{setting.help}{default}".replace("`", "")
    return text.replace("%", "%%")  # argparse formats help with %


def add_setting(parser: argparse.ArgumentParser, setting: Setting) -> None:
    if setting.metavar is None:
        # -R/--readonly turns writable off; --once and --shared turn theirs on.
        value = setting.kind != "inverted_switch"
        parser.add_argument(*setting.options, dest=setting.name, action="store_const",
                            const=value, default=argparse.SUPPRESS, help=option_help(setting))
        return
    parser.add_argument(*setting.options, dest=setting.name, metavar=setting.metavar,
                        type=OPTION_TYPES.get(setting.kind, str), default=argparse.SUPPRESS,
                        action="append" if setting.repeatable else "store",
                        help=option_help(setting))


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
               f"the credential itself); options given here win over it. Put `--` before "
               f"COMMAND when COMMAND itself starts with a dash, or is play: `pelicorn play "
               f"FILE` replays a recording (see `pelicorn play --help`). Exit status: 0 when the "
               f"console ended normally, 1 when it failed, 2 for a usage error, 130 after "
               f"Ctrl-C.",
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


def read_config(parser: argparse.ArgumentParser,
                path: str) -> tuple[dict[str, Any], dict[str, str]]:
    """The settings of a TOML file by their keyword names, and how messages
    name each: its key as the file has it, and the file."""
    try:
        text = read_operator_file(path, "the configuration file", LONGEST_CONFIG).data
    except OSError as error:
        parser.error(f"cannot read the configuration file {path}: {error.strerror}")
    except ValueError as error:
        parser.error(str(error))
    try:
        table = tomllib.loads(text.decode())
    except UnicodeDecodeError:
        parser.error(f"the configuration file {path} is not TOML: it is not UTF-8 text")
    except tomllib.TOMLDecodeError as error:
        parser.error(f"the configuration file {path} is not TOML: {error}")
    except RecursionError:
        parser.error(f"the configuration file {path} nests its arrays or tables too deeply")
    files = {f"{name}_file" for name in LOGINS}
    known = {**CONFIG_KEYS, "command": "command", **{name: name for name in files}}
    config: dict[str, Any] = {}
    names = {}
    for key, value in table.items():
        name = key.replace("-", "_")
        if name in NOT_IN_CONFIG:
            parser.error(f"{path}: {key} cannot be set in a file: {NOT_IN_CONFIG[name]}")
        if name not in known:
            parser.error(f"{path}: unknown setting {key!r}{did_you_mean(name, list(known))}")
        config[known[name]] = value
        names[known[name]] = f"{key} in {path}"
    # Files a configuration names are found beside it.
    folder = os.path.dirname(os.path.abspath(path))
    beside = [setting.name for setting in SETTINGS if setting.kind in ("file", "theme")]
    for name in (*beside, *files):
        if isinstance(config.get(name), str) and config[name] not in ("light", "dark"):
            config[name] = os.path.join(folder, os.path.expanduser(config[name]))
    if "command" in config and not (isinstance(config["command"], list) and
                                    all(isinstance(arg, str) for arg in config["command"])):
        parser.error(f"{path}: command must be a list of strings, such as [\"bash\", \"-l\"]")
    return config, names


def read_credential_file(parser: argparse.ArgumentParser, path: str) -> str:
    try:
        contents = read_operator_file(path, "the credential file", LONGEST_CREDENTIAL_FILE)
    except OSError as error:
        parser.error(f"cannot read the credential file {path}: {error.strerror}")
    except ValueError as error:
        parser.error(str(error))
    first_line = contents.data.split(b"\n", 1)[0].rstrip(b"\r")
    if contents.mode & (stat.S_IRGRP | stat.S_IROTH):
        print(f"pelicorn: warning: the credential file {path} can be read by other users "
              f"(chmod 600 it)", file=sys.stderr)
    try:
        return credential(os.fsdecode(first_line))
    except argparse.ArgumentTypeError as refusal:
        parser.error(f"the credential file {path}: {refusal}")


def read_login(parser: argparse.ArgumentParser, name: str, *, given: dict[str, Any],
               settings: dict[str, Any], names: dict[str, str]) -> None:
    """Sets settings[name] from the first of the option, its file option, the
    environment variable and the configuration's file setting, and names[name]
    to where it came from."""
    variable = LOGINS[name]
    file_setting = f"{name}_file"
    named_file = settings.pop(file_setting, None)  # the option's, else the configuration's
    file_key = names.pop(file_setting, None)
    if name in given:
        return
    if file_setting in given:
        settings[name] = read_credential_file(parser, named_file)
        names[name] = f"--{file_setting.replace('_', '-')}"
    elif os.environ.get(variable):
        try:
            settings[name] = credential(os.environ[variable])
        except argparse.ArgumentTypeError as refusal:
            parser.error(f"environment variable {variable}: {refusal}")
        names[name] = variable
    elif named_file is not None:
        settings[name] = read_credential_file(parser, named_file)
        names[name] = file_key or file_setting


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
    config, names = read_config(parser, arguments.config) if arguments.config else ({}, {})
    given = vars(arguments)
    options = {name: value for name, value in given.items()
               if name not in ("command", "config", "url_file")}
    settings = {**config, **options}
    # Settings not given are named by their options too: this user would set them so.
    names = {setting.name: setting.long_option for setting in SETTINGS} | names
    names.update({name: BY_NAME[name].long_option for name in options if name in BY_NAME})
    command = arguments.command or config.get("command")
    if not command:
        parser.error("the following arguments are required: COMMAND")
    if not command[0]:
        parser.error("the command name is empty")
    settings.pop("command", None)
    for name in LOGINS:
        read_login(parser, name, given=given, settings=settings, names=names)
    return argparse.Namespace(parser=parser, command=command, settings=settings, names=names,
                              url_file=arguments.url_file)


def as_bytes(text: str | None) -> bytes | None:
    """The bytes the operating system gave for an argument or variable, so
    that names that are not UTF-8 reach the console unchanged."""
    return None if text is None else os.fsencode(text)


def url_writer(path: str | None) -> Callable[[str], None] | None:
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
        served = serve_settings([as_bytes(arg) for arg in arguments.command],
                                arguments.settings, url_writer(arguments.url_file),
                                arguments.names)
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
