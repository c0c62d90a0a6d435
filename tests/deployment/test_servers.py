"""The examples' apps on real servers, as docs/deployment.md deploys them:
16 concurrent clients, a few hundred mixed requests (creates, duplicate
creates, reads of present and missing keys, activations), then the
database is checked: every 201-created key stored, every 200-activation
stored, no answer carrying another key's record, no machine in another
license's row, 409 only for stored keys, 404 never after the key's 201.
Without killed sessions no answer may be 503 either."""

import threading
import time
from pathlib import Path

import pymysql
import pytest

from .harness import COMMANDS, Server, app_environment, check, drive, stored_mongo, stored_mysql

pytestmark = pytest.mark.deployment

# (server recipe, store, sharing, where a shared store connects, URL prefix)
RECIPES = [
    pytest.param("gunicorn-sync", "mysql", "pool", None, "", id="gunicorn-sync-mysql-pool"),
    pytest.param("gunicorn-sync-preload", "mysql", "shared", "import", "", id="gunicorn-sync-preload-mysql-shared"),
    pytest.param("gunicorn-sync-preload", "mongodb", "pool", None, "", id="gunicorn-sync-preload-mongodb-pool"),
    pytest.param("gunicorn-gthread", "mysql", "pool", None, "", id="gunicorn-gthread-mysql-pool"),
    pytest.param("gunicorn-gthread", "mongodb", "shared", "post_fork", "", id="gunicorn-gthread-mongodb-shared"),
    pytest.param("gunicorn-gevent", "mysql", "pool", None, "", id="gunicorn-gevent-mysql-pool"),
    pytest.param("gunicorn-gevent-preload", "mysql", "shared", "import", "",
                 id="gunicorn-gevent-preload-mysql-shared-at-import"),
    pytest.param("gunicorn-gevent-preload", "mongodb", "shared", "import", "",
                 id="gunicorn-gevent-preload-mongodb-shared-at-import"),
    pytest.param("uvicorn", "mysql", "pool", None, "", id="uvicorn-sync-mysql-pool"),
    pytest.param("uvicorn", "mysql", "pool", None, "/async", id="uvicorn-async-mysql-pool"),
    pytest.param("uvicorn", "mongodb", "shared", "import", "/async", id="uvicorn-async-mongodb-shared"),
    pytest.param("waitress", "mysql", "pool", None, "", id="waitress-mysql-pool"),
    pytest.param("waitress", "mongodb", "pool", None, "", id="waitress-mongodb-pool"),
]


@pytest.fixture
def deploy(mysql_params, mongo_uri, mongo_options, request):
    """Starts a server recipe on a store of the test's own; returns
    (server, stored() -> {key: record}). Every server is stopped at the end."""
    running = []

    def start(recipe, kind, sharing, connect, pool_size=4):
        if kind == "mysql":
            database = request.getfixturevalue("mysql_database")
            stored = lambda: stored_mysql(mysql_params, database)  # noqa: E731
        else:
            database = request.getfixturevalue("mongo_database")
            stored = lambda: stored_mongo(mongo_uri, mongo_options, database)  # noqa: E731
        server = Server(recipe, app_environment(kind, database, sharing, connect, mysql_params, mongo_uri, pool_size))
        running.append(server)
        return server, stored

    yield start
    for server in running:
        server.stop()


@pytest.mark.parametrize("recipe, kind, sharing, connect, prefix", RECIPES)
def test_a_deployed_app_keeps_every_invariant(deploy, recipe, kind, sharing, connect, prefix):
    server, stored = deploy(recipe, kind, sharing, connect)
    answers = drive(server.base, prefix)
    verdict = check(answers, stored())
    assert (verdict.violations, verdict.unavailable, verdict.unanswered) == ([], 0, 0), \
        f"{verdict}\nserver output:\n{server.text()}"
    server.stop()  # a clean stop: the workers' exits print nothing either
    assert_quiet(server)


# What a server must never print: a traceback (also those Python prints for
# exceptions in threads at exit) or a worker that stopped answering.
ALARMS = ("Traceback", "Exception ignored", "WORKER TIMEOUT")


def assert_quiet(server):
    text = server.text()
    assert not [alarm for alarm in ALARMS if alarm in text], text


def kill_sessions(mysql_params, database, times=2):
    """During the load: at a third and at two thirds of the answers, KILL
    every session that the app opened on `database`. Returns the kills."""
    kills = []

    def during(progress):
        admin = pymysql.connect(autocommit=True, **mysql_params)
        try:
            for share in [(n + 1) / (times + 1) for n in range(times)]:
                deadline = time.monotonic() + 30
                while progress() < share and time.monotonic() < deadline:
                    time.sleep(0.02)
                with admin.cursor() as cursor:
                    cursor.execute("SELECT id FROM information_schema.processlist WHERE db = %s AND id <> "
                                   "CONNECTION_ID()", (database,))
                    for (session,) in cursor.fetchall():
                        try:
                            cursor.execute(f"KILL {int(session)}")
                            kills.append(session)
                        except pymysql.MySQLError:
                            pass  # gone meanwhile
        finally:
            admin.close()

    return during, kills


@pytest.mark.parametrize(
    "recipe, sharing, connect",
    [
        pytest.param("gunicorn-gevent", "shared", "post_fork", id="gunicorn-gevent-mysql-shared-post-fork"),
        pytest.param("gunicorn-gthread", "pool", None, id="gunicorn-gthread-mysql-pool"),
    ],
)
def test_sessions_killed_during_the_load_break_no_invariant(deploy, mysql_params, mysql_database, recipe, sharing,
                                                            connect):
    server, stored = deploy(recipe, "mysql", sharing, connect)
    during, kills = kill_sessions(mysql_params, mysql_database)
    answers = drive(server.base, during=during)
    verdict = check(answers, stored())
    assert kills, "no session was killed"
    # A killed session may cost a request its answer (503), never a wrong one.
    assert (verdict.violations, verdict.unanswered) == ([], 0), f"{verdict}\nserver output:\n{server.text()}"
    assert verdict.unavailable <= 2 * len(kills), str(verdict)
    server.stop()
    assert_quiet(server)


def test_every_command_run_here_is_a_recipe_of_the_deployment_guide():
    guide = (Path(__file__).resolve().parents[2] / "docs" / "deployment.md").read_text()
    recipes = {line for line in guide.splitlines() if line.startswith(("gunicorn ", "uvicorn ", "waitress-serve "))}
    assert set(COMMANDS.values()) == recipes
