"""What the setup scripts say on bad input: one line that says what to do,
a non-zero status, no traceback and no wait; and that setup.sh builds only
when something the build reads has changed."""

import os
import pathlib
import shutil
import socket
import subprocess
import sys
from importlib.metadata import version

import pytest

from benchmarks import servers

SCRIPTS = pathlib.Path(__file__).resolve().parents[1] / "scripts"


def run(command, env, timeout=30):
    return subprocess.run(
        command, capture_output=True, text=True, timeout=timeout, env={"PATH": "/usr/bin:/bin:/usr/sbin", **env}
    )


def assert_one_clear_line(result, *words):
    assert result.returncode != 0
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert "Traceback" not in result.stderr
    for word in words:
        assert word in lines[0]


@pytest.mark.parametrize(
    "python, words",
    [
        ("/usr/bin/false", ["RIDADOV_PYTHON=/usr/bin/false", "is not CPython 3.13", "does not run"]),
        ("/nonexistent/python3.13", ["is not CPython 3.13", "unset it"]),
    ],
    ids=["not-a-python", "missing"],
)
def test_a_wrong_python_is_one_line(python, words):
    result = run(["bash", str(SCRIPTS / "find-python.sh")], {"RIDADOV_PYTHON": python})
    assert_one_clear_line(result, *words)


def test_the_given_python_is_taken():
    result = run(["bash", str(SCRIPTS / "find-python.sh")], {"RIDADOV_PYTHON": sys.executable})
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == sys.executable


def test_a_refused_login_shows_the_servers_message_at_once(mysql_params):
    env = servers.mysql_environment({**mysql_params, "user": "ridadov_no_such_user", "password": "wrong"})
    result = run(["bash", str(SCRIPTS / "services.sh"), "mariadb"], env, timeout=20)
    assert_one_clear_line(result, "refused the login as 'ridadov_no_such_user'", "Access denied", "RIDADOV_TEST_MYSQL_")


def test_a_missing_compiler_is_said_before_anything_is_built(tmp_path):
    result = run(["bash", str(SCRIPTS / "setup.sh")], {"CXX": str(tmp_path / "no-such-c++")})
    assert_one_clear_line(result, "is not a command", "C++20")


# The variables of test.sh and of demo.sh: the prefix of the MySQL ones and
# the one that names a MongoDB.
SCRIPT_VARIABLES = [("RIDADOV_TEST_MYSQL", "RIDADOV_TEST_MONGO_URI"), ("RIDADOV_MYSQL", "RIDADOV_MONGO_URI")]


def closed_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]  # nothing listens once it is closed


def check_prerequisites(prefix, mongo_variable, env):
    """The check that test.sh and demo.sh make before they build anything."""
    command = f'source "{SCRIPTS}/services.sh" && check_prerequisites {prefix} {mongo_variable}'
    return run(["bash", "-c", command], env)


def mysql_variables(prefix, params):
    return {f"{prefix}_{key.upper()}": str(params[key]) for key in ("host", "port", "user", "password")}


@pytest.mark.parametrize("prefix, mongo_variable", SCRIPT_VARIABLES, ids=["test.sh", "demo.sh"])
def test_an_unreachable_mongodb_is_said_before_the_build(prefix, mongo_variable, mysql_params):
    port = closed_port()
    env = {**mysql_variables(prefix, mysql_params), mongo_variable: f"mongodb://ada:secret@127.0.0.1:{port}/db"}
    result = check_prerequisites(prefix, mongo_variable, env)
    assert_one_clear_line(result, f"no MongoDB answers at 127.0.0.1:{port}", f"unset {mongo_variable}")
    assert "secret" not in result.stderr


@pytest.mark.parametrize("prefix, mongo_variable", SCRIPT_VARIABLES, ids=["test.sh", "demo.sh"])
def test_a_closed_mysql_port_is_said_before_the_build(prefix, mongo_variable):
    port = closed_port()
    env = {f"{prefix}_HOST": "127.0.0.1", f"{prefix}_PORT": str(port), mongo_variable: "mongodb://127.0.0.1:1/"}
    result = check_prerequisites(prefix, mongo_variable, env)
    assert_one_clear_line(result, f"127.0.0.1:{port}", f"{prefix}_HOST/PORT/USER/PASSWORD")


# --- setup.sh builds only when something the build reads has changed ---------


@pytest.fixture
def checkout(tmp_path):
    """A copy of the checkout whose .venv is the venv running the tests, and
    a stamp that says it was built from the copy as it is."""
    root = tmp_path / "checkout"
    ignore = shutil.ignore_patterns(".venv*", ".cache", ".git", "__pycache__", "build", "dist", "wheelhouse")
    shutil.copytree(SCRIPTS.parent, root, ignore=ignore)
    (root / ".venv").symlink_to(sys.prefix, target_is_directory=True)
    (root / ".cache").mkdir()
    stamp = run(["bash", str(root / "scripts" / "build-stamp.sh"), str(root / ".venv")], {})
    assert stamp.returncode == 0 and len(stamp.stdout.split()) == 2, stamp.stderr
    (root / ".cache" / "setup.stamp").write_text(stamp.stdout)
    return root


# What changes, and whether setup.sh must build again after it.
CHANGES = [
    ("tests/test_scripts.py", False),
    ("benchmarks/README-not-built.txt", False),
    ("database/core/ref.hpp", True),
    ("src/ridadov/database/relstore.pyi", True),
    ("src/ridadov/database/new_module.py", True),
    ("pyproject.toml", True),
    ("CMakeLists.txt", True),
    ("docs/reference.md", True),
]


def stamp(root):
    result = run(["bash", str(root / "scripts" / "build-stamp.sh"), str(root / ".venv")], {})
    assert result.returncode == 0, result.stderr
    return result.stdout


def change(root, name):
    path = root / name
    path.parent.mkdir(parents=True, exist_ok=True)
    with path.open("a") as file:
        file.write("\n# changed\n" if path.suffix != ".md" else "\nchanged\n")


@pytest.mark.parametrize("changed, builds", CHANGES, ids=[c[0] for c in CHANGES])
def test_the_stamp_changes_only_with_what_the_build_reads(checkout, changed, builds):
    # setup.sh builds exactly when the stamp differs from the one it kept.
    before = stamp(checkout)
    change(checkout, changed)
    assert (stamp(checkout) != before) is builds


def run_setup(root, tmp_path):
    # No package index: a build that starts fails at once instead of
    # replacing the package that the tests run against.
    env = {"HOME": str(tmp_path), "PIP_NO_INDEX": "1", "PIP_DISABLE_PIP_VERSION_CHECK": "1"}
    return run(["bash", str(root / "scripts" / "setup.sh")], env, timeout=120)


def test_setup_reuses_an_unchanged_build_and_builds_after_a_change(checkout, tmp_path):
    result = run_setup(checkout, tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines() == [
        f"setup: nothing changed since the last build: ridadov {version('ridadov')} in .venv as it is"
        " (rm .cache/setup.stamp to rebuild)"
    ]
    change(checkout, "database/core/ref.hpp")
    result = run_setup(checkout, tmp_path)
    assert "setup: building ridadov" in result.stdout, result.stdout + result.stderr
    assert result.returncode != 0  # the build had no index to take its tools from


def test_the_documented_test_mongodb_answers_and_stops(tmp_path):
    # `services.sh mongodb PORT`, as the README gives it: a test server in the
    # foreground that a store reaches, gone when its process is stopped.
    import pymongo

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    server = subprocess.Popen(
        ["bash", str(SCRIPTS / "services.sh"), "mongodb", str(port)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        env={"PATH": os.environ["PATH"]},
    )
    try:
        client = pymongo.MongoClient(f"mongodb://127.0.0.1:{port}/", serverSelectionTimeoutMS=30_000)
        try:
            assert client.admin.command("ping")["ok"] == 1
        finally:
            client.close()
    finally:
        server.terminate()
        output, _ = server.communicate(timeout=20)
    assert f"mongodb://127.0.0.1:{port}/" in output
    with socket.socket() as probe:
        assert probe.connect_ex(("127.0.0.1", port)) != 0
