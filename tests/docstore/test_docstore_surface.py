"""What a caller sees of the docstore module before any method body runs:
the namespace, the class, its function objects, and the client class
`connect` looks up when called. How arguments bind is tested for both
stores in tests/test_binding.py."""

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

from store_helpers import SHARED_FUNCTIONS, Refused, annotations_of, signature_text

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
        "Activation",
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
