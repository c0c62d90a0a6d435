"""MySQLDatabase.add_hwid_within_limit: the answers on the real server for
each limit a row can hold, and, through the recording client, the values
only a stand-in can return, the statements of each answer and the
transaction policy they follow (the extension and the yardstick of the
benchmarks alike)."""

import logging
from types import SimpleNamespace

import pymysql
import pytest

from ridadov.database import relstore
from ridadov.database.record import Activation, key_fingerprint

from benchmarks import plain_stores
from store_helpers import ACTIVATION_TRUTH, SEAT_CASES, Refused, without_global

LOGGER = "ridadov.database.relstore"
SELECT_FOR_UPDATE = (
    "SELECT license_key, client_name, client_email, status, max_hwids, used_hwids, "
    "created_at, expires_at, notes FROM licenses WHERE license_key = %s FOR UPDATE"
)
UPDATE_HWIDS = "UPDATE licenses SET `used_hwids` = %s WHERE license_key = %s"
CONFLICT = pymysql.err.OperationalError(1213, "Deadlock found when trying to get lock; try restarting transaction")
REFUSAL = pymysql.err.OperationalError(1047, "WSREP has not yet prepared node for application use")
LOCK_WAIT = pymysql.err.OperationalError(1205, "Lock wait timeout exceeded; try restarting transaction")
SERVER_COMMANDS = {"begin", "execute", "commit", "rollback", "close", "connect"}


def stored_hwids(admin, database, key="K"):
    with admin.cursor() as cur:
        cur.execute(f"SELECT used_hwids FROM `{database}`.licenses WHERE license_key = %s", (key,))
        row = cur.fetchone()
    return None if row is None else row[0]


# --- on the server -------------------------------------------------------------


@pytest.mark.parametrize("autocommit", [False, True], ids=["autocommit-off", "autocommit-on"])
@pytest.mark.parametrize("fields, answer, stored", SEAT_CASES.values(), ids=SEAT_CASES.keys())
def test_the_answer_for_each_limit(open_store, autocommit, fields, answer, stored):
    store = open_store(autocommit=autocommit)
    assert store.create_license({"license_key": "K", **fields}) is True
    result = store.add_hwid_within_limit("K", "a")
    assert result is Activation[answer]
    assert bool(result) is ACTIVATION_TRUTH[answer]
    assert store.get_license("K")["used_hwids"] == stored


def test_an_absent_key_a_stored_value_that_is_not_a_list_and_no_connection(
    open_store, mysql_admin, mysql_database, caplog
):
    caplog.set_level(logging.INFO, logger=LOGGER)
    store = open_store()
    assert store.add_hwid_within_limit("K", "a") is Activation.NOT_FOUND
    assert store.create_license({"license_key": "K", "max_hwids": 5}) is True
    with mysql_admin.cursor() as cur:
        cur.execute(f"UPDATE `{mysql_database}`.licenses SET used_hwids = '{{}}' WHERE license_key = 'K'")
    assert store.add_hwid_within_limit("K", "a") is Activation.FAILED
    assert stored_hwids(mysql_admin, mysql_database) == "{}"
    store.close()
    assert store.add_hwid_within_limit("K", "a") is Activation.FAILED
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.INFO] == [
        f"add_hwid_within_limit, license key {key_fingerprint('K')}: failed: the stored used_hwids is not a list",
        f"add_hwid_within_limit, license key {key_fingerprint('K')}: failed: not connected (call connect() first)",
    ]


class UpdateLicenseRefuses(relstore.MySQLDatabase):
    def update_license(self, license_key, update_data):
        raise Refused("add_hwid_within_limit writes with its own UPDATE")


def test_update_license_is_not_called(mysql_params, mysql_database, closing):
    store = closing(UpdateLicenseRefuses(database=mysql_database, **mysql_params))
    store.connect()
    assert store.create_license({"license_key": "K", "max_hwids": 2}) is True
    assert store.add_hwid_within_limit("K", "a") is Activation.ADDED
    assert store.get_license("K")["used_hwids"] == ["a"]


# --- through the recording client, each class of STORE_CLASSES (conftest.py) ---

# What the connections report: autocommit off, pymysql's default, so no
# BEGIN is sent.
AUTOCOMMIT = False


@pytest.fixture
def fake_store(store_class, connect):
    return connect(store_class, AUTOCOMMIT)


def row(max_hwids=2, used_hwids='["x"]', key="k"):
    found = {"license_key": key, "used_hwids": used_hwids}
    if max_hwids is not ...:
        found["max_hwids"] = max_hwids
    return found


def commands(fake):
    return [entry[0] for entry in fake.log if entry[0] in SERVER_COMMANDS]


def statements(fake):
    return [entry[1:] for entry in fake.log if entry[0] == "execute"]


@pytest.mark.parametrize(
    "max_hwids, answer",
    [
        (2, "ADDED"),
        (2.0, "ADDED"),
        (10**30, "ADDED"),
        (..., "LIMIT_REACHED"),  # absent: 1, taken by "x"
        (1, "LIMIT_REACHED"),
        (None, "LIMIT_REACHED"),
        ("3", "LIMIT_REACHED"),
        (2.5, "LIMIT_REACHED"),
        (True, "LIMIT_REACHED"),
        (float("inf"), "LIMIT_REACHED"),
        (float("nan"), "LIMIT_REACHED"),
        ([3], "LIMIT_REACHED"),
    ],
    ids=["int", "integral-float", "huge-int", "absent", "full", "none", "str", "fraction", "bool", "inf", "nan", "list"],
)
def test_the_limit_a_row_sets(fake_store, fake, max_hwids, answer):
    fake.results.append(row(max_hwids))
    assert fake_store.add_hwid_within_limit("k", "a") is Activation[answer]
    written = [(UPDATE_HWIDS, ['["x", "a"]', "k"])] if answer == "ADDED" else []
    assert statements(fake) == [(SELECT_FOR_UPDATE, ("k",)), *written]
    assert commands(fake)[-1] == "commit"


@pytest.mark.parametrize(
    "autocommit, found, answer, expected",
    [
        (False, row(), "ADDED", ["execute", "execute", "commit"]),
        (True, row(), "ADDED", ["begin", "execute", "execute", "commit"]),
        (None, row(), "ADDED", ["begin", "execute", "execute", "commit"]),
        # What the locking read alone answers ends its transaction by a commit.
        (False, row(used_hwids='["x", "a"]'), "PRESENT", ["execute", "commit"]),
        (False, row(1), "LIMIT_REACHED", ["execute", "commit"]),
        (True, row(1), "LIMIT_REACHED", ["begin", "execute", "commit"]),
        (False, None, "NOT_FOUND", ["execute", "commit"]),
        # Never written over; the transaction is rolled back.
        (False, row(used_hwids="{}"), "FAILED", ["execute", "rollback"]),
    ],
    ids=["added", "added-autocommit", "added-no-mode", "present", "full", "full-autocommit", "not-found", "not-a-list"],
)
def test_commands_of_each_answer(fake_store, fake, autocommit, found, answer, expected):
    fake.autocommit = autocommit
    fake.results.append(found and dict(found))  # the store changes the row it reads
    assert fake_store.add_hwid_within_limit("k", "a") is Activation[answer]
    assert commands(fake) == expected


@pytest.mark.parametrize(
    "failing, nth, expected",
    [
        ("execute", 1, ["execute", "rollback", "execute", "execute", "commit"]),
        ("execute", 2, ["execute", "execute", "rollback", "execute", "execute", "commit"]),
        ("commit", 1, ["execute", "execute", "commit", "rollback", "execute", "execute", "commit"]),
    ],
    ids=["locking-read", "update", "commit"],
)
def test_a_conflict_runs_the_whole_sequence_again(fake_store, fake, failing, nth, expected):
    fake.results.extend([row(), row()])
    fake.fail(failing, CONFLICT, nth=nth)
    assert fake_store.add_hwid_within_limit("k", "a") is Activation.ADDED
    assert commands(fake) == expected
    # The second run writes the list its own read found.
    assert statements(fake)[-1] == (UPDATE_HWIDS, ['["x", "a"]', "k"])


def test_a_refusal_runs_it_again_on_a_new_connection(fake_store, fake):
    fake.results.extend([row(), row()])
    fake.fail("execute", REFUSAL, nth=2)
    assert fake_store.add_hwid_within_limit("k", "a") is Activation.ADDED
    assert commands(fake) == ["execute", "execute", "rollback", "close", "connect", "execute", "execute", "commit"]


@pytest.mark.parametrize("error", [CONFLICT, REFUSAL, LOCK_WAIT], ids=["conflict", "refusal", "lock-wait"])
@pytest.mark.parametrize(
    "found, answer",
    [(row(used_hwids='["a"]'), "PRESENT"), (row(1), "LIMIT_REACHED"), (None, "NOT_FOUND")],
    ids=["present", "full", "not-found"],
)
def test_what_the_read_found_stands_whatever_its_commit_meets(fake_store, fake, error, found, answer):
    fake.results.append(found and dict(found))
    fake.fail("commit", error)
    assert fake_store.add_hwid_within_limit("k", "a") is Activation[answer]
    assert [c for c in commands(fake) if c != "close"] == ["execute", "commit", "rollback"]


def test_another_failure_of_the_update_is_not_run_again(fake_store, fake, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    fake.results.append(row())
    fake.fail("execute", LOCK_WAIT, nth=2)
    assert fake_store.add_hwid_within_limit("k", "a") is Activation.FAILED
    assert commands(fake) == ["execute", "execute", "rollback"]
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.INFO] == [
        f"add_hwid_within_limit, license key {key_fingerprint('k')}: failed: OperationalError 1205"
    ]


def test_conflicts_end_after_the_bounded_number_of_runs(fake_store, fake):
    fake.results.extend(row() for _ in range(plain_stores.MAX_RUNS))
    for nth in range(1, plain_stores.MAX_RUNS + 1):
        fake.fail("commit", CONFLICT, nth=nth)
    assert fake_store.add_hwid_within_limit("k", "a") is Activation.FAILED
    assert commands(fake) == ["execute", "execute", "commit", "rollback"] * plain_stores.MAX_RUNS


def binds_another_license_first(self, license_key, update_data):
    # Inside add_hwid's transaction: the read and the UPDATE join it.
    assert self.add_hwid_within_limit("k2", "z") is Activation.ADDED
    return super(type(self), self).update_license(license_key, update_data)


def test_inside_add_hwids_transaction_it_joins_it(store_class, connect, fake):
    store = connect(type("Override", (store_class,), {"update_license": binds_another_license_first}), AUTOCOMMIT)
    fake.results.extend([row(), row(key="k2")])
    assert store.add_hwid("k", "b") is True
    assert commands(fake) == ["execute", "execute", "execute", "execute", "commit"]
    # The last is update_license's own UPDATE, whose text for `used_hwids`
    # alone is the same.
    assert [sql for sql, *_ in statements(fake)] == [SELECT_FOR_UPDATE, SELECT_FOR_UPDATE, UPDATE_HWIDS, UPDATE_HWIDS]


# --- add_hwid of an identifier already there -----------------------------------


@pytest.mark.parametrize("error", [CONFLICT, REFUSAL, LOCK_WAIT], ids=["conflict", "refusal", "lock-wait"])
def test_add_hwid_of_an_identifier_already_there_is_true_whatever_its_commit_meets(fake_store, fake, error):
    fake.results.append(row(used_hwids='["a"]'))
    fake.fail("commit", error)
    assert fake_store.add_hwid("k", "a") is True
    # Not run again: the record holds the identifier.
    assert [c for c in commands(fake) if c != "close"] == ["execute", "commit", "rollback"]


# --- the module global Activation ------------------------------------------------

STAND_IN = SimpleNamespace(ADDED="A", PRESENT="P", LIMIT_REACHED="L", NOT_FOUND="N", FAILED="F")


def test_the_answer_is_a_member_of_the_module_global_as_it_is_now(fake_store, fake, monkeypatch):
    module = relstore if isinstance(fake_store, relstore.MySQLDatabase) else plain_stores
    monkeypatch.setattr(module, "Activation", STAND_IN)
    fake.results.append(row())
    assert fake_store.add_hwid_within_limit("k", "a") == "A"
    fake.log.clear()
    with without_global(module, "Activation"), pytest.raises(NameError):
        fake_store.add_hwid_within_limit("k", "a")
    # Looked up before anything is sent.
    assert commands(fake) == []
