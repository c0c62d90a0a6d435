"""ridadov.database.mysqlclient, the mysqlclient adapter, against the real
server: it answers the store's questions as pymysql does (open, defaults,
error classes and numbers, row types), and records pass between stores over
either client unchanged. Skipped where mysqlclient is not installed, unless
RIDADOV_TEST_MYSQL_CLIENT=mysqlclient asks for it."""

import contextlib
import datetime
import sys

import pymysql
import pytest

from benchmarks import servers
from ridadov.database import relstore

try:
    from ridadov.database import mysqlclient
except ImportError:
    if servers.mysql_client_name() == "mysqlclient":
        raise
    pytest.skip(
        f"mysqlclient is not installed: {sys.executable} -m pip install 'mysqlclient>=2.2,<3' (what the "
        "extra [mysqlclient] adds; building it needs pkg-config and libmariadb-dev)",
        allow_module_level=True,
    )

CLIENTS = {"pymysql": pymysql, "mysqlclient": mysqlclient}


@pytest.fixture
def connection(mysql_params):
    """Makes adapter connections to the shared server; closes those still open."""
    made = []

    def make(**options):
        made.append(mysqlclient.connect(**{**mysql_params, **options}))
        return made[-1]

    yield make
    for conn in made:
        if conn.open:
            conn.close()


def run(conn, sql):
    with conn.cursor() as cursor:
        cursor.execute(sql)
        return cursor.fetchall()


def run_failing(conn, sql):
    with contextlib.suppress(mysqlclient.Error):
        run(conn, sql)


def kill_own_session(conn, mysql_admin):
    with mysql_admin.cursor() as cursor:
        cursor.execute("KILL %s", (conn.thread_id(),))
    run_failing(conn, "SELECT 1")


@pytest.mark.parametrize(
    "event, still_open",
    [
        (lambda conn, admin: run_failing(conn, "SELECT * FROM no_such_table"), True),
        (lambda conn, admin: run_failing(conn, "SIGNAL SQLSTATE '40001' SET MYSQL_ERRNO = 1213"), True),
        (kill_own_session, False),
        (lambda conn, admin: conn.close(), False),
    ],
    ids=["refused", "conflict", "session-killed", "closed"],
)
def test_open_turns_false_only_when_the_connection_is_gone(connection, mysql_admin, event, still_open):
    conn = connection()
    assert conn.open is True
    event(conn, mysql_admin)
    assert conn.open is still_open
    if still_open:
        assert run(conn, "SELECT 1") == ((1,),)


def test_ping_answers_as_pymysqls_without_reconnecting(connection, mysql_admin):
    conn = connection()
    assert conn.ping(reconnect=False) is None
    with mysql_admin.cursor() as cursor:
        cursor.execute("KILL %s", (conn.thread_id(),))
    with pytest.raises(mysqlclient.OperationalError) as info:
        conn.ping(reconnect=False)
    assert info.value.args[0] in mysqlclient.LOST_CONNECTION_ERRORS
    assert conn.open is False


def test_a_read_timeout_counts_as_lost(connection):
    conn = connection(read_timeout=1)
    run_failing(conn, "SELECT SLEEP(5)")
    assert conn.open is False


def session_answer(conn, sql):
    return run(conn, sql)[0]


def multi_statement(conn):
    try:
        return run(conn, "SELECT 1; SELECT 2")
    except Exception as exc:  # noqa: BLE001 - the class is the answer
        return type(exc).__name__, exc.args[0]


# What a store's connection is like by default, asked of both clients.
DEFAULTS = [
    ("character set", lambda conn: session_answer(conn, "SELECT @@character_set_client, @@character_set_results")),
    ("autocommit", lambda conn: (conn.get_autocommit(), session_answer(conn, "SELECT @@autocommit"))),
    ("multi-statement query", multi_statement),
    ("TLS", lambda conn: session_answer(conn, "SHOW SESSION STATUS LIKE 'Ssl_cipher'")),
]


@pytest.mark.parametrize("option", [{}, {"autocommit": True}, {"ssl_disabled": True}], ids=["plain", "autocommit", "no-tls"])
@pytest.mark.parametrize("ask", [ask for _, ask in DEFAULTS], ids=[name for name, _ in DEFAULTS])
def test_a_connection_is_as_pymysql_makes_it(mysql_params, option, ask):
    answers = {}
    for name, client in CLIENTS.items():
        conn = client.connect(**mysql_params, **option)
        try:
            answers[name] = ask(conn)
        finally:
            conn.close()
    assert answers["mysqlclient"] == answers["pymysql"]


@pytest.mark.parametrize("number", [1213, 1205, 1062, 1146, 1290, 1047, 3101, 3100])
def test_server_errors_carry_the_same_class_and_number(mysql_params, number):
    raised = {}
    for name, client in CLIENTS.items():
        conn = client.connect(**mysql_params)
        try:
            with pytest.raises(client.Error) as info:
                run(conn, f"SIGNAL SQLSTATE '40001' SET MYSQL_ERRNO = {number}")
            raised[name] = (type(info.value).__name__, info.value.args[0])
            # A conflict is known to the store by the client's own class.
            assert isinstance(info.value, client.OperationalError) == (raised[name][0] == "OperationalError")
        finally:
            conn.close()
    assert raised["mysqlclient"] == raised["pymysql"]
    assert raised["pymysql"][1] == number


@contextlib.contextmanager
def client_in_place(client):
    """The store's module global `pymysql` set to `client` for a while: a
    store's calls must use the client its connection came from."""
    saved = relstore.pymysql
    relstore.pymysql = client
    try:
        yield
    finally:
        relstore.pymysql = saved


RECORDS = [
    {"license_key": "K-plain", "client_name": "Ada", "max_hwids": 2},
    {
        "license_key": "K-full",
        "client_name": "Zoë 😀 ünïcode",
        "client_email": "zoe@example.org",
        "status": "suspended",
        "max_hwids": 2**31 - 1,
        "used_hwids": ["hw-1", "ß", 'q"uote', "back\\slash"],
        "created_at": datetime.datetime(2024, 2, 29, 23, 59, 59),
        "expires_at": datetime.datetime(2038, 1, 19, 3, 14, 8),
        "notes": "50% of 'it'; -- not a comment\n\ttabs",
    },
    {"license_key": "K-%s", "notes": "", "max_hwids": -1, "created_at": datetime.datetime(1000, 1, 1)},
]


@pytest.mark.parametrize("writer, reader", [("pymysql", "mysqlclient"), ("mysqlclient", "pymysql")])
def test_records_pass_between_the_clients_unchanged(mysql_params, mysql_database, closing, writer, reader):
    stores = {}
    for name, client in CLIENTS.items():
        with client_in_place(client):
            stores[name] = closing(relstore.MySQLDatabase(database=mysql_database, **mysql_params))
            stores[name].connect()

    with client_in_place(CLIENTS[writer]):
        assert all(stores[writer].create_license(record) for record in RECORDS)
        assert stores[writer].add_hwid("K-plain", "hw-α") is True
    read = {}
    for name, client in CLIENTS.items():
        with client_in_place(client):
            read[name] = [stores[name].get_license(r["license_key"]) for r in RECORDS]
            read[name].append(sorted(stores[name].list_licenses(), key=lambda r: r["license_key"]))

    typed = lambda records: repr(records) + repr([[type(v) for v in r.values()] for r in records[:-1]])
    assert typed(read[reader]) == typed(read[writer])
    assert read[reader][0]["used_hwids"] == ["hw-α"]
    assert read[reader][1]["client_name"] == RECORDS[1]["client_name"]
