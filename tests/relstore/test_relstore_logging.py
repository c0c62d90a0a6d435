"""Why a call of MySQLDatabase failed: its log records. A swallowed failure
gives one DEBUG record naming the operation, the key's fingerprint and the
exception's traceback as text; a call that gives its failure value one INFO
line naming the error's class and number; the store's own healing and
reruns give INFO records; a call that succeeds gives none, and nothing of
the configuration is ever logged."""

import logging
import sys

import pymysql
import pytest

from ridadov.database import relstore
from ridadov.database.record import key_fingerprint

LOGGER = "ridadov.database.relstore"
SECRET = "pw-secret-1234"
KEY = "LIC-7F3A-0001"
NAMED = f"license key {key_fingerprint(KEY)}"
DUPLICATE = pymysql.err.IntegrityError(1062, f"Duplicate entry '{KEY}' for key 'PRIMARY'")
CONFLICT = pymysql.err.OperationalError(1213, "Deadlock found when trying to get lock; try restarting transaction")
REFUSED = pymysql.err.OperationalError(2003, "Can't connect to MySQL server on '127.0.0.1'")


TRACEBACK = " | "


def split(record):
    """(level, message, exception) of a record, the message without the
    traceback a DEBUG record ends with (after " | "), and the exception the last line of
    that traceback (None without one). No record carries exc_info."""
    assert record.exc_info is None
    head, found, trace = record.getMessage().partition(TRACEBACK)
    return record.levelname, head, trace.rsplit("\\n", 1)[-1] if found else None


def names(last_line, wanted):
    """Whether the last line of a traceback names the exception `wanted`
    (a class or an instance)."""
    cls = wanted if isinstance(wanted, type) else type(wanted)
    return last_line.split(":", 1)[0].rsplit(".", 1)[-1] == cls.__name__


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def of_store():
        return [split(r) for r in caplog.records if r.name == LOGGER]

    yield of_store
    text = caplog.text + "".join(str(r.__dict__) for r in caplog.records)
    assert SECRET not in text and KEY not in text


@pytest.fixture
def store(fake):
    store = relstore.MySQLDatabase(database="lic", password=SECRET)
    store.connect()
    fake.log.clear()
    return store


def fail_execute(fake, store):
    fake.fail("execute", DUPLICATE)


def close_store(fake, store):
    store.close()


def lose_connection(fake, store):
    fake.lose_connections()


def lose_connection_and_refuse(fake, store):
    fake.lose_connections()
    fake.fail("connect", REFUSED)


def conflict_once(fake, store):
    fake.fail("execute", CONFLICT)


def conflict_in_the_update_of_add_hwid(fake, store):
    fake.results.extend({"license_key": KEY, "used_hwids": "[]"} for _ in range(2))
    fake.fail("execute", CONFLICT, nth=2)


NOT_CONNECTED = "failed: not connected (call connect() first)"


def info_line(call, error, effect=""):
    """The INFO record of a failure value: "<call>: failed: <class>
    [<number>][; <effect>]"."""
    number = f" {error.args[0]}" if not isinstance(error, type) and isinstance(error.args[0], int) else ""
    name = error.__name__ if isinstance(error, type) else type(error).__name__
    return ("INFO", f"{call}: failed: {name}{number}" + (f"; {effect}" if effect else ""), None)


@pytest.mark.parametrize(
    "setup, call, expected",
    [
        (
            fail_execute,
            lambda s: s.create_license({"license_key": KEY, "client_email": "ada@example.com"}),
            [("DEBUG", f"create_license, {NAMED}: failed", DUPLICATE), info_line(f"create_license, {NAMED}", DUPLICATE)],
        ),
        (
            close_store,
            lambda s: s.get_license(KEY),
            [("DEBUG", f"get_license, {NAMED}: {NOT_CONNECTED}", AttributeError), ("INFO", f"get_license, {NAMED}: {NOT_CONNECTED}", None)],
        ),
        (
            close_store,
            lambda s: s.list_licenses(),
            [("DEBUG", f"list_licenses: {NOT_CONNECTED}", AttributeError), ("INFO", f"list_licenses: {NOT_CONNECTED}", None)],
        ),
        (
            close_store,
            lambda s: s.add_hwid(KEY, "h"),
            [("DEBUG", f"add_hwid, {NAMED}: {NOT_CONNECTED}", AttributeError), ("INFO", f"add_hwid, {NAMED}: {NOT_CONNECTED}", None)],
        ),
        (lose_connection, lambda s: s.delete_license(KEY), [("INFO", f"delete_license, {NAMED}: reconnected: the connection had closed", None)]),
        (
            lose_connection_and_refuse,
            lambda s: s.update_license(KEY, {"notes": "x"}),
            [("DEBUG", f"update_license, {NAMED}: failed", REFUSED), info_line(f"update_license, {NAMED}", REFUSED, "not applied")],
        ),
        (
            conflict_once,
            lambda s: s.update_license(KEY, {"notes": "x"}),
            [
                ("DEBUG", f"update_license, {NAMED}: failed", CONFLICT),
                ("INFO", f"update_license, {NAMED}: runs again: the server rolled it back after a conflict with another transaction: OperationalError 1213", None),
            ],
        ),
        (
            conflict_in_the_update_of_add_hwid,
            lambda s: s.add_hwid(KEY, "h"),
            [
                # The update inside add_hwid's transaction leaves the INFO
                # line to add_hwid, which runs again.
                ("DEBUG", f"update_license, {NAMED}: failed", CONFLICT),
                ("INFO", f"add_hwid, {NAMED}: runs again: the server rolled it back after a conflict with another transaction: OperationalError 1213", None),
            ],
        ),
    ],
    ids=["duplicate-key", "get-not-connected", "list-not-connected", "add-hwid-not-connected", "healed", "server-gone", "conflict", "conflict-in-add-hwid"],
)
def test_records_of_failures_and_healing(fake, store, records, setup, call, expected):
    setup(fake, store)
    call(store)
    got = records()
    assert [(level, message) for level, message, _ in got] == [(level, message) for level, message, _ in expected]
    for (_, _, exception), (_, _, wanted) in zip(got, expected):
        assert exception is None if wanted is None else names(exception, wanted)


def test_a_call_that_succeeds_logs_nothing(fake, store, records):
    fake.results.append({"license_key": KEY, "used_hwids": "[]"})
    assert store.add_hwid(KEY, "h") is True
    assert store.create_license({"license_key": "k2"}) is True
    assert records() == []


def test_a_duplicate_key_on_the_server(open_store, records, mysql_client):
    store = open_store()
    assert store.create_license({"license_key": KEY}) is True
    assert store.create_license({"license_key": KEY}) is False
    [(level, message, exception), info] = records()
    assert (level, message) == ("DEBUG", f"create_license, {NAMED}: failed")
    assert names(exception, mysql_client.IntegrityError) and "1062" in exception
    assert info == ("INFO", f"create_license, {NAMED}: failed: IntegrityError 1062", None)


def test_a_failing_logging_handler_does_not_change_the_result(fake, store, caplog):
    class Broken(logging.Handler):
        def emit(self, record):
            raise RuntimeError("handler broken")

    logger = logging.getLogger(LOGGER)
    handler = Broken(level=logging.DEBUG)
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    old_raise, logging.raiseExceptions = logging.raiseExceptions, True
    try:
        fake.fail("execute", DUPLICATE)
        assert store.create_license({"license_key": "k"}) is False
    finally:
        logging.raiseExceptions = old_raise
        logger.removeHandler(handler)
        logger.setLevel(logging.NOTSET)


def test_records_without_the_module_that_makes_their_text(fake, store, records, monkeypatch):
    # A text that cannot be made gives way to one naming the operation
    # alone, never the key.
    monkeypatch.setitem(sys.modules, "ridadov.database.record", None)
    fake.fail("execute", DUPLICATE)
    assert store.create_license({"license_key": KEY}) is False
    assert records() == [
        ("DEBUG", "create_license: failed", None),
        ("INFO", "create_license: failed: IntegrityError 1062", None),
    ]
