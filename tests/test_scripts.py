"""What the setup scripts say on bad input: one line that says what to do,
a non-zero status, no traceback and no wait."""

import pathlib
import subprocess
import sys

import pytest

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
    env = {
        "RIDADOV_TEST_MYSQL_HOST": mysql_params["host"],
        "RIDADOV_TEST_MYSQL_PORT": str(mysql_params["port"]),
        "RIDADOV_TEST_MYSQL_USER": "ridadov_no_such_user",
        "RIDADOV_TEST_MYSQL_PASSWORD": "wrong",
    }
    result = run(["bash", str(SCRIPTS / "services.sh"), "mariadb"], env, timeout=20)
    assert_one_clear_line(result, "refused the login as 'ridadov_no_such_user'", "Access denied", "RIDADOV_TEST_MYSQL_")


def test_a_missing_compiler_is_said_before_anything_is_built(tmp_path):
    result = run(["bash", str(SCRIPTS / "setup.sh")], {"CXX": str(tmp_path / "no-such-c++")})
    assert_one_clear_line(result, "is not a command", "C++20")
