"""What the stores' own code costs, in one run:

1. Over client stand-ins whose methods are C functions (c_fakes.py), so
   that nearly all the time is the store's own: each operation of both
   stores, on its happy and its failure path, against the same class in
   plain Python (plain_stores.py).
2. Over the real servers (MariaDB, and MongoDB when RIDADOV_MONGO_URI or
   RIDADOV_TEST_MONGO_URI names one): each operation against the raw client
   issuing the same requests. In MariaDB, the store over pymysql and over
   mysqlclient (ridadov.database.mysqlclient, when mysqlclient is
   installed) against raw pymysql and raw mysqlclient, with the round trips
   of each operation: the statements the server counted for the session
   (its Questions status), with autocommit off and on.
3. list_licenses of 1k, 10k and 100k rows in MariaDB against a raw
   DictCursor fetch plus JSON decoding: time and peak memory (tracemalloc).

Every figure is the median of interleaved rounds (A, B, then B, A, ...);
a ratio below 1 means the extension is faster.

    bash scripts/services.sh run .venv/bin/python benchmarks/bench_stores.py
    options: --rounds N, --scaling 1000,10000,100000, --skip-servers
"""

import argparse
import contextlib
import gc
import itertools
import json
import os
import statistics
import sys
import timeit
import tracemalloc
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import c_fakes  # noqa: E402
import plain_stores  # noqa: E402
import pymongo  # noqa: E402
import pymysql  # noqa: E402
from ridadov.database import docstore, relstore  # noqa: E402

KEY = "K-1"


# --- timing ------------------------------------------------------------------


def calibrated(timer, budget):
    """A loop count for which one timing takes about `budget` seconds."""
    number = 1
    while True:
        elapsed = timer.timeit(number)
        if elapsed >= budget / 10 or number >= 1 << 22:
            return max(1, int(number * budget / max(elapsed, 1e-9)))
        number *= 4


def compare(ours, theirs, namespace, rounds, budget=0.01, before=None):
    """Median ns per call of two statements and the median of the per-round
    ratios, timed in interleaved rounds. `before` runs before each timing
    (untimed), e.g. to refill a table."""
    timers = [timeit.Timer(ours, globals=namespace),
              timeit.Timer(theirs, globals=namespace)]
    if before:
        before()
    number = calibrated(timers[0], budget)
    samples = ([], [])
    for r in range(rounds):
        order = (0, 1) if r % 2 == 0 else (1, 0)
        for i in order:
            if before:
                before()
            samples[i].append(timers[i].timeit(number) / number * 1e9)
    ratios = [a / b for a, b in zip(*samples)]
    return (statistics.median(samples[0]), statistics.median(samples[1]),
            statistics.median(ratios))


def print_table(title, other, rows):
    print(f"\n{title}\n")
    print(f"| operation | ours ns | {other} ns | ours/{other} |")
    print("|---|---:|---:|---:|")
    for label, (ours, theirs, ratio) in rows:
        print(f"| {label} | {ours:,.0f} | {theirs:,.0f} | {ratio:.2f} |")
    sys.stdout.flush()


def run_cases(cases, namespace, rounds, budget=0.01):
    rows = []
    for label, ours, theirs, *before in cases:
        rows.append((label, compare(ours, theirs, namespace, rounds, budget,
                                    before[0] if before else None)))
    return rows


def expect_error(statement, error="Exception"):
    return f"try:\n    {statement}\nexcept {error}:\n    pass"


# --- 1. over C-level stand-ins -------------------------------------------------


def pair(label, statement, setup=""):
    """A case whose statement is the same for ours (`s`) and plain (`p`)."""
    ours = setup.replace("{s}", "s") + statement.replace("{s}", "s")
    plain = setup.replace("{s}", "p") + statement.replace("{s}", "p")
    return (label, ours, plain)


def docstore_fake_cases():
    good = c_fakes.mongo_collection()
    bad = c_fakes.mongo_collection(failing=True)
    roomy = c_fakes.mongo_collection((c_fakes.ROOMY_DOCUMENT,))
    client_class = c_fakes.mongo_client_class(good)
    failing_client = int  # MongoClient(uri) raises
    namespace = {
        "Ours": docstore.MongoDatabase, "Plain": plain_stores.PlainMongoDatabase,
        "good": good, "bad": bad, "roomy": roomy, "client": c_fakes.Client(),
        "badclient": type("C", (c_fakes.Client,), {"close": next})(),
        "K": KEY, "D": {"status": "x"}, "E": {}, "REC": dict(c_fakes.ROW, used_hwids=["hw-1", "hw-2"]),
        "store": None,
    }
    s = docstore.MongoDatabase("mongodb://bench/", "bench")
    p = plain_stores.PlainMongoDatabase("mongodb://bench/", "bench")
    namespace.update(s=s, p=p)

    def clients(cls):
        def before():
            docstore.MongoClient = cls
            plain_stores.MongoClient = cls
        return before

    ok = "{s}.collection = good; "
    fail = "{s}.collection = bad; "
    cases = [
        ("binding only, `update_license(k, {})`",
         "s.update_license(K, E)", "p.update_license(K, E)"),
        ("binding error, `get_license(1)`",
         expect_error("s.get_license(1)", "TypeError"),
         expect_error("p.get_license(1)", "TypeError")),
        ("constructor", "Ours('mongodb://h/', 'd')", "Plain('mongodb://h/', 'd')"),
        ("constructor, uri None",
         expect_error("Ours(None)", "TypeError"),
         expect_error("Plain(None)", "TypeError")),
        (*pair("connect", "{s}.connect()"), clients(client_class)),
        (*pair("connect, client raises",
               expect_error("{s}.connect()")), clients(failing_client)),
        pair("close", "{s}.client = client; {s}.close()"),
        pair("close, not connected", "{s}.close()"),
        (*pair("connect + close", "{s}.connect(); {s}.close()"),
         clients(client_class)),
        pair("close, client's close raises",
             expect_error("{s}.close()"), "{s}.client = badclient\n"),
        pair("create_license", "{s}.create_license(REC)", ok),
        pair("create_license, insert raises", "{s}.create_license(REC)", fail),
        pair("get_license, hit", "{s}.get_license(K)", ok),
        pair("get_license, find raises", "{s}.get_license(K)", fail),
        pair("update_license", "{s}.update_license(K, D)", ok),
        pair("update_license, update raises", "{s}.update_license(K, D)", fail),
        pair("delete_license", "{s}.delete_license(K)", ok),
        pair("delete_license, delete raises", "{s}.delete_license(K)", fail),
        pair("add_hwid", "{s}.add_hwid(K, 'hw-9')", ok),
        pair("add_hwid, update raises", "{s}.add_hwid(K, 'hw-9')", fail),
        pair("add_hwid_within_limit, new identifier",
             "{s}.add_hwid_within_limit(K, 'hw-9')", "{s}.collection = roomy; "),
        pair("add_hwid_within_limit, limit reached",
             "{s}.add_hwid_within_limit(K, 'hw-9')", ok),
        pair("add_hwid_within_limit, read raises",
             "{s}.add_hwid_within_limit(K, 'hw-9')", fail),
        pair("list_licenses, 1 document", "{s}.list_licenses()", ok),
        pair("list_licenses, find raises", "{s}.list_licenses()", fail),
    ]
    return cases, namespace


def relstore_fake_cases():
    good = c_fakes.mysql_client()
    bad = c_fakes.mysql_client(failing=True)
    miss = c_fakes.mysql_client(rows=())
    many = c_fakes.mysql_client(rows=[c_fakes.ROW] * 100)
    roomy = c_fakes.mysql_client(rows=(c_fakes.ROOMY_ROW,))
    s = relstore.MySQLDatabase(database="bench")
    p = plain_stores.PlainMySQLDatabase(database="bench")
    namespace = {
        "Ours": relstore.MySQLDatabase, "Plain": plain_stores.PlainMySQLDatabase,
        "s": s, "p": p, "K": KEY, "E": {}, "REC": dict(c_fakes.ROW, used_hwids=["hw-1", "hw-2"]),
        "UPD": {"status": "revoked", "used_hwids": ["hw-1", "hw-3"]},
        "good": good.connect(), "bad": bad.connect(),
        "miss": miss.connect(), "many": many.connect(),
        "roomy": roomy.connect(),
        "nodb": relstore.MySQLDatabase(), "pnodb": plain_stores.PlainMySQLDatabase(),
    }

    def client(fake):
        def before():
            relstore.pymysql = fake
            plain_stores.pymysql = fake
        return before

    def on(connection):
        return "{s}.connection = " + connection + "; "

    cases = [
        ("binding only, `update_license(k, {})`",
         "s.update_license(K, E)", "p.update_license(K, E)"),
        ("binding only, by keyword",
         "s.update_license(license_key=K, update_data=E)",
         "p.update_license(license_key=K, update_data=E)"),
        ("binding error, `get_license(1)`",
         expect_error("s.get_license(1)", "TypeError"),
         expect_error("p.get_license(1)", "TypeError")),
        ("binding error, unexpected keyword",
         expect_error("s.list_licenses(limit=1)", "TypeError"),
         expect_error("p.list_licenses(limit=1)", "TypeError")),
        ("constructor", "Ours(database='d', host='h')",
         "Plain(database='d', host='h')"),
        ("constructor, positional dict",
         expect_error("Ours({})", "TypeError"),
         expect_error("Plain({})", "TypeError")),
        (*pair("connect", "{s}.connect()"), client(good)),
        ("connect, no database name", expect_error("nodb.connect()", "ValueError"),
         expect_error("pnodb.connect()", "ValueError")),
        (*pair("connect, statement raises", expect_error("{s}.connect()")),
         client(bad)),
        pair("close", "{s}.close()", on("good")),
        pair("close, not connected", "{s}.close()"),
        (*pair("connect + close", "{s}.connect(); {s}.close()"),
         client(good)),
        pair("create_license", "{s}.create_license(REC)", on("good")),
        pair("create_license, execute raises", "{s}.create_license(REC)",
             on("bad")),
        pair("get_license, hit", "{s}.get_license(K)", on("good")),
        pair("get_license, miss", "{s}.get_license(K)", on("miss")),
        pair("get_license, execute raises", "{s}.get_license(K)", on("bad")),
        pair("update_license, hwids list", "{s}.update_license(K, UPD)",
             on("good")),
        pair("update_license, execute raises", "{s}.update_license(K, UPD)",
             on("bad")),
        pair("delete_license", "{s}.delete_license(K)", on("good")),
        pair("delete_license, execute raises", "{s}.delete_license(K)",
             on("bad")),
        (*pair("add_hwid, new identifier", "{s}.add_hwid(K, 'hw-9')",
               on("good")), client(good)),
        pair("add_hwid, already there", "{s}.add_hwid(K, 'hw-1')", on("good")),
        pair("add_hwid, read raises", "{s}.add_hwid(K, 'hw-9')", on("bad")),
        pair("add_hwid_within_limit, new identifier",
             "{s}.add_hwid_within_limit(K, 'hw-9')", on("roomy")),
        pair("add_hwid_within_limit, limit reached",
             "{s}.add_hwid_within_limit(K, 'hw-9')", on("good")),
        pair("add_hwid_within_limit, already there",
             "{s}.add_hwid_within_limit(K, 'hw-1')", on("good")),
        pair("add_hwid_within_limit, read raises",
             "{s}.add_hwid_within_limit(K, 'hw-9')", on("bad")),
        pair("list_licenses, 100 rows", "{s}.list_licenses()", on("many")),
        pair("list_licenses, execute raises", "{s}.list_licenses()", on("bad")),
    ]
    return cases, namespace


# --- 2. over the real servers ----------------------------------------------------


def mysql_params():
    return {
        "host": os.environ.get("RIDADOV_MYSQL_HOST", "127.0.0.1"),
        "port": int(os.environ.get("RIDADOV_MYSQL_PORT", "3306")),
        "user": os.environ.get("RIDADOV_MYSQL_USER", "root"),
        "password": os.environ.get("RIDADOV_MYSQL_PASSWORD", ""),
        # Connecting is not what these tables time (bench_connect.py does),
        # and pymysql's TLS context would make each connection cost ~45 ms
        # of CPU, fifty times that under valgrind.
        "ssl_disabled": True,
    }


def raw_keywords(module, keywords):
    """`keywords` in the form `module.connect` takes: MySQLdb's own has
    ssl_mode for pymysql's ssl_disabled."""
    keywords = dict(keywords)
    if module is not pymysql and keywords.pop("ssl_disabled", False):
        keywords["ssl_mode"] = "DISABLED"
    return keywords


def drop_database(name):
    conn = pymysql.connect(autocommit=True, **mysql_params())
    try:
        with conn.cursor() as cursor:
            cursor.execute(f"DROP DATABASE IF EXISTS `{name}`")
    finally:
        conn.close()


def raw_mysql_functions(conn, dict_cursor):
    """The statements MySQLDatabase sends, issued on a connection of the
    client directly (pymysql or MySQLdb: the same DB-API calls): the
    yardstick for the relational store on the server. As the store, it
    commits only where a transaction is open and begins one only where
    autocommit would end it at the next statement."""

    def commit_if_open():
        if not conn.get_autocommit():
            conn.commit()

    def read_one(key, sql=plain_stores.SELECT_ONE):
        with conn.cursor(dict_cursor) as cursor:
            cursor.execute(sql, (key,))
            row = cursor.fetchone()
            if row:
                row["used_hwids"] = (json.loads(row["used_hwids"])
                                     if row["used_hwids"] else [])
        return row

    def get(key):
        row = read_one(key)
        commit_if_open()
        return row

    def write(sql, params, in_transaction=False):
        with conn.cursor() as cursor:
            cursor.execute(sql, params)
        if in_transaction:
            conn.commit()
        else:
            commit_if_open()
        return True

    def create(record):
        data = dict(record, used_hwids=json.dumps(record["used_hwids"]))
        columns = ", ".join(f"`{k}`" for k in data)
        marks = ", ".join(["%s"] * len(data))
        return write(f"INSERT INTO licenses ({columns}) VALUES ({marks})",
                     list(data.values()))

    def update(key, changes, in_transaction=False):
        data = dict(changes)
        if isinstance(data.get("used_hwids"), list):
            data["used_hwids"] = json.dumps(data["used_hwids"])
        items = ", ".join(f"`{k}` = %s" for k in data)
        return write(f"UPDATE licenses SET {items} WHERE license_key = %s",
                     [*data.values(), key], in_transaction)

    def add(key, hwid):
        if conn.get_autocommit():
            conn.begin()
        row = read_one(key, plain_stores.SELECT_ONE + " FOR UPDATE")
        if row is None:
            conn.commit()
            return False
        if hwid in row["used_hwids"]:
            conn.commit()
            return True
        return update(key, {"used_hwids": [*row["used_hwids"], hwid]}, True)

    def delete(key):
        return write("DELETE FROM licenses WHERE license_key = %s", (key,))

    def fetch_all():
        with conn.cursor(dict_cursor) as cursor:
            cursor.execute(plain_stores.SELECT_ALL)
            return cursor.fetchall()

    def list_all():
        with conn.cursor(dict_cursor) as cursor:
            cursor.execute(plain_stores.SELECT_ALL)
            rows = cursor.fetchall()
            for row in rows:
                row["used_hwids"] = (json.loads(row["used_hwids"])
                                     if row["used_hwids"] else [])
        commit_if_open()
        return rows

    return dict(get=get, create=create, update=update, add=add,
                delete=delete, list=list_all, fetch=fetch_all)


def record(key):
    return {"license_key": key, "client_name": "Ada",
            "client_email": "ada@example.org", "status": "active",
            "max_hwids": 3, "used_hwids": ["hw-1", "hw-2"],
            "notes": "benchmark row"}


def seed(store):
    """The record every case reads, and ten more for the listing."""
    store.create_license(record(KEY))
    for i in range(10):
        store.create_license(record(f"L-{i}"))


# add_hwid with a new identifier takes the next license of a pool at each
# call, whose identifiers are reset before each timing (untimed): every call
# adds one to a list of the same length. The pool is also the 1,000-row
# listing.
POOL = 1000
POOL_HWIDS = '["hw-1", "hw-2"]'


def fill_pool(conn):
    with conn.cursor() as cursor:
        cursor.executemany(
            "INSERT INTO licenses (license_key, client_name, client_email,"
            " max_hwids, used_hwids, notes) VALUES (%s, %s, %s, %s, %s, %s)",
            [(f"A-{i:04d}", "Ada", "ada@example.org", 3, POOL_HWIDS,
              "benchmark row") for i in range(POOL)])
    conn.commit()


def reset_pool(conn):
    with conn.cursor() as cursor:
        cursor.execute("UPDATE licenses SET used_hwids = %s", (POOL_HWIDS,))
    conn.commit()


def pool_keys():
    """An endless round of the pool's keys, shared by every side."""
    return itertools.cycle([f"A-{i:04d}" for i in range(POOL)]).__next__


def updates():
    """A new change at each call, so that every UPDATE writes new values:
    one that writes what is stored changes no row and costs next to nothing."""
    counter = itertools.count()
    return lambda: {"status": "active",
                    "notes": f"benchmark row {next(counter)}",
                    "used_hwids": ["hw-1", "hw-2"]}


def mysqlclient_modules():
    """(MySQLdb, the adapter), or None when mysqlclient is not installed."""
    try:
        import MySQLdb
        from ridadov.database import mysqlclient
    except ImportError:
        return None
    return MySQLdb, mysqlclient


class Side:
    """One column of the server table: a store over a client, or the raw
    client, with connections of its own to each bench database (`names`:
    key -> database name)."""

    def __init__(self, label, client, raw, names, params, options):
        self.label, self.client, self.raw = label, client, raw
        self.closers, self.stores, self.functions = [], {}, {}
        for key, name in names.items():
            if raw is None:
                relstore.pymysql = client
                store = relstore.MySQLDatabase(database=name, **params, **options)
                store.connect()
                self.closers.append(store.close)
                self.stores[key] = store
                continue
            module, dict_cursor = raw
            conn = module.connect(**raw_keywords(module, dict(
                database=name, charset="utf8mb4", **params, **options)))
            self.closers.append(conn.close)
            self.stores[key] = conn
            self.functions[key] = raw_mysql_functions(conn, dict_cursor)

    def connection(self, key):
        store = self.stores[key]
        return store if self.raw is not None else store.connection

    def statement(self, index, case):
        """The case's statement for this side, with the store's module
        global set to the side's client first (on every side, so that all
        pay for it)."""
        label, key, ours, raw = case
        prefix = f"relstore.pymysql = CLIENT{index}; "
        if self.raw is None:
            return prefix + ours.replace("{s}", f"STORE{index}_{key}")
        return prefix + raw.replace("{raw}", f"RAW{index}_{key}")

    def names_in(self, index, namespace):
        namespace[f"CLIENT{index}"] = self.client
        for key, store in self.stores.items():
            namespace[f"STORE{index}_{key}"] = store
        for key, functions in self.functions.items():
            namespace[f"RAW{index}_{key}"] = functions

    def close(self):
        if self.raw is None:
            relstore.pymysql = self.client
        for close in self.closers:
            close()


# The sides: label, whether it needs no mysqlclient, whether it is raw.
SIDE_KINDS = [("store/pymysql", True, False), ("store/mysqlclient", False, False),
              ("raw pymysql", True, True), ("raw mysqlclient", False, True)]


def mysql_server_sides(names, params, options, raw=True):
    """The store over pymysql and over mysqlclient (when installed), and
    with `raw` the two raw clients, in the order of SIDE_KINDS."""
    found = mysqlclient_modules()
    clients = {"store/pymysql": (pymysql, None),
               "raw pymysql": (pymysql, (pymysql, pymysql.cursors.DictCursor))}
    if found:
        MySQLdb, adapter = found
        clients["store/mysqlclient"] = (adapter, None)
        clients["raw mysqlclient"] = (MySQLdb, (MySQLdb, MySQLdb.cursors.DictCursor))
    return [Side(label, *clients[label], names, params, options)
            for label, _, is_raw in SIDE_KINDS
            if label in clients and (raw or not is_raw)]


# Each case: label, database ("main" or "pool"), the store's statement and
# the raw one; `{s}` is the side's store, `{raw}` its raw functions.
MYSQL_SERVER_CASES = [
    ("create_license, then delete_license", "main",
     "{s}.create_license(NEW); {s}.delete_license('C-1')",
     "{raw}['create'](NEW); {raw}['delete']('C-1')"),
    ("get_license, hit", "main", "{s}.get_license(K)", "{raw}['get'](K)"),
    ("get_license, miss", "main", "{s}.get_license('none')",
     "{raw}['get']('none')"),
    ("update_license, new values", "main", "{s}.update_license(K, change())",
     "{raw}['update'](K, change())"),
    ("add_hwid, new identifier", "pool", "{s}.add_hwid(pooled(), 'hw-new')",
     "{raw}['add'](pooled(), 'hw-new')"),
    ("add_hwid, already there", "main", "{s}.add_hwid(K, 'hw-1')",
     "{raw}['add'](K, 'hw-1')"),
    ("delete_license, missing key", "main", "{s}.delete_license('none')",
     "{raw}['delete']('none')"),
    ("list_licenses, 11 rows", "main", "{s}.list_licenses()",
     "{raw}['list']()"),
    ("list_licenses, 1,000 rows", "pool", "{s}.list_licenses()",
     "{raw}['list']()"),
]


def side_namespace(sides, shared):
    namespace = dict(shared, relstore=relstore)
    for index, side in enumerate(sides):
        side.names_in(index, namespace)
    return namespace


def questions(conn):
    """The statements the server has counted for the connection's session."""
    with conn.cursor() as cursor:
        cursor.execute("SHOW SESSION STATUS LIKE 'Questions'")
        return int(cursor.fetchall()[0][1])


def round_trips(conn, statement, namespace):
    """The statements one run of `statement` sends on `conn`, less the
    count's own."""
    start = questions(conn)
    idle = questions(conn) - start  # what asking costs
    before = questions(conn)
    exec(statement, namespace)
    return questions(conn) - before - idle


def interleaved(statements, namespace, rounds, budget, before=None):
    """Median ns per call of each statement, and each round's samples,
    timed in rounds whose order turns and reverses from round to round."""
    timers = [timeit.Timer(s, globals=namespace) for s in statements]
    if before:
        before()
    number = calibrated(timers[0], budget)
    samples = [[] for _ in timers]
    count = len(timers)
    for r in range(rounds):
        order = [(i + r) % count for i in range(count)]
        if r % 2:
            order.reverse()
        for i in order:
            if before:
                before()
            samples[i].append(timers[i].timeit(number) / number * 1e9)
    return samples


def median_ratio(a, b):
    return statistics.median(x / y for x, y in zip(a, b))


@contextlib.contextmanager
def mysql_server_bench(raw=True):
    """The bench databases (the seeded one and the pool), and the sides
    connected to them: (sides, their namespace, the pool's reset). Dropped
    again afterwards."""
    token = uuid.uuid4().hex[:8]
    names = {"main": f"ridadov_bench_{token}",
             "pool": f"ridadov_bench_{token}_pool"}
    params = mysql_params()
    relstore.pymysql = pymysql
    seeder = relstore.MySQLDatabase(database=names["main"], **params)
    seeder.connect()
    pooler = relstore.MySQLDatabase(database=names["pool"], **params)
    sides = []
    try:
        seed(seeder)
        pooler.connect()
        fill_pool(pooler.connection)
        shared = {"K": KEY, "NEW": record("C-1"), "change": updates(),
                  "pooled": pool_keys(), "names": names, "params": params}
        sides = mysql_server_sides(names, params, {}, raw)
        yield sides, side_namespace(sides, shared), lambda: reset_pool(pooler.connection)
    finally:
        for side in sides:
            side.close()
        relstore.pymysql = pymysql
        seeder.close()
        pooler.close()
        for name in names.values():
            drop_database(name)


def mysql_server_labels():
    return [side[0] for side in SIDE_KINDS if side[1] or mysqlclient_modules()]


def mysql_server_rows(rounds):
    """The time table of every side, and the round trips of each case with
    autocommit off and on."""
    times, trips = [], []
    with mysql_server_bench() as (sides, namespace, reset):
        for case in MYSQL_SERVER_CASES:
            statements = [side.statement(i, case) for i, side in enumerate(sides)]
            before = reset if case[1] == "pool" else None
            times.append(interleaved(statements, namespace, rounds, 0.1, before))
            trips.append(counted_round_trips(sides, case, namespace, reset))
        trips_on = autocommit_round_trips(namespace["names"], namespace["params"],
                                          namespace, reset)
    return [side.label for side in sides], times, trips, trips_on


def counted_round_trips(sides, case, namespace, reset):
    reset()
    return [round_trips(side.connection(case[1]), side.statement(i, case),
                        namespace) for i, side in enumerate(sides)]


def autocommit_round_trips(names, params, shared, reset):
    """The round trips of each case for the stores with autocommit on."""
    sides = mysql_server_sides(names, params, {"autocommit": True}, raw=False)
    namespace = side_namespace(sides, shared)
    try:
        return [counted_round_trips(sides, case, namespace, reset)
                for case in MYSQL_SERVER_CASES]
    finally:
        for side in sides:
            side.close()


def print_mysql_server_tables(labels, times, trips, trips_on):
    """The time table with the ratios that matter and the round trips, then
    the stores' round trips with autocommit off and on."""
    print("\nrelstore on MariaDB: µs per operation (median of interleaved "
          "rounds); round trips of each side in the same order\n")
    ratios = [("store/mysqlclient", "store/pymysql"),
              ("store/pymysql", "raw pymysql"),
              ("store/mysqlclient", "raw mysqlclient")]
    ratios = [(a, b) for a, b in ratios if a in labels and b in labels]
    print("| operation | " + " | ".join(f"{label} µs" for label in labels)
          + "".join(f" | {a} ÷ {b}" for a, b in ratios) + " | round trips |")
    print("|---|" + "---:|" * (len(labels) + len(ratios)) + "---|")
    for (label, *_), samples, counted in zip(MYSQL_SERVER_CASES, times, trips):
        column = dict(zip(labels, samples))
        cells = [f"{statistics.median(s) / 1000:,.0f}" for s in samples]
        cells += [f"{median_ratio(column[a], column[b]):.2f}" for a, b in ratios]
        cells.append(" / ".join(map(str, counted)))
        print(f"| {label} | " + " | ".join(cells) + " |")
    stores = [label for label in labels if label.startswith("store/")]
    print("\nround trips per operation of the stores, autocommit off / on\n")
    print("| operation | " + " | ".join(stores) + " |")
    print("|---|" + "---:|" * len(stores))
    for (label, *_), off, on in zip(MYSQL_SERVER_CASES, trips, trips_on):
        print(f"| {label} | " + " | ".join(
            f"{a} / {b}" for a, b in zip(off, on)) + " |")
    sys.stdout.flush()


def mongo_uri():
    return (os.environ.get("RIDADOV_MONGO_URI")
            or os.environ.get("RIDADOV_TEST_MONGO_URI"))


def mongo_server_rows(rounds):
    name = f"ridadov_bench_{uuid.uuid4().hex[:8]}"
    docstore.MongoClient = pymongo.MongoClient
    s = docstore.MongoDatabase(mongo_uri(), name)
    s.connect()
    coll = s.collection
    seed(s)

    def raw_get(key):
        doc = coll.find_one({"license_key": key})
        if doc:
            del doc["_id"]
        return doc

    def raw_list():
        docs = []
        for doc in coll.find({}):
            del doc["_id"]
            docs.append(doc)
        return docs

    namespace = {"s": s, "coll": coll, "record": record, "NEW": record("C-1"),
                 "K": KEY, "raw_get": raw_get, "raw_list": raw_list,
                 "UPD": {"status": "active"}}
    cases = [
        ("create_license, then delete_license",
         "s.create_license(NEW); s.delete_license('C-1')",
         "coll.insert_one(dict(NEW)); coll.delete_one({'license_key': 'C-1'})"),
        ("get_license, hit", "s.get_license(K)", "raw_get(K)"),
        ("get_license, miss", "s.get_license('none')", "raw_get('none')"),
        ("update_license", "s.update_license(K, UPD)",
         "coll.update_one({'license_key': K}, {'$set': UPD})"),
        ("add_hwid, already there", "s.add_hwid(K, 'hw-1')",
         "coll.update_one({'license_key': K}, "
         "{'$addToSet': {'used_hwids': 'hw-1'}})"),
        ("delete_license, missing key", "s.delete_license('none')",
         "coll.delete_one({'license_key': 'none'})"),
        ("list_licenses, 11 documents", "s.list_licenses()", "raw_list()"),
    ]
    try:
        return run_cases(cases, namespace, rounds, budget=0.1)
    finally:
        coll.delete_many({})  # the test server keeps no databases anyway
        s.close()


# --- 3. list_licenses scaling ----------------------------------------------------


def fill(conn, count):
    rows = [(f"K-{i:07d}", "Ada Lovelace", "ada@example.org", "active", 3,
             '["hw-1", "hw-2"]', "2026-01-01 00:00:00", None, "some notes")
            for i in range(count)]
    with conn.cursor() as cursor:
        cursor.execute("DELETE FROM licenses")
        for start in range(0, count, 5000):
            cursor.executemany(
                "INSERT INTO licenses (license_key, client_name, client_email,"
                " status, max_hwids, used_hwids, created_at, expires_at, notes)"
                " VALUES (%s, %s, %s, %s, %s, %s, %s, %s, %s)",
                rows[start:start + 5000])
    conn.commit()


def peak_bytes(function):
    """Peak traced memory while `function` runs and its result is held."""
    gc.collect()
    tracemalloc.start()
    try:
        result = function()
        peak = tracemalloc.get_traced_memory()[1]
        del result
    finally:
        tracemalloc.stop()
    return peak


def scaling_rows(counts, rounds):
    name = f"ridadov_bench_{uuid.uuid4().hex[:8]}"
    s = relstore.MySQLDatabase(database=name, **mysql_params())
    s.connect()
    raws = raw_mysql_functions(s.connection, pymysql.cursors.DictCursor)
    raw, fetch = raws["list"], raws["fetch"]
    rows = []
    try:
        for count in counts:
            fill(s.connection, count)
            n = max(3, rounds if count < 100_000 else rounds // 2)
            # timeit keeps the cyclic collector off while it times; each
            # timing also starts from a collected heap, so that no earlier
            # run's garbage weighs on the next.
            times = compare("s.list_licenses()", "raw()",
                            {"s": s, "raw": raw}, n, budget=0.2,
                            before=gc.collect)
            fetch_only = compare("fetch()", "raw()", {"fetch": fetch, "raw": raw},
                                 n, budget=0.2, before=gc.collect)[0]
            peaks = ([], [])
            for r in range(3):
                order = (0, 1) if r % 2 == 0 else (1, 0)
                for i in order:
                    peaks[i].append(peak_bytes((s.list_licenses, raw)[i]))
            ours, theirs = map(statistics.median, peaks)
            rows.append((count, times, fetch_only, (ours, theirs, ours / theirs)))
    finally:
        s.close()
        drop_database(name)
    return rows


def print_scaling(rows):
    print("\nlist_licenses in MariaDB against a raw DictCursor fetch plus "
          "json.loads per row (and the fetch alone, without decoding)\n")
    print("| rows | ours ms | raw ms | time ours/raw | fetch alone ms "
          "| ours peak MB | raw peak MB | memory ours/raw |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|")
    for count, (t_ours, t_raw, t_ratio), fetch, (m_ours, m_raw, m_ratio) in rows:
        print(f"| {count:,} | {t_ours / 1e6:,.1f} | {t_raw / 1e6:,.1f} "
              f"| {t_ratio:.2f} | {fetch / 1e6:,.1f} "
              f"| {m_ours / 2**20:,.1f} | {m_raw / 2**20:,.1f} "
              f"| {m_ratio:.3f} |")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--scaling", default="1000,10000,100000")
    parser.add_argument("--skip-servers", action="store_true")
    parser.add_argument("--only-mysql", action="store_true",
                        help="the relational server table alone")
    options = parser.parse_args()
    gc.collect()
    if options.only_mysql:
        print_mysql_server_tables(*mysql_server_rows(options.rounds))
        return
    for title, make in [("relstore over C-level stand-ins", relstore_fake_cases),
                        ("docstore over C-level stand-ins", docstore_fake_cases)]:
        cases, namespace = make()
        print_table(title, "plain", run_cases(cases, namespace, options.rounds))
    if options.skip_servers:
        return
    relstore.pymysql = plain_stores.pymysql = pymysql
    docstore.MongoClient = plain_stores.MongoClient = pymongo.MongoClient
    print_mysql_server_tables(*mysql_server_rows(options.rounds))
    if mongo_uri():
        print_table("docstore on the MongoDB server", "raw pymongo",
                    mongo_server_rows(options.rounds))
    else:
        print("\n(no MongoDB: set RIDADOV_MONGO_URI, or run through "
              "scripts/services.sh run)")
    counts = [int(c) for c in options.scaling.split(",") if c]
    print_scaling(scaling_rows(counts, options.rounds))


if __name__ == "__main__":
    main()
