"""What a caller sees of ridadov.database.relstore before any method body
runs: the module namespace, the class, the function objects, their
signatures and method binding, and the module globals the methods look up
when called. How arguments bind is tested for both stores in
tests/test_binding.py."""

import builtins
import datetime
import importlib.machinery
import inspect
import json
import os
import types
import typing
import weakref

import pymysql
import pytest

from ridadov.database import relstore

from store_helpers import CLOSE, CONNECT, RECORD_OPERATIONS, annotations_of

from .fakes import FakePymysql

MySQLDatabase = relstore.MySQLDatabase
MODULE_NAME = "ridadov.database.relstore"

# Function name, its parameters mapped to their annotations (None: not
# annotated), its return annotation; in class order.
FUNCTIONS = [
    ("__init__", {"self": None}, None),
    CONNECT,
    ("_ensure_table", {"self": None}, "None"),
    *RECORD_OPERATIONS,
    CLOSE,
]
FUNCTION_NAMES = [name for name, _, _ in FUNCTIONS]
Py_TPFLAGS_METHOD_DESCRIPTOR = 1 << 17


# --- module ------------------------------------------------------------------


def test_module_globals_in_order():
    names = list(vars(relstore))
    standard = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
    assert set(names[:6]) == standard
    assert names[6:] == [
        "__builtins__",
        "json",
        "datetime",
        "Dict",
        "Any",
        "Optional",
        "List",
        "Activation",
        "pymysql",
        "MySQLDatabase",
        "__test__",
    ]


def test_module_globals_values():
    assert relstore.__builtins__ is builtins
    assert relstore.json is json
    assert relstore.datetime is datetime.datetime
    for name in ("Dict", "Any", "Optional", "List"):
        assert getattr(relstore, name) is getattr(typing, name)
    assert relstore.pymysql is pymysql
    assert type(relstore.__test__) is dict and relstore.__test__ == {}
    assert relstore.__doc__ is None
    assert relstore.__name__ == MODULE_NAME
    assert relstore.__package__ == "ridadov.database"
    directory, filename = os.path.split(relstore.__file__)
    assert directory.endswith(os.path.join("ridadov", "database"))
    assert filename in ["relstore" + s for s in importlib.machinery.EXTENSION_SUFFIXES]


# --- class -------------------------------------------------------------------


def test_class_shape():
    assert type(MySQLDatabase) is type
    assert MySQLDatabase.__bases__ == (object,)
    assert MySQLDatabase.__name__ == MySQLDatabase.__qualname__ == "MySQLDatabase"
    assert MySQLDatabase.__module__ == MODULE_NAME
    assert MySQLDatabase.__doc__ == "\n    MySQL database driver implementation.\n    "
    assert list(vars(MySQLDatabase)) == [
        "__module__",
        "__doc__",
        *FUNCTION_NAMES,
        "__dict__",
        "__weakref__",
    ]
    store = MySQLDatabase()
    assert weakref.ref(store)() is store
    assert vars(store) == {"config": {}, "connection": None}


@pytest.mark.parametrize("name, params, returns", FUNCTIONS, ids=FUNCTION_NAMES)
def test_function_attributes(name, params, returns):
    function = vars(MySQLDatabase)[name]
    assert function.__name__ == name
    assert function.__qualname__ == "MySQLDatabase." + name
    assert repr(function) == f"<function MySQLDatabase.{name} at {id(function):#x}>"
    assert function.__module__ == MODULE_NAME
    assert function.__doc__ is None
    assert function.__defaults__ is None
    assert function.__kwdefaults__ is None
    assert type(function.__annotations__) is dict
    assert list(function.__annotations__.items()) == annotations_of(params, returns)
    assert function.__globals__ is vars(relstore)


@pytest.mark.parametrize("name, params, returns", FUNCTIONS, ids=FUNCTION_NAMES)
def test_signature(name, params, returns):
    empty = inspect.Parameter.empty
    parameters = [
        inspect.Parameter(
            p, inspect.Parameter.POSITIONAL_OR_KEYWORD, annotation=empty if a is None else a
        )
        for p, a in params.items()
    ]
    if name == "__init__":
        parameters.append(inspect.Parameter("config", inspect.Parameter.VAR_KEYWORD))
    expected = inspect.Signature(parameters, return_annotation=empty if returns is None else returns)

    assert inspect.signature(getattr(MySQLDatabase, name)) == expected
    bound = getattr(MySQLDatabase(), name)
    assert inspect.signature(bound) == expected.replace(parameters=parameters[1:])


def test_get_license_signature_text():
    assert str(inspect.signature(MySQLDatabase.get_license)) == (
        "(self, license_key: 'str') -> 'Optional[Dict[str, Any]]'"
    )


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_method_binding(name):
    function = vars(MySQLDatabase)[name]
    store = MySQLDatabase()
    assert getattr(MySQLDatabase, name) is function
    bound = getattr(store, name)
    assert type(bound) is types.MethodType
    assert bound.__self__ is store
    assert bound.__func__ is function
    assert type(function).__flags__ & Py_TPFLAGS_METHOD_DESCRIPTOR


# --- module globals at call time ---------------------------------------------


@pytest.mark.parametrize(
    "name, call",
    [
        ("pymysql", lambda s: s.connect()),
        ("json", lambda s: s.create_license({})),
        ("json", lambda s: s.update_license("k", {"used_hwids": []})),
    ],
    ids=["connect", "create_license", "update_license"],
)
def test_deleted_global_raises_name_error(monkeypatch, name, call):
    monkeypatch.delattr(relstore, name)
    store = MySQLDatabase(database="lic")
    with pytest.raises(NameError) as info:
        call(store)
    assert str(info.value) == f"name '{name}' is not defined"


def test_globals_fall_back_to_builtins(monkeypatch):
    client = FakePymysql()
    monkeypatch.delattr(relstore, "pymysql")
    monkeypatch.setattr(builtins, "pymysql", client, raising=False)
    MySQLDatabase(database="lic").connect()
    assert client.log[0] == ("connect", {})


def test_rebinding_globals_changes_later_calls(monkeypatch):
    first, second = FakePymysql(), FakePymysql()
    store = MySQLDatabase(database="lic")
    monkeypatch.setattr(relstore, "pymysql", first)
    store.connect()
    seen_by_first = len(first.log)

    monkeypatch.setattr(relstore, "pymysql", second)
    store.connect()
    assert len(first.log) == seen_by_first
    assert second.log[0] == ("connect", {})
    assert store.connection is second.connections[1]

    monkeypatch.setattr(second, "connect", first.connect)
    store.connect()
    assert store.connection is first.connections[-1]

    monkeypatch.setattr(relstore, "json", types.SimpleNamespace(dumps=lambda value: "encoded"))
    store.create_license({"license_key": "k"})
    assert first.log[-3][2] == ["k", "encoded"]
