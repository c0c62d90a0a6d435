"""What the example servers and apps share (threaded_server.py,
gevent_server.py, flask_app.py, fastapi_app.py): the stores, made from the
environment, the HTTP API on top of a store, and a self-test that drives a
running server from several clients and checks every answer.

The API (JSON in, JSON out):

    GET    /licenses/KEY            the record, or 404
    POST   /licenses                create the record in the body: 201, or
                                    409 when the key exists
    POST   /licenses/KEY/activate   {"hwid": "..."}: register a machine,
                                    200, 409 when every seat is taken,
                                    403 when the license is not active, or 404
    DELETE /licenses/KEY            200 (docstore: 404 when nothing was there)
    GET    /health                  200, without touching the database

Any of them answers 503 when the database did not: a store's failure value
(None, False) does not tell "no such license" from "server gone", so the
server is asked (docs/reference.md, "Not found, or server gone?") and 404 or
409 is answered only when it did answer.

The seats (`max_hwids`) are enforced by add_hwid_within_limit, which binds a
machine only while a seat is free, atomically in both stores.

The servers: MySQL from RIDADOV_MYSQL_HOST, _PORT, _USER, _PASSWORD
(127.0.0.1, 3306, root, empty), MongoDB from RIDADOV_MONGO_URI
(mongodb://127.0.0.1:27017/).
"""

import contextlib
import json
import os
import secrets
import sys
import threading
import urllib.error
import urllib.request
from urllib.parse import quote, unquote

import pymongo
import pymongo.errors
import pymysql

from ridadov.database import relstore
from ridadov.database.docstore import MongoDatabase
from ridadov.database.pool import StorePool, StorePoolError
from ridadov.database.record import Activation
from ridadov.database.relstore import MySQLDatabase

def run_main(main):
    """Runs an example's main(): a database that does not answer is one line
    on stderr that says where the servers are set, and exit status 2, not a
    client's traceback."""
    try:
        return main()
    except (pymysql.MySQLError, pymongo.errors.PyMongoError) as error:
        said = (str(error).splitlines() or [""])[0][:160]
        print(f"{os.path.basename(sys.argv[0])}: the database did not answer ({type(error).__name__}: {said});"
              " start it, or name it with RIDADOV_MYSQL_HOST/_PORT/_USER/_PASSWORD or RIDADOV_MONGO_URI",
              file=sys.stderr)
        return 2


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
POOL_WAIT = 10  # seconds a request waits for a free store before its 503


def make_store(kind, database):
    """A new store of the kind named ("mysql" or "mongodb"), not connected."""
    if kind == "mysql":
        return MySQLDatabase(database=database, **MYSQL)
    return MongoDatabase(MONGO_URI, database, **MONGO_OPTIONS)


def make_pool(kind, database, size):
    """A pool of at most `size` stores, each connected when first lent:
    made at import, it has opened nothing before a server forks."""
    return StorePool(lambda: make_store(kind, database), size, timeout=POOL_WAIT)


class SharedStore:
    """One store for every request, in every thread or greenlet; connect()
    where the deployment says (at import, or in each worker after the fork)."""

    def __init__(self, kind, database):
        self.shared = make_store(kind, database)

    def connect(self):
        self.shared.connect()

    @contextlib.contextmanager
    def store(self):
        yield self.shared

    def close(self):
        self.shared.close()


def stores_from_environment():
    """The stores of a deployed app, as RIDADOV_STORE (mysql, mongodb),
    RIDADOV_DATABASE, RIDADOV_SHARING (pool, shared), RIDADOV_POOL_SIZE and
    RIDADOV_CONNECT (for a shared store: "import" connects it now, "post_fork"
    leaves it to the server's post-fork hook) say."""
    kind = os.environ.get("RIDADOV_STORE", "mysql")
    database = os.environ.get("RIDADOV_DATABASE", "licensing")
    if os.environ.get("RIDADOV_SHARING", "pool") == "pool":
        return make_pool(kind, database, int(os.environ.get("RIDADOV_POOL_SIZE", "4")))
    shared = SharedStore(kind, database)
    if os.environ.get("RIDADOV_CONNECT", "import") == "import":
        shared.connect()
    return shared


# --- "not found" or "server gone" ------------------------------------------------

# A failure value (None, False) does not say whether the server answered.
# These answers are given only when it did; otherwise the request gets 503.
UNAVAILABLE = 503, {"error": "the license server is unavailable: try again"}


def server_answers(store, shared):
    """Whether the server behind a store answers now (the reference's
    recipe). A shared relational store's connection belongs to whichever
    caller is inside a call on it, so that store is asked through a
    connection of its own."""
    try:
        if isinstance(store, MySQLDatabase):
            if shared:
                pymysql.connect(**MYSQL).close()
                return True
            if store.connection is None:
                return False
            store.connection.ping(reconnect=False)
        else:
            if store.client is None:
                return False
            store.client.admin.command("ping")
    except (relstore.pymysql.MySQLError, pymysql.MySQLError, pymongo.errors.PyMongoError):
        return False
    return True


def respond(stores, method, path, body):
    """The (HTTP status, JSON-able answer) for one request."""
    parts = [unquote(part) for part in path.strip("/").split("/")]
    if parts == ["health"]:
        return 200, {"ok": True}
    try:
        data = json.loads(body or b"{}")
    except ValueError:
        return 400, {"error": "the body is not JSON"}
    if not isinstance(data, dict):
        return 400, {"error": "the body is not a JSON object"}
    try:
        with stores.store() as store:
            return answer(store, isinstance(stores, SharedStore), method, parts, data)
    except StorePoolError:  # every store stayed busy, or the pool is closed
        return UNAVAILABLE
    except (pymysql.MySQLError, relstore.pymysql.MySQLError, pymongo.errors.PyMongoError):
        return UNAVAILABLE  # the pool could not connect a store


def answer(store, shared, method, parts, data):
    if method == "POST" and parts == ["licenses"]:
        return create(store, shared, data)
    if len(parts) < 2 or parts[0] != "licenses":
        return 404, {"error": "no such resource"}
    key = parts[1]
    if method == "GET" and len(parts) == 2:
        record = store.get_license(key)
        if record is not None:
            return 200, record
        return (404, {"error": "no such license"}) if server_answers(store, shared) else UNAVAILABLE
    if method == "DELETE" and len(parts) == 2:
        if store.delete_license(key):
            return 200, {"deleted": True}
        # The document store says False when no record had the key; the
        # relational store only when the DELETE failed.
        if isinstance(store, MongoDatabase) and server_answers(store, shared):
            return 404, {"error": "no such license"}
        return UNAVAILABLE
    if method == "POST" and parts[2:] == ["activate"]:
        return activate(store, shared, key, data.get("hwid"))
    return 405, {"error": "method not allowed"}


def create(store, shared, data):
    key = data.get("license_key")
    if not isinstance(key, str):
        return 400, {"error": "license_key must be a string"}
    if store.create_license(data):
        return 201, {"created": key}
    # False: the key exists, a field was refused, or the server is gone.
    if store.get_license(key) is not None:
        return 409, {"error": "the key exists"}
    # Absent while the server answers: a field was refused, or the write was
    # lost with its session; which one, the failure value does not say.
    return 503, {"error": "not stored: try again (or a field was refused: see the server's log)"}


# What add_hwid_within_limit did, as HTTP: NOT_FOUND and LIMIT_REACHED are
# the server's word; FAILED says nothing of the license.
ACTIVATION_ANSWERS = {
    Activation.ADDED: 200,
    Activation.PRESENT: 200,
    Activation.LIMIT_REACHED: 409,
    Activation.NOT_FOUND: 404,
    Activation.FAILED: 503,
}


def activate(store, shared, key, hwid):
    if not isinstance(hwid, str) or not hwid:
        return 400, {"error": "hwid must be a non-empty string"}
    record = store.get_license(key)
    if record is None:
        return (404, {"error": "no such license"}) if server_answers(store, shared) else UNAVAILABLE
    if record.get("status", "active") != "active":
        return 403, {"error": f"license is {record['status']}"}
    outcome = store.add_hwid_within_limit(key, hwid)
    status = ACTIVATION_ANSWERS[outcome]
    if status == 200:
        return 200, {"activated": hwid}
    if status == 409:
        return 409, {"error": "every seat is taken"}
    if status == 404:
        return 404, {"error": "no such license"}
    return UNAVAILABLE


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
                expected = 409 if seat == "c" else 200  # two seats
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
