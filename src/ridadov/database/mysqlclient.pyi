# Type information for the mysqlclient adapter: what a caller of the module
# sees, without mysqlclient's own (untyped) modules.
import builtins
from types import ModuleType
from typing import Any, Final

# MySQLdb.cursors: DictCursor and the other cursor classes.
cursors: ModuleType

# The client's codes for a lost connection; PYMYSQL_DEFAULTS are the
# keywords connect() sets unless given.
LOST_CONNECTION_ERRORS: Final[frozenset[int]]
PYMYSQL_DEFAULTS: Final[dict[str, Any]]

class MySQLError(Exception): ...
class Warning(builtins.Warning, MySQLError): ...
class Error(MySQLError): ...
class InterfaceError(Error): ...
class DatabaseError(Error): ...
class DataError(DatabaseError): ...
class OperationalError(DatabaseError): ...
class IntegrityError(DatabaseError): ...
class InternalError(DatabaseError): ...
class ProgrammingError(DatabaseError): ...
class NotSupportedError(DatabaseError): ...

class Connection:
    """A MySQLdb connection whose ``open`` turns false once it is lost."""

    lost: bool
    @property
    def open(self) -> bool:
        """False once close() was called, and also once a call on the
        connection failed because the connection was lost (2006, 2013,
        2055), as pymysql's `open`; asking costs no round trip."""
    def ping(self, reconnect: bool = False) -> None:
        """Asks the server whether it answers; raises OperationalError when
        it does not, and `open` is true again when it does. Takes
        `reconnect` by keyword, as pymysql's ping does, but reconnects only
        when it is true (pymysql's default is to reconnect)."""
    # Every other attribute is MySQLdb's.
    def __getattr__(self, name: str) -> Any: ...

def connect(**config: Any) -> Connection:
    """A MySQLdb connection made from pymysql-style keywords: `database`
    (or `db`), host, port, user, password, the timeouts; utf8mb4 and no
    multi-statement queries unless given; `ssl_disabled=True` taken as
    ssl_mode="DISABLED". Every other keyword goes to MySQLdb.connect as it
    is. Raises MySQLdb's errors, exported here (OperationalError, ...)."""
