"""The pelicorn command line: serve a command's terminal to web browsers.

    python -m pelicorn [options] [--] COMMAND [ARG...]
"""

import argparse
import os
import sys

from . import __version__, start_web_console

CREDENTIAL_VARIABLE = "PELICORN_CREDENTIAL"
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


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="pelicorn",
        usage="%(prog)s [options] [--] COMMAND [ARG...]",
        description="Run COMMAND on a terminal that web browsers open at "
                    "http://INTERFACE:PORT/ (one copy of COMMAND per browser).",
        epilog=f"The credential can also come from the environment variable "
               f"{CREDENTIAL_VARIABLE}, which keeps it out of `ps` output and shell "
               f"history; -c takes precedence over it. Put `--` before COMMAND when "
               f"COMMAND itself starts with a dash. Exit status: 0 when the console "
               f"ended normally, 1 when it failed, 2 for a usage error, 130 after Ctrl-C.",
    )
    parser.add_argument("-p", "--port", type=port_number, default=1998,
                        help="TCP port to listen on; 0 picks a free one (default: %(default)s)")
    parser.add_argument("-i", "--interface",
                        help="where to listen: an IP address, a network interface name "
                             "such as eth0, or a path (containing a slash) for a UNIX "
                             "socket (default: 127.0.0.1, so only this machine can connect)")
    parser.add_argument("-c", "--credential", type=credential, metavar="USER:PASSWORD",
                        help="require this user and password (HTTP basic authentication); "
                             f"prefer setting {CREDENTIAL_VARIABLE}, as command-line "
                             "arguments are visible to other users in `ps`")
    parser.add_argument("-w", "--cwd", metavar="DIRECTORY",
                        help="working directory for COMMAND (default: the current one)")
    parser.add_argument("--once", action="store_true",
                        help="serve a single session, then exit")
    parser.add_argument("-R", "--readonly", action="store_true",
                        help="show the terminal but ignore what browsers type")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    parser.add_argument("command", nargs=argparse.REMAINDER, metavar="COMMAND [ARG...]",
                        help="the command to run, with its arguments")
    return parser


def parse_arguments(argv: list[str] | None) -> argparse.Namespace:
    parser = build_parser()
    arguments = parser.parse_args(argv)
    # argparse leaves the separator in a trailing positional; everything after
    # it belongs to the command, including any later `--`.
    if arguments.command[:1] == ["--"]:
        arguments.command = arguments.command[1:]
    if not arguments.command:
        parser.error("the following arguments are required: COMMAND")
    if not arguments.command[0]:
        parser.error("the command name is empty")
    if arguments.credential is None and os.environ.get(CREDENTIAL_VARIABLE):
        try:
            arguments.credential = credential(os.environ[CREDENTIAL_VARIABLE])
        except argparse.ArgumentTypeError as refusal:
            parser.error(f"environment variable {CREDENTIAL_VARIABLE}: {refusal}")
    return arguments


def as_bytes(text: str | None) -> bytes | None:
    """The bytes the operating system gave for an argument or variable, so
    that names that are not UTF-8 reach the console unchanged."""
    return None if text is None else os.fsencode(text)


def main(argv: list[str] | None = None) -> int:
    arguments = parse_arguments(argv)
    # Every session's command inherits this environment: the secret stops here.
    os.environ.pop(CREDENTIAL_VARIABLE, None)
    try:
        served = start_web_console(
            [as_bytes(arg) for arg in arguments.command],
            writable=not arguments.readonly,
            once=arguments.once,
            port=arguments.port,
            interface=as_bytes(arguments.interface),
            credential=as_bytes(arguments.credential),
            cwd=as_bytes(arguments.cwd),
        )
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
    return 0 if served else 1


if __name__ == "__main__":
    sys.exit(main())
