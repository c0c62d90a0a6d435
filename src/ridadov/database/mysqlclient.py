"""mysqlclient (MySQLdb, the C client) in the shape that the relational store
expects of its client, so that it can take pymysql's place:

    from ridadov.database import mysqlclient, relstore
    relstore.pymysql = mysqlclient

The store looks its client up through the module global ``pymysql`` at every
call, so every store of the process uses mysqlclient from then on (a store's
open connection stays what it was until it reconnects).

What the store uses of a client is written down as types in
``ridadov.database.client`` (``ClientModule``, ``ClientConnection``,
``ClientCursor``); mypy checks this module and pymysql against them.
MySQLdb already gives the store almost everything it uses, as pymysql does:
``connect(database=...)``, ``cursors.DictCursor``, cursors as context
managers, ``begin``, ``get_autocommit`` (answered locally), ``commit``,
``rollback``, and ``OperationalError`` carrying the server's error number as
its first argument. Rows come back with the same Python types. What differs,
and is made to match here:

- ``open``: MySQLdb keeps it true until ``close()``, also after the server
  went away, so a store would never notice a lost connection and never heal.
  Here it is false as well once a call on the connection has failed because
  the connection was lost (error 2006, 2013 or 2055: the server closed it or
  is gone, or a call broke or timed out), as pymysql's is once its socket
  has failed. The connection notes the loss as the error passes through it:
  asking ``open`` costs no round trip.
- Defaults: utf8mb4, as pymysql's, whatever the C library's own default;
  no multi-statement queries, which pymysql does not enable either.
- ``ssl_disabled=True``, pymysql's keyword for a connection without TLS, is
  taken as ``ssl_mode="DISABLED"``; ``ping(reconnect=False)`` is taken as
  pymysql takes it.

Every other keyword goes to ``MySQLdb.connect`` as it is, so it must be one
that mysqlclient knows (``ssl={"ca": ...}`` or ``ssl_mode`` for TLS; whole
seconds for the timeouts).
"""

from collections.abc import Callable
from typing import Any, Final

from MySQLdb import (  # type: ignore[import-untyped, unused-ignore]
    _mysql,
    connections,
    cursors,
)
from MySQLdb._exceptions import (  # type: ignore[import-untyped, unused-ignore]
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
from MySQLdb.constants import CR  # type: ignore[import-untyped, unused-ignore]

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

_Method = Callable[..., Any]


def _note_loss(conn: "Connection", error: OperationalError) -> None:
    if error.args and error.args[0] in LOST_CONNECTION_ERRORS:
        conn.lost = True


def _noting_loss(method: _Method) -> _Method:
    """`method` of the C type, which marks the connection lost when it
    fails with a lost-connection error."""

    def call(self: "Connection", *args: Any) -> Any:
        try:
            return method(self, *args)
        except OperationalError as error:
            _note_loss(self, error)
            raise

    call.__name__ = call.__qualname__ = method.__name__
    call.__doc__ = method.__doc__
    return call


class Connection(connections.Connection):  # type: ignore[misc]
    """A MySQLdb connection whose ``open`` turns false once it is lost."""

    # Whether a call has failed because the connection was lost. The C
    # library's own record of the last error is no help: a later local call
    # (the end of a cursor block asks for further results) clears it.
    lost = False

    @property
    def open(self) -> bool:
        return not self.lost and bool(_open_until_closed.__get__(self))

    def query(self, query: bytes | bytearray | str) -> None:
        # As MySQLdb's own: the C call releases the GIL while it runs, so it
        # must get an immutable buffer.
        if isinstance(query, bytearray):
            query = bytes(query)
        try:
            _mysql.connection.query(self, query)
        except OperationalError as error:
            _note_loss(self, error)
            raise

    # Every other call that may talk to the server on its own. Those made of
    # these (begin, set_sql_mode, show_warnings) are covered by them.
    store_result = _noting_loss(_mysql.connection.store_result)
    use_result = _noting_loss(_mysql.connection.use_result)
    next_result = _noting_loss(_mysql.connection.next_result)
    commit = _noting_loss(_mysql.connection.commit)
    rollback = _noting_loss(_mysql.connection.rollback)
    autocommit = _noting_loss(connections.Connection.autocommit)

    def ping(self, reconnect: bool = False) -> None:
        """Asks the server whether it answers; raises when it does not.
        Takes `reconnect` by keyword, as pymysql's does, but reconnects only
        when asked to (pymysql's default is to reconnect): MySQLdb's own
        reconnection is deprecated."""
        try:
            if reconnect:
                _mysql.connection.ping(self, True)
            else:
                _mysql.connection.ping(self)
        except OperationalError as error:
            _note_loss(self, error)
            raise
        self.lost = False  # it answers now

    select_db = _noting_loss(_mysql.connection.select_db)


def connect(**config: Any) -> Connection:
    """A connection made by ``MySQLdb.connect`` from pymysql-style keywords:
    ``database`` (or ``db``), ``host``, ``port``, ``user``, ``password``,
    the timeouts, ``autocommit``, ``charset``, ``ssl_disabled``, and any
    other keyword that mysqlclient takes."""
    options = {**PYMYSQL_DEFAULTS, **config}
    if options.pop("ssl_disabled", False):
        options.setdefault("ssl_mode", "DISABLED")
    return Connection(**options)
