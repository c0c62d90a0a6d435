"""What MongoDatabase answers for a record it cannot store as given, how it
keeps datetimes, and what its log records may hold: no key (only its
fingerprint), no control character, no record over 16 kB, whatever the key
and whatever the client's error text quotes; "not connected", an INFO line
for every failure value with the server's code, and whether a failed write
may have been applied ("outcome unknown") or was not ("not applied")."""

import logging

import pymongo.errors
import pytest

from ridadov.database.record import key_fingerprint
from store_helpers import DATETIMES, HOSTILE_KEYS, REFUSED_NEW_RECORDS, REFUSED_UPDATES, record_faults

LOGGER = "ridadov.database.docstore"
KEY = "LIC-7F3A-0001"
NAMED = f"license key {key_fingerprint(KEY)}"


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return lambda: [r for r in caplog.records if r.name == LOGGER]


def info_lines(records):
    return [r.getMessage() for r in records if r.levelname == "INFO"]


# --- records refused before anything is sent ---------------------------------


@pytest.mark.parametrize("record", REFUSED_NEW_RECORDS.values(), ids=REFUSED_NEW_RECORDS.keys())
def test_create_license_refuses_a_record_it_cannot_store_as_given(fake, fake_store, record):
    with pytest.raises(TypeError):
        fake_store.create_license(record)
    assert fake.log == []


@pytest.mark.parametrize("update", REFUSED_UPDATES.values(), ids=REFUSED_UPDATES.keys())
def test_update_license_refuses_a_key_that_is_not_a_str(fake, fake_store, update):
    with pytest.raises(TypeError):
        fake_store.update_license(KEY, update)
    assert fake.log == []


def test_a_str_key_and_no_hwids_are_still_accepted(open_store):
    store = open_store()
    assert store.create_license({"license_key": KEY, "used_hwids": None}) is True
    assert store.update_license(KEY, {"license_key": "LIC-7F3A-0002"}) is True
    assert store.get_license("LIC-7F3A-0002")["used_hwids"] == []


# --- datetimes ------------------------------------------------------------------


@pytest.mark.parametrize("given, stored", DATETIMES.values(), ids=DATETIMES.keys())
def test_a_datetime_is_stored_as_the_same_instant_in_utc(open_store, given, stored):
    # The same table as the relational store's: both keep the same instant.
    store = open_store()
    assert store.create_license({"license_key": KEY, "created_at": given}) is True
    assert store.update_license(KEY, {"expires_at": given}) is True
    record = store.get_license(KEY)
    assert (record["created_at"], record["expires_at"]) == (stored, stored)


# --- what a record may hold -------------------------------------------------------


def duplicate_key_error(key):
    """pymongo's error for a duplicate key: its text quotes the key as the
    server wrote it, and its details as a dict's repr."""
    details = {"index": 0, "code": 11000, "keyPattern": {"license_key": 1}, "keyValue": {"license_key": key}}
    message = f'E11000 duplicate key error collection: lic.licenses index: license_key_1 dup key: {{ license_key: "{key}" }}'
    return pymongo.errors.DuplicateKeyError(message, 11000, details)


@pytest.mark.parametrize("key", HOSTILE_KEYS.values(), ids=HOSTILE_KEYS.keys())
def test_a_key_quoted_by_the_client_stays_out_of_the_records(fake, fake_store, records, key):
    fake.fail("insert_one", duplicate_key_error(key))
    assert fake_store.create_license({"license_key": key, "client_email": "ada@example.com"}) is False
    got = records()
    assert [r.levelname for r in got] == ["DEBUG", "INFO"]
    assert record_faults(got, key) == []
    assert info_lines(got) == [f"create_license, license key {key_fingerprint(key)}: failed: DuplicateKeyError 11000"]


@pytest.mark.parametrize("key", HOSTILE_KEYS.values(), ids=HOSTILE_KEYS.keys())
def test_a_duplicate_of_a_hostile_key_on_the_server(open_store, records, key):
    store = open_store()
    assert store.create_license({"license_key": key, "client_email": "ada@example.com"}) is True
    assert store.create_license({"license_key": key, "client_email": "ada@example.com"}) is False
    got = records()
    assert [r.levelname for r in got] == ["DEBUG", "INFO"]
    assert record_faults(got, key) == []
    assert info_lines(got) == [f"create_license, license key {key_fingerprint(key)}: failed: DuplicateKeyError 11000"]


def test_update_license_with_nothing_to_set_gives_an_info_line(fake, fake_store, records):
    assert fake_store.update_license(KEY, {}) is False
    assert fake.log == []
    assert [(r.levelname, r.getMessage()) for r in records()] == [
        ("INFO", f"update_license, {NAMED}: failed: nothing to set; not applied")
    ]


# --- outcome unknown, not applied -----------------------------------------------

CREATE = ("insert_one", "create_license", lambda s: s.create_license({"license_key": KEY}))
UPDATE = ("update_one", "update_license", lambda s: s.update_license(KEY, {"notes": "x"}))
ADD = ("update_one", "add_hwid", lambda s: s.add_hwid(KEY, "h"))
DELETE = ("delete_one", "delete_license", lambda s: s.delete_license(KEY))
GET = ("find_one", "get_license", lambda s: s.get_license(KEY))

NO_SERVER = pymongo.errors.ServerSelectionTimeoutError("127.0.0.1:1: [Errno 111] Connection refused")
TIMED_OUT = pymongo.errors.NetworkTimeout("127.0.0.1:27017: timed out")
LOST = pymongo.errors.AutoReconnect("127.0.0.1:27017: connection closed")
NOT_PRIMARY = pymongo.errors.NotPrimaryError("not primary", {"code": 10107})


@pytest.mark.parametrize(
    "operation, error, tail",
    [
        (CREATE, NO_SERVER, "ServerSelectionTimeoutError; not applied"),
        (GET, NO_SERVER, "ServerSelectionTimeoutError; not applied"),
        (CREATE, TIMED_OUT, "NetworkTimeout; outcome unknown"),
        (UPDATE, LOST, "AutoReconnect; outcome unknown"),
        (ADD, LOST, "AutoReconnect; outcome unknown"),
        (DELETE, TIMED_OUT, "NetworkTimeout; outcome unknown"),
        # A read changes nothing; a node that is not primary refused.
        (GET, TIMED_OUT, "NetworkTimeout"),
        (UPDATE, NOT_PRIMARY, "NotPrimaryError"),
        (CREATE, duplicate_key_error(KEY), "DuplicateKeyError 11000"),
    ],
    ids=[
        "no-server-for-a-write",
        "no-server-for-a-read",
        "timeout-of-a-write",
        "lost-update",
        "lost-add-hwid",
        "timeout-of-a-delete",
        "timeout-of-a-read",
        "not-primary",
        "duplicate",
    ],
)
def test_the_failure_line_says_whether_the_write_may_have_been_applied(fake, fake_store, records, operation, error, tail):
    method, name, call = operation
    fake.fail(method, error)
    assert call(fake_store) in (False, None)
    assert info_lines(records()) == [f"{name}, {NAMED}: failed: {tail}"]
