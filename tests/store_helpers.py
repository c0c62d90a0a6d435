"""Helpers shared by the tests of both stores: the interface the two classes
share, argument subclasses the exact-type tests refuse, the binder's
messages, code run in a fresh interpreter, and callers run in threads."""

import datetime
import json
import logging
import contextlib
import subprocess
import sys
import textwrap
import threading
import time

# --- the shared interface ----------------------------------------------------

# A function of both classes: its name, its parameters mapped to their
# annotations (None: not annotated) and its return annotation. Both stores'
# surface tests are checked against these rows, so that the classes cannot
# drift apart.
CONNECT = ("connect", {"self": None}, "None")
RECORD_OPERATIONS = [
    ("create_license", {"self": None, "license_data": "Dict[str, Any]"}, "bool"),
    ("get_license", {"self": None, "license_key": "str"}, "Optional[Dict[str, Any]]"),
    (
        "update_license",
        {"self": None, "license_key": "str", "update_data": "Dict[str, Any]"},
        "bool",
    ),
    ("delete_license", {"self": None, "license_key": "str"}, "bool"),
    ("add_hwid", {"self": None, "license_key": "str", "hwid": "str"}, "bool"),
    ("add_hwid_within_limit", {"self": None, "license_key": "str", "hwid": "str"}, "Activation"),
    ("list_licenses", {"self": None}, "List[Dict[str, Any]]"),
]
CLOSE = ("close", {"self": None}, "None")
SHARED_FUNCTIONS = [CONNECT, *RECORD_OPERATIONS, CLOSE]


def annotations_of(params, returns):
    """The `__annotations__` items of a row: parameters in order, then
    `return`."""
    items = [(name, text) for name, text in params.items() if text is not None]
    if returns is not None:
        items.append(("return", returns))
    return items


def signature_text(params, returns):
    """The `str` of `inspect.signature` for a row without defaults."""
    shown = [name if text is None else f"{name}: {text!r}" for name, text in params.items()]
    tail = "" if returns is None else f" -> {returns!r}"
    return f"({', '.join(shown)}){tail}"


# --- seat limits -------------------------------------------------------------

# add_hwid_within_limit on a record as created with `fields`, adding "a":
# (the answer's name, the stored list after). Every store gives these
# answers; a store's own tests add the values only it can hold.
SEAT_CASES = {
    "limit-0": ({"max_hwids": 0}, "LIMIT_REACHED", []),
    "limit-1-free": ({"max_hwids": 1}, "ADDED", ["a"]),
    "limit-1-taken": ({"max_hwids": 1, "used_hwids": ["x"]}, "LIMIT_REACHED", ["x"]),
    "limit-2": ({"max_hwids": 2, "used_hwids": ["x"]}, "ADDED", ["x", "a"]),
    "limit-2-full": ({"max_hwids": 2, "used_hwids": ["x", "y"]}, "LIMIT_REACHED", ["x", "y"]),
    "limit-2.0": ({"max_hwids": 2.0, "used_hwids": ["x"]}, "ADDED", ["x", "a"]),
    "absent-free": ({"used_hwids": []}, "ADDED", ["a"]),
    "absent-taken": ({"used_hwids": ["x"]}, "LIMIT_REACHED", ["x"]),
    "none": ({"max_hwids": None}, "LIMIT_REACHED", []),
    "negative": ({"max_hwids": -1}, "LIMIT_REACHED", []),
    "present": ({"max_hwids": 2, "used_hwids": ["a"]}, "PRESENT", ["a"]),
    "present-over-the-limit": ({"max_hwids": 1, "used_hwids": ["x", "a"]}, "PRESENT", ["x", "a"]),
    "new-over-the-limit": ({"max_hwids": 1, "used_hwids": ["x", "y"]}, "LIMIT_REACHED", ["x", "y"]),
}

@contextlib.contextmanager
def without_global(module, name):
    """`name` deleted from the module's namespace for the block, then put
    back in its place: the namespace's order is itself tested."""
    namespace = vars(module)
    order = list(namespace)
    value = namespace.pop(name)
    try:
        yield
    finally:
        namespace[name] = value
        for later in order[order.index(name) + 1 :]:
            namespace[later] = namespace.pop(later)


# Whether each answer counts as true: the identifier is bound after the call.
ACTIVATION_TRUTH = {"ADDED": True, "PRESENT": True, "LIMIT_REACHED": False, "NOT_FOUND": False, "FAILED": False}


# --- arguments and messages --------------------------------------------------


class StrSub(str):
    pass


class DictSub(dict):
    pass


class ListSub(list):
    pass


class Refused(Exception):
    """What a stand-in client raises where the tests make it fail."""


def runtime_text(*parts):
    """A str equal to the joined parts but not the interned literal."""
    return "".join(parts)


def takes(name, n, given, bound="exactly"):
    """The binder's count error."""
    plural = "" if n == 1 else "s"
    return f"{name}() takes {bound} {n} positional argument{plural} ({given} given)"


def wrong_type(param, expected, got):
    """The binder's exact-type error."""
    return f"Argument '{param}' has incorrect type (expected {expected}, got {got})"


# --- fresh interpreters ------------------------------------------------------


def run_python(code, cwd=None):
    """Runs `code` (dedented) in a fresh interpreter and returns its output;
    fails the test when the interpreter fails."""
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        cwd=cwd,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


# --- callers in threads ------------------------------------------------------


def run_threads(targets, limit=120):
    """Starts one thread per callable together and waits for all, at most
    `limit` seconds in all."""
    start = threading.Barrier(len(targets), timeout=30)

    def begin_then(target):
        start.wait()
        target()

    threads = [threading.Thread(target=begin_then, args=(target,)) for target in targets]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + limit
    for thread in threads:
        thread.join(timeout=max(0, deadline - time.monotonic()))
    assert not any(thread.is_alive() for thread in threads), "callers still running after the limit"


def add_identifiers(store, prefix, count, results, key="K"):
    """A caller that adds `count` identifiers "<prefix>-<i>" to `key`,
    each one's answer into `results`."""

    def work():
        for i in range(count):
            hwid = f"{prefix}-{i}"
            results[hwid] = store.add_hwid(key, hwid)

    return work


# --- records given to create_license and update_license ----------------------

# A create_license record each store refuses with TypeError before it sends
# anything: a used_hwids that is neither a list nor None (it would be stored
# as []), a license_key that is not exactly a str (no operation could reach
# it again; a list key would answer for each of its items).
REFUSED_NEW_RECORDS = {
    "hwids-tuple": {"license_key": "K", "used_hwids": ("hw-1", "hw-2")},
    "hwids-set": {"license_key": "K", "used_hwids": {"hw-1"}},
    "hwids-str": {"license_key": "K", "used_hwids": "hw-1"},
    "hwids-dict": {"license_key": "K", "used_hwids": {"hw-1": 1}},
    "key-int": {"license_key": 42},
    "key-list": {"license_key": ["A", "B"]},
    "key-none": {"license_key": None},
    "key-bytes": {"license_key": b"K"},
    "key-str-subclass": {"license_key": StrSub("K")},
    "key-named-by-a-str-subclass": {StrSub("license_key"): 42},
}

# An update_license update each store refuses the same way.
REFUSED_UPDATES = {
    "key-int": {"license_key": 7},
    "key-none": {"license_key": None},
    "key-str-subclass": {"license_key": StrSub("K2")},
    "key-among-others": {"notes": "n", "license_key": ["K2"]},
    "key-named-by-a-str-subclass": {StrSub("license_key"): 7},
}

# Datetimes as given, and the naive UTC datetime each store then holds: an
# aware one is the same instant in both stores, a naive one is kept as given.
_PLUS_5 = datetime.timezone(datetime.timedelta(hours=5))
_MINUS_3_30 = datetime.timezone(-datetime.timedelta(hours=3, minutes=30))
DATETIMES = {
    "plus-5": (datetime.datetime(2026, 1, 1, 12, 0, tzinfo=_PLUS_5), datetime.datetime(2026, 1, 1, 7, 0)),
    "minus-3-30-across-midnight": (
        datetime.datetime(2026, 12, 31, 22, 45, tzinfo=_MINUS_3_30),
        datetime.datetime(2027, 1, 1, 2, 15),
    ),
    "utc": (datetime.datetime(2026, 6, 1, 8, 30, tzinfo=datetime.timezone.utc), datetime.datetime(2026, 6, 1, 8, 30)),
    "naive": (datetime.datetime(2026, 6, 1, 8, 30), datetime.datetime(2026, 6, 1, 8, 30)),
}


# --- what a log record may hold -------------------------------------------------

# No record is longer than this, formatted as a handler with a usual format
# would write it.
RECORD_LIMIT = 16 * 1024
RECORD_FORMAT = logging.Formatter("%(asctime)s %(levelname)s %(name)s %(message)s")

# Keys that try to get out of a record: control characters that would forge
# a line or colour a terminal, and a key of 1 MB.
HOSTILE_KEYS = {
    "newline-and-escape-codes": "LIC-0001\n\x1b[31mINFO ridadov.database forged\r\x07\u2028",
    "long": "LIC-" + "L" * 150,
    "1-MB": "LIC-" + "M" * (1 << 20),
}


def record_faults(records, key):
    """What is wrong with the log records of a call about `key`: the key in
    any attribute, a character that is not printable, a record over the
    limit, an exc_info (whose rendering no store controls)."""
    faults = []
    for record in records:
        line = RECORD_FORMAT.format(record)
        if key in line or key in str(record.__dict__):
            faults.append(("key", record.levelname))
        if not line.isprintable():
            faults.append(("control character", record.levelname))
        if len(line.encode()) > RECORD_LIMIT:
            faults.append(("size", record.levelname, len(line.encode())))
        if record.exc_info:
            faults.append(("exc_info", record.levelname))
    return faults


def start_worker(command, label):
    """A worker process of the race tests (`command`, a Python script):
    it prints "ready" once set up, then waits for "go" on its stdin before
    its calls, and prints the calls it made, as a JSON list, last."""
    worker = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert worker.stdout.readline().strip() == "ready", f"worker {label} did not start"
    return worker


def calls_of_workers(starts, limit):
    """Starts a worker by each of `starts` (functions returning what
    `start_worker` does), says "go" to them all at once, and returns the
    calls they made, every worker's list joined; each has `limit` seconds to
    finish. A worker still running at the end is killed."""
    workers = []
    try:
        for start in starts:
            workers.append(start())
        for worker in workers:
            worker.stdin.write("go\n")
            worker.stdin.flush()
        calls = []
        for worker in workers:
            output, _ = worker.communicate(timeout=limit)
            assert worker.returncode == 0, output
            calls += json.loads(output.splitlines()[-1])
        return calls
    finally:
        for worker in workers:
            if worker.poll() is None:
                worker.kill()
                worker.wait()


class SelfCursor:
    """A stand-in connection that is its own cursor and its own cursor
    block, as the code under test uses pymysql's: a subclass's `execute`
    sets `result`, which `fetchall` returns."""

    result = ()

    def cursor(self):
        return self

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def fetchall(self):
        return self.result

