"""How MySQLDatabase recovers a lost connection, seen through the recording
client: a connection that reports itself closed is replaced before an
operation's work by a new lasting connection, with no schema statement; a
read that failed on a lost connection runs once more on a new one; a write
never runs twice; a call tries to reconnect once at most."""

import pymysql
import pytest

from ridadov.database import relstore

from .fakes import ConnectionWithoutOpen, DictCursor

MySQLDatabase = relstore.MySQLDatabase

COLUMNS = (
    "license_key, client_name, client_email, status, max_hwids, used_hwids, created_at, expires_at, notes"
)
SELECT_ONE = f"SELECT {COLUMNS} FROM licenses WHERE license_key = %s"
UPDATE = "UPDATE licenses SET `status` = %s WHERE license_key = %s"
UPDATE_HWIDS = "UPDATE licenses SET `used_hwids` = %s WHERE license_key = %s"
RECONNECT = [("connect", {"database": "lic"})]  # new lasting connection: 3
ROW = {"license_key": "k", "used_hwids": "[]"}


def get_on(n, failure=None):
    """get_license's calls on connection n, up to its commit or failure."""
    calls = [("cursor", n, DictCursor), ("execute", SELECT_ONE, ("k",)), ("fetchone",)]
    if failure:
        return calls[:2] + [("exit", n, type(failure), failure)]
    return calls + [("exit", n, None, None), ("commit", n)]


def update_on(n, failure=None):
    calls = [("cursor", n), ("execute", UPDATE, ["revoked", "k"])]
    if failure:
        return calls + [("exit", n, type(failure), failure)]
    return calls + [("exit", n, None, None), ("commit", n)]


def add_hwid_on(n):
    return [
        ("begin", n),
        ("cursor", n, DictCursor),
        ("execute", SELECT_ONE + " FOR UPDATE", ("k",)),
        ("fetchone",),
        ("exit", n, None, None),
        ("cursor", n),
        ("execute", UPDATE_HWIDS, ['["h"]', "k"]),
        ("exit", n, None, None),
        ("commit", n),
    ]


def lost_before(fake, error):
    fake.lose_connections()


def lost_in_execute(fake, error):
    fake.fail("execute", error, lose=True)


def lost_in_both_executes(fake, error):
    fake.fail("execute", error, lose=True)
    fake.fail("execute", error, nth=2, lose=True)


def lost_then_connect_fails(fake, error):
    fake.fail("execute", error, lose=True)
    fake.fail("connect", error)


def lost_before_and_connect_fails(fake, error):
    fake.lose_connections()
    fake.fail("connect", error)


def failed_in_execute(fake, error):
    fake.fail("execute", error)


def open_raises(fake, error):
    fake.fail("open", error)


CASES = {
    # get_license: a read
    "get-closed-before": (
        "get_license",
        lost_before,
        lambda e: [("open", 2), *RECONNECT, *get_on(3)],
        ROW,
    ),
    "get-lost-during": (
        "get_license",
        lost_in_execute,
        lambda e: [("open", 2), *get_on(2, e), ("rollback", 2), ("open", 2), *RECONNECT, ("open", 3), *get_on(3)],
        ROW,
    ),
    "get-lost-twice": (
        "get_license",
        lost_in_both_executes,
        lambda e: [
            ("open", 2),
            *get_on(2, e),
            ("rollback", 2),
            ("open", 2),
            *RECONNECT,
            ("open", 3),
            *get_on(3, e),
            ("rollback", 3),
        ],
        None,
    ),
    "get-lost-and-connect-fails": (
        "get_license",
        lost_then_connect_fails,
        lambda e: [("open", 2), *get_on(2, e), ("rollback", 2), ("open", 2), RECONNECT[0], ("rollback", 2)],
        None,
    ),
    "get-closed-before-and-connect-fails": (
        "get_license",
        lost_before_and_connect_fails,
        lambda e: [("open", 2), RECONNECT[0], ("rollback", 2)],
        None,
    ),
    "get-failed-on-open-connection": (
        "get_license",
        failed_in_execute,
        lambda e: [("open", 2), *get_on(2, e), ("rollback", 2), ("open", 2)],
        None,
    ),
    "get-asking-open-fails": (
        "get_license",
        open_raises,
        lambda e: [("open", 2), ("rollback", 2), ("open", 2)],
        None,
    ),
    # update_license: a write, never repeated
    "update-closed-before": (
        "update_license",
        lost_before,
        lambda e: [("open", 2), *RECONNECT, *update_on(3)],
        True,
    ),
    "update-lost-during": (
        "update_license",
        lost_in_execute,
        lambda e: [("open", 2), *update_on(2, e), ("rollback", 2)],
        False,
    ),
    "update-closed-before-and-connect-fails": (
        "update_license",
        lost_before_and_connect_fails,
        lambda e: [("open", 2), RECONNECT[0], ("rollback", 2)],
        False,
    ),
    # add_hwid: its locking read is a read, begin included
    "add-hwid-closed-before": (
        "add_hwid",
        lost_before,
        lambda e: [("open", 2), *RECONNECT, *add_hwid_on(3)],
        True,
    ),
    "add-hwid-lost-in-the-locking-read": (
        "add_hwid",
        lost_in_execute,
        lambda e: [
            ("open", 2),
            ("begin", 2),
            ("cursor", 2, DictCursor),
            ("execute", SELECT_ONE + " FOR UPDATE", ("k",)),
            ("exit", 2, type(e), e),
            ("rollback", 2),
            ("open", 2),
            *RECONNECT,
            ("open", 3),
            *add_hwid_on(3),
        ],
        True,
    ),
}

RUN = {
    "get_license": lambda s: s.get_license("k"),
    "update_license": lambda s: s.update_license("k", {"status": "revoked"}),
    "add_hwid": lambda s: s.add_hwid("k", "h"),
}


@pytest.mark.parametrize("operation, setup, expected, result", CASES.values(), ids=CASES.keys())
def test_recovery_of_a_lost_connection(fake_store, fake, operation, setup, expected, result):
    error = pymysql.err.OperationalError(2013, "Lost connection to MySQL server during query")
    fake.results.extend([dict(ROW), dict(ROW)])
    setup(fake, error)
    got = RUN[operation](fake_store)
    if isinstance(result, dict):
        assert got == {**result, "used_hwids": []}
    else:
        assert got is result
    assert fake.log == expected(error)


def test_list_licenses_starts_again_from_an_empty_list(fake_store, fake):
    first, second = {"license_key": "a", "used_hwids": None}, {"license_key": "b", "used_hwids": None}

    def rows_until_the_connection_drops():
        yield first
        fake.lose_connections()
        raise pymysql.err.OperationalError(2013, "Lost connection")

    fake.results.extend([rows_until_the_connection_drops(), [second]])
    listed = fake_store.list_licenses()
    assert len(listed) == 1 and listed[0] is second
    assert [entry[0] for entry in fake.log].count("fetchall") == 2


def test_list_licenses_keeps_its_rows_when_the_reconnection_fails(fake_store, fake):
    first = {"license_key": "a", "used_hwids": None}

    def rows_until_the_connection_drops():
        yield first
        fake.lose_connections()
        raise pymysql.err.OperationalError(2013, "Lost connection")

    fake.results.append(rows_until_the_connection_drops())
    fake.fail("connect", pymysql.err.OperationalError(2003, "Can't connect"))
    listed = fake_store.list_licenses()
    assert len(listed) == 1 and listed[0] is first
    assert fake.log[-3:] == [("open", 2), ("connect", {"database": "lic"}), ("rollback", 2)]


def test_a_failed_write_leaves_the_reconnection_to_the_next_operation(fake_store, fake):
    error = pymysql.err.OperationalError(2013, "Lost connection")
    fake.fail("execute", error, lose=True)
    assert fake_store.delete_license("k") is False
    assert [entry[0] for entry in fake.log].count("execute") == 1
    fake.log.clear()
    fake.results.append(dict(ROW))
    assert fake_store.get_license("k") == {"license_key": "k", "used_hwids": []}
    assert fake.log == [("open", 2), *RECONNECT, *get_on(3)]


def test_a_connection_without_open_counts_as_open(fake):
    fake.connection_class = ConnectionWithoutOpen
    store = MySQLDatabase(database="lic")
    store.connect()
    fake.log.clear()
    error = pymysql.err.OperationalError(2013, "Lost connection")
    fake.fail("execute", error, lose=True)
    assert store.get_license("k") is None
    assert fake.log == [*get_on(2, error), ("rollback", 2)]


@pytest.mark.parametrize("setup", [lost_before, lost_in_execute], ids=["closed-before", "lost-during"])
def test_healing_sends_no_schema_statement_and_leaves_connect_alone(fake, setup):
    calls = []

    class Recording(MySQLDatabase):
        def connect(self):
            calls.append(self.connection)
            super().connect()

        def _ensure_table(self):
            calls.append("_ensure_table")
            super()._ensure_table()

    store = Recording(database="lic", host="h", db="other")
    store.connect()
    calls.clear()
    fake.log.clear()
    fake.results.append(dict(ROW))
    setup(fake, pymysql.err.OperationalError(2013, "Lost connection"))
    assert store.get_license("k") == {"license_key": "k", "used_hwids": []}
    assert calls == []
    # The configuration as it is now, "database" first, without "db".
    assert ("connect", {"database": "lic", "host": "h"}) in fake.log
    assert not [entry for entry in fake.log if entry[0] == "execute" and "CREATE" in entry[1]]
    assert store.connection is fake.connections[-1]


def test_healing_without_a_database_name_fails_before_any_client_call(fake_store, fake):
    del fake_store.config["database"]
    fake.lose_connections()
    assert fake_store.get_license("k") is None
    assert [entry[0] for entry in fake.log] == ["open", "rollback"]


def test_a_call_reconnects_once_at_most(fake_store, fake):
    # Healed before the read, then lost again during it: no second reconnect.
    fake.lose_connections()
    fake.fail("execute", pymysql.err.OperationalError(2013, "Lost"), lose=True)
    assert fake_store.get_license("k") is None
    assert [entry[0] for entry in fake.log].count("connect") == 1
