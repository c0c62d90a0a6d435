"""Fixtures for the real servers the stores are tested against.

MariaDB: RIDADOV_TEST_MYSQL_HOST/PORT/USER/PASSWORD (default 127.0.0.1:3306,
root, empty password). MongoDB: RIDADOV_TEST_MONGO_URI, which
scripts/test.sh sets after starting its in-memory server.
benchmarks/servers.py reads them, for the tests and the benchmarks alike. A
server that is missing makes the tests fail, never skip.

Every client made here or by the stores under test has bounded waits: a
server that hangs fails the run instead of hanging it.

Every test that reaches a server through these fixtures carries the marker
`server`; `pytest -m "not server"` runs the rest, which need no server.

The cluster tests (tests/cluster/, marker `cluster`) run only when asked
for: when RIDADOV_TEST_CLUSTER names the nodes of a running cluster, or when
tests/cluster or the marker is named on the command line. Asked for, they
fail when the cluster is missing; otherwise they are not collected.

RIDADOV_TEST_MYSQL_CLIENT=mysqlclient runs the relational store over
mysqlclient (ridadov.database.mysqlclient in place of the module global
`pymysql`) in every test that carries `server`; unset, or "pymysql", keeps
pymysql. Tests that put a stand-in client in place of `pymysql` do so after
the switch, so it does not reach them.
"""

import contextlib
import ctypes
import os
import sys
from pathlib import Path

import pymysql
import pytest

from benchmarks import servers

# The fixtures that reach a real server; every other server fixture uses one.
SERVER_FIXTURES = {"mysql_params", "mongo_uri"}


def pytest_configure(config):
    config.addinivalue_line("markers", "server: talks to a real database server")
    config.addinivalue_line(
        "markers", "faults: kills, stops or restarts a private database server"
    )
    config.addinivalue_line(
        "markers", "cluster: needs the Galera cluster of scripts/cluster.sh"
    )
    config.addinivalue_line(
        "markers", "deployment: runs the examples' apps on real servers (gunicorn, uvicorn, waitress)"
    )


CLUSTER_TESTS = Path(__file__).parent / "cluster"


def _cluster_tests_asked_for(config) -> bool:
    if os.environ.get("RIDADOV_TEST_CLUSTER"):
        return True
    if "cluster" in (config.getoption("markexpr", "") or ""):
        return True
    for arg in config.args:
        path = Path(config.invocation_params.dir, arg.split("::")[0]).resolve()
        if path == CLUSTER_TESTS or CLUSTER_TESTS in path.parents:
            return True
    return False


def pytest_ignore_collect(collection_path, config):
    # The ordinary run leaves the cluster tests out: they need three servers
    # that only scripts/cluster.sh starts.
    if collection_path == CLUSTER_TESTS and not _cluster_tests_asked_for(config):
        return True
    return None


def pytest_collection_modifyitems(config, items):
    for item in items:
        if SERVER_FIXTURES.intersection(getattr(item, "fixturenames", ())):
            item.add_marker(pytest.mark.server)


# --- Calls as the interpreter makes them -----------------------------------

_PyObject_Vectorcall = ctypes.PYFUNCTYPE(
    ctypes.py_object,
    ctypes.py_object,
    ctypes.POINTER(ctypes.py_object),
    ctypes.c_size_t,
    ctypes.py_object,
)(("PyObject_Vectorcall", ctypes.pythonapi))


@pytest.fixture(scope="session")
def vectorcall():
    """Calls a function the way the interpreter does: positional arguments,
    then keyword values, with the keyword names in a tuple of their own,
    where (unlike in Python syntax) a name can be any object."""

    def call(function, args, kwnames):
        array = (ctypes.py_object * len(args))(*args)
        return _PyObject_Vectorcall(function, array, len(args) - len(kwnames), kwnames)

    return call


@pytest.fixture
def closing():
    """Registers connected stores, returning each; closes them at teardown."""
    stores = []

    def register(store):
        stores.append(store)
        return store

    yield register
    with contextlib.ExitStack() as stack:  # every store closed, even if one raises
        for store in stores:
            stack.callback(store.close)


# --- MariaDB / MySQL -------------------------------------------------------

@pytest.fixture(scope="session")
def mysql_client():
    """The client module that the relational store calls in server tests:
    pymysql, or the mysqlclient adapter when RIDADOV_TEST_MYSQL_CLIENT says so."""
    name = servers.mysql_client_name()
    if name == "pymysql":
        return pymysql
    if name != "mysqlclient":
        pytest.fail(f"{servers.MYSQL_CLIENT_VARIABLE}={name!r}: use pymysql or mysqlclient", pytrace=False)
    try:
        from ridadov.database import mysqlclient
    except ImportError as exc:
        pytest.fail(
            f"{servers.MYSQL_CLIENT_VARIABLE}=mysqlclient, but it cannot be imported ({exc}): install it "
            f"into this Python with {sys.executable} -m pip install 'mysqlclient>=2.2,<3' "
            "(what the extra [mysqlclient] adds; building it needs pkg-config and libmariadb-dev)",
            pytrace=False,
        )
    return mysqlclient


@pytest.fixture(autouse=True)
def relational_client(request, monkeypatch):
    """Puts the chosen client under the relational store for a server test."""
    if request.node.get_closest_marker("server") is None:
        return
    client = request.getfixturevalue("mysql_client")
    if client is not pymysql:
        from ridadov.database import relstore

        monkeypatch.setattr(relstore, "pymysql", client)


@pytest.fixture(scope="session")
def mysql_params():
    """Keywords of pymysql.connect for the shared server, waits bounded."""
    params = servers.mysql_server()
    try:
        pymysql.connect(**params).close()
    except pymysql.MySQLError as exc:
        pytest.fail(
            f"MySQL/MariaDB at {params['host']}:{params['port']} is not reachable "
            f"as {params['user']!r}: {exc}. Run the tests with scripts/test.sh, "
            f"or set {servers.MYSQL_PREFIX}_HOST/PORT/USER/PASSWORD.",
            pytrace=False,
        )
    return params


@pytest.fixture
def mysql_admin(mysql_params):
    """A separate pymysql connection (autocommit, no database selected)."""
    conn = pymysql.connect(autocommit=True, **mysql_params)
    yield conn
    conn.close()


@pytest.fixture
def mysql_database(mysql_params):
    """A database name of this test's own; the database is dropped afterwards."""
    name = servers.unique_name()
    yield name
    servers.drop_mysql_database(name, mysql_params)


# --- MongoDB ---------------------------------------------------------------


@pytest.fixture(scope="session")
def mongo_uri():
    uri = servers.mongo_uri(default=None)
    if not uri:
        pytest.fail(
            f"{servers.MONGO_URI_VARIABLE} is not set: run the tests with "
            "scripts/test.sh, which starts a MongoDB-compatible server and sets it.",
            pytrace=False,
        )
    return uri


@pytest.fixture(scope="session")
def mongo_options():
    """Client keywords that bound every wait on the server."""
    return dict(servers.MONGO_OPTIONS)


@pytest.fixture
def mongo_database(mongo_uri):
    """A database name of this test's own; its licenses collection is
    dropped afterwards (emptied, on the in-memory test server, which has no
    dropDatabase and no drop)."""
    name = servers.unique_name()
    yield name
    servers.drop_mongo_collection(name, uri=mongo_uri)
