"""A fork under gevent while greenlets wait for a relational store's turn:
gevent's fork goes on with every greenlet in the child, and each must get
its turn there, after the child's own first call has started the store
afresh. Run by test_relstore_callers.py; exits 0 when, in both processes,
every greenlet finished its call within the time, 3 otherwise.

    python tests/relstore/gevent_fork.py
"""

from gevent import monkey

monkey.patch_all()

import os  # noqa: E402
import types  # noqa: E402

import gevent  # noqa: E402
import pymysql  # noqa: E402

from ridadov.database import relstore  # noqa: E402

LIMIT = 10  # seconds for the greenlets of each process
slow = [True]  # the parent's reads yield for a while inside the store


class Cursor:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def execute(self, sql, params=None):
        if slow[0] and sql.startswith("SELECT"):
            gevent.sleep(0.5)

    def fetchone(self):
        return None


class Connection:
    open = True

    def cursor(self, *kind):
        return Cursor()

    def commit(self):
        pass

    def rollback(self):
        pass

    def get_autocommit(self):
        return False

    def close(self):
        pass


def all_done(greenlets):
    finished = gevent.joinall(greenlets, timeout=LIMIT)
    return len(finished) == len(greenlets) and all(g.successful() and g.value is None for g in greenlets)


def main():
    relstore.pymysql = types.SimpleNamespace(
        connect=lambda **config: Connection(), cursors=pymysql.cursors,
        OperationalError=pymysql.OperationalError, MySQLError=pymysql.MySQLError)
    store = relstore.MySQLDatabase(database="d")
    store.connect()
    callers = [gevent.spawn(store.get_license, "inside")]
    gevent.sleep(0.05)  # it is inside, reading
    callers += [gevent.spawn(store.get_license, f"waits-{n}") for n in range(3)]
    gevent.sleep(0.05)  # they wait for the turn
    pid = os.fork()
    if pid == 0:
        slow[0] = False
        ok = store.get_license("child") is None and all_done(callers)
        os._exit(0 if ok else 3)
    ok = all_done(callers)
    _, status = os.waitpid(pid, 0)
    child = os.waitstatus_to_exitcode(status)
    print("parent", "ok" if ok else "stuck", "child", "ok" if child == 0 else f"exit {child}")
    return 0 if ok and child == 0 else 3


if __name__ == "__main__":
    raise SystemExit(main())
