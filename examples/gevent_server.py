"""A license server on gevent: every request runs in a greenlet, and with
gevent's monkeypatching the stores' clients (pymysql, pymongo) wait for the
server cooperatively, so one OS thread serves many requests at once (see
licensing_api.py for the API and the servers it uses).

    python examples/gevent_server.py --store mysql --port 8080
    python examples/gevent_server.py --store mysql --sharing pool --self-test

--sharing shared (the default) gives every greenlet the one store; a
MySQLDatabase then serves one call at a time and the others wait for it
without blocking the process. --sharing pool lends each request a store
of its own from a pool. --self-test serves on a free loopback port in a
database made for the run, drives the server from client greenlets, checks
every answer, drops the database and exits 0 (1 on a wrong answer).
"""

# First, before anything else imports socket, threading or ssl.
from gevent import monkey

monkey.patch_all()

import argparse  # noqa: E402 - after the monkeypatching, on purpose
import sys  # noqa: E402

import gevent  # noqa: E402
from gevent.pywsgi import WSGIServer  # noqa: E402

import licensing_api  # noqa: E402

REASONS = {200: "OK", 201: "Created", 400: "Bad Request", 403: "Forbidden", 404: "Not Found",
           405: "Method Not Allowed", 409: "Conflict", 503: "Service Unavailable"}


def application(stores):
    """The WSGI application on `stores` (a pool, or one shared store)."""

    def app(environ, start_response):
        length = int(environ.get("CONTENT_LENGTH") or 0)
        body = environ["wsgi.input"].read(length) if length else b""
        status, answer = licensing_api.respond(stores, environ["REQUEST_METHOD"], environ["PATH_INFO"], body)
        payload = licensing_api.as_json(answer)
        start_response(f"{status} {REASONS.get(status, '')}",
                       [("Content-Type", "application/json"), ("Content-Length", str(len(payload)))])
        return [payload]

    return app


def make_stores(kind, database, sharing, pool_size):
    if sharing == "pool":
        return licensing_api.make_pool(kind, database, pool_size)
    shared = licensing_api.SharedStore(kind, database)
    shared.connect()
    return shared


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--store", choices=["mysql", "mongodb"], default="mysql")
    parser.add_argument("--sharing", choices=["shared", "pool"], default="shared")
    parser.add_argument("--database", default="licensing")
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--pool", type=int, default=4, help="stores in the pool (default 4)")
    parser.add_argument("--self-test", action="store_true")
    parser.add_argument("--clients", type=int, default=20)
    options = parser.parse_args()

    database = licensing_api.new_database_name() if options.self_test else options.database
    stores = make_stores(options.store, database, options.sharing, options.pool)
    port = 0 if options.self_test else options.port
    server = WSGIServer(("127.0.0.1", port), application(stores), log=None if options.self_test else "default")
    if not options.self_test:
        print(f"serving licenses from {options.store} ({options.sharing} stores) on "
              f"http://127.0.0.1:{server.server_port}/")
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass
        finally:
            stores.close()
        return 0

    server.start()
    try:
        base = f"http://127.0.0.1:{server.server_port}"
        made, wrong = licensing_api.self_test(base, options.clients, rounds=3, start_client=gevent.spawn)
    finally:
        server.stop(timeout=5)
        stores.close()
        licensing_api.drop_database(options.store, database)
    print(f"self-test ({options.store}, {options.sharing} stores, {options.clients} client greenlets):"
          f" {made} answers checked, {wrong} wrong")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(licensing_api.run_main(main))
