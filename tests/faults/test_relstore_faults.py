"""The relational store against a private MariaDB that is killed, stopped
and restarted, and whose sessions are killed. The store's own timeouts are
short, so that every wait is bounded; the store heals without a connect()
from the caller."""

import contextlib
import json
import threading
import time

import pymysql
import pytest

from benchmarks import servers
from ridadov.database.relstore import MySQLDatabase

pytestmark = [pytest.mark.server, pytest.mark.faults]

TIMEOUT = 2  # seconds: connect_timeout, read_timeout and write_timeout
# A read may meet two timeouts: its statement, then the reconnect it makes.
WAIT_LIMIT = 2 * TIMEOUT + 3
LOOP_LIMIT = 20.0  # seconds for any loop of operations


@pytest.fixture
def store(private_mariadb, mysql_client):
    """A store connected to a database of this test's own in the private server."""
    store = MySQLDatabase(
        database=servers.unique_name("faults"),
        connect_timeout=TIMEOUT,
        read_timeout=TIMEOUT,
        write_timeout=TIMEOUT,
        **private_mariadb.params,
    )
    store.connect()
    yield store
    # The connection may be one that the server dropped.
    with contextlib.suppress(mysql_client.Error):
        store.close()


def stored_licenses(server, store) -> dict[str, list]:
    """Key -> identifiers of every row, read on a connection of the test's own."""
    with server.admin() as admin, admin.cursor() as cur:
        database = store.config["database"]
        cur.execute(f"SELECT license_key, used_hwids FROM `{database}`.licenses")
        return {key: json.loads(hwids or "[]") for key, hwids in cur.fetchall()}


def healthy_rounds(figures, store, first: int, count: int) -> None:
    for number in range(first, first + count):
        assert figures.round(store, number) == (True, True, True), number


def test_server_killed_while_operations_loop(private_mariadb, store, rehearsal):
    server = private_mariadb
    figures = rehearsal("relational store, server SIGKILLed and restarted", WAIT_LIMIT)
    killed = threading.Event()

    def kill():
        server.kill()
        killed.set()

    killer = threading.Timer(0.3, kill)
    killer.start()
    try:
        rounds_down = 0
        deadline = time.monotonic() + LOOP_LIMIT
        number = 0
        while number < 2000 and rounds_down < 5 and time.monotonic() < deadline:
            down = killed.is_set()
            succeeded = figures.round(store, number)
            number += 1
            if down:
                assert succeeded == (False, False, False), number
                rounds_down += 1
    finally:
        killer.join()
    assert rounds_down == 5, "the loop ended before it saw the server down"

    server.start()
    healthy_rounds(figures, store, number, 10)
    figures.check_stored(stored_licenses(server, store))


def test_stopped_server(private_mariadb, store, rehearsal):
    server = private_mariadb
    figures = rehearsal("relational store, server SIGSTOPped and continued", WAIT_LIMIT)
    healthy_rounds(figures, store, 0, 3)

    server.pause()
    try:
        # A read first, on a connection that still looks open.
        assert figures.read(store.get_license, "K-0") is False
        assert figures.round(store, 3) == (False, False, False)
    finally:
        server.resume()

    healthy_rounds(figures, store, 4, 5)
    figures.check_stored(stored_licenses(server, store))


def client_named(name):
    if name == "pymysql":
        return pymysql
    try:
        from ridadov.database import mysqlclient
    except ImportError:
        if servers.mysql_client_name() == "mysqlclient":
            raise
        pytest.skip("mysqlclient is not installed")
    return mysqlclient


@pytest.mark.parametrize("client_name", ["pymysql", "mysqlclient"])
def test_a_connection_to_a_killed_server_reports_itself_closed(private_mariadb, client_name):
    # What the store's healing asks of its client: `open` false after the
    # first call that met the lost connection, and no round trip to ask.
    client = client_named(client_name)
    conn = client.connect(
        connect_timeout=TIMEOUT, read_timeout=TIMEOUT, write_timeout=TIMEOUT, **private_mariadb.params
    )
    try:
        assert conn.open
        private_mariadb.kill()
        with pytest.raises(client.OperationalError) as info, conn.cursor() as cursor:
            cursor.execute("SELECT 1")
        assert info.value.args[0] in (2006, 2013)
        assert not conn.open
    finally:
        with contextlib.suppress(client.Error):
            conn.close()


def kill_session(server, store) -> None:
    with server.admin() as admin, admin.cursor() as cur:
        cur.execute("KILL %s", (store.connection.thread_id(),))


@pytest.mark.parametrize(
    "kind, operation, args, expected",
    [
        # A read runs once more on a new connection and finds the record.
        ("read", "get_license", ("K-0",), True),
        # A write is never repeated: it reports failure and changes nothing.
        ("write", "update_license", ("K-0", {"status": "revoked"}), False),
    ],
    ids=["read", "write"],
)
def test_session_killed_from_another_connection(
    private_mariadb, store, rehearsal, kind, operation, args, expected
):
    server = private_mariadb
    figures = rehearsal(f"relational store, session KILLed, then a {kind}", WAIT_LIMIT)
    healthy_rounds(figures, store, 0, 1)
    kill_session(server, store)

    assert getattr(figures, kind)(getattr(store, operation), *args) is expected
    healthy_rounds(figures, store, 1, 3)
    assert store.get_license("K-0")["status"] == "active"
    figures.check_stored(stored_licenses(server, store))
