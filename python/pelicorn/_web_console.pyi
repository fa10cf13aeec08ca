"""web console wrapper"""

def start_web_console(cmd_args: list[str], writable: bool = True, once: bool = False, port: int = 1998, interface: object = None, credential: object = None, cwd: object = None) -> bool:
    """create web console"""
    ...
