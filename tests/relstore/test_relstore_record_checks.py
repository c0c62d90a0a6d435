"""What MySQLDatabase answers for a record it cannot store as given, how it
sends datetimes, and what its log records may hold: no key (only its
fingerprint), no control character, no record over 16 kB, whatever the key;
"not connected", an INFO line for every failure value, and whether a failed
write may have been applied ("outcome unknown") or was not ("not
applied")."""

import datetime
import logging

import pymysql
import pytest

from ridadov.database import relstore
from ridadov.database.record import key_fingerprint

from benchmarks import plain_stores
from store_helpers import DATETIMES, HOSTILE_KEYS, REFUSED_NEW_RECORDS, REFUSED_UPDATES, record_faults

LOGGER = "ridadov.database.relstore"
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


class FormatsAsLicenseKey:
    """A column key that is not a str: the SET item it gives is the column
    its format names."""

    def __format__(self, spec):
        return "license_key"


@pytest.mark.parametrize(
    "update",
    [*REFUSED_UPDATES.values(), {FormatsAsLicenseKey(): 7}],
    ids=[*REFUSED_UPDATES.keys(), "key-named-by-a-formatted-object"],
)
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
    store = open_store()
    assert store.create_license({"license_key": KEY, "created_at": given}) is True
    assert store.update_license(KEY, {"expires_at": given}) is True
    record = store.get_license(KEY)
    assert (record["created_at"], record["expires_at"]) == (stored, stored)


def test_the_caller_s_datetime_is_left_as_it_was(fake, fake_store):
    given, _ = DATETIMES["plus-5"]
    record = {"license_key": KEY, "created_at": given}
    assert fake_store.create_license(record) is True
    assert record["created_at"] is given
    [execute] = [entry for entry in fake.log if entry[0] == "execute"]
    assert [v for v in execute[2] if isinstance(v, datetime.datetime)] == [DATETIMES["plus-5"][1]]


# Aware datetimes whose instant in UTC lies outside the datetime range.
UNCONVERTIBLE_DATETIMES = {
    "before-the-first-day": datetime.datetime.min.replace(tzinfo=datetime.timezone(datetime.timedelta(hours=5))),
    "after-the-last-day": datetime.datetime.max.replace(tzinfo=datetime.timezone(datetime.timedelta(hours=-5))),
}


@pytest.mark.parametrize("given", UNCONVERTIBLE_DATETIMES.values(), ids=UNCONVERTIBLE_DATETIMES.keys())
def test_a_datetime_with_no_instant_in_utc_is_refused(fake, fake_store, given):
    with pytest.raises(OverflowError):
        fake_store.create_license({"license_key": KEY, "created_at": given})
    with pytest.raises(OverflowError):
        fake_store.update_license(KEY, {"expires_at": given})
    assert fake.log == []


# --- what a record may hold -------------------------------------------------------


@pytest.mark.parametrize("key", HOSTILE_KEYS.values(), ids=HOSTILE_KEYS.keys())
def test_a_key_quoted_by_the_server_stays_out_of_the_records(fake, fake_store, records, key):
    # The client's text quotes the key as the server does, and more.
    fake.fail("execute", pymysql.err.IntegrityError(1062, f"Duplicate entry '{key}' for key 'PRIMARY' ({key!r})"))
    assert fake_store.create_license({"license_key": key, "client_email": "ada@example.com"}) is False
    got = records()
    assert [r.levelname for r in got] == ["DEBUG", "INFO"]
    assert record_faults(got, key) == []
    assert info_lines(got) == [f"create_license, license key {key_fingerprint(key)}: failed: IntegrityError 1062"]
    assert "ada@example.com" not in info_lines(got)[0]


@pytest.mark.parametrize("key", HOSTILE_KEYS.values(), ids=HOSTILE_KEYS.keys())
def test_a_duplicate_of_a_hostile_key_on_the_server(open_store, records, key):
    store = open_store()
    first = store.create_license({"license_key": key})
    store.create_license({"license_key": key})
    got = records()
    # A key too long for the column fails both times, with another number.
    assert [r.levelname for r in got] == (["DEBUG", "INFO"] if first else ["DEBUG", "INFO"] * 2)
    assert record_faults(got, key) == []
    # MariaDB quotes the first 64 characters of a long key: no run of it
    # is left either.
    assert all(key[:16] not in r.getMessage() for r in got)


def test_update_license_with_nothing_to_set_gives_an_info_line(fake, fake_store, records):
    assert fake_store.update_license(KEY, {}) is False
    assert fake.log == []
    assert [(r.levelname, r.getMessage()) for r in records()] == [
        ("INFO", f"update_license, {NAMED}: failed: nothing to set; not applied")
    ]


def test_a_traceback_cannot_carry_the_key_through_its_chain(fake, fake_store, records):
    # The cause and the context are part of a traceback's text.
    error = pymysql.err.OperationalError(2013, "Lost connection")
    error.__cause__ = ValueError(f"while writing {KEY}\n")
    fake.fail("execute", error)
    assert fake_store.delete_license(KEY) is False
    [debug, info] = records()
    assert record_faults([debug, info], KEY) == []
    assert "while writing " + key_fingerprint(KEY) + "\\n" in debug.getMessage()


# --- outcome unknown, not applied -----------------------------------------------


def lost_at(name, number=2013, autocommit=None):
    def setup(fake):
        fake.autocommit = autocommit
        fake.fail(name, pymysql.err.OperationalError(number, "Lost connection to server during query"))

    return setup


def found_record(then):
    def setup(fake):
        fake.results.append({"license_key": KEY, "used_hwids": "[]"})
        then(fake)

    return setup


def update_lost_inside_add_hwid(fake):
    fake.results.append({"license_key": KEY, "used_hwids": "[]"})
    fake.fail("execute", pymysql.err.OperationalError(2013, "Lost connection"), nth=2)


def reconnect_refused(fake):
    fake.lose_connections()
    fake.fail("connect", pymysql.err.OperationalError(2003, "Can't connect to MySQL server"))


def refused_every_run(fake):
    # A node that goes on refusing: every run, on every new connection, meets
    # the refusal until the call's bound ends it.
    refusal = pymysql.err.OperationalError(1047, "WSREP has not yet prepared node for application use")
    for run in range(1, plain_stores.MAX_RUNS + 1):
        fake.fail("execute", refusal, nth=run)


def conflicts_every_run(fake):
    for run in range(1, plain_stores.MAX_RUNS + 1):
        fake.fail("execute", pymysql.err.OperationalError(1213, "Deadlock found"), nth=run)


UPDATE = ("update_license", lambda s: s.update_license(KEY, {"notes": "x"}))
ADD = ("add_hwid", lambda s: s.add_hwid(KEY, "h"))
GET = ("get_license", lambda s: s.get_license(KEY))


@pytest.mark.parametrize(
    "setup, operation, tail",
    [
        (lost_at("commit"), UPDATE, "OperationalError 2013; outcome unknown"),
        (lost_at("commit", 1180), UPDATE, "OperationalError 1180; outcome unknown"),
        (lost_at("execute", autocommit=True), UPDATE, "OperationalError 2013; outcome unknown"),
        (found_record(lost_at("commit")), ADD, "OperationalError 2013; outcome unknown"),
        # Not sent as its own commit: the server drops the open transaction.
        (lost_at("execute", autocommit=False), UPDATE, "OperationalError 2013"),
        (lost_at("execute", 1205), UPDATE, "OperationalError 1205"),
        # The commit of a read, or of add_hwid's read that found nothing.
        (lost_at("commit"), GET, "OperationalError 2013"),
        (lost_at("commit"), ADD, "OperationalError 2013"),
        # The update inside add_hwid's transaction failed: rolled back.
        (update_lost_inside_add_hwid, ADD, "the update gave a false value; not applied"),
        (reconnect_refused, UPDATE, "OperationalError 2003; not applied"),
        (refused_every_run, UPDATE, "OperationalError 1047; not applied"),
        (conflicts_every_run, UPDATE, "OperationalError 1213; not applied"),
    ],
    ids=[
        "2013-at-commit",
        "1180-at-commit",
        "2013-at-an-autocommit-write",
        "2013-at-add-hwid-s-commit",
        "2013-inside-a-transaction",
        "lock-wait-timeout",
        "2013-at-a-read-s-commit",
        "2013-at-the-commit-of-a-read-that-found-nothing",
        "update-inside-add-hwid",
        "connection-not-opened",
        "refused-on-every-new-connection",
        "conflict-in-every-run",
    ],
)
def test_the_failure_line_says_whether_the_write_may_have_been_applied(fake, fake_store, records, setup, operation, tail):
    name, call = operation
    setup(fake)
    assert call(fake_store) in (False, None)
    assert info_lines(records())[-1:] == [f"{name}, {NAMED}: failed: {tail}"]


def test_a_key_quoted_past_the_cut_of_the_text_leaves_no_part_of_it(fake, fake_store, records):
    # The server's text quotes the key far more often than a record holds:
    # it is cut, at a point that moves, shift by shift, over one quote.
    key = "LIC-" + "Q" * 200
    for shift in range(len(key) + 5):
        fake.fail("execute", pymysql.err.IntegrityError(1062, "p" * shift + ("x" * 5 + key) * 500))
        assert fake_store.create_license({"license_key": key}) is False
    got = records()
    assert record_faults(got, key) == []
    assert [shift for shift, r in enumerate(got) if key[:3] in r.getMessage()] == []
