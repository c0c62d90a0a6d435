"""Fixtures of the relational store tests: the recording client and stores
connected to the real server."""

import pymysql
import pytest

from ridadov.database import relstore

from .fakes import FakePymysql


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
    conn = pymysql.connect(autocommit=True, **mysql_params)
    try:
        with conn.cursor() as cur:
            for name in names:
                quoted = "`" + name.replace("`", "``") + "`"
                cur.execute(f"DROP DATABASE IF EXISTS {quoted}")
    finally:
        conn.close()

