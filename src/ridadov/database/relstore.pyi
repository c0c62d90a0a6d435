# Type information for the relstore extension module. Parameter lists,
# defaults and annotation texts are those the module reports at run time
# (tests/test_stubs.py compares the two), except that a record is typed as
# LicenseRecord (ridadov.database.record) where the module says
# Dict[str, Any], so that type checkers know its fields. The method
# docstrings live here only: IDEs show them on hover; help() on the class
# shows its docstring and the signatures, no method text.
from types import ModuleType
from typing import Any, Dict, List, Optional, Union

from ridadov.database.record import Activation, LicenseRecord

# The client module the store calls, looked up at every call: pymysql, or
# another with its shape (ridadov.database.mysqlclient) put in its place.
pymysql: ModuleType

class MySQLDatabase:
    """MySQL database driver implementation.

    License records in the table `licenses` of a MySQL or MariaDB database,
    through pymysql. Nothing is contacted before connect(). The record
    operations never raise because of the database: they return a failure
    value (False, None, or the records read so far), so None and False also
    mean "no connection" or "server gone"; the logger
    "ridadov.database.relstore" says which at DEBUG. A lost connection is
    replaced by the next operation; a conflict the server rolled back
    (error 1213) makes a write run again. Wrong arguments raise TypeError.
    A store may be shared by threads and by gevent's greenlets: its calls
    run one at a time, so they queue (a store per thread is faster). Under
    gevent's patching the caller is the greenlet, whenever the patch came
    (before or after the store's first call, a fork or a reconnect). A
    forked child opens a connection of its own at its first call.

    help() shows no text for the methods, which carry no docstrings at run
    time: each method's text is in this stub (IDEs show it on hover) and in
    the reference, docs/reference.md.
    """

    # The keyword arguments of the constructor, as given.
    config: Dict[str, Any]
    # The pymysql connection that connect() opened; None before it and after
    # close().
    connection: Any
    def __init__(self, **config: Any) -> None:
        """Keeps the keywords as `config`: `database` (or `db`) names the
        database, every other keyword goes to pymysql.connect. Contacts
        nothing. Raises TypeError for a positional argument."""
    def connect(self) -> None:
        """Opens the connection and creates the database and the table
        `licenses` when they are missing; may be called again after close().

        Raises ValueError when neither `database` nor `db` is configured,
        and whatever pymysql raises: unreachable server, refused login,
        missing CREATE privilege while the database or the table is missing
        (a refused CREATE is passed over when both exist). Where the
        configuration asks for the server's certificate to be verified
        (ssl_verify_cert, ssl_verify_identity, a verifying ssl.SSLContext
        or ssl dict), a session that is not encrypted is closed unused and
        pymysql's OperationalError 2026 is raised."""
    def _ensure_table(self) -> None:
        """The CREATE TABLE IF NOT EXISTS step of connect(), on the open
        connection. Raises whatever pymysql raises, but for a refusal for
        lack of privilege when the table exists."""
    def create_license(self, license_data: Union[LicenseRecord, Dict[str, Any]]) -> bool:
        """Inserts a record: a dict of column names to values, with at least
        `license_key`. `used_hwids` is stored as JSON text, [] when missing
        or None; an aware datetime is stored as the same instant in UTC;
        the dict itself is not changed.

        Returns True when the record was stored; False for a duplicate key,
        an unknown column, a value the column refuses, no connection or a
        failed server (after a timeout, the record may still be stored).
        Raises TypeError, before anything is sent, when `license_data` is
        not exactly a dict, a key is not a str, `license_key` is not
        exactly a str, `used_hwids` is neither a list nor None, or it cannot
        be encoded as JSON."""
    def get_license(self, license_key: str) -> Optional[LicenseRecord]:
        """The record with this key: all nine columns, `used_hwids` decoded
        to a list.

        Returns None when no record has the key, and also when there is no
        connection or the database failed. Raises TypeError when
        `license_key` is not exactly a str."""
    def update_license(
        self, license_key: str, update_data: Union[LicenseRecord, Dict[str, Any]]
    ) -> bool:
        """Sets the given fields of the record with this key; a `used_hwids`
        list replaces the whole list; an aware datetime is stored as the
        same instant in UTC.

        Returns True once the UPDATE is committed, even when no record has
        the key; False when `update_data` is empty (nothing is sent) or the
        database failed. Raises TypeError, before anything is sent, when an
        argument is not of its exact type, a `license_key` in `update_data`
        is not exactly a str, or a `used_hwids` list cannot be encoded as
        JSON."""
    def delete_license(self, license_key: str) -> bool:
        """Deletes the record with this key.

        Returns True once the DELETE is committed, even when no record had
        the key; False when the database failed. Raises TypeError when
        `license_key` is not exactly a str."""
    def add_hwid(self, license_key: str, hwid: str) -> bool:
        """Adds `hwid` to the record's `used_hwids` unless it is there,
        writing through self.update_license(). The row is locked from the
        read until that call returns, so concurrent additions are all kept;
        the transaction is add_hwid's until then, and it commits when that
        call returned a true value, else rolls back. `max_hwids` is not
        enforced: add_hwid_within_limit() enforces it.

        Returns True when `hwid` was added or was already there (the value
        update_license() returned, when it wrote); False when no record has
        the key, the database failed, or the stored `used_hwids` is not the
        JSON of a list, which is then left as it is. Raises TypeError when
        an argument is not exactly a str, and what update_license() raised,
        after the rollback."""
    def add_hwid_within_limit(self, license_key: str, hwid: str) -> Activation:
        """Binds `hwid` to the license only while a seat is free: fewer
        identifiers than the limit, `max_hwids` (an int, or a float with an
        integral value; 1 when the field is absent; no free seat for NULL).
        The row is locked from the read (SELECT ... FOR UPDATE) to the
        commit, so concurrent callers never bind more than the limit. It
        writes with its own UPDATE and does not call self.update_license().

        Returns Activation.ADDED (bound now) or PRESENT (already bound, even
        over the limit), both true; LIMIT_REACHED (nothing written),
        NOT_FOUND, or FAILED (the database failed, or the stored
        `used_hwids` is not the JSON of a list, left as it is), all false.
        Raises TypeError when an argument is not exactly a str."""
    def list_licenses(self) -> List[LicenseRecord]:
        """Every record, as get_license() gives it, in no promised order.

        On a failure, returns the records read before it (often []). Raises
        nothing."""
    def close(self) -> None:
        """Closes the connection and sets `connection` to None; a second
        call does nothing. Raises whatever pymysql's close() raises."""
