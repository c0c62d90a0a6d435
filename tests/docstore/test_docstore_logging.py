"""Why a call of MongoDatabase failed: for each failure value one DEBUG
record with the exception's traceback as text, then one INFO line naming
the operation, the key's fingerprint and the exception's class and code;
none for a call that succeeds."""

import logging

import pymongo.errors
import pytest

from ridadov.database import docstore
from ridadov.database.record import key_fingerprint

from .fakes import Cursor

LOGGER = "ridadov.database.docstore"
TIMEOUT = pymongo.errors.ServerSelectionTimeoutError("127.0.0.1:1: [Errno 111] Connection refused")
NOT_CONNECTED = "failed: not connected (call connect() first)"
KEY = "LIC-7F3A-0001"
NAMED = f"license key {key_fingerprint(KEY)}"
TRACEBACK = " | "


def info_line(call, error_class, tail=""):
    """The INFO record of a failure value: "<call>: failed: <class>"."""
    return ("INFO", f"{call}: failed: {error_class.__name__}{tail}", None)


def split(record):
    """(level, message, exception class name) of a record, the message
    without the traceback a DEBUG record ends with (after " | "); no record carries
    exc_info."""
    assert record.exc_info is None
    head, found, trace = record.getMessage().partition(TRACEBACK)
    last = trace.rsplit("\\n", 1)[-1]
    return record.levelname, head, last.split(":", 1)[0].rsplit(".", 1)[-1] if found else None


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    yield lambda: [split(r) for r in caplog.records if r.name == LOGGER]
    assert KEY not in caplog.text


# A server that could not be selected was sent nothing.
EFFECT = "; not applied"


@pytest.mark.parametrize(
    "failing, call, message",
    [
        ("insert_one", lambda s: s.create_license({"license_key": KEY, "client_name": "Ada"}), f"create_license, {NAMED}: failed"),
        ("insert_one", lambda s: s.create_license({"client_name": "Ada"}), "create_license: failed"),
        ("find_one", lambda s: s.get_license(KEY), f"get_license, {NAMED}: failed"),
        ("update_one", lambda s: s.update_license(KEY, {"notes": "x"}), f"update_license, {NAMED}: failed"),
        ("update_one", lambda s: s.add_hwid(KEY, "h"), f"add_hwid, {NAMED}: failed"),
        ("delete_one", lambda s: s.delete_license(KEY), f"delete_license, {NAMED}: failed"),
        ("find", lambda s: s.list_licenses(), "list_licenses: failed"),
    ],
)
def test_a_swallowed_failure_gives_a_debug_record_and_an_info_line(fake, fake_store, records, failing, call, message):
    fake.fail(failing, TIMEOUT)
    call(fake_store)
    name = message.removesuffix(": failed")
    assert records() == [("DEBUG", message, "ServerSelectionTimeoutError"), info_line(name, type(TIMEOUT), EFFECT)]


def test_a_failure_while_listing_keeps_the_rows_and_is_logged(fake, fake_store, records):
    fake.results["find"] = Cursor([{"license_key": "a"}], TIMEOUT)
    assert fake_store.list_licenses() == [{"license_key": "a"}]
    assert records() == [("DEBUG", "list_licenses: failed", "ServerSelectionTimeoutError"), info_line("list_licenses", type(TIMEOUT), EFFECT)]


def test_before_connect_the_record_says_so(records):
    store = docstore.MongoDatabase("mongodb://127.0.0.1:1/", "lic")
    assert store.get_license(KEY) is None
    assert records() == [
        ("DEBUG", f"get_license, {NAMED}: {NOT_CONNECTED}", "AttributeError"),
        ("INFO", f"get_license, {NAMED}: {NOT_CONNECTED}", None),
    ]


def test_a_call_that_succeeds_logs_nothing(fake_store, records):
    assert fake_store.create_license({"license_key": "k"}) is True
    assert fake_store.get_license("k") is None
    assert records() == []


def test_a_duplicate_key_on_the_server(open_store, records):
    store = open_store()
    assert store.create_license({"license_key": KEY}) is True
    assert store.create_license({"license_key": KEY}) is False
    assert records() == [
        ("DEBUG", f"create_license, {NAMED}: failed", "DuplicateKeyError"),
        info_line(f"create_license, {NAMED}", pymongo.errors.DuplicateKeyError, " 11000"),
    ]


class _CheckRaises(type):
    """The metaclass of a stand-in client error class whose isinstance
    test raises what the class names."""

    def __instancecheck__(cls, instance):
        raise cls.raised


@pytest.mark.parametrize("raised", [KeyboardInterrupt(), RuntimeError("cannot tell")])
@pytest.mark.parametrize("error_name", ["ServerSelectionTimeoutError", "AutoReconnect", "NotPrimaryError"])
def test_telling_what_a_failure_left_passes_only_an_interrupt_on(fake, fake_store, records, monkeypatch, raised, error_name):
    # What a write's failure left is told from the client's error classes
    # when its INFO line is written; an Exception while asking is passed
    # over, anything else ends the call, after the failure it was about.
    failure = pymongo.errors.AutoReconnect("connection reset")
    monkeypatch.setattr(pymongo.errors, error_name, _CheckRaises("Stand", (), {"raised": raised}))
    fake.fail("update_one", failure)
    if isinstance(raised, Exception):
        assert fake_store.update_license(KEY, {"notes": "x"}) is False
        level, message, _ = records()[-1]
        assert (level, message.split(";")[0]) == ("INFO", f"update_license, {NAMED}: failed: AutoReconnect")
    else:
        with pytest.raises(KeyboardInterrupt) as caught:
            fake_store.update_license(KEY, {"notes": "x"})
        assert caught.value.__context__ is failure
