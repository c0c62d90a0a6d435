"""The functions of both store classes copy and pickle as plain functions
do: by reference, as themselves."""

import copy
import pickle

import pytest

from ridadov.database.docstore import MongoDatabase
from ridadov.database.relstore import MySQLDatabase

FUNCTIONS = [
    (cls, name)
    for cls in (MySQLDatabase, MongoDatabase)
    for name, value in vars(cls).items()
    if type(value).__name__ == "function"
]


@pytest.mark.parametrize(
    "cls, name", FUNCTIONS, ids=[f"{cls.__name__}.{name}" for cls, name in FUNCTIONS]
)
def test_copied_and_pickled_as_itself(cls, name):
    function = vars(cls)[name]
    assert copy.copy(function) is function
    assert copy.deepcopy(function) is function
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(function, protocol)) is function


def test_a_store_holding_a_function_deep_copies():
    store = MySQLDatabase(database="d", on_connect=MySQLDatabase.connect)
    assert copy.deepcopy(store).config["on_connect"] is MySQLDatabase.connect
