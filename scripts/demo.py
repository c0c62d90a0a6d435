"""Both ridadov license stores, side by side, on the same records.

Runs every step against MySQL/MariaDB (MySQLDatabase) and MongoDB
(MongoDatabase), prints the two results next to each other in 80 columns
and says whether they are the same (whole values compared: every field of
every record). Started by scripts/demo.sh, which sets up the venv and the
servers; it can also be run on its own:

  MySQL:   RIDADOV_MYSQL_HOST (127.0.0.1), RIDADOV_MYSQL_PORT (3306),
           RIDADOV_MYSQL_USER (root), RIDADOV_MYSQL_PASSWORD (empty)
  MongoDB: RIDADOV_MONGO_URI; else, when RIDADOV_DEMO_JONGODB names the
           in-memory test server's program (demo.sh does), a server of the
           demo's own, which it restarts to show a failure and stops at the
           end; else RIDADOV_TEST_MONGO_URI, else mongodb://localhost:27017/

Both stores work in a database made for this run (ridadov_demo_ and eight
random hex digits), which is dropped at the end.
"""

import ctypes
import datetime
import os
import re
import secrets
import signal
import socket
import subprocess
import sys
import textwrap
import time

import pymongo
import pymysql

from ridadov.database.docstore import MongoDatabase
from ridadov.database.relstore import MySQLDatabase

DATABASE = f"ridadov_demo_{secrets.token_hex(4)}"
# Bounded waits: a server that stops answering makes an operation return
# its failure value within seconds instead of hanging.
MYSQL = {
    "host": os.environ.get("RIDADOV_MYSQL_HOST", "127.0.0.1"),
    "port": int(os.environ.get("RIDADOV_MYSQL_PORT", "3306")),
    "user": os.environ.get("RIDADOV_MYSQL_USER", "root"),
    "password": os.environ.get("RIDADOV_MYSQL_PASSWORD", ""),
    "connect_timeout": 5,
    "read_timeout": 10,
    "write_timeout": 10,
}
MONGO_OPTIONS = {"serverSelectionTimeoutMS": 5000, "connectTimeoutMS": 5000, "socketTimeoutMS": 10000}


def when(day, hour=0):
    return datetime.datetime(2026, 1, day, hour, 0)


# The same three records go into both stores, each with all nine fields,
# so that whole records can be compared.
LICENSES = [
    {
        "license_key": "DEMO-0001-ALPHA",
        "client_name": "Alice Martin",
        "client_email": "alice@example.com",
        "status": "active",
        "max_hwids": 2,
        "used_hwids": [],
        "created_at": when(5, 9),
        "expires_at": when(5, 9).replace(year=2027),
        "notes": "Workstation license",
    },
    {
        "license_key": "DEMO-0002-BRAVO",
        "client_name": "Bruno Costa",
        "client_email": "bruno@example.com",
        "status": "active",
        "max_hwids": 3,
        "used_hwids": ["HWID-BRAVO-LAPTOP"],
        "created_at": when(12, 14),
        "expires_at": None,
        "notes": "Laptop already registered",
    },
    {
        "license_key": "DEMO-0003-CHARLIE",
        "client_name": "Chloé Dubois",
        "client_email": "chloe@example.com",
        "status": "suspended",
        "max_hwids": 1,
        "used_hwids": [],
        "created_at": when(20, 11),
        "expires_at": when(20, 11).replace(month=6),
        "notes": "Waiting for payment",
    },
]
KEYS = [lic["license_key"] for lic in LICENSES]
FIELDS = list(LICENSES[0])  # the order in which fields are printed

COL = 36  # width of one store's column: 2 + 36 + 3 + 36 = 77 columns
NAMES = ["MySQLDatabase", "MongoDatabase"]
errors = 0
elapsed = [0.0, 0.0]  # seconds spent in each store's operations


# --- printing ------------------------------------------------------------------


def show(value):
    """A result as lines of text: a dict one field a line."""
    if isinstance(value, Exception):
        return [f"ERROR {type(value).__name__}: {value}"]
    if isinstance(value, dict):
        keys = [k for k in FIELDS if k in value] + [k for k in value if k not in FIELDS]
        return [f"{k}: {short(value[k])}" for k in keys] or ["{}"]
    return [short(value)]


def short(value):
    if isinstance(value, datetime.datetime):
        return value.strftime("%Y-%m-%d %H:%M")
    return repr(value)


# What a printed value line is broken between: a quoted value, as repr()
# writes it, stays whole (its spaces and hyphens included), and so does a
# run of other characters up to a blank.
PIECE = re.compile(r"""(?:'(?:[^'\\]|\\.)*'|"(?:[^"\\]|\\.)*"|[^\s'"]|['"])+""")


def wrap(lines, width=COL, indent="    "):
    """Lines of at most `width` columns, broken only between pieces; a
    single piece wider than that keeps its own line."""
    out = []
    for line in lines:
        current, end = "", 0
        for match in PIECE.finditer(line):
            gap, piece = line[end : match.start()], match.group()
            end = match.end()
            if not current.strip() or len(current) + len(gap) + len(piece) <= width:
                current += gap + piece  # the line's own spacing is kept
            else:
                out.append(current)
                current = indent + piece
        out.append(current)
    return out


def title(text):
    print()
    for line in wrap([text], 78):
        print(line)


def note(text):
    """Prose: broken at blanks only, never inside a word or a name."""
    lines = textwrap.wrap(text, 75, break_on_hyphens=False, break_long_words=False)
    for line in lines:
        print(f"   {line}")


def print_pair(left_lines, right_lines):
    a, b = wrap(left_lines), wrap(right_lines)
    for i in range(max(len(a), len(b))):
        la = a[i] if i < len(a) else ""
        lb = b[i] if i < len(b) else ""
        print(f"  {la:<{COL}} | {lb}".rstrip())


def side_by_side(left, right):
    if isinstance(left, list) and isinstance(right, list) and any(isinstance(v, dict) for v in left + right):
        # Lists of records: printed pairwise so that each record lines up.
        for i in range(max(len(left), len(right))):
            if i:
                print_pair([""], [""])
            print_pair(show(left[i]) if i < len(left) else [], show(right[i]) if i < len(right) else [])
    else:
        print_pair(show(left), show(right))


def verdict(results, times, compare):
    global errors
    took = f"(relstore {times[0] * 1000:.1f} ms, docstore {times[1] * 1000:.1f} ms)"
    raised = any(isinstance(r, Exception) for r in results)  # counted already
    if not compare:
        print(f"  -> not compared {took}")
    elif raised or results[0] != results[1]:
        errors += 0 if raised else 1
        print(f"  -> the stores DIFFER here {took}")
    else:
        print(f"  -> same result in both stores {took}")


def step(heading, action, explanation=None, compare=True):
    """Runs action(store) on both stores, prints both results and whether
    they are equal as whole values."""
    global errors
    title(f"== {heading}")
    if explanation:
        note(explanation)
    results, times = [], []
    for i, store in enumerate(stores):
        started = time.perf_counter()
        try:
            results.append(action(store))
        except Exception as exc:  # shown to the reader, and counted
            errors += 1
            results.append(exc)
        times.append(time.perf_counter() - started)
        elapsed[i] += times[-1]
    side_by_side(*results)
    verdict(results, times, compare)
    return results


# --- the demo's own MongoDB ------------------------------------------------------


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def die_with_parent():
    # Runs in the child before exec: the kernel ends the server when the
    # demo ends, however it ends.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class OwnMongo:
    """The in-memory test MongoDB that the demo starts, restarts in its
    failure scene, and stops; addressed only by its own process."""

    START_LIMIT = 60  # seconds for the server to answer

    def __init__(self, program):
        self.program = program
        self.port = free_port()
        self.uri = f"mongodb://127.0.0.1:{self.port}/"
        self.process = None

    def start(self):
        command = [self.program, "--host=127.0.0.1", f"--port={self.port}"]
        self.process = subprocess.Popen(
            command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, preexec_fn=die_with_parent,
        )
        deadline = time.monotonic() + self.START_LIMIT
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.1)
        self.stop()
        sys.exit(f"demo: the test MongoDB did not answer on port {self.port}")

    def stop(self):
        if self.process is None:
            return
        self.process.kill()  # in memory: nothing to lose by not asking
        self.process.wait(10)
        self.process = None


def mongo_server():
    """The MongoDB URI, and the demo's own server when there is one."""
    uri = os.environ.get("RIDADOV_MONGO_URI")
    program = os.environ.get("RIDADOV_DEMO_JONGODB")
    if uri or not program:
        uri = uri or os.environ.get("RIDADOV_TEST_MONGO_URI") or "mongodb://localhost:27017/"
        return uri, None
    server = OwnMongo(program)
    server.start()
    return server.uri, server


def mongo_hosts(uri):
    """host:port of each server the URI names (never its password)."""
    try:
        nodes = pymongo.uri_parser.parse_uri(uri)["nodelist"]
    except Exception:  # pymongo will say what is wrong with it
        return "the server of RIDADOV_MONGO_URI"
    return ", ".join(f"{host}:{port}" for host, port in nodes)


def check_mongo(uri):
    """Ends the demo with one line when no MongoDB answers at the URI."""
    client = pymongo.MongoClient(uri, **MONGO_OPTIONS)
    try:
        client.admin.command("ping")
    except pymongo.errors.PyMongoError:
        sys.exit(
            f"demo: no MongoDB answers at {mongo_hosts(uri)}: start it, or "
            "unset RIDADOV_MONGO_URI and run scripts/demo.sh"
        )
    finally:
        client.close()


# --- a failure and how each store heals ------------------------------------------

SKIPPED = "skipped: not the demo's server"


def cut_off(store):
    """Cuts the store off its server without the store's close(): the
    relational store's session is killed on the server, as a server restart
    or a network failure would; the document store's server is stopped."""
    if isinstance(store, MySQLDatabase):
        with admin.cursor() as cur:
            cur.execute(f"KILL {int(store.connection.thread_id())}")
        return "session killed"
    if own_mongo is None:
        return SKIPPED
    own_mongo.stop()
    return "server stopped"


def start_again(store):
    if isinstance(store, MySQLDatabase):
        return "no restart: only a session died"
    if own_mongo is None:
        return SKIPPED
    own_mongo.start()
    return "restarted, holding no data"


def heal(store):
    """The next operations on the same store, without connect(): a new
    record is written and read back."""
    global errors
    record = dict(LICENSES[2])  # deleted in step 8: its key is free
    if store.create_license(record) and store.get_license(KEYS[2]) == record:
        return "by itself: written and read"
    errors += 1
    return "NOT healed"


def failure_scene():
    """Step 10: each store loses its server, fails, and heals by itself."""
    shown = own_mongo is not None  # another MongoDB is not the demo's to stop
    step(
        "10. a failure: each store is cut off from its server",
        cut_off,
        "KILL of the relational store's session on the server; "
        + ("the document store's server, the demo's own test MongoDB, is stopped"
           if shown else "the document store's server is left alone"),
        compare=False,
    )
    step(
        f"    update_license({KEYS[0]!r}, {{'notes': 'lost'}})",
        lambda s: s.update_license(KEYS[0], {"notes": "lost"}),
        ("False, the failure value of a write, from both: the session is gone, "
         "and nothing listens for the document store's client. "
         if shown else "False from the relational store, whose session is gone. ")
        + "A write is never repeated, since whether the server applied it "
        "cannot be known",
        compare=shown,
    )
    step(
        "    the servers come back",
        start_again,
        "MariaDB never stopped: only the relational store's session was killed. "
        + ("The document store's in-memory test server starts again, empty"
           if shown else "The document store's server was left alone"),
        compare=False,
    )
    step(
        "    the store heals: the next operations, no connect()",
        heal,
        "a new record is written and read back on the same store objects",
        compare=shown,
    )
    step(
        f"    get_license({KEYS[0]!r})['notes']",
        lambda s: (s.get_license(KEYS[0]) or {}).get("notes"),
        "the relational store's write above was lost. "
        + ("The in-memory test server came back empty, without the records "
           "and without the unique index that connect() made (a MongoDB that "
           "keeps its data keeps both)" if shown else ""),
        compare=False,
    )


# --- clean-up ----------------------------------------------------------------------


def report(text):
    """A line of the clean-up, within 80 columns."""
    for line in wrap([text], 76, indent=" " * len("MongoDB: ")):
        print(f"  {line}")


def drop_databases():
    """Drops this run's databases; says what it could not drop, and why."""
    try:
        with admin.cursor() as cur:
            cur.execute(f"DROP DATABASE IF EXISTS `{DATABASE}`")
        report(f"MySQL:   database {DATABASE} dropped")
    except pymysql.MySQLError as exc:
        report(f"MySQL:   database {DATABASE} NOT dropped: {exc}")
    if own_mongo is not None:
        own_mongo.stop()
        report(f"MongoDB: the demo's in-memory test server stopped, and with it database {DATABASE} is gone")
        return
    client = pymongo.MongoClient(MONGO_URI, **MONGO_OPTIONS)
    try:
        client.drop_database(DATABASE)
        report(f"MongoDB: database {DATABASE} dropped")
    except pymongo.errors.PyMongoError as exc:
        empty_collection(client, exc)
    finally:
        client.close()


def empty_collection(client, drop_error):
    """For a server that refuses dropDatabase, as the in-memory test
    server does: the records go, the empty database stays."""
    reason = (getattr(drop_error, "details", None) or {}).get("errmsg", drop_error)
    try:
        client[DATABASE]["licenses"].delete_many({})
    except pymongo.errors.PyMongoError as exc:
        report(f"MongoDB: database {DATABASE} NOT dropped: {reason}; NOT emptied: {exc}")
        return
    report(f"MongoDB: database {DATABASE} emptied, not dropped: the server says {reason!r}")


# --- the demonstration -------------------------------------------------------------

MONGO_URI, own_mongo = mongo_server()
check_mongo(MONGO_URI)

print("ridadov: the same license operations on two interchangeable stores")
print(f"  MySQL:   {MYSQL['user']}@{MYSQL['host']}:{MYSQL['port']}")
print(f"  MongoDB: {mongo_hosts(MONGO_URI)}" + (" (the demo's own test server)" if own_mongo else ""))
print(f"  database {DATABASE} in both, made for this run, dropped at the end")
print()
print(f"  {'MySQLDatabase (relstore)':<{COL}} | MongoDatabase (docstore)")
print(f"  {'-' * COL}-+-{'-' * COL}")

# A plain client connection of its own: it shows how the relational store
# laid out its table and drops the database at the end.
try:
    admin = pymysql.connect(autocommit=True, **MYSQL)
except pymysql.MySQLError as exc:
    sys.exit(f"demo: no login to MySQL at {MYSQL['host']}:{MYSQL['port']} as {MYSQL['user']!r}: {exc}")
stores = [MySQLDatabase(database=DATABASE, **MYSQL), MongoDatabase(MONGO_URI, DATABASE, **MONGO_OPTIONS)]

try:
    step("1. connect()", lambda s: s.connect(), "creates the database and the table / the unique index")
    step("2. create_license(record) for the three records", lambda s: [s.create_license(dict(lic)) for lic in LICENSES])

    title("== 3. how MySQLDatabase laid out its table: SHOW CREATE TABLE licenses")
    try:
        with admin.cursor() as cur:
            cur.execute(f"SHOW CREATE TABLE `{DATABASE}`.`licenses`")
            print(textwrap.indent(cur.fetchone()[1], "  "))
    except pymysql.MySQLError as exc:
        errors += 1
        print(f"  ERROR {exc}")
    note("MongoDatabase keeps each license as one document of the collection 'licenses'")

    step(f"4. get_license({KEYS[0]!r})", lambda s: s.get_license(KEYS[0]))
    step("   get_license('NO-SUCH-KEY')", lambda s: s.get_license("NO-SUCH-KEY"), "an unknown key gives None")

    step(f"5. add_hwid({KEYS[1]!r}, 'HWID-BRAVO-DESKTOP')", lambda s: s.add_hwid(KEYS[1], "HWID-BRAVO-DESKTOP"))
    step(
        f"   add_hwid({KEYS[1]!r}, 'HWID-BRAVO-LAPTOP')",
        lambda s: s.add_hwid(KEYS[1], "HWID-BRAVO-LAPTOP"),
        "this identifier is already registered: True, nothing written",
    )
    step(f"   used_hwids of {KEYS[1]!r} now", lambda s: (s.get_license(KEYS[1]) or {}).get("used_hwids"))

    step(
        f"6. update_license({KEYS[0]!r}, {{'status': 'revoked'}})",
        lambda s: s.update_license(KEYS[0], {"status": "revoked"}),
    )
    step(f"   the whole record of {KEYS[0]!r} now", lambda s: s.get_license(KEYS[0]))

    step(
        "7. list_licenses(), sorted by key",
        lambda s: sorted(s.list_licenses(), key=lambda lic: lic["license_key"]),
        "no order is promised, so the demo sorts",
    )

    step(f"8. delete_license({KEYS[2]!r})", lambda s: s.delete_license(KEYS[2]))
    step(
        f"   delete_license({KEYS[2]!r}) again",
        lambda s: s.delete_license(KEYS[2]),
        "nothing left to delete, and the stores answer differently by design: "
        "the relational store says its DELETE was committed (True), the "
        "document store whether a document was deleted (False)",
        compare=False,
    )
    step(f"   get_license({KEYS[2]!r})", lambda s: s.get_license(KEYS[2]))

    step(
        f"9. create_license with the existing key {KEYS[1]!r}",
        lambda s: s.create_license(dict(LICENSES[1], client_name="Someone Else", used_hwids=[])),
        "a duplicate key is refused with False",
    )
    step(f"   client_name of {KEYS[1]!r} is unchanged", lambda s: (s.get_license(KEYS[1]) or {}).get("client_name"))

    failure_scene()

    step("11. close()", lambda s: s.close())
finally:
    title("== clean-up")
    drop_databases()
    admin.close()

print()
print(f"Time in the store operations: {NAMES[0]} {elapsed[0] * 1000:.0f} ms, {NAMES[1]} {elapsed[1] * 1000:.0f} ms")
if errors:
    print(f"Done, with {errors} error(s): see the ERROR lines above.")
    sys.exit(1)
print("Done: both stores answered the same calls.")
