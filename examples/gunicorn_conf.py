"""gunicorn settings for the examples' apps: `-c gunicorn_conf.py`.

A pool connects its stores by itself, in the worker, when a request first
needs one: it needs no hook. The hooks are for one shared store
(RIDADOV_SHARING=shared):

- post_fork connects it in each worker when RIDADOV_CONNECT=post_fork.
  gunicorn runs post_fork before a gevent worker patches: the relational
  store tells greenlets apart at every call, whenever the patch came.
- post_worker_init, which a gevent worker runs after its patch, connects
  a shared document store again when the app was loaded before the fork
  (--preload): a MongoClient made before the patch keeps unpatched locks and
  threads, which can stop a worker whose greenlets share it. connect()
  replaces the parent's client without closing it (the parent still uses
  it).
"""

import os
import sys


def shared_store():
    return os.environ.get("RIDADOV_SHARING") == "shared"


def post_fork(server, worker):
    if shared_store() and os.environ.get("RIDADOV_CONNECT") == "post_fork":
        import flask_app  # without --preload, this loads the app in the worker

        flask_app.stores.connect()


def post_worker_init(worker):
    if not (shared_store() and worker.cfg.preload_app and os.environ.get("RIDADOV_STORE") == "mongodb"):
        return
    monkey = sys.modules.get("gevent.monkey")  # loaded by a gevent worker
    if monkey is not None and monkey.is_module_patched("threading"):
        import flask_app

        flask_app.stores.connect()


# gunicorn 24 and later open a control socket at one fixed path per user
# (~/.gunicorn/gunicorn.ctl), which two servers on one machine would share.
control_socket_disable = True
