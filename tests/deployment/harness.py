"""Real servers running the examples' apps (examples/flask_app.py,
examples/fastapi_app.py), driven by concurrent HTTP clients on loopback, and
the invariants that the database must hold afterwards.

Each server runs in a process group of its own; the group is killed when
the test ends, whatever happened. The command lines are those of
docs/deployment.md."""

import contextlib
import http.client
import itertools
import json
import os
import random
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

import pymongo
import pymysql

from benchmarks import servers
from faults.servers import die_with_parent, free_port

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
BIN = Path(sys.executable).parent
START_LIMIT = 20.0  # seconds for a server to answer /health
STOP_LIMIT = 5.0  # seconds for a graceful stop before SIGKILL
REQUEST_LIMIT = 15.0  # seconds for one request
LOAD_LIMIT = 30.0  # seconds for all the requests of a test (a few take 3)
CLIENTS = 16
REQUESTS_EACH = 16


# The command lines of docs/deployment.md, run in examples/, as they stand
# there (tests/deployment checks that they do); 8080 is replaced by a free port.
GUNICORN = "gunicorn -c gunicorn_conf.py -b 127.0.0.1:8080 -w 2 --graceful-timeout 2"
COMMANDS = {
    "gunicorn-sync": f"{GUNICORN} flask_app:app",
    "gunicorn-sync-preload": f"{GUNICORN} --preload flask_app:app",
    "gunicorn-gthread": f"{GUNICORN} -k gthread --threads 4 flask_app:app",
    "gunicorn-gevent": f"{GUNICORN} -k gevent --worker-connections 100 flask_app:app",
    "gunicorn-gevent-preload": f"{GUNICORN} -k gevent --preload flask_app:app",
    "uvicorn": "uvicorn --host 127.0.0.1 --port 8080 --no-access-log fastapi_app:app",
    "waitress": "waitress-serve --listen 127.0.0.1:8080 --threads 8 flask_app:app",
}


def app_environment(kind, database, sharing, connect, mysql_params, mongo_uri, pool_size=4):
    """This process's environment and the variables of the examples' apps
    (docs/deployment.md): the store, its database, how it is shared, where
    a shared store connects, the pool's size and the servers."""
    return {
        **os.environ,
        "RIDADOV_STORE": kind,
        "RIDADOV_DATABASE": database,
        "RIDADOV_SHARING": sharing,
        "RIDADOV_CONNECT": connect or "",
        "RIDADOV_POOL_SIZE": str(pool_size),
        **servers.mysql_environment(mysql_params, "RIDADOV_MYSQL"),
        "RIDADOV_MONGO_URI": mongo_uri,
    }


def command(server, port):
    """The command line of a server recipe, listening on 127.0.0.1:port, with
    the servers of this Python's environment."""
    program, *args = COMMANDS[server].replace("8080", str(port)).split()
    return [str(BIN / program), *args]


class Server:
    """A running server recipe: `base` is its URL; stop() kills its group."""

    def __init__(self, server, env):
        self.output = None
        for _ in range(3):  # a port taken between free_port() and the bind: another
            port = free_port()
            self.base = ("127.0.0.1", port)
            self.process = subprocess.Popen(
                command(server, port), cwd=EXAMPLES, env=env, stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True,
                preexec_fn=die_with_parent,
            )
            self.log = []
            self.reader = threading.Thread(target=self._read_output, daemon=True)
            self.reader.start()
            if self._wait_until_it_answers():
                return
            self.stop()
            if "in use" not in self.text():
                break
        raise AssertionError(f"{server} did not start:\n{self.text()}")

    def _read_output(self):
        for line in self.process.stdout:
            self.log.append(line.decode(errors="replace"))

    def text(self):
        return "".join(self.log[-200:])

    def _wait_until_it_answers(self):
        deadline = time.monotonic() + START_LIMIT
        while time.monotonic() < deadline and self.process.poll() is None:
            with contextlib.suppress(OSError, http.client.HTTPException):
                if request(self.base, "GET", "/health", timeout=2)[0] == 200:
                    return True
            time.sleep(0.1)
        return False

    def stop(self):
        """SIGTERM to the group, SIGKILL to what is left after STOP_LIMIT."""
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.process.pid, signal.SIGTERM)
        try:
            self.process.wait(STOP_LIMIT)
        except subprocess.TimeoutExpired:
            pass
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait(STOP_LIMIT)
        self.reader.join(STOP_LIMIT)  # the output ends with the last process of the group
        self.process.stdout.close()


def request(base, method, path, payload=None, timeout=REQUEST_LIMIT):
    """(status, answer) of one request on a connection of its own."""
    connection = http.client.HTTPConnection(*base, timeout=timeout)
    try:
        body = None if payload is None else json.dumps(payload).encode()
        connection.request(method, path, body=body, headers={"Content-Type": "application/json"})
        reply = connection.getresponse()
        return reply.status, json.loads(reply.read() or b"null")
    finally:
        connection.close()


# --- the load ----------------------------------------------------------------------


@dataclass
class Answer:
    what: str  # create, get, activate
    key: str
    hwid: str | None
    status: int | None  # None: no HTTP answer (the error is in `answer`)
    answer: object
    sent: float
    answered: float


def key_of(client, n):
    return f"D-{client:02d}-{n}"


SHARED_KEYS = [f"D-S-{n}" for n in range(4)]  # every client tries to create them
MISSING_KEYS = [f"D-X-{n}" for n in range(4)]  # never created
MAX_HWIDS = 3


def client_requests(client, count, rng):
    """The requests of one client: creates of its own keys and of the shared
    ones, reads and activations of any key, reads of missing keys."""
    own = [key_of(client, n) for n in range(4)]
    every = own + SHARED_KEYS + [key_of((client + 1) % CLIENTS, n) for n in range(4)]
    plan = [("create", key, None) for key in own] + [("create", rng.choice(SHARED_KEYS), None)]
    hwids = itertools.count()
    while len(plan) < count:
        roll = rng.random()
        key = rng.choice(every)
        if roll < 0.4:
            plan.append(("get", key, None))
        elif roll < 0.9:
            plan.append(("activate", key, f"{key}/{client}-{next(hwids)}"))
        else:
            plan.append(("get", rng.choice(MISSING_KEYS), None))
    return plan


def one(base, prefix, what, key, hwid):
    if what == "create":
        return request(base, "POST", f"{prefix}/licenses",
                       {"license_key": key, "client_name": f"client of {key}", "max_hwids": MAX_HWIDS})
    if what == "get":
        return request(base, "GET", f"{prefix}/licenses/{key}")
    return request(base, "POST", f"{prefix}/licenses/{key}/activate", {"hwid": hwid})


def drive(base, prefix="", clients=CLIENTS, each=REQUESTS_EACH, during=None, seed=None):
    """Runs `clients` threads of `each` requests; `during(progress)` runs in
    a thread of its own while they do (progress() is the share answered).
    Returns every Answer."""
    rng = random.Random(seed)
    plans = [client_requests(c, each, random.Random(rng.random())) for c in range(clients)]
    answers = []
    lock = threading.Lock()
    total = clients * each

    def client(plan):
        for what, key, hwid in plan:
            sent = time.monotonic()
            try:
                status, answer = one(base, prefix, what, key, hwid)
            except (OSError, http.client.HTTPException) as error:
                status, answer = None, repr(error)
            with lock:
                answers.append(Answer(what, key, hwid, status, answer, sent, time.monotonic()))

    threads = [threading.Thread(target=client, args=(plan,), daemon=True) for plan in plans]
    helper = None
    if during is not None:
        helper = threading.Thread(target=during, args=(lambda: len(answers) / total,), daemon=True)
        helper.start()
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + LOAD_LIMIT
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    assert not any(thread.is_alive() for thread in threads), \
        f"clients still waiting after {LOAD_LIMIT} s: {len(answers)} answers"
    if helper is not None:
        helper.join(10)
    return answers


# --- what the database holds afterwards --------------------------------------------


def stored_mysql(params, database):
    """{key: record} of the licenses table."""
    connection = pymysql.connect(database=database, cursorclass=pymysql.cursors.DictCursor, **params)
    try:
        with connection.cursor() as cursor:
            cursor.execute("SELECT license_key, client_name, used_hwids FROM licenses")
            rows = cursor.fetchall()
    finally:
        connection.close()
    return {row["license_key"]: {**row, "used_hwids": json.loads(row["used_hwids"] or "[]")} for row in rows}


def stored_mongo(uri, options, database):
    client = pymongo.MongoClient(uri, **options)
    try:
        return {doc["license_key"]: doc for doc in client[database]["licenses"].find({}, {"_id": 0})}
    finally:
        client.close()


@dataclass
class Verdict:
    violations: list = field(default_factory=list)
    unavailable: int = 0  # 503s
    unanswered: int = 0  # no HTTP answer
    errors: list = field(default_factory=list)  # why, for the first few
    statuses: dict = field(default_factory=dict)

    def __str__(self):
        shown = "\n  ".join(self.violations[:15])
        return (f"{len(self.violations)} violations, {self.unavailable} answers 503, {self.unanswered} unanswered, "
                f"statuses {self.statuses}\n  {shown}\n  unanswered: {self.errors[:5]}")


def check(answers, stored):
    """The invariants of the answers against the stored records."""
    verdict = Verdict()
    wrong = verdict.violations.append
    created_at = {}
    for a in answers:
        if a.what == "create" and a.status == 201:
            if a.key in created_at:
                wrong(f"create {a.key}: a second 201")
            created_at[a.key] = a.answered
    for a in answers:
        verdict.statuses[a.status] = verdict.statuses.get(a.status, 0) + 1
        if a.status is None:
            verdict.unanswered += 1
            verdict.errors.append(f"{a.what} {a.key} {a.hwid or ''} after {a.answered - a.sent:.1f} s: {a.answer}")
            continue
        if a.status == 503:
            verdict.unavailable += 1
            continue
        record = stored.get(a.key)
        if a.what == "create":
            if a.status == 201 and (record is None or a.answer != {"created": a.key}):
                wrong(f"create {a.key}: 201 {a.answer}, stored {record}")
            elif a.status == 409 and record is None:
                wrong(f"create {a.key}: 409 for a key that is not stored")
            elif a.status not in (201, 409):
                wrong(f"create {a.key}: {a.status} {a.answer}")
        elif a.what == "get":
            if a.status == 200:
                if (a.answer or {}).get("license_key") != a.key or a.answer.get("client_name") != f"client of {a.key}":
                    wrong(f"get {a.key}: another record {a.answer}")
            elif a.status == 404:
                if a.key in created_at and created_at[a.key] < a.sent:
                    wrong(f"get {a.key}: 404 after its 201")
            else:
                wrong(f"get {a.key}: {a.status} {a.answer}")
        else:
            if a.status == 200:
                if a.answer != {"activated": a.hwid}:
                    wrong(f"activate {a.hwid}: another answer {a.answer}")
                elif record is None or a.hwid not in record["used_hwids"]:
                    wrong(f"activate {a.hwid}: 200, not stored ({record and record['used_hwids']})")
            elif a.status == 404:
                if a.key in created_at and created_at[a.key] < a.sent:
                    wrong(f"activate {a.hwid}: 404 after the key's 201")
            elif a.status == 409:
                if record is None or len(record["used_hwids"]) < MAX_HWIDS:
                    wrong(f"activate {a.hwid}: 409 while a seat is free ({record and record['used_hwids']})")
            else:
                wrong(f"activate {a.hwid}: {a.status} {a.answer}")
    for key, record in stored.items():
        strangers = [h for h in record["used_hwids"] if not h.startswith(key + "/")]
        if strangers:
            wrong(f"{key} holds another license's machines: {strangers}")
        if len(record["used_hwids"]) > MAX_HWIDS:
            wrong(f"{key} holds more machines than its seats: {record['used_hwids']}")
        if record.get("client_name") != f"client of {key}":
            wrong(f"{key} holds another record's client_name {record.get('client_name')!r}")
    return verdict
