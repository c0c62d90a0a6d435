"""MySQL 8 and InnoDB Cluster without a MySQL 8 server.

- Its login and its error packets, from the stand-in of tests/mysql8_standin.py
  on loopback: a store's login with and without `cryptography` importable
  (blocked in a subprocess), the check tool's one-line failures, and the
  store's handling of 3101 at COMMIT and 1290 through the real client.
- The check's findings on a Group Replication member, on super_read_only,
  on roles and on MySQL 8's collations, from stand-in rows.
"""

import json
import subprocess
import sys
import textwrap

import pytest

from ridadov.check import mysql as mysql_check
from ridadov.check.report import INFO, OK, RISK, WARN
from ridadov.database.relstore import MySQLDatabase

from mysql8_standin import MySQL8StandIn
from test_check import StandInConnection, findings, server_answers

WIDTH = 80
SUBPROCESS_LIMIT = 60  # seconds
BLOCK_CRYPTOGRAPHY = "import sys; sys.modules['cryptography'] = None  # as if not installed\n"

GROUP_CONFLICT = (3101, "Plugin instructed the server to rollback the current transaction.")
SUPER_READ_ONLY = (1290, "The MySQL server is running with the --super-read-only option so it cannot "
                         "execute this statement")


@pytest.fixture
def mysql8():
    """Starts stand-ins for MySQL 8 on loopback; stops them all after."""
    started = []

    def start(**options):
        server = MySQL8StandIn(**options).start()
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


def store_on(server, **options):
    return MySQLDatabase(host="127.0.0.1", port=server.port, user="app", password="pw", database="licensing",
                         connect_timeout=5, read_timeout=10, write_timeout=10, **options)


def statements(server, start):
    return [(number, sql) for number, sql in server.statements if sql.startswith(start)]


# --- the store's login and errors, through pymysql ----------------------------------


def test_a_login_after_a_restart_takes_the_full_authentication(mysql8):
    server = mysql8()
    store = store_on(server)
    store.connect()
    assert server.logins == ["full", "fast"]  # connect()'s two connections
    # The server restarts; a refusal then makes the store log in anew.
    server.forget_passwords()
    server.errors.append(["UPDATE", *SUPER_READ_ONLY, 1])
    assert store.update_license("K-1", {"status": "revoked"}) is True
    assert server.logins == ["full", "fast", "full"]
    assert [number for number, _ in statements(server, "UPDATE")] == [2, 3]
    store.close()


def test_a_group_conflict_at_commit_runs_the_write_again(mysql8):
    server = mysql8()
    store = store_on(server)
    store.connect()
    server.errors.append(["COMMIT", *GROUP_CONFLICT, 1])
    assert store.update_license("K-1", {"status": "revoked"}) is True
    # The same connection, the write sent twice: the first run was rolled back.
    sent = [(n, sql.split()[0]) for n, sql in server.statements if sql.split()[0] in ("UPDATE", "COMMIT", "ROLLBACK")]
    assert sent[-5:] == [(2, "UPDATE"), (2, "COMMIT"), (2, "ROLLBACK"), (2, "UPDATE"), (2, "COMMIT")]
    store.close()


def test_a_member_read_only_for_good_costs_one_login_a_write(mysql8):
    server = mysql8(errors=[["UPDATE", *SUPER_READ_ONLY, 100]])
    store = store_on(server)
    store.connect()
    for _ in range(3):
        logins = len(server.logins)
        assert store.update_license("K-1", {"status": "revoked"}) is False
        assert len(server.logins) == logins + 1
    assert store.get_license("K-1") is None  # reads still go to it: the stand-in has no rows
    assert len(server.logins) == 6  # the read after the refusals reopens the closed connection
    store.close()


def run_python(code, timeout=SUBPROCESS_LIMIT, args=()):
    done = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout, done.stderr


STORE_SCRIPT = textwrap.dedent("""
    import json, sys
    from ridadov.database.relstore import MySQLDatabase
    port, cached = int(sys.argv[1]), sys.argv[2] == "cached"
    store = MySQLDatabase(host="127.0.0.1", port=port, user="app", password="pw", database="licensing",
                          connect_timeout=5, read_timeout=10, write_timeout=10)
    try:
        store.connect()
    except Exception as exc:
        print(json.dumps({"connect": type(exc).__name__, "message": str(exc)}))
        sys.exit(0)
    print(json.dumps({"connect": "ok", "write": store.update_license("K-1", {"status": "revoked"})}))
""")


@pytest.mark.parametrize(
    "cryptography, cached, expected",
    [
        (True, False, {"connect": "ok", "write": True}),
        # Without it the fast path still works, until the server forgets
        # the password: the reconnect after the refusal then fails.
        (False, True, {"connect": "ok", "write": False}),
        (False, False, {"connect": "RuntimeError"}),
    ],
    ids=["with-cryptography", "without-cryptography-cached", "without-cryptography-full"],
)
def test_the_store_logs_in_with_caching_sha2_password(mysql8, cryptography, cached, expected):
    # With the password cached, the server restarts while the store runs,
    # after connect()'s two logins: the reconnect needs the full login.
    server = mysql8(errors=[["UPDATE", *SUPER_READ_ONLY, 1]], restart_after_logins=2 if cached else None)
    server.cached = cached
    code = ("" if cryptography else BLOCK_CRYPTOGRAPHY) + STORE_SCRIPT
    status, output, error = run_python(code, args=(str(server.port), "cached" if cached else "full"))
    assert status == 0, error
    answer = json.loads(output)
    assert {key: answer[key] for key in expected} == expected
    if answer["connect"] == "RuntimeError":
        assert "'cryptography' package is required" in answer["message"]


# --- the check tool's login failures ---------------------------------------------

CHECK_SCRIPT = "from ridadov.check.cli import main; import sys; sys.exit(main())\n"


def run_check(server, *more, cryptography=True, password="pw"):
    code = ("" if cryptography else BLOCK_CRYPTOGRAPHY) + CHECK_SCRIPT
    args = ["mysql", "--host", "127.0.0.1", "--port", str(server.port), "--user", "app", "--database",
            "licensing", "--connect-timeout", "5", *more]
    done = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                          timeout=SUBPROCESS_LIMIT, stdin=subprocess.DEVNULL,
                          env={"PATH": "/usr/bin:/bin", "RIDADOV_MYSQL_PASSWORD": password})
    assert "Traceback" not in done.stderr, done.stderr
    if "--json" not in more:
        assert all(len(line) <= WIDTH for line in (done.stdout + done.stderr).splitlines())
    return done.returncode, done.stdout, done.stderr


@pytest.mark.parametrize(
    "server_options, cryptography, password, says",
    [
        ({}, False, "pw", ["'cryptography' package is required", "pip install cryptography", "TLS (--ssl-ca)"]),
        ({}, True, "wrong", ["(1045) Access denied for user 'app'"]),
        ({"plugin": "authentication_ldap_sasl"}, True, "pw", ["(2059)", "ALTER USER"]),
    ],
    ids=["no-cryptography", "wrong-password", "unknown-method"],
)
def test_a_failed_login_is_one_message_and_exit_status_2(mysql8, server_options, cryptography, password, says):
    server = mysql8(**server_options)
    status, output, error = run_check(server, cryptography=cryptography, password=password)
    assert (status, output) == (2, "")
    message = " ".join(error.split())  # as wrapped to 80 columns
    assert message.startswith(f"ridadov.check: cannot connect to MySQL at 127.0.0.1:{server.port} as 'app'")
    assert all(text in message for text in says), message
    assert "pw" not in error.replace("pip", "")


# What a MySQL 8.0 primary of a three-member group answers; the longer
# starts come first, as the stand-in takes the first that matches.
def mysql8_rows(**changes):
    answers = {
        "SELECT VERSION()": [("8.0.36",)],
        "SELECT @@SESSION.sql_mode": [("STRICT_TRANS_TABLES,NO_ENGINE_SUBSTITUTION",) * 2],
        "SELECT DEFAULT_CHARACTER_SET_NAME": [("utf8mb4", "utf8mb4_0900_ai_ci")],
        "SELECT COLLATION_NAME": [("utf8mb4_0900_ai_ci", "utf8mb4")],
        "SHOW GRANTS FOR CURRENT_USER() USING": [
            ("GRANT USAGE ON *.* TO `app`@`%`",),
            ("GRANT CREATE, SELECT, INSERT, UPDATE, DELETE ON `licensing`.* TO `app`@`%`",),
            ("GRANT `app_rw`@`%` TO `app`@`%`",),
        ],
        "SHOW GRANTS": [("GRANT USAGE ON *.* TO `app`@`%`",), ("GRANT `app_rw`@`%` TO `app`@`%`",)],
        "SELECT CURRENT_ROLE()": [("`app_rw`@`%`",)],
        "SELECT @@GLOBAL.read_only": [("0",)],
        "SELECT @@SESSION.autocommit": [("0",)],
        "SHOW SESSION STATUS": [("Ssl_cipher", ""), ("Ssl_version", "")],
        "SHOW GLOBAL VARIABLES WHERE": group_variables(),
        "SELECT MEMBER_ID": group_members(),
    }
    answers.update(changes)
    return answers


def group_variables(**changes):
    values = {
        "super_read_only": "OFF",
        "server_uuid": "uuid-1",
        "group_replication_group_name": "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee",
        "group_replication_single_primary_mode": "ON",
        "group_replication_consistency": "EVENTUAL",
        "group_replication_exit_state_action": "READ_ONLY",
        "group_replication_unreachable_majority_timeout": "0",
        "mandatory_roles": "",
        "activate_all_roles_on_login": "OFF",
    }
    values.update(changes)
    return [(name, value) for name, value in values.items() if value is not None]


def group_members(this=("ONLINE", "PRIMARY"), others=(("ONLINE", "SECONDARY"), ("ONLINE", "SECONDARY"))):
    rows = [("uuid-1", *this)]
    return rows + [(f"uuid-{n}", *member) for n, member in enumerate(others, start=2)]


def test_the_check_logs_in_to_mysql_8_and_reads_the_group(mysql8):
    server = mysql8(answers=mysql8_rows())
    status, output, error = run_check(server, "--ssl-disabled", "--json")
    assert status == 0, error
    found = findings(output)
    assert found["cluster"]["details"]["member_role"] == "PRIMARY"
    assert found["roles"]["status"] == INFO and found["privileges"]["status"] in (OK, WARN)
    assert server.logins[0] == "full" and set(server.logins[1:]) == {"fast"}


# --- findings from stand-in rows ----------------------------------------------------


def check_with(answers, **settings):
    connection = StandInConnection(answers)

    class StandInClient:
        MySQLError = mysql_check.pymysql.MySQLError

        @staticmethod
        def connect(**config):
            return connection

    saved = mysql_check.pymysql
    mysql_check.pymysql = StandInClient
    try:
        report = mysql_check.check(mysql_check.Settings("db", 3306, "app", "pw", "licensing", **settings))
    finally:
        mysql_check.pymysql = saved
    assert all(len(line) <= WIDTH for line in report.text().splitlines())
    assert not any(s.lstrip().upper().startswith(("INSERT", "UPDATE", "DELETE", "CREATE", "ALTER", "DROP", "SET"))
                   for s in connection.statements)  # it only reads
    return report


def by_name(report):
    return {finding.name: finding for finding in report.findings}


def mysql8_answers(**changes):
    """The stand-in rows as StandInConnection takes them: the MariaDB
    answers of test_check, made MySQL 8's."""
    answers = server_answers(**mysql8_rows())
    answers.pop("SHOW GLOBAL VARIABLES LIKE 'wsrep_on'", None)
    answers.update(changes)
    return answers


# (changes to the answers, {finding: (status, details it must hold)}, exit status)
GROUP_CASES = {
    "primary": ({}, {"cluster": (OK, {"member_state": "ONLINE", "member_role": "PRIMARY"}),
                     "group mode": (INFO, {"single_primary": True}), "group size": (INFO, {"size": 3}),
                     "consistency": (INFO, {"consistency": "EVENTUAL"}),
                     "exit action": (INFO, {"exit_action": "READ_ONLY"}),
                     "majority lost": (WARN, {"majority_timeout": 0})}, 0),
    "secondary": (
        {"SELECT MEMBER_ID": group_members(("ONLINE", "SECONDARY"), (("ONLINE", "PRIMARY"),) * 2),
         "SELECT @@GLOBAL.read_only": [("1",)],
         "SHOW GLOBAL VARIABLES WHERE": group_variables(super_read_only="ON")},
        {"cluster": (WARN, {"member_role": "SECONDARY"}), "read_only": (WARN, {"super_read_only": True})}, 0),
    "recovering": ({"SELECT MEMBER_ID": group_members(("RECOVERING", "SECONDARY"))},
                   {"cluster": (WARN, {"member_state": "RECOVERING"})}, 0),
    "expelled": ({"SELECT MEMBER_ID": [("uuid-1", "ERROR", "")]},
                 {"cluster": (RISK, {"member_state": "ERROR"}), "group size": (WARN, {"size": 0})}, 1),
    "not-listed": ({"SELECT MEMBER_ID": []}, {"cluster": (RISK, {"member_state": "OFFLINE"})}, 1),
    "two-members": ({"SELECT MEMBER_ID": group_members(others=(("ONLINE", "SECONDARY"),))},
                    {"group size": (WARN, {"size": 2})}, 0),
    "one-unreachable": ({"SELECT MEMBER_ID": group_members(others=(("ONLINE", "SECONDARY"), ("UNREACHABLE", "")))},
                        {"group size": (WARN, {"size": 2, "listed": 3})}, 0),
    "multi-primary": (
        {"SHOW GLOBAL VARIABLES WHERE": group_variables(group_replication_single_primary_mode="OFF")},
        {"group mode": (INFO, {"single_primary": False})}, 0),
    "before-on-failover-offline-mode-timeout": (
        {"SHOW GLOBAL VARIABLES WHERE": group_variables(
            group_replication_consistency="BEFORE_ON_PRIMARY_FAILOVER",
            group_replication_exit_state_action="OFFLINE_MODE",
            group_replication_unreachable_majority_timeout="30")},
        {"consistency": (OK, {}), "exit action": (OK, {}), "majority lost": (OK, {"majority_timeout": 30})}, 0),
    "before": ({"SHOW GLOBAL VARIABLES WHERE": group_variables(group_replication_consistency="BEFORE")},
               {"consistency": (OK, {"consistency": "BEFORE"})}, 0),
    # The plugin loaded, no group configured: a single server.
    "no-group": ({"SHOW GLOBAL VARIABLES WHERE": group_variables(group_replication_group_name=""),
                  "SHOW GLOBAL VARIABLES LIKE 'wsrep_on'": []},
                 {"cluster": (INFO, {"cluster": False}), "group mode": (None, None)}, 0),
}


@pytest.mark.parametrize("changes, expected, exit_code", GROUP_CASES.values(), ids=GROUP_CASES)
def test_group_replication_findings(changes, expected, exit_code):
    report = check_with(mysql8_answers(**changes))
    found = by_name(report)
    for name, (status, details) in expected.items():
        if status is None:
            assert name not in found
            continue
        assert found[name].status == status, (name, found[name])
        assert {key: found[name].details.get(key) for key in details} == details
    assert report.exit_code == exit_code


# (read_only, super_read_only, the user's global grants, status, details)
READ_ONLY_CASES = {
    "super-read-only-even-for-admins": ("1", "ON", "SUPER, CONNECTION_ADMIN", {"bypassed": False,
                                                                               "super_read_only": True}),
    "read-only-connection-admin": ("1", "OFF", "CONNECTION_ADMIN", {"bypassed": True}),
    "read-only-plain-user": ("1", "OFF", "PROCESS", {"bypassed": False}),
}


@pytest.mark.parametrize("read_only, super_read_only, grants, details", READ_ONLY_CASES.values(),
                         ids=READ_ONLY_CASES)
def test_read_only_on_mysql_8(read_only, super_read_only, grants, details):
    answers = mysql8_answers(**{
        "SELECT @@GLOBAL.read_only": [(read_only,)],
        "SHOW GLOBAL VARIABLES WHERE": group_variables(super_read_only=super_read_only),
        "SHOW GRANTS": [(f"GRANT {grants} ON *.* TO `app`@`%`",),
                        ("GRANT CREATE, SELECT, INSERT, UPDATE, DELETE ON `licensing`.* TO `app`@`%`",)],
    })
    finding = by_name(check_with(answers))["read_only"]
    assert finding.status == WARN
    assert {key: finding.details.get(key) for key in details} == details


ROLE_GRANTS = [("GRANT USAGE ON *.* TO `app`@`%`",), ("GRANT `app_rw`@`%`,`audit`@`%` TO `app`@`%`",)]
THROUGH_ROLE = [("GRANT USAGE ON *.* TO `app`@`%`",),
                ("GRANT CREATE, SELECT, INSERT, UPDATE, DELETE ON `licensing`.* TO `app`@`%`",)]

# (what CURRENT_ROLE() answers at login, mandatory_roles, status, the privileges only inactive roles give)
ROLE_CASES = {
    "active-by-default": ("`app_rw`@`%`,`audit`@`%`", "", INFO, []),
    "inactive-at-login": ("NONE", "", WARN, ["CREATE", "SELECT", "INSERT", "UPDATE", "DELETE"]),
    "mandatory-and-active": ("`app_rw`@`%`,`audit`@`%`", "`audit`@`%`", INFO, []),
}


@pytest.mark.parametrize("current, mandatory, status, only_inactive", ROLE_CASES.values(), ids=ROLE_CASES)
def test_privileges_through_roles(current, mandatory, status, only_inactive):
    answers = mysql8_answers(**{
        "SHOW GRANTS": ROLE_GRANTS,
        "SELECT CURRENT_ROLE()": [(current,)],
        "SHOW GLOBAL VARIABLES WHERE": group_variables(mandatory_roles=mandatory),
    })
    # USING `app_rw` shows the privileges; USING `audit` none of the store's.
    answers = {"SHOW GRANTS FOR CURRENT_USER() USING `app_rw`": THROUGH_ROLE,
               "SHOW GRANTS FOR CURRENT_USER() USING `audit`": ROLE_GRANTS[:1], **answers}
    finding = by_name(check_with(answers))["roles"]
    assert finding.status == status
    assert finding.details["only_through_inactive"] == only_inactive
    assert finding.details["granted"] == ["app_rw@%", "audit@%"]
    assert finding.details["mandatory"] == ([mandatory.replace("`", "")] if mandatory else [])


# MySQL 8's collations: (the column's collation, case-insensitive, trailing spaces ignored)
@pytest.mark.parametrize(
    "collation, case_insensitive, pads",
    [("utf8mb4_0900_ai_ci", True, False), ("utf8mb4_0900_as_cs", False, False), ("utf8mb4_0900_bin", False, False),
     ("utf8mb4_bin", False, True), ("utf8mb4_general_ci", True, True)],
)
def test_key_matching_on_mysql_8(collation, case_insensitive, pads):
    finding = by_name(check_with(mysql8_answers(**{"SELECT COLLATION_NAME": [(collation, "utf8mb4")]})))[
        "key matching"]
    assert (finding.details["case_insensitive"], finding.details["trailing_spaces_ignored"]) == (
        case_insensitive, pads)
    assert ("trailing spaces count" in finding.meaning) is (case_insensitive and not pads)
    assert ("delete_license('K-1 ') deletes it" in finding.meaning) is pads
    assert finding.status == (WARN if case_insensitive or pads else OK)


# --- the proxy agent -------------------------------------------------------------------


def load_agent():
    import importlib.util
    from pathlib import Path

    path = Path(__file__).parents[1] / "scripts" / "cluster_agent.py"
    spec = importlib.util.spec_from_file_location("cluster_agent", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# (what SHOW GLOBAL STATUS gives of wsrep, this member's row, the verdict's start)
AGENT_CASES = {
    "galera-synced": ([("wsrep_local_state", "4"), ("wsrep_cluster_status", "Primary")], [], "up"),
    "group-primary": ([], [("ONLINE", "0", "0")], "up"),
    "group-secondary": ([], [("ONLINE", "1", "1")], "down #member_state ONLINE super_read_only 1"),
    "group-read-only-member": ([], [("ONLINE", "0", "1")], "down #member_state ONLINE"),
    "left-the-group": ([], [("ERROR", "1", "1")], "down #member_state ERROR"),
    "recovering": ([], [("RECOVERING", "1", "1")], "down #member_state RECOVERING"),
    "neither": ([], [], "down #not a Galera node nor a Group Replication member"),
}


@pytest.mark.parametrize("wsrep, member, verdict", AGENT_CASES.values(), ids=AGENT_CASES)
def test_the_proxy_agent_takes_writable_online_members(mysql8, wsrep, member, verdict):
    agent = load_agent()
    server = mysql8(answers={"SHOW GLOBAL STATUS": wsrep, "SELECT MEMBER_STATE": member})
    probe = agent.Probe(("127.0.0.1", server.port), "app", "pw", 5.0)
    try:
        assert probe.verdict().startswith(verdict)
    finally:
        probe.drop()
