"""The record operations of MongoDatabase: the one collection call each makes
(against the recording client) and their results against the real server."""

from collections import OrderedDict
from types import SimpleNamespace

import pytest

from ridadov.database.docstore import MongoDatabase

from store_helpers import DictSub, ListSub, Refused

from .fakes import NEW_ID, Cursor, delete_result, update_result


# (operation, arguments, collection method, its positional arguments); the
# fake's insert_one gives the document an `_id`, as pymongo does.
CALLS = [
    (
        "create_license",
        ({"license_key": "K"},),
        "insert_one",
        ({"license_key": "K", "used_hwids": [], "_id": NEW_ID},),
    ),
    ("get_license", ("K",), "find_one", ({"license_key": "K"},)),
    (
        "update_license",
        ("K", {"status": "revoked"}),
        "update_one",
        ({"license_key": "K"}, {"$set": {"status": "revoked"}}),
    ),
    ("delete_license", ("K",), "delete_one", ({"license_key": "K"},)),
    (
        "add_hwid",
        ("K", "H"),
        "update_one",
        ({"license_key": "K"}, {"$addToSet": {"used_hwids": "H"}}),
    ),
    ("list_licenses", (), "find", ({},)),
]

FAILURE_VALUES = {
    "create_license": False,
    "get_license": None,
    "update_license": False,
    "delete_license": False,
    "add_hwid": False,
    "list_licenses": [],
}

# (operation, arguments, collection method, failure value)
OPERATIONS = [
    (operation, args, method, FAILURE_VALUES[operation])
    for operation, args, method, _ in CALLS
]


@pytest.mark.parametrize(
    "operation, args, method, sent", CALLS, ids=[c[0] for c in CALLS]
)
def test_one_collection_call(fake, fake_store, operation, args, method, sent):
    getattr(fake_store, operation)(*args)
    assert fake.log == [(fake_store.collection, method, sent, {})]
    assert all(type(document) is dict for document in fake.log[0][2])


def test_set_update_carries_the_callers_dict(fake, fake_store):
    changes = {"status": "revoked", "used_hwids": "not a list", "_id": 1}
    fake_store.update_license("K", changes)
    assert fake.log[0][2][1]["$set"] is changes
    assert changes == {"status": "revoked", "used_hwids": "not a list", "_id": 1}


# (license_data, the document sent without its `_id`); a list value of
# used_hwids is checked for identity separately.
CREATED = [
    (
        {"license_key": "K", "status": "active"},
        {"license_key": "K", "status": "active", "used_hwids": []},
    ),
    ({"used_hwids": None, "notes": ""}, {"used_hwids": [], "notes": ""}),
    ({"a": 1, "used_hwids": None, "b": 2}, {"a": 1, "used_hwids": [], "b": 2}),
    ({}, {"used_hwids": []}),
    # A used_hwids that is neither a list nor None is refused with
    # TypeError (test_docstore_record_checks).
]


@pytest.mark.parametrize("data, sent", CREATED)
def test_create_license_sends_a_prepared_copy(fake, fake_store, data, sent):
    before = list(data.items())
    assert fake_store.create_license(data) is True
    (document,) = fake.log[0][2]
    assert document is not data
    assert document.pop("_id") == NEW_ID
    assert list(document.items()) == list(sent.items())
    assert type(document["used_hwids"]) is list
    assert list(data.items()) == before
    fake_store.create_license(data)
    assert fake.log[1][2][0]["used_hwids"] is not document["used_hwids"]


@pytest.mark.parametrize(
    "hwids", [["h1", "h1", 7], ListSub(["h1"]), []], ids=["list", "subclass", "empty"]
)
def test_create_license_passes_a_list_as_it_is(fake, fake_store, hwids):
    elements = list(hwids)
    data = {"used_hwids": hwids, "license_key": "K"}
    assert fake_store.create_license(data) is True
    (document,) = fake.log[0][2]
    assert list(document) == ["used_hwids", "license_key", "_id"]
    assert document["used_hwids"] is hwids
    assert list(hwids) == elements
    assert data == {"used_hwids": hwids, "license_key": "K"}


def test_create_license_failing_leaves_the_callers_dict(fake, fake_store):
    data = {"license_key": "K"}
    fake.fail("insert_one", Refused("duplicate key"))
    assert fake_store.create_license(data) is False
    assert data == {"license_key": "K"}


def test_get_license_removes_id_in_place(fake, fake_store):
    document = {"_id": 1, "license_key": "K", "used_hwids": ["h"]}
    fake.results["find_one"] = document
    assert fake_store.get_license("K") is document
    assert document == {"license_key": "K", "used_hwids": ["h"]}


@pytest.mark.parametrize(
    "found",
    [None, {}, DictSub(license_key="K"), OrderedDict(license_key="K"), ["K"]],
    ids=["none", "empty", "dict subclass", "OrderedDict", "list"],
)
def test_get_license_gives_none_for_anything_but_a_document(fake, fake_store, found):
    fake.results["find_one"] = found
    assert fake_store.get_license("K") is None


class Count:
    """A count whose comparison answers `answer` and remembers its operand."""

    def __init__(self, answer):
        self.answer = answer
        self.compared_with = []

    def __gt__(self, other):
        self.compared_with.append(other)
        return self.answer


class Falsy:
    def __bool__(self):
        return False


def result_id(value):
    return repr(value) if isinstance(value, SimpleNamespace) else None


# The two operations that send update_one.
UPDATES = [
    ("update_license", ("K", {"status": "revoked"})),
    ("add_hwid", ("K", "H")),
]

# (result of update_one, the answer of update_license and add_hwid)
UPDATE_RESULTS = [
    (update_result(matched=1, modified=1), True),
    (update_result(matched=1, modified=0), True),
    (update_result(matched=0, modified=0), False),
    # matched_count is read only when nothing was modified
    (SimpleNamespace(modified_count=1), True),
    (SimpleNamespace(modified_count=0), False),
    (SimpleNamespace(), False),
]


@pytest.mark.parametrize("operation, args", UPDATES, ids=[u[0] for u in UPDATES])
@pytest.mark.parametrize(
    "result, expected",
    UPDATE_RESULTS,
    ids=result_id,
)
def test_update_counts(fake, fake_store, operation, args, result, expected):
    fake.results["update_one"] = result
    assert getattr(fake_store, operation)(*args) is expected


@pytest.mark.parametrize("operation, args", UPDATES, ids=[u[0] for u in UPDATES])
def test_update_returns_the_comparisons_own_result(fake, fake_store, operation, args):
    truthy = object()
    modified = Count(truthy)
    fake.results["update_one"] = update_result(
        matched=Count(Falsy()), modified=modified
    )
    assert getattr(fake_store, operation)(*args) is truthy
    assert modified.compared_with == [0] and type(modified.compared_with[0]) is int

    falsy, matched_answer = Falsy(), Falsy()
    fake.results["update_one"] = update_result(
        matched=Count(matched_answer), modified=Count(falsy)
    )
    assert getattr(fake_store, operation)(*args) is matched_answer


@pytest.mark.parametrize(
    "result, expected",
    [(delete_result(1), True), (delete_result(0), False), (SimpleNamespace(), False)],
    ids=result_id,
)
def test_delete_count(fake, fake_store, result, expected):
    fake.results["delete_one"] = result
    assert fake_store.delete_license("K") is expected


def test_delete_returns_the_comparisons_own_result(fake, fake_store):
    answer = Falsy()
    deleted = Count(answer)
    fake.results["delete_one"] = delete_result(deleted)
    assert fake_store.delete_license("K") is answer
    assert deleted.compared_with == [0]


class Watched(MongoDatabase):
    """Counts the lookups of `collection`."""

    lookups = 0

    @property
    def collection(self):
        type(self).lookups += 1
        return self.__dict__["collection"]

    @collection.setter
    def collection(self, value):
        self.__dict__["collection"] = value


@pytest.mark.parametrize("connected", [False, True])
def test_update_with_nothing_to_set(fake, connected):
    store = Watched()
    if connected:
        store.connect()
    fake.log.clear()
    Watched.lookups = 0
    assert store.update_license("K", {}) is False
    assert Watched.lookups == 0
    assert fake.log == []


@pytest.mark.parametrize(
    "operation, args, method, failure", OPERATIONS, ids=[o[0] for o in OPERATIONS]
)
def test_failure_value_when_the_client_raises(
    fake, fake_store, operation, args, method, failure
):
    fake.fail(method, Refused("server said no"))
    assert getattr(fake_store, operation)(*args) == failure


@pytest.mark.parametrize(
    "operation, args, method, failure", OPERATIONS, ids=[o[0] for o in OPERATIONS]
)
def test_failure_value_before_connect(operation, args, method, failure):
    assert getattr(MongoDatabase(), operation)(*args) == failure


@pytest.mark.parametrize(
    "operation, args, method, failure", OPERATIONS, ids=[o[0] for o in OPERATIONS]
)
def test_keyboard_interrupt_passes_through(
    fake, fake_store, operation, args, method, failure
):
    interrupt = KeyboardInterrupt()
    fake.fail(method, interrupt)
    with pytest.raises(KeyboardInterrupt) as caught:
        getattr(fake_store, operation)(*args)
    assert caught.value is interrupt


def test_list_licenses_removes_ids_in_place(fake, fake_store):
    documents = [{"_id": 1, "license_key": "B"}, {"license_key": "A"}]
    fake.results["find"] = Cursor(documents)
    listed = fake_store.list_licenses()
    assert type(listed) is list
    assert listed == [{"license_key": "B"}, {"license_key": "A"}]
    assert all(a is b for a, b in zip(listed, documents, strict=True))


def test_list_licenses_keeps_what_came_before_a_cursor_failure(fake, fake_store):
    documents = [{"_id": 1, "license_key": "A"}, {"_id": 2, "license_key": "B"}]
    fake.results["find"] = Cursor(documents, Refused("cursor lost"))
    assert fake_store.list_licenses() == [{"license_key": "A"}, {"license_key": "B"}]


def test_list_licenses_interrupted_midway(fake, fake_store):
    fake.results["find"] = Cursor([{"license_key": "A"}], KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        fake_store.list_licenses()


# --- against the real server -------------------------------------------------


def record(key):
    return {
        "license_key": key,
        "client_name": "Ada",
        "client_email": "ada@example.org",
        "status": "active",
        "max_hwids": 2,
        "created_at": "2024-01-01T00:00:00",
        "expires_at": None,
        "notes": "",
    }


def test_lifecycle(open_store):
    store = open_store()
    assert store.list_licenses() == []
    assert store.create_license(record("K-1")) is True
    assert store.get_license("K-1") == {**record("K-1"), "used_hwids": []}

    assert store.update_license("K-1", {"status": "suspended", "notes": "x"}) is True
    assert store.update_license("K-1", {"status": "suspended"}) is True
    assert store.add_hwid("K-1", "hw-a") is True
    assert store.add_hwid("K-1", "hw-a") is True
    assert store.add_hwid("K-1", "hw-b") is True
    expected = {
        **record("K-1"),
        "status": "suspended",
        "notes": "x",
        "used_hwids": ["hw-a", "hw-b"],
    }
    assert store.get_license("K-1") == expected

    assert store.create_license(record("K-2")) is True
    listed = sorted(store.list_licenses(), key=lambda r: r["license_key"])
    assert listed == [expected, {**record("K-2"), "used_hwids": []}]

    assert store.delete_license("K-1") is True
    assert store.get_license("K-1") is None
    assert [r["license_key"] for r in store.list_licenses()] == ["K-2"]


def test_unique_index_refuses_a_duplicate(open_store):
    store = open_store()
    assert store.create_license(record("K")) is True
    assert store.create_license({**record("K"), "client_name": "Bob"}) is False
    assert store.get_license("K") == {**record("K"), "used_hwids": []}
    assert len(store.list_licenses()) == 1


def test_absent_key(open_store):
    store = open_store()
    assert store.update_license("absent", {"status": "revoked"}) is False
    assert store.delete_license("absent") is False
    assert store.add_hwid("absent", "hw") is False
    assert store.get_license("absent") is None
    assert store.list_licenses() == []


@pytest.mark.parametrize(
    "operation, args",
    [
        ("get_license", ()),
        ("update_license", ({"status": "revoked"},)),
        ("delete_license", ()),
        ("add_hwid", ("hw",)),
    ],
)
def test_query_operator_cannot_be_a_key(open_store, operation, args):
    store = open_store()
    store.create_license(record("K"))
    with pytest.raises(TypeError, match="Argument 'license_key' has incorrect type"):
        getattr(store, operation)({"$ne": None}, *args)
    assert store.list_licenses() == [{**record("K"), "used_hwids": []}]


def connected_store(uri, database, options):
    store = MongoDatabase(uri, database, **options)
    store.connect()
    return store


def test_direct_connection_to_the_replica_set_reads_nothing(replica_set, mongo_database, mongo_options, closing):
    # Connected directly, pymongo sends reads with a read preference other
    # than "primary", which the one-member set refuses: the store's reads
    # then give their failure values for records that exist.
    server, _ = replica_set
    direct = closing(connected_store(f"{server.uri}?directConnection=true", mongo_database, mongo_options))
    assert direct.create_license(record("K")) is True
    assert direct.get_license("K") is None
    assert direct.list_licenses() == []
    found = closing(connected_store(server.uri, mongo_database, mongo_options)).get_license("K")
    assert found == {**record("K"), "used_hwids": []}

