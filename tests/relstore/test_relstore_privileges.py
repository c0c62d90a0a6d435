"""The relational store as a user holding only what the record operations
need: SELECT, INSERT, UPDATE and DELETE on the table `licenses`. Its
CREATE DATABASE and CREATE TABLE are refused (1044, 1142); connect() goes
on when the database and the table exist, and raises the refusal when
either is missing."""

import contextlib
import uuid

import pytest

from ridadov.database.relstore import MySQLDatabase


@pytest.fixture
def make_user(mysql_admin):
    """Makes users with the given grants ({db} is the database); drops them
    after the test."""
    made = []

    def make(database, *grants):
        user, password = f"ridadov_lp_{uuid.uuid4().hex[:8]}", f"pw-{uuid.uuid4().hex}"
        with mysql_admin.cursor() as cursor:
            cursor.execute(f"CREATE USER '{user}'@'%' IDENTIFIED BY '{password}'")
            made.append(user)
            for grant in grants:
                cursor.execute(f"GRANT {grant.format(db=database)} TO '{user}'@'%'")
        return {"user": user, "password": password}

    yield make
    with mysql_admin.cursor() as cursor:
        for user in made:
            cursor.execute(f"DROP USER IF EXISTS '{user}'@'%'")


RECORD_GRANT = "SELECT, INSERT, UPDATE, DELETE ON `{db}`.`licenses`"


def test_the_least_privileged_user_connects_and_runs_every_operation(mysql_params, mysql_database, closing,
                                                                    make_user):
    closing(MySQLDatabase(database=mysql_database, **mysql_params)).connect()  # the table, made by an admin
    account = make_user(mysql_database, RECORD_GRANT)
    store = closing(MySQLDatabase(database=mysql_database, **{**mysql_params, **account}))
    store.connect()
    assert store.create_license({"license_key": "K-1", "max_hwids": 2})
    assert store.get_license("K-1")["max_hwids"] == 2
    assert store.update_license("K-1", {"notes": "n"})
    assert store.add_hwid("K-1", "hw-1")
    assert [record["used_hwids"] for record in store.list_licenses()] == [["hw-1"]]
    assert store.delete_license("K-1")
    assert store.get_license("K-1") is None
    store.close()
    store.connect()  # again, on the same terms


# What exists beforehand, the grants, and the error connect() raises.
MISSING = {
    "no-database": (None, ["SELECT, INSERT, UPDATE, DELETE ON `{db}`.*"], 1044),
    "no-table": ("database", ["SELECT, INSERT, UPDATE, DELETE ON `{db}`.*"], 1142),
}


@pytest.mark.parametrize("made, grants, number", MISSING.values(), ids=MISSING)
def test_a_refused_creation_raises_when_what_it_would_make_is_missing(mysql_params, mysql_admin, mysql_database,
                                                                      mysql_client, make_user, made, grants,
                                                                      number):
    if made == "database":
        with mysql_admin.cursor() as cursor:
            cursor.execute(f"CREATE DATABASE `{mysql_database}`")
    account = make_user(mysql_database, *grants)
    store = MySQLDatabase(database=mysql_database, **{**mysql_params, **account})
    with pytest.raises(mysql_client.MySQLError) as raised:
        store.connect()
    assert raised.value.args[0] == number
    with contextlib.suppress(mysql_client.Error):
        store.close()
