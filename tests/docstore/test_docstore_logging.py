"""Why a call of MongoDatabase failed: for each failure value one DEBUG
record with the exception, then one INFO line naming the operation, the key
and the exception's class; none for a call that succeeds."""

import logging

import pymongo.errors
import pytest

from ridadov.database import docstore

from .fakes import Cursor

LOGGER = "ridadov.database.docstore"
TIMEOUT = pymongo.errors.ServerSelectionTimeoutError("127.0.0.1:1: [Errno 111] Connection refused")
NOT_CONNECTED = "failed: not connected (call connect() first)"


def info_line(call, error_class):
    """The INFO record of a failure value: "<call>: failed: <class>"."""
    return ("INFO", f"{call}: failed: {error_class.__name__}", None)


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return lambda: [
        (r.levelname, r.getMessage(), r.exc_info[1] if r.exc_info else None) for r in caplog.records if r.name == LOGGER
    ]


@pytest.mark.parametrize(
    "failing, call, message",
    [
        ("insert_one", lambda s: s.create_license({"license_key": "k", "client_name": "Ada"}), "create_license, license key 'k': failed"),
        ("insert_one", lambda s: s.create_license({"client_name": "Ada"}), "create_license: failed"),
        ("find_one", lambda s: s.get_license("k"), "get_license, license key 'k': failed"),
        ("update_one", lambda s: s.update_license("k", {"notes": "x"}), "update_license, license key 'k': failed"),
        ("update_one", lambda s: s.add_hwid("k", "h"), "add_hwid, license key 'k': failed"),
        ("delete_one", lambda s: s.delete_license("k"), "delete_license, license key 'k': failed"),
        ("find", lambda s: s.list_licenses(), "list_licenses: failed"),
    ],
)
def test_a_swallowed_failure_gives_a_debug_record_and_an_info_line(fake, fake_store, records, failing, call, message):
    fake.fail(failing, TIMEOUT)
    call(fake_store)
    name = message.removesuffix(": failed")
    assert records() == [("DEBUG", message, TIMEOUT), info_line(name, type(TIMEOUT))]


def test_a_failure_while_listing_keeps_the_rows_and_is_logged(fake, fake_store, records):
    fake.results["find"] = Cursor([{"license_key": "a"}], TIMEOUT)
    assert fake_store.list_licenses() == [{"license_key": "a"}]
    assert records() == [("DEBUG", "list_licenses: failed", TIMEOUT), info_line("list_licenses", type(TIMEOUT))]


def test_before_connect_the_record_says_so(records):
    store = docstore.MongoDatabase("mongodb://127.0.0.1:1/", "lic")
    assert store.get_license("k") is None
    [(level, message, exception), info] = records()
    assert (level, message) == ("DEBUG", f"get_license, license key 'k': {NOT_CONNECTED}")
    assert isinstance(exception, AttributeError)
    assert info == info_line("get_license, license key 'k'", AttributeError)


def test_a_call_that_succeeds_logs_nothing(fake_store, records):
    assert fake_store.create_license({"license_key": "k"}) is True
    assert fake_store.get_license("k") is None
    assert records() == []


def test_a_duplicate_key_on_the_server(open_store, records):
    store = open_store()
    assert store.create_license({"license_key": "dup"}) is True
    assert store.create_license({"license_key": "dup"}) is False
    [(level, message, exception), info] = records()
    assert (level, message) == ("DEBUG", "create_license, license key 'dup': failed")
    assert isinstance(exception, pymongo.errors.DuplicateKeyError)
    assert info == info_line("create_license, license key 'dup'", pymongo.errors.DuplicateKeyError)
