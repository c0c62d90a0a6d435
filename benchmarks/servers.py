"""The test servers the benchmarks talk to, named as the test suite names
them: MariaDB by RIDADOV_TEST_MYSQL_HOST, _PORT, _USER, _PASSWORD (default
127.0.0.1, 3306, root, empty), MongoDB by RIDADOV_TEST_MONGO_URI (default
mongodb://127.0.0.1:27017/; `bash scripts/services.sh run ...` sets it).
Every wait is bounded. A benchmark imports this module from its own folder:
`from servers import mysql_server, ...`."""

import os

import pymongo
import pymysql

MONGO_OPTIONS = {"serverSelectionTimeoutMS": 10_000, "socketTimeoutMS": 30_000}


def mysql_server():
    """pymysql's keywords for the test MariaDB, with bounded waits."""
    return {
        "host": os.environ.get("RIDADOV_TEST_MYSQL_HOST", "127.0.0.1"),
        "port": int(os.environ.get("RIDADOV_TEST_MYSQL_PORT", "3306")),
        "user": os.environ.get("RIDADOV_TEST_MYSQL_USER", "root"),
        "password": os.environ.get("RIDADOV_TEST_MYSQL_PASSWORD", ""),
        "connect_timeout": 10,
        "read_timeout": 30,
        "write_timeout": 30,
    }


def mongo_uri():
    return os.environ.get("RIDADOV_TEST_MONGO_URI", "mongodb://127.0.0.1:27017/")


def drop_mysql_database(name):
    admin = pymysql.connect(autocommit=True, **mysql_server())
    try:
        with admin.cursor() as cursor:
            cursor.execute(f"DROP DATABASE IF EXISTS `{name.replace('`', '``')}`")
    finally:
        admin.close()


def empty_mongo_database(name):
    """Removes the benchmark's records (the test server cannot drop a
    database)."""
    client = pymongo.MongoClient(mongo_uri(), **MONGO_OPTIONS)
    try:
        client[name]["licenses"].delete_many({})
    finally:
        client.close()
