"""MongoDatabase.add_hwid_within_limit: the answers on the server for each
limit a document can hold, and, through the recording client, the read and
the conditional update each answer takes, and the rounds it runs again
while the record changes in between (the extension and the yardstick of
the benchmarks alike)."""

import logging
from types import SimpleNamespace

import pytest

from ridadov.database import docstore
from ridadov.database.record import Activation, key_fingerprint

from benchmarks import plain_stores
from store_helpers import ACTIVATION_TRUTH, SEAT_CASES, Refused, without_global

from .fakes import update_result

LOGGER = "ridadov.database.docstore"

# Values only a document can hold; the relational column turns each into an
# int.
DOCUMENT_CASES = {
    "str": ({"max_hwids": "3"}, "LIMIT_REACHED", []),
    "fraction": ({"max_hwids": 2.5}, "LIMIT_REACHED", []),
    "bool": ({"max_hwids": True}, "LIMIT_REACHED", []),
    "list": ({"max_hwids": [3]}, "LIMIT_REACHED", []),
}


def info_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.INFO]


# --- on the server -------------------------------------------------------------


@pytest.mark.parametrize(
    "fields, answer, stored",
    [*SEAT_CASES.values(), *DOCUMENT_CASES.values()],
    ids=[*SEAT_CASES, *DOCUMENT_CASES],
)
def test_the_answer_for_each_limit(open_store, fields, answer, stored):
    store = open_store()
    assert store.create_license({"license_key": "K", **fields}) is True
    result = store.add_hwid_within_limit("K", "a")
    assert result is Activation[answer]
    assert bool(result) is ACTIVATION_TRUTH[answer]
    found = store.get_license("K")
    assert found["used_hwids"] == stored
    # The limit itself is left as it was, of the type it had.
    assert type(found.get("max_hwids")) is type(fields.get("max_hwids"))


@pytest.mark.parametrize(
    "used_hwids, answer, stored",
    [
        (..., "ADDED", ["a"]),  # no list yet: the update makes one
        ("x", "FAILED", "x"),
        (None, "FAILED", None),
        ({"0": "x"}, "FAILED", {"0": "x"}),
    ],
    ids=["missing", "str", "null", "object"],
)
def test_a_document_whose_used_hwids_is_missing_or_not_an_array(open_store, caplog, used_hwids, answer, stored):
    caplog.set_level(logging.INFO, logger=LOGGER)
    store = open_store()
    document = {"license_key": "K", "max_hwids": 2}
    if used_hwids is not ...:
        document["used_hwids"] = used_hwids
    store.collection.insert_one(document)
    assert store.add_hwid_within_limit("K", "a") is Activation[answer]
    assert store.get_license("K")["used_hwids"] == stored
    expected = [] if answer == "ADDED" else [f"add_hwid_within_limit, license key {key_fingerprint('K')}: failed: the stored used_hwids is not a list"]
    assert info_lines(caplog) == expected


def test_an_absent_key_and_no_connection(open_store):
    store = open_store()
    assert store.add_hwid_within_limit("K", "a") is Activation.NOT_FOUND
    store.close()
    store.collection = None
    assert store.add_hwid_within_limit("K", "a") is Activation.FAILED
    assert docstore.MongoDatabase().add_hwid_within_limit("K", "a") is Activation.FAILED


# --- through the recording client ---------------------------------------------

CLASSES = {"extension": docstore.MongoDatabase, "yardstick": plain_stores.PlainMongoDatabase}


class Replies(list):
    """Results a collection method gives in turn; the last one again after."""


class ScriptedResults(dict):
    def __getitem__(self, name):
        value = super().__getitem__(name)
        if isinstance(value, Replies):
            return value.pop(0) if len(value) > 1 else value[0]
        return value


@pytest.fixture(params=list(CLASSES))
def fake_store(request, fake, monkeypatch):
    if request.param == "yardstick":
        monkeypatch.setattr(plain_stores, "MongoClient", fake.MongoClient)
    fake.results = ScriptedResults(fake.results)
    store = CLASSES[request.param]("mongodb://fake/", "lic")
    store.connect()
    fake.log.clear()
    return store


def calls(fake):
    """(method, args) of each collection call."""
    return [(name, args) for _, name, args, _ in fake.log]


def document(max_hwids=2, used_hwids=("x",)):
    found = {"_id": 1, "license_key": "k", "used_hwids": list(used_hwids)}
    if max_hwids is not ...:
        found["max_hwids"] = max_hwids
    return found


READ = ("find_one", ({"license_key": "k"},))
ADD_A = {"$addToSet": {"used_hwids": "a"}}


@pytest.mark.parametrize(
    "max_hwids, used_hwids, seat_filter",
    [
        (2, ["x"], {"license_key": "k", "max_hwids": 2, "used_hwids.1": {"$exists": False}}),
        (2.0, ["x"], {"license_key": "k", "max_hwids": 2.0, "used_hwids.1": {"$exists": False}}),
        (..., [], {"license_key": "k", "max_hwids": {"$exists": False}, "used_hwids.0": {"$exists": False}}),
        (5, [], {"license_key": "k", "max_hwids": 5, "used_hwids.4": {"$exists": False}}),
    ],
    ids=["int", "integral-float", "absent", "empty-list"],
)
def test_a_free_seat_is_taken_by_one_conditional_update(fake_store, fake, max_hwids, used_hwids, seat_filter):
    fake.results["find_one"] = document(max_hwids, used_hwids)
    fake.results["update_one"] = update_result(1, 1)
    assert fake_store.add_hwid_within_limit("k", "a") is Activation.ADDED
    assert calls(fake) == [READ, ("update_one", (seat_filter, ADD_A))]


@pytest.mark.parametrize(
    "found, answer",
    [
        (document(used_hwids=["x", "a"]), "PRESENT"),
        (document(1, ["x", "a"]), "PRESENT"),
        (document(1), "LIMIT_REACHED"),
        (document("2"), "LIMIT_REACHED"),
        (None, "NOT_FOUND"),
    ],
    ids=["present", "present-over-the-limit", "full", "str-limit", "not-found"],
)
def test_what_the_read_answers_alone_sends_no_update(fake_store, fake, found, answer):
    fake.results["find_one"] = found and dict(found, used_hwids=list(found["used_hwids"]))
    assert fake_store.add_hwid_within_limit("k", "a") is Activation[answer]
    assert calls(fake) == [READ]


@pytest.mark.parametrize(
    "second_read, update_results, answer, updates",
    [
        # Matched but not modified: another caller added the same identifier.
        (None, [update_result(1, 0)], "PRESENT", 1),
        # Nothing matched: a seat was taken (or the limit changed) in between.
        (document(2, ["x", "y"]), [update_result(0, 0)], "LIMIT_REACHED", 1),
        (document(2, ["x", "a"]), [update_result(0, 0)], "PRESENT", 1),
        (document(3, ["x", "y"]), [update_result(0, 0), update_result(1, 1)], "ADDED", 2),
        ("gone", [update_result(0, 0)], "NOT_FOUND", 1),
    ],
    ids=["added-by-another", "filled-meanwhile", "bound-meanwhile", "limit-raised-meanwhile", "deleted-meanwhile"],
)
def test_a_changed_record_is_read_again(fake_store, fake, second_read, update_results, answer, updates):
    first = document(2, ["x"])
    reads = [first] if second_read is None else [first, None if second_read == "gone" else second_read]
    fake.results["find_one"] = Replies(reads)
    fake.results["update_one"] = Replies(update_results)
    assert fake_store.add_hwid_within_limit("k", "a") is Activation[answer]
    names = [name for name, _ in calls(fake)]
    assert names.count("update_one") == updates
    assert names.count("find_one") == (1 if second_read is None else 2)


def test_the_rounds_are_bounded(fake_store, fake, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    fake.results["find_one"] = document()
    fake.results["update_one"] = update_result(0, 0)
    assert fake_store.add_hwid_within_limit("k", "a") is Activation.FAILED
    assert [name for name, _ in calls(fake)] == ["find_one", "update_one"] * plain_stores.SEAT_ROUNDS
    assert info_lines(caplog) == [f"add_hwid_within_limit, license key {key_fingerprint('k')}: failed: the record changed at every try"]


@pytest.mark.parametrize("failing", ["find_one", "update_one"])
def test_a_failure_is_the_failed_answer_with_its_info_line(fake_store, fake, caplog, failing):
    caplog.set_level(logging.INFO, logger=LOGGER)
    fake.results["find_one"] = document()
    fake.fail(failing, Refused("server gone"))
    assert fake_store.add_hwid_within_limit("k", "a") is Activation.FAILED
    assert info_lines(caplog) == [f"add_hwid_within_limit, license key {key_fingerprint('k')}: failed: Refused"]


def test_an_interrupt_propagates(fake_store, fake):
    fake.fail("find_one", KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        fake_store.add_hwid_within_limit("k", "a")


# --- the module global Activation ------------------------------------------------

STAND_IN = SimpleNamespace(ADDED="A", PRESENT="P", LIMIT_REACHED="L", NOT_FOUND="N", FAILED="F")


def test_the_answer_is_a_member_of_the_module_global_as_it_is_now(fake_store, fake, monkeypatch):
    module = docstore if isinstance(fake_store, docstore.MongoDatabase) else plain_stores
    monkeypatch.setattr(module, "Activation", STAND_IN)
    fake.results["find_one"] = document()
    fake.results["update_one"] = update_result(1, 1)
    assert fake_store.add_hwid_within_limit("k", "a") == "A"
    fake.log.clear()
    with without_global(module, "Activation"), pytest.raises(NameError):
        fake_store.add_hwid_within_limit("k", "a")
    # Looked up before anything is sent.
    assert calls(fake) == []
