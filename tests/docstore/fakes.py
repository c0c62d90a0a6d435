"""A recording stand-in for pymongo's MongoClient.

Put its client class in place of the module global
(``monkeypatch.setattr(docstore, "MongoClient", fake.MongoClient)``). Every
call the store makes on a client, a database or a collection lands in
``fake.log`` as one tuple ``(target, name, args, kwargs)``, in call order:

    (client, "MongoClient", (uri,), kwargs)   construction of the client
    (client, "getitem", (name,), {})          client[name] -> FakeDatabase
    (database, "getitem", (name,), {})        database[name] -> FakeCollection
    (collection, "create_index", args, kwargs)
    (collection, "insert_one", args, kwargs)  and find_one, update_one,
                                              delete_one, find
    (client, "close", (), {})

The arguments are the very objects the store passed. ``fake.results[name]``
is what the collection method of that name returns. ``fake.fail(name, exc,
nth)`` makes the nth following call of that name raise ``exc`` after it has
been recorded.
"""

from types import SimpleNamespace

#: The `_id` the fake's insert_one gives a document that has none.
NEW_ID = "new-object-id"


def update_result(matched, modified):
    return SimpleNamespace(matched_count=matched, modified_count=modified)


def delete_result(deleted):
    return SimpleNamespace(deleted_count=deleted)


class Cursor:
    """What find returns: yields `documents`, then raises `error` if given."""

    def __init__(self, documents, error=None):
        self.documents = iter(documents)
        self.error = error

    def __iter__(self):
        return self

    def __next__(self):
        try:
            return next(self.documents)
        except StopIteration:
            if self.error is None:
                raise
        raise self.error


class FakeMongo:
    def __init__(self):
        self.log = []
        self.clients = []
        self.results = {
            "create_index": "license_key_1",
            "insert_one": SimpleNamespace(acknowledged=True),
            "find_one": None,
            "update_one": update_result(0, 0),
            "delete_one": delete_result(0),
            "find": (),
        }
        self._failures = []
        # The class to put in place of MongoClient, tied to this log.
        self.MongoClient = type("FakeClient", (FakeClient,), {"fake": self})

    def fail(self, name, exc, nth=1):
        self._failures.append([name, nth, exc])

    def record(self, target, name, args, kwargs):
        self.log.append((target, name, args, kwargs))
        for failure in self._failures:
            if failure[0] == name:
                failure[1] -= 1
                if failure[1] == 0:
                    self._failures.remove(failure)
                    raise failure[2]


class FakeClient:
    fake: FakeMongo

    def __init__(self, *args, **kwargs):
        self.number = len(self.fake.clients) + 1
        self.fake.clients.append(self)
        self.fake.record(self, "MongoClient", args, kwargs)

    def __repr__(self):
        return f"<FakeClient {self.number}>"

    def __getitem__(self, name):
        self.fake.record(self, "getitem", (name,), {})
        return FakeDatabase(self, name)

    def close(self, *args, **kwargs):
        self.fake.record(self, "close", args, kwargs)


class FakeDatabase:
    def __init__(self, client, name):
        self.client = client
        self.name = name

    def __repr__(self):
        return f"<FakeDatabase {self.name!r} of {self.client!r}>"

    def __getitem__(self, name):
        self.client.fake.record(self, "getitem", (name,), {})
        return FakeCollection(self, name)


class FakeCollection:
    def __init__(self, database, name):
        self.database = database
        self.name = name
        self.fake = database.client.fake

    def __repr__(self):
        return f"<FakeCollection {self.name!r} of {self.database!r}>"

    def _call(self, name, args, kwargs):
        self.fake.record(self, name, args, kwargs)
        return self.fake.results[name]

    def create_index(self, *args, **kwargs):
        return self._call("create_index", args, kwargs)

    def insert_one(self, *args, **kwargs):
        # Like pymongo, give the document itself an `_id` when it has none,
        # before sending it.
        if "_id" not in args[0]:
            args[0]["_id"] = NEW_ID
        return self._call("insert_one", args, kwargs)

    def find_one(self, *args, **kwargs):
        return self._call("find_one", args, kwargs)

    def update_one(self, *args, **kwargs):
        return self._call("update_one", args, kwargs)

    def delete_one(self, *args, **kwargs):
        return self._call("delete_one", args, kwargs)

    def find(self, *args, **kwargs):
        return self._call("find", args, kwargs)
