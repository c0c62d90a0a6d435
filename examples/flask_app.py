"""The license API as a Flask app, for WSGI servers: gunicorn (sync, gthread
and gevent workers) and waitress. The stores come from the environment (see
licensing_api.stores_from_environment); docs/deployment.md gives a recipe
per server, and tests/deployment runs each.

    cd examples
    RIDADOV_STORE=mysql gunicorn -c gunicorn_conf.py -b 127.0.0.1:8080 -w 2 \\
        -k gthread --threads 4 flask_app:app
    RIDADOV_STORE=mysql waitress-serve --listen 127.0.0.1:8080 --threads 8 flask_app:app
"""

from flask import Flask, Response, request

import licensing_api


def create_app(stores=None):
    app = Flask(__name__)
    app.config["stores"] = stores if stores is not None else licensing_api.stores_from_environment()

    @app.route("/<path:path>", methods=["GET", "POST", "DELETE"])
    def any_request(path):
        status, answer = licensing_api.respond(app.config["stores"], request.method, "/" + path, request.get_data())
        return Response(licensing_api.as_json(answer), status=status, mimetype="application/json")

    return app


# Made at import: a pool has connected nothing yet; a shared store is
# connected now only when RIDADOV_CONNECT=import (the default).
app = create_app()
stores = app.config["stores"]
