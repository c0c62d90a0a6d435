"""The relational store on the three nodes of a Galera cluster: records
written on one node are read on the others, and a read-only node still
serves reads after the store's session was dropped."""

import contextlib
import uuid

import pymysql
import pytest

from ridadov.database.relstore import MySQLDatabase

from .conftest import SYNC_WAIT, stored_hwids

pytestmark = [pytest.mark.server, pytest.mark.cluster]


def record(key: str) -> dict:
    return {
        "license_key": key,
        "client_name": "Ada",
        "client_email": "ada@example.org",
        "status": "active",
        "max_hwids": 3,
        "notes": "",
    }


def fields(found: dict | None) -> dict | None:
    """The record without its server-made timestamps."""
    if found is None:
        return None
    return {k: v for k, v in found.items() if k not in ("created_at", "expires_at")}


def test_a_write_on_one_node_is_read_on_every_node(cluster, cluster_store):
    stores = [cluster_store(node, **SYNC_WAIT) for node in cluster]
    created = {**record("K-1"), "used_hwids": []}
    suspended = {**created, "status": "suspended", "used_hwids": ["hw-a"]}
    # Each step is written on the next node and read back on all three.
    steps = [
        ("create_license", (record("K-1"),), created),
        ("add_hwid", ("K-1", "hw-a"), {**created, "used_hwids": ["hw-a"]}),
        ("update_license", ("K-1", {"status": "suspended"}), suspended),
        ("add_hwid", ("K-1", "hw-b"), {**suspended, "used_hwids": ["hw-a", "hw-b"]}),
        ("delete_license", ("K-1",), None),
    ]
    for number, (operation, args, wanted) in enumerate(steps):
        writer = stores[number % 3]
        assert getattr(writer, operation)(*args) is True, (operation, number % 3 + 1)
        for node, reader in zip(cluster, stores):
            assert fields(reader.get_license("K-1")) == wanted, (operation, node.number)
            listed = [fields(found) for found in reader.list_licenses()]
            assert listed == ([wanted] if wanted else []), (operation, node.number)


@pytest.fixture
def application_user(cluster, cluster_database):
    """A login with every right on the test's database and none beyond it:
    unlike root, it is bound by read_only. From any host: the nodes see the
    tests at 127.0.0.1, or at the host side of their namespaces."""
    name, password = f"ridadov_app_{uuid.uuid4().hex[:8]}", uuid.uuid4().hex
    with cluster[0].admin() as conn, conn.cursor() as cur:
        cur.execute("CREATE USER %s@'%%' IDENTIFIED BY %s", (name, password))
        cur.execute(f"GRANT ALL ON `{cluster_database}`.* TO %s@'%%'", (name,))
    yield {"user": name, "password": password}
    with cluster[0].admin() as conn, conn.cursor() as cur:
        cur.execute("DROP USER IF EXISTS %s@'%%'", (name,))


@contextlib.contextmanager
def read_only(node):
    with node.admin() as conn, conn.cursor() as cur:
        cur.execute("SET GLOBAL read_only = 1")
        try:
            yield
        finally:
            cur.execute("SET GLOBAL read_only = 0")


def kill_session(node, store) -> None:
    with node.admin() as conn, conn.cursor() as cur:
        cur.execute("KILL %s", (store.connection.thread_id(),))


# The first call after the session was dropped, and what it returns: reads
# heal and find the record; add_hwid heals, and the server refuses its
# locking read (SELECT ... FOR UPDATE is refused on a read-only server).
FIRST_CALLS = [
    ("get_license", ("K-1",), lambda result: fields(result) == {**record("K-1"), "used_hwids": ["hw-a"]}),
    ("list_licenses", (), lambda result: [fields(r) for r in result] == [{**record("K-1"), "used_hwids": ["hw-a"]}]),
    ("add_hwid", ("K-1", "hw-b"), lambda result: result is False),
]


@pytest.mark.parametrize(
    "operation, args, expected", FIRST_CALLS,
    ids=[call[0] for call in FIRST_CALLS],
)
def test_a_read_only_node_heals_a_dropped_session(
    cluster, cluster_database, application_user, operation, args, expected
):
    node = cluster[1]
    store = MySQLDatabase(database=cluster_database, **{**node.params, **application_user})
    store.connect()
    try:
        assert store.create_license(record("K-1")) is True
        assert store.add_hwid("K-1", "hw-a") is True
        with read_only(node):
            kill_session(node, store)
            assert expected(getattr(store, operation)(*args))
            # The store keeps working for reads; writes are refused.
            assert fields(store.get_license("K-1")) == {**record("K-1"), "used_hwids": ["hw-a"]}
            assert store.update_license("K-1", {"status": "revoked"}) is False
        assert store.update_license("K-1", {"status": "revoked"}) is True
    finally:
        with contextlib.suppress(pymysql.Error):
            store.close()



def test_a_full_identifier_list_takes_no_more(cluster, cluster_store, cluster_database):
    # used_hwids is a TEXT column (65,535 bytes): 5,041 identifiers of 9
    # characters fill it as JSON ('"hw-000000", ' is 13 bytes). In strict
    # SQL mode, the cluster's default, a longer list is an error and not a
    # truncation, so add_hwid returns False and the list stays whole.
    full = [f"hw-{n:06}" for n in range(5041)]
    store = cluster_store(cluster[0])
    assert store.create_license({"license_key": "K", "used_hwids": full}) is True
    assert store.add_hwid("K", "hw-999999") is False
    assert all(stored_hwids(node, cluster_database)["K"] == full for node in cluster)
    assert store.add_hwid("K", "hw-000007") is True  # already there: nothing to write
