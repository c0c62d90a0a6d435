"""Fixtures for the real servers the stores are tested against.

MariaDB: RIDADOV_TEST_MYSQL_HOST/PORT/USER/PASSWORD (default 127.0.0.1:3306,
root, empty password). MongoDB: RIDADOV_TEST_MONGO_URI, which
scripts/test.sh sets after starting its in-memory server. A server that is
missing makes the tests fail, never skip.
"""

import ctypes
import itertools
import os
import uuid

import pymongo
import pymysql
import pytest

_counter = itertools.count()


def _unique_name() -> str:
    # pid + counter keep names apart within a run and between parallel runs;
    # the uuid part keeps them apart from leftovers of a crashed earlier run.
    return f"ridadov_test_{os.getpid()}_{next(_counter)}_{uuid.uuid4().hex[:8]}"


def _quote_ident(name: str) -> str:
    return "`" + name.replace("`", "``") + "`"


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


# --- MariaDB / MySQL -------------------------------------------------------


@pytest.fixture(scope="session")
def mysql_params():
    params = {
        "host": os.environ.get("RIDADOV_TEST_MYSQL_HOST", "127.0.0.1"),
        "port": int(os.environ.get("RIDADOV_TEST_MYSQL_PORT", "3306")),
        "user": os.environ.get("RIDADOV_TEST_MYSQL_USER", "root"),
        "password": os.environ.get("RIDADOV_TEST_MYSQL_PASSWORD", ""),
    }
    try:
        pymysql.connect(connect_timeout=5, **params).close()
    except pymysql.MySQLError as exc:
        pytest.fail(
            f"MySQL/MariaDB at {params['host']}:{params['port']} is not reachable "
            f"as {params['user']!r}: {exc}. Run the tests with scripts/test.sh, "
            "or set RIDADOV_TEST_MYSQL_HOST/PORT/USER/PASSWORD.",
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
    name = _unique_name()
    yield name
    conn = pymysql.connect(autocommit=True, **mysql_params)
    try:
        with conn.cursor() as cur:
            cur.execute(f"DROP DATABASE IF EXISTS {_quote_ident(name)}")
    finally:
        conn.close()


# --- MongoDB ---------------------------------------------------------------


@pytest.fixture(scope="session")
def mongo_uri():
    uri = os.environ.get("RIDADOV_TEST_MONGO_URI")
    if not uri:
        pytest.fail(
            "RIDADOV_TEST_MONGO_URI is not set: run the tests with "
            "scripts/test.sh, which starts a MongoDB-compatible server and sets it.",
            pytrace=False,
        )
    return uri


@pytest.fixture
def mongo_database(mongo_uri):
    """A database name of this test's own; its licenses are deleted afterwards.

    The in-memory test server has no dropDatabase, so the collection is
    emptied instead of the database being dropped.
    """
    name = _unique_name()
    yield name
    client = pymongo.MongoClient(mongo_uri, serverSelectionTimeoutMS=5000)
    try:
        client[name]["licenses"].delete_many({})
    finally:
        client.close()
