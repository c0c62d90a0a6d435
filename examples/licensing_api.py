"""What both example servers share: the stores from the environment, the
HTTP API on top of a store, and a self-test that drives a running server
from several clients and checks every answer.

The API (JSON in, JSON out):

    GET    /licenses/KEY            the record, or 404
    POST   /licenses                create the record in the body: 201, or 409
    POST   /licenses/KEY/activate   {"hwid": "..."}: register a machine,
                                    200, 403 when every seat is taken, or 404
    DELETE /licenses/KEY            200

`max_hwids` is advisory to the stores; the API enforces it by reading the
record before add_hwid (two requests racing for the last seat may both win).

The servers: MySQL from RIDADOV_MYSQL_HOST, _PORT, _USER, _PASSWORD
(127.0.0.1, 3306, root, empty), MongoDB from RIDADOV_MONGO_URI
(mongodb://127.0.0.1:27017/).
"""

import contextlib
import json
import os
import queue
import secrets
import threading
import urllib.error
import urllib.request
from urllib.parse import quote, unquote

import pymongo
import pymysql

from ridadov.database.docstore import MongoDatabase
from ridadov.database.relstore import MySQLDatabase

MYSQL = {
    "host": os.environ.get("RIDADOV_MYSQL_HOST", "127.0.0.1"),
    "port": int(os.environ.get("RIDADOV_MYSQL_PORT", "3306")),
    "user": os.environ.get("RIDADOV_MYSQL_USER", "root"),
    "password": os.environ.get("RIDADOV_MYSQL_PASSWORD", ""),
    # Bounded waits, and no TLS context per connection (see the reference).
    "connect_timeout": 5,
    "read_timeout": 30,
    "write_timeout": 30,
    "ssl_disabled": True,
}
MONGO_URI = os.environ.get("RIDADOV_MONGO_URI", "mongodb://127.0.0.1:27017/")
MONGO_OPTIONS = {"serverSelectionTimeoutMS": 5000, "socketTimeoutMS": 30000}


def make_store(kind, database):
    """A new store of the kind named ("mysql" or "mongodb"), not connected."""
    if kind == "mysql":
        return MySQLDatabase(database=database, **MYSQL)
    return MongoDatabase(MONGO_URI, database, **MONGO_OPTIONS)


class StorePool:
    """Connected stores lent to one request at a time: each store serves
    one caller at a time, and connect() runs once per store, at the start
    (never per request). Under gevent's monkeypatching the queue waits
    cooperatively."""

    def __init__(self, kind, database, size):
        self.stores = [make_store(kind, database) for _ in range(size)]
        self.idle = queue.Queue()
        for store in self.stores:
            store.connect()
            self.idle.put(store)

    @contextlib.contextmanager
    def store(self):
        store = self.idle.get(timeout=30)
        try:
            yield store
        finally:
            self.idle.put(store)

    def close(self):
        for store in self.stores:
            store.close()


class SharedStore:
    """One connected store for every request."""

    def __init__(self, kind, database):
        self.shared = make_store(kind, database)
        self.shared.connect()

    @contextlib.contextmanager
    def store(self):
        yield self.shared

    def close(self):
        self.shared.close()


def respond(stores, method, path, body):
    """The (HTTP status, JSON-able answer) for one request."""
    parts = [unquote(part) for part in path.strip("/").split("/")]
    try:
        data = json.loads(body or b"{}")
    except ValueError:
        return 400, {"error": "the body is not JSON"}
    if not isinstance(data, dict):
        return 400, {"error": "the body is not a JSON object"}
    with stores.store() as store:
        if method == "POST" and parts == ["licenses"]:
            if not isinstance(data.get("license_key"), str):
                return 400, {"error": "license_key must be a string"}
            if store.create_license(data):
                return 201, {"created": data["license_key"]}
            return 409, {"error": "not stored: the key exists, or a field was refused"}
        if len(parts) < 2 or parts[0] != "licenses":
            return 404, {"error": "no such resource"}
        key = parts[1]
        if method == "GET" and len(parts) == 2:
            record = store.get_license(key)
            return (200, record) if record is not None else (404, {"error": "no such license"})
        if method == "DELETE" and len(parts) == 2:
            return 200, {"deleted": store.delete_license(key)}
        if method == "POST" and parts[2:] == ["activate"]:
            return activate(store, key, data.get("hwid"))
    return 405, {"error": "method not allowed"}


def activate(store, key, hwid):
    if not isinstance(hwid, str) or not hwid:
        return 400, {"error": "hwid must be a non-empty string"}
    record = store.get_license(key)
    if record is None:
        return 404, {"error": "no such license"}
    if record.get("status", "active") != "active":
        return 403, {"error": f"license is {record['status']}"}
    used = record.get("used_hwids") or []
    if hwid not in used and len(used) >= (record.get("max_hwids") or 1):
        return 403, {"error": "every seat is taken"}
    if not store.add_hwid(key, hwid):
        return 503, {"error": "not stored: try again"}
    return 200, {"activated": hwid}


def as_json(answer):
    return json.dumps(answer, default=str).encode()


# --- the self-test -------------------------------------------------------------


def new_database_name():
    return f"ridadov_example_{secrets.token_hex(4)}"


def drop_database(kind, database):
    """Removes what the self-test made."""
    if kind == "mysql":
        connection = pymysql.connect(autocommit=True, **MYSQL)
        try:
            with connection.cursor() as cursor:
                cursor.execute(f"DROP DATABASE IF EXISTS `{database}`")
        finally:
            connection.close()
        return
    client = pymongo.MongoClient(MONGO_URI, **MONGO_OPTIONS)
    try:
        client.drop_database(database)
    except pymongo.errors.OperationFailure:  # a server without dropDatabase
        client[database]["licenses"].delete_many({})
    finally:
        client.close()


def call(base, method, path, payload=None):
    """(status, answer) of one request to the server at `base`."""
    body = None if payload is None else json.dumps(payload).encode()
    request = urllib.request.Request(base + path, data=body, method=method,
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=30) as reply:
            return reply.status, json.loads(reply.read())
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read() or b"{}")


def self_test(base, clients, rounds, start_client=None):
    """Drives the server from `clients` concurrent clients and checks every
    answer; returns (requests made, wrong answers). Each client owns a few
    licenses, reads them and registers machines on them, and also reads the
    other clients' licenses. `start_client(function)` runs a client
    (a thread by default) and returns what `.join()` waits for."""
    problems = []
    made = [0]
    lock = threading.Lock()

    def check(condition, what):
        with lock:
            made[0] += 1
            if not condition:
                problems.append(what)

    keys = [f"EX-{c:02d}-{r:02d}" for c in range(clients) for r in range(rounds)]
    for key in keys:
        status, _ = call(base, "POST", "/licenses", {"license_key": key, "client_name": key, "max_hwids": 2})
        check(status == 201, f"create {key}: {status}")
    status, _ = call(base, "POST", "/licenses", {"license_key": keys[0]})
    check(status == 409, f"create of an existing key: {status}")

    def client(number):
        own = [f"EX-{number:02d}-{r:02d}" for r in range(rounds)]
        for round_, key in enumerate(own):
            status, record = call(base, "GET", f"/licenses/{quote(key)}")
            check(status == 200 and record.get("license_key") == key, f"get {key}: {status} {record}")
            for seat in ("a", "b", "c"):
                status, answer = call(base, "POST", f"/licenses/{quote(key)}/activate", {"hwid": f"{key}-{seat}"})
                expected = 403 if seat == "c" else 200  # two seats
                check(status == expected, f"activate {key}-{seat}: {status} {answer}")
            other = keys[(number * rounds + round_ + rounds) % len(keys)]
            status, record = call(base, "GET", f"/licenses/{quote(other)}")
            check(status == 200 and record.get("license_key") == other, f"get {other}: {status} {record}")

    runners = [(start_client or start_thread)(lambda n=n: client(n)) for n in range(clients)]
    for runner in runners:
        runner.join()
    for key in keys:
        status, record = call(base, "GET", f"/licenses/{quote(key)}")
        stored = sorted(record.get("used_hwids") or []) if status == 200 else None
        check(stored == [f"{key}-a", f"{key}-b"], f"machines of {key}: {stored}")
    status, _ = call(base, "GET", "/licenses/NO-SUCH-KEY")
    check(status == 404, f"get of a missing key: {status}")
    for key in keys:
        status, answer = call(base, "DELETE", f"/licenses/{quote(key)}")
        check(status == 200 and answer == {"deleted": True}, f"delete {key}: {status} {answer}")
    for problem in problems[:10]:
        print(f"  wrong: {problem}")
    return made[0], len(problems)


def start_thread(function):
    thread = threading.Thread(target=function, daemon=True)
    thread.start()
    return thread
