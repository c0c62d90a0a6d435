"""Fixtures of the document store tests: the recording client and stores
connected to the real server."""

import pytest

from ridadov.database import docstore

from .fakes import FakeMongo


@pytest.fixture
def fake(monkeypatch):
    """The recording client, in place of the module's MongoClient."""
    mongo = FakeMongo()
    monkeypatch.setattr(docstore, "MongoClient", mongo.MongoClient)
    return mongo


@pytest.fixture
def fake_store(fake):
    """A store connected through the fake, with the log of connect cleared."""
    store = docstore.MongoDatabase("mongodb://fake/", "lic")
    store.connect()
    fake.log.clear()
    return store


@pytest.fixture
def open_store(mongo_uri, mongo_database, mongo_options, closing):
    """Makes stores connected to this test's database; closes them after."""

    def make():
        store = docstore.MongoDatabase(mongo_uri, mongo_database, **mongo_options)
        store.connect()
        return closing(store)

    return make
