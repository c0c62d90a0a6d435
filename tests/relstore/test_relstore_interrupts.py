"""A KeyboardInterrupt (or SystemExit) raised where the store asks
something only for its own bookkeeping (whether it is connected, an
error's code, whether threading.get_ident is replaced) ends the call with
that interrupt. Only an `Exception` there is passed over, as the store's
failure values swallow nothing else."""

import logging
import subprocess
import sys
import textwrap

import pymysql
import pytest

from ridadov.database import relstore

from .fakes import FakePymysql

LOGGER = "ridadov.database.relstore"
KEY = "LIC-0001"


class CodeRaises(Exception):
    """A client error without a number whose `code` attribute raises."""

    def __init__(self, raised):
        super().__init__("the server said no")
        self.raised = raised

    @property
    def code(self):
        raise self.raised


class ConnectionReadRaisesOnce(relstore.MySQLDatabase):
    """A store whose `connection` raises `raised` at the first read after
    `armed` is set, and reads normally before and after."""

    armed = None

    @property
    def connection(self):
        raised, self.armed = self.armed, None
        if raised:
            raise raised
        return self.__dict__.get("_conn")

    @connection.setter
    def connection(self, conn):
        self.__dict__["_conn"] = conn


def ends_as(result, call):
    """`call()` raises KeyboardInterrupt when `result` is None, else it
    returns `result`."""
    if result is None:
        with pytest.raises(KeyboardInterrupt):
            call()
    else:
        assert call() is result


@pytest.fixture
def logging_at(caplog):
    def set_level(level):
        caplog.set_level(level, logger=LOGGER)

    return set_level


@pytest.mark.parametrize("raised, result", [(KeyboardInterrupt(), None), (RuntimeError("no code"), False)])
def test_reading_the_code_of_an_error_for_its_info_line(fake, fake_store, logging_at, raised, result):
    logging_at(logging.INFO)
    fake.fail("execute", CodeRaises(raised))
    ends_as(result, lambda: fake_store.delete_license(KEY))
    # The rollback ran before the record was written, either way.
    assert ("rollback", 2) in fake.log


@pytest.mark.parametrize("raised, result", [(KeyboardInterrupt(), None), (RuntimeError("cannot tell"), False)])
def test_asking_whether_the_store_is_connected_for_a_debug_record(fake, logging_at, monkeypatch, raised, result):
    logging_at(logging.DEBUG)
    store = ConnectionReadRaisesOnce(database="lic")
    store.connect()
    record = fake.record

    def execute_fails(*entry):
        record(*entry)
        if entry[0] == "execute":
            # The next read of `connection` is the DEBUG record's question.
            store.armed = raised
            raise pymysql.err.IntegrityError(1062, "Duplicate entry")

    monkeypatch.setattr(fake, "record", execute_fails)
    ends_as(result, lambda: store.delete_license(KEY))
    assert ("rollback", 2) in fake.log


class ClassReadRaises(FakePymysql):
    """The recording client, whose error classes `name` raise `raised`
    when read once `armed` (after connect)."""

    def __init__(self, name, raised):
        super().__init__()
        self.watched, self.raised, self.armed = name, raised, False

    def __getattribute__(self, name):
        if name == object.__getattribute__(self, "watched") and object.__getattribute__(self, "armed"):
            raise object.__getattribute__(self, "raised")
        return super().__getattribute__(name)


@pytest.mark.parametrize("raised, result", [(KeyboardInterrupt(), None), (RuntimeError("no class"), False)])
def test_asking_whether_an_error_is_a_conflict(monkeypatch, raised, result):
    # A deadlock's number, and then the question whether it is the client's
    # OperationalError, which would make it a conflict to run again after.
    fake = ClassReadRaises("OperationalError", raised)
    monkeypatch.setattr(relstore, "pymysql", fake)
    store = relstore.MySQLDatabase(database="lic")
    store.connect()
    fake.log.clear()
    fake.armed = True
    fake.fail("execute", pymysql.err.OperationalError(1213, "Deadlock found"))
    ends_as(result, lambda: store.delete_license(KEY))
    # One run, not run again as after a conflict, ended by its rollback.
    assert [entry[0] for entry in fake.log].count("execute") == 1
    assert fake.log[-1][0] == "rollback"


@pytest.mark.parametrize(
    "raised, expected", [(KeyboardInterrupt(), KeyboardInterrupt), (RuntimeError("no class"), pymysql.err.OperationalError)]
)
def test_asking_whether_a_refused_creation_is_for_lack_of_privilege(monkeypatch, raised, expected):
    fake = ClassReadRaises("MySQLError", raised)
    fake.armed = True
    monkeypatch.setattr(relstore, "pymysql", fake)
    refusal = pymysql.err.OperationalError(1044, "Access denied for user to database 'lic'")
    fake.fail("execute", refusal)
    with pytest.raises(expected) as raised_info:
        relstore.MySQLDatabase(database="lic").connect()
    # Raised while the refusal was being handled, as an except block would.
    if expected is KeyboardInterrupt:
        assert raised_info.value.__context__ is refusal


IDENTIFY_SCRIPT = textwrap.dedent(
    """
    import sys
    import threading
    from ridadov.database import relstore

    class Raises:
        # A module stand-in, not a module, so that the store cannot watch
        # it and reads it at each call: `{name}` cannot be read.
        @property
        def {name}(self):
            raise {raised}

    class GeventLike:
        # threading as gevent patches it: get_ident a Python function.
        get_ident = staticmethod(lambda: 1)

    sys.modules["threading"] = {threading}
    sys.modules["greenlet"] = Raises()
    store = relstore.MySQLDatabase(database="lic")
    try:
        print("result", store.get_license("k"))
    except BaseException as error:
        print("raised", type(error).__name__)
    finally:
        sys.modules["threading"] = threading
    """
)


@pytest.mark.parametrize(
    "name, threading",
    [("get_ident", "Raises()"), ("getcurrent", "GeventLike()")],
    ids=["threading.get_ident", "greenlet.getcurrent"],
)
@pytest.mark.parametrize(
    "raised, outcome",
    [("KeyboardInterrupt", "raised KeyboardInterrupt"), ("RuntimeError", "result None")],
)
def test_reading_what_identifies_the_caller(name, threading, raised, outcome):
    # In a process of its own: the store's watch of the threading module
    # is process-wide, and this one must never be watched. An Exception
    # there makes the caller an OS thread.
    script = IDENTIFY_SCRIPT.format(name=name, threading=threading, raised=raised)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.stdout.strip().splitlines()[-1:] == [outcome], done.stderr
