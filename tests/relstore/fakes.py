"""A recording stand-in for the pymysql package.

Put it in place of the module global (``monkeypatch.setattr(relstore,
"pymysql", fake)``). Every call the store makes lands in ``fake.log`` as a
tuple, in call order:

    ("connect", kwargs)             -> connection number n (1, 2, ...)
    ("cursor", n, *args)            the cursor class, when one is passed
    ("execute", sql, *params)       no params entry when none were passed
    ("fetchone",)  ("fetchall",)
    ("exit", n, exc_type, exc)      the cursor block's __exit__
    ("commit", n)  ("rollback", n)  ("close", n)

``fake.results`` scripts what fetchone/fetchall return, first in first out
(None and [] when it is empty). ``fake.fail(name, exc, nth)`` makes the nth
following call of that name raise ``exc`` after it has been recorded.
``fake.exit_result`` is what every cursor's __exit__ returns.
"""

from collections import deque
from types import SimpleNamespace


class DictCursor:
    """Marker class; only its identity matters."""


class FakePymysql:
    def __init__(self):
        self.log = []
        self.results = deque()
        self.connections = []
        self.exit_result = None
        self.cursors = SimpleNamespace(DictCursor=DictCursor)
        self._failures = []

    def fail(self, name, exc, nth=1):
        self._failures.append([name, nth, exc])

    def record(self, *entry):
        self.log.append(entry)
        due = None
        for failure in self._failures:
            if failure[0] == entry[0]:
                failure[1] -= 1
                if failure[1] == 0:
                    due = failure
        if due:
            self._failures.remove(due)
            raise due[2]

    def connect(self, **kwargs):
        self.record("connect", kwargs)
        conn = FakeConnection(self, len(self.connections) + 1)
        self.connections.append(conn)
        return conn


class FakeConnection:
    def __init__(self, fake, number):
        self.fake = fake
        self.number = number

    def __repr__(self):
        return f"<FakeConnection {self.number}>"

    def cursor(self, *args):
        self.fake.record("cursor", self.number, *args)
        return CursorBlock(self)

    def commit(self):
        self.fake.record("commit", self.number)

    def rollback(self):
        self.fake.record("rollback", self.number)

    def close(self):
        self.fake.record("close", self.number)


class CursorBlock:
    """What ``cursor()`` returns: usable only through ``with``."""

    def __init__(self, conn):
        self.conn = conn

    def __enter__(self):
        return FakeCursor(self.conn.fake)

    def __exit__(self, exc_type, exc, tb):
        self.conn.fake.record("exit", self.conn.number, exc_type, exc)
        return self.conn.fake.exit_result


class FakeCursor:
    def __init__(self, fake):
        self.fake = fake

    def execute(self, sql, *params):
        self.fake.record("execute", sql, *params)

    def fetchone(self):
        self.fake.record("fetchone")
        return self.fake.results.popleft() if self.fake.results else None

    def fetchall(self):
        self.fake.record("fetchall")
        return self.fake.results.popleft() if self.fake.results else []
