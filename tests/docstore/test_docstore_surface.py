"""What a caller sees of the docstore module before any method body runs:
the namespace, the class, its function objects and their argument binding."""

import builtins
import inspect
import types
import typing
import urllib.parse
import weakref

import pymongo
import pytest

from ridadov.database import docstore
from ridadov.database.docstore import MongoDatabase

from store_helpers import (
    SHARED_FUNCTIONS,
    DictSub,
    Refused,
    StrSub,
    annotations_of,
    signature_text,
    wrong_type,
)

DEFAULT_URI = MongoDatabase.__init__.__defaults__[0]

# The functions in class order: the shared rows, after `__init__`, whose
# signature is this store's own.
SHARED = {name: (params, returns) for name, params, returns in SHARED_FUNCTIONS}
FUNCTIONS = ["__init__", *SHARED]
ANNOTATIONS = {
    "__init__": {"uri": "str", "database": "str"},
    **{name: dict(annotations_of(*row)) for name, row in SHARED.items()},
}
SIGNATURES = {
    "__init__": f"(self, uri: 'str' = {DEFAULT_URI!r}, "
    "database: 'str' = 'licensing', **kwargs)",
    **{name: signature_text(*row) for name, row in SHARED.items()},
}

STANDARD_MODULE_ATTRIBUTES = {
    "__name__",
    "__doc__",
    "__package__",
    "__loader__",
    "__spec__",
    "__file__",
}


def test_module_namespace():
    names = list(vars(docstore))
    assert STANDARD_MODULE_ATTRIBUTES <= set(names)
    assert [n for n in names if n not in STANDARD_MODULE_ATTRIBUTES] == [
        "__builtins__",
        "Dict",
        "Any",
        "Optional",
        "List",
        "MongoClient",
        "MongoDatabase",
        "__test__",
    ]
    assert docstore.__name__ == "ridadov.database.docstore"
    assert docstore.__doc__ is None
    assert docstore.__package__ == "ridadov.database"
    assert docstore.__file__ == docstore.__spec__.origin
    assert docstore.__loader__ is docstore.__spec__.loader
    assert docstore.__builtins__ is builtins
    for name in ("Dict", "Any", "Optional", "List"):
        assert getattr(docstore, name) is getattr(typing, name)
    assert docstore.MongoClient is pymongo.MongoClient
    assert not hasattr(docstore, "pymongo")
    assert type(docstore.__test__) is dict and docstore.__test__ == {}


def test_class():
    assert type(MongoDatabase) is type
    assert MongoDatabase.__bases__ == (object,)
    assert MongoDatabase.__name__ == MongoDatabase.__qualname__ == "MongoDatabase"
    assert MongoDatabase.__module__ == "ridadov.database.docstore"
    assert MongoDatabase.__doc__ == (
        "\n    MongoDB database driver implementation.\n    "
    )
    assert list(vars(MongoDatabase)) == [
        "__module__",
        "__doc__",
        *FUNCTIONS,
        "__dict__",
        "__weakref__",
    ]
    assert not hasattr(MongoDatabase, "_ensure_table")
    store = MongoDatabase()
    assert weakref.ref(store)() is store


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_attributes(name):
    function = vars(MongoDatabase)[name]
    assert getattr(MongoDatabase, name) is function
    assert function.__name__ == name
    assert function.__qualname__ == f"MongoDatabase.{name}"
    assert repr(function) == f"<function MongoDatabase.{name} at {id(function):#x}>"
    assert function.__module__ == "ridadov.database.docstore"
    assert function.__doc__ is None
    assert function.__kwdefaults__ is None
    assert function.__globals__ is vars(docstore)
    assert list(function.__annotations__.items()) == list(ANNOTATIONS[name].items())
    if name != "__init__":
        assert function.__defaults__ is None

    store = MongoDatabase()
    method = getattr(store, name)
    assert type(method) is types.MethodType
    assert method.__func__ is function and method.__self__ is store


def test_init_defaults():
    defaults = MongoDatabase.__init__.__defaults__
    assert type(defaults) is tuple and len(defaults) == 2
    uri, database = defaults
    assert database == "licensing"
    assert type(uri) is str and uri.startswith("mongodb://") and uri.endswith("/")
    parts = urllib.parse.urlsplit(uri)
    assert parts.hostname in ("localhost", "127.0.0.1", "::1")
    assert parts.port == 27017
    assert parts.username is None and parts.password is None
    assert (parts.path, parts.query, parts.fragment) == ("/", "", "")


@pytest.mark.parametrize("name", FUNCTIONS)
def test_signature(name):
    assert str(inspect.signature(getattr(MongoDatabase, name))) == SIGNATURES[name]
    bound = inspect.signature(getattr(MongoDatabase(), name))
    assert str(bound) == SIGNATURES[name].replace("(self, ", "(").replace(
        "(self)", "()"
    )


# (callee, args, kwargs, message). The callee "MongoDatabase" is the class
# itself, "MongoDatabase.x" the function read through the class, and a bare
# name the method of an existing store.
BINDING_ERRORS = [
    (
        "MongoDatabase",
        ("u", "d", "x"),
        {},
        "__init__() takes at most 3 positional arguments (4 given)",
    ),
    (
        "__init__",
        ("u", "d", "x"),
        {"y": 1},
        "__init__() takes at most 3 positional arguments (4 given)",
    ),
    (
        "MongoDatabase.__init__",
        (),
        {},
        "__init__() takes at least 1 positional argument (0 given)",
    ),
    (
        "MongoDatabase.__init__",
        (),
        {"uri": "u"},
        "__init__() takes at least 1 positional argument (0 given)",
    ),
    (
        "__init__",
        ("u", "d"),
        {"database": "e"},
        "__init__() got multiple values for keyword argument 'database'",
    ),
    (
        "__init__",
        (),
        {"self": 1},
        "__init__() got multiple values for keyword argument 'self'",
    ),
    ("__init__", (None,), {}, wrong_type("uri", "str", "NoneType")),
    ("__init__", (), {"database": 5}, wrong_type("database", "str", "int")),
    ("__init__", (5, None), {}, wrong_type("uri", "str", "int")),
    ("__init__", (), {"database": None, "uri": 5}, wrong_type("uri", "str", "int")),
    ("__init__", (StrSub("u"),), {}, wrong_type("uri", "str", "StrSub")),
    (
        "connect",
        (1,),
        {},
        "connect() takes exactly 1 positional argument (2 given)",
    ),
    (
        "close",
        (),
        {"force": True},
        "close() got an unexpected keyword argument 'force'",
    ),
    (
        "list_licenses",
        (),
        {"limit": 10},
        "list_licenses() got an unexpected keyword argument 'limit'",
    ),
    (
        "MongoDatabase.get_license",
        (),
        {},
        "get_license() takes exactly 2 positional arguments (0 given)",
    ),
    (
        "MongoDatabase.get_license",
        (),
        {"license_key": "k"},
        "get_license() takes exactly 2 positional arguments (0 given)",
    ),
    (
        "get_license",
        (),
        {},
        "get_license() takes exactly 2 positional arguments (1 given)",
    ),
    ("get_license", (42,), {}, wrong_type("license_key", "str", "int")),
    ("get_license", (StrSub("k"),), {}, wrong_type("license_key", "str", "StrSub")),
    (
        "get_license",
        (),
        {"license_key": {"$ne": None}},
        wrong_type("license_key", "str", "dict"),
    ),
    (
        "delete_license",
        ("k", "l"),
        {},
        "delete_license() takes exactly 2 positional arguments (3 given)",
    ),
    (
        "delete_license",
        ("k",),
        {"license_key": "k"},
        "delete_license() got multiple values for keyword argument 'license_key'",
    ),
    (
        "update_license",
        (),
        {"update_data": {}},
        "update_license() takes exactly 3 positional arguments (1 given)",
    ),
    (
        "update_license",
        ("k", DictSub()),
        {},
        wrong_type("update_data", "dict", "DictSub"),
    ),
    (
        "update_license",
        (None, None),
        {},
        wrong_type("license_key", "str", "NoneType"),
    ),
    (
        "create_license",
        (DictSub(),),
        {},
        wrong_type("license_data", "dict", "DictSub"),
    ),
    (
        "create_license",
        ([("license_key", "k")],),
        {},
        wrong_type("license_data", "dict", "list"),
    ),
    (
        "create_license",
        ({},),
        {"upsert": True},
        "create_license() got an unexpected keyword argument 'upsert'",
    ),
    ("add_hwid", ("k", b"h"), {}, wrong_type("hwid", "str", "bytes")),
    (
        "add_hwid",
        (),
        {"hwid": "h"},
        "add_hwid() takes exactly 3 positional arguments (1 given)",
    ),
]


def _callee(store, name):
    if name == "MongoDatabase":
        return MongoDatabase
    if name.startswith("MongoDatabase."):
        return getattr(MongoDatabase, name.removeprefix("MongoDatabase."))
    return getattr(store, name)


@pytest.mark.parametrize(
    "callee, args, kwargs, message",
    BINDING_ERRORS,
    ids=[f"{c}-{m.split(' ', 1)[1]}" for c, _, _, m in BINDING_ERRORS],
)
def test_binding_errors(callee, args, kwargs, message):
    store = MongoDatabase("mongodb://h/", "d", appname="a")
    before = dict(vars(store))
    with pytest.raises(TypeError) as caught:
        _callee(store, callee)(*args, **kwargs)
    assert type(caught.value) is TypeError
    assert str(caught.value) == message
    assert vars(store) == before
    assert all(vars(store)[k] is v for k, v in before.items())


def test_keywords_bind_by_equal_names():
    # Names built at run time are equal to, not identical with, the
    # parameter names.
    store = MongoDatabase(**{"".join(["u", "ri"]): "mongodb://h/"})
    assert store.uri == "mongodb://h/" and store.client_kwargs == {}
    assert store.update_license("k", **{"".join(["update_", "data"]): {}}) is False


@pytest.mark.parametrize(
    "name, args", [("__init__", ["v"]), ("get_license", ["k"]), ("close", [1])]
)
def test_keywords_must_be_strings(vectorcall, name, args):
    store = MongoDatabase()
    before = dict(vars(store))
    with pytest.raises(TypeError) as caught:
        vectorcall(getattr(MongoDatabase, name), [store, *args], (1,))
    assert str(caught.value) == f"{name}() keywords must be strings"
    assert vars(store) == before


def test_extra_keywords_gathered_into_a_new_dict():
    options = {"appname": "a", "tz_aware": True}
    store = MongoDatabase(**options)
    assert store.client_kwargs == options
    assert store.client_kwargs is not options
    assert type(store.client_kwargs) is dict
    assert (store.uri, store.db_name) == (DEFAULT_URI, "licensing")
    assert MongoDatabase().client_kwargs == {}
    assert MongoDatabase().client_kwargs is not MongoDatabase().client_kwargs


def test_connect_looks_up_mongo_client_at_each_call(monkeypatch):
    def refuse(tag):
        def client(*args, **kwargs):
            raise Refused(tag)

        return client

    store = MongoDatabase()
    for tag in ("first", "second"):
        monkeypatch.setattr(docstore, "MongoClient", refuse(tag))
        with pytest.raises(Refused, match=tag):
            store.connect()


def test_deleted_mongo_client(monkeypatch):
    store = MongoDatabase()
    monkeypatch.delattr(docstore, "MongoClient")
    with pytest.raises(NameError) as caught:
        store.connect()
    assert str(caught.value) == "name 'MongoClient' is not defined"

    def refuse(*args, **kwargs):
        raise Refused("builtin")

    monkeypatch.setattr(builtins, "MongoClient", refuse, raising=False)
    with pytest.raises(Refused, match="builtin"):
        store.connect()
