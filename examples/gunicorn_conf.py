"""gunicorn settings for the examples' apps: `-c examples/gunicorn_conf.py`.

post_fork connects a shared store in each worker when the app asked for
that (RIDADOV_SHARING=shared, RIDADOV_CONNECT=post_fork); a pool connects
its stores by itself, in the worker, when a request first needs one.
gunicorn runs post_fork before a gevent worker patches: the relational
store then decides at each call whether its caller is a greenlet.
"""

import os


def post_fork(server, worker):
    if os.environ.get("RIDADOV_SHARING") == "shared" and os.environ.get("RIDADOV_CONNECT") == "post_fork":
        import flask_app  # without --preload, this loads the app in the worker

        flask_app.stores.connect()

# gunicorn 24 and later open a control socket at one fixed path per user
# (~/.gunicorn/gunicorn.ctl), which two servers on one machine would share.
control_socket_disable = True
