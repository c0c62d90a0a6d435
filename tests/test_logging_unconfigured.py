"""With logging left unconfigured, a failing call prints nothing: the
stores' records are DEBUG and INFO, below what Python's last-resort handler
shows."""

import subprocess
import sys

SCRIPT = """
from ridadov.database.docstore import MongoDatabase
from ridadov.database.relstore import MySQLDatabase

for store in (MySQLDatabase(database="lic", host="127.0.0.1", port=1, connect_timeout=1),
              MongoDatabase("mongodb://127.0.0.1:1/", "lic", serverSelectionTimeoutMS=100)):
    # Not connected: every operation fails and gives its failure value.
    assert store.create_license({"license_key": "k"}) is False
    assert store.get_license("k") is None
    assert store.add_hwid("k", "h") is False
    assert store.list_licenses() == []
print("done")
"""


def test_nothing_is_printed_with_logging_unconfigured():
    run = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stdout, run.stderr) == (0, "done\n", "")
