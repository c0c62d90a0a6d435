"""`python -m ridadov.check` as an operator and an attacker meet it: no value
of the command line is ever printed, no password is taken from it, waits
are bounded, refused logins are named as such, and the privileges and
advice it reports are what the store needs and the server takes."""

import json
import socket
import uuid

import pymongo
import pytest

from ridadov.check import mongodb as mongodb_check
from ridadov.check import mysql as mysql_check
from ridadov.check.report import RISK, WARN
from ridadov.database.relstore import MySQLDatabase
from test_check import findings, mysql_args, run_check

SECRET = "s3cret-VALUE"

# Command lines that argparse would answer with the typed words, or that
# carry a password.
COMMAND_LINES = {
    "short-password": ["mysql", "--user", "u", "--database", "d", f"-p{SECRET}"],
    "abbreviated-password": ["mysql", "--user", "u", "--database", "d", f"--passw={SECRET}"],
    "not-an-int": ["mysql", "--user", "u", "--database", "d", "--port", SECRET],
    "unknown-option": ["mysql", "--user", "u", "--database", "d", f"--bogus={SECRET}"],
    "extra-word": ["mysql", "--user", "u", "--database", "d", SECRET],
    "unknown-server": [SECRET],
    "timeout-not-a-number": ["mongodb", "--database", "d", "--timeout", SECRET],
    "mongodb-uri-with-password": ["mongodb", f"mongodb://ada:{SECRET}@127.0.0.1:1/", "--database", "d"],
    "mongodb-uri-option-password": ["mongodb", f"mongodb://127.0.0.1:1/?tlsCertificateKeyFilePassword={SECRET}",
                                    "--database", "d"],
}


@pytest.mark.parametrize("args", COMMAND_LINES.values(), ids=COMMAND_LINES)
def test_no_value_of_the_command_line_is_printed(args):
    status, output, error = run_check(*args)
    assert (status, output) == (2, "")
    assert error.startswith("ridadov.check: ") and SECRET not in error


@pytest.mark.parametrize("args", [["-p", SECRET], [f"--password={SECRET}"], [f"-p{SECRET}"]])
def test_a_password_option_names_the_variable(args):
    _, _, error = run_check("mysql", "--user", "u", "--database", "d", *args)
    assert "RIDADOV_MYSQL_PASSWORD" in error


def test_the_mongodb_uri_comes_from_the_environment(mongo_uri, mongo_database):
    status, output, _ = run_check("mongodb", "--database", mongo_database, "--json", "--timeout", "10",
                                  mongodb_uri=mongo_uri)
    assert status == 0 and json.loads(output)["target"]["database"] == mongo_database


def test_a_missing_mongodb_uri_is_said(mongo_database):
    status, _, error = run_check("mongodb", "--database", mongo_database, mongodb_uri="")
    assert status == 2 and "RIDADOV_MONGODB_URI" in error


def test_credentials_the_server_refuses_are_an_authentication_failure(mongo_uri):
    uri = mongo_uri.replace("mongodb://", f"mongodb://ada:{SECRET}@", 1)
    status, _, error = run_check("mongodb", "--database", "licensing", "--timeout", "10", mongodb_uri=uri)
    assert status == 2 and SECRET not in error
    assert "authentication failed" in error and "cannot reach" not in error


@pytest.fixture
def silent_server():
    """A loopback port whose socket accepts connections (the kernel's
    backlog) and never says anything."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        yield listener.getsockname()[1]


@pytest.mark.parametrize("as_json", [False, True])
def test_connect_timeout_bounds_a_server_that_never_answers(silent_server, as_json):
    # Without the bound the check waited for its 30 s read timeout; the
    # subprocess's own limit makes that a failure here.
    args = ["mysql", "--port", str(silent_server), "--user", "u", "--database", "d", "--connect-timeout", "1"]
    status, output, error = run_check(*args, *(["--json"] if as_json else []), timeout=15)
    assert status == 2
    assert "cannot connect to MySQL" in (json.loads(output)["error"] if as_json else error)


@pytest.mark.parametrize("password, hint", [("", "no password was sent"), ("wrong-pw", "check the user")])
def test_a_refused_login_is_named_with_the_password_variable(mysql_params, password, hint):
    params = dict(mysql_params, user=f"ridadov_nouser_{uuid.uuid4().hex[:6]}")
    status, _, error = run_check(*mysql_args(params, "licensing"), password=password)
    text = " ".join(error.split())
    assert status == 2 and "authentication failed" in text
    assert hint in text and "RIDADOV_MYSQL_PASSWORD" in text


# --- privileges ---------------------------------------------------------------


@pytest.fixture
def account(mysql_admin):
    """Makes a user with the given grants ({db}: the database); drops it after."""
    made = []

    def make(database, *grants):
        user, password = f"ridadov_chk_{uuid.uuid4().hex[:8]}", f"pw-{uuid.uuid4().hex}"
        with mysql_admin.cursor() as cursor:
            cursor.execute(f"CREATE USER '{user}'@'%' IDENTIFIED BY '{password}'")
            made.append(user)
            for grant in grants:
                grant, option = grant.format(db=database), ""
                if grant.endswith(" WITH GRANT OPTION"):
                    grant, option = grant.removesuffix(" WITH GRANT OPTION"), " WITH GRANT OPTION"
                cursor.execute(f"GRANT {grant} TO '{user}'@'%'{option}")
        return user, password

    yield make
    with mysql_admin.cursor() as cursor:
        for user in made:
            cursor.execute(f"DROP USER IF EXISTS '{user}'@'%'")


RECORDS = "SELECT, INSERT, UPDATE, DELETE ON `{db}`.`licenses`"
# The grants, and what the check lists beyond the store's needs ({db}: the database).
EXCESS = {
    "least": ([RECORDS], []),
    "create-too": (["CREATE ON `{db}`.*", RECORDS], []),
    "drop-alter": (["DROP, ALTER ON `{db}`.*", RECORDS], ["DROP on `{db}`.*", "ALTER on `{db}`.*"]),
    "global": (["PROCESS ON *.*", RECORDS], ["PROCESS on *.*"]),
    "grant-option": ([RECORDS + " WITH GRANT OPTION"], ["GRANT OPTION on `{db}`.`licenses`"]),
    "all": (["ALL PRIVILEGES ON `{db}`.*"], ["ALL PRIVILEGES on `{db}`.*"]),
}


@pytest.mark.parametrize("grants, beyond", EXCESS.values(), ids=EXCESS)
def test_privileges_beyond_the_stores_needs_are_listed(mysql_params, mysql_database, closing, account, grants,
                                                      beyond):
    closing(MySQLDatabase(database=mysql_database, **mysql_params)).connect()
    user, password = account(mysql_database, *grants)
    params = dict(mysql_params, user=user, password=password)
    status, output, _ = run_check(*mysql_args(params, mysql_database, "--json"), password=password)
    found = findings(output)
    assert found["excess grants"]["details"]["beyond"] == [entry.format(db=mysql_database) for entry in beyond]
    assert found["excess grants"]["status"] == (WARN if beyond else "ok")
    # Every one of them can connect and use the store, the table being there.
    assert found["privileges"]["status"] == "ok" and status == 0
    store = closing(MySQLDatabase(database=mysql_database, **params))
    store.connect()
    assert store.create_license({"license_key": "K-1"})


def test_root_holds_more_than_the_store_needs(mysql_params, mysql_database):
    _, output, _ = run_check(*mysql_args(mysql_params, mysql_database, "--json"), password=mysql_params["password"])
    beyond = findings(output)["excess grants"]["details"]["beyond"]
    if mysql_params["user"] == "root":
        assert "ALL PRIVILEGES on *.*" in beyond and "GRANT OPTION on *.*" in beyond


# --- advice -------------------------------------------------------------------


def test_a_missing_database_gets_advice_for_a_database(mysql_params, mysql_database):
    _, output, _ = run_check(*mysql_args(mysql_params, mysql_database, "--json"), password=mysql_params["password"])
    finding = findings(output)["key matching"]
    assert "ALTER TABLE" not in finding["meaning"]
    if finding["status"] == WARN:
        assert f"CREATE DATABASE `{mysql_database}`" in finding["meaning"]


def test_the_duplicate_keys_query_finds_keys_that_differ_in_case_or_trailing_spaces(mysql_params, mysql_admin,
                                                                                     mysql_database, closing):
    store = closing(MySQLDatabase(database=mysql_database, **mysql_params))
    store.connect()
    with mysql_admin.cursor() as cursor:
        cursor.execute(f"ALTER TABLE `{mysql_database}`.licenses MODIFY license_key VARCHAR(255) "
                       "CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin")
    for key in ("K-1", "k-1 ", "K-2"):
        assert store.create_license({"license_key": key})
    with mysql_admin.cursor() as cursor:
        cursor.execute(f"USE `{mysql_database}`")
        cursor.execute(mysql_check.DUPLICATE_KEYS_QUERY)
        assert [(key, count) for key, count in cursor.fetchall()] == [("k-1", 2)]
    # Which a case-insensitive collation cannot hold both of.
    assert store.delete_license("k-1 ")
    with mysql_admin.cursor() as cursor:
        cursor.execute(f"ALTER TABLE `{mysql_database}`.licenses MODIFY license_key VARCHAR(255) "
                       "CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci")
    # Under a case-insensitive collation the finding gives the query.
    _, output, _ = run_check(*mysql_args(mysql_params, mysql_database, "--json"), password=mysql_params["password"])
    assert mysql_check.DUPLICATE_KEYS_QUERY in " ".join(findings(output)["key matching"]["meaning"].split())


# --- the JSON summary ---------------------------------------------------------


def test_the_json_summary_counts_the_findings(mysql_params, mysql_database):
    status, output, _ = run_check(*mysql_args(mysql_params, mysql_database, "--json"),
                                  password=mysql_params["password"])
    document = json.loads(output)
    statuses = [finding["status"] for finding in document["findings"]]
    summary = document["summary"]
    assert {key: summary[key] for key in ("risks", "warnings", "info", "ok")} == {
        "risks": statuses.count(RISK), "warnings": statuses.count(WARN), "info": statuses.count("info"),
        "ok": statuses.count("ok")}
    assert document["exit_code"] == status == (1 if summary["risks"] else 0)


def test_records_sharing_a_key_are_found_by_the_pipeline_the_finding_gives(mongo_uri, mongo_database,
                                                                          mongo_options, closing):
    client = closing(pymongo.MongoClient(mongo_uri, **mongo_options))
    collection = client[mongo_database]["licenses"]
    collection.insert_many([{"license_key": "K-1"}, {"license_key": "K-1"}, {"license_key": "K-2"}])
    status, output, _ = run_check("mongodb", "--database", mongo_database, "--json", "--timeout", "10",
                                  mongodb_uri=mongo_uri)
    assert status == 1 and mongodb_check.DUPLICATE_KEYS_PIPELINE in findings(output)["unique index"]["meaning"]
    pipeline = [{"$group": {"_id": "$license_key", "n": {"$sum": 1}}}, {"$match": {"n": {"$gt": 1}}}]
    assert [(found["_id"], found["n"]) for found in collection.aggregate(pipeline)] == [("K-1", 2)]
