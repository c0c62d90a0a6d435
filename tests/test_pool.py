"""StorePool: lends each store to one caller at a time, connects stores only
when needed and never more than its size, keeps its slots through failed
connects and failing requests, ends waits with StorePoolTimeout, lends
nothing after close(), never lends a parent's store in a forked child, and
yields to other greenlets while it waits under gevent."""

import contextlib
import itertools
import os
import signal
import threading
import warnings

import pytest

from ridadov.database.docstore import MongoDatabase
from ridadov.database.pool import StorePool, StorePoolClosed, StorePoolError, StorePoolTimeout
from ridadov.database.relstore import MySQLDatabase
from store_helpers import run_python, run_threads


class Refused(Exception):
    pass


class Interrupted(BaseException):
    """Like gevent's Timeout: a BaseException that may stop a call halfway."""


class FakeStore:
    """Counts its callers at once; connect() fails as often as told."""

    numbers = itertools.count()

    def __init__(self, failing_connects=0):
        self.number = next(self.numbers)
        self.failing_connects = failing_connects
        self.connected = False
        self.closes = 0
        self.inside = 0
        self.most_inside = 0
        self.lock = threading.Lock()

    def connect(self):
        if self.failing_connects:
            self.failing_connects -= 1
            raise Refused("server gone")
        self.connected = True

    def close(self):
        self.closes += 1
        self.connected = False

    def use(self):
        with self.lock:
            self.inside += 1
            self.most_inside = max(self.most_inside, self.inside)
        threading.Event().wait(0.001)
        with self.lock:
            self.inside -= 1


def in_forked_child(work, limit=30):
    """What work() returned (a str) in a forked child, or the repr of what it
    raised; the child never returns into the test runner."""
    read, write = os.pipe()
    with warnings.catch_warnings():
        # The child runs only `work`, never the test runner's threads.
        warnings.filterwarnings("ignore", message=".*fork.*", category=DeprecationWarning)
        pid = os.fork()
    if pid == 0:
        try:
            signal.alarm(limit)
            try:
                report = work()
            except BaseException as error:  # noqa: BLE001 - reported to the parent
                report = repr(error)
            os.write(write, report.encode())
        finally:
            os._exit(0)
    os.close(write)
    with os.fdopen(read) as reader:
        report = reader.read()
    os.waitpid(pid, 0)
    return report


@pytest.fixture
def made():
    """make_store for a pool, with the list of the stores it made."""
    stores = []

    def make(**options):
        store = FakeStore(**options)
        stores.append(store)
        return store

    make.stores = stores
    return make


def test_stores_are_made_and_connected_only_when_a_lend_needs_one(made):
    pool = StorePool(made, 3)
    assert made.stores == []
    with pool.store() as first:
        assert first.connected
        with pool.store() as second:
            assert second is not first
    with pool.store() as again:
        assert again in (first, second)
    assert len(made.stores) == 2


def test_many_threads_never_share_a_store_and_never_get_more_than_size(made):
    pool = StorePool(made, 3)

    def caller():
        for _ in range(30):
            with pool.store() as store:
                store.use()

    run_threads([caller] * 12)
    assert 1 <= len(made.stores) <= 3
    assert [store.most_inside for store in made.stores] == [1] * len(made.stores)


def test_a_wait_past_its_timeout_raises_store_pool_timeout(made):
    pool = StorePool(made, 1, timeout=0.05)
    with pool.store():
        with pytest.raises(StorePoolTimeout, match=r"no store of the pool \(1\) was free within 0.05 s"):
            with pool.store():
                pass
        with pytest.raises(StorePoolTimeout, match="within 0.01 s"):
            with pool.store(timeout=0.01):
                pass
    assert issubclass(StorePoolTimeout, TimeoutError) and issubclass(StorePoolTimeout, StorePoolError)
    with pool.store() as store:  # the timed-out waits took nothing
        assert store is made.stores[0]


def test_a_connect_that_raises_keeps_no_slot_and_is_closed(made):
    pool = StorePool(lambda: made(failing_connects=0 if made.stores else 1), 1, timeout=0.05)
    with pytest.raises(Refused):
        with pool.store():
            pass
    assert made.stores[0].closes == 1  # whatever it opened is let go
    with pool.store() as store:
        assert store is made.stores[1] and store.connected


def test_a_waiter_gets_the_slot_that_a_failed_connect_frees(made):
    # The first lender's connect fails while the second waits for the slot.
    connecting = threading.Event()
    go_on = threading.Event()
    results = []

    def make():
        store = made(failing_connects=1 if not made.stores else 0)
        if len(made.stores) == 1:
            connecting.set()
            go_on.wait(10)
        return store

    pool = StorePool(make, 1, timeout=10)

    def first():
        try:
            with pool.store():
                results.append("lent")
        except Refused:
            results.append("refused")

    def second():
        connecting.wait(10)
        with pool.store() as store:
            results.append(store.number)

    threads = [threading.Thread(target=first), threading.Thread(target=second)]
    for thread in threads:
        thread.start()
    connecting.wait(10)
    while not pool._waiters and threads[1].is_alive():
        threading.Event().wait(0.001)
    go_on.set()
    for thread in threads:
        thread.join(20)
    assert results == ["refused", made.stores[1].number]


@pytest.mark.parametrize(
    "ending, kept",
    [
        pytest.param(None, True, id="returned"),
        pytest.param(Refused, True, id="an-exception"),
        pytest.param(Interrupted, False, id="interrupted-by-a-base-exception"),
    ],
)
def test_how_a_with_block_ends_decides_whether_the_store_is_lent_again(made, ending, kept):
    pool = StorePool(made, 1)
    with pytest.raises(ending) if ending else contextlib.nullcontext():
        with pool.store():
            if ending:
                raise ending("in the request")
    first = made.stores[0]
    assert first.closes == (0 if kept else 1)
    with pool.store() as store:
        assert (store is first) == kept


def test_close_closes_idle_stores_now_lent_ones_on_return_and_refuses_later_lends(made):
    pool = StorePool(made, 2)
    with pool.store() as lent:
        with pool.store() as idle:
            pass
        pool.close()
        assert (idle.closes, lent.closes) == (1, 0)
    assert lent.closes == 1
    with pytest.raises(StorePoolClosed, match="the store pool is closed"):
        with pool.store():
            pass
    pool.close()
    assert (idle.closes, lent.closes) == (1, 1)


def test_close_ends_a_wait_with_store_pool_closed(made):
    pool = StorePool(made, 1, timeout=10)
    outcome = []

    def waiter():
        try:
            with pool.store():
                outcome.append("lent")
        except StorePoolError as error:
            outcome.append(type(error))

    with pool.store():
        thread = threading.Thread(target=waiter)
        thread.start()
        while not pool._waiters and thread.is_alive():
            threading.Event().wait(0.001)
        pool.close()
        thread.join(10)
    assert outcome == [StorePoolClosed]


@pytest.mark.parametrize(
    "size, timeout", [(0, 1), (-1, 1), (True, 1), (1.5, 1)], ids=["zero", "negative", "bool", "float"]
)
def test_a_size_that_is_not_a_positive_int_is_refused(size, timeout):
    with pytest.raises(ValueError, match="size must be a positive int"):
        StorePool(FakeStore, size, timeout=timeout)


def test_make_store_must_be_callable():
    with pytest.raises(TypeError, match="make_store must be a callable"):
        StorePool(FakeStore(), 1)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_a_forked_child_connects_stores_of_its_own_and_leaves_the_parents_alone(made):
    pool = StorePool(made, 2)
    with pool.store(), pool.store():
        pass  # two stores connected in the parent: one idle at the fork, one lent
    with pool.store() as lent_at_fork:

        def child():
            with pool.store() as first, pool.store() as second:
                numbers = {first.number, second.number}
            parents = {store.number for store in made.stores[:2]}
            return f"{sorted(numbers & parents)} {[s.closes for s in made.stores[:2]]}"

        report = in_forked_child(child)
    # The child lent none of the parent's stores, and closed none of them.
    assert report == "[] [0, 0]"
    with pool.store() as store:  # the parent's pool is as it was
        assert store in made.stores[:2] and lent_at_fork.closes == 0


def test_a_greenlet_that_waits_yields_even_when_the_pool_was_made_before_the_patch():
    # Were the wait to block the thread, the greenlet holding the store
    # would never run again to give it back, and every wait would time out.
    out = run_python(
        """
        import itertools, threading
        from ridadov.database.pool import StorePool

        class Store:
            numbers = itertools.count()
            def __init__(self): self.number = next(self.numbers)
            def connect(self): pass
            def close(self): pass

        pool = StorePool(Store, 2, timeout=20)
        with pool.store():
            pass                      # a store connected before the patch

        from gevent import monkey
        monkey.patch_all()
        import gevent

        inside = [0, 0]
        def request(n):
            with pool.store() as store:
                inside[0] += 1
                inside[1] = max(inside)
                gevent.sleep(0.002)   # the server's answer
                inside[0] -= 1
            return store.number

        greenlets = [gevent.spawn(request, n) for n in range(30)]
        gevent.joinall(greenlets, timeout=30, raise_error=True)
        print(sorted({g.value for g in greenlets}), inside[1])
        """
    )
    assert out.split() == ["[0,", "1]", "2"]


@pytest.mark.parametrize("kind", ["relstore", "docstore"])
def test_a_pool_of_real_stores_lends_connected_stores(kind, mysql_params, mysql_database, mongo_uri,
                                                      mongo_database, mongo_options):
    if kind == "relstore":
        def make():
            return MySQLDatabase(database=mysql_database, **mysql_params)
    else:
        def make():
            return MongoDatabase(mongo_uri, mongo_database, **mongo_options)
    pool = StorePool(make, 2)
    try:
        with pool.store() as store:
            assert store.create_license({"license_key": "P-1", "client_name": "pool"})
        with pool.store() as store:
            assert store.get_license("P-1")["client_name"] == "pool"
            assert store.delete_license("P-1")
    finally:
        pool.close()
    with pytest.raises(StorePoolClosed):
        with pool.store():
            pass


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_a_forked_child_opens_its_own_session_and_the_parent_session_keeps_working(mysql_params, mysql_database):
    pool = StorePool(lambda: MySQLDatabase(database=mysql_database, **mysql_params), 1)
    try:
        with pool.store() as store:
            assert store.create_license({"license_key": "F-1", "client_name": "parent"})
            parent_session = store.connection.thread_id()

        def child():
            with pool.store() as store:
                report = f"{store.connection.thread_id()} {store.get_license('F-1')['client_name']}"
            pool.close()  # closes the child's store only
            return report

        report = in_forked_child(child)
        assert report.endswith(" parent") and report.split()[0] != str(parent_session), report
        with pool.store() as store:
            assert store.connection.thread_id() == parent_session
            assert store.add_hwid("F-1", "H-1")
    finally:
        pool.close()
