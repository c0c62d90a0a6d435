"""Calling a store class, or a class derived from it, does what the
metaclass's `__call__` does (`type.__call__` unless a derived class has a
metaclass of its own): the instance `object.__new__` makes, or the class's
own `__new__`, initialised by the `__init__` the class resolves to. Every
case is checked against that `__call__`, called explicitly."""

import os

import pytest

from ridadov.database.docstore import MongoDatabase
from ridadov.database.relstore import MySQLDatabase
from store_helpers import run_python

STORES = [
    pytest.param(MySQLDatabase, id="relstore"),
    pytest.param(MongoDatabase, id="docstore"),
]


def outcome(make, *args, **kwargs):
    """What a construction gave: the instance's type and attributes, or the
    exception's type and text."""
    try:
        made = make(*args, **kwargs)
    except Exception as error:  # noqa: BLE001 - the outcome is compared
        return ("raised", type(error), str(error))
    return ("made", type(made), vars(made) if hasattr(made, "__dict__") else made)


def same_as_type_call(cls, *args, **kwargs):
    """Both ways of calling `cls`, with what each recorded in `cls.log`
    when the class has one."""
    results = []
    log = getattr(cls, "log", [])
    for make in (cls, lambda *a, **k: type(cls).__call__(cls, *a, **k)):
        log.clear()
        results.append((outcome(make, *args, **kwargs), list(log)))
    assert results[0] == results[1]
    return results[0]


@pytest.fixture
def change_class():
    """Sets attributes of a class for one test, then puts back what its
    own `__dict__` held (a getattr-based undo would leave an inherited
    `__new__` behind as the class's own)."""
    missing = object()
    saved = []

    def change(cls, **attributes):
        for name, value in attributes.items():
            saved.append((cls, name, vars(cls).get(name, missing)))
            setattr(cls, name, value)

    yield change
    for cls, name, old in reversed(saved):
        if old is missing:
            delattr(cls, name)
        else:
            setattr(cls, name, old)


def derived(store, **namespace):
    return type("Derived", (store,), {"log": [], **namespace})


def init_returning(value):
    def __init__(self, *args, **kwargs):
        return value

    return __init__


def recording_new(cls, *args, **kwargs):
    cls.log.append(("new", args, kwargs))
    return object.__new__(cls)


def foreign_new(cls, *args, **kwargs):
    return "not an instance"


def recording_setattr(self, name, value):
    type(self).log.append(name)
    object.__setattr__(self, name, value)


ARGUMENTS = [
    pytest.param((), {}, id="no-arguments"),
    pytest.param((), {"database": "d"}, id="keyword"),
    pytest.param(("x",), {}, id="positional"),
    pytest.param((1,), {}, id="wrong-type"),
]


@pytest.mark.parametrize("store", STORES)
@pytest.mark.parametrize(("args", "kwargs"), ARGUMENTS)
def test_store_class_and_plain_subclass(store, args, kwargs):
    for cls in (store, derived(store)):
        same_as_type_call(cls, *args, **kwargs)


# Changes made to the store class itself, each undone after its test. (A
# `__new__` is tried in a fresh interpreter, below: once set, the class keeps
# calling it through its slot even after it is deleted.)
CHANGES = [
    pytest.param({"__init__": init_returning(0)}, id="init-returning-value"),
    pytest.param({"__init__": staticmethod(lambda *a, **k: None)}, id="static-init"),
    pytest.param({"__setattr__": recording_setattr}, id="own-setattr"),
    pytest.param({"__abstractmethods__": frozenset({"extra"})}, id="abstract"),
]


@pytest.mark.parametrize("store", STORES)
@pytest.mark.parametrize("change", CHANGES)
def test_changed_store_class(store, change, change_class):
    change_class(store, log=[], **change)
    same_as_type_call(store, database="d")
    same_as_type_call(store, "a")


@pytest.mark.parametrize("new", ["recording_new", "foreign_new"])
def test_own_new_of_the_store_class(new):
    output = run_python(f"""
        import sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from test_construction import *
        for store in (MySQLDatabase, MongoDatabase):
            store.log = []
            store.__new__ = {new}
            for args, kwargs in (((), {{"database": "d"}}), (("a",), {{}})):
                print(same_as_type_call(store, *args, **kwargs))
        """)
    assert output.count("\n") == 4


@pytest.mark.parametrize("store", STORES)
def test_init_that_wraps_the_original(store, change_class):
    original = store.__init__

    def __init__(self, *args, **kwargs):
        original(self, **kwargs)
        self.marked = args

    change_class(store, __init__=__init__, log=[])
    (kind, cls, attributes), _ = same_as_type_call(store, 1, 2)
    assert (kind, cls, attributes["marked"]) == ("made", store, (1, 2))


@pytest.mark.parametrize("store", STORES)
def test_setattr_of_the_class_sees_every_attribute(store, change_class):
    expected = list(vars(store()))
    change_class(store, log=[], __setattr__=recording_setattr)
    store()
    assert store.log == expected


@pytest.mark.parametrize("store", STORES)
def test_metaclass_of_a_subclass(store):
    class Meta(type):
        def __call__(cls, *args, **kwargs):
            cls.log.append("meta")
            return super().__call__(*args, **kwargs)

    assert same_as_type_call(Meta("M", (store,), {"log": []}))[1] == ["meta"]


@pytest.mark.parametrize("store", STORES)
def test_class_is_whole_after_the_changes(store):
    """Runs after the tests that change the class: nothing they set stays."""
    assert {"log", "__new__", "__setattr__", "__abstractmethods__"}.isdisjoint(vars(store))
    assert type(vars(store)["__init__"]).__name__ == "function"
    assert same_as_type_call(store, database="d")[0][0] == "made"
