"""mysqlclient (MySQLdb, the C client) in the shape that the relational store
expects of its client, so that it can take pymysql's place:

    from ridadov.database import mysqlclient, relstore
    relstore.pymysql = mysqlclient

The store looks its client up through the module global ``pymysql`` at every
call, so every store of the process uses mysqlclient from then on (a store's
open connection stays what it was until it reconnects).

MySQLdb already gives the store almost everything it uses, as pymysql does:
``connect(database=...)``, ``cursors.DictCursor``, cursors as context
managers, ``begin``, ``get_autocommit`` (answered locally), ``commit``,
``rollback``, and ``OperationalError`` carrying the server's error number as
its first argument. Rows come back with the same Python types. What differs,
and is made to match here:

- ``open``: MySQLdb keeps it true until ``close()``, also after the server
  went away, so a store would never notice a lost connection and never heal.
  Here it is false as well once the last call on the connection failed
  because the connection was lost (error 2006, 2013 or 2055), as pymysql's
  is once its socket has failed. The test is local: no round trip.
- Defaults: utf8mb4, as pymysql's, whatever the C library's own default;
  no multi-statement queries, which pymysql does not enable either.
- ``ssl_disabled=True``, pymysql's keyword for a connection without TLS, is
  taken as ``ssl_mode="DISABLED"``.

Every other keyword goes to ``MySQLdb.connect`` as it is, so it must be one
that mysqlclient knows (``ssl={"ca": ...}`` or ``ssl_mode`` for TLS; whole
seconds for the timeouts).
"""

from typing import Any, Final

from MySQLdb import _mysql, connections, cursors
from MySQLdb._exceptions import (
    DatabaseError,
    DataError,
    Error,
    IntegrityError,
    InterfaceError,
    InternalError,
    MySQLError,
    NotSupportedError,
    OperationalError,
    ProgrammingError,
    Warning,
)
from MySQLdb.constants import CR

__all__ = [
    "Connection",
    "DataError",
    "DatabaseError",
    "Error",
    "IntegrityError",
    "InterfaceError",
    "InternalError",
    "LOST_CONNECTION_ERRORS",
    "MySQLError",
    "NotSupportedError",
    "OperationalError",
    "ProgrammingError",
    "Warning",
    "connect",
    "cursors",
]

# The client's own codes for a connection that is gone: the server closed it
# or cannot be reached (2006), it broke or timed out during a call (2013),
# or broke with more detail from MySQL's library (2055).
LOST_CONNECTION_ERRORS: Final = frozenset(
    {CR.SERVER_GONE_ERROR, CR.SERVER_LOST, CR.SERVER_LOST_EXTENDED}
)

# Defaults that make a connection behave as pymysql's does.
PYMYSQL_DEFAULTS: Final = {"charset": "utf8mb4", "multi_statements": False}

# The C type's own `open`, true from the connection until close().
_open_until_closed: Final = _mysql.connection.open


class Connection(connections.Connection):  # type: ignore[misc]
    """A MySQLdb connection whose ``open`` turns false once it is lost."""

    @property
    def open(self) -> bool:
        # errno() is the code of the last call on this connection, kept by
        # the C library: 0 after a success, and once the connection is lost
        # every later call fails with a lost-connection code again.
        return bool(_open_until_closed.__get__(self)) and (
            self.errno() not in LOST_CONNECTION_ERRORS
        )


def connect(**config: Any) -> Connection:
    """A connection made by ``MySQLdb.connect`` from pymysql-style keywords:
    ``database`` (or ``db``), ``host``, ``port``, ``user``, ``password``,
    the timeouts, ``autocommit``, ``charset``, ``ssl_disabled``, and any
    other keyword that mysqlclient takes."""
    options = {**PYMYSQL_DEFAULTS, **config}
    if options.pop("ssl_disabled", False):
        options.setdefault("ssl_mode", "DISABLED")
    return Connection(**options)
