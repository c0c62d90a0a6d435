"""Fixtures of the relational store tests: the recording client, stores
connected through it (of the extension's class, or of each class of
STORE_CLASSES) and stores connected to the real server."""

import pytest

from benchmarks import plain_stores, servers
from ridadov.database import relstore

from .fakes import FakePymysql

# The extension's class and the yardstick of the benchmarks, which copies
# the store's policy in plain Python: the tables of the recording client
# that take `store_class` run against both, so that the copy cannot drift
# from the store.
STORE_CLASSES = {"extension": relstore.MySQLDatabase, "yardstick": plain_stores.PlainMySQLDatabase}


@pytest.fixture
def fake(monkeypatch):
    """The recording client, in place of the module's pymysql."""
    client = FakePymysql()
    monkeypatch.setattr(relstore, "pymysql", client)
    return client


@pytest.fixture
def fake_store(fake):
    """A store connected through the fake (lasting connection number 2),
    with the log of connect cleared."""
    store = relstore.MySQLDatabase(database="lic")
    store.connect()
    fake.log.clear()
    return store


@pytest.fixture(params=list(STORE_CLASSES))
def store_class(request, fake, monkeypatch):
    """The class under test, its module's client global the fake."""
    if request.param == "yardstick":
        monkeypatch.setattr(plain_stores, "pymysql", fake)
    return STORE_CLASSES[request.param]


@pytest.fixture
def connect(fake):
    """Makes a store of a class, connected through the fake, whose
    connections then report `autocommit` (None: they have no
    get_autocommit); log cleared."""

    def make(cls, autocommit=None):
        store = cls(database="lic")
        store.connect()
        fake.autocommit = autocommit
        fake.log.clear()
        return store

    return make


@pytest.fixture
def open_store(mysql_params, mysql_database, closing):
    """Makes stores connected to this test's database, with further client
    options if given; closes them after."""

    def make(**options):
        store = relstore.MySQLDatabase(database=mysql_database, **mysql_params, **options)
        store.connect()
        return closing(store)

    return make


@pytest.fixture
def drop_later(mysql_params):
    """A list of database names that are dropped at teardown."""
    names = []
    yield names
    for name in names:
        servers.drop_mysql_database(name, mysql_params)

