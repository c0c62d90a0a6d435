"""The deployment scenarios as a table: each server recipe of
docs/deployment.md (the same command lines as tests/deployment) under the
tests' load, and the two stand-alone late-patch scenarios of
benchmarks/late_patch.py, each run --repeat times; one markdown row each
with the counts summed over the runs.

    bash scripts/services.sh run .venv/bin/python benchmarks/deployment_scenarios.py --repeat 3

Needs the test servers (RIDADOV_TEST_MYSQL_*, RIDADOV_TEST_MONGO_URI, as
scripts/services.sh sets them). Every database made is removed.
"""

import argparse
import json
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
# The checkout for the servers' module as the tests import it, tests/ for
# their harness, which imports it so too.
sys.path[:0] = [str(ROOT), str(ROOT / "tests")]

from benchmarks import servers  # noqa: E402
from deployment.harness import Server, app_environment, check, drive, stored_mongo, stored_mysql  # noqa: E402
from deployment.test_servers import ALARMS, kill_sessions  # noqa: E402

MYSQL = servers.mysql_server()
MONGO_URI = servers.mongo_uri()

# (name, recipe, store, sharing, where a shared store connects, URL prefix, kill sessions)
SCENARIOS = [
    ("gevent --preload, connected at import", "gunicorn-gevent-preload", "mysql", "shared", "import", "", False),
    ("gevent, post_fork, sessions killed", "gunicorn-gevent", "mysql", "shared", "post_fork", "", True),
    ("gevent --preload, connected at import", "gunicorn-gevent-preload", "mongodb", "shared", "import", "", False),
    ("gevent, pool", "gunicorn-gevent", "mysql", "pool", None, "", False),
    ("sync", "gunicorn-sync", "mysql", "pool", None, "", False),
    ("sync --preload, connected at import", "gunicorn-sync-preload", "mysql", "shared", "import", "", False),
    ("sync --preload, pool", "gunicorn-sync-preload", "mongodb", "pool", None, "", False),
    ("gthread, pool", "gunicorn-gthread", "mysql", "pool", None, "", False),
    ("gthread, pool, sessions killed", "gunicorn-gthread", "mysql", "pool", None, "", True),
    ("gthread, shared, post_fork", "gunicorn-gthread", "mongodb", "shared", "post_fork", "", False),
    ("uvicorn sync endpoints, pool", "uvicorn", "mysql", "pool", None, "", False),
    ("uvicorn async endpoints, pool", "uvicorn", "mysql", "pool", None, "/async", False),
    ("uvicorn async endpoints, shared", "uvicorn", "mongodb", "shared", "import", "/async", False),
    ("waitress, pool", "waitress", "mysql", "pool", None, "", False),
    ("waitress, pool", "waitress", "mongodb", "pool", None, "", False),
]


def drop(kind, database):
    if kind == "mysql":
        servers.drop_mysql_database(database, MYSQL)
    else:
        servers.drop_mongo_collection(database, uri=MONGO_URI)


def run_server(recipe, kind, sharing, connect, prefix, kill):
    database = servers.unique_name("ridadov_scenario")
    server = Server(recipe, app_environment(kind, database, sharing, connect, MYSQL, MONGO_URI))
    try:
        during, kills = kill_sessions(MYSQL, database) if kill else (None, [])
        answers = drive(server.base, prefix, during=during)
        server.stop()
        stored = stored_mysql(MYSQL, database) if kind == "mysql" else stored_mongo(MONGO_URI, servers.MONGO_OPTIONS, database)
        verdict = check(answers, stored)
        alarms = sum(server.text().count(alarm) for alarm in ALARMS)
        return {"requests": len(answers), "violations": len(verdict.violations), "503": verdict.unavailable,
                "unanswered": verdict.unanswered, "alarms": alarms, "kills": len(kills)}
    finally:
        server.stop()
        drop(kind, database)


def run_late_patch(scenario):
    done = subprocess.run([sys.executable, str(ROOT / "benchmarks" / "late_patch.py"), scenario],
                          capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
    if done.returncode:
        return {"requests": 0, "violations": 0, "503": 0, "unanswered": 0, "alarms": 1, "kills": 0}
    counts = json.loads(done.stdout.splitlines()[-1])
    return {"requests": counts["calls"],
            "violations": counts["other_record"] + counts["true_not_stored"] + counts["in_another_record"]
            + counts["exceptions"],
            "503": counts["none"] + counts["false"], "unanswered": 0, "alarms": 0,
            "kills": int(scenario == "patch-after-connect")}


def add(total, counts):
    for name, value in counts.items():
        total[name] = total.get(name, 0) + value


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--only", help="run the rows whose name contains this text")
    options = parser.parse_args()
    print("| scenario | server | store | runs | requests | violations | 503 / failure values | unanswered "
          "| tracebacks, timeouts | sessions killed |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    rows = [(name, recipe, kind, lambda r=(recipe, kind, sharing, connect, prefix, kill): run_server(*r))
            for name, recipe, kind, sharing, connect, prefix, kill in SCENARIOS]
    rows += [("stand-alone: patched forked child, 50 greenlets share", "-", "mysql",
              lambda: run_late_patch("forked-child")),
             ("stand-alone: patch after connect, session killed", "-", "mysql",
              lambda: run_late_patch("patch-after-connect"))]
    for name, recipe, kind, run in rows:
        if options.only and options.only not in name:
            continue
        total = {}
        for _ in range(options.repeat):
            add(total, run())
        print(f"| {name} | {recipe} | {kind} | {options.repeat} | {total['requests']} | {total['violations']} "
              f"| {total['503']} | {total['unanswered']} | {total['alarms']} | {total['kills']} |", flush=True)


if __name__ == "__main__":
    main()
