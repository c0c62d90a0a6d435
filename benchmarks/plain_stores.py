"""The two store classes written in plain Python, with the same behaviour
as the extension modules (argument tests and their messages, attribute and
global lookups, calls on the client), as the yardstick the benchmark holds
the extension code against. Set the module globals ``pymysql`` and
``MongoClient`` to the client to use."""

import datetime
import json
import logging
import os
import random
import threading
import time
import weakref

import pymysql
from pymongo import MongoClient  # noqa: F401  (rebound by the benchmark)
from ridadov.database.record import _log_text

from ridadov.database.record import Activation


_mongo_log = logging.getLogger("ridadov.database.docstore")
_mysql_log = logging.getLogger("ridadov.database.relstore")


def _event(operation, key, what, error=None):
    """The message of a record: the key named by its fingerprint, the
    traceback of `error` as one escaped line, the whole cut to size."""
    return _log_text(operation, () if key is None else (key,), what, error)


_NOT_CONNECTED = "failed: not connected (call connect() first)"


def _swallowed(log, store, resource, operation, key, error):
    """The DEBUG record of a failure that an operation swallowed."""
    if log.isEnabledFor(logging.DEBUG):
        what = "failed" if getattr(store, resource, None) is not None else _NOT_CONNECTED
        log.debug("%s", _event(operation, key, what, error))


def _summary(what, error):
    """"<what>: <class> [<number>]": the number is the first argument when
    it is an int, else an int `code`."""
    if error is None:
        return what
    number = error.args[0] if error.args and type(error.args[0]) is int else getattr(error, "code", None)
    what = f"{what}: {type(error).__name__}"
    return f"{what} {number}" if type(number) is int else what


def _failure_line(log, operation, key, error, what="failed", connected=True):
    """The one INFO record of a call that gives its failure value: the
    error's class and number, or that the store is not connected."""
    if error is not None and not connected:
        error, what = None, _NOT_CONNECTED
    log.info("%s", _event(operation, key, _summary(what, error)))


def _failure(log, store, resource, operation, key, error):
    """The records of a failure value: DEBUG with the exception, then the
    INFO line; with INFO off, neither."""
    if log.isEnabledFor(logging.INFO):
        _swallowed(log, store, resource, operation, key, error)
        _failure_line(log, operation, key, error, connected=getattr(store, resource, None) is not None)


def _nothing_to_set(log, key):
    """update_license's False for an empty update, after its INFO line."""
    if log.isEnabledFor(logging.INFO):
        log.info("%s", _event("update_license", key, "failed: nothing to set; not applied"))
    return False


def _check_new_record(data):
    """TypeError for a record create_license cannot store as given."""
    _check_key(data)
    hwids = data.get("used_hwids")
    if hwids is not None and not isinstance(hwids, list):
        raise TypeError(f"used_hwids must be a list or None, got {type(hwids).__name__}")


def _check_key(data, column_of=lambda name: name):
    for name, value in data.items():
        column = column_of(name)
        if isinstance(column, str) and str(column) == "license_key" and type(value) is not str:
            raise TypeError(f"license_key must be a str, got {type(value).__name__}")


def _utc(value):
    """An aware datetime as the same instant, naive in UTC."""
    if isinstance(value, datetime.datetime) and value.utcoffset() is not None:
        return value.astimezone(datetime.timezone.utc).replace(tzinfo=None)
    return value


def _seat_limit(max_hwids):
    """The number of identifiers a record may hold, from its max_hwids (1
    when absent): an int but not a bool, a float with an integral value;
    None for anything else, where no identifier may be added."""
    if isinstance(max_hwids, int) and not isinstance(max_hwids, bool):
        return max_hwids
    if isinstance(max_hwids, float) and max_hwids.is_integer():
        return int(max_hwids)
    return None


# The rounds (a read, then the conditional update) one call of the
# document store's add_hwid_within_limit makes at most, and their time.
SEAT_ROUNDS = 64
SEAT_SECONDS = 10.0


def _type_error(name, expected, value):
    return TypeError(f"Argument '{name}' has incorrect type "
                     f"(expected {expected}, got {type(value).__name__})")


class PlainMongoDatabase:
    """
    MongoDB database driver implementation.
    """

    def __init__(self, uri: str = "mongodb://localhost:27017/",
                 database: str = "licensing", **kwargs):
        if type(uri) is not str:
            raise _type_error("uri", "str", uri)
        if type(database) is not str:
            raise _type_error("database", "str", database)
        self.uri = uri
        self.db_name = database
        self.client_kwargs = kwargs
        self.client = None
        self.db = None
        self.collection = None

    def connect(self) -> "None":
        self.client = MongoClient(self.uri, **self.client_kwargs)
        self.db = self.client[self.db_name]
        self.collection = self.db["licenses"]
        self.collection.create_index("license_key", unique=True)

    def create_license(self, license_data: "Dict[str, Any]") -> "bool":
        if type(license_data) is not dict:
            raise _type_error("license_data", "dict", license_data)
        _check_new_record(license_data)
        data = license_data.copy()
        if not isinstance(data.get("used_hwids"), list):
            data["used_hwids"] = []
        try:
            self.collection.insert_one(data)
            return True
        except Exception as error:
            self._swallowed("create_license", data.get("license_key"), error)
            return False

    def get_license(self, license_key: "str") -> "Optional[Dict[str, Any]]":
        if type(license_key) is not str:
            raise _type_error("license_key", "str", license_key)
        try:
            result = self.collection.find_one({"license_key": license_key})
            if not result:
                return None
            if "_id" in result:
                del result["_id"]
            if type(result) is not dict:
                raise TypeError(f"Expected dict, got {type(result).__name__}")
            return result
        except Exception as error:
            self._swallowed("get_license", license_key, error)
            return None

    def _swallowed(self, operation, key, error):
        _failure(_mongo_log, self, "collection", operation, key, error)

    def update_license(self, license_key: "str",
                       update_data: "Dict[str, Any]") -> "bool":
        if type(license_key) is not str:
            raise _type_error("license_key", "str", license_key)
        if type(update_data) is not dict:
            raise _type_error("update_data", "dict", update_data)
        _check_key(update_data)
        if not update_data:
            return _nothing_to_set(_mongo_log, license_key)
        return self._update("update_license", license_key, {"$set": update_data})

    def delete_license(self, license_key: "str") -> "bool":
        if type(license_key) is not str:
            raise _type_error("license_key", "str", license_key)
        try:
            result = self.collection.delete_one({"license_key": license_key})
            return result.deleted_count > 0
        except Exception as error:
            self._swallowed("delete_license", license_key, error)
            return False

    def add_hwid(self, license_key: "str", hwid: "str") -> "bool":
        if type(license_key) is not str:
            raise _type_error("license_key", "str", license_key)
        if type(hwid) is not str:
            raise _type_error("hwid", "str", hwid)
        return self._update("add_hwid", license_key,
                            {"$addToSet": {"used_hwids": hwid}})

    def add_hwid_within_limit(self, license_key: "str",
                              hwid: "str") -> "Activation":
        if type(license_key) is not str:
            raise _type_error("license_key", "str", license_key)
        if type(hwid) is not str:
            raise _type_error("hwid", "str", hwid)
        failed = Activation.FAILED  # looked up before anything is sent
        try:
            answer, why = self._bind_within_limit(license_key, hwid)
        except Exception as error:
            _failure(_mongo_log, self, "collection", "add_hwid_within_limit",
                     license_key, error)
            return failed
        if why is not None:
            _mongo_log.info("%s", _event("add_hwid_within_limit",
                                         license_key, why))
        return answer

    def _bind_within_limit(self, license_key, hwid):
        """A read, then an update whose filter matches only with a free seat
        and the limit read; again while the record changes in between."""
        deadline = time.monotonic() + SEAT_SECONDS
        for _ in range(SEAT_ROUNDS):
            document = self.collection.find_one({"license_key": license_key})
            if not document:
                return Activation.NOT_FOUND, None
            hwids = document.get("used_hwids", [])
            if not isinstance(hwids, list):
                return (Activation.FAILED,
                        "failed: the stored used_hwids is not a list")
            if hwid in hwids:
                return Activation.PRESENT, None
            limit = _seat_limit(document.get("max_hwids", 1))
            if limit is None or len(hwids) >= limit:
                return Activation.LIMIT_REACHED, None
            seat = {"license_key": license_key,
                    "max_hwids": document["max_hwids"] if "max_hwids" in document
                    else {"$exists": False},
                    f"used_hwids.{limit - 1}": {"$exists": False}}
            result = self.collection.update_one(
                seat, {"$addToSet": {"used_hwids": hwid}})
            if result.modified_count > 0:
                return Activation.ADDED, None
            if result.matched_count > 0:
                return Activation.PRESENT, None
            if time.monotonic() > deadline:
                break
        return Activation.FAILED, "failed: the record changed at every try"

    def _update(self, operation, license_key, update):
        try:
            result = self.collection.update_one({"license_key": license_key},
                                                update)
            return result.modified_count > 0 or result.matched_count > 0
        except Exception as error:
            self._swallowed(operation, license_key, error)
            return False

    def list_licenses(self) -> "List[Dict[str, Any]]":
        licenses = []
        try:
            cursor = self.collection.find({})
            for result in cursor:
                if "_id" in result:
                    del result["_id"]
                licenses.append(result)
        except Exception as error:
            self._swallowed("list_licenses", None, error)
        return licenses

    def close(self) -> "None":
        if self.client:
            self.client.close()
            self.client = None


COLUMNS = ("license_key, client_name, client_email, status, max_hwids, "
           "used_hwids, created_at, expires_at, notes")
SELECT_ONE = f"SELECT {COLUMNS} FROM licenses WHERE license_key = %s"
SELECT_ALL = f"SELECT {COLUMNS} FROM licenses"
UPDATE_HWIDS = "UPDATE licenses SET `used_hwids` = %s WHERE license_key = %s"
TABLE = """
                CREATE TABLE IF NOT EXISTS licenses (
                    license_key VARCHAR(255) PRIMARY KEY,
                    client_name VARCHAR(255),
                    client_email VARCHAR(255),
                    status VARCHAR(50) DEFAULT 'active',
                    max_hwids INT DEFAULT 1,
                    used_hwids TEXT,
                    created_at DATETIME,
                    expires_at DATETIME NULL,
                    notes TEXT
                )
            """


def _quote(name, for_format=True):
    text = name.replace("`", "``")
    if for_format:
        text = text.replace("%", "%%")
    return f"`{text}`"


def _key_text(key):
    return str.__str__(key) if isinstance(key, str) else format(key, "")


def _decode_hwids(row):
    try:
        value = row["used_hwids"]
        row["used_hwids"] = json.loads(value) if value else []
    except Exception:
        row["used_hwids"] = []


# The most runs of one call that conflicts or refusals keep ending: the
# store's bound, which the tests of its policy take from here; the backoff
# between runs adds at most MAX_ADDED_WAIT_MS in all.
MAX_RUNS = 12
MAX_ADDED_WAIT_MS = 1000
# A conflict the server rolled back: a deadlock or a Galera certification
# conflict (1213), a Group Replication certification conflict at the commit
# (3101).
CONFLICT_ERRORS = (1213, 3101)
# A server that cannot take the operation refused before applying: a Galera
# node outside the primary component (1047), a read-only server such as a
# Group Replication secondary (1290).
REFUSAL_ERRORS = (1047, 1290)
# The wait before a call refused by a node outside the primary component
# (1047) connects again once it has reconnected already: a proxy in front
# takes a refusing node out only after its health check has failed (one to
# two seconds where it checks every second and two failures count).
REFUSAL_RECONNECT_WAIT_MS = 250


# The process generation: one more in each forked child than in its parent.
_generation = 0


def _count_fork():
    global _generation
    _generation += 1


os.register_at_fork(after_in_child=_count_fork)


class _Gate:
    """What a store keeps off its instance dict: the caller inside a call on
    it (a thread, or a greenlet under gevent's monkeypatching, as
    threading.get_ident tells them apart), how deeply that caller's calls
    nest, add_hwid's open window, and the connection the store opened and
    in which process. A forked child makes a gate of its own at its first
    call, free whatever the parent's threads were doing at the fork."""

    __slots__ = ("process", "lock", "owner", "depth", "window", "opened",
                 "opened_in", "inherited", "store")

    def __init__(self, store, before):
        key = id(store)
        # Dropped with the store.
        self.store = weakref.ref(store, lambda _: _gates.pop(key, None))
        self.process = _generation
        # Looked up now, so that under gevent's patching it is gevent's.
        self.lock = threading.Lock()
        self.owner = None
        self.depth = 0
        self.window = None
        self.opened = before.opened if before else None
        self.opened_in = before.opened_in if before else None
        # Connections inherited from another process: kept referenced and
        # never closed here, as the process that opened them still uses them.
        self.inherited = before.inherited if before else []


_gates = {}  # id(store) -> its _Gate


def _enter(store):
    """The store's gate, once the calling caller holds it."""
    gate = _gates.get(id(store))
    if gate is None or gate.process != _generation:
        gate = _gates[id(store)] = _Gate(store, gate)
    me = threading.get_ident()
    if gate.owner == me:
        gate.depth += 1
        return gate
    gate.lock.acquire()
    gate.owner = me
    gate.depth = 1
    return gate


def _leave(gate):
    gate.depth -= 1
    if not gate.depth:
        gate.owner = None
        gate.lock.release()


class _Window:
    """add_hwid's transaction from its locking read until update_license
    has returned: the conflict or refusal that ended its work, if any."""

    __slots__ = ("ended_by", "kind")

    def __init__(self):
        self.ended_by = None
        self.kind = None


class PlainMySQLDatabase:
    """
    MySQL database driver implementation.
    """

    def __init__(self, **config):
        self.config = config
        self.connection = None

    def _name_and_server(self):
        """The database name, and the configuration without its keys."""
        db_name = self.config.get("database") or self.config.get("db")
        if not db_name:
            raise ValueError(
                "Database name ('database' or 'db') must be provided in config.")
        server = self.config.copy()
        for key in ("database", "db"):
            if key in server:
                del server[key]
        return db_name, server

    def connect(self) -> "None":
        gate = _enter(self)
        try:
            db_name, server = self._name_and_server()
            conn = pymysql.connect(**server)
            try:
                with conn.cursor() as cursor:
                    cursor.execute("CREATE DATABASE IF NOT EXISTS "
                                   + _quote(format(db_name, ""), False))
                conn.commit()
            finally:
                conn.close()
            self._opened(gate, pymysql.connect(**{"database": db_name, **server}))
            self._ensure_table()
        finally:
            _leave(gate)

    def _ensure_table(self) -> "None":
        gate = _enter(self)
        try:
            if self._inherited(gate):
                self._replace_inherited(gate, self._call("_ensure_table", None))
            with self.connection.cursor() as cursor:
                cursor.execute(TABLE)
            self.connection.commit()
        finally:
            _leave(gate)

    def close(self) -> "None":
        gate = _enter(self)
        try:
            if self.connection:
                if self._keep_if_inherited(gate):
                    self.connection = None
                    return
                self.connection.close()
                self.connection = None
                gate.opened = gate.opened_in = None
        finally:
            _leave(gate)

    # The transaction policy: every guarded part ends by a commit (where a
    # transaction is open) or a rollback; a closed connection is reopened
    # without schema statements, once per call, and so is one that the
    # store opened in another process; a read that failed on a lost
    # connection runs once more; a conflict (1213, 3101) makes a write or
    # add_hwid run again after a backoff, and a refusal (1047, 1290) makes
    # any operation close its connection and run again on a new one, at once
    # for the call's first reconnect; after 1047, a later one follows
    # REFUSAL_RECONNECT_WAIT_MS after, within the call's MAX_ADDED_WAIT_MS of
    # waiting; at most MAX_RUNS runs in all. From its locking read until
    # update_license returns, the transaction is add_hwid's: the caller's
    # calls on the store in that window neither end it nor run again, and
    # after a conflict or a refusal in it they send nothing. A failure value
    # leaves one INFO line.

    def _opened(self, gate, connection):
        self._keep_if_inherited(gate)
        self.connection = connection
        gate.opened = connection
        gate.opened_in = gate.process

    def _inherited(self, gate):
        """Whether the connection is one the store opened in another
        process."""
        return (gate.opened_in is not None and gate.opened_in != gate.process
                and self.connection is gate.opened)

    def _keep_if_inherited(self, gate):
        if self.connection is not None and self._inherited(gate):
            gate.inherited.append(self.connection)
            gate.opened = gate.opened_in = None
            return True
        return False

    def _replace_inherited(self, gate, call):
        self._reopen(gate, call, "reconnected: the connection was opened "
                                 "by the process this one was forked from")

    def _swallowed(self, operation, key, error):
        _swallowed(_mysql_log, self, "connection", operation, key, error)

    def _info(self, operation, key, what, reason=None):
        if _mysql_log.isEnabledFor(logging.INFO):
            _mysql_log.info("%s", _event(operation, key, _summary(what, reason)))

    def _failure_value(self, call, what="failed"):
        """The INFO line of a call that gives its failure value."""
        if _mysql_log.isEnabledFor(logging.INFO):
            _failure_line(_mysql_log, call["operation"], call["key"],
                          call["failure"], what, self.connection is not None)

    def _rollback_quietly(self):
        try:
            self.connection.rollback()
        except Exception:
            pass

    def _close_quietly(self):
        """After a refusal: the node keeps the session's transaction open,
        so the session ends; the closed connection stays for the next
        run's heal."""
        try:
            self.connection.close()
        except Exception:
            pass

    def _closed(self):
        return not getattr(self.connection, "open", True)

    def _autocommit(self):
        try:
            return bool(self.connection.get_autocommit())
        except Exception:
            return None

    def _commit_if_open(self):
        if self._autocommit() is not True:
            self.connection.commit()

    def _reopen(self, gate, call, reason, again=False):
        if call["reconnected"] and not again:
            raise ConnectionError("the connection was lost again after a reconnect")
        call["reconnected"] = True
        db_name, server = self._name_and_server()
        self._opened(gate, pymysql.connect(**{"database": db_name, **server}))
        self._info(call["operation"], call["key"], reason)

    def _reopen_after_refusal(self, gate, call):
        """At once for the call's first reconnect; after a wait within the
        call's bound for a later one."""
        again = call["reconnected"]
        if again:
            self._wait(call, REFUSAL_RECONNECT_WAIT_MS)
        self._reopen(gate, call, "reconnected: the server could not serve", again)

    @staticmethod
    def _may_reconnect_after_refusal(call):
        """The first reconnect; after 1047 (a proxy takes such a node out),
        more while the call's waits have time left."""
        return not call["reconnected"] or (
            call["failure"].args[0] == 1047 and call["waited_ms"] < MAX_ADDED_WAIT_MS)

    def _start(self, gate, call):
        """Before each run's work: a connection of this process, and open,
        and a new one after a refusal."""
        if call["reconnect_next_run"]:
            call["reconnect_next_run"] = False
            self._reopen_after_refusal(gate, call)
        elif self._inherited(gate):
            self._replace_inherited(gate, call)
        elif self._closed():
            self._reopen(gate, call, "reconnected: the connection had closed")

    @staticmethod
    def _kind(error):
        """"conflict" (CONFLICT_ERRORS) or "refused" (REFUSAL_ERRORS) for
        the client's OperationalError with such a number, else "failed"."""
        args = error.args
        if (not args or not isinstance(args[0], int)
                or args[0] not in CONFLICT_ERRORS + REFUSAL_ERRORS
                or not isinstance(error, pymysql.OperationalError)):
            return "failed"
        return "conflict" if args[0] in CONFLICT_ERRORS else "refused"

    def _taken(self, call, error):
        """The kind of a failure, logged at DEBUG and kept as the call's
        last."""
        kind = self._kind(error)
        self._swallowed(call["operation"], call["key"], error)
        call["failure"] = error
        return kind

    def _guarded(self, call, work):
        """"completed", "failed", "conflict" or "refused" (its connection
        then closed); anything not an Exception propagates after the
        rollback."""
        try:
            work()
            return "completed"
        except Exception as error:
            kind = self._taken(call, error)
            self._rollback_quietly()
            if kind == "refused":
                self._close_quietly()
            return kind
        except BaseException:
            self._rollback_quietly()
            raise

    def _in_window(self, window, call, work):
        """Work inside add_hwid's transaction: True when it completed. It
        neither commits nor rolls back; after a conflict or a refusal in
        the window it is not run."""
        if window.ended_by is not None:
            return False
        try:
            work()
            return True
        except Exception as error:
            kind = self._taken(call, error)
            if kind != "failed":
                window.ended_by, window.kind = error, kind
            return False

    def _rerun(self, call, attempt, back_off=True):
        """Runs `attempt` again while a conflict ends it, after a backoff,
        or a refusal, on a new connection; MAX_RUNS runs at most, and a
        refusal once the call may not reconnect again ends it too."""
        for run in range(1, MAX_RUNS + 1):
            began = time.monotonic() if back_off else 0.0
            outcome = attempt()
            if outcome not in ("conflict", "refused"):
                return outcome
            if run == MAX_RUNS or (outcome == "refused"
                                   and not self._may_reconnect_after_refusal(call)):
                return "failed"
            if outcome == "refused":
                call["reconnect_next_run"] = True
                self._info(call["operation"], call["key"],
                           "runs again on a new connection: the server "
                           "cannot serve", call["failure"])
                continue
            run_ms = (time.monotonic() - began) * 1000
            self._info(call["operation"], call["key"],
                       "runs again: the server rolled it back after a "
                       "conflict with another transaction", call["failure"])
            self._back_off(call, run, run_ms)

    @staticmethod
    def _back_off(call, run, run_ms):
        """The longer of the run's base wait and its own length, times a
        random factor from 0.5 to 1.5, within what is left of the call's
        MAX_ADDED_WAIT_MS."""
        PlainMySQLDatabase._wait(
            call, max(min(2.0 * 2 ** min(run - 1, 6), 100.0), run_ms) * random.uniform(0.5, 1.5))

    @staticmethod
    def _wait(call, wanted_ms):
        """`wanted_ms`, within what is left of the call's MAX_ADDED_WAIT_MS."""
        wait = min(max(wanted_ms, 0.0), MAX_ADDED_WAIT_MS - call["waited_ms"])
        call["waited_ms"] += wait
        time.sleep(wait / 1000)

    @staticmethod
    def _call(operation, key):
        return {"operation": operation, "key": key, "reconnected": False,
                "reconnect_next_run": False, "failure": None, "waited_ms": 0.0}

    def _write(self, operation, key, sql, params):
        call = self._call(operation, key)
        gate = _enter(self)
        try:
            def statement():
                with self.connection.cursor() as cursor:
                    cursor.execute(sql, params)

            # Inside add_hwid's window a failure is add_hwid's to report.
            if gate.window is not None:
                return self._in_window(gate.window, call, statement)

            def attempt():
                def work():
                    self._start(gate, call)
                    statement()
                    self._commit_if_open()
                return self._guarded(call, work)
            done = self._rerun(call, attempt) == "completed"
            if not done:
                self._failure_value(call)
            return done
        finally:
            _leave(gate)

    def _read(self, gate, call, read):
        """The outcome of `read`, run once more on a new connection when it
        failed on a lost one."""
        outcome = self._guarded(call, read)
        if outcome != "failed" or call["reconnected"]:
            return outcome
        try:
            if not self._closed():
                return outcome
        except Exception:
            return outcome

        def again():
            self._reopen(gate, call, "reconnected: a read failed on a lost "
                                     "connection and runs again")
            read()
        return self._guarded(call, again)

    def _run_read(self, gate, call, work):
        """A read outside add_hwid's window: the heal, `work`, the commit
        where a transaction is open; once more on a lost connection, again
        on a new one after a refusal, never after a conflict. True when it
        completed; a failure leaves its INFO line."""
        def read():
            self._start(gate, call)
            work()
            self._commit_if_open()

        def attempt():
            outcome = self._read(gate, call, read)
            return "failed" if outcome == "conflict" else outcome
        done = self._rerun(call, attempt, back_off=False) == "completed"
        if not done:
            self._failure_value(call)
        return done

    def _read_in_window(self, window, call, work):
        return self._in_window(window, call, work)

    def _dict_cursor(self):
        return self.connection.cursor(pymysql.cursors.DictCursor)

    def _select_one(self, license_key, locking=False):
        """The record, None, or "unreadable" for add_hwid's read of a
        used_hwids it cannot extend: anything but the JSON of a list."""
        sql = SELECT_ONE + " FOR UPDATE" if locking else SELECT_ONE
        with self._dict_cursor() as cursor:
            cursor.execute(sql, (license_key,))
            result = cursor.fetchone()
            if result:
                if locking:
                    try:
                        value = result["used_hwids"]
                        decoded = json.loads(value) if value else []
                    except Exception:
                        return "unreadable"
                    if not isinstance(decoded, list):
                        return "unreadable"
                    result["used_hwids"] = decoded
                else:
                    _decode_hwids(result)
                if type(result) is not dict:
                    raise TypeError(f"Expected dict, got {type(result).__name__}")
                return result
        return None

    def create_license(self, license_data: "Dict[str, Any]") -> "bool":
        if type(license_data) is not dict:
            raise _type_error("license_data", "dict", license_data)
        _check_new_record(license_data)
        data = {name: _utc(value) for name, value in license_data.items()}
        hwids = data.get("used_hwids")
        data["used_hwids"] = json.dumps(hwids if isinstance(hwids, list) else [])
        for index, key in enumerate(data):
            if not isinstance(key, str):
                raise TypeError(f"sequence item {index}: expected str "
                                f"instance, {type(key).__name__} found")
        fields = ", ".join(_quote(key) for key in data)
        placeholders = ", ".join(["%s"] * len(data))
        sql = f"INSERT INTO licenses ({fields}) VALUES ({placeholders})"
        return self._write("create_license", data.get("license_key"), sql,
                           list(data.values()))

    def get_license(self, license_key: "str") -> "Optional[Dict[str, Any]]":
        if type(license_key) is not str:
            raise _type_error("license_key", "str", license_key)
        call = self._call("get_license", license_key)
        found = None
        gate = _enter(self)
        try:
            def select():
                nonlocal found
                found = self._select_one(license_key)
            if gate.window is not None:
                done = self._read_in_window(gate.window, call, select)
            else:
                done = self._run_read(gate, call, select)
            return found if done else None
        finally:
            _leave(gate)

    def update_license(self, license_key: "str",
                       update_data: "Dict[str, Any]") -> "bool":
        if type(license_key) is not str:
            raise _type_error("license_key", "str", license_key)
        if type(update_data) is not dict:
            raise _type_error("update_data", "dict", update_data)
        _check_key(update_data, _key_text)
        if not update_data:
            return _nothing_to_set(_mysql_log, license_key)
        data = {name: _utc(value) for name, value in update_data.items()}
        if isinstance(data.get("used_hwids"), list):
            data["used_hwids"] = json.dumps(data["used_hwids"])
        set_clause = ", ".join(f"{_quote(_key_text(k))} = %s" for k in data)
        sql = f"UPDATE licenses SET {set_clause} WHERE license_key = %s"
        values = list(data.values())
        values.append(license_key)
        return self._write("update_license", license_key, sql, values)

    def delete_license(self, license_key: "str") -> "bool":
        if type(license_key) is not str:
            raise _type_error("license_key", "str", license_key)
        return self._write("delete_license", license_key,
                           "DELETE FROM licenses WHERE license_key = %s",
                           (license_key,))

    def add_hwid(self, license_key: "str", hwid: "str") -> "bool":
        if type(license_key) is not str:
            raise _type_error("license_key", "str", license_key)
        if type(hwid) is not str:
            raise _type_error("hwid", "str", hwid)
        call = self._call("add_hwid", license_key)
        gate = _enter(self)
        try:
            if gate.window is not None:
                return self._add_hwid_in_window(gate.window, call, license_key, hwid)
            return self._add_hwid(gate, call, license_key, hwid)
        finally:
            _leave(gate)

    def _add_hwid_in_window(self, window, call, license_key, hwid):
        """A nested add_hwid: its read and update join the open transaction."""
        lic = None

        def read():
            nonlocal lic
            lic = self._select_one(license_key, locking=True)
        if not self._in_window(window, call, read) or not lic or lic == "unreadable":
            return False
        used_hwids = lic.get("used_hwids", [])
        if hwid in used_hwids:
            return True
        used_hwids.append(hwid)
        return self.update_license(license_key, {"used_hwids": used_hwids})

    def _add_hwid(self, gate, call, license_key, hwid):
        result = False

        def attempt():
            nonlocal result
            lic = None

            def read():
                nonlocal lic
                self._start(gate, call)
                if self._autocommit() is not False:
                    self.connection.begin()
                lic = self._select_one(license_key, locking=True)
            outcome = self._read(gate, call, read)
            if outcome != "completed":
                return outcome
            if lic == "unreadable":
                self._failure_value(call, "failed: the stored used_hwids is "
                                          "not a list")
                self._rollback_quietly()
                result = False
                return "completed"
            if not lic:
                result = False
                return self._commit_quietly(call, failure_value=True)
            used_hwids = lic.get("used_hwids", [])
            if hwid in used_hwids:
                # The commit only ends the read: True whatever it meets.
                result = True
                self._end_read_only(call)
                return "completed"
            used_hwids.append(hwid)
            window = gate.window = _Window()
            try:
                written = self.update_license(license_key,
                                              {"used_hwids": used_hwids})
            except BaseException:
                self._rollback_quietly()
                raise
            finally:
                gate.window = None
            if window.ended_by is not None:
                call["failure"] = window.ended_by
                self._rollback_quietly()
                if window.kind == "refused":
                    self._close_quietly()
                return window.kind
            if not written:
                self._rollback_quietly()
                result = written
                return "completed"
            outcome = self._guarded(call, self.connection.commit)
            if outcome in ("conflict", "refused"):
                return outcome
            if outcome != "completed":
                self._failure_value(call)
            result = written if outcome == "completed" else False
            return "completed"
        outcome = self._rerun(call, attempt)
        if outcome == "completed":
            return result
        self._failure_value(call)
        return False

    def _end_read_only(self, call):
        """The commit that ends a transaction that only read: what the read
        found stands whatever the commit meets."""
        self._guarded(call, self.connection.commit)

    def add_hwid_within_limit(self, license_key: "str",
                              hwid: "str") -> "Activation":
        if type(license_key) is not str:
            raise _type_error("license_key", "str", license_key)
        if type(hwid) is not str:
            raise _type_error("hwid", "str", hwid)
        call = self._call("add_hwid_within_limit", license_key)
        gate = _enter(self)
        try:
            if gate.window is not None:
                return self._within_limit_in_window(gate.window, call,
                                                    license_key, hwid)
            return self._within_limit(gate, call, license_key, hwid)
        finally:
            _leave(gate)

    @staticmethod
    def _seat(lic, hwid):
        used_hwids = lic["used_hwids"]
        if hwid in used_hwids:
            return "present"
        limit = _seat_limit(lic.get("max_hwids", 1))
        return "free" if limit is not None and len(used_hwids) < limit else "full"

    def _bind(self, license_key, lic, hwid):
        lic["used_hwids"].append(hwid)
        with self.connection.cursor() as cursor:
            cursor.execute(UPDATE_HWIDS,
                           [json.dumps(lic["used_hwids"]), license_key])

    def _within_limit(self, gate, call, license_key, hwid):
        answer = Activation.FAILED

        def attempt():
            nonlocal answer
            lic = None

            def read():
                nonlocal lic
                self._start(gate, call)
                if self._autocommit() is not False:
                    self.connection.begin()
                lic = self._select_one(license_key, locking=True)
            outcome = self._read(gate, call, read)
            if outcome != "completed":
                return outcome
            if lic == "unreadable":
                answer = Activation.FAILED
                self._failure_value(call, "failed: the stored used_hwids is "
                                          "not a list")
                self._rollback_quietly()
                return "completed"
            if not lic:
                answer = Activation.NOT_FOUND
                self._end_read_only(call)
                return "completed"
            try:
                seat = self._seat(lic, hwid)
            except BaseException:
                self._rollback_quietly()
                raise
            if seat != "free":
                answer = (Activation.PRESENT if seat == "present"
                          else Activation.LIMIT_REACHED)
                self._end_read_only(call)
                return "completed"

            def bind():
                self._bind(license_key, lic, hwid)
                self.connection.commit()
            outcome = self._guarded(call, bind)
            if outcome == "completed":
                answer = Activation.ADDED
            return outcome
        if self._rerun(call, attempt) == "completed":
            return answer
        self._failure_value(call)
        return Activation.FAILED

    def _within_limit_in_window(self, window, call, license_key, hwid):
        """Called inside add_hwid's window: its read and update join the
        open transaction."""
        lic = None

        def read():
            nonlocal lic
            lic = self._select_one(license_key, locking=True)
        if not self._in_window(window, call, read) or lic == "unreadable":
            return Activation.FAILED
        if not lic:
            return Activation.NOT_FOUND
        seat = self._seat(lic, hwid)
        if seat != "free":
            return (Activation.PRESENT if seat == "present"
                    else Activation.LIMIT_REACHED)
        if self._in_window(window, call,
                           lambda: self._bind(license_key, lic, hwid)):
            return Activation.ADDED
        return Activation.FAILED

    def _commit_quietly(self, call, failure_value):
        """The commit that only ends add_hwid's read: a conflict or a
        refusal in it runs add_hwid again; another failure changes no
        answer, and is logged as a failure value where the answer is
        False."""
        outcome = self._guarded(call, self.connection.commit)
        if outcome in ("conflict", "refused"):
            return outcome
        if outcome != "completed" and failure_value:
            self._failure_value(call)
        return "completed"

    def list_licenses(self) -> "List[Dict[str, Any]]":
        call = self._call("list_licenses", None)
        licenses = []
        gate = _enter(self)
        try:
            def select():
                with self._dict_cursor() as cursor:
                    cursor.execute(SELECT_ALL)
                    results = cursor.fetchall()
                    for result in results:
                        _decode_hwids(result)
                        licenses.append(result)

            if gate.window is not None:
                self._read_in_window(gate.window, call, select)
                return licenses

            def read_all():
                licenses.clear()
                select()
            self._run_read(gate, call, read_all)
            return licenses
        finally:
            _leave(gate)
