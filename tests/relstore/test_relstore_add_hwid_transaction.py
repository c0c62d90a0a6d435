"""add_hwid's transaction on the real server, in both autocommit modes:
from its locking read until `self.update_license` returns or raises, the
transaction is add_hwid's, whatever a subclass's update_license does inside
it; add_hwid ends it, and nothing of it (no lock, no open transaction)
outlives the call. A stored `used_hwids` that is not a list is never written
over."""


import pymysql
import pytest

from ridadov.database import relstore

from store_helpers import Refused, add_identifiers, run_threads

MySQLDatabase = relstore.MySQLDatabase


class TrueWithoutTheBase(MySQLDatabase):
    def update_license(self, license_key, update_data):
        return True


class FalseAfterTheBase(MySQLDatabase):
    def update_license(self, license_key, update_data):
        assert self.create_license({"license_key": "AUDIT"}) is True
        assert super().update_license(license_key, update_data) is True
        return False


class RaisesAfterTheBase(MySQLDatabase):
    def update_license(self, license_key, update_data):
        assert self.create_license({"license_key": "AUDIT"}) is True
        assert super().update_license(license_key, update_data) is True
        raise Refused("after the write")


class ReadsFirst(MySQLDatabase):
    def update_license(self, license_key, update_data):
        # Read inside the window: the record as the locking read left it.
        current = self.get_license(license_key)["used_hwids"]
        assert set(current) < set(update_data["used_hwids"])
        return super().update_license(license_key, update_data)


class WritesAnotherRecordFirst(MySQLDatabase):
    def update_license(self, license_key, update_data):
        assert self.create_license({"license_key": "AUDIT"}) is True
        return super().update_license(license_key, update_data)


AUTOCOMMIT = pytest.mark.parametrize("autocommit", [False, True], ids=["autocommit-off", "autocommit-on"])


@pytest.fixture
def open_as(mysql_params, mysql_database, closing):
    """Connects a store of the given class to this test's database."""

    def make(cls, autocommit):
        store = cls(database=mysql_database, autocommit=autocommit, **mysql_params)
        store.connect()
        return closing(store)

    return make


def row(admin, database, key="K"):
    """The stored row's used_hwids text and notes, or None without a row."""
    with admin.cursor() as cur:
        cur.execute(f"SELECT used_hwids, notes FROM `{database}`.licenses WHERE license_key = %s", (key,))
        return cur.fetchone()


def assert_the_row_is_free(admin, database):
    # A lock still held by the store makes NOWAIT fail at once (1205 or 3572).
    with admin.cursor() as cur:
        cur.execute(f"SELECT license_key FROM `{database}`.licenses WHERE license_key = 'K' FOR UPDATE NOWAIT")
        assert cur.fetchall() == (("K",),)


@AUTOCOMMIT
@pytest.mark.parametrize(
    "cls, result, stored, audit",
    [
        (TrueWithoutTheBase, True, '["a"]', False),
        (FalseAfterTheBase, False, '["a"]', False),
        (RaisesAfterTheBase, Refused, '["a"]', False),
        (ReadsFirst, True, '["a", "b"]', False),
        (WritesAnotherRecordFirst, True, '["a", "b"]', True),
    ],
    ids=["true-without-the-base", "false-after-the-base", "raises-after-the-base", "reads-first", "writes-another-first"],
)
def test_an_override_of_update_license(open_as, mysql_admin, mysql_database, autocommit, cls, result, stored, audit):
    store = open_as(cls, autocommit)
    assert store.create_license({"license_key": "K", "used_hwids": ["a"]}) is True
    if result is Refused:
        with pytest.raises(Refused):
            store.add_hwid("K", "b")
    else:
        assert store.add_hwid("K", "b") is result
    # What the window wrote is stored when add_hwid answered True, and
    # rolled back otherwise, the override's own writes included.
    assert row(mysql_admin, mysql_database) == (stored, None)
    assert (row(mysql_admin, mysql_database, "AUDIT") is not None) is audit
    assert_the_row_is_free(mysql_admin, mysql_database)
    # No transaction left open: a later write is stored at once.
    assert store.delete_license("AUDIT") is True
    assert store.create_license({"license_key": "LATER"}) is True
    assert row(mysql_admin, mysql_database, "LATER") == ("[]", None)


@AUTOCOMMIT
def test_threads_with_an_override_that_reads_first_keep_every_identifier(open_as, autocommit):
    stores = [open_as(ReadsFirst, autocommit) for _ in range(4)]
    assert stores[0].create_license({"license_key": "K"}) is True
    results = {}
    run_threads([add_identifiers(store, f"hw-{t}", 25, results) for t, store in enumerate(stores)])
    added = {hwid for hwid, result in results.items() if result is True}
    assert len(added) == 100
    assert set(stores[0].get_license("K")["used_hwids"]) == added


@AUTOCOMMIT
@pytest.mark.parametrize(
    "stored",
    ["{}", '{"hw-1": 1}', "5", "1.5", "true", "false", "null", '"hw-12"', "not json", '["hw-2"'],
    ids=["empty-object", "object", "int", "float", "true", "false", "null", "json-string", "invalid", "truncated"],
)
def test_add_hwid_leaves_a_stored_value_that_is_not_a_list(
    open_store, mysql_admin, mysql_database, autocommit, stored
):
    store = open_store(autocommit=autocommit)
    assert store.create_license({"license_key": "K"}) is True
    with mysql_admin.cursor() as cur:
        cur.execute(f"UPDATE `{mysql_database}`.licenses SET used_hwids = %s WHERE license_key = 'K'", (stored,))
    before = store.get_license("K")
    assert store.add_hwid("K", "hw-1") is False
    assert row(mysql_admin, mysql_database) == (stored, None)
    assert store.get_license("K") == before
    assert_the_row_is_free(mysql_admin, mysql_database)


def test_the_lock_check_sees_a_held_lock(open_store, mysql_admin, mysql_database):
    # The check above would pass vacuously if NOWAIT did not fail on a lock.
    holder = open_store()
    assert holder.create_license({"license_key": "K"}) is True
    holder.connection.begin()
    with holder.connection.cursor() as cur:
        cur.execute("SELECT license_key FROM licenses WHERE license_key = 'K' FOR UPDATE")
    try:
        with pytest.raises(pymysql.err.OperationalError):
            assert_the_row_is_free(mysql_admin, mysql_database)
    finally:
        holder.connection.rollback()
