"""One process of the seat races: THREADS threads, each with a store of its
own, each calling add_hwid_within_limit once on every key, with an
identifier of its own.

    python seat_limit_worker.py STORE CONFIG_JSON KEYS_JSON PREFIX THREADS

STORE is "relstore" or "docstore"; CONFIG_JSON holds the constructor's
keywords (the document store's `uri` and `database` among them). The
stores connect first; the process then prints "ready" and waits for the
line "go" on its standard input, so that every process's connect() is over
before the race begins. It ends by printing one JSON line: [[key,
identifier, answer], ...], the answer being the Activation's value, or the
repr of an exception.
"""

import json
import sys
import threading


def open_store(kind: str, config: dict):
    if kind == "relstore":
        from ridadov.database.relstore import MySQLDatabase

        store = MySQLDatabase(**config)
    else:
        from ridadov.database.docstore import MongoDatabase

        store = MongoDatabase(**config)
    store.connect()
    return store


def activate(store, keys: list[str], hwid: str, start: threading.Barrier, results: list) -> None:
    start.wait()
    for key in keys:
        try:
            answer = str(store.add_hwid_within_limit(key, hwid))
        except Exception as exc:  # reported to the test, which fails on it
            answer = repr(exc)
        results.append([key, hwid, answer])


def main() -> None:
    kind, config_text, keys_text, prefix, threads = sys.argv[1:]
    keys = json.loads(keys_text)
    stores = [open_store(kind, json.loads(config_text)) for _ in range(int(threads))]
    print("ready", flush=True)
    if sys.stdin.readline().strip() != "go":
        sys.exit("no go")
    results: list = []
    start = threading.Barrier(len(stores), timeout=60)
    workers = [
        threading.Thread(target=activate, args=(store, keys, f"{prefix}-{t}", start, results))
        for t, store in enumerate(stores)
    ]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(timeout=300)
    for store in stores:
        store.close()
    print(json.dumps(results), flush=True)


if __name__ == "__main__":
    main()
