"""A bounded pool of license stores for threaded and greenlet servers.

    from ridadov.database.pool import StorePool
    from ridadov.database.relstore import MySQLDatabase

    pool = StorePool(lambda: MySQLDatabase(host="127.0.0.1", database="licensing"), 4)
    with pool.store() as store:          # waits at most 30 s for a free one
        record = store.get_license("K-1")
    pool.close()

`make_store` returns a store that is not connected; the pool calls its
`connect()` when it first lends it, so a pool made at import (before a
pre-fork server forks, before gevent patches) has opened nothing. A store
serves one request at a time and goes back to the pool when the with-block
ends, whether it returned a failure value (the stores replace a lost
connection by themselves) or raised an Exception. Only when the block was
left by a BaseException that is not an Exception (gevent's Timeout,
GreenletExit, KeyboardInterrupt), which may have stopped a call halfway
through a reply, is the store closed instead of lent again.

A forked child never lends a store that its parent connected: at the fork
the child's pool forgets them (without closing them: the parent still uses
their sessions) and connects stores of its own. Waiting for a free store
uses the `threading` events of the moment of the wait, so under gevent's
monkeypatching a waiting greenlet yields to the others, even when the pool
was made before the patch.
"""

from __future__ import annotations

import contextlib
import logging
import os
import threading
import time
import weakref
from collections import deque
from typing import Any, Callable, Deque, Generic, Iterator, List, Optional, Protocol, TypeVar

__all__ = ["StorePool", "StorePoolError", "StorePoolTimeout", "StorePoolClosed"]

log = logging.getLogger("ridadov.database.pool")

DEFAULT_TIMEOUT = 30.0  # seconds a lend waits for a free store


class Store(Protocol):
    """What the pool needs of a store: both license stores have it."""

    def connect(self) -> None: ...

    def close(self) -> None: ...


S = TypeVar("S", bound=Store)


class StorePoolError(Exception):
    """A store could not be lent."""


class StorePoolTimeout(StorePoolError, TimeoutError):
    """Every store stayed lent for the whole wait."""


class StorePoolClosed(StorePoolError):
    """The pool was closed: it lends nothing any more."""


# Every live pool, so that a forked child's pools forget their parent's
# stores before any code of the child runs.
_pools: "weakref.WeakSet[StorePool[Any]]" = weakref.WeakSet()


def _forget_parent_stores() -> None:
    for pool in list(_pools):
        pool._after_fork_in_child()


os.register_at_fork(after_in_child=_forget_parent_stores)


class StorePool(Generic[S]):
    """At most `size` stores made by `make_store`, connected when first
    needed and lent one request at a time by `store()`."""

    def __init__(self, make_store: Callable[[], S], size: int, *, timeout: float = DEFAULT_TIMEOUT) -> None:
        if not callable(make_store):
            raise TypeError("make_store must be a callable that returns a store")
        if isinstance(size, bool) or not isinstance(size, int) or size < 1:
            raise ValueError(f"size must be a positive int, not {size!r}")
        self.make_store = make_store
        self.size = size
        self.timeout = timeout
        self._closed = False
        self._reset()
        _pools.add(self)

    def _reset(self) -> None:
        # The lock guards only list and counter updates: nothing waits,
        # switches greenlets or calls a store while holding it.
        self._lock = threading.Lock()
        self._pid = os.getpid()
        self._idle: Deque[S] = deque()  # connected, not lent
        self._lent: List[S] = []
        self._slots_taken = 0  # stores connected or connecting, lent or idle
        self._waiters: Deque[threading.Event] = deque()
        self._inherited: List[S] = []

    def _after_fork_in_child(self) -> None:
        # The parent's stores keep their sessions in the parent: kept
        # referenced here, never called or closed, so nothing in the child
        # finalizes them either.
        inherited = [*self._inherited, *self._idle, *self._lent]
        self._reset()
        self._inherited = inherited

    @contextlib.contextmanager
    def store(self, *, timeout: Optional[float] = None) -> Iterator[S]:
        """Lends a connected store for the with-block; waits at most
        `timeout` seconds (default: the pool's) for one to be free.

        Raises StorePoolTimeout when none was free in time, StorePoolClosed
        after close(), and what the store's connect() raises when a new one
        is connected (the pool then stays as it was)."""
        store = self._take(self.timeout if timeout is None else timeout)
        pid = self._pid
        try:
            yield store
        except Exception:
            self._give_back(store, pid)
            raise
        except BaseException:
            self._discard(store, pid)
            raise
        else:
            self._give_back(store, pid)

    def close(self) -> None:
        """Closes the idle stores now and every lent one when it comes back;
        lends after this raise StorePoolClosed. A second call does nothing."""
        with self._lock:
            self._closed = True
            idle, self._idle = list(self._idle), deque()
            self._slots_taken -= len(idle)
            self._wake_all()
        for store in idle:
            store.close()

    @property
    def closed(self) -> bool:
        return self._closed

    def __repr__(self) -> str:
        state = "closed" if self._closed else f"{self._slots_taken}/{self.size} connected, {len(self._idle)} idle"
        return f"<StorePool {state}>"

    # --- lending ---------------------------------------------------------------

    def _take(self, timeout: float) -> S:
        deadline = time.monotonic() + timeout
        while True:
            with self._lock:
                if self._closed:
                    raise StorePoolClosed("the store pool is closed")
                if self._idle:
                    store = self._idle.pop()
                    self._lent.append(store)
                    return store
                connect_one = self._slots_taken < self.size
                if connect_one:
                    self._slots_taken += 1
                else:
                    # The Event of this moment: gevent's when it has patched
                    # threading by now, so that the wait yields.
                    waiter = threading.Event()
                    self._waiters.append(waiter)
            if connect_one:
                return self._connect_new()
            self._wait(waiter, deadline - time.monotonic(), timeout)

    def _wait(self, waiter: threading.Event, remaining: float, timeout: float) -> None:
        if remaining > 0 and waiter.wait(remaining):
            return
        with self._lock:
            if waiter in self._waiters:
                self._waiters.remove(waiter)
            elif waiter.is_set():
                # Woken as the wait ended: the free store goes to the next.
                self._wake_one()
        raise StorePoolTimeout(f"no store of the pool ({self.size}) was free within {timeout:g} s")

    def _connect_new(self) -> S:
        try:
            store = self.make_store()
            try:
                store.connect()
            except BaseException:
                # A connect() that failed halfway may hold a client (the
                # document store's); nothing of it is lent.
                with contextlib.suppress(Exception):
                    store.close()
                raise
        except BaseException:
            with self._lock:
                self._slots_taken -= 1
                self._wake_one()  # the slot is free for a waiter to try
            raise
        with self._lock:
            if self._closed:
                self._slots_taken -= 1
                closed_meanwhile = True
            else:
                self._lent.append(store)
                closed_meanwhile = False
        if closed_meanwhile:
            store.close()
            raise StorePoolClosed("the store pool is closed")
        return store

    def _give_back(self, store: S, pid: int) -> None:
        with self._lock:
            if pid != self._pid:
                return  # lent before a fork: the parent's, never lent here
            self._lent.remove(store)
            if not self._closed:
                self._idle.append(store)
                self._wake_one()
                return
            self._slots_taken -= 1
        store.close()

    def _discard(self, store: S, pid: int) -> None:
        with self._lock:
            if pid != self._pid:
                return
            self._lent.remove(store)
            self._slots_taken -= 1
            self._wake_one()
        log.debug("a store left by an interrupted request is closed, not lent again")
        with contextlib.suppress(Exception):
            store.close()

    def _wake_one(self) -> None:
        if self._waiters:
            self._waiters.popleft().set()

    def _wake_all(self) -> None:
        while self._waiters:
            self._waiters.popleft().set()
