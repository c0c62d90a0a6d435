"""Per-call cost of the stores' own code: argument binding plus the body's
work around a client that does nothing.

Each store method is timed against a plain Python method of the same shape
that makes the same client calls, so the figures show what the extension
code adds or saves, not what the database costs. The first pair has no
client call at all and so measures binding and type tests alone; in the
others, every call into a Python-level client method from C enters the
interpreter afresh, which a Python caller's inlined call does not.

    python benchmarks/bench_calls.py [--number N]
"""

import argparse
import json
import timeit

from ridadov.database import docstore, relstore


class Cursor:
    row = {"license_key": "k", "used_hwids": '["a"]'}

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def execute(self, sql, params=None):
        pass

    def fetchone(self):
        return dict(self.row)


class Connection:
    def cursor(self, cls=None):
        return Cursor()

    def commit(self):
        pass


class MySQLClient:
    class cursors:
        DictCursor = object


class Result:
    matched_count = 1
    modified_count = 1


class Collection:
    def update_one(self, query, update):
        return Result()

    def find_one(self, query):
        return {"_id": 1, "license_key": "k"}


class PythonRelational:
    """The same client calls as MySQLDatabase.get_license, in Python."""

    def __init__(self):
        self.connection = Connection()

    def get_license(self, license_key):
        if type(license_key) is not str:
            raise TypeError("license_key")
        try:
            with self.connection.cursor(MySQLClient.cursors.DictCursor) as cursor:
                cursor.execute("SELECT ... WHERE license_key = %s", (license_key,))
                result = cursor.fetchone()
                if result:
                    try:
                        value = result["used_hwids"]
                        result["used_hwids"] = json.loads(value) if value else []
                    except Exception:
                        result["used_hwids"] = []
            self.connection.commit()
            return result
        except Exception:
            return None


class PythonBinding:
    """Argument checks of update_license with an empty update, in Python:
    no client call, so only binding and type tests are compared."""

    def update_license(self, license_key, update_data):
        if type(license_key) is not str or type(update_data) is not dict:
            raise TypeError("arguments")
        if not update_data:
            return False


class PythonDocument:
    """The same client call as MongoDatabase.add_hwid, in Python."""

    def __init__(self):
        self.collection = Collection()

    def add_hwid(self, license_key, hwid):
        if type(license_key) is not str or type(hwid) is not str:
            raise TypeError("arguments")
        try:
            result = self.collection.update_one(
                {"license_key": license_key}, {"$addToSet": {"used_hwids": hwid}})
            if result.modified_count > 0:
                return True
            return result.matched_count > 0
        except Exception:
            return False


def per_call_ns(statement, number):
    best = min(timeit.repeat(statement, number=number, repeat=5))
    return best / number * 1e9


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--number", type=int, default=100_000)
    number = parser.parse_args().number

    relstore.pymysql = MySQLClient
    mysql = relstore.MySQLDatabase(database="bench")
    mysql.connection = Connection()
    mongo = docstore.MongoDatabase()
    mongo.collection = Collection()
    python_mysql = PythonRelational()
    python_mongo = PythonDocument()

    python_binding = PythonBinding()
    cases = [
        ("MySQLDatabase.update_license(k, {})",
         lambda: mysql.update_license("k", {})),
        ("  same checks in Python", lambda: python_binding.update_license("k", {})),
        ("  by keyword", lambda: mysql.update_license(license_key="k", update_data={})),
        ("  same checks in Python, by keyword",
         lambda: python_binding.update_license(license_key="k", update_data={})),
        ("MySQLDatabase.get_license", lambda: mysql.get_license("k")),
        ("  same calls in Python", lambda: python_mysql.get_license("k")),
        ("MongoDatabase.add_hwid", lambda: mongo.add_hwid("k", "h")),
        ("  same calls in Python", lambda: python_mongo.add_hwid("k", "h")),
        ("MongoDatabase.add_hwid by keyword",
         lambda: mongo.add_hwid(license_key="k", hwid="h")),
        ("MongoDatabase(uri, db, appname=...)",
         lambda: docstore.MongoDatabase("mongodb://h/", "d", appname="a")),
    ]
    for label, statement in cases:
        print(f"{label:40} {per_call_ns(statement, number):8.0f} ns/call")


if __name__ == "__main__":
    main()
