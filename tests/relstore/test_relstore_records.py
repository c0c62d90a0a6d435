"""The record operations of MySQLDatabase: their SQL and parameters and how
they end transactions, seen through the recording client, and their effect
on the real server, including concurrent writers."""

import copy
import datetime
import enum
import json
import time

import pymysql
import pytest

from ridadov.database import relstore

from store_helpers import DictSub, ListSub, StrSub, add_identifiers, run_threads

from .fakes import DictCursor

MySQLDatabase = relstore.MySQLDatabase

COLUMNS = (
    "license_key, client_name, client_email, status, max_hwids, used_hwids, created_at, expires_at, notes"
)
SELECT_ONE = f"SELECT {COLUMNS} FROM licenses WHERE license_key = %s"
SELECT_ALL = f"SELECT {COLUMNS} FROM licenses"
LOCKING_READ = SELECT_ONE + " FOR UPDATE"
DELETE = "DELETE FROM licenses WHERE license_key = %s"
UPDATE_HWIDS = "UPDATE licenses SET `used_hwids` = %s WHERE license_key = %s"
OPEN = ("open", 2)  # the lasting connection asked whether it is still open
EXIT = ("exit", 2, None, None)  # a cursor block of the lasting connection, left normally
MISSING = object()


class Column(str, enum.Enum):
    """Column keys of a str subclass whose format text is not its value."""

    LICENSE_KEY = "license_key"
    STATUS = "status"
    NOTES = "notes"


class FormatKey:
    """A non-str column key: it contributes its format text."""

    def __format__(self, fmt):
        return "odd`%"


class UnassignableRow(dict):
    def __setitem__(self, key, value):
        raise RuntimeError("row refuses item assignment")


# The operations with their failure values.
OPERATIONS = {
    "create_license": (lambda s: s.create_license({"license_key": "k"}), False),
    "get_license": (lambda s: s.get_license("k"), None),
    "update_license": (lambda s: s.update_license("k", {"status": "x"}), False),
    "delete_license": (lambda s: s.delete_license("k"), False),
    "add_hwid": (lambda s: s.add_hwid("k", "h"), False),
    "list_licenses": (lambda s: s.list_licenses(), []),
}
GUARDED = [name for name in OPERATIONS if name != "add_hwid"]
READS = ("get_license", "list_licenses", "add_hwid")


def same(result, expected):
    return type(result) is type(expected) and result == expected


# --- with the recording client -----------------------------------------------


def _write(sql, params):
    return [OPEN, ("cursor", 2), ("execute", sql, params), EXIT, ("commit", 2)]


def _read(cursor_args, execute, fetch):
    return [OPEN, ("cursor", 2, *cursor_args), execute, (fetch,), EXIT, ("commit", 2)]


FORMAT_KEY = FormatKey()


@pytest.mark.parametrize(
    "call, result, expected",
    [
        (
            lambda s: s.create_license({"license_key": "k", "status": "active"}),
            True,
            _write(
                "INSERT INTO licenses (`license_key`, `status`, `used_hwids`) VALUES (%s, %s, %s)",
                ["k", "active", "[]"],
            ),
        ),
        (
            lambda s: s.create_license({}),
            True,
            _write("INSERT INTO licenses (`used_hwids`) VALUES (%s)", ["[]"]),
        ),
        (
            lambda s: s.create_license({"a`b": 1, "50%": 2, StrSub("notes"): 3, "%s": 4}),
            True,
            _write(
                "INSERT INTO licenses (`a``b`, `50%%`, `notes`, `%%s`, `used_hwids`)"
                " VALUES (%s, %s, %s, %s, %s)",
                [1, 2, 3, 4, "[]"],
            ),
        ),
        (
            lambda s: s.get_license("k"),
            None,
            _read([DictCursor], ("execute", SELECT_ONE, ("k",)), "fetchone"),
        ),
        (
            lambda s: s.update_license("k", {"status": "revoked", "max_hwids": 3}),
            True,
            _write(
                "UPDATE licenses SET `status` = %s, `max_hwids` = %s WHERE license_key = %s",
                ["revoked", 3, "k"],
            ),
        ),
        (
            lambda s: s.update_license("k", {"a`b": 1, "50%": 2, 7: 3, FORMAT_KEY: 4}),
            True,
            _write(
                "UPDATE licenses SET `a``b` = %s, `50%%` = %s, `7` = %s, `odd``%%` = %s"
                " WHERE license_key = %s",
                [1, 2, 3, 4, "k"],
            ),
        ),
        (
            lambda s: s.create_license({Column.LICENSE_KEY: "k", Column.STATUS: "x"}),
            True,
            _write(
                "INSERT INTO licenses (`license_key`, `status`, `used_hwids`) VALUES (%s, %s, %s)",
                ["k", "x", "[]"],
            ),
        ),
        (
            lambda s: s.update_license("k", {Column.STATUS: "x", StrSub("notes"): "n"}),
            True,
            _write("UPDATE licenses SET `status` = %s, `notes` = %s WHERE license_key = %s", ["x", "n", "k"]),
        ),
        (
            lambda s: s.update_license("k", {"license_key": "new"}),
            True,
            _write("UPDATE licenses SET `license_key` = %s WHERE license_key = %s", ["new", "k"]),
        ),
        (
            lambda s: s.delete_license("k"),
            True,
            _write(DELETE, ("k",)),
        ),
        (
            lambda s: s.list_licenses(),
            [],
            _read([DictCursor], ("execute", SELECT_ALL), "fetchall"),
        ),
    ],
    ids=[
        "create",
        "create-empty",
        "create-quoted-keys",
        "get",
        "update",
        "update-quoted-keys",
        "create-str-subclass-keys",
        "update-str-subclass-keys",
        "update-key-column",
        "delete",
        "list",
    ],
)
def test_statements(fake_store, fake, call, result, expected):
    assert same(call(fake_store), result)
    assert fake.log == expected


@pytest.mark.parametrize(
    "value, stored",
    [
        (["a", "b"], '["a", "b"]'),
        (ListSub(["x"]), '["x"]'),
        ([1, None, {"k": "v"}], '[1, null, {"k": "v"}]'),
        ([], "[]"),
        (None, "[]"),
        (MISSING, "[]"),
    ],
    # A value that is neither a list nor None is refused with TypeError
    # (test_relstore_record_checks).
    ids=["list", "list-subclass", "mixed-list", "empty-list", "none", "missing"],
)
def test_create_encodes_used_hwids(fake_store, fake, value, stored):
    if value is MISSING:
        data = {"license_key": "k"}
        columns, params = "`license_key`, `used_hwids`", ["k", stored]
    else:
        data = {"used_hwids": value, "license_key": "k"}
        columns, params = "`used_hwids`, `license_key`", [stored, "k"]
    snapshot = copy.deepcopy(data)

    assert fake_store.create_license(data) is True
    assert fake.log[2] == ("execute", f"INSERT INTO licenses ({columns}) VALUES (%s, %s)", params)
    assert data == snapshot
    if value is not MISSING:
        assert data["used_hwids"] is value


@pytest.mark.parametrize(
    "value, param",
    [
        (["a", "b"], '["a", "b"]'),
        (ListSub(["x"]), '["x"]'),
        (None, None),
        (("a",), ("a",)),
        ('["a"]', '["a"]'),
        (5, 5),
    ],
    ids=["list", "list-subclass", "none", "tuple", "json-str", "int"],
)
def test_update_encodes_only_lists(fake_store, fake, value, param):
    data = {"used_hwids": value}
    snapshot = copy.deepcopy(data)
    assert fake_store.update_license("k", data) is True
    assert fake.log[2] == ("execute", UPDATE_HWIDS, [param, "k"])
    assert data == snapshot
    assert data["used_hwids"] is value


@pytest.mark.parametrize(
    "data, message",
    [
        ({1: "x"}, "sequence item 0: expected str instance, int found"),
        ({"license_key": "k", b"notes": "x"}, "sequence item 1: expected str instance, bytes found"),
        ({"used_hwids": [], None: 1}, "sequence item 1: expected str instance, NoneType found"),
    ],
)
def test_create_with_a_key_that_is_no_str(fake_store, fake, data, message):
    with pytest.raises(TypeError) as info:
        fake_store.create_license(data)
    assert str(info.value) == message
    assert fake.log == []


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s: s.create_license({"used_hwids": [{1, 2}]}), "Object of type set is not JSON serializable"),
        (
            lambda s: s.update_license("k", {"used_hwids": ["a", object()]}),
            "Object of type object is not JSON serializable",
        ),
    ],
    ids=["create", "update"],
)
def test_unencodable_used_hwids(fake_store, fake, call, message):
    with pytest.raises(TypeError) as info:
        call(fake_store)
    assert str(info.value) == message
    assert fake.log == []


def test_update_with_nothing_to_set(fake_store, fake):
    assert fake_store.update_license("k", {}) is False
    assert fake.log == []


@pytest.mark.parametrize(
    "stored, decoded",
    [
        (None, []),
        ("", []),
        ("not json", []),
        ('["a",', []),
        (MISSING, []),
        ('["a", "b"]', ["a", "b"]),
        ("null", None),
        ("5", 5),
        ('{"a": 1}', {"a": 1}),
    ],
    ids=["null", "empty", "invalid", "truncated", "missing", "list", "json-null", "int", "object"],
)
@pytest.mark.parametrize("read", ["get_license", "list_licenses"])
def test_reads_decode_used_hwids(fake_store, fake, read, stored, decoded):
    row = {"license_key": "k", "status": "active"}
    if stored is not MISSING:
        row["used_hwids"] = stored
    if read == "get_license":
        fake.results.append(row)
        assert fake_store.get_license("k") is row
    else:
        fake.results.append([row])
        result = fake_store.list_licenses()
        assert len(result) == 1 and result[0] is row
    assert row == {"license_key": "k", "status": "active", "used_hwids": decoded}
    assert fake.log[-1] == ("commit", 2)


def test_a_row_that_is_not_exactly_a_dict(fake_store, fake):
    row = DictSub(license_key="k", used_hwids="[]")
    fake.results.append(row)
    assert fake_store.get_license("k") is None
    assert fake.log[-2:] == [("rollback", 2), OPEN]
    assert ("commit", 2) not in fake.log

    fake.results.append([row])
    assert fake_store.list_licenses() == [row]


@pytest.mark.parametrize(
    "operation, call",
    [
        ("create_license", "cursor"),
        ("create_license", "execute"),
        ("create_license", "commit"),
        ("get_license", "cursor"),
        ("get_license", "execute"),
        ("get_license", "fetchone"),
        ("get_license", "commit"),
        ("update_license", "execute"),
        ("update_license", "commit"),
        ("delete_license", "execute"),
        ("delete_license", "commit"),
        ("list_licenses", "cursor"),
        ("list_licenses", "execute"),
        ("list_licenses", "fetchall"),
        ("list_licenses", "commit"),
    ],
)
@pytest.mark.parametrize("rollback_fails", [False, True], ids=["rollback", "failing-rollback"])
def test_failed_database_work_is_rolled_back(fake_store, fake, operation, call, rollback_fails):
    run, failure_value = OPERATIONS[operation]
    fake.fail(call, pymysql.err.OperationalError(2013, "Lost connection"))
    if rollback_fails:
        fake.fail("rollback", pymysql.err.InterfaceError(0, ""))
    assert same(run(fake_store), failure_value)
    # A read asks whether the connection was lost; this one was not.
    tail = [("rollback", 2), OPEN] if operation in READS else [("rollback", 2)]
    assert fake.log[-len(tail) :] == tail
    assert fake.log.count(("rollback", 2)) == 1
    commits = [entry for entry in fake.log if entry[0] == "commit"]
    assert commits == ([("commit", 2)] if call == "commit" else [])


@pytest.mark.parametrize("operation", ["create_license", "get_license", "list_licenses"])
def test_a_rollback_interrupted_after_a_failure_keeps_it_as_context(fake_store, fake, operation):
    # The rollback runs while the failure is being handled, as in an except
    # block, so an interrupt from the rollback still shows what failed.
    run, _ = OPERATIONS[operation]
    failure = pymysql.err.OperationalError(2013, "Lost connection")
    fake.fail("execute", failure)
    fake.fail("rollback", SystemExit(3))
    with pytest.raises(SystemExit) as info:
        run(fake_store)
    assert info.value.__context__ is failure


class Interrupted(BaseException):
    """Stands for KeyboardInterrupt, which would end the test run if it
    escaped."""


@pytest.mark.parametrize(
    "rollback_error, escapes",
    [
        (None, Interrupted),
        (pymysql.err.InterfaceError(0, ""), Interrupted),
        (SystemExit(3), SystemExit),
    ],
    ids=["rollback", "rollback-raises-exception", "rollback-raises-system-exit"],
)
@pytest.mark.parametrize(
    "operation, call, nth, tail",
    [
        ("create_license", "execute", 1, ["execute", "exit", "rollback"]),
        ("get_license", "fetchone", 1, ["fetchone", "exit", "rollback"]),
        ("update_license", "commit", 1, ["commit", "rollback"]),
        ("delete_license", "execute", 1, ["execute", "exit", "rollback"]),
        ("list_licenses", "fetchall", 1, ["fetchall", "exit", "rollback"]),
        ("add_hwid", "begin", 1, ["begin", "rollback"]),
        ("add_hwid", "fetchone", 1, ["fetchone", "exit", "rollback"]),
        # The write of a new identifier is part of add_hwid's transaction:
        # update_license leaves the rollback to add_hwid, which ends it once.
        ("add_hwid", "execute", 2, ["execute", "exit", "rollback"]),
        # Ending the read of an identifier already present.
        ("add_hwid", "commit", 1, ["commit", "rollback"]),
    ],
    ids=[
        "create-execute",
        "get-fetchone",
        "update-commit",
        "delete-execute",
        "list-fetchall",
        "add-hwid-begin",
        "add-hwid-fetchone",
        "add-hwid-write",
        "add-hwid-closing-commit",
    ],
)
def test_interrupt_propagates_after_a_rollback(fake_store, fake, operation, call, nth, tail, rollback_error, escapes):
    run, _ = OPERATIONS[operation]
    fake.results.append({"license_key": "k", "used_hwids": '["h"]' if call == "commit" else "[]"})
    interrupt = Interrupted()
    fake.fail(call, interrupt, nth)
    if rollback_error is not None:
        fake.fail("rollback", rollback_error)
    with pytest.raises(escapes) as info:
        run(fake_store)
    if escapes is Interrupted:
        assert info.value is interrupt
        assert info.value.__context__ is None
    else:
        assert info.value is rollback_error
        assert info.value.__context__ is interrupt
    assert [entry[0] for entry in fake.log[-len(tail) :]] == tail
    assert fake.log.count(("commit", 2)) == (call == "commit")
    if "exit" in tail:
        assert ("exit", 2, Interrupted, interrupt) in fake.log


def _rows_then_failure(*rows):
    yield from rows
    raise RuntimeError("connection lost while reading rows")


@pytest.mark.parametrize(
    "rows, listed, failing_commit",
    [
        (lambda a, b: [a, UnassignableRow(license_key="x"), b], lambda a, b: [a], False),
        (lambda a, b: _rows_then_failure(a), lambda a, b: [a], False),
        (lambda a, b: [a, b], lambda a, b: [a, b], True),
    ],
    ids=["row-refuses-assignment", "rows-stop-with-error", "commit-fails"],
)
def test_list_licenses_returns_the_rows_gathered_before_a_failure(fake_store, fake, rows, listed, failing_commit):
    a = {"license_key": "a", "used_hwids": '["1"]'}
    b = {"license_key": "b", "used_hwids": None}
    fake.results.append(rows(a, b))
    if failing_commit:
        fake.fail("commit", RuntimeError("commit"))
    result = fake_store.list_licenses()
    expected = listed(a, b)
    assert len(result) == len(expected)
    assert all(got is want for got, want in zip(result, expected))
    assert fake.log[-2:] == [("rollback", 2), OPEN]


@pytest.mark.parametrize("operation", list(OPERATIONS))
@pytest.mark.parametrize("state", ["configured", "closed"])
def test_failure_values_without_a_connection(fake, operation, state):
    run, failure_value = OPERATIONS[operation]
    store = MySQLDatabase(database="lic")
    if state == "closed":
        store.connect()
        store.close()
    fake.log.clear()
    assert same(run(store), failure_value)
    assert fake.log == []


# add_hwid


def _locking_read(key="k"):
    return [OPEN, ("begin", 2), ("cursor", 2, DictCursor), ("execute", LOCKING_READ, (key,)), ("fetchone",)]


def _hwids_update(text):
    # Part of add_hwid's transaction: no healing of the connection first.
    return [("cursor", 2), ("execute", UPDATE_HWIDS, [text, "k"]), EXIT, ("commit", 2)]


@pytest.mark.parametrize(
    "stored, hwid, result, tail",
    [
        (MISSING, "h", False, [("commit", 2)]),
        ('["a", "b"]', "a", True, [("commit", 2)]),
        ('["a"]', "b", True, _hwids_update('["a", "b"]')),
        (None, "b", True, _hwids_update('["b"]')),
        ("", "b", True, _hwids_update('["b"]')),
        # Text it cannot extend is never written over: False, nothing written.
        ("not json", "b", False, [("rollback", 2)]),
        ('["a", "b"', "b", False, [("rollback", 2)]),
        # A JSON string would make `in` a substring test.
        ('"hw-12"', "hw-1", False, [("rollback", 2)]),
    ],
    ids=["absent-record", "present", "new", "new-to-null", "new-to-empty-text", "invalid-json", "truncated-json", "json-string"],
)
def test_add_hwid(fake_store, fake, stored, hwid, result, tail):
    if stored is not MISSING:
        fake.results.append({"license_key": "k", "used_hwids": stored})
    assert fake_store.add_hwid("k", hwid) is result
    assert fake.log == [*_locking_read(), EXIT, *tail]


@pytest.mark.parametrize("rollback_fails", [False, True], ids=["rollback", "failing-rollback"])
@pytest.mark.parametrize("call", ["begin", "execute"])
def test_add_hwid_with_a_failing_locking_read(fake_store, fake, call, rollback_fails):
    error = pymysql.err.OperationalError(1205, "Lock wait timeout exceeded")
    fake.fail(call, error)
    if rollback_fails:
        fake.fail("rollback", RuntimeError("rollback"))
    assert fake_store.add_hwid("k", "h") is False
    if call == "begin":
        reached = [OPEN, ("begin", 2)]
    else:
        reached = [*_locking_read()[:4], ("exit", 2, type(error), error)]
    assert fake.log == [*reached, ("rollback", 2), OPEN]


@pytest.mark.parametrize(
    "stored, result",
    [(MISSING, False), ('["h"]', True)],
    ids=["absent-record", "present"],
)
def test_add_hwid_whose_closing_commit_fails(fake_store, fake, stored, result):
    # The commit after a read that found nothing to write only ends the
    # transaction: it changes no answer.
    if stored is not MISSING:
        fake.results.append({"license_key": "k", "used_hwids": stored})
    fake.fail("commit", pymysql.err.OperationalError(2013, "Lost connection"))
    assert fake_store.add_hwid("k", "h") is result
    assert fake.log == [*_locking_read(), EXIT, ("commit", 2), ("rollback", 2)]


def test_add_hwid_with_a_failing_write(fake_store, fake):
    fake.results.append({"license_key": "k", "used_hwids": "[]"})
    error = pymysql.err.OperationalError(2013, "Lost connection")
    fake.fail("execute", error, 2)
    assert fake_store.add_hwid("k", "h") is False
    assert fake.log[-2:] == [("exit", 2, type(error), error), ("rollback", 2)]
    assert ("commit", 2) not in fake.log


@pytest.mark.parametrize("stored", ["5", '{"a": 1}', '{"hw-1": 1}', "true", "null", "1.5"])
def test_add_hwid_with_a_stored_value_that_is_no_list(fake_store, fake, stored):
    # Anything but a list is refused before it is extended: False, the
    # transaction ended, nothing written.
    fake.results.append({"license_key": "k", "used_hwids": stored})
    assert fake_store.add_hwid("k", "hw-1") is False
    assert fake.log == [*_locking_read(), EXIT, ("rollback", 2)]


def test_add_hwid_writes_through_update_license_of_the_instance(fake):
    calls = []

    class Recording(MySQLDatabase):
        def update_license(self, license_key, update_data):
            calls.append((license_key, update_data))
            return "result of the override"

    store = Recording(database="lic")
    store.connect()
    fake.results.append({"license_key": "k", "used_hwids": '["a"]'})
    assert store.add_hwid("k", "b") == "result of the override"
    assert calls == [("k", {"used_hwids": ["a", "b"]})]
    assert type(calls[0][1]["used_hwids"]) is list


# --- against the server ------------------------------------------------------


def table_rows(admin, database):
    """Every row of the licenses table, ordered by key."""
    with admin.cursor() as cur:
        cur.execute(f"SELECT * FROM `{database}`.licenses ORDER BY license_key")
        return cur.fetchall()


def stored_hwids(admin, database, key):
    with admin.cursor() as cur:
        cur.execute(f"SELECT used_hwids FROM `{database}`.licenses WHERE license_key = %s", (key,))
        return cur.fetchone()[0]


def test_lifecycle(open_store, mysql_admin, mysql_database):
    store = open_store()
    created = datetime.datetime(2024, 1, 2, 3, 4, 5)
    expires = datetime.datetime(2025, 6, 7, 8, 9, 10)
    assert store.create_license(
        {
            "license_key": "K-1",
            "client_name": "Ada",
            "client_email": "ada@example.org",
            "created_at": created,
            "notes": "first",
        }
    ) is True
    assert store.create_license({"license_key": "K-2", "status": "suspended", "max_hwids": 3}) is True
    assert store.get_license("K-1") == {
        "license_key": "K-1",
        "client_name": "Ada",
        "client_email": "ada@example.org",
        "status": "active",
        "max_hwids": 1,
        "used_hwids": [],
        "created_at": created,
        "expires_at": None,
        "notes": "first",
    }

    assert store.add_hwid("K-1", "hw-a") is True
    assert store.add_hwid("K-1", "hw-b") is True
    assert store.add_hwid("K-1", "hw-a") is True
    assert store.add_hwid("absent", "hw-a") is False
    assert stored_hwids(mysql_admin, mysql_database, "K-1") == '["hw-a", "hw-b"]'

    assert store.update_license("K-1", {"status": "revoked", "expires_at": expires}) is True
    listed = sorted(store.list_licenses(), key=lambda r: r["license_key"])
    assert [(r["license_key"], r["status"], r["used_hwids"], r["expires_at"]) for r in listed] == [
        ("K-1", "revoked", ["hw-a", "hw-b"], expires),
        ("K-2", "suspended", [], None),
    ]

    assert store.delete_license("K-1") is True
    assert store.get_license("K-1") is None
    assert [r["license_key"] for r in store.list_licenses()] == ["K-2"]


def test_duplicate_key_is_refused(open_store, mysql_admin, mysql_database):
    store = open_store()
    assert store.create_license({"license_key": "K", "client_name": "first"}) is True
    before = table_rows(mysql_admin, mysql_database)
    assert store.create_license({"license_key": "K", "client_name": "second"}) is False
    assert table_rows(mysql_admin, mysql_database) == before
    assert store.get_license("K")["client_name"] == "first"
    assert store.create_license({"license_key": "K2"}) is True


@pytest.mark.parametrize(
    "operation, value, stored, read",
    [
        ("create", ["a", "b"], '["a", "b"]', ["a", "b"]),
        ("create", ["ü", 'q"'], json.dumps(["ü", 'q"']), ["ü", 'q"']),
        ("create", [], "[]", []),
        ("create", None, "[]", []),
        # create refuses any other value with TypeError (test_relstore_record_checks).
        ("update", ["x"], '["x"]', ["x"]),
        ("update", '["y"]', '["y"]', ["y"]),
        ("update", None, None, []),
        ("update", "", "", []),
        ("update", "not json", "not json", []),
        ("update", "null", "null", None),
    ],
)
def test_used_hwids_round_trip(open_store, mysql_admin, mysql_database, operation, value, stored, read):
    store = open_store()
    if operation == "create":
        assert store.create_license({"license_key": "K", "used_hwids": value}) is True
    else:
        assert store.create_license({"license_key": "K", "used_hwids": ["old"]}) is True
        assert store.update_license("K", {"used_hwids": value}) is True
    assert stored_hwids(mysql_admin, mysql_database, "K") == stored
    assert store.get_license("K")["used_hwids"] == read
    assert [r["used_hwids"] for r in store.list_licenses()] == [read]


def test_update_and_delete_of_an_absent_key_succeed(open_store, mysql_admin, mysql_database):
    store = open_store()
    assert store.update_license("absent", {"status": "revoked"}) is True
    assert store.delete_license("absent") is True
    assert table_rows(mysql_admin, mysql_database) == ()


HOSTILE_KEYS = [
    "notes` = 'pwned', `status",
    "notes` = 'pwned' WHERE 1 = 1 -- ",
    "notes` = 'pwned' #",
    "notes' = 'pwned",
    'notes" = "pwned',
    "notes`",
    "`",
    "%s",
    "%",
    "notes -- ",
    "notes #",
    "notes /*",
    "notes; DROP TABLE licenses",
]


@pytest.mark.parametrize("key", HOSTILE_KEYS)
def test_hostile_column_keys_change_nothing(open_store, mysql_admin, mysql_database, key):
    store = open_store()
    assert store.create_license({"license_key": "K", "notes": "original"}) is True
    before = table_rows(mysql_admin, mysql_database)

    assert store.create_license({"license_key": "NEW", key: "pwned"}) is False
    assert store.update_license("K", {key: "pwned"}) is False

    assert table_rows(mysql_admin, mysql_database) == before
    assert store.get_license("K")["notes"] == "original"  # the connection still works


def test_keys_reach_columns_with_unusual_names(open_store, mysql_admin, mysql_database):
    store = open_store()
    with mysql_admin.cursor() as cur:
        cur.execute(
            f"ALTER TABLE `{mysql_database}`.licenses"
            " ADD COLUMN `50%` TEXT, ADD COLUMN `a``b` TEXT, ADD COLUMN `%s` TEXT"
        )
    assert store.create_license({"license_key": "K", "50%": "p", "a`b": "q", "%s": "r"}) is True
    assert store.update_license("K", {"50%": "P", "%s": "R"}) is True
    with mysql_admin.cursor() as cur:
        cur.execute(f"SELECT `50%`, `a``b`, `%s` FROM `{mysql_database}`.licenses")
        assert cur.fetchall() == (("P", "q", "R"),)


def test_a_reader_sees_later_updates_of_another_store(open_store):
    reader, writer = open_store(), open_store()
    assert reader.create_license({"license_key": "K"}) is True

    assert reader.get_license("K")["status"] == "active"
    assert writer.update_license("K", {"status": "revoked"}) is True
    assert reader.get_license("K")["status"] == "revoked"

    assert writer.update_license("K", {"status": "active"}) is True
    assert [r["status"] for r in reader.list_licenses()] == ["active"]
    assert writer.update_license("K", {"status": "suspended"}) is True
    assert [r["status"] for r in reader.list_licenses()] == ["suspended"]


@pytest.mark.parametrize(
    "options, threads, per_thread",
    [({}, 6, 5), ({"autocommit": True}, 8, 50)],
    ids=["default", "autocommit"],
)
def test_concurrent_add_hwid_loses_no_identifier(open_store, options, threads, per_thread):
    assert open_store().create_license({"license_key": "K"}) is True
    stores = [open_store(**options) for _ in range(threads)]
    results = {}
    run_threads([add_identifiers(store, f"hw-{n}", per_thread, results) for n, store in enumerate(stores)])
    added = sorted(hwid for hwid, result in results.items() if result is True)
    assert len(added) == threads * per_thread
    assert sorted(open_store().get_license("K")["used_hwids"]) == added


class InterruptingConnection:
    """A real connection whose dict-cursor rows never arrive: fetchone
    raises KeyboardInterrupt after the statement has run."""

    def __init__(self, conn):
        self._conn = conn

    def __getattr__(self, name):
        return getattr(self._conn, name)

    def cursor(self, *args):
        cursor = self._conn.cursor(*args)

        def fetchone():
            raise KeyboardInterrupt

        cursor.fetchone = fetchone
        return cursor


def refuse_a_duplicate(store):
    assert store.create_license({"license_key": "K"}) is False


def interrupt_the_locking_read(store):
    connection = store.connection
    store.connection = InterruptingConnection(connection)
    try:
        with pytest.raises(KeyboardInterrupt):
            store.add_hwid("K", "h")
    finally:
        store.connection = connection


@pytest.mark.parametrize(
    "fail",
    [refuse_a_duplicate, interrupt_the_locking_read],
    ids=["refused-duplicate", "interrupted-locking-read"],
)
def test_a_failed_operation_holds_no_lock(open_store, fail):
    first, second = open_store(), open_store()
    assert first.create_license({"license_key": "K"}) is True
    fail(first)
    with second.connection.cursor() as cur:
        cur.execute("SET SESSION innodb_lock_wait_timeout = 2")
    # A lock still held would make this wait 2 s and then return False.
    assert second.update_license("K", {"status": "revoked"}) is True
    assert first.get_license("K")["status"] == "revoked"


def test_str_subclass_keys_name_their_columns(open_store):
    store = open_store()
    assert store.create_license({Column.LICENSE_KEY: "K", Column.STATUS: "suspended"}) is True
    assert store.get_license("K")["status"] == "suspended"
    assert store.update_license("K", {Column.STATUS: "revoked", Column.NOTES: "moved"}) is True
    record = store.get_license("K")
    assert (record["status"], record["notes"]) == ("revoked", "moved")


def test_unlocked_read_then_write_loses_an_identifier(open_store):
    # What add_hwid prevents: two writers that read, append and write back
    # without holding the row.
    first, second = open_store(), open_store()
    assert first.create_license({"license_key": "K", "used_hwids": ["base"]}) is True
    read_by_first = first.get_license("K")["used_hwids"]
    read_by_second = second.get_license("K")["used_hwids"]
    assert first.update_license("K", {"used_hwids": read_by_first + ["from-first"]}) is True
    assert second.update_license("K", {"used_hwids": read_by_second + ["from-second"]}) is True
    assert first.get_license("K")["used_hwids"] == ["base", "from-second"]
