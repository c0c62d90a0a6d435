"""Reference leaks in the extension code: every path through the binder and
the record operations, repeated, must leave the allocated block count flat.

The clients are replaced by tiny stand-ins that allocate nothing that
outlives a call, so any growth comes from the modules themselves."""

import gc
import pathlib
import sys

import pytest

from ridadov.database import docstore, relstore


class Cursor:
    def __init__(self, connection):
        self.connection = connection
        self.rows = connection.rows

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def execute(self, sql, params=None):
        if "FAIL" in sql:
            raise RuntimeError("statement refused")
        if self.connection.lose_next:
            self.connection.lose_next = False
            self.connection.open = False
            raise RuntimeError("connection lost")

    def fetchone(self):
        return dict(self.rows[0]) if self.rows else None

    def fetchall(self):
        return [dict(row) for row in self.rows]


class Connection:
    rows = [{"license_key": "k", "used_hwids": '["a", "b"]'},
            {"license_key": "j", "used_hwids": "not json"}]
    open = True
    lose_next = False  # the next statement fails and closes the connection

    def cursor(self, cls=None):
        return Cursor(self)

    def begin(self):
        pass

    def commit(self):
        pass

    def rollback(self):
        raise RuntimeError("rollback refused")

    def close(self):
        pass


class MySQLClient:
    class cursors:
        DictCursor = object

    @staticmethod
    def connect(**kwargs):
        return Connection()


class Result:
    matched_count = 1
    modified_count = 0
    deleted_count = 1


class Collection:
    def create_index(self, *args, **kwargs):
        pass

    def insert_one(self, document):
        document["_id"] = object()

    def find_one(self, query):
        return {"_id": 1, "license_key": query["license_key"]}

    def update_one(self, query, update):
        return Result()

    def delete_one(self, query):
        return Result()

    def find(self, query):
        yield {"_id": 1, "license_key": "k"}
        raise RuntimeError("cursor lost")


class MongoClient:
    def __init__(self, uri, **kwargs):
        pass

    def __getitem__(self, name):
        return {"licenses": Collection()}

    def close(self):
        pass


def expect(error, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except error:
        return
    raise AssertionError(f"{call} did not raise {error.__name__}")


def exercise_relstore():
    store = relstore.MySQLDatabase(database="d", host="h")
    store.get_license("k")  # not connected: failure value
    store.connect()
    store.create_license({"license_key": "k", "used_hwids": ["x"]})
    store.create_license({"license_key": "k", "used_hwids": None})
    store.create_license({"FAIL": 1})  # refused, rollback refused too
    store.get_license("k")
    store.update_license("k", {"status": "x", 5: "y", "used_hwids": []})
    store.update_license("k", {})
    store.delete_license("k")
    store.add_hwid("k", "a")
    store.add_hwid("k", "new")
    store.list_licenses()
    store.add_hwid_within_limit("k", "a")  # present
    store.add_hwid_within_limit("k", "new")  # no seat under the default 1
    store.connection.rows = [{"license_key": "k", "used_hwids": "[]", "max_hwids": 2.0}]
    store.add_hwid_within_limit("k", "new")  # added
    store.connection.rows = [{"license_key": "k", "used_hwids": "{}"}]
    store.add_hwid_within_limit("k", "new")  # not a list: failed
    expect(TypeError, store.add_hwid_within_limit, "k", 1)
    store.connection.open = False  # reopened before the next operation
    store.get_license("k")
    store.connection.lose_next = True  # read retried on a new connection
    store.list_licenses()
    store.connection.lose_next = True  # a write is not retried
    store.delete_license("k")
    expect(TypeError, store.create_license, {1: 2})
    expect(TypeError, store.get_license, 42)
    expect(TypeError, store.update_license, update_data={})
    expect(TypeError, store.list_licenses, limit=1)
    expect(TypeError, relstore.MySQLDatabase, {}, self=1)
    expect(ValueError, relstore.MySQLDatabase().connect)
    store.close()


def exercise_docstore():
    store = docstore.MongoDatabase("mongodb://h:1/", "d", appname="x")
    store.get_license("k")  # not connected: failure value
    store.connect()
    store.create_license({"license_key": "k"})
    store.get_license("k")
    store.update_license("k", {"status": "x"})
    store.delete_license("k")
    store.add_hwid("k", "a")
    store.add_hwid_within_limit("k", "a")  # matched, not modified: present
    store.list_licenses()
    expect(TypeError, store.add_hwid_within_limit, 1, "a")
    expect(TypeError, docstore.MongoDatabase, None)
    expect(TypeError, docstore.MongoDatabase, "a", "b", database="c")
    expect(TypeError, store.add_hwid, "k", 1)
    store.close()


@pytest.mark.parametrize("exercise", [exercise_relstore, exercise_docstore])
def test_repeated_calls_leave_no_allocations(monkeypatch, exercise):
    monkeypatch.setattr(relstore, "pymysql", MySQLClient)
    monkeypatch.setattr(docstore, "MongoClient", MongoClient)
    for _ in range(200):  # warm caches, interned names, free lists
        exercise()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(2000):
        exercise()
    gc.collect()
    growth = sys.getallocatedblocks() - before
    assert growth < 100, f"{growth} blocks still allocated"


LOGGED_RUN = """
import gc, logging, sys
sys.path.insert(0, {tests!r})
import test_refleaks as stand_ins
from ridadov.database import docstore, relstore

relstore.pymysql = stand_ins.MySQLClient
docstore.MongoClient = stand_ins.MongoClient


class Formatting(logging.Handler):
    def emit(self, record):
        self.format(record)


logger = logging.getLogger("ridadov.database")
logger.addHandler(Formatting())
logger.setLevel(logging.DEBUG)
for exercise in (stand_ins.exercise_relstore, stand_ins.exercise_docstore):
    for _ in range(200):
        exercise()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(2000):
        exercise()
    gc.collect()
    print(exercise.__name__, sys.getallocatedblocks() - before)
"""


def test_the_records_of_failures_leave_no_allocations():
    """The same paths with every record made and formatted, in an
    interpreter of its own (pytest's capturing handlers keep records)."""
    from store_helpers import run_python

    output = run_python(LOGGED_RUN.format(tests=str(pathlib.Path(__file__).parent)))
    growth = {name: int(blocks) for name, blocks in (line.split() for line in output.splitlines())}
    assert set(growth) == {"exercise_relstore", "exercise_docstore"}
    assert all(blocks < 100 for blocks in growth.values()), growth
