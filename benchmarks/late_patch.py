"""The relational store under gevent when the patching comes late: two
stand-alone scenarios, each printing one JSON line of counts.

    bash scripts/services.sh run .venv/bin/python benchmarks/late_patch.py forked-child
    bash scripts/services.sh run .venv/bin/python benchmarks/late_patch.py patch-after-connect

forked-child         a store connected in an unpatched parent; the forked
                     child patches, and GREENLETS greenlets share the store.
patch-after-connect  a store connected, then monkey.patch_all(), then its
                     session killed from another connection; GREENLETS
                     greenlets share it.

Each greenlet reads its own record and adds an identifier to it, CALLS
times in all. Counted: None answers, False answers, answers carrying
another key's record, identifiers answered True but not stored, identifiers
stored in another record. The database is made for the run and dropped.
"""

import json
import os
import sys
import uuid

import pymysql

from ridadov.database.relstore import MySQLDatabase
from servers import drop_mysql_database, mysql_server

GREENLETS = 50
CALLS = 1000  # get_license and add_hwid calls together


def key(n):
    return f"LP-{n:03d}"


def drive(store):
    """GREENLETS greenlets on the shared store; the counts."""
    import gevent

    counts = {"calls": 0, "none": 0, "false": 0, "other_record": 0, "exceptions": 0}
    answered_true = []

    def greenlet(n):
        for round_ in range(CALLS // GREENLETS // 2):
            try:
                record = store.get_license(key(n))
                counts["calls"] += 1
                if record is None:
                    counts["none"] += 1
                elif record["license_key"] != key(n):
                    counts["other_record"] += 1
                hwid = f"{key(n)}/{round_}"
                added = store.add_hwid(key(n), hwid)
                counts["calls"] += 1
                if added:
                    answered_true.append((key(n), hwid))
                else:
                    counts["false"] += 1
            except Exception:  # noqa: BLE001 - counted
                counts["exceptions"] += 1

    gevent.joinall([gevent.spawn(greenlet, n) for n in range(GREENLETS)], timeout=120)
    return counts, answered_true


def check_stored(config, database, counts, answered_true):
    connection = pymysql.connect(database=database, **config)
    try:
        with connection.cursor() as cursor:
            cursor.execute("SELECT license_key, used_hwids FROM licenses")
            stored = {k: json.loads(h or "[]") for k, h in cursor.fetchall()}
    finally:
        connection.close()
    counts["true_not_stored"] = sum(1 for k, h in answered_true if h not in stored.get(k, []))
    counts["in_another_record"] = sum(1 for k, hwids in stored.items() for h in hwids if not h.startswith(k + "/"))
    return counts


def main():
    scenario = sys.argv[1]
    config = mysql_server()
    database = f"ridadov_late_patch_{uuid.uuid4().hex[:8]}"
    store = MySQLDatabase(database=database, **config)
    store.connect()
    for n in range(GREENLETS):
        store.create_license({"license_key": key(n), "client_name": key(n)})
    try:
        if scenario == "forked-child":
            read, write = os.pipe()
            pid = os.fork()
            if pid == 0:
                from gevent import monkey

                monkey.patch_all()
                result = drive(store)
                os.write(write, json.dumps(result).encode())
                os._exit(0)
            os.close(write)
            with os.fdopen(read) as reader:
                counts, answered_true = json.loads(reader.read())
            os.waitpid(pid, 0)
        elif scenario == "patch-after-connect":
            from gevent import monkey

            monkey.patch_all()
            own = store.connection.thread_id()
            admin = pymysql.connect(autocommit=True, **config)
            with admin.cursor() as cursor:
                cursor.execute(f"KILL {int(own)}")
            admin.close()
            counts, answered_true = drive(store)
        else:
            raise SystemExit(f"no scenario {scenario!r}: forked-child, patch-after-connect")
        counts = check_stored(config, database, counts, answered_true)
        counts["scenario"] = scenario
        print(json.dumps(counts))
    finally:
        store.close()
        drop_mysql_database(database)


if __name__ == "__main__":
    main()
