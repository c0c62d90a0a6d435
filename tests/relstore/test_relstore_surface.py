"""What a caller sees of ridadov.database.relstore before any method body
runs: the module namespace, the class, the function objects, their
signatures, method binding and argument binding."""

import builtins
import ctypes
import datetime
import importlib.machinery
import inspect
import json
import os
import sys
import types
import typing
import weakref

import pymysql
import pytest

from ridadov.database import relstore

from store_helpers import (
    CLOSE,
    CONNECT,
    RECORD_OPERATIONS,
    DictSub,
    StrSub,
    annotations_of,
    runtime_text,
    takes,
    wrong_type,
)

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


# --- argument binding --------------------------------------------------------


def _case(call, message, id):
    return pytest.param(call, message, id=id)


BINDING_ERRORS = [
    # counts
    _case(lambda s: MySQLDatabase({}), takes("__init__", 1, 2), "init-dict-positional"),
    _case(lambda s: MySQLDatabase(1, 2, host="h"), takes("__init__", 1, 3), "init-extra-with-kw"),
    _case(lambda s: MySQLDatabase.__init__(host="h"), takes("__init__", 1, 0), "init-no-self"),
    _case(lambda s: s.connect(1), takes("connect", 1, 2), "connect-extra"),
    _case(lambda s: s.get_license(), takes("get_license", 2, 1), "get-missing"),
    _case(lambda s: s.get_license("a", "b"), takes("get_license", 2, 3), "get-extra"),
    _case(
        lambda s: MySQLDatabase.get_license(license_key="k"),
        takes("get_license", 2, 0),
        "get-self-unfilled",
    ),
    _case(
        lambda s: s.update_license(update_data={}),
        takes("update_license", 3, 1),
        "update-key-unfilled",
    ),
    _case(lambda s: s.update_license("k"), takes("update_license", 3, 2), "update-data-missing"),
    _case(
        lambda s: s.update_license("k", {}, {}, update_data={}),
        takes("update_license", 3, 4),
        "update-extra-with-kw",
    ),
    _case(lambda s: s.add_hwid(hwid="h"), takes("add_hwid", 3, 1), "add-key-unfilled"),
    # multiple values
    _case(
        lambda s: MySQLDatabase(self=1),
        "__init__() got multiple values for keyword argument 'self'",
        "init-self-keyword",
    ),
    _case(
        lambda s: MySQLDatabase(**{runtime_text("se", "lf"): 1}),
        "__init__() got multiple values for keyword argument 'self'",
        "init-self-runtime-name",
    ),
    _case(
        lambda s: s.get_license("k", license_key="k"),
        "get_license() got multiple values for keyword argument 'license_key'",
        "get-twice",
    ),
    _case(
        lambda s: s.update_license("k", update_data={}, license_key="k"),
        "update_license() got multiple values for keyword argument 'license_key'",
        "update-twice",
    ),
    _case(
        lambda s: s.add_hwid("k", "h", license_key="k"),
        "add_hwid() got multiple values for keyword argument 'license_key'",
        "add-twice",
    ),
    _case(
        lambda s: s.add_hwid("k", "h", **{runtime_text("license", "_key"): "k"}),
        "add_hwid() got multiple values for keyword argument 'license_key'",
        "add-twice-runtime-name",
    ),
    # unexpected keyword
    _case(
        lambda s: s.connect(database="x"),
        "connect() got an unexpected keyword argument 'database'",
        "connect-keyword",
    ),
    _case(
        lambda s: s.list_licenses(limit=10),
        "list_licenses() got an unexpected keyword argument 'limit'",
        "list-keyword",
    ),
    _case(
        lambda s: s.get_license("k", key="k"),
        "get_license() got an unexpected keyword argument 'key'",
        "get-unknown-keyword",
    ),
    _case(
        lambda s: s.add_hwid("k", hwid=5, extra=1),
        "add_hwid() got an unexpected keyword argument 'extra'",
        "binding-before-type",
    ),
    _case(lambda s: s.update_license(1, 2, 3), takes("update_license", 3, 4), "count-before-type"),
    # exact types
    _case(lambda s: s.get_license(42), wrong_type("license_key", "str", "int"), "get-int"),
    _case(lambda s: s.get_license(None), wrong_type("license_key", "str", "NoneType"), "get-none"),
    _case(lambda s: s.get_license(StrSub("k")), wrong_type("license_key", "str", "StrSub"), "get-str-sub"),
    _case(
        lambda s: s.get_license(license_key=b"k"),
        wrong_type("license_key", "str", "bytes"),
        "get-bytes-keyword",
    ),
    _case(
        lambda s: s.get_license(**{runtime_text("license", "_key"): 42}),
        wrong_type("license_key", "str", "int"),
        "get-runtime-name",
    ),
    _case(lambda s: s.delete_license(0.5), wrong_type("license_key", "str", "float"), "delete-float"),
    _case(
        lambda s: s.create_license(DictSub()),
        wrong_type("license_data", "dict", "DictSub"),
        "create-dict-sub",
    ),
    _case(
        lambda s: s.create_license(None),
        wrong_type("license_data", "dict", "NoneType"),
        "create-none",
    ),
    _case(
        lambda s: s.create_license(license_data=[("a", 1)]),
        wrong_type("license_data", "dict", "list"),
        "create-list",
    ),
    _case(lambda s: s.update_license(1, 2), wrong_type("license_key", "str", "int"), "update-leftmost"),
    _case(
        lambda s: s.update_license(update_data=None, license_key=None),
        wrong_type("license_key", "str", "NoneType"),
        "update-leftmost-by-keyword",
    ),
    _case(
        lambda s: s.update_license("k", DictSub()),
        wrong_type("update_data", "dict", "DictSub"),
        "update-dict-sub",
    ),
    _case(lambda s: s.add_hwid(StrSub("k"), "h"), wrong_type("license_key", "str", "StrSub"), "add-key"),
    _case(lambda s: s.add_hwid("k", None), wrong_type("hwid", "str", "NoneType"), "add-hwid-none"),
    _case(
        lambda s: s.get_license("k", **{"ключ": 1}),
        "get_license() got an unexpected keyword argument 'ключ'",
        "unknown-non-ascii-keyword",
    ),
    _case(
        lambda s: s.get_license("k", **{StrSub("key"): 1}),
        "get_license() got an unexpected keyword argument 'key'",
        "unknown-str-sub-keyword",
    ),
]


def c_formatted(name):
    """`name` as PyUnicode_FromFormat("%.200s") gives it: cut at 200 bytes,
    a split character replaced."""
    pythonapi = ctypes.pythonapi
    pythonapi.PyUnicode_FromFormat.restype = ctypes.py_object
    pythonapi.PyUnicode_FromFormat.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    return pythonapi.PyUnicode_FromFormat(b"%.200s", name.encode())


@pytest.mark.parametrize(
    "name",
    ["N" * 300, "a" + "é" * 150, "é" * 100, "Тип"],
    ids=["long", "split-character", "exactly-200-bytes", "non-ascii"],
)
def test_wrong_type_message_cuts_the_type_name_as_c_formatting_does(name):
    argument = type(name, (), {})()
    with pytest.raises(TypeError) as info:
        MySQLDatabase().get_license(argument)
    assert str(info.value) == wrong_type("license_key", "str", c_formatted(name))


@pytest.mark.parametrize("call, message", BINDING_ERRORS)
def test_binding_errors(fake, call, message):
    store = MySQLDatabase(database="lic")
    before = dict(vars(store))
    with pytest.raises(TypeError) as info:
        call(store)
    assert str(info.value) == message
    assert fake.log == []
    assert vars(store) == before


def test_keywords_bind_by_name(fake_store, fake):
    key = runtime_text("license", "_key")
    assert key is not sys.intern("license_key")
    assert MySQLDatabase.get_license(**{"self": fake_store, key: "k"}) is None
    assert fake_store.update_license(update_data={"status": "x"}, license_key="k") is True
    params = [entry[2] for entry in fake.log if entry[0] == "execute"]
    assert params == [("k",), ["x", "k"]]


def test_vectorcall_helper_binds_like_a_call(fake, vectorcall):
    store = MySQLDatabase(database="lic")
    assert vectorcall(MySQLDatabase.close, [store], ("self",)) is None
    vectorcall(MySQLDatabase.__init__, [store, "h"], ("host",))
    assert store.config == {"host": "h"}


@pytest.mark.parametrize(
    "name, args",
    [("get_license", ["k"]), ("__init__", ["v"]), ("list_licenses", [1])],
)
def test_keywords_must_be_strings(fake, vectorcall, name, args):
    store = MySQLDatabase(database="lic")
    with pytest.raises(TypeError) as info:
        vectorcall(getattr(MySQLDatabase, name), [store, *args], (1,))
    assert str(info.value) == f"{name}() keywords must be strings"
    assert fake.log == []
    assert store.config == {"database": "lic"}


def test_config_is_a_new_dict_of_the_keywords(fake):
    mapping = {"host": "h", "database": "d", "not-an-identifier": 1}
    first = MySQLDatabase(**mapping)
    second = MySQLDatabase(**mapping)
    assert type(first.config) is dict
    assert list(first.config.items()) == list(mapping.items())
    assert first.config is not mapping
    assert first.config is not second.config
    assert first.connection is None
    assert MySQLDatabase().config == {}
    assert fake.log == []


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
