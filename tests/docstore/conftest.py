"""Fixtures of the document store tests: the recording client and stores
connected to the real server, as a standalone server and as a one-member
replica set."""

import pymongo
import pytest

from faults.servers import PrivateJongodb
from ridadov.database import docstore

from .fakes import FakeMongo


class ReplicaSetJongodb(PrivateJongodb):
    """The test server as a one-member replica set. A replica-set name alone
    does not make it one: the topology profile does."""

    def command(self) -> list[str]:
        return [*super().command(), "--topology-profile=single_node_replicaset"]

    def set_name(self, options: dict) -> str:
        """The replica set's name, as the server reports it in `hello`."""
        client = pymongo.MongoClient(self.uri, **options)
        try:
            return client.admin.command("hello")["setName"]
        finally:
            client.close()


@pytest.fixture(scope="session")
def replica_set(tmp_path_factory, mongo_options):
    """A private one-member replica set for the session; (server, name)."""
    try:
        server = ReplicaSetJongodb(PrivateJongodb.install(), tmp_path_factory.mktemp("replica-set"))
        server.start()
    except RuntimeError as exc:
        pytest.fail(str(exc), pytrace=False)
    try:
        yield server, server.set_name(mongo_options)
    finally:
        server.shutdown()


@pytest.fixture(params=["standalone", "replica-set"])
def store_uri(request, mongo_uri):
    """The server's URI: the shared standalone one, or the replica set
    named by `replicaSet=` (pymongo then finds its primary)."""
    if request.param == "standalone":
        return mongo_uri
    server, name = request.getfixturevalue("replica_set")
    return f"{server.uri}?replicaSet={name}"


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
def open_store(store_uri, mongo_database, mongo_options, closing):
    """Makes stores connected to this test's database, on each server of
    `store_uri`; closes them after."""

    def make():
        store = docstore.MongoDatabase(store_uri, mongo_database, **mongo_options)
        store.connect()
        return closing(store)

    return make
