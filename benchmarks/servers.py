"""The shared test servers, as the test suite and the benchmarks reach them:
MariaDB by RIDADOV_TEST_MYSQL_HOST, _PORT, _USER, _PASSWORD (default
127.0.0.1, 3306, root, empty), MongoDB by RIDADOV_TEST_MONGO_URI
(scripts/test.sh and `bash scripts/services.sh run ...` set it), and the
client the relational store runs over by RIDADOV_TEST_MYSQL_CLIENT.

This is the one place that reads those variables. The tests import it as
`benchmarks.servers` (pytest puts the checkout on sys.path), a benchmark
run as a script from its own folder (`from servers import ...`); a child
process gets the settings through `mysql_environment`. Every wait is
bounded.
"""

import itertools
import os
import uuid

import pymongo
import pymysql
from pymongo.errors import OperationFailure

MYSQL_PREFIX = "RIDADOV_TEST_MYSQL"
MONGO_URI_VARIABLE = "RIDADOV_TEST_MONGO_URI"
MYSQL_CLIENT_VARIABLE = "RIDADOV_TEST_MYSQL_CLIENT"
DEFAULT_MONGO_URI = "mongodb://127.0.0.1:27017/"

# Generous against a loaded machine, short against a server that hangs.
MYSQL_TIMEOUTS = {"connect_timeout": 10, "read_timeout": 30, "write_timeout": 30}
MONGO_OPTIONS = {
    "serverSelectionTimeoutMS": 10_000,
    "connectTimeoutMS": 10_000,
    "socketTimeoutMS": 30_000,
}

# The in-memory test server answers this to dropDatabase and to drop.
COMMAND_NOT_FOUND = 59

_names = itertools.count()


def mysql_server():
    """pymysql's keywords for the test MariaDB, with bounded waits."""
    return {
        "host": os.environ.get(f"{MYSQL_PREFIX}_HOST", "127.0.0.1"),
        "port": int(os.environ.get(f"{MYSQL_PREFIX}_PORT", "3306")),
        "user": os.environ.get(f"{MYSQL_PREFIX}_USER", "root"),
        "password": os.environ.get(f"{MYSQL_PREFIX}_PASSWORD", ""),
        **MYSQL_TIMEOUTS,
    }


def mysql_environment(params, prefix=MYSQL_PREFIX):
    """The host, port, user and password of `params` as the variables
    PREFIX_HOST, _PORT, _USER, _PASSWORD: for a child process, which reads
    them under this module's prefix or under the examples' RIDADOV_MYSQL."""
    return {
        f"{prefix}_HOST": params["host"],
        f"{prefix}_PORT": str(params["port"]),
        f"{prefix}_USER": params["user"],
        f"{prefix}_PASSWORD": params["password"],
    }


def mongo_uri(default=DEFAULT_MONGO_URI):
    """The test MongoDB's URI; `default` when the variable is unset or empty."""
    return os.environ.get(MONGO_URI_VARIABLE) or default


def mysql_client_name():
    """The client the relational store runs over in server tests:
    "pymysql" unless RIDADOV_TEST_MYSQL_CLIENT names another."""
    return os.environ.get(MYSQL_CLIENT_VARIABLE) or "pymysql"


def unique_name(prefix="ridadov_test"):
    """A database name no other test or run uses: pid and counter keep
    names apart within a run and between parallel runs, the uuid part from
    the leftovers of a run that crashed."""
    return f"{prefix}_{os.getpid()}_{next(_names)}_{uuid.uuid4().hex[:8]}"


def quote_identifier(name):
    return "`" + name.replace("`", "``") + "`"


def drop_mysql_database(name, params=None):
    """Drops database `name` if it is there, on the test MariaDB or on the
    server of `params` (a private one, a cluster node)."""
    admin = pymysql.connect(autocommit=True, **(params or mysql_server()))
    try:
        with admin.cursor() as cursor:
            cursor.execute(f"DROP DATABASE IF EXISTS {quote_identifier(name)}")
    finally:
        admin.close()


def drop_mongo_collection(database, collection="licenses", uri=None):
    """Drops the collection (the stores keep their records in `licenses`).
    The in-memory test server has neither dropDatabase nor drop: there the
    records are deleted, and the empty collection and its indexes stay."""
    client = pymongo.MongoClient(uri or mongo_uri(), **MONGO_OPTIONS)
    try:
        try:
            client[database].drop_collection(collection)
        except OperationFailure as exc:
            if exc.code != COMMAND_NOT_FOUND:
                raise
            client[database][collection].delete_many({})
    finally:
        client.close()
