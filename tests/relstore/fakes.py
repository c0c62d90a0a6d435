"""A recording stand-in for the pymysql package.

Put it in place of the module global (``monkeypatch.setattr(relstore,
"pymysql", fake)``). Every call the store makes lands in ``fake.log`` as a
tuple, in call order:

    ("connect", kwargs)             -> connection number n (1, 2, ...)
    ("open", n)                     a read of the connection's ``open``
    ("begin", n)
    ("cursor", n, *args)            the cursor class, when one is passed
    ("execute", sql, *params)       no params entry when none were passed
    ("fetchone",)  ("fetchall",)
    ("exit", n, exc_type, exc)      the cursor block's __exit__
    ("commit", n)  ("rollback", n)  ("close", n)

``fake.results`` scripts what fetchone/fetchall return, first in first out
(None and [] when it is empty). ``fake.fail(name, exc, nth)`` makes the nth
following call of that name raise ``exc`` after it has been recorded; with
``lose=True`` every connection made so far is lost at that moment.
``fake.exit_result`` is what every cursor's __exit__ returns.

A lost connection reports ``open`` as false and, as pymysql's does, raises
``InterfaceError(0, "")`` from begin, execute, commit and rollback.
``fake.lose_connections()`` loses them all at once. Connections have no
``open`` attribute at all when ``fake.connection_class`` is
``ConnectionWithoutOpen``.

``fake.autocommit`` (None by default) is what connections report through
``get_autocommit()``, recorded as ("get_autocommit", n); with None they have
no such method, as an older or another client may not. ``fake.OperationalError``
is pymysql's, as the conflict test of the store looks it up there.
"""

from collections import deque
from types import SimpleNamespace

import pymysql


class DictCursor:
    """Marker class; only its identity matters."""


class FakePymysql:
    def __init__(self):
        self.log = []
        self.results = deque()
        self.connections = []
        self.exit_result = None
        self.cursors = SimpleNamespace(DictCursor=DictCursor)
        self.connection_class = FakeConnection
        self.autocommit = None
        self.OperationalError = pymysql.err.OperationalError
        self._failures = []

    def fail(self, name, exc, nth=1, lose=False):
        self._failures.append([name, nth, exc, lose])

    def lose_connections(self):
        for conn in self.connections:
            conn.lost = True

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
            if due[3]:
                self.lose_connections()
            raise due[2]

    def connect(self, **kwargs):
        self.record("connect", kwargs)
        conn = self.connection_class(self, len(self.connections) + 1)
        self.connections.append(conn)
        return conn


class ConnectionWithoutOpen:
    def __init__(self, fake, number):
        self.fake = fake
        self.number = number
        self.lost = False

    def __repr__(self):
        return f"<FakeConnection {self.number}>"

    def use(self, name, *args):
        """Records a call; a lost connection then refuses it."""
        self.fake.record(name, self.number, *args)
        if self.lost:
            raise pymysql.err.InterfaceError(0, "")

    def cursor(self, *args):
        self.fake.record("cursor", self.number, *args)
        return CursorBlock(self)

    def __getattr__(self, name):
        # get_autocommit exists only when the fake reports a mode.
        if name == "get_autocommit" and self.fake.autocommit is not None:
            return self.get_autocommit_reported
        raise AttributeError(name)

    def get_autocommit_reported(self):
        self.fake.record("get_autocommit", self.number)
        return self.fake.autocommit

    def begin(self):
        self.use("begin")

    def commit(self):
        self.use("commit")

    def rollback(self):
        self.use("rollback")

    def close(self):
        self.fake.record("close", self.number)


class FakeConnection(ConnectionWithoutOpen):
    @property
    def open(self):
        self.fake.record("open", self.number)
        return not self.lost


class CursorBlock:
    """What ``cursor()`` returns: usable only through ``with``."""

    def __init__(self, conn):
        self.conn = conn

    def __enter__(self):
        return FakeCursor(self.conn)

    def __exit__(self, exc_type, exc, tb):
        self.conn.fake.record("exit", self.conn.number, exc_type, exc)
        return self.conn.fake.exit_result


class FakeCursor:
    def __init__(self, conn):
        self.conn = conn
        self.fake = conn.fake

    def execute(self, sql, *params):
        self.fake.record("execute", sql, *params)
        if self.conn.lost:
            raise pymysql.err.InterfaceError(0, "")

    def fetchone(self):
        self.fake.record("fetchone")
        return self.fake.results.popleft() if self.fake.results else None

    def fetchall(self):
        self.fake.record("fetchall")
        return self.fake.results.popleft() if self.fake.results else []


# What a successful connect asks of the client.

TABLE_LINES = [
    (0, ""),
    (16, "CREATE TABLE IF NOT EXISTS licenses ("),
    (20, "license_key VARCHAR(255) PRIMARY KEY,"),
    (20, "client_name VARCHAR(255),"),
    (20, "client_email VARCHAR(255),"),
    (20, "status VARCHAR(50) DEFAULT 'active',"),
    (20, "max_hwids INT DEFAULT 1,"),
    (20, "used_hwids TEXT,"),
    (20, "created_at DATETIME,"),
    (20, "expires_at DATETIME NULL,"),
    (20, "notes TEXT"),
    (16, ")"),
    (12, ""),
]
TABLE_SQL = "\n".join(" " * spaces + text for spaces, text in TABLE_LINES)
assert len(TABLE_SQL) == 493


def connect_log(server, quoted_name, database, first=1):
    """The client calls of one successful connect; connections are numbered
    from `first`."""
    temporary, lasting = first, first + 1
    return [
        ("connect", server),
        ("cursor", temporary),
        ("execute", "CREATE DATABASE IF NOT EXISTS " + quoted_name),
        ("exit", temporary, None, None),
        ("commit", temporary),
        ("close", temporary),
        ("connect", {"database": database, **server}),
        ("cursor", lasting),
        ("execute", TABLE_SQL),
        ("exit", lasting, None, None),
        ("commit", lasting),
    ]
