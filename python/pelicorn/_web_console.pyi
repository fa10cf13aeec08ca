"""web console wrapper"""

# The signature is the module's own, as pybind11 writes it. Beyond what it
# says, each item of cmd_args may be bytes or bytearray as well as str, and
# interface, credential and cwd may be str, bytes or bytearray: bytes are
# taken byte for byte, which is how the command line passes names that are
# not UTF-8.
def start_web_console(cmd_args: list[str], writable: bool = True, once: bool = False, port: int = 1998, interface: object = None, credential: object = None, cwd: object = None) -> bool:
    """create web console"""
