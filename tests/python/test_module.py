"""The _web_console module's Python-visible contract and what it hands to
start_tty, checked against the recording stand-in of the console library."""

import pytest

SIGNATURE = (
    "(cmd_args: list[str], writable: bool = True, once: bool = False, port: int = 1998, "
    "interface: object = None, credential: object = None, cwd: object = None) -> bool"
)
INCOMPATIBLE = (
    "start_web_console(): incompatible function arguments. "
    "The following argument types are supported:\n"
    f"    1. {SIGNATURE}\n\nInvoked with: "
)


def call_with_defaults(**changes):
    """What start_tty receives for start_web_console(["sh"]), with changes."""
    call = dict(writable=1, once=0, port=1998, interface=None, credential=None, cwd=None,
                argc=1, argv=[b"sh", None])
    call.update(changes)
    return call


def test_module_and_function_docstrings(web_console):
    assert web_console.__doc__ == "web console wrapper"
    function = web_console.start_web_console
    assert function.__doc__ == f"start_web_console{SIGNATURE}\n\ncreate web console\n"
    assert function.__module__ == web_console.__name__


def test_default_call_reaches_start_tty(web_console, recorder):
    assert web_console.start_web_console(["sh"]) is True
    assert recorder.read() == call_with_defaults()


@pytest.mark.parametrize("status, result", [(0, True), (1, False), (-1, False)])
def test_status_becomes_truth_value(web_console, recorder, status, result):
    recorder.returns(status)
    assert web_console.start_web_console(["sh"]) is result
    assert recorder.read() is not None


class Items:
    """A sequence that is neither list nor tuple, reporting how it was read."""

    def __init__(self, *items, fail_at=None, length=None):
        self.items, self.fail_at, self.length = items, fail_at, length
        self.reads = []

    def __len__(self):
        self.reads.append("len")
        if self.fail_at == "len":
            raise ZeroDivisionError("len failed")
        return len(self.items) if self.length is None else self.length

    def __getitem__(self, index):
        self.reads.append(index)
        if index == self.fail_at:
            raise KeyError("item failed")
        if index >= len(self.items):
            raise IndexError(index)
        return self.items[index]


class Truthy:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value


class Index:
    def __index__(self):
        return 8080


class IntOnly:
    def __int__(self):
        return 8081


@pytest.mark.parametrize("args, kwargs, expected", [
    # cmd_args: any sequence but str and bytes, of str, bytes or bytearray items
    ((("a", "b"),), {}, call_with_defaults(argc=2, argv=[b"a", b"b", None])),
    ((["a", b"\xff", bytearray(b"c")],), {}, call_with_defaults(argc=3, argv=[b"a", b"\xff", b"c", None])),
    (([],), {}, call_with_defaults(argc=0, argv=[None])),
    ((bytearray(),), {}, call_with_defaults(argc=0, argv=[None])),
    ((Items("x", "y"),), {}, call_with_defaults(argc=2, argv=[b"x", b"y", None])),
    ((["\u00e9t\u00e9"],), {}, call_with_defaults(argv=["\u00e9t\u00e9".encode(), None])),
    ((["a\0b"],), {}, call_with_defaults(argv=[b"a", None])),
    # flags: anything with a numeric truth value, None as False
    ((["sh"], None, 5), {}, call_with_defaults(writable=0, once=1)),
    ((["sh"], 0.0, 2.5), {}, call_with_defaults(writable=0, once=1)),
    ((["sh"], Truthy(False), Truthy(True)), {}, call_with_defaults(writable=0, once=1)),
    # port: integers within 32 bits, unchecked beyond that
    ((["sh"],), {"port": -1}, call_with_defaults(port=-1)),
    ((["sh"],), {"port": 70000}, call_with_defaults(port=70000)),
    ((["sh"],), {"port": 2**31 - 1}, call_with_defaults(port=2**31 - 1)),
    ((["sh"],), {"port": -2**31}, call_with_defaults(port=-2**31)),
    ((["sh"],), {"port": True}, call_with_defaults(port=1)),
    ((["sh"],), {"port": Index()}, call_with_defaults(port=8080)),
    ((["sh"],), {"port": IntOnly()}, call_with_defaults(port=8081)),
    # text settings: None and empty text are null, str is UTF-8, bytes as they are
    ((["sh"],), {"interface": "", "credential": b"", "cwd": bytearray()}, call_with_defaults()),
    ((["sh"],), {"interface": b"eth0", "credential": "u:p\u00e4", "cwd": bytearray(b"/tmp")},
     call_with_defaults(interface=b"eth0", credential="u:p\u00e4".encode(), cwd=b"/tmp")),
    ((["sh"],), {"interface": "lo\0x", "cwd": b"/\0tmp"}, call_with_defaults(interface=b"lo", cwd=b"/")),
    ((["sh"],), {"credential": "\0"}, call_with_defaults(credential=b"")),
    # every parameter by position, then every one by keyword
    ((["sh"], False, True, 0, "::1", "a:b", "/"), {},
     call_with_defaults(writable=0, once=1, port=0, interface=b"::1", credential=b"a:b", cwd=b"/")),
    ((), {"cwd": "/", "credential": "a:b", "interface": "::1", "port": 0, "once": True,
          "writable": False, "cmd_args": ["sh"]},
     call_with_defaults(writable=0, once=1, port=0, interface=b"::1", credential=b"a:b", cwd=b"/")),
])
def test_accepted_arguments(web_console, recorder, args, kwargs, expected):
    assert web_console.start_web_console(*args, **kwargs) is True
    assert recorder.read() == expected


@pytest.mark.parametrize("args, kwargs, invoked", [
    ((), {}, ""),
    (("sh",), {}, "'sh'"),
    ((b"sh",), {}, "b'sh'"),
    (({"sh": 1},), {}, "{'sh': 1}"),
    (({"sh"},), {}, "{'sh'}"),
    ((None,), {}, "None"),
    (([1],), {}, "[1]"),
    ((["\udc80"],), {}, "['\\udc80']"),
    ((bytearray(b"sh"),), {}, "bytearray(b'sh')"),
    ((range(2),), {}, "range(0, 2)"),
    ((["sh"], "yes"), {}, "['sh'], 'yes'"),
    ((["sh"], True, []), {}, "['sh'], True, []"),
    ((["sh"],), {"port": 1998.0}, "['sh']; kwargs: port=1998.0"),
    ((["sh"],), {"port": 2**31}, "['sh']; kwargs: port=2147483648"),
    ((["sh"],), {"port": -2**31 - 1}, "['sh']; kwargs: port=-2147483649"),
    ((["sh"],), {"port": "1998"}, "['sh']; kwargs: port='1998'"),
    ((["sh"],), {"port": None}, "['sh']; kwargs: port=None"),
    ((["sh"],), {"cmd_args": ["sh"]}, "['sh']; kwargs: cmd_args=['sh']"),
    ((), {"cmd_args": ["sh"], "shell": True}, "kwargs: cmd_args=['sh'], shell=True"),
    ((["sh"], True, False, 1, None, None, None, None), {},
     "['sh'], True, False, 1, None, None, None, None"),
    ((), {"writable": False}, "kwargs: writable=False"),
])
def test_refused_arguments(web_console, recorder, args, kwargs, invoked):
    with pytest.raises(TypeError) as refused:
        web_console.start_web_console(*args, **kwargs)
    assert str(refused.value) == INCOMPATIBLE + invoked
    assert recorder.read() is None


def test_unrepresentable_argument_in_refusal(web_console):
    class NoRepr:
        def __repr__(self):
            raise ValueError("no repr")

    with pytest.raises(TypeError) as refused:
        web_console.start_web_console(NoRepr(), port=0.5)
    assert str(refused.value) == INCOMPATIBLE + "<repr raised Error>; kwargs: port=0.5"


def test_all_arguments_are_converted_before_refusal(web_console, recorder):
    items = Items("a", "b")
    with pytest.raises(TypeError):
        web_console.start_web_console(items, port=1.5)
    assert "len" in items.reads and {0, 1} <= set(items.reads)
    assert recorder.read() is None


@pytest.mark.parametrize("items, error, message", [
    (Items("a", fail_at="len"), ZeroDivisionError, "len failed"),
    (Items("a", "b", fail_at=1), KeyError, "'item failed'"),
    (Items(length=2**62), ValueError, "vector::reserve"),
])
def test_errors_reading_cmd_args_pass_through(web_console, recorder, items, error, message):
    with pytest.raises(error) as raised:
        web_console.start_web_console(items, port=1.5)
    assert str(raised.value) == message
    assert recorder.read() is None


def cast_message(type_name):
    return f"Unable to cast Python instance of type <class '{type_name}'> to C++ type 'std::string'"


@pytest.mark.parametrize("kwargs, type_name", [
    ({"cwd": 5}, "int"),
    ({"interface": 5, "cwd": "/"}, "int"),
    ({"credential": ["a:b"]}, "list"),
    ({"interface": "\udc80"}, "str"),
    # interface is converted before credential, credential before cwd
    ({"interface": 1, "credential": 1.5, "cwd": []}, "int"),
    ({"interface": "lo", "credential": 1.5, "cwd": []}, "float"),
    ({"interface": "lo", "credential": "a:b", "cwd": []}, "list"),
])
def test_unconvertible_text_setting(web_console, recorder, kwargs, type_name):
    with pytest.raises(RuntimeError) as raised:
        web_console.start_web_console(["sh"], **kwargs)
    assert str(raised.value) == cast_message(type_name)
    assert recorder.read() is None


def test_integer_refused_differently_in_setting_and_command(web_console):
    with pytest.raises(RuntimeError):
        web_console.start_web_console(["sh"], interface=1)
    with pytest.raises(TypeError):
        web_console.start_web_console(["sh", 1])
