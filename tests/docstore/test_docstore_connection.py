"""Construction, connect and close of MongoDatabase, against the recording
client."""

import types
from collections.abc import Mapping

import pytest

from ridadov.database.docstore import MongoDatabase

from store_helpers import Refused

ATTRIBUTES = ["uri", "db_name", "client_kwargs", "client", "db", "collection"]


def test_construction_sets_the_attributes_in_order(fake):
    store = MongoDatabase()
    assert list(vars(store)) == ATTRIBUTES
    assert vars(store) == {
        "uri": MongoDatabase.__init__.__defaults__[0],
        "db_name": "licensing",
        "client_kwargs": {},
        "client": None,
        "db": None,
        "collection": None,
    }
    assert fake.log == []


def test_connect_makes_exactly_these_calls(fake):
    store = MongoDatabase("mongodb://h:1/", "lic", appname="app")
    store.connect()
    client, db, collection = store.client, store.db, store.collection
    assert fake.clients == [client]
    assert fake.log == [
        (client, "MongoClient", ("mongodb://h:1/",), {"appname": "app"}),
        (client, "getitem", ("lic",), {}),
        (db, "getitem", ("licenses",), {}),
        (collection, "create_index", ("license_key",), {"unique": True}),
    ]
    assert fake.log[0][2][0] is store.uri
    assert fake.log[-1][3]["unique"] is True
    assert (db.client, collection.database) == (client, db)


def test_connect_twice_replaces_without_closing(fake):
    store = MongoDatabase("mongodb://h/", "lic", appname="app")
    store.connect()
    first = store.client, store.db, store.collection
    store.connect()
    second = store.client, store.db, store.collection
    assert all(a is not b for a, b in zip(first, second, strict=True))
    assert [entry[1] for entry in fake.log] == 2 * [
        "MongoClient",
        "getitem",
        "getitem",
        "create_index",
    ]
    assert [entry[3] for entry in fake.log[::4]] == 2 * [{"appname": "app"}]


def test_configuration_is_read_at_each_connect(fake):
    store = MongoDatabase("mongodb://a/", "first")
    store.connect()
    store.uri = "mongodb://b/"
    store.db_name = "second"
    store.client_kwargs = {"tz_aware": True}
    store.connect()
    assert fake.log[4:6] == [
        (store.client, "MongoClient", ("mongodb://b/",), {"tz_aware": True}),
        (store.client, "getitem", ("second",), {}),
    ]


class KeywordMapping(Mapping):
    def __init__(self, **items):
        self.items_ = items

    def __getitem__(self, key):
        return self.items_[key]

    def __iter__(self):
        return iter(self.items_)

    def __len__(self):
        return len(self.items_)


@pytest.mark.parametrize(
    "mapping",
    [types.MappingProxyType({"appname": "app"}), KeywordMapping(appname="app")],
    ids=["mappingproxy", "Mapping subclass"],
)
def test_client_kwargs_of_another_mapping_type(fake, mapping):
    store = MongoDatabase()
    store.client_kwargs = mapping
    store.connect()
    assert fake.log[0][3] == {"appname": "app"}


def test_client_kwargs_none(fake):
    store = MongoDatabase()
    store.client_kwargs = None
    before = dict(vars(store))
    with pytest.raises(TypeError) as caught:
        store.connect()
    assert str(caught.value) == "argument after ** must be a mapping, not NoneType"
    assert fake.log == []
    assert vars(store) == before


def test_each_step_reads_back_the_attribute_it_set(fake):
    # Each attribute keeps what is assigned but reads as a stand-in: the
    # following step must use the stand-in.
    stand_in_client = fake.MongoClient("mongodb://elsewhere/")
    stand_in_db = stand_in_client["elsewhere"]
    stand_in_collection = stand_in_db["elsewhere"]
    stand_ins = {
        "client": stand_in_client,
        "db": stand_in_db,
        "collection": stand_in_collection,
    }

    def reading_as(name):
        return property(
            lambda self: stand_ins[name],
            lambda self, value: self.__dict__.__setitem__(name, value),
        )

    Swapping = type("Swapping", (MongoDatabase,), {n: reading_as(n) for n in stand_ins})
    store = Swapping("mongodb://h/", "lic")
    fake.log.clear()
    store.connect()
    stored = store.__dict__
    assert fake.log == [
        (stored["client"], "MongoClient", ("mongodb://h/",), {}),
        (stand_in_client, "getitem", ("lic",), {}),
        (stand_in_db, "getitem", ("licenses",), {}),
        (stand_in_collection, "create_index", ("license_key",), {"unique": True}),
    ]
    assert stored["client"] is not stand_in_client
    assert stored["db"].client is stand_in_client
    assert stored["collection"].database is stand_in_db


# The failing call; which of client, db, collection the failed connect has
# replaced.
FAILED_STEPS = [
    ("MongoClient", (False, False, False)),
    ("getitem", (True, False, False)),
    ("create_index", (True, True, True)),
]


@pytest.mark.parametrize("failing, replaced", FAILED_STEPS)
def test_failed_connect_keeps_the_completed_steps(fake, failing, replaced):
    store = MongoDatabase()
    store.connect()
    old = [store.client, store.db, store.collection]
    error = Refused("no")
    fake.fail(failing, error)
    with pytest.raises(Refused) as caught:
        store.connect()
    assert caught.value is error
    now = [store.client, store.db, store.collection]
    assert [a is not b for a, b in zip(old, now, strict=True)] == list(replaced)
    assert "close" not in [entry[1] for entry in fake.log]


def test_close(fake):
    store = MongoDatabase()
    store.connect()
    client, db, collection = store.client, store.db, store.collection
    fake.log.clear()
    assert store.close() is None
    assert fake.log == [(client, "close", (), {})]
    assert (store.client, store.db, store.collection) == (None, db, collection)

    assert store.close() is None
    assert len(fake.log) == 1

    store.connect()
    assert store.client is not client
    assert store.db is not db and store.collection is not collection


@pytest.mark.parametrize("client", [None, 0, ""])
def test_close_without_a_client_calls_nothing(fake, client):
    store = MongoDatabase()
    store.client = client
    assert store.close() is None
    assert store.client is client
    assert fake.log == []


def test_close_failing_keeps_the_client(fake):
    store = MongoDatabase()
    store.connect()
    client = store.client
    error = Refused("close")
    fake.fail("close", error)
    with pytest.raises(Refused) as caught:
        store.close()
    assert caught.value is error
    assert store.client is client
