"""The document store against a private test server that is killed and
started again while the store object lives. The server keeps its data in
memory, so only the writes made after the restart can be found again."""

import time

import pymongo
import pytest

from ridadov.database.docstore import MongoDatabase

pytestmark = [pytest.mark.server, pytest.mark.faults]

TIMEOUT_MS = 2000  # server selection, connect and socket timeouts
WAIT_LIMIT = TIMEOUT_MS / 1000 + 3
HEAL_LIMIT = 15.0  # seconds for the store to work again after the restart
CLIENT_OPTIONS = {
    "serverSelectionTimeoutMS": TIMEOUT_MS,
    "connectTimeoutMS": TIMEOUT_MS,
    "socketTimeoutMS": TIMEOUT_MS,
}


def stored_licenses(server) -> dict[str, list]:
    """Key -> identifiers of every document, read by a client of the test's own."""
    with pymongo.MongoClient(server.uri, **CLIENT_OPTIONS) as client:
        documents = client["faults"]["licenses"].find({})
        return {doc["license_key"]: doc.get("used_hwids", []) for doc in documents}


def test_server_killed_and_restarted(private_jongodb, rehearsal):
    server = private_jongodb
    store = MongoDatabase(server.uri, "faults", **CLIENT_OPTIONS)
    store.connect()
    try:
        for number in range(3):
            assert store.create_license({"license_key": f"OLD-{number}"}) is True

        server.kill()
        figures = rehearsal("document store, server SIGKILLed and restarted", WAIT_LIMIT)
        assert figures.round(store, 0) == (False, False, False)

        server.start()
        healed = time.monotonic() + HEAL_LIMIT
        number = 1
        while figures.round(store, number) != (True, True, True):
            number += 1
            assert number < 100 and time.monotonic() < healed, "the store did not heal"
        for number in range(number + 1, number + 6):
            assert figures.round(store, number) == (True, True, True), number
        figures.check_stored(stored_licenses(server))
    finally:
        store.close()
