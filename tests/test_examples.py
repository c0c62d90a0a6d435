"""The example servers of examples/, run in their self-test mode against the
test servers: each serves on a free loopback port in a database of its own,
is driven by concurrent clients, checks every answer, removes its database
and exits 0. Each runs in a subprocess, bounded in time."""

import contextlib
import json
import os
import pathlib
import socket
import subprocess
import sys

import pytest

from benchmarks import servers

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"
LIMIT = 90  # seconds for one self-test; each takes a few

CASES = [
    pytest.param("threaded_server.py", ["--store", "mysql"], id="threads-mysql"),
    pytest.param("threaded_server.py", ["--store", "mongodb"], id="threads-mongodb"),
    pytest.param("gevent_server.py", ["--store", "mongodb"], id="gevent-mongodb-shared"),
    pytest.param("gevent_server.py", ["--store", "mongodb", "--sharing", "pool"], id="gevent-mongodb-pool"),
    pytest.param("gevent_server.py", ["--store", "mysql"], id="gevent-mysql-shared"),
    pytest.param("gevent_server.py", ["--store", "mysql", "--sharing", "pool"], id="gevent-mysql-pool"),
]


@pytest.mark.parametrize("example, args", CASES)
def test_the_example_server_passes_its_self_test(example, args, mysql_params, mongo_uri):
    env = {**os.environ, **servers.mysql_environment(mysql_params, "RIDADOV_MYSQL"), "RIDADOV_MONGO_URI": mongo_uri}
    if "ASAN_OPTIONS" in env and example == "gevent_server.py":
        # Under AddressSanitizer, greenlet's switches of the C stack pass
        # only with fake stacks for returned frames.
        env["ASAN_OPTIONS"] += ":detect_stack_use_after_return=1"
    done = subprocess.run(
        [sys.executable, str(EXAMPLES / example), *args, "--self-test"],
        capture_output=True, text=True, timeout=LIMIT, env=env, stdin=subprocess.DEVNULL, cwd=EXAMPLES,
    )
    output = done.stdout + done.stderr
    assert done.returncode == 0, output
    assert done.stdout.splitlines()[-1].endswith(" 0 wrong"), output


@pytest.mark.parametrize("example, store", [("gevent_server.py", "mongodb"), ("threaded_server.py", "mysql")])
def test_a_database_that_does_not_answer_is_one_line(example, store):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        closed = probe.getsockname()[1]  # nothing listens once it is closed
    env = dict(os.environ, RIDADOV_MYSQL_PORT=str(closed), RIDADOV_MONGO_URI=f"mongodb://127.0.0.1:{closed}/")
    done = subprocess.run(
        [sys.executable, str(EXAMPLES / example), "--store", store, "--self-test"],
        capture_output=True, text=True, timeout=LIMIT, env=env, stdin=subprocess.DEVNULL, cwd=EXAMPLES,
    )
    assert done.returncode == 2, done.stdout + done.stderr
    assert "Traceback" not in done.stderr
    [line] = done.stderr.splitlines()
    assert "the database did not answer" in line and "RIDADOV_MONGO_URI" in line


# --- the answers of the examples' API when the database says nothing ------------


@pytest.fixture
def licensing_api(monkeypatch):
    monkeypatch.syspath_prepend(str(EXAMPLES))
    import licensing_api

    return licensing_api


class Lending:
    """Lends one given store, as a pool does."""

    def __init__(self, store):
        self.lent = store

    @contextlib.contextmanager
    def store(self):
        yield self.lent


REQUESTS = [
    pytest.param("GET", "/licenses/K-1", {}, id="get"),
    pytest.param("POST", "/licenses", {"license_key": "K-1"}, id="create"),
    pytest.param("POST", "/licenses/K-1/activate", {"hwid": "H-1"}, id="activate"),
    pytest.param("DELETE", "/licenses/K-1", {}, id="delete"),
]


@pytest.mark.parametrize("kind", ["mysql", "mongodb"])
@pytest.mark.parametrize("method, path, payload", REQUESTS)
def test_a_failure_value_without_a_server_answers_503_never_404_or_409(licensing_api, kind, method, path, payload):
    # A store that was never connected returns the failure values of a
    # store whose server is gone.
    store = licensing_api.make_store(kind, "licensing")
    status, _ = licensing_api.respond(Lending(store), method, path, json.dumps(payload).encode())
    assert status == 503


@pytest.mark.parametrize("kind", ["mysql", "mongodb"])
def test_404_and_409_are_answered_when_the_server_said_so(licensing_api, kind, mysql_params, mysql_database,
                                                          mongo_uri, mongo_database, monkeypatch):
    monkeypatch.setitem(licensing_api.MYSQL, "host", mysql_params["host"])
    monkeypatch.setitem(licensing_api.MYSQL, "port", mysql_params["port"])
    monkeypatch.setitem(licensing_api.MYSQL, "user", mysql_params["user"])
    monkeypatch.setitem(licensing_api.MYSQL, "password", mysql_params["password"])
    monkeypatch.setattr(licensing_api, "MONGO_URI", mongo_uri)
    database = mysql_database if kind == "mysql" else mongo_database
    for sharing in ("pool", "shared"):
        monkeypatch.setenv("RIDADOV_STORE", kind)
        monkeypatch.setenv("RIDADOV_DATABASE", database)
        monkeypatch.setenv("RIDADOV_SHARING", sharing)
        stores = licensing_api.stores_from_environment()
        try:
            def ask(method, path, payload):
                return licensing_api.respond(stores, method, path, json.dumps(payload).encode())[0]

            assert ask("GET", "/licenses/K-404", {}) == 404
            assert ask("POST", "/licenses/K-404/activate", {"hwid": "H"}) == 404
            assert ask("POST", "/licenses", {"license_key": "K-1"}) == 201
            assert ask("POST", "/licenses", {"license_key": "K-1"}) == 409
            assert ask("DELETE", "/licenses/K-1", {}) == 200
        finally:
            stores.close()
