"""A license server on the standard library's ThreadingHTTPServer: every
request runs in a thread of its own and borrows a store from a pool
(ridadov.database.pool.StorePool, which connects it when first lent) (see licensing_api.py for the API and the servers it uses).

    python examples/threaded_server.py --store mysql --port 8080
    python examples/threaded_server.py --store mongodb --self-test

--self-test serves on a free loopback port in a database made for the
run, drives the server from several client threads, checks every answer,
drops the database and exits 0 (1 on a wrong answer).
"""

import argparse
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import licensing_api


class LicenseHandler(BaseHTTPRequestHandler):
    stores = None  # set on the class by serve()

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        status, answer = licensing_api.respond(self.stores, self.command, self.path, self.rfile.read(length))
        body = licensing_api.as_json(answer)
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = do_DELETE = answer

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        if not self.server.quiet:
            super().log_message(format, *args)


def serve(kind, database, port, pool_size, quiet=False):
    """The server, listening on 127.0.0.1:port (0: a free port), with a pool
    of `pool_size` connected stores; not yet serving."""
    handler = type("Handler", (LicenseHandler,), {"stores": licensing_api.make_pool(kind, database, pool_size)})
    server = ThreadingHTTPServer(("127.0.0.1", port), handler)
    server.quiet = quiet
    server.daemon_threads = True
    return server


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--store", choices=["mysql", "mongodb"], default="mysql")
    parser.add_argument("--database", default="licensing")
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--pool", type=int, default=4, help="stores in the pool (default 4)")
    parser.add_argument("--self-test", action="store_true")
    parser.add_argument("--clients", type=int, default=8)
    options = parser.parse_args()

    if not options.self_test:
        server = serve(options.store, options.database, options.port, options.pool)
        print(f"serving licenses from {options.store} on http://127.0.0.1:{server.server_address[1]}/")
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass
        finally:
            server.server_close()
            server.RequestHandlerClass.stores.close()
        return 0

    database = licensing_api.new_database_name()
    server = serve(options.store, database, 0, options.pool, quiet=True)
    serving = threading.Thread(target=server.serve_forever, daemon=True)
    serving.start()
    try:
        base = f"http://127.0.0.1:{server.server_address[1]}"
        made, wrong = licensing_api.self_test(base, options.clients, rounds=3)
    finally:
        server.shutdown()
        server.server_close()
        server.RequestHandlerClass.stores.close()
        licensing_api.drop_database(options.store, database)
    print(f"self-test ({options.store}, {options.clients} client threads, a pool of {options.pool} stores):"
          f" {made} answers checked, {wrong} wrong")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(licensing_api.run_main(main))
