"""How both store classes bind the arguments of a call before any method
body runs. A call that does not fit raises the binder's TypeError, leaves
the store as it was and never reaches the client; a call that fits binds
each argument by position, or by a keyword equal to (not necessarily
identical with) the parameter's name.

Each row of a table names the classes it holds for: most hold for both,
since the two classes share one interface; a few are one class's own (the
constructors differ: `MySQLDatabase(**config)` against
`MongoDatabase(uri=..., database=..., **kwargs)`)."""

import ctypes
import sys

import pytest

from docstore.fakes import FakeMongo
from relstore.fakes import FakePymysql
from ridadov.database import docstore, relstore
from ridadov.database.docstore import MongoDatabase
from ridadov.database.relstore import MySQLDatabase
from store_helpers import DictSub, StrSub, runtime_text, takes, wrong_type

BOTH = (MySQLDatabase, MongoDatabase)
RELSTORE = (MySQLDatabase,)
DOCSTORE = (MongoDatabase,)
STORE_IDS = {MySQLDatabase: "relstore", MongoDatabase: "docstore"}
STORES = [pytest.param(cls, id=STORE_IDS[cls]) for cls in BOTH]

DEFAULT_URI = MongoDatabase.__init__.__defaults__[0]

# The attribute in which each class keeps its constructor's other keywords.
KEPT_KEYWORDS = {MySQLDatabase: "config", MongoDatabase: "client_kwargs"}

# Keyword names built at run time: equal to the parameter names, but not
# the interned strings the binder may compare by identity first.
SELF = runtime_text("se", "lf")
URI = runtime_text("u", "ri")
LICENSE_KEY = runtime_text("license", "_key")
UPDATE_DATA = runtime_text("update_", "data")

# Stands for the store under test in a row's arguments.
STORE = object()


def row(id, *values, stores=BOTH):
    return (stores, id, values)


def per_store(rows):
    """A test case for each row and each class it holds for, grouped by
    class; the case's id is the class's then the row's."""
    return [
        pytest.param(cls, *values, id=f"{STORE_IDS[cls]}-{id}")
        for cls in BOTH
        for stores, id, values in rows
        if cls in stores
    ]


# --- each class's stand-ins ----------------------------------------------------


def fake_pymysql(monkeypatch):
    client = FakePymysql()
    monkeypatch.setattr(relstore, "pymysql", client)
    return client


def fake_mongo(monkeypatch):
    mongo = FakeMongo()
    monkeypatch.setattr(docstore, "MongoClient", mongo.MongoClient)
    return mongo


FAKES = {MySQLDatabase: fake_pymysql, MongoDatabase: fake_mongo}

# A store made with arguments, not connected: the one the calls that do not
# fit are made on.
MADE = {
    MySQLDatabase: lambda: MySQLDatabase(database="lic"),
    MongoDatabase: lambda: MongoDatabase("mongodb://h/", "d", appname="a"),
}

# A store that connects through the fake.
CONNECTABLE = {
    MySQLDatabase: lambda: MySQLDatabase(database="lic"),
    MongoDatabase: lambda: MongoDatabase("mongodb://fake/", "lic"),
}


@pytest.fixture
def fake(cls, monkeypatch):
    """The recording client, in place of the one `cls`'s module calls."""
    return FAKES[cls](monkeypatch)


@pytest.fixture
def connected(cls, fake):
    """A store connected through the fake, with the log of connect cleared."""
    store = CONNECTABLE[cls]()
    store.connect()
    fake.log.clear()
    return store


def sent(cls, fake):
    """What the record operations asked of the client: for relstore the
    parameters of each statement, for docstore each collection call."""
    if cls is MySQLDatabase:
        return [entry[2] for entry in fake.log if entry[0] == "execute"]
    return [(name, args, kwargs) for _, name, args, kwargs in fake.log]


def resolve(cls, store, callee):
    """The function a row calls: "Store" is the class itself, "Store.x" the
    function read through the class, and a bare name the method of `store`."""
    if callee == "Store":
        return cls
    if callee.startswith("Store."):
        return getattr(cls, callee.removeprefix("Store."))
    return getattr(store, callee)


def assert_unchanged(store, before):
    after = vars(store)
    assert after == before
    assert all(after[name] is value for name, value in before.items())


def test_runtime_names_are_not_the_interned_literals():
    for name in (SELF, URI, LICENSE_KEY, UPDATE_DATA):
        assert name is not sys.intern(name)


# --- calls that do not fit ---------------------------------------------------

# (callee, args, kwargs, message)
REFUSED = [
    # counts
    row("init-dict-positional", "Store", ({},), {}, takes("__init__", 1, 2), stores=RELSTORE),
    row(
        "init-extra-with-kw",
        "Store",
        (1, 2),
        {"host": "h"},
        takes("__init__", 1, 3),
        stores=RELSTORE,
    ),
    row(
        "init-no-self",
        "Store.__init__",
        (),
        {"host": "h"},
        takes("__init__", 1, 0),
        stores=RELSTORE,
    ),
    row(
        "init-three-positional",
        "Store",
        ("u", "d", "x"),
        {},
        takes("__init__", 3, 4, bound="at most"),
        stores=DOCSTORE,
    ),
    row(
        "init-bound-three-positional-with-kw",
        "__init__",
        ("u", "d", "x"),
        {"y": 1},
        takes("__init__", 3, 4, bound="at most"),
        stores=DOCSTORE,
    ),
    row(
        "init-through-class-nothing",
        "Store.__init__",
        (),
        {},
        takes("__init__", 1, 0, bound="at least"),
        stores=DOCSTORE,
    ),
    row(
        "init-through-class-keyword-only",
        "Store.__init__",
        (),
        {"uri": "u"},
        takes("__init__", 1, 0, bound="at least"),
        stores=DOCSTORE,
    ),
    row("connect-extra", "connect", (1,), {}, takes("connect", 1, 2)),
    row("get-missing", "get_license", (), {}, takes("get_license", 2, 1)),
    row("get-extra", "get_license", ("a", "b"), {}, takes("get_license", 2, 3)),
    row("get-through-class-nothing", "Store.get_license", (), {}, takes("get_license", 2, 0)),
    row(
        "get-self-unfilled",
        "Store.get_license",
        (),
        {"license_key": "k"},
        takes("get_license", 2, 0),
    ),
    row(
        "update-key-unfilled",
        "update_license",
        (),
        {"update_data": {}},
        takes("update_license", 3, 1),
    ),
    row("update-data-missing", "update_license", ("k",), {}, takes("update_license", 3, 2)),
    row(
        "update-extra-with-kw",
        "update_license",
        ("k", {}, {}),
        {"update_data": {}},
        takes("update_license", 3, 4),
    ),
    row("delete-extra", "delete_license", ("k", "l"), {}, takes("delete_license", 2, 3)),
    row("add-key-unfilled", "add_hwid", (), {"hwid": "h"}, takes("add_hwid", 3, 1)),
    # multiple values
    row(
        "init-self-keyword",
        "Store",
        (),
        {"self": 1},
        "__init__() got multiple values for keyword argument 'self'",
    ),
    row(
        "init-bound-self-keyword",
        "__init__",
        (),
        {"self": 1},
        "__init__() got multiple values for keyword argument 'self'",
    ),
    row(
        "init-self-runtime-name",
        "Store",
        (),
        {SELF: 1},
        "__init__() got multiple values for keyword argument 'self'",
    ),
    row(
        "init-database-twice",
        "__init__",
        ("u", "d"),
        {"database": "e"},
        "__init__() got multiple values for keyword argument 'database'",
        stores=DOCSTORE,
    ),
    row(
        "get-twice",
        "get_license",
        ("k",),
        {"license_key": "k"},
        "get_license() got multiple values for keyword argument 'license_key'",
    ),
    row(
        "update-twice",
        "update_license",
        ("k",),
        {"update_data": {}, "license_key": "k"},
        "update_license() got multiple values for keyword argument 'license_key'",
    ),
    row(
        "delete-twice",
        "delete_license",
        ("k",),
        {"license_key": "k"},
        "delete_license() got multiple values for keyword argument 'license_key'",
    ),
    row(
        "add-twice",
        "add_hwid",
        ("k", "h"),
        {"license_key": "k"},
        "add_hwid() got multiple values for keyword argument 'license_key'",
    ),
    row(
        "add-twice-runtime-name",
        "add_hwid",
        ("k", "h"),
        {LICENSE_KEY: "k"},
        "add_hwid() got multiple values for keyword argument 'license_key'",
    ),
    # unexpected keyword
    row(
        "connect-keyword",
        "connect",
        (),
        {"database": "x"},
        "connect() got an unexpected keyword argument 'database'",
    ),
    row(
        "close-keyword",
        "close",
        (),
        {"force": True},
        "close() got an unexpected keyword argument 'force'",
    ),
    row(
        "list-keyword",
        "list_licenses",
        (),
        {"limit": 10},
        "list_licenses() got an unexpected keyword argument 'limit'",
    ),
    row(
        "get-unknown-keyword",
        "get_license",
        ("k",),
        {"key": "k"},
        "get_license() got an unexpected keyword argument 'key'",
    ),
    row(
        "create-unknown-keyword",
        "create_license",
        ({},),
        {"upsert": True},
        "create_license() got an unexpected keyword argument 'upsert'",
    ),
    row(
        "unknown-non-ascii-keyword",
        "get_license",
        ("k",),
        {"ключ": 1},
        "get_license() got an unexpected keyword argument 'ключ'",
    ),
    row(
        "unknown-str-sub-keyword",
        "get_license",
        ("k",),
        {StrSub("key"): 1},
        "get_license() got an unexpected keyword argument 'key'",
    ),
    # binding is checked before types, counts before types
    row(
        "binding-before-type",
        "add_hwid",
        ("k",),
        {"hwid": 5, "extra": 1},
        "add_hwid() got an unexpected keyword argument 'extra'",
    ),
    row("count-before-type", "update_license", (1, 2, 3), {}, takes("update_license", 3, 4)),
    # exact types
    row(
        "init-uri-none",
        "__init__",
        (None,),
        {},
        wrong_type("uri", "str", "NoneType"),
        stores=DOCSTORE,
    ),
    row(
        "init-database-int",
        "__init__",
        (),
        {"database": 5},
        wrong_type("database", "str", "int"),
        stores=DOCSTORE,
    ),
    row(
        "init-uri-leftmost",
        "__init__",
        (5, None),
        {},
        wrong_type("uri", "str", "int"),
        stores=DOCSTORE,
    ),
    row(
        "init-uri-leftmost-by-keyword",
        "__init__",
        (),
        {"database": None, "uri": 5},
        wrong_type("uri", "str", "int"),
        stores=DOCSTORE,
    ),
    row(
        "init-uri-str-sub",
        "__init__",
        (StrSub("u"),),
        {},
        wrong_type("uri", "str", "StrSub"),
        stores=DOCSTORE,
    ),
    row("get-int", "get_license", (42,), {}, wrong_type("license_key", "str", "int")),
    row("get-none", "get_license", (None,), {}, wrong_type("license_key", "str", "NoneType")),
    row(
        "get-str-sub",
        "get_license",
        (StrSub("k"),),
        {},
        wrong_type("license_key", "str", "StrSub"),
    ),
    row(
        "get-bytes-keyword",
        "get_license",
        (),
        {"license_key": b"k"},
        wrong_type("license_key", "str", "bytes"),
    ),
    row(
        "get-dict-keyword",
        "get_license",
        (),
        {"license_key": {"$ne": None}},
        wrong_type("license_key", "str", "dict"),
    ),
    row(
        "get-runtime-name",
        "get_license",
        (),
        {LICENSE_KEY: 42},
        wrong_type("license_key", "str", "int"),
    ),
    row("delete-float", "delete_license", (0.5,), {}, wrong_type("license_key", "str", "float")),
    row(
        "create-dict-sub",
        "create_license",
        (DictSub(),),
        {},
        wrong_type("license_data", "dict", "DictSub"),
    ),
    row(
        "create-none",
        "create_license",
        (None,),
        {},
        wrong_type("license_data", "dict", "NoneType"),
    ),
    row(
        "create-list",
        "create_license",
        (),
        {"license_data": [("a", 1)]},
        wrong_type("license_data", "dict", "list"),
    ),
    row(
        "create-list-positional",
        "create_license",
        ([("license_key", "k")],),
        {},
        wrong_type("license_data", "dict", "list"),
    ),
    row("update-leftmost", "update_license", (1, 2), {}, wrong_type("license_key", "str", "int")),
    row(
        "update-leftmost-none",
        "update_license",
        (None, None),
        {},
        wrong_type("license_key", "str", "NoneType"),
    ),
    row(
        "update-leftmost-by-keyword",
        "update_license",
        (),
        {"update_data": None, "license_key": None},
        wrong_type("license_key", "str", "NoneType"),
    ),
    row(
        "update-dict-sub",
        "update_license",
        ("k", DictSub()),
        {},
        wrong_type("update_data", "dict", "DictSub"),
    ),
    row("add-key", "add_hwid", (StrSub("k"), "h"), {}, wrong_type("license_key", "str", "StrSub")),
    row("add-hwid-none", "add_hwid", ("k", None), {}, wrong_type("hwid", "str", "NoneType")),
    row("add-hwid-bytes", "add_hwid", ("k", b"h"), {}, wrong_type("hwid", "str", "bytes")),
]


@pytest.mark.parametrize("cls, callee, args, kwargs, message", per_store(REFUSED))
def test_call_that_does_not_fit_is_refused(cls, fake, callee, args, kwargs, message):
    store = MADE[cls]()
    before = dict(vars(store))
    with pytest.raises(TypeError) as caught:
        resolve(cls, store, callee)(*args, **kwargs)
    assert type(caught.value) is TypeError
    assert str(caught.value) == message
    assert_unchanged(store, before)
    assert fake.log == []


@pytest.mark.parametrize(
    "name, args",
    [("__init__", ["v"]), ("get_license", ["k"]), ("list_licenses", [1]), ("close", [1])],
)
@pytest.mark.parametrize("cls", STORES)
def test_keywords_must_be_strings(cls, fake, vectorcall, name, args):
    store = MADE[cls]()
    before = dict(vars(store))
    with pytest.raises(TypeError) as caught:
        vectorcall(getattr(cls, name), [store, *args], (1,))
    assert str(caught.value) == f"{name}() keywords must be strings"
    assert_unchanged(store, before)
    assert fake.log == []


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
@pytest.mark.parametrize("cls", STORES)
def test_wrong_type_message_cuts_the_type_name_as_c_formatting_does(cls, name):
    argument = type(name, (), {})()
    with pytest.raises(TypeError) as caught:
        cls().get_license(argument)
    assert str(caught.value) == wrong_type("license_key", "str", c_formatted(name))


# --- calls that fit ------------------------------------------------------------

UNSET = {"client": None, "db": None, "collection": None}

# (args, kwargs, the attributes of the store made)
CONSTRUCTIONS = [
    row("nothing", (), {}, {"config": {}, "connection": None}, stores=RELSTORE),
    row(
        "keywords-in-order",
        (),
        {"host": "h", "database": "d", "not-an-identifier": 1},
        {"config": {"host": "h", "database": "d", "not-an-identifier": 1}, "connection": None},
        stores=RELSTORE,
    ),
    row(
        "nothing",
        (),
        {},
        {"uri": DEFAULT_URI, "db_name": "licensing", "client_kwargs": {}, **UNSET},
        stores=DOCSTORE,
    ),
    row(
        "uri-only",
        ("mongodb://h/",),
        {},
        {"uri": "mongodb://h/", "db_name": "licensing", "client_kwargs": {}, **UNSET},
        stores=DOCSTORE,
    ),
    row(
        "database-only",
        (),
        {"database": "d"},
        {"uri": DEFAULT_URI, "db_name": "d", "client_kwargs": {}, **UNSET},
        stores=DOCSTORE,
    ),
    row(
        "uri-by-runtime-name",
        (),
        {URI: "mongodb://h/"},
        {"uri": "mongodb://h/", "db_name": "licensing", "client_kwargs": {}, **UNSET},
        stores=DOCSTORE,
    ),
    row(
        "other-keywords-in-order",
        (),
        {"appname": "a", "tz_aware": True},
        {
            "uri": DEFAULT_URI,
            "db_name": "licensing",
            "client_kwargs": {"appname": "a", "tz_aware": True},
            **UNSET,
        },
        stores=DOCSTORE,
    ),
    row(
        "named-and-other-keywords",
        ("mongodb://h/",),
        {"appname": "a", "database": "d"},
        {"uri": "mongodb://h/", "db_name": "d", "client_kwargs": {"appname": "a"}, **UNSET},
        stores=DOCSTORE,
    ),
]


@pytest.mark.parametrize("cls, args, kwargs, attributes", per_store(CONSTRUCTIONS))
def test_constructor_binds(cls, fake, args, kwargs, attributes):
    made, again = cls(*args, **kwargs), cls(*args, **kwargs)
    assert vars(made) == attributes
    kept = getattr(made, KEPT_KEYWORDS[cls])
    assert type(kept) is dict
    assert list(kept.items()) == list(attributes[KEPT_KEYWORDS[cls]].items())
    assert kept is not kwargs
    assert kept is not getattr(again, KEPT_KEYWORDS[cls])
    assert fake.log == []


FIND_K = ("find_one", ({"license_key": "k"},), {})

# (callee, args, kwargs, what the call returns, what it sent to the client);
# STORE in the arguments is the connected store.
FITTING_CALLS = [
    row(
        "self-and-key-by-runtime-names",
        "Store.get_license",
        (),
        {"self": STORE, LICENSE_KEY: "k"},
        None,
        [("k",)],
        stores=RELSTORE,
    ),
    row(
        "self-and-key-by-runtime-names",
        "Store.get_license",
        (),
        {SELF: STORE, LICENSE_KEY: "k"},
        None,
        [FIND_K],
        stores=DOCSTORE,
    ),
    row(
        "keywords-out-of-order",
        "update_license",
        (),
        {"update_data": {"status": "x"}, "license_key": "k"},
        True,
        [["x", "k"]],
        stores=RELSTORE,
    ),
    row(
        "keywords-out-of-order",
        "update_license",
        (),
        {"update_data": {"status": "x"}, "license_key": "k"},
        False,  # the fake's update matches no document
        [("update_one", ({"license_key": "k"}, {"$set": {"status": "x"}}), {})],
        stores=DOCSTORE,
    ),
    # An empty update sends nothing: binding `update_data` is all it shows.
    row("data-by-runtime-name", "update_license", ("k",), {UPDATE_DATA: {}}, False, []),
]


@pytest.mark.parametrize("cls, callee, args, kwargs, returned, calls", per_store(FITTING_CALLS))
def test_call_that_fits_binds_each_argument(
    cls, fake, connected, callee, args, kwargs, returned, calls
):
    args = [connected if value is STORE else value for value in args]
    kwargs = {name: connected if value is STORE else value for name, value in kwargs.items()}
    result = resolve(cls, connected, callee)(*args, **kwargs)
    assert (type(result), result) == (type(returned), returned)
    assert sent(cls, fake) == calls


@pytest.mark.parametrize("cls", STORES)
def test_keyword_names_passed_apart_bind_like_a_call(cls, fake, vectorcall):
    store = MADE[cls]()
    assert vectorcall(cls.close, [store], ("self",)) is None
    vectorcall(cls.__init__, [store, "h"], ("host",))
    assert getattr(store, KEPT_KEYWORDS[cls]) == {"host": "h"}
