"""Client stand-ins whose every method is a C function, so that calling
one costs next to nothing and a benchmark over them measures the store's
own work.

Each method is a builtin (or a partial of one) chosen for what it returns
and for being cheap: ``int`` with no argument and ``{}.get`` with one or
two are do-nothing methods; ``"".format`` takes any arguments and returns
the empty (false) string, so it serves as an ``__exit__`` that suppresses
nothing; ``partial(next, repeat(x))`` returns ``x`` whatever one argument
it gets; ``partial(dict, row)`` returns a fresh copy of a row on each
call; ``partial(SimpleNamespace, **methods)`` makes a new object with those
methods; ``int`` raises on the arguments it is given (a failing method).
"""

from functools import partial
from itertools import repeat
from types import SimpleNamespace

ignore = "".format  # any arguments -> "" (false)
no_op = int  # no arguments -> 0
one_or_two = {}.get  # one or two arguments -> the second or None

ROW = {
    "license_key": "K-1",
    "client_name": "Ada",
    "client_email": "ada@example.org",
    "status": "active",
    "max_hwids": 2,
    "used_hwids": '["hw-1", "hw-2"]',
    "created_at": None,
    "expires_at": None,
    "notes": None,
}

# A row with a free seat: add_hwid_within_limit adds to it.
ROOMY_ROW = {**ROW, "max_hwids": 3}


def returning(value):
    """A C callable of zero or one argument that returns `value`."""
    return partial(next, repeat(value))


def fresh_lists(rows):
    """A C callable of zero arguments returning a new list of new dicts."""
    return map(list, map(partial(map, dict), repeat(rows))).__next__


# --- pymysql -----------------------------------------------------------------


class Cursor:
    """A cursor and its own context manager (``__enter__`` returns it)."""


def mysql_client(rows=(ROW,), failing=False):
    """A stand-in for the pymysql module: ``connect(**kw)`` gives a new
    connection whose cursor returns copies of `rows`; with `failing`, every
    ``execute`` raises (TypeError from ``int``)."""
    cursor_type = type("Cursor", (Cursor,), {"__exit__": ignore})
    cursor = cursor_type()
    cursor_type.__enter__ = repeat(cursor).__next__  # no descriptor
    cursor.execute = int if failing else one_or_two
    cursor.fetchone = partial(dict, rows[0]) if rows else returning(None)
    cursor.fetchall = fresh_lists(list(rows))
    # connect(**keywords) makes a new namespace of these methods (and the
    # keywords): SimpleNamespace is a C type.
    connect = partial(
        SimpleNamespace,
        cursor=returning(cursor),
        begin=no_op,
        commit=no_op,
        rollback=no_op,
        close=no_op,
        # pymysql's default: autocommit off, answered without a round trip.
        get_autocommit=returning(False),
        open=True,
    )
    return SimpleNamespace(
        connect=connect, cursors=SimpleNamespace(DictCursor=Cursor))


# --- pymongo -----------------------------------------------------------------


class Result(dict):
    """What update_one and delete_one return: ``Result.fromkeys`` is a C
    classmethod taking one or two arguments, and the counts are class
    attributes."""

    matched_count = 1
    modified_count = 1
    deleted_count = 1


class Client(dict):
    """``client[name]`` is a database (a dict holding the collection)."""

    close = no_op


DOCUMENT = {"_id": 1, **ROW, "used_hwids": ["hw-1", "hw-2"]}
ROOMY_DOCUMENT = {**DOCUMENT, "max_hwids": 3}


def mongo_collection(documents=(DOCUMENT,), failing=False):
    """A collection whose methods are C functions; with `failing`, every
    one of them raises (TypeError from ``int``)."""
    if failing:
        return SimpleNamespace(
            create_index=int, insert_one=int, find_one=int, update_one=int,
            delete_one=int, find=int)
    return SimpleNamespace(
        create_index=ignore,  # takes unique=True
        insert_one=len,
        find_one=partial(dict, **documents[0]),  # dict(filter, **document)
        update_one=Result.fromkeys,
        delete_one=Result.fromkeys,
        find=partial(next, map(partial(map, dict), repeat(list(documents)))),
    )


def mongo_client_class(collection):
    """A stand-in for MongoClient: ``MongoClient(uri)`` gives a client whose
    database "bench" holds `collection` as "licenses"."""
    return returning(Client(bench={"licenses": collection}))
