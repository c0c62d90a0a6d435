"""`python -m ridadov.check mysql` on each node of the running cluster: it
sees a cluster, the primary component, a Synced node and three nodes, and
finds nothing that endangers the data."""

import json
import subprocess
import sys


def test_the_check_reports_each_node_of_the_cluster(cluster):
    for node in cluster:
        done = subprocess.run(
            [sys.executable, "-m", "ridadov.check", "mysql", "--host", node.host, "--port", str(node.port),
             "--user", "root", "--database", "ridadov_check", "--json"],
            capture_output=True, text=True, timeout=60, env={"PATH": "/usr/bin:/bin"}, stdin=subprocess.DEVNULL,
        )
        assert done.returncode == 0, done.stdout + done.stderr
        findings = {finding["name"]: finding for finding in json.loads(done.stdout)["findings"]}
        assert findings["cluster"]["details"]["cluster_status"] == "Primary", node
        assert findings["node state"]["details"]["local_state"] == 4, node
        assert findings["cluster size"]["details"]["size"] == 3, node
        assert findings["sql_mode"]["details"]["strict"] is True, node
