"""Why a call of MySQLDatabase failed: its log records. A swallowed failure
gives one DEBUG record naming the operation, the key and the exception; a
call that gives its failure value one INFO line naming the error's class and
number; the store's own healing and reruns give INFO records; a call that
succeeds gives none, and nothing of the configuration is ever logged."""

import logging

import pymysql
import pytest

from ridadov.database import relstore

LOGGER = "ridadov.database.relstore"
SECRET = "pw-secret-1234"
DUPLICATE = pymysql.err.IntegrityError(1062, "Duplicate entry 'k' for key 'PRIMARY'")
CONFLICT = pymysql.err.OperationalError(1213, "Deadlock found when trying to get lock; try restarting transaction")
REFUSED = pymysql.err.OperationalError(2003, "Can't connect to MySQL server on '127.0.0.1'")


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def of_store():
        return [(r.levelname, r.getMessage(), r.exc_info[1] if r.exc_info else None) for r in caplog.records if r.name == LOGGER]

    yield of_store
    text = caplog.text + "".join(str(r.__dict__) for r in caplog.records)
    assert SECRET not in text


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
    fake.results.extend({"license_key": "k", "used_hwids": "[]"} for _ in range(2))
    fake.fail("execute", CONFLICT, nth=2)


NOT_CONNECTED = "failed: not connected (call connect() first)"


def info_line(call, error):
    """The INFO record of a failure value: "<call>: failed: <class> [<number>]"."""
    number = f" {error.args[0]}" if not isinstance(error, type) and isinstance(error.args[0], int) else ""
    name = error.__name__ if isinstance(error, type) else type(error).__name__
    return ("INFO", f"{call}: failed: {name}{number}", None)


@pytest.mark.parametrize(
    "setup, call, expected",
    [
        (
            fail_execute,
            lambda s: s.create_license({"license_key": "k", "client_email": "ada@example.com"}),
            [("DEBUG", "create_license, license key 'k': failed", DUPLICATE), info_line("create_license, license key 'k'", DUPLICATE)],
        ),
        (
            close_store,
            lambda s: s.get_license("k"),
            [("DEBUG", f"get_license, license key 'k': {NOT_CONNECTED}", AttributeError), info_line("get_license, license key 'k'", AttributeError)],
        ),
        (
            close_store,
            lambda s: s.list_licenses(),
            [("DEBUG", f"list_licenses: {NOT_CONNECTED}", AttributeError), info_line("list_licenses", AttributeError)],
        ),
        (
            close_store,
            lambda s: s.add_hwid("k", "h"),
            [("DEBUG", f"add_hwid, license key 'k': {NOT_CONNECTED}", AttributeError), info_line("add_hwid, license key 'k'", AttributeError)],
        ),
        (lose_connection, lambda s: s.delete_license("k"), [("INFO", "delete_license, license key 'k': reconnected: the connection had closed", None)]),
        (
            lose_connection_and_refuse,
            lambda s: s.update_license("k", {"notes": "x"}),
            [("DEBUG", "update_license, license key 'k': failed", REFUSED), info_line("update_license, license key 'k'", REFUSED)],
        ),
        (
            conflict_once,
            lambda s: s.update_license("k", {"notes": "x"}),
            [
                ("DEBUG", "update_license, license key 'k': failed", CONFLICT),
                ("INFO", "update_license, license key 'k': runs again: the server rolled it back after a conflict with another transaction", CONFLICT),
            ],
        ),
        (
            conflict_in_the_update_of_add_hwid,
            lambda s: s.add_hwid("k", "h"),
            [
                # The update inside add_hwid's transaction gives its failure
                # value; add_hwid runs again.
                ("DEBUG", "update_license, license key 'k': failed", CONFLICT),
                info_line("update_license, license key 'k'", CONFLICT),
                ("INFO", "add_hwid, license key 'k': runs again: the server rolled it back after a conflict with another transaction", CONFLICT),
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
        assert exception is wanted if not isinstance(wanted, type) else isinstance(exception, wanted)


def test_a_call_that_succeeds_logs_nothing(fake, store, records):
    fake.results.append({"license_key": "k", "used_hwids": "[]"})
    assert store.add_hwid("k", "h") is True
    assert store.create_license({"license_key": "k2"}) is True
    assert records() == []


def test_a_duplicate_key_on_the_server(open_store, records, mysql_client):
    store = open_store()
    assert store.create_license({"license_key": "dup"}) is True
    assert store.create_license({"license_key": "dup"}) is False
    [(level, message, exception), info] = records()
    assert (level, message) == ("DEBUG", "create_license, license key 'dup': failed")
    assert isinstance(exception, mysql_client.IntegrityError) and exception.args[0] == 1062
    assert info == ("INFO", "create_license, license key 'dup': failed: IntegrityError 1062", None)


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
