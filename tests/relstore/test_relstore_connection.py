"""Configuration, connect and close of MySQLDatabase: the client calls, seen
through the recording client, and their effect on the real server."""

import uuid

import pytest

from ridadov.database import relstore

from .fakes import TABLE_SQL, connect_log

MySQLDatabase = relstore.MySQLDatabase
NO_NAME = "Database name ('database' or 'db') must be provided in config."

class FormattedName:
    """A database name that is no str: formatted for the statement, passed
    itself to the client."""

    def __format__(self, fmt):
        assert fmt == ""
        return "from_format"


NAME_OBJECT = FormattedName()


# --- with the recording client -----------------------------------------------


@pytest.mark.parametrize(
    "config, quoted_name, database",
    [
        ({"database": "lic", "host": "h", "port": 3307}, "`lic`", "lic"),
        ({"host": "h", "db": "lic", "port": 3307}, "`lic`", "lic"),
        ({"database": "lic", "host": "h", "db": "other"}, "`lic`", "lic"),
        ({"database": "", "db": "lic", "host": "h"}, "`lic`", "lic"),
        ({"database": None, "db": "lic"}, "`lic`", "lic"),
        ({"database": 7, "host": "h"}, "`7`", 7),
        ({"database": "a`b", "host": "h"}, "`a``b`", "a`b"),
        ({"database": "50%", "host": "h"}, "`50%`", "50%"),
        ({"database": NAME_OBJECT}, "`from_format`", NAME_OBJECT),
    ],
    ids=["database", "db", "both", "empty-database", "none-database", "int", "backtick", "percent", "object"],
)
def test_connect_calls(fake, config, quoted_name, database):
    original = dict(config)
    store = MySQLDatabase(**config)
    assert store.connect() is None

    server = {k: v for k, v in config.items() if k not in ("database", "db")}
    assert fake.log == connect_log(server, quoted_name, database)
    lasting_keywords = fake.log[6][1]
    assert list(lasting_keywords) == ["database", *server]
    assert lasting_keywords["database"] is database
    assert store.connection is fake.connections[1]
    assert store.config == original


@pytest.mark.parametrize(
    "config",
    [{}, {"host": "h"}, {"database": ""}, {"database": "", "db": ""}, {"database": None, "db": 0}, {"db": []}],
)
def test_connect_without_a_database_name(fake, config):
    store = MySQLDatabase(**config)
    with pytest.raises(ValueError) as info:
        store.connect()
    assert str(info.value) == NO_NAME
    assert fake.log == []
    assert store.connection is None


FULL = connect_log({}, "`lic`", "lic")


@pytest.mark.parametrize(
    "call, nth, expected, connected",
    [
        ("connect", 1, lambda e: FULL[:1], False),
        ("cursor", 1, lambda e: [*FULL[:2], ("close", 1)], False),
        ("execute", 1, lambda e: [*FULL[:3], ("exit", 1, RuntimeError, e), ("close", 1)], False),
        ("commit", 1, lambda e: FULL[:6], False),
        ("connect", 2, lambda e: FULL[:7], False),
        ("cursor", 2, lambda e: FULL[:8], True),
        ("execute", 2, lambda e: [*FULL[:9], ("exit", 2, RuntimeError, e)], True),
        ("commit", 2, lambda e: FULL, True),
    ],
    ids=[
        "temporary-connect",
        "temporary-cursor",
        "database-statement",
        "temporary-commit",
        "lasting-connect",
        "table-cursor",
        "table-statement",
        "table-commit",
    ],
)
def test_client_errors_propagate_from_connect(fake, call, nth, expected, connected):
    store = MySQLDatabase(database="lic")
    error = RuntimeError("boom")
    fake.fail(call, error, nth)
    with pytest.raises(RuntimeError) as info:
        store.connect()
    assert info.value is error
    assert fake.log == expected(error)
    assert store.connection is (fake.connections[1] if connected else None)


class UnformattableName:
    def __format__(self, fmt):
        raise LookupError("no text for this name")


def test_a_name_that_cannot_be_formatted_fails_inside_the_cursor_block(fake):
    store = MySQLDatabase(database=UnformattableName())
    with pytest.raises(LookupError) as info:
        store.connect()
    # The cursor is opened and entered first; its __exit__ sees the error.
    assert fake.log == [*FULL[:2], ("exit", 1, LookupError, info.value), ("close", 1)]
    assert store.connection is None


@pytest.mark.parametrize("first_failure", [None, "cursor", "execute", "commit"])
def test_failing_close_of_the_temporary_connection(fake, first_failure):
    store = MySQLDatabase(database="lic")
    closing = OSError("close")
    fake.fail("close", closing)
    first = None
    if first_failure:
        first = RuntimeError(first_failure)
        fake.fail(first_failure, first)
    with pytest.raises(OSError) as info:
        store.connect()
    assert info.value is closing
    assert closing.__context__ is first
    assert fake.log[-1] == ("close", 1)
    assert [entry for entry in fake.log if entry[0] == "connect"] == [("connect", {})]
    assert store.connection is None


def test_exit_returning_true_suppresses_the_error(fake):
    fake.exit_result = 1
    errors = RuntimeError("database"), RuntimeError("table")
    fake.fail("execute", errors[0], 1)
    fake.fail("execute", errors[1], 2)
    store = MySQLDatabase(database="lic")
    store.connect()
    expected = list(FULL)
    expected[3] = ("exit", 1, RuntimeError, errors[0])
    expected[9] = ("exit", 2, RuntimeError, errors[1])
    assert fake.log == expected
    assert store.connection is fake.connections[1]


def test_connect_twice_keeps_the_first_connection_open(fake):
    store = MySQLDatabase(database="lic")
    store.connect()
    fake.log.clear()
    store.connect()
    assert fake.log == connect_log({}, "`lic`", "lic", first=3)
    assert store.connection is fake.connections[3]


def test_close(fake):
    store = MySQLDatabase(database="lic")
    assert store.close() is None
    assert fake.log == []

    store.connect()
    fake.log.clear()
    assert store.close() is None
    assert fake.log == [("close", 2)]
    assert store.connection is None
    assert store.close() is None
    assert fake.log == [("close", 2)]

    store.connect()
    assert store.connection is fake.connections[3]


def test_failing_close_keeps_the_connection(fake_store, fake):
    error = OSError("close")
    fake.fail("close", error)
    with pytest.raises(OSError) as info:
        fake_store.close()
    assert info.value is error
    assert fake_store.connection is fake.connections[1]


def test_config_is_read_at_each_connect(fake):
    store = MySQLDatabase(database="one", host="h")
    store.config["database"] = "two"
    store.config["port"] = 3307
    del store.config["host"]
    store.connect()
    assert fake.log == connect_log({"port": 3307}, "`two`", "two")

    fake.log.clear()
    store.config = {"db": "three", "user": "u"}
    store.connect()
    assert fake.log == connect_log({"user": "u"}, "`three`", "three", first=3)


# --- against the server ------------------------------------------------------

# name, data type, length of a varchar, default, nullable, key
LICENSE_COLUMNS = [
    ("license_key", "varchar", 255, None, "NO", "PRI"),
    ("client_name", "varchar", 255, None, "YES", ""),
    ("client_email", "varchar", 255, None, "YES", ""),
    ("status", "varchar", 50, "active", "YES", ""),
    ("max_hwids", "int", None, "1", "YES", ""),
    ("used_hwids", "text", None, None, "YES", ""),
    ("created_at", "datetime", None, None, "YES", ""),
    ("expires_at", "datetime", None, None, "YES", ""),
    ("notes", "text", None, None, "YES", ""),
]


def table_columns(admin, database):
    with admin.cursor() as cur:
        cur.execute(
            "SELECT COLUMN_NAME, DATA_TYPE, CHARACTER_MAXIMUM_LENGTH, COLUMN_DEFAULT,"
            " IS_NULLABLE, COLUMN_KEY FROM information_schema.COLUMNS"
            " WHERE TABLE_SCHEMA = %s AND TABLE_NAME = 'licenses' ORDER BY ORDINAL_POSITION",
            (database,),
        )
        rows = cur.fetchall()
    return [
        (
            name,
            data_type,
            length if data_type == "varchar" else None,
            # MariaDB writes a NULL default as the text NULL and quotes strings
            None if default in (None, "NULL") else default.strip("'"),
            nullable,
            key,
        )
        for name, data_type, length, default, nullable, key in rows
    ]


def table_indexes(admin, database):
    with admin.cursor() as cur:
        cur.execute(
            "SELECT INDEX_NAME, COLUMN_NAME FROM information_schema.STATISTICS"
            " WHERE TABLE_SCHEMA = %s AND TABLE_NAME = 'licenses'",
            (database,),
        )
        return list(cur.fetchall())


def databases(admin):
    with admin.cursor() as cur:
        cur.execute("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA")
        return {name for (name,) in cur.fetchall()}


def test_connect_creates_the_database_and_table(open_store, mysql_admin, mysql_database):
    store = open_store()
    assert table_columns(mysql_admin, mysql_database) == LICENSE_COLUMNS
    assert table_indexes(mysql_admin, mysql_database) == [("PRIMARY", "license_key")]
    with store.connection.cursor() as cur:
        cur.execute("SELECT DATABASE()")
        assert cur.fetchone() == (mysql_database,)


def test_connect_twice_and_close_twice(open_store, mysql_admin, mysql_database):
    store = open_store()
    first = store.connection
    assert store.create_license({"license_key": "K"}) is True
    store.connect()
    second = store.connection
    try:
        assert second is not first
        assert first.open and second.open
        assert store.get_license("K")["license_key"] == "K"
        assert table_columns(mysql_admin, mysql_database) == LICENSE_COLUMNS
    finally:
        first.close()
    store.close()
    assert store.connection is None
    assert not second.open
    store.close()
    assert store.connection is None


def test_wrong_password_raises_the_client_error(mysql_params, mysql_database, mysql_admin, mysql_client):
    params = {**mysql_params, "password": "not-the-password-" + uuid.uuid4().hex}
    store = MySQLDatabase(database=mysql_database, **params)
    with pytest.raises(mysql_client.OperationalError) as info:
        store.connect()
    assert info.value.args[0] == 1045  # access denied
    assert store.connection is None
    assert mysql_database not in databases(mysql_admin)


def test_missing_database_name_contacts_no_server(mysql_params):
    store = MySQLDatabase(**mysql_params)
    with pytest.raises(ValueError) as info:
        store.connect()
    assert str(info.value) == NO_NAME
    assert store.connection is None


def test_hyphenated_database_name(mysql_params, mysql_database, mysql_admin, drop_later):
    name = mysql_database + "-with-hyphens"
    drop_later.append(name)
    store = MySQLDatabase(database=name, **mysql_params)
    store.connect()
    try:
        assert name in databases(mysql_admin)
        assert table_columns(mysql_admin, name) == LICENSE_COLUMNS
        assert store.create_license({"license_key": "K"}) is True
    finally:
        store.close()


def test_database_name_cannot_inject_a_statement(mysql_params, mysql_admin, drop_later):
    token = uuid.uuid4().hex[:8]
    victim = f"ridadov_victim_{token}"
    hostile = f"ridadov_{token}`; DROP DATABASE {victim}; #"
    drop_later.extend([victim, hostile])
    with mysql_admin.cursor() as cur:
        cur.execute(f"CREATE DATABASE {victim}")
    before = databases(mysql_admin)

    store = MySQLDatabase(database=hostile, **mysql_params)
    store.connect()
    store.close()

    after = databases(mysql_admin)
    assert {name for name in before ^ after if token in name} == {hostile}
    assert victim in after
    assert table_columns(mysql_admin, hostile) == LICENSE_COLUMNS
