"""The example servers of examples/, run in their self-test mode against the
test servers: each serves on a free loopback port in a database of its own,
is driven by concurrent clients, checks every answer, removes its database
and exits 0. Each runs in a subprocess, bounded in time."""

import os
import pathlib
import subprocess
import sys

import pytest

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
    env = dict(
        os.environ,
        RIDADOV_MYSQL_HOST=mysql_params["host"],
        RIDADOV_MYSQL_PORT=str(mysql_params["port"]),
        RIDADOV_MYSQL_USER=mysql_params["user"],
        RIDADOV_MYSQL_PASSWORD=mysql_params["password"],
        RIDADOV_MONGO_URI=mongo_uri,
    )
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
