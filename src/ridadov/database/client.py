"""What the relational store needs of its MySQL client, as types.

`MySQLDatabase` finds its client through its module global `pymysql` at
every call: pymysql itself by default, `ridadov.database.mysqlclient` when a
program puts that in its place, or a stand-in in tests. Whatever is there
must answer `ClientModule`; the connections it makes, `ClientConnection`;
their cursors, `ClientCursor`. Nothing else of the client is used. mypy
checks both shipped clients against these (tests/test_stubs.py), so a
change on either side shows there first.

The error number: the store tells a conflict, a refusal or a lost
connection by the server's (or the client's) error number, which both
clients put first in the exception's arguments; `error_number` reads it as
the store does.
"""

from collections.abc import Sequence
from typing import Any, Protocol, Self


class ClientCursor(Protocol):
    """A cursor, used as a context manager: one per operation."""

    def __enter__(self) -> Self: ...

    def __exit__(self, *exc_info: Any) -> Any: ...

    def execute(self, query: str, args: Any = ...) -> int: ...

    def fetchone(self) -> Any: ...

    def fetchall(self) -> Sequence[Any]: ...


class ClientConnection(Protocol):
    """A connection as the store uses it. `open` must turn false once the
    connection is lost, and cost no round trip: the store asks it before
    every operation to decide whether to reconnect."""

    @property
    def open(self) -> bool: ...

    def cursor(self, cursor: Any = ...) -> Any: ...

    def begin(self) -> None: ...

    def commit(self) -> None: ...

    def rollback(self) -> None: ...

    def close(self) -> None: ...

    def get_autocommit(self) -> bool: ...


class ClientCursors(Protocol):
    """The client's `cursors` module: rows as exact dicts from DictCursor."""

    @property
    def DictCursor(self) -> type[Any]: ...


class ClientModule(Protocol):
    """The client module: `connect(**config)` with pymysql's keywords, its
    cursors, and the error class whose first argument is the number."""

    @property
    def cursors(self) -> ClientCursors: ...

    @property
    def OperationalError(self) -> type[Exception]: ...

    @property
    def MySQLError(self) -> type[Exception]: ...

    def connect(self, *args: Any, **config: Any) -> ClientConnection: ...


def error_number(error: BaseException) -> int | None:
    """The error number of a client exception, as the store reads it: the
    first argument when it is an int, else None."""
    first = error.args[0] if error.args else None
    return first if isinstance(first, int) else None


__all__ = ["ClientConnection", "ClientCursor", "ClientCursors", "ClientModule", "error_number"]
