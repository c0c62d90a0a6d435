# Type information for the docstore extension module. Parameter lists,
# defaults and annotation texts are those the module reports at run time
# (tests/test_stubs.py compares the two), except that a record is typed as
# LicenseRecord (ridadov.database.record) where the module says
# Dict[str, Any], so that type checkers know its fields. The method
# docstrings live here only: IDEs show them on hover; help() on the class
# shows its docstring and the signatures, no method text.
from typing import Any, Dict, List, Optional, Union

from ridadov.database.record import Activation, LicenseRecord

class MongoDatabase:
    """MongoDB database driver implementation.

    License records as documents of the collection `licenses`, through
    pymongo. Nothing is contacted before connect(). The record operations
    never raise because of the database: they return a failure value
    (False, None, or the documents read so far), so None and False also
    mean "no connection" or "server gone"; the logger
    "ridadov.database.docstore" says which at DEBUG. Wrong arguments raise
    TypeError. Record operations may be shared by threads; connect() and close() may
    not run while other threads use the store.

    help() shows no text for the methods, which carry no docstrings at run
    time: each method's text is in this stub (IDEs show it on hover) and in
    the reference, docs/reference.md.
    """

    uri: str
    db_name: str
    # Further keyword arguments of the constructor, passed to MongoClient.
    client_kwargs: Dict[str, Any]
    # The pymongo client, database and "licenses" collection that connect()
    # selected; None before it. close() sets client to None and leaves the
    # other two.
    client: Any
    db: Any
    collection: Any
    def __init__(
        self, uri: str = "mongodb://localhost:27017/", database: str = "licensing", **kwargs: Any
    ) -> None:
        """Keeps the server's URI, the database name (`db_name`) and the
        other keywords (`client_kwargs`, for MongoClient: timeouts, TLS,
        auth). The records go to `database`; a database named in the URI is
        not used for them. Contacts nothing. Raises TypeError when `uri` or
        `database` is not exactly a str."""
    def connect(self) -> None:
        """Makes the MongoClient, selects the database and the collection
        `licenses`, and ensures a unique index on `license_key`; may be
        called again after close().

        Raises whatever pymongo raises: ServerSelectionTimeoutError for an
        unreachable server, DuplicateKeyError when stored records already
        share a key. After a raise in the index step the store holds its
        client and collection but no unique index: do not use it until a
        connect() succeeds."""
    def create_license(self, license_data: Union[LicenseRecord, Dict[str, Any]]) -> bool:
        """Inserts a copy of the record; `used_hwids` becomes [] when
        missing or None. Any field is accepted.

        Returns True when the document was stored; False for a duplicate
        `license_key`, no connection or a failed server (after a timeout,
        the document may still be stored). Raises TypeError, before
        anything is sent, when `license_data` is not exactly a dict, its
        `license_key` is not exactly a str, or its `used_hwids` is neither
        a list nor None."""
    def get_license(self, license_key: str) -> Optional[LicenseRecord]:
        """The document with this key, without `_id`: only the stored
        fields.

        Returns None when no document has the key, and also when there is
        no connection or the database failed. Raises TypeError when
        `license_key` is not exactly a str."""
    def update_license(
        self, license_key: str, update_data: Union[LicenseRecord, Dict[str, Any]]
    ) -> bool:
        """Sets the given fields of the document with this key ($set); a
        `used_hwids` list replaces the whole list.

        Returns True when a document matched; False when none has the key,
        `update_data` is empty (nothing is sent) or the database failed.
        Raises TypeError, before anything is sent, when an argument is not
        of its exact type or a `license_key` in `update_data` is not
        exactly a str."""
    def delete_license(self, license_key: str) -> bool:
        """Deletes the document with this key.

        Returns True when a document was deleted; False when none had the
        key or the database failed. Raises TypeError when `license_key` is
        not exactly a str."""
    def add_hwid(self, license_key: str, hwid: str) -> bool:
        """Adds `hwid` to the document's `used_hwids` unless it is there
        ($addToSet, one atomic update). `max_hwids` is not enforced:
        add_hwid_within_limit() enforces it.

        Returns True when a document has the key (`hwid` added or already
        there); False when none has it or the database failed. Raises
        TypeError when an argument is not exactly a str."""
    def add_hwid_within_limit(self, license_key: str, hwid: str) -> Activation:
        """Binds `hwid` to the license only while a seat is free: fewer
        identifiers than the limit, `max_hwids` (an int, or a float with an
        integral value; 1 when the field is absent; no free seat for any
        other value). One update_one whose filter matches only with a free
        seat and the limit unchanged, so concurrent callers never bind more
        than the limit; a read before it learns the limit, and the two run
        again when the record changed in between.

        Returns Activation.ADDED (bound now) or PRESENT (already bound, even
        over the limit), both true; LIMIT_REACHED (nothing written),
        NOT_FOUND, or FAILED (the database failed, the stored `used_hwids`
        is not an array, or the record kept changing), all false. Raises
        TypeError when an argument is not exactly a str."""
    def list_licenses(self) -> List[LicenseRecord]:
        """Every document, without `_id`, in no promised order.

        On a failure, returns the documents read before it (often []).
        Raises nothing."""
    def close(self) -> None:
        """Closes the client and sets `client` to None (`db` and
        `collection` keep the closed client's objects); a second call does
        nothing. Raises whatever the client's close() raises."""
