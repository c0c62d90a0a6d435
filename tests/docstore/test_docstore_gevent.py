"""A MongoDatabase under gevent, connected after the patch as the reference
says: in the process that patched first, and in a forked worker that
patches and connects again a store its parent connected. Every answer and
every stored license right, the worker ends in time, and no client thread
ends badly (pymongo's threads started before a patch print "Exception
ignored ... KeyError" when they end after it)."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

GEVENT_WORKERS = Path(__file__).with_name("gevent_workers.py")
LIMIT = 90  # seconds for a whole scenario


@pytest.mark.parametrize("scenario", ["patched-first", "preload"])
def test_greenlets_on_a_store_connected_after_the_patch(mongo_uri, mongo_database, mongo_options, scenario):
    done = subprocess.run(
        [sys.executable, str(GEVENT_WORKERS), scenario, mongo_uri, mongo_database, json.dumps(mongo_options)],
        capture_output=True, text=True, timeout=LIMIT, stdin=subprocess.DEVNULL,
    )
    assert done.returncode == 0, f"status {done.returncode}\n{done.stdout}\n{done.stderr}"
    counts = json.loads(done.stdout.splitlines()[-1])
    assert counts.get("worker", 0) == 0, counts
    for sign in ("Exception ignored", "Traceback"):
        assert sign not in done.stderr, done.stderr
