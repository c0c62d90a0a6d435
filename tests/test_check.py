"""`python -m ridadov.check`: what it reports about the test servers, and
that what it reports is what the stores then do.

The command runs in a subprocess, as an operator runs it. Each server
setting is checked twice: by the finding (its JSON details) and by a store
that works under the same setting, so that a check that misjudges a setting
fails. Settings the test servers cannot be put in (a cluster node, TLS,
read_only) are read from a stand-in of pymysql in place of the module
global, in process.
"""

import json
import re
import subprocess
import sys
import uuid

import pymongo
import pytest

from ridadov.check import mysql as mysql_check
from ridadov.check.report import RISK, WARN
from ridadov.database.docstore import MongoDatabase
from ridadov.database.relstore import MySQLDatabase

from store_helpers import SelfCursor

WIDTH = 80


def run_check(*args, password="", timeout=60, mongodb_uri=None):
    """The command's exit status, output and error output. Text output must
    fit 80 columns; the password must appear nowhere. `mongodb_uri` goes to
    RIDADOV_MONGODB_URI."""
    env = {"PATH": "/usr/bin:/bin", "RIDADOV_MYSQL_PASSWORD": password}
    if mongodb_uri is not None:
        env["RIDADOV_MONGODB_URI"] = mongodb_uri
    done = subprocess.run(
        [sys.executable, "-m", "ridadov.check", *args],
        capture_output=True, text=True, timeout=timeout, env=env, stdin=subprocess.DEVNULL,
    )
    assert "Traceback" not in done.stderr, done.stderr
    if "--json" not in args:
        too_wide = [line for line in (done.stdout + done.stderr).splitlines() if len(line) > WIDTH]
        assert too_wide == []
    if password:
        assert password not in done.stdout + done.stderr
    return done.returncode, done.stdout, done.stderr


def findings(output):
    """The findings of a --json run, by name."""
    return {finding["name"]: finding for finding in json.loads(output)["findings"]}


def mysql_args(params, database, *more):
    return ["mysql", "--host", params["host"], "--port", str(params["port"]), "--user", params["user"],
            "--database", database, *more]


# --- MySQL, on the shared server -------------------------------------------------


@pytest.fixture
def licenses_table(mysql_params, mysql_database, closing):
    """The table `licenses` as connect() makes it, in a database of the test's own."""
    store = closing(MySQLDatabase(database=mysql_database, **mysql_params))
    store.connect()
    return store


# sql_mode as the store's configuration gives it (None: the server's), and
# whether it is strict.
SQL_MODES = [
    (None, True),
    ("STRICT_ALL_TABLES", True),
    ("", False),
    ("NO_ENGINE_SUBSTITUTION,ERROR_FOR_DIVISION_BY_ZERO", False),
]


@pytest.mark.parametrize("sql_mode, strict", SQL_MODES, ids=["server", "strict-all", "empty", "lax"])
def test_sql_mode_strictness_is_what_a_long_list_meets(mysql_params, mysql_database, licenses_table, closing,
                                                       sql_mode, strict):
    more = [] if sql_mode is None else ["--sql-mode", sql_mode]
    status, output, _ = run_check(*mysql_args(mysql_params, mysql_database, "--json", *more),
                                  password=mysql_params["password"])
    finding = findings(output)["sql_mode"]
    assert finding["details"]["strict"] is strict
    assert (status, finding["status"]) == ((0, "ok") if strict else (1, RISK))

    config = dict(mysql_params, database=mysql_database)
    if sql_mode is not None:
        config["sql_mode"] = sql_mode
    store = closing(MySQLDatabase(**config))
    store.connect()
    assert store.create_license({"license_key": "K-1"})
    too_long = [f"hw-{n:06d}" for n in range(6000)]  # about 78,000 bytes of JSON, for 65,535
    stored = store.update_license("K-1", {"used_hwids": too_long})
    # Strict: refused. Not strict: True, and the list is cut into broken JSON.
    assert stored is not strict
    assert store.get_license("K-1")["used_hwids"] == []


@pytest.mark.parametrize(
    "collation, case_insensitive, pads",
    [("utf8mb4_general_ci", True, True), ("utf8mb4_unicode_ci", True, True), ("utf8mb4_bin", False, True),
     ("utf8mb4_nopad_bin", False, False), ("utf8mb4_general_nopad_ci", True, False)],
)
def test_key_matching_is_what_the_store_then_finds(mysql_params, mysql_admin, mysql_database, licenses_table,
                                                   collation, case_insensitive, pads):
    with mysql_admin.cursor() as cursor:
        cursor.execute(f"ALTER TABLE `{mysql_database}`.licenses MODIFY license_key VARCHAR(255) "
                       f"CHARACTER SET utf8mb4 COLLATE {collation}")
    status, output, _ = run_check(*mysql_args(mysql_params, mysql_database, "--json"),
                                  password=mysql_params["password"])
    finding = findings(output)["key matching"]
    assert finding["details"] == {"collation": collation, "table_exists": True,
                                  "case_insensitive": case_insensitive, "trailing_spaces_ignored": pads}
    assert finding["status"] == (WARN if case_insensitive or pads else "ok")
    assert status == 0  # a warning, not a danger
    # What the text promises about trailing spaces is what the store does.
    assert ("trailing spaces count" in finding["meaning"]) is (case_insensitive and not pads)
    assert ("delete_license('K-1 ') deletes it" in finding["meaning"]) is pads

    store = licenses_table
    assert store.create_license({"license_key": "K-1"})
    assert (store.get_license("k-1") is not None) is case_insensitive
    assert (store.get_license("K-1 ") is not None) is pads
    assert store.create_license({"license_key": "k-1"}) is not case_insensitive


def test_a_missing_database_is_said_with_what_connect_would_make(mysql_params, mysql_database):
    status, output, _ = run_check(*mysql_args(mysql_params, mysql_database, "--json"),
                                  password=mysql_params["password"])
    found = findings(output)
    assert status == 0
    assert found["database"]["status"] == WARN and found["database"]["details"] == {"exists": False}
    assert "misspelt" in found["database"]["meaning"]
    assert found["key matching"]["details"]["table_exists"] is False
    assert found["cluster"]["value"] == "not a cluster"


def test_the_text_report_has_one_finding_a_line_in_80_columns(mysql_params, mysql_database, licenses_table):
    status, text, _ = run_check(*mysql_args(mysql_params, mysql_database), password=mysql_params["password"])
    _, output, _ = run_check(*mysql_args(mysql_params, mysql_database, "--json"), password=mysql_params["password"])
    lines = text.splitlines()
    assert lines[0].startswith(f"ridadov.check: MySQL at {mysql_params['host']}:{mysql_params['port']}")
    starts = [re.match(r"  (ok|info|warn|RISK) +(\S+)", line) for line in lines]
    assert [start[2] for start in starts if start] == [name.split()[0] for name in findings(output)]
    assert lines[-1].startswith(f"exit {status}: ")


# (grants, the privileges the check must find missing); {db} is the database.
GRANTS = [
    (["CREATE, SELECT, INSERT, UPDATE, DELETE ON `{db}`.*"], []),
    # The table exists: connect() goes on without CREATE.
    (["SELECT, INSERT ON `{db}`.*"], ["UPDATE", "DELETE"]),
    (["CREATE ON `{db}`.*", "SELECT, INSERT, UPDATE, DELETE ON `{db}`.`licenses`"], []),
    (["ALL PRIVILEGES ON `{prefix}%`.*"], []),
    (["CREATE, SELECT ON `{db}`.*", "INSERT (license_key), UPDATE (notes) ON `{db}`.`licenses`"],
     ["INSERT", "UPDATE", "DELETE"]),
]


@pytest.mark.parametrize("grants, missing", GRANTS, ids=["database", "partial", "table", "pattern", "columns"])
def test_privileges_come_from_show_grants(mysql_params, mysql_admin, mysql_database, licenses_table, grants,
                                          missing):
    user, password = f"ridadov_chk_{uuid.uuid4().hex[:8]}", f"pw-{uuid.uuid4().hex}"
    with mysql_admin.cursor() as cursor:
        cursor.execute(f"CREATE USER '{user}'@'%' IDENTIFIED BY '{password}'")
    try:
        with mysql_admin.cursor() as cursor:
            for grant in grants:
                on = grant.format(db=mysql_database, prefix=mysql_database[:-8])
                cursor.execute(f"GRANT {on} TO '{user}'@'%'")
        params = dict(mysql_params, user=user, password=password)
        status, output, _ = run_check(*mysql_args(params, mysql_database, "--json"), password=password)
        finding = findings(output)["privileges"]
        assert finding["details"]["missing"] == missing
        assert finding["status"] == (WARN if missing else "ok")
        assert status == 0

        store = MySQLDatabase(database=mysql_database, **params)
        try:
            store.connect()
            connected = True
        except Exception:
            connected = False
        finally:
            store.close()
        assert connected is ("CREATE" not in missing)
    finally:
        with mysql_admin.cursor() as cursor:
            cursor.execute(f"DROP USER IF EXISTS '{user}'@'%'")


def closed_port():
    import socket

    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def test_no_connection_is_exit_status_2(mysql_params):
    params = dict(mysql_params, port=closed_port())
    status, output, error = run_check(*mysql_args(params, "licensing"))
    assert (status, output) == (2, "")
    assert error.startswith(f"ridadov.check: cannot connect to MySQL at 127.0.0.1:{params['port']}")

    status, output, _ = run_check(*mysql_args(params, "licensing", "--json"))
    assert status == 2 and json.loads(output)["exit_code"] == 2


def test_a_refused_login_is_exit_status_2_and_the_password_is_not_shown(mysql_params):
    params = dict(mysql_params, user="ridadov_no_such_user")
    status, _, error = run_check(*mysql_args(params, "licensing"), password="a-secret-password")
    assert status == 2 and "(1045) Access denied" in error


@pytest.mark.parametrize("option", ["--password=hunter2", "-p"])
def test_a_password_on_the_command_line_is_refused(option):
    status, output, error = run_check("mysql", "--user", "root", "--database", "d", option, "hunter2")
    assert (status, output) == (2, "")
    assert "RIDADOV_MYSQL_PASSWORD" in error and "hunter2" not in error


# --- MongoDB, on the test server ---------------------------------------------------


def mongo_check(uri, database, *more):
    status, output, _ = run_check("mongodb", uri, database, "--json", "--timeout", "10", *more)
    return status, findings(output) if status != 2 else json.loads(output)


def test_the_unique_index_that_connect_makes(mongo_uri, mongo_database, mongo_options, closing):
    store = closing(MongoDatabase(mongo_uri, mongo_database, **mongo_options))
    store.connect()
    status, found = mongo_check(mongo_uri, mongo_database)
    assert status == 0
    assert found["unique index"]["status"] == "ok"
    assert found["replica set"]["details"]["kind"] == "single"
    assert store.create_license({"license_key": "K-1"})
    assert not store.create_license({"license_key": "K-1"})


def test_records_without_the_unique_index_are_a_risk(mongo_uri, mongo_database, mongo_options, closing):
    client = closing(pymongo.MongoClient(mongo_uri, **mongo_options))
    collection = client[mongo_database]["licenses"]
    collection.insert_one({"license_key": "K-1", "used_hwids": []})
    status, found = mongo_check(mongo_uri, mongo_database)
    assert status == 1
    assert found["unique index"]["status"] == RISK and found["unique index"]["details"]["records"] is True

    # A store on that collection without the index, as after a server that
    # lost its indexes: the duplicate is stored.
    store = MongoDatabase(mongo_uri, mongo_database, **mongo_options)
    store.client, store.db, store.collection = client, client[mongo_database], collection
    assert store.create_license({"license_key": "K-1"})
    assert collection.count_documents({"license_key": "K-1"}) == 2


def test_an_empty_database_is_a_warning(mongo_uri, mongo_database):
    status, found = mongo_check(mongo_uri, mongo_database)
    assert status == 0
    assert found["unique index"]["status"] == WARN and found["unique index"]["details"]["records"] is False


def test_unacknowledged_writes_are_a_risk(mongo_uri, mongo_database, mongo_options, closing):
    uri = mongo_uri + ("&" if "?" in mongo_uri else "?") + "w=0"
    status, found = mongo_check(uri, mongo_database)
    assert status == 1 and found["write concern"]["status"] == RISK

    # The duplicate goes unseen: both writes answer True. (Nothing is read
    # back: the test server answers unacknowledged writes all the same, and
    # the client then meets replies it did not ask for.)
    store = closing(MongoDatabase(uri, mongo_database, **mongo_options))
    store.connect()
    assert [store.create_license({"license_key": "K-1"}) for _ in range(2)] == [True, True]


@pytest.mark.parametrize("uri", ["mongodb://ada:s3cret-pw@127.0.0.1:{port}/", "mongo://ada:s3cret-pw@host/"],
                         ids=["unreachable", "not-a-uri"])
def test_no_connection_to_mongodb_is_exit_status_2_without_the_uri(uri):
    uri = uri.format(port=closed_port())
    status, output, error = run_check("mongodb", "--database", "licensing", "--timeout", "1", mongodb_uri=uri)
    assert (status, output) == (2, "")
    assert error.startswith("ridadov.check: ") and "s3cret-pw" not in error


# --- settings the test servers lack, from a stand-in client -----------------------


class StandInConnection(SelfCursor):
    """Answers the check's statements from a table of (start of the
    statement, rows); every statement is recorded."""

    def __init__(self, answers):
        self.answers = answers
        self.statements = []

    def execute(self, sql, args=None):
        self.statements.append(sql)
        for start, rows in self.answers.items():
            if sql.startswith(start):
                self.result = rows
                return
        raise AssertionError(f"no answer for {sql!r}")

    def close(self):
        pass


def server_answers(**changes):
    """A MariaDB 10.11 that the store would like, changed by `changes`."""
    answers = {
        "SELECT VERSION()": [("10.11.6-MariaDB",)],
        "SELECT @@SESSION.sql_mode": [("STRICT_TRANS_TABLES", "STRICT_TRANS_TABLES")],
        "SELECT DEFAULT_CHARACTER_SET_NAME": [("utf8mb4", "utf8mb4_nopad_bin")],
        "SELECT COLLATION_NAME": [("utf8mb4_nopad_bin", "utf8mb4")],
        "SHOW GRANTS": [("GRANT CREATE, SELECT, INSERT, UPDATE, DELETE ON `licensing`.* TO `app`@`%`",)],
        "SELECT 1 FROM information_schema.TABLES": [(1,)],
        "SELECT @@GLOBAL.read_only": [(0,)],
        "SELECT @@SESSION.autocommit": [(0,)],
        "SHOW SESSION STATUS": [("Ssl_cipher", ""), ("Ssl_version", "")],
        "SHOW GLOBAL VARIABLES LIKE 'wsrep_on'": [("wsrep_on", "OFF")],
        "SHOW GLOBAL STATUS": [],
        "SELECT @@SESSION.wsrep_sync_wait": [(1,)],
        "SHOW GLOBAL VARIABLES WHERE": [],  # MySQL 8's variables, which MariaDB lacks
    }
    answers.update(changes)
    return answers


def galera(status="Primary", state=4, size=3):
    return {
        "SHOW GLOBAL VARIABLES LIKE 'wsrep_on'": [("wsrep_on", "ON")],
        "SHOW GLOBAL STATUS": [("wsrep_cluster_status", status), ("wsrep_local_state", str(state)),
                               ("wsrep_cluster_size", str(size))],
    }


TLS_IN_USE = {"SHOW SESSION STATUS": [("Ssl_cipher", "TLS_AES_256_GCM_SHA384"), ("Ssl_version", "TLSv1.3")]}
ROOT_GRANTS = {"SHOW GRANTS": [("GRANT ALL PRIVILEGES ON *.* TO `root`@`%` IDENTIFIED BY PASSWORD "
                                "'*2470C0C06DEE42FD1618BB99005ADCA2EC9D1E19' WITH GRANT OPTION",)]}

# (the server's answers, the check's settings, {finding: status}, exit status)
STAND_IN_CASES = {
    "as-the-store-likes-it": (server_answers(), {"ssl_disabled": True},
                              {"sql_mode": "ok", "key matching": "ok", "privileges": "ok", "TLS": "ok",
                               "cluster": "info"}, 0),
    "primary-synced-3": (server_answers(**galera()), {},
                         {"cluster": "ok", "node state": "ok", "cluster size": "info", "sync wait": "ok"}, 0),
    "non-primary": (server_answers(**galera(status="non-Primary", state=1, size=1)), {},
                    {"cluster": RISK, "node state": WARN}, 1),
    "donor": (server_answers(**galera(state=2)), {}, {"cluster": "ok", "node state": WARN}, 0),
    "two-nodes": (server_answers(**galera(size=2), **{"SELECT @@SESSION.wsrep_sync_wait": [(0,)]}), {},
                  {"cluster size": WARN, "sync wait": "info"}, 0),
    "tls-unverified": (server_answers(**TLS_IN_USE), {}, {"TLS": WARN}, 0),
    "tls-verified": (server_answers(**TLS_IN_USE), {"ssl_ca": "/etc/ssl/ca.pem", "ssl_verify_cert": True},
                     {"TLS": "ok"}, 0),
    "tls-ca-alone": (server_answers(**TLS_IN_USE), {"ssl_ca": "/etc/ssl/ca.pem"}, {"TLS": WARN}, 0),
    "tls-asked-plain-text": (server_answers(), {"ssl_ca": "/etc/ssl/ca.pem", "ssl_verify_cert": True},
                             {"TLS": RISK}, 1),
    "read-only": (server_answers(**{"SELECT @@GLOBAL.read_only": [(1,)]}), {}, {"read_only": WARN}, 0),
    "read-only-but-admin": (server_answers(**{"SELECT @@GLOBAL.read_only": [(1,)]}, **ROOT_GRANTS), {},
                            {"read_only": WARN, "privileges": "ok"}, 0),
    "mysql-8": (server_answers(**{"SELECT VERSION()": [("8.0.36",)],
                                  "SELECT COLLATION_NAME": [("utf8mb4_0900_ai_ci", "utf8mb4")]}), {},
                {"server": "info", "key matching": WARN}, 0),
}


@pytest.mark.parametrize("answers, settings, expected, exit_code", STAND_IN_CASES.values(), ids=STAND_IN_CASES)
def test_findings_from_a_stand_in_server(monkeypatch, answers, settings, expected, exit_code):
    connection = StandInConnection(answers)

    class StandInClient:
        MySQLError = mysql_check.pymysql.MySQLError

        @staticmethod
        def connect(**config):
            assert config["password"] == "pw" and "database" not in config
            return connection

    monkeypatch.setattr(mysql_check, "pymysql", StandInClient)
    report = mysql_check.check(mysql_check.Settings("db", 3306, "app", "pw", "licensing", **settings))
    statuses = {finding.name: finding.status for finding in report.findings}
    assert {name: statuses.get(name) for name in expected} == expected
    assert report.exit_code == exit_code
    assert all(len(line) <= WIDTH for line in report.text().splitlines())
    assert "2470C0C06DEE42FD" not in report.text() + report.json()  # the password hash of SHOW GRANTS
    assert not any(s.lstrip().upper().startswith(("INSERT", "UPDATE", "DELETE", "CREATE", "ALTER", "DROP", "SET"))
                   for s in connection.statements)  # it only reads


# --- reading SHOW GRANTS ----------------------------------------------------------

GRANT_LINES = [
    ("GRANT ALL PRIVILEGES ON *.* TO `root`@`localhost` WITH GRANT OPTION", (["ALL PRIVILEGES"], ("*", "*"))),
    ("GRANT USAGE ON *.* TO `app`@`%` IDENTIFIED BY PASSWORD '*ABC'", (["USAGE"], ("*", "*"))),
    ("GRANT SELECT, INSERT ON `lic\\_db`.* TO `app`@`%`", (["SELECT", "INSERT"], ("lic\\_db", "*"))),
    ("GRANT SELECT (`license_key`, `notes`), DELETE ON `db`.`licenses` TO `app`@`%`", (["DELETE"], ("db", "licenses"))),
    ("GRANT UPDATE ON `we``ird`.`licenses` TO `app`@`%`", (["UPDATE"], ("we`ird", "licenses"))),
    ("GRANT READ_ONLY ADMIN ON *.* TO `ops`@`%`", (["READ_ONLY ADMIN"], ("*", "*"))),
    ("GRANT `reporting` TO `app`@`%`", None),
    ("GRANT PROXY ON ''@'%' TO 'root'@'localhost' WITH GRANT OPTION", None),
    ("GRANT EXECUTE ON PROCEDURE `db`.`p` TO `app`@`%`", None),
]


@pytest.mark.parametrize("line, parsed", GRANT_LINES)
def test_grant_lines(line, parsed):
    assert mysql_check.parse_grant(line) == parsed


@pytest.mark.parametrize(
    "pattern, database, matches",
    [("lic%", "licensing", True), ("lic\\_db", "lic_db", True), ("lic\\_db", "licxdb", False),
     ("lic_db", "licxdb", True), ("licensing", "Licensing", False), ("a.b", "axb", False)],
)
def test_database_patterns_of_grants(pattern, database, matches):
    assert mysql_check.database_pattern_matches(pattern, database) is matches


# A role, granted with the store's privileges, and a default role or not:
# (SET DEFAULT ROLE, the roles finding, the privileges finding).
@pytest.mark.parametrize("default_role, roles_status, privileges_status", [(True, "info", "ok"), (False, WARN, WARN)],
                         ids=["default-role", "not-a-default-role"])
def test_privileges_through_a_role(mysql_params, mysql_admin, mysql_database, licenses_table, default_role,
                                   roles_status, privileges_status):
    suffix = uuid.uuid4().hex[:8]
    user, role, password = f"ridadov_chk_{suffix}", f"ridadov_role_{suffix}", f"pw-{uuid.uuid4().hex}"
    with mysql_admin.cursor() as cursor:
        cursor.execute(f"CREATE ROLE `{role}`")
        cursor.execute(f"CREATE USER '{user}'@'%' IDENTIFIED BY '{password}'")
    try:
        with mysql_admin.cursor() as cursor:
            cursor.execute(f"GRANT CREATE, SELECT, INSERT, UPDATE, DELETE ON `{mysql_database}`.* TO `{role}`")
            cursor.execute(f"GRANT `{role}` TO '{user}'@'%'")
            if default_role:
                cursor.execute(f"SET DEFAULT ROLE `{role}` FOR '{user}'@'%'")
        params = dict(mysql_params, user=user, password=password)
        status, output, _ = run_check(*mysql_args(params, mysql_database, "--json"), password=password)
        found = findings(output)
        assert (found["roles"]["status"], found["privileges"]["status"]) == (roles_status, privileges_status)
        assert found["roles"]["details"]["granted"] == [f"{role}@%"]

        # What the store meets: a role not active at login gives it nothing,
        # and connect()'s CREATE DATABASE is refused.
        store = MySQLDatabase(database=mysql_database, **params)
        try:
            store.connect()
            connected = store.create_license({"license_key": "K-1"}) is True
        except Exception:
            connected = False
        finally:
            store.close()
        assert connected is default_role
    finally:
        with mysql_admin.cursor() as cursor:
            cursor.execute(f"DROP USER IF EXISTS '{user}'@'%'")
            cursor.execute(f"DROP ROLE IF EXISTS `{role}`")
